/*
 * Turns caller settings into a finished API request, and gives that request a cache identifier and
 * a log text. A builder starts from the current configuration, the caller's block changes it, and
 * its values are then copied into the request and validated. Unless the caller supplied an
 * identifier, one is derived from the method, endpoint, parameters and version. Parameters enter
 * it as a hash of canonical bytes, so equal maps lead to the same identifier. The log text takes a
 * separate JSON route, which masks a password.
 */
#include "API/QVApiRequest.h"

#include "API/QVFoundation.h"
#include "platform/foundation/Exception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <cmath>

QString QVApiRequestMethodName(std::int32_t method)
{
    // The method arrives as a plain integer, so a value outside the four cases still gets a name,
    // which can also end up in a derived cache identifier.
    switch (method) {
    case QVApiRequestMethodPOST:
        return QStringLiteral("POST");
    case QVApiRequestMethodGET:
        return QStringLiteral("GET");
    case QVApiRequestMethodPUT:
        return QStringLiteral("PUT");
    case QVApiRequestMethodDELETE:
        return QStringLiteral("DELETE");
    default:
        return QStringLiteral("UNSUPPORTED");
    }
}

QVApiRequestBuilder::QVApiRequestBuilder()
{
    // These defaults are read before the caller's block runs, so whatever the block sets wins.
    // Without a current configuration, both members keep their initial values.
    if (const std::shared_ptr<QVConfiguration> configuration = QVFoundation::currentConfiguration()) {
        if (const QVText base = configuration->baseUrl())
            m_baseUrl = QUrl(*base);
        m_version = configuration->apiVersion();
    }
}

std::shared_ptr<QVApiRequest> QVApiRequest::build(const BuildBlock &block)
{
    QVApiRequestBuilder builder;
    block(builder);
    return initWithBuilder(builder);
}

std::shared_ptr<QVApiRequest> QVApiRequest::init()
{
    return initWithBuilder(QVApiRequestBuilder());
}

std::shared_ptr<QVApiRequest> QVApiRequest::initWithBuilder(const QVApiRequestBuilder &builder)
{
    std::shared_ptr<QVApiRequest> request(new QVApiRequest);
    request->m_baseUrl = builder.baseUrl();
    request->m_method = builder.method();
    request->m_endpoint = builder.endpoint();
    request->m_parameters = builder.parameters();
    request->m_enableCaching = builder.enableCaching();
    request->m_includeToken = builder.includeToken();
    request->m_version = builder.version();
    // A supplied identifier is used unchanged. The derived one reads fields of the request, so
    // they must be copied first: GET on "users" without parameters for version "v1" gives
    // "GETusers0v1".
    if (builder.cacheIdentifier()) {
        request->m_cacheIdentifier = *builder.cacheIdentifier();
    } else {
        request->m_cacheIdentifier = request->getMethodString() + request->m_endpoint.value_or(QString()) +
                                     QString::number(parametersHash(request->m_parameters)) +
                                     request->m_version.value_or(QString());
    }
    request->m_fileData = builder.fileData();
    request->m_fileName = builder.fileName();
    request->m_fileMimeType = builder.fileMimeType();
    request->validateParameters();
    return request;
}

void QVApiRequest::validateParameters() const
{
    // Presence counts, not content: a GET with an empty map throws too, and the caller receives no
    // request.
    if (m_method == QVApiRequestMethodGET && m_parameters) {
        throw platform::Exception(QString::fromLatin1(platform::InvalidArgumentException),
                                  QStringLiteral("GET requests can't contain parameters"));
    }
}

QString QVApiRequest::getMethodString() const
{
    return QVApiRequestMethodName(m_method);
}

namespace {

// Canonical bytes of a value: values that compare equal as QVariants give equal bytes.
void canonical(const QVariant &value, QByteArray &out)
{
    const int type = value.metaType().id();
    switch (type) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        out += 'n';
        return;
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        // The entry count and key lengths mark where each part ends, and QVariantMap iterates in
        // key order, so insertion order has no effect. For example, {"a": 1} becomes "{1:1:ai1;}".
        out += "{" + QByteArray::number(map.size()) + ":";
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            const QByteArray key = it.key().toUtf8();
            out += QByteArray::number(key.size()) + ":" + key;
            canonical(it.value(), out);
        }
        out += "}";
        return;
    }
    case QMetaType::QVariantList:
    // A string list is widened to a variant list, so it gives the same bytes as a variant list of
    // the same strings.
    case QMetaType::QStringList: {
        const QVariantList list = value.toList();
        out += "[" + QByteArray::number(list.size()) + ":";
        for (const QVariant &v : list)
            canonical(v, out);
        out += "]";
        return;
    }
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        out += "i" + QByteArray::number(value.toLongLong()) + ";";
        return;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // Whole doubles take the integer form, so 2.0 and 2 both give "i2;", while 0.5 gives
        // "d0.5;". The bound stays below the qint64 maximum, about 9.22e18, because casting a
        // larger double would be undefined.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18)
            out += "i" + QByteArray::number(qint64(d)) + ";";
        else
            out += "d" + QByteArray::number(d, 'g', 17) + ";";
        return;
    }
    default: {
        const QByteArray text = value.toString().toUtf8();
        // The type name keeps text apart from numbers: the string "1" gives "QString'1:1", the
        // integer 1 gives "i1;".
        out += QByteArray(value.metaType().name()) + "'" + QByteArray::number(text.size()) + ":" + text;
        return;
    }
    }
}

QJsonValue describable(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QVariantMap) {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            object.insert(it.key(), describable(it.value()));
        return object;
    }
    if (value.metaType().id() == QMetaType::QVariantList) {
        QJsonArray array;
        for (const QVariant &v : value.toList())
            array.append(describable(v));
        return array;
    }
    const QJsonValue json = QJsonValue::fromVariant(value);
    // Inserting an undefined value into a QJsonObject removes its key, so the text form is used to
    // keep the entry visible.
    return json.isUndefined() ? QJsonValue(value.toString()) : json;
}

} // namespace

std::uint64_t QVApiRequest::parametersHash(const std::optional<QVariantMap> &parameters)
{
    // Absent parameters hash to 0, whereas an empty map is hashed from its bytes "{0:}".
    if (!parameters)
        return 0;
    QByteArray bytes;
    canonical(QVariant(*parameters), bytes);
    // FNV-1a, 64 bits.
    std::uint64_t hash = 1469598103934665603ULL;
    for (const char c : bytes) {
        // Without the unsigned cast, bytes above 127 would be sign-extended where char is signed,
        // and the hash would differ between platforms. The multiplication wraps modulo 2^64.
        hash ^= std::uint8_t(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

QString QVApiRequest::describeParameters(const std::optional<QVariantMap> &parameters)
{
    if (!parameters)
        return QStringLiteral("(null)");
    QJsonObject object = describable(QVariant(*parameters)).toObject();
    // The mask goes into the JSON copy before it is serialized, leaving the request's own
    // parameters untouched.
    if (object.contains(QStringLiteral("password")))
        object.insert(QStringLiteral("password"), QVSecretMask);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString QVApiRequest::description() const
{
    // One arg call fills all places in a single pass, so a "%20" inside the URL or parameters is
    // not mistaken for a placeholder, as it could be with chained calls.
    return QStringLiteral("<%1: %2, %3 %4%5, version: %6, parameters: %7, caching; %8, includeToken: %9>")
        .arg(QStringLiteral("QVApiRequest"), QStringLiteral("0x") + QString::number(quintptr(this), 16),
             getMethodString(), m_baseUrl.toString(), m_endpoint.value_or(QString()), qvDescribe(m_version),
             describeParameters(m_parameters), m_enableCaching ? QStringLiteral("YES") : QStringLiteral("NO"),
             m_includeToken ? QStringLiteral("YES") : QStringLiteral("NO"));
}
