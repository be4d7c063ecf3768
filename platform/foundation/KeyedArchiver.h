#pragma once

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace platform {

// Keyed archive of one object as CBOR: {"$class": name, "$version": 1, "values": {key: value}}.
// Nested objects are archives of their own under a key.
class KeyedArchiver {
public:
    explicit KeyedArchiver(QString className);

    void encodeString(const QString &key, const std::optional<QString> &value); // nothing is not encoded
    void encodeInt(const QString &key, qint64 value);
    void encodeBool(const QString &key, bool value);
    void encodeDouble(const QString &key, double value);
    void encodeData(const QString &key, const QByteArray &value);
    // A JSON value: undefined is not encoded, null stays null, other values keep their kind.
    void encodeJson(const QString &key, const QJsonValue &value);
    void encodeObject(const QString &key, const KeyedArchiver &object);
    void encodeValue(const QString &key, const QCborValue &value);

    QCborMap toCbor() const;
    QByteArray encodedData() const;

private:
    QString m_className;
    QCborMap m_values;
};

// Reads an archive written by KeyedArchiver. A damaged archive is refused (no unarchiver), and a value
// of the wrong kind decodes as nothing.
class KeyedUnarchiver {
public:
    static std::optional<KeyedUnarchiver> fromData(const QByteArray &data);
    static std::optional<KeyedUnarchiver> fromCbor(const QCborValue &value);

    const QString &className() const { return m_className; }
    bool containsValue(const QString &key) const;

    std::optional<QString> decodeString(const QString &key) const;
    std::optional<qint64> decodeInt(const QString &key) const;
    std::optional<bool> decodeBool(const QString &key) const;
    std::optional<double> decodeDouble(const QString &key) const; // integers read as doubles too
    std::optional<QByteArray> decodeData(const QString &key) const;
    QJsonValue decodeJson(const QString &key) const; // undefined when absent
    std::optional<KeyedUnarchiver> decodeObject(const QString &key) const;
    QCborValue decodeValue(const QString &key) const; // undefined when absent

private:
    KeyedUnarchiver(QString className, QCborMap values);
    QString m_className;
    QCborMap m_values;
};

} // namespace platform
