#pragma once

#include "platform/net/ContentDecoder.h"
#include "platform/net/JsonResponse.h"
#include "platform/net/NetError.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QSslError>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QNetworkAccessManager;
class QObject;

namespace platform::net {

// A fully built HTTP request: what goes on the wire. A value type, safe to copy across threads.
struct Request {
    QByteArray method = QByteArrayLiteral("GET");
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order they are sent
    QByteArray body;
    int timeoutMilliseconds = 60000; // idle time after which the transfer fails with URLError::TimedOut
    int deadlineMilliseconds = 0;    // > 0: the whole call, redirects included, fails with URLError::TimedOut after this
    qint64 maximumResponseSize = -1; // >= 0: a longer reply body fails with URLError::DataLengthExceedsMaximum

    // The value of a header field, found ignoring case; empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

namespace detail {
class Session;
class QueueState;
} // namespace detail

// One request on its way: sent on the network thread, its reply read there by the manager's reply
// reader, and its outcome handed to the main queue, where exactly one of the two handlers runs, once.
//
// Redirects are followed only within the request's origin (scheme, host and port), at most
// MaximumRedirects times; 301 and 302 turn a POST into a GET, 303 turns anything but HEAD into a GET,
// 307 and 308 keep method and body. A redirect elsewhere fails with
// URLError::RedirectToNonExistentLocation before anything is sent there. A request with a body (or
// any method but GET and HEAD) is sent at most once: its body cannot be rewound, so the transport
// fails it (URLError::NetworkConnectionLost) rather than send it again on a new connection.
//
// Bodies coded gzip or deflate are decoded here as they arrive: the decoded size counts against the
// size cap, and a body whose coding is unknown or whose stream does not end whole fails with
// URLError::CannotDecodeContentData. Any failure of the transport fails the request, whatever the
// status of the reply.
class RequestOperation : public std::enable_shared_from_this<RequestOperation> {
public:
    using SuccessHandler = std::function<void(const QJsonValue &responseObject)>;
    using FailureHandler = std::function<void(const Error &error)>;

    static constexpr int MaximumRedirects = 10;

    // Made by RequestManager; `session` is the manager's transport.
    static std::shared_ptr<RequestOperation> create(std::shared_ptr<detail::Session> session, Request request,
                                                    std::shared_ptr<const ResponseSerializer> serializer,
                                                    SuccessHandler success, FailureHandler failure);
    ~RequestOperation();
    RequestOperation(const RequestOperation &) = delete;
    RequestOperation &operator=(const RequestOperation &) = delete;

    const Request &request() const { return m_request; }

    // From any thread. A running or queued request then fails with URLError::Cancelled; one that
    // already finished is not affected.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }
    // True once the reply has been read (the handler may still be on its way to the main queue).
    bool isFinished() const { return m_finished.load(); }

    // The reply, once finished (always so inside the handlers).
    Response response() const;
    QByteArray responseData() const;

private:
    friend class OperationQueue;
    friend class detail::QueueState;
    RequestOperation(std::shared_ptr<detail::Session> session, Request request,
                     std::shared_ptr<const ResponseSerializer> serializer, SuccessHandler success,
                     FailureHandler failure);

    // Sends the request on the network thread; `done` runs there when the reply has been read.
    void start(std::function<void()> done);
    void run();
    void send(const QUrl &url, const QByteArray &method, const QByteArray &body);
    void replyFinished(QNetworkReply *reply);
    // Reads and decodes what has arrived of the reply's body; sets m_abortReason when it fails.
    void readBody(QNetworkReply &reply);
    std::optional<Error> decodingError(const QNetworkReply &reply, ContentDecoder::Result result) const;
    // Follows a redirect reply; false when it is none.
    bool followRedirect(QNetworkReply &reply, const Response &response);
    void finish(std::optional<Error> error, QJsonValue object);
    void deliver();

    std::shared_ptr<detail::Session> m_session;
    const Request m_request;
    std::shared_ptr<const ResponseSerializer> m_serializer;
    SuccessHandler m_success;
    FailureHandler m_failure;
    std::function<void()> m_done;

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_delivered{false};

    // Network thread only.
    QNetworkReply *m_reply = nullptr;
    QList<QSslError> m_sslErrors;
    int m_redirects = 0;
    QByteArray m_lastMethod;            // of the hop on the wire
    QByteArray m_lastBody;
    qint64 m_startedAt = 0;             // monotonic milliseconds, when the first hop was sent
    std::optional<Error> m_abortReason; // why the transfer was aborted (deadline, size, coding)
    std::unique_ptr<ContentDecoder> m_decoder; // of the hop on the wire, once its headers are in
    QByteArray m_body;                         // decoded so far

    mutable std::mutex m_resultMutex;
    Response m_response;
    QByteArray m_data;
    QJsonValue m_object;
    std::optional<Error> m_error;
};

// The operations of one manager. Width -1 (the default) starts every operation at once and leaves
// the parallelism to the transport (a few connections per host); a positive width holds the rest
// back in order until one finishes.
class OperationQueue {
public:
    static constexpr int DefaultMaxConcurrentOperationCount = -1;

    OperationQueue();
    ~OperationQueue();
    OperationQueue(const OperationQueue &) = delete;
    OperationQueue &operator=(const OperationQueue &) = delete;

    // From any thread. An operation is started once; adding it again does nothing.
    void addOperation(const std::shared_ptr<RequestOperation> &operation);
    void setMaxConcurrentOperationCount(int count);
    int maxConcurrentOperationCount() const;
    // Operations added and not yet finished.
    int operationCount() const;
    void cancelAllOperations();

private:
    std::shared_ptr<detail::QueueState> m_state;
};

namespace detail {

// The transport of one manager: a QNetworkAccessManager on the shared network thread, made there
// on first use and deleted there when the last operation and the manager have let go of it.
class Session {
public:
    static std::shared_ptr<Session> create();
    ~Session();
    // Network thread only.
    QNetworkAccessManager *networkAccessManager();

private:
    Session() = default;
    QNetworkAccessManager *m_manager = nullptr;
};

// A thread running an event loop, fed through a queue of its own: work is handed over under a
// std::mutex and the loop woken through an eventfd, so that the hand-over is plain to
// ThreadSanitizer (Qt's own event queue is not instrumented).
class EventLoopThread : public QThread {
public:
    explicit EventLoopThread(const QString &name);
    ~EventLoopThread() override; // stops the loop and waits for it
    EventLoopThread(const EventLoopThread &) = delete;
    EventLoopThread &operator=(const EventLoopThread &) = delete;

    // From any thread; the work runs on this thread, in the order posted.
    void post(std::function<void()> work);
    bool isCurrent() const { return QThread::currentThread() == this; }

protected:
    void run() override;

private:
    void drain();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_work;
    QObject *m_context = nullptr; // wake-up fallback when there is no eventfd
    int m_eventFd = -1;
};

// The shared network thread (started on first use); null once the application object has gone.
EventLoopThread *networkThread();
bool isNetworkThread();

// The transport error of a reply that failed below HTTP (connection refused or lost, time-out, TLS,
// unknown host, unsupported URL), or none when the reply carries an HTTP status to be judged by a
// reply reader. `cancelledByUser` tells a cancel from a transfer time-out (both abort the reply).
std::optional<Error> transportError(const QNetworkReply &reply, bool cancelledByUser, const QList<QSslError> &sslErrors);

// The reply's URL, status and header fields.
Response responseFromReply(const QNetworkReply &reply);

} // namespace detail

} // namespace platform::net
