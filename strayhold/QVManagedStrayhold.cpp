#include "QVManagedStrayhold.h"

#include "platform/foundation/BooleanText.h"
#include "platform/net/RequestManager.h"

std::shared_ptr<QVManagedStrayhold> QVManagedStrayhold::initWithUserDefaults(const QVariantMap &userDefaults)
{
    std::shared_ptr<QVManagedStrayhold> record(new QVManagedStrayhold);
    record->m_token = userDefaults.value(QString::fromLatin1(kTokenKey));
    const QVariant baseUrl = userDefaults.value(QString::fromLatin1(kBaseUrlKey));
    if (baseUrl.typeId() == QMetaType::QString)
        record->m_baseUrl = platform::net::urlWithString(baseUrl.toString());
    record->m_message = userDefaults.value(QString::fromLatin1(kMessageKey));
    record->m_footnote = userDefaults.value(QString::fromLatin1(kFootnoteKey));
    record->m_phone = userDefaults.value(QString::fromLatin1(kPhoneKey));
    record->m_playLostSound = platform::booleanFromValue(userDefaults.value(QString::fromLatin1(kPlaySoundKey)),
                                                        platform::BooleanText::FirstCharacter);
    return record;
}

QString QVManagedStrayhold::displayText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}
