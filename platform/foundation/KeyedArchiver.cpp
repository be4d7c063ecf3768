/*
 * Writes one object's values into a CBOR map and reads them back by key. The archiver gathers
 * values in a map, and toCbor() wraps that map with the class name and format version; a nested
 * object goes through the same wrapping. On the way back, fromData() parses the bytes and hands
 * over to fromCbor(), which checks the wrapper before an unarchiver exists. The decode methods can
 * therefore rely on having a map and need to test only the kind of each value.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <QCborStreamReader>

namespace platform {

namespace {
// These names are part of the stored format: fromCbor() refuses an archive that lacks one of them.
const QString kClass = QStringLiteral("$class");
const QString kVersion = QStringLiteral("$version");
const QString kValues = QStringLiteral("values");
constexpr qint64 kArchiveVersion = 1;
} // namespace

KeyedArchiver::KeyedArchiver(QString className) : m_className(std::move(className)) {}

void KeyedArchiver::encodeString(const QString &key, const std::optional<QString> &value)
{
    // Without a value the map is left untouched, so a string stored earlier under the same key
    // stays.
    if (value)
        m_values.insert(key, *value);
}

void KeyedArchiver::encodeInt(const QString &key, qint64 value)
{
    m_values.insert(key, value);
}

void KeyedArchiver::encodeBool(const QString &key, bool value)
{
    m_values.insert(key, value);
}

void KeyedArchiver::encodeDouble(const QString &key, double value)
{
    m_values.insert(key, value);
}

void KeyedArchiver::encodeData(const QString &key, const QByteArray &value)
{
    m_values.insert(key, value);
}

void KeyedArchiver::encodeJson(const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        return;
    m_values.insert(key, QCborValue::fromJsonValue(value));
}

void KeyedArchiver::encodeObject(const QString &key, const KeyedArchiver &object)
{
    // Stores a snapshot: values added to the nested archiver afterwards do not reach this one.
    m_values.insert(key, object.toCbor());
}

void KeyedArchiver::encodeValue(const QString &key, const QCborValue &value)
{
    // An undefined value is left out, since decodeValue() already gives undefined for an absent
    // key.
    if (!value.isUndefined())
        m_values.insert(key, value);
}

QCborMap KeyedArchiver::toCbor() const
{
    QCborMap root;
    root.insert(kClass, m_className);
    root.insert(kVersion, kArchiveVersion);
    root.insert(kValues, m_values);
    return root;
}

QByteArray KeyedArchiver::encodedData() const
{
    // The first toCbor() builds the wrapped map; the last one, on QCborValue, turns it into bytes.
    return toCbor().toCborValue().toCbor();
}

KeyedUnarchiver::KeyedUnarchiver(QString className, QCborMap values)
    : m_className(std::move(className)), m_values(std::move(values))
{
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::fromData(const QByteArray &data)
{
    if (data.isEmpty())
        return std::nullopt;
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(data, &error);
    // The parser stops after one complete item without complaint, so the offset must be compared
    // too: a 10-byte item in a 12-byte buffer ends at offset 10 and is refused.
    if (error.error != QCborError::NoError || error.offset != data.size())
        return std::nullopt; // damaged, truncated or followed by trailing bytes
    return fromCbor(value);
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::fromCbor(const QCborValue &value)
{
    if (!value.isMap())
        return std::nullopt;
    const QCborMap root = value.toMap();
    const QCborValue cls = root.value(kClass);
    const QCborValue version = root.value(kVersion);
    const QCborValue values = root.value(kValues);
    // A missing member reads as undefined and fails its kind test. The class name only has to be a
    // string; callers compare className() themselves.
    if (!cls.isString() || !version.isInteger() || version.toInteger() != kArchiveVersion || !values.isMap())
        return std::nullopt;
    return KeyedUnarchiver(cls.toString(), values.toMap());
}

bool KeyedUnarchiver::containsValue(const QString &key) const
{
    return m_values.contains(key);
}

std::optional<QString> KeyedUnarchiver::decodeString(const QString &key) const
{
    const QCborValue v = m_values.value(key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<qint64> KeyedUnarchiver::decodeInt(const QString &key) const
{
    const QCborValue v = m_values.value(key);
    return v.isInteger() ? std::optional<qint64>(v.toInteger()) : std::nullopt;
}

std::optional<bool> KeyedUnarchiver::decodeBool(const QString &key) const
{
    const QCborValue v = m_values.value(key);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

std::optional<double> KeyedUnarchiver::decodeDouble(const QString &key) const
{
    const QCborValue v = m_values.value(key);
    if (v.isDouble())
        return v.toDouble();
    // A 3 stored by encodeInt() reads as 3.0; integers beyond 2^53 may be rounded.
    if (v.isInteger())
        return double(v.toInteger());
    return std::nullopt;
}

std::optional<QByteArray> KeyedUnarchiver::decodeData(const QString &key) const
{
    const QCborValue v = m_values.value(key);
    return v.isByteArray() ? std::optional<QByteArray>(v.toByteArray()) : std::nullopt;
}

QJsonValue KeyedUnarchiver::decodeJson(const QString &key) const
{
    // The test keeps an absent key apart from a stored null, which comes back as a JSON null.
    if (!m_values.contains(key))
        return QJsonValue(QJsonValue::Undefined);
    return m_values.value(key).toJsonValue();
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::decodeObject(const QString &key) const
{
    // An absent key gives an undefined value, which is not a map, so fromCbor() returns nothing
    // for it.
    return fromCbor(m_values.value(key));
}

QCborValue KeyedUnarchiver::decodeValue(const QString &key) const
{
    return m_values.contains(key) ? m_values.value(key) : QCborValue(QCborValue::Undefined);
}

} // namespace platform
