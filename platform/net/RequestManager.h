#pragma once

#include "platform/net/FormEncoding.h"
#include "platform/net/JsonResponse.h"
#include "platform/net/NetError.h"
#include "platform/net/RequestOperation.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::net {

// Parses URL text strictly; nothing for text that is not a URL (spaces, stray characters, bad
// escapes) and for empty text. Relative references are URLs.
std::optional<QUrl> urlWithString(const QString &text);

// True when both URLs have the same scheme, host and port (the scheme's default port when none is
// given). Redirects are followed only between URLs of one origin.
bool isSameOrigin(const QUrl &a, const QUrl &b);

// Which redirects a request may follow. One that carries credentials, a token or a body stays within
// the origin of its first URL; one that carries none may go to any http or https URL, but never from
// https to http.
enum class RedirectScope { SameOrigin, AnyOrigin };
// Whether the hop from `current` (the URL that answered with the redirect) to `target` may be taken by
// a request that started at `origin`.
bool mayFollowRedirect(const QUrl &origin, const QUrl &current, const QUrl &target, RedirectScope scope);

// "Accept-Language": each language "%@;q=%0.1g" with weights 1, 0.9, … down to at most 0.5 (six
// entries at most), joined by ", ".
QString acceptLanguageHeaderValue(const QStringList &preferredLanguages);
// "User-Agent": "%@/%@ (Mac OS X %@)", reduced to ASCII (see asciiTransliteration) when it is not.
QString userAgentHeaderValue(const QString &executableName, const QString &version, const QString &osVersion);
// Latin letters without their marks, compatibility forms decomposed ("ﬁ" → "fi"), a few letters
// spelled out ("ß" → "ss", "Æ" → "AE"); whatever is still not ASCII is removed.
QString asciiTransliteration(const QString &text);

// An HTTP client for one service: a base URL, header fields sent with every request, form-encoded
// parameters, a reply reader (JSON by default) and an operation queue. Requests are sent on a shared
// network thread; every handler runs on the main queue, exactly once, in the order the requests
// finish. Safe to use from any thread.
class RequestManager : public std::enable_shared_from_this<RequestManager> {
public:
    using SuccessHandler = RequestOperation::SuccessHandler;
    using FailureHandler = RequestOperation::FailureHandler;
    using ConstructingBody = std::function<void(MultipartFormData &formData)>;

    // An idle time-out of 60 seconds: a transfer that exchanges no data for that long fails with
    // URLError::TimedOut.
    static constexpr double DefaultTimeoutInterval = 60.0;
    // Every call ends within this many seconds, however steadily data arrives.
    static constexpr double DefaultDeadlineInterval = 120.0;
    // The longest reply body that is read (by Content-Length up front, else as it arrives); a longer
    // one fails the call with URLError::DataLengthExceedsMaximum.
    static constexpr qint64 DefaultMaximumResponseSize = 32LL * 1024 * 1024;

    // A base URL whose path is not empty gets a trailing "/"; an invalid URL gives no base URL.
    // The manager starts with "Accept-Language" and "User-Agent" for this user and program.
    static std::shared_ptr<RequestManager> create(const QUrl &baseUrl = QUrl());
    // Parses the text with urlWithString; text that is not a URL gives no base URL.
    static std::shared_ptr<RequestManager> create(const QString &baseUrlText);
    ~RequestManager();
    RequestManager(const RequestManager &) = delete;
    RequestManager &operator=(const RequestManager &) = delete;

    // Fixed at creation; empty when there is none.
    QUrl baseUrl() const { return m_baseUrl; }

    // ---- header fields (copied into a request when it is built) ----
    // Sets a field, replacing one of the same name (names ignore case). CR, LF and other control
    // characters are dropped from the value; a name that is not an HTTP token is ignored.
    void setValue(const QString &value, const QString &field);
    void removeValue(const QString &field);
    QString valueForHTTPHeaderField(const QString &field) const;
    QList<QPair<QString, QString>> HTTPRequestHeaders() const;
    // "Authorization: Basic base64(UTF-8 of username:password)".
    void setAuthorizationHeaderField(const QString &username, const QString &password);
    void clearAuthorizationHeader();

    // ---- reply reading ----
    // The reader that turns replies into objects; a JSONResponseSerializer unless replaced. It runs
    // on the network thread.
    void setResponseSerializer(std::shared_ptr<const ResponseSerializer> serializer);
    std::shared_ptr<const ResponseSerializer> responseSerializer() const;

    void setTimeoutInterval(double seconds);
    double timeoutInterval() const;
    // The wall-clock deadline of each call (a value <= 0 restores the default).
    void setDeadlineInterval(double seconds);
    double deadlineInterval() const;
    // The size cap of reply bodies (a negative value restores the default).
    void setMaximumResponseSize(qint64 bytes);
    qint64 maximumResponseSize() const;

    OperationQueue &operationQueue() { return m_operationQueue; }

    // ---- request building ----
    // The URL text resolved against the base URL (RFC 3986); invalid when the text is not a URL.
    QUrl URLForPath(const QString &urlString) const;
    // The request for a method and URL text: parameters go into the query for GET, HEAD and
    // DELETE (after an existing query, joined with "&"), and into the body as form text for any
    // other method, with "Content-Type: application/x-www-form-urlencoded" unless the manager has
    // a content type. Nothing (and `error` set) when the URL text is not a URL or the method is not
    // an HTTP token.
    std::optional<Request> requestWithMethod(const QString &method, const QString &urlString,
                                             const QVariantMap &parameters, Error *error = nullptr) const;
    // A multipart/form-data request: the parameters as form fields, then what constructingBody adds.
    std::optional<Request> multipartFormRequestWithMethod(const QString &method, const QString &urlString,
                                                          const QVariantMap &parameters,
                                                          const ConstructingBody &constructingBody,
                                                          Error *error = nullptr) const;

    // ---- operations ----
    // An operation for a built request, not yet queued. Handlers run on the main queue.
    std::shared_ptr<RequestOperation> HTTPRequestOperation(const Request &request, SuccessHandler success,
                                                           FailureHandler failure);
    // Builds the request and makes its operation (not yet queued). When the request cannot be built,
    // calls failure asynchronously on the main queue and returns null.
    std::shared_ptr<RequestOperation> operationWithMethod(const QString &method, const QString &urlString,
                                                          const QVariantMap &parameters, SuccessHandler success,
                                                          FailureHandler failure);
    // A form-encoded POST, queued at once; null (failure called asynchronously) when it cannot be built.
    std::shared_ptr<RequestOperation> POST(const QString &urlString, const QVariantMap &parameters,
                                           SuccessHandler success, FailureHandler failure);
    // A multipart POST, queued at once; null (failure called asynchronously) when it cannot be built.
    std::shared_ptr<RequestOperation> POST(const QString &urlString, const QVariantMap &parameters,
                                           const ConstructingBody &constructingBody, SuccessHandler success,
                                           FailureHandler failure);

private:
    explicit RequestManager(const QUrl &baseUrl);
    std::optional<Request> baseRequest(const QString &method, const QString &urlString, Error *error) const;
    void failAsynchronously(Error error, FailureHandler failure) const;

    const QUrl m_baseUrl;
    std::shared_ptr<detail::Session> m_session;
    OperationQueue m_operationQueue;

    mutable std::mutex m_mutex;
    QList<QPair<QString, QString>> m_headers;
    std::shared_ptr<const ResponseSerializer> m_serializer;
    double m_timeoutInterval = DefaultTimeoutInterval;
    double m_deadlineInterval = DefaultDeadlineInterval;
    qint64 m_maximumResponseSize = DefaultMaximumResponseSize;
};

} // namespace platform::net
