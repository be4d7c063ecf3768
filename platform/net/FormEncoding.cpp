/*
 * Flattens a tree of request parameters into ordered field/value pairs and writes them as a
 * percent-encoded query string or a multipart body. Both outputs start from
 * queryStringPairsFromParameters, which recurses through appendPairs, so field names and order
 * agree between them; parameterText then turns the values into text. The multipart class gathers
 * parts in call order and assembles the bytes in body(). Since body() may draw a new random
 * boundary, contentType() has to be read after it, or the header can name a boundary the body does
 * not use.
 */
#include "platform/net/FormEncoding.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <charconv>

namespace platform::net {

namespace {

// The shape of a value once unwrapJson has run. A type that kindOf does not recognise counts as
// Scalar, so a new container type needs a case there and in the function that lists its elements.
enum class Kind { Null, Scalar, Dictionary, List, Set };

// JSON values are read as the equivalent variants.
QVariant unwrapJson(const QVariant &value)
{
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QJsonValue>()) {
        const QJsonValue json = value.value<QJsonValue>();
        if (json.isNull() || json.isUndefined())
            return QVariant::fromValue(nullptr);
        // Objects and arrays keep their JSON classes, so one level is unwrapped here and nested
        // values follow when appendPairs reaches them.
        if (json.isObject())
            return QVariant::fromValue(json.toObject());
        if (json.isArray())
            return QVariant::fromValue(json.toArray());
        return json.toVariant();
    }
    return value;
}

Kind kindOf(const QVariant &value)
{
    // An empty string is not null: it ends up as Scalar and gives "key=", while a null gives "key"
    // alone.
    if (!value.isValid() || value.isNull())
        return Kind::Null;
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QVariantMap>() || type == QMetaType::fromType<QVariantHash>() ||
        type == QMetaType::fromType<QJsonObject>())
        return Kind::Dictionary;
    if (type == QMetaType::fromType<QVariantList>() || type == QMetaType::fromType<QStringList>() ||
        type == QMetaType::fromType<QJsonArray>())
        return Kind::List;
    if (type == QMetaType::fromType<ParameterSet>() || type == QMetaType::fromType<QSet<QString>>())
        return Kind::Set;
    return Kind::Scalar;
}

// The entries of a dictionary value in ascending key order.
QList<std::pair<QString, QVariant>> sortedEntries(const QVariant &value)
{
    QList<std::pair<QString, QVariant>> entries;
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QVariantMap>()) {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            entries.append({it.key(), it.value()});
        return entries; // already ordered
    }
    if (type == QMetaType::fromType<QVariantHash>()) {
        const QVariantHash hash = value.toHash();
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            entries.append({it.key(), it.value()});
    } else {
        const QJsonObject object = value.value<QJsonObject>();
        // Wrapped in QJsonValue because unwrapJson tests for exactly that type.
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            entries.append({it.key(), QVariant::fromValue(QJsonValue(it.value()))});
    }
    // Compares UTF-16 code units, the order QVariantMap also keeps, so "B" precedes "a" and "a10"
    // precedes "a2" whichever dictionary type was passed.
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return entries;
}

QVariantList listElements(const QVariant &value)
{
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QJsonArray>()) {
        QVariantList out;
        for (const QJsonValue &element : value.value<QJsonArray>())
            out.append(QVariant::fromValue(element));
        return out;
    }
    if (type == QMetaType::fromType<QStringList>()) {
        QVariantList out;
        for (const QString &element : value.toStringList())
            out.append(element);
        return out;
    }
    return value.toList();
}

// Orders elements by their text, which makes the output repeatable although QSet iterates in no
// fixed order. Numbers therefore sort as text: 9, 10 and 1 come out as 1, 10, 9. Nulls have empty
// text and come first; duplicates in a ParameterSet are kept.
QVariantList setElementsAscending(const QVariant &value)
{
    QVariantList elements;
    if (value.metaType() == QMetaType::fromType<ParameterSet>()) {
        elements = value.value<ParameterSet>().values;
    } else {
        for (const QString &element : value.value<QSet<QString>>())
            elements.append(element);
    }
    QList<std::pair<QString, QVariant>> keyed;
    keyed.reserve(elements.size());
    for (const QVariant &element : elements)
        keyed.append({parameterText(unwrapJson(element)), element});
    // Stable, so elements with equal text, such as the number 1 and the string "1", keep their
    // order from `values`.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QVariantList out;
    out.reserve(keyed.size());
    for (auto &entry : keyed)
        out.append(std::move(entry.second));
    return out;
}

// Walks depth first, extending the key at each level and adding one pair per leaf. {"a": {"b": [1,
// 2]}} passes through "a", "a[b]" and "a[b][]", giving a[b][]=1 and a[b][]=2. An empty dictionary,
// list or set adds nothing, so its key vanishes from the output.
void appendPairs(QList<QueryStringPair> &out, const QString &key, const QVariant &rawValue)
{
    const QVariant value = unwrapJson(rawValue);
    switch (kindOf(value)) {
    case Kind::Dictionary:
        // The two-argument arg() fills both places in one pass, so a key that contains "%2" is not
        // substituted again.
        for (const auto &[innerKey, innerValue] : sortedEntries(value))
            appendPairs(out, QStringLiteral("%1[%2]").arg(key, innerKey), innerValue);
        break;
    case Kind::List: {
        const QString field = key + QStringLiteral("[]");
        for (const QVariant &element : listElements(value))
            appendPairs(out, field, element);
        break;
    }
    case Kind::Set:
        for (const QVariant &element : setElementsAscending(value))
            appendPairs(out, key, element);
        break;
    case Kind::Null:
        // A variant holding nullptr is valid, so an invalid one is stored instead;
        // queryStringFromParameters tests isValid() to leave out the "=".
        out.append({key, QVariant()});
        break;
    case Kind::Scalar:
        out.append({key, value});
        break;
    }
}

// Works in the number's own type: 0.1f gives "0.1", while the same value widened to double would
// need 0.10000000149011612. to_chars writes no terminator, so the length comes from the returned
// end pointer.
template <typename T> QString shortestText(T number)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (result.ec != std::errc())
        return QString::number(double(number), 'g', QLocale::FloatingPointShortest);
    return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

} // namespace

QString parameterText(const QVariant &rawValue)
{
    const QVariant value = unwrapJson(rawValue);
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double: {
        // Shortest round-trip text; whole numbers read as integers ("3").
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QMetaType::Float:
        return shortestText(value.toFloat());
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    // appendParameters relies on this empty text to send a null as an empty field.
    case QMetaType::Nullptr:
    case QMetaType::UnknownType:
        return QString();
    default:
        break;
    }
    return value.toString();
}

// Brackets in flattened names are escaped as well: "a[b]" becomes "a%5Bb%5D". A space becomes
// "%20", not "+".
QString percentEscapedString(const QString &text)
{
    // QByteArray::toPercentEncoding keeps ALPHA, DIGIT and "-._~"; "/" and "?" are added here.
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(QByteArrayLiteral("/?")));
}

QList<QueryStringPair> queryStringPairsFromParameters(const QVariantMap &parameters)
{
    QList<QueryStringPair> out;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        appendPairs(out, it.key(), it.value());
    return out;
}

// Field and value are escaped before joining, so a "&" or "=" inside them is not taken for a
// separator. {"q": "a b", "n": null} gives "n&q=a%20b".
QString queryStringFromParameters(const QVariantMap &parameters)
{
    QStringList components;
    for (const QueryStringPair &pair : queryStringPairsFromParameters(parameters)) {
        if (!pair.value.isValid())
            components.append(percentEscapedString(pair.field));
        else
            components.append(percentEscapedString(pair.field) + QLatin1Char('=') +
                              percentEscapedString(parameterText(pair.value)));
    }
    return components.join(QLatin1Char('&'));
}

// ---- multipart ----------------------------------------------------------------------------------

namespace {

// Each 64-bit number is padded to 16 hex digits, so the length is constant: 9 + 32 = 41
// characters.
QByteArray randomBoundary()
{
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    return QByteArrayLiteral("Boundary+") + QByteArray::number(a, 16).rightJustified(16, '0').toUpper() +
           QByteArray::number(b, 16).rightJustified(16, '0').toUpper();
}

// A quoted-string parameter of Content-Disposition: quote, CR and LF escaped as in HTML forms.
QByteArray quoted(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // A raw quote would end the parameter early, and a raw line break would end the header line.
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + bytes + '"';
}

QByteArray headerSafe(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('\r', "").replace('\n', "");
    return bytes;
}

} // namespace

MultipartFormData::MultipartFormData() : m_boundary(randomBoundary()) {}

// body() does not replace a fixed boundary, so the caller must pick one that occurs in no part.
// contentType() writes it unquoted, which limits it to characters allowed in a header token.
MultipartFormData::MultipartFormData(QByteArray boundary) : m_boundary(std::move(boundary)), m_fixedBoundary(true) {}

QByteArray MultipartFormData::contentType() const
{
    return QByteArrayLiteral("multipart/form-data; boundary=") + m_boundary;
}

void MultipartFormData::appendPart(const QByteArray &data, const QString &name)
{
    m_parts.append(Part{name, {}, {}, false, data});
}

// isFile is set explicitly instead of being judged from the name, so a file with an empty name
// still gets filename="" and a Content-Type line.
void MultipartFormData::appendPart(const QByteArray &data, const QString &name, const QString &fileName,
                                   const QString &mimeType)
{
    m_parts.append(Part{name, fileName, mimeType, true, data});
}

// Nothing is percent-encoded on this path: the field name "a[b]" is stored as it is.
void MultipartFormData::appendParameters(const QVariantMap &parameters)
{
    for (const QueryStringPair &pair : queryStringPairsFromParameters(parameters))
        appendPart(parameterText(pair.value).toUtf8(), pair.field);
}

bool MultipartFormData::boundaryOccursInParts() const
{
    const QByteArray delimiter = QByteArrayLiteral("--") + m_boundary;
    return std::any_of(m_parts.cbegin(), m_parts.cend(), [&](const Part &part) {
        return part.data.contains(delimiter) || part.name.toUtf8().contains(delimiter) ||
               part.fileName.toUtf8().contains(delimiter);
    });
}

QByteArray MultipartFormData::body()
{
    // Each clash draws a new boundary and checks the parts again. If no part was added since, a
    // second call keeps the same boundary.
    while (!m_fixedBoundary && boundaryOccursInParts())
        m_boundary = randomBoundary();

    // Only a reservation: the 160 allows for the fixed text of a part, which is 143 bytes for a
    // file with a 41-character boundary and the default MIME type. Longer text just makes the
    // array grow.
    qsizetype size = 0;
    for (const Part &part : m_parts)
        size += part.data.size() + part.name.size() + part.fileName.size() + 160;
    QByteArray out;
    out.reserve(size + m_boundary.size() + 8);
    for (const Part &part : m_parts) {
        out += "--" + m_boundary + "\r\n";
        out += "Content-Disposition: form-data; name=" + quoted(part.name);
        if (part.isFile)
            out += "; filename=" + quoted(part.fileName);
        out += "\r\n";
        if (part.isFile)
            out += "Content-Type: " + headerSafe(part.mimeType.isEmpty() ? QStringLiteral("application/octet-stream")
                                                                          : part.mimeType) + "\r\n";
        out += "\r\n";
        out += part.data;
        // This line break belongs to the delimiter that follows, not to the part's data.
        out += "\r\n";
    }
    // The trailing "--" closes the body; without parts this line is all of it.
    out += "--" + m_boundary + "--\r\n";
    return out;
}

} // namespace platform::net
