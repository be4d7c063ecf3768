#include "platform/net/JsonResponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

namespace platform::net {

namespace {

QByteArray contentTypeParameter(const QByteArray &contentType, const QByteArray &name)
{
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts.at(i).trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq <= 0 || part.left(eq).trimmed().toLower() != name)
            continue;
        QByteArray value = part.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

Error replyError(const Response &response, const QByteArray &data, QString domain, int code, QString text)
{
    Error e = Error::urlError(code, text, response.url);
    e.domain = std::move(domain);
    e.statusCode = response.statusCode;
    e.body = data;
    return e;
}

bool hasCode(const Error &error, int code)
{
    if (error.domain == QLatin1String(URLErrorDomain) && error.code == code)
        return true;
    const QVariant underlying = error.userInfo.value(QString::fromLatin1(UnderlyingErrorKey));
    return underlying.canConvert<Error>() && hasCode(underlying.value<Error>(), code);
}

qsizetype codeUnitSize(QStringConverter::Encoding encoding)
{
    switch (encoding) {
    case QStringConverter::Utf16:
    case QStringConverter::Utf16LE:
    case QStringConverter::Utf16BE:
        return 2;
    case QStringConverter::Utf32:
    case QStringConverter::Utf32LE:
    case QStringConverter::Utf32BE:
        return 4;
    default:
        return 1;
    }
}

bool isHttp(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

QByteArray Response::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString Response::mimeType() const
{
    const QByteArray contentType = header(QByteArrayLiteral("Content-Type"));
    const qsizetype semicolon = contentType.indexOf(';');
    return QString::fromLatin1((semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed()).toLower();
}

QString Response::textEncodingName() const
{
    return QString::fromLatin1(contentTypeParameter(header(QByteArrayLiteral("Content-Type")), "charset"));
}

qint64 Response::expectedContentLength() const
{
    const QByteArray value = header(QByteArrayLiteral("Content-Length")).trimmed();
    bool ok = false;
    const qint64 length = value.toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

JSONResponseSerializer::JSONResponseSerializer()
    : m_acceptableContentTypes{QStringLiteral("application/json"), QStringLiteral("text/json"),
                               QStringLiteral("text/javascript")}
{
}

bool JSONResponseSerializer::validateResponse(const Response &response, const QByteArray &data,
                                              std::optional<Error> &error) const
{
    std::optional<Error> failure;
    if (!data.isEmpty() && !m_acceptableContentTypes.contains(response.mimeType())) {
        const QString type = response.mimeType().isEmpty() ? QStringLiteral("(none)") : response.mimeType();
        failure = replyError(response, data, QString::fromLatin1(URLErrorDomain), URLError::CannotDecodeContentData,
                             QStringLiteral("Request failed: unacceptable content-type: %1").arg(type));
    }
    const bool statusKnown = response.statusCode != 0 || isHttp(response.url);
    if (statusKnown && (response.statusCode < 200 || response.statusCode > 299)) {
        Error statusError = replyError(response, data, QString::fromLatin1(URLErrorDomain), URLError::BadServerResponse,
                                       QStringLiteral("Request failed: %1 (%2)")
                                           .arg(localizedStringForStatusCode(response.statusCode))
                                           .arg(response.statusCode));
        if (failure)
            statusError.userInfo.insert(QString::fromLatin1(UnderlyingErrorKey), QVariant::fromValue(*failure));
        failure = std::move(statusError);
    }
    if (failure) {
        error = std::move(failure);
        return false;
    }
    return true;
}

QJsonValue JSONResponseSerializer::JSONObjectFromData(const Response &response, const QByteArray &data,
                                                      std::optional<Error> &error)
{
    if (data.isEmpty())
        return QJsonValue(QJsonValue::Undefined);

    QByteArray utf8;
    const QString charset = response.textEncodingName().toLower();
    std::optional<QStringConverter::Encoding> encoding;
    if (charset == QLatin1String("us-ascii") || charset == QLatin1String("ascii"))
        encoding = QStringConverter::Latin1;
    else if (!charset.isEmpty())
        encoding = QStringConverter::encodingForName(charset.toLatin1().constData());

    if (!encoding || *encoding == QStringConverter::Utf8) {
        // UTF-8 goes to the parser as it is; a byte-order mark is dropped.
        utf8 = data.startsWith("\xEF\xBB\xBF") ? data.mid(3) : data;
        // Checked in place: a decoded copy of a large reply would cost more than its parse.
        if (!utf8.isValidUtf8())
            return QJsonValue(QJsonValue::Undefined); // not text: no object
    } else {
        QStringDecoder decoder(*encoding, QStringConverter::Flag::Stateless);
        const QString text = decoder.decode(data);
        // A cut-off code unit at the end is not always flagged by the decoder.
        if (decoder.hasError() || data.size() % codeUnitSize(*encoding) != 0)
            return QJsonValue(QJsonValue::Undefined); // not text in its charset: no object
        utf8 = text.toUtf8();
    }
    if (utf8.isEmpty() || utf8 == " ")
        return QJsonValue(QJsonValue::Undefined);

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray())) {
        const QString reason = parseError.error != QJsonParseError::NoError
                                   ? QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset)
                                   : QStringLiteral("the top level is neither an object nor an array");
        Error e = replyError(response, data, QString::fromLatin1(CocoaErrorDomain), PropertyListReadCorruptError,
                             QStringLiteral("The data is not valid JSON: %1").arg(reason));
        e.userInfo.insert(QStringLiteral("JSONParseError"), int(parseError.error));
        e.userInfo.insert(QStringLiteral("JSONParseErrorOffset"), parseError.offset);
        error = std::move(e);
        return QJsonValue(QJsonValue::Undefined);
    }
    return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}

QJsonValue JSONResponseSerializer::responseObjectForResponse(const Response &response, const QByteArray &data,
                                                            std::optional<Error> &error) const
{
    std::optional<Error> validationError;
    if (!validateResponse(response, data, validationError) && hasCode(*validationError, URLError::CannotDecodeContentData)) {
        error = std::move(validationError);
        return QJsonValue(QJsonValue::Undefined);
    }
    // A failed status still has its body read: readers that look at error bodies get the object.
    std::optional<Error> parseError;
    const QJsonValue object = JSONObjectFromData(response, data, parseError);
    if (validationError)
        error = std::move(validationError);
    else if (parseError)
        error = std::move(parseError);
    return object;
}

} // namespace platform::net
