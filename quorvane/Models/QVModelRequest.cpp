/*
 * Fills endpoint formats with encoded values and sends the result through QVAPI. A call runs from
 * send() through QVEndpointPath::format() to the request builder, and its outcome returns through
 * the success or failure callback. Failures of both kinds, a path that cannot be built and a
 * request that fails, pass through logFailure() before the caller hears of them. sendForReply()
 * only folds the two callbacks into one block.
 */
#include "Models/QVModelRequest.h"

#include "API/Entities/QVJsonConversion.h"
#include "API/QVApiRequest.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

#include <QUrl>

std::optional<QString> QVEndpointPath::segment(const QString &value)
{
    // Percent-encoding leaves dots as they are, so these two values would come out unchanged and
    // alter the path; they are refused instead.
    if (value == QLatin1String(".") || value == QLatin1String(".."))
        return std::nullopt;
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

std::optional<QString> QVEndpointPath::format(const QString &format, const QStringList &values)
{
    // One pass over the format, so that nothing in a value is read as a placeholder.
    static const QString placeholder = QStringLiteral("%@");
    QString path;
    qsizetype from = 0;
    qsizetype next = 0;
    // Each round copies the text before a mark, then the encoded value. With
    // "selfservice/profile/%@" and "A B", the mark is at 20, from becomes 22 and the path is
    // "selfservice/profile/A%20B".
    for (qsizetype at = format.indexOf(placeholder); at >= 0; at = format.indexOf(placeholder, from)) {
        if (next >= values.size())
            return std::nullopt;
        const std::optional<QString> segment = QVEndpointPath::segment(values.at(next++));
        if (!segment)
            return std::nullopt;
        path += QStringView(format).mid(from, at - from);
        path += *segment;
        from = at + placeholder.size();
    }
    // Values left over mean that format and list do not belong together, so no path is given.
    if (next != values.size())
        return std::nullopt;
    // Adds what follows the last mark; without any mark, from is still 0 and the whole format is
    // copied.
    path += QStringView(format).mid(from);
    return path;
}

namespace QVModelRequest {

namespace {

const QString kVersion = QStringLiteral("3");

void logFailure(const QString &name, const QVErrorDictionary &error)
{
    platform::log(QStringLiteral("%1 error: %2").arg(name, QVDescribeErrorDictionary(error)));
}

} // namespace

void send(const Spec &spec, std::function<void(const QJsonValue &reply)> success, std::function<void()> failure)
{
    const std::optional<QString> endpoint = QVEndpointPath::format(spec.endpointFormat, spec.values);
    if (!endpoint) {
        platform::net::Error error = platform::net::Error::urlError(
            platform::net::URLError::BadURL, QStringLiteral("a path value cannot stand as one path segment"));
        // Copied because the callback runs after send() has returned, when the caller's spec may
        // be gone.
        const QString name = spec.name;
        // Posted to the main queue and not called directly, so that the failure callback never
        // runs inside send().
        platform::dispatch::asyncMain([name, error, failure = std::move(failure)] {
            logFailure(name, QVMakeErrorDictionary(error));
            if (failure)
                failure();
        });
        return;
    }

    const std::shared_ptr<QVApiRequest> request = QVApiRequest::build([&](QVApiRequestBuilder &builder) {
        builder.setEndpoint(*endpoint);
        // An unset method leaves the builder untouched, which keeps its default.
        if (spec.method)
            builder.setMethod(*spec.method);
        builder.setVersion(kVersion);
        builder.setEnableCaching(spec.caching);
    });
    const QString name = spec.name;
    QVAPI::execute(
        request,
        [success = std::move(success)](const QJsonValue &reply) {
            if (success)
                success(reply);
        },
        [name, failure = std::move(failure)](const QVErrorDictionary &error) {
            logFailure(name, error);
            if (failure)
                failure();
        });
}

void sendForReply(const Spec &spec, ReplyBlock block)
{
    auto shared = std::make_shared<ReplyBlock>(std::move(block));
    send(
        spec,
        [shared](const QJsonValue &reply) {
            if (*shared)
                (*shared)(true, reply);
        },
        [shared] {
            if (*shared)
                (*shared)(false, QJsonValue(QJsonValue::Undefined));
        });
}

QString udidOf(const std::shared_ptr<QVCurrentUser> &currentUser)
{
    // A missing user and a user without a UDID give the same text, "(null)". It is a valid segment
    // once encoded, so the request is sent and not refused as a bad URL.
    return qvDescribe(currentUser ? currentUser->currentDeviceUDID() : QVText());
}

QString textOf(const QJsonValue &value)
{
    return QVJson::debugText(value);
}

} // namespace QVModelRequest
