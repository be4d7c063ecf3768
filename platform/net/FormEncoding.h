#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace platform::net {

// Request parameters: text keys to values. A value is text, a number, a bool, a list (QVariantList,
// QStringList, QJsonArray), a dictionary (QVariantMap, QVariantHash, QJsonObject), a set
// (ParameterSet, QSet<QString>) or null (an invalid QVariant, nullptr, a JSON null).
using Parameters = QVariantMap;

// An unordered collection of parameter values; encoded under its key in ascending order of text.
struct ParameterSet {
    QVariantList values;
    bool operator==(const ParameterSet &other) const = default;
};

// One field of the flattened parameters: "a[b]" and its value (never a list, dictionary or set).
struct QueryStringPair {
    QString field;
    QVariant value; // null for a null parameter
};

// The text of a scalar parameter value: text as it is, integers plainly, bools "1"/"0", floating
// point numbers in their shortest round-trip form.
QString parameterText(const QVariant &value);

// Percent-encodes the UTF-8 bytes of the text, leaving only ASCII letters, digits and "-._~/?".
QString percentEscapedString(const QString &text);

// The parameters as field/value pairs: keys ascending, nested dictionaries as "key[inner]", list
// elements in order as "key[]", set elements ascending under the key itself.
QList<QueryStringPair> queryStringPairsFromParameters(const QVariantMap &parameters);

// "field=value" pairs (a null value gives the field alone), percent-encoded, joined by "&".
QString queryStringFromParameters(const QVariantMap &parameters);

// A multipart/form-data body (RFC 7578).
class MultipartFormData {
public:
    MultipartFormData();                             // a random boundary
    explicit MultipartFormData(QByteArray boundary); // a fixed boundary (tests)

    QByteArray boundary() const { return m_boundary; }
    // "multipart/form-data; boundary=…", valid once body() has been taken (the boundary may change
    // there when a part happens to contain it).
    QByteArray contentType() const;

    // A plain form field.
    void appendPart(const QByteArray &data, const QString &name);
    // A file field.
    void appendPart(const QByteArray &data, const QString &name, const QString &fileName, const QString &mimeType);
    // Every flattened parameter as a form field (a null value as an empty field).
    void appendParameters(const QVariantMap &parameters);

    QByteArray body();

private:
    struct Part {
        QString name;
        QString fileName;
        QString mimeType;
        bool isFile = false;
        QByteArray data;
    };
    bool boundaryOccursInParts() const;

    QByteArray m_boundary;
    bool m_fixedBoundary = false;
    QList<Part> m_parts;
};

} // namespace platform::net

Q_DECLARE_METATYPE(platform::net::ParameterSet)
