#include "API/Entities/QVJsonConversion.h"

#include "platform/foundation/BooleanText.h"
#include "platform/foundation/KeyedArchiver.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <cmath>
#include <limits>

namespace QVJson {

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

// Only ASCII digits count. QChar::isDigit() would also accept digits of other scripts, for which
// subtracting u'0' gives no value from 0 to 9.
bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

qsizetype skipWhiteSpace(QStringView text, qsizetype i = 0)
{
    while (i < text.size() && text[i].isSpace())
        ++i;
    return i;
}

qint64 truncated(double d)
{
    if (std::isnan(d))
        return 0;
    // 2^63 is exact as a double while kMax is not, so the test uses the literal; casting a double
    // outside the range would be undefined behaviour. -2^63 itself fits and goes through the cast.
    if (d >= 9223372036854775808.0) // 2^63
        return kMax;
    if (d < -9223372036854775808.0)
        return kMin;
    return qint64(std::trunc(d));
}

// A number that the JSON reader kept as an integer is taken exactly, beyond the 53 bits of a double.
bool exactInteger(const QJsonValue &value, qint64 *out)
{
    const QCborValue cbor = QCborValue::fromJsonValue(value);
    if (!cbor.isInteger())
        return false;
    *out = cbor.toInteger();
    return true;
}

QString numberText(const QJsonValue &value)
{
    qint64 i = 0;
    if (exactInteger(value, &i))
        return QString::number(i);
    const double d = value.toDouble();
    // Whole doubles below 1e16 go through qint64 so that no exponent shows: 1e15 gives
    // 1000000000000000, where the shortest 'g' form would give 1e+15.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e16)
        return QString::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

} // namespace

qint64 integerFromText(QStringView text)
{
    qsizetype i = skipWhiteSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Accumulate as a negative number so that the minimum is reachable, saturating on overflow.
    qint64 result = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const int digit = text[i].unicode() - u'0';
        // Tests before multiplying whether result * 10 - digit would fall below kMin. With result
        // -922337203685477580, digit 8 gives the bound -922337203685477580 and passes, reaching
        // kMin exactly; digit 9 gives -922337203685477579 and saturates.
        if (result < (kMin + digit) / 10) {
            result = kMin;
            while (i < text.size() && isDigit(text[i]))
                ++i;
            break;
        }
        result = result * 10 - digit;
    }
    if (negative)
        return result;
    // kMin has no positive counterpart, so an unsigned or plus-signed text that reached it,
    // 9223372036854775808 or more, becomes kMax.
    return result == kMin ? kMax : -result;
}

qint64 integerValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Double: {
        qint64 i = 0;
        if (exactInteger(value, &i))
            return i;
        return truncated(value.toDouble());
    }
    case QJsonValue::Bool:
        return value.toBool() ? 1 : 0;
    case QJsonValue::String:
        return integerFromText(value.toString());
    default:
        return 0;
    }
}

bool boolValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() != 0.0;
    case QJsonValue::String:
        return platform::booleanFromText(value.toString(), platform::BooleanText::FirstCharacter);
    default:
        return false;
    }
}

double doubleFromText(QStringView text)
{
    const qsizetype start = skipWhiteSpace(text);
    qsizetype i = start;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    qsizetype digits = 0;
    for (; i < text.size() && isDigit(text[i]); ++i)
        ++digits;
    if (i < text.size() && text[i] == u'.') {
        ++i;
        for (; i < text.size() && isDigit(text[i]); ++i)
            ++digits;
    }
    // A lone sign or point has no digits and counts as no number; ".5" has one and passes.
    if (digits == 0)
        return 0.0;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        // The exponent is taken only when a digit follows: j looks ahead and i moves only on
        // success, so "2e3x" slices to "2e3" and "2e+" to "2".
        qsizetype j = i + 1;
        if (j < text.size() && (text[j] == u'+' || text[j] == u'-'))
            ++j;
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j]))
                ++j;
            i = j;
        }
    }
    // The slice is plain ASCII decimal notation; the C locale reads it (an infinity on overflow, 0 on
    // underflow).
    bool ok = false;
    const double d = QLocale::c().toDouble(text.sliced(start, i - start), &ok);
    if (ok || std::isinf(d))
        return d;
    return 0.0;
}

double doubleValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Double:
        return value.toDouble();
    case QJsonValue::Bool:
        return value.toBool() ? 1.0 : 0.0;
    case QJsonValue::String:
        return doubleFromText(value.toString());
    default:
        return 0.0;
    }
}

float floatValue(const QJsonValue &value)
{
    const double d = doubleValue(value);
    constexpr double kFloatMax = double(std::numeric_limits<float>::max());
    // Converting a double beyond the float range is undefined behaviour, so 1e39 is turned into an
    // infinity by hand. NaN fails both comparisons and stays NaN.
    if (d > kFloatMax)
        return std::numeric_limits<float>::infinity();
    if (d < -kFloatMax)
        return -std::numeric_limits<float>::infinity();
    return float(d);
}

QJsonValue decimalText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Double:
        return numberText(value);
    case QJsonValue::Bool:
        return QStringLiteral("%1").arg(value.toBool() ? 1 : 0);
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QJsonValue(QJsonValue::Undefined);
    default:
        return value;
    }
}

QUrl urlValue(const QJsonValue &value)
{
    if (!value.isString())
        return {};
    const QString text = value.toString();
    if (text.isEmpty())
        return {};
    // QUrl takes non-ASCII characters and encodes them by itself, so strict parsing alone would
    // let them through; they are turned away here, before it.
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return {};
    }
    QUrl url(text, QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

QString jsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return numberText(value);
    case QJsonValue::String: {
        // A one-element array gives the JSON quoting of the string; strip the brackets.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(array.mid(1, array.size() - 2));
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return {};
}

QString displayText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isUndefined() || value.isNull())
        return {};
    return jsonText(value);
}

QString debugText(const QJsonValue &value)
{
    if (value.isUndefined())
        return QStringLiteral("(null)");
    if (value.isNull())
        return QStringLiteral("<null>");
    return displayText(value);
}

QString debugText(const QUrl &url)
{
    return url.isEmpty() ? QStringLiteral("(null)") : url.toString(QUrl::FullyEncoded);
}

bool isNonEmptyString(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty();
}

QString pointerText(const void *object)
{
    return QStringLiteral("0x") + QString::number(quintptr(object), 16);
}

QJsonValue decodeText(const platform::KeyedUnarchiver &coder, const QString &key)
{
    const QCborValue value = coder.decodeValue(key);
    switch (value.type()) {
    case QCborValue::String:
    case QCborValue::Null:
    case QCborValue::Integer:
    case QCborValue::Double:
    case QCborValue::False:
    case QCborValue::True:
    case QCborValue::Array:
    case QCborValue::Map:
        return value.toJsonValue();
    // Other kinds stop here. toJsonValue() would turn a byte array into Base64 text, which would
    // then pass for a stored string.
    default:
        return QJsonValue(QJsonValue::Undefined);
    }
}

} // namespace QVJson
