/*
 * Turns text or a stored variant into a boolean under one of two rules. A string variant is handed
 * on to the text reading, which picks the rule, so both entry points agree on strings; numbers and
 * booleans never consult the rule.
 */
#include "platform/foundation/BooleanText.h"

#include <QString>

namespace platform {

namespace {

bool firstCharacterIsTrue(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    // Skipping zeros lets "-007" reach its 7 and count as true, while "0.5" stops at the point and
    // "000" runs out of text, both false.
    while (i < text.size() && text[i] == u'0')
        ++i;
    if (i >= text.size())
        return false;
    const QChar c = text[i];
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

bool wholeTextIsTrue(QStringView text)
{
    const QStringView word = text.trimmed();
    if (word.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 ||
        word.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    // The flag separates a parsed zero from text that is no number, such as "" or "yessir"; both
    // end as false.
    bool ok = false;
    const double number = word.toDouble(&ok);
    return ok && number != 0.0;
}

} // namespace

bool booleanFromText(QStringView text, BooleanText rule)
{
    return rule == BooleanText::FirstCharacter ? firstCharacterIsTrue(text) : wholeTextIsTrue(text);
}

bool booleanFromValue(const QVariant &value, BooleanText rule)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // An unsigned value too large for the signed type turns negative, not zero, so it still
        // counts as true.
        return value.toLongLong() != 0;
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble() != 0.0;
    case QMetaType::QString:
        return booleanFromText(value.toString(), rule);
    default:
        return false;
    }
}

} // namespace platform
