/*
 * Builds the error values that describe a failed request and turns them, and HTTP status codes,
 * into readable text. urlError starts an error in the URL domain; callers may then change the
 * domain or add status and body, and description() prints whichever of status and URL are set. The
 * debug operator prints that same line.
 */
#include "platform/net/NetError.h"

namespace platform::net {

// Leaves statusCode at 0, so an error in the URL domain counts as a transport error until a status
// is filled in.
Error::Error(QString domain_, int code_, QString localizedDescription_)
    : domain(std::move(domain_)), code(code_), localizedDescription(std::move(localizedDescription_))
{
}

Error Error::urlError(int code, const QString &description, const QUrl &failingUrl)
{
    Error e(QString::fromLatin1(URLErrorDomain), code, description);
    e.url = failingUrl;
    // The URL is held twice, as a QUrl in `url` and as encoded text in userInfo. Without a URL the
    // key is absent, not empty.
    if (!failingUrl.isEmpty())
        e.userInfo.insert(QString::fromLatin1(ErrorFailingURLKey), failingUrl.toString(QUrl::FullyEncoded));
    return e;
}

QString Error::description() const
{
    // The free text is substituted last, so a "%1" or "%2" inside it is printed as it stands and
    // not taken for a placeholder.
    QString text = QStringLiteral("Error Domain=%1 Code=%2 \"%3\"").arg(domain).arg(code).arg(localizedDescription);
    if (statusCode != 0)
        text += QStringLiteral(" Status=%1").arg(statusCode);
    // The body and userInfo are left out of the line; an underlying error has to be read from
    // userInfo.
    if (!url.isEmpty())
        text += QStringLiteral(" URL=") + url.toString(QUrl::FullyEncoded);
    return text;
}

QDebug operator<<(QDebug debug, const Error &error)
{
    // Restores the stream's quoting and spacing on return, so noquote() does not affect what the
    // caller prints next. Without noquote() the line would be wrapped in quotes and its inner
    // quotes escaped.
    QDebugStateSaver saver(debug);
    debug.noquote() << error.description();
    return debug;
}

// Looks for an exact phrase first and falls back to the class of the code: 404 gives "not found",
// 418 gives "client error" and 299 gives "success". The phrases are fixed English text, and
// validateResponse puts them into its error message.
QString localizedStringForStatusCode(int statusCode)
{
    switch (statusCode) {
    case 100: return QStringLiteral("continue");
    case 101: return QStringLiteral("switching protocols");
    case 200: return QStringLiteral("no error");
    case 201: return QStringLiteral("created");
    case 202: return QStringLiteral("accepted");
    case 203: return QStringLiteral("non-authoritative information");
    case 204: return QStringLiteral("no content");
    case 205: return QStringLiteral("reset content");
    case 206: return QStringLiteral("partial content");
    case 300: return QStringLiteral("multiple choices");
    case 301: return QStringLiteral("moved permanently");
    case 302: return QStringLiteral("found");
    case 303: return QStringLiteral("see other");
    case 304: return QStringLiteral("not modified");
    case 305: return QStringLiteral("use proxy");
    case 307: return QStringLiteral("temporary redirect");
    case 308: return QStringLiteral("permanent redirect");
    case 400: return QStringLiteral("bad request");
    case 401: return QStringLiteral("unauthorized");
    case 402: return QStringLiteral("payment required");
    case 403: return QStringLiteral("forbidden");
    case 404: return QStringLiteral("not found");
    case 405: return QStringLiteral("method not allowed");
    case 406: return QStringLiteral("unacceptable");
    case 407: return QStringLiteral("proxy authentication required");
    case 408: return QStringLiteral("request timed out");
    case 409: return QStringLiteral("conflict");
    case 410: return QStringLiteral("no longer exists");
    case 411: return QStringLiteral("length required");
    case 412: return QStringLiteral("precondition failed");
    case 413: return QStringLiteral("request too large");
    case 414: return QStringLiteral("requested URL too long");
    case 415: return QStringLiteral("unsupported media type");
    case 416: return QStringLiteral("requested range not satisfiable");
    case 417: return QStringLiteral("expectation failed");
    case 422: return QStringLiteral("unprocessable entity");
    case 429: return QStringLiteral("too many requests");
    case 500: return QStringLiteral("internal server error");
    case 501: return QStringLiteral("unimplemented");
    case 502: return QStringLiteral("bad gateway");
    case 503: return QStringLiteral("service unavailable");
    case 504: return QStringLiteral("gateway timed out");
    case 505: return QStringLiteral("unsupported version");
    default: break;
    }
    if (statusCode >= 100 && statusCode < 200)
        return QStringLiteral("informational");
    if (statusCode >= 200 && statusCode < 300)
        return QStringLiteral("success");
    if (statusCode >= 300 && statusCode < 400)
        return QStringLiteral("redirected");
    if (statusCode >= 400 && statusCode < 500)
        return QStringLiteral("client error");
    // Reached by unlisted 5xx codes and by values outside 100 to 599, including the 0 of an HTTP
    // reply without a status.
    return QStringLiteral("server error");
}

} // namespace platform::net
