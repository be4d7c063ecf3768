#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringView>
#include <QUrl>

namespace platform {
class KeyedUnarchiver;
}

// Conversions of server JSON values into the value kinds that the records keep. None of them fails:
// a value of an unexpected kind converts like a missing one.
//
// Text fields keep the QJsonValue as it came: undefined = nothing, null = the null marker, a string,
// or (unconverted) any other JSON value.
namespace QVJson {

// Integer value: a number's integer part (cut off towards zero, saturated to the 64-bit range), true 1,
// false 0, the decimal integer at the start of a string (leading white space and a sign allowed, 0 when
// no digits follow, saturated on overflow); anything else 0.
qint64 integerValue(const QJsonValue &value);
qint64 integerFromText(QStringView text);

// Boolean: true, or a non-zero number; a string by platform::BooleanText::FirstCharacter (its first
// character after white space, an optional sign and leading zeros is Y, y, T, t or 1 to 9); else false.
bool boolValue(const QJsonValue &value);

// Floating point: a number as it is, true 1, false 0, the decimal number written at the start of a
// string (0 when there is none; an infinity on overflow); anything else 0.
double doubleValue(const QJsonValue &value);
float floatValue(const QJsonValue &value);
double doubleFromText(QStringView text);

// Decimal text: a number becomes its decimal text (10, 10.5; true 1), a string stays as it is,
// nothing or null becomes nothing, another kind is kept unconverted.
QJsonValue decimalText(const QJsonValue &value);

// A URL parsed from a string; empty (no URL) for nothing, null, another kind, or a string that is not
// a valid URL (white space, control or non-ASCII characters, bad percent escapes, ...).
QUrl urlValue(const QJsonValue &value);

// Text for showing: a string as it is, nothing and null as empty text, another kind as its JSON text.
QString displayText(const QJsonValue &value);
// Text for debug output: like displayText, but nothing shows as "(null)" and null as "<null>".
QString debugText(const QJsonValue &value);
// Compact JSON text of any value (a string quoted); empty for nothing.
QString jsonText(const QJsonValue &value);
// Debug text of a URL: its encoded text, "(null)" for no URL.
QString debugText(const QUrl &url);

bool isNonEmptyString(const QJsonValue &value);

// Debug text of an object's address ("0x…").
QString pointerText(const void *object);

// A text field read back from a keyed archive: strings, null, numbers, booleans, arrays and maps come
// back as JSON values; a missing key or a value of any other kind gives nothing.
QJsonValue decodeText(const platform::KeyedUnarchiver &coder, const QString &key);

} // namespace QVJson
