/*
 * Copies the settings out of a snapshot into one record and gives the text and boolean readings of
 * loosely typed values. Only the base URL and the sound flag are converted on the way in; the
 * other values keep their stored type, which displayText() and the address builder judge later.
 */
#include "QVManagedStrayhold.h"

#include "platform/net/RequestManager.h"

std::shared_ptr<QVManagedStrayhold> QVManagedStrayhold::initWithUserDefaults(const QVariantMap &userDefaults)
{
    std::shared_ptr<QVManagedStrayhold> record(new QVManagedStrayhold);
    record->m_token = userDefaults.value(QString::fromLatin1(kTokenKey));
    const QVariant baseUrl = userDefaults.value(QString::fromLatin1(kBaseUrlKey));
    // A value of another type is not turned into text; the URL stays unset and reportAddress()
    // refuses the record.
    if (baseUrl.typeId() == QMetaType::QString)
        record->m_baseUrl = platform::net::urlWithString(baseUrl.toString());
    record->m_message = userDefaults.value(QString::fromLatin1(kMessageKey));
    record->m_footnote = userDefaults.value(QString::fromLatin1(kFootnoteKey));
    record->m_phone = userDefaults.value(QString::fromLatin1(kPhoneKey));
    record->m_playLostSound = booleanValue(userDefaults.value(QString::fromLatin1(kPlaySoundKey)));
    return record;
}

QString QVManagedStrayhold::displayText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

bool QVManagedStrayhold::booleanValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong() != 0;
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble() != 0.0; // NaN too
    case QMetaType::QString: {
        const QString text = value.toString();
        qsizetype i = 0;
        while (i < text.size() && text.at(i).isSpace())
            ++i;
        if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-'))
            ++i;
        while (i < text.size() && text.at(i) == u'0')
            ++i;
        if (i >= text.size())
            return false;
        const QChar c = text.at(i);
        // Only the first character after the skipped prefix counts: " +007" is true because of the
        // 7, "0.5" is false because of the point.
        return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
    }
    default:
        return false;
    }
}
