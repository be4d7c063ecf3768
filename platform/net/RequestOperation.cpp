#include "platform/net/RequestOperation.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/IoThread.h"
#include "platform/foundation/Timer.h"
#include "platform/net/RequestManager.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

namespace platform::net {

// ---- on the I/O thread ---------------------------------------------------------------------------

namespace {

// steady_clock does not jump when the system time is set, so deadlines computed from it keep their
// length.
qint64 monotonicMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A request body that can be read once and not rewound, so that the transport cannot send it again.
class OneShotBody : public QIODevice {
public:
    explicit OneShotBody(QByteArray data) : m_data(std::move(data)) { open(QIODevice::ReadOnly); }
    // A sequential device cannot be seeked, and reset() refuses a rewind. When the transport would
    // have to send the body again it fails with ContentReSendError instead, which transportError
    // reports as a lost connection.
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    // The base class counts bytes it has already pulled into its own read buffer; without them,
    // data still waiting there would be missed. atEnd needs the same addition.
    qint64 bytesAvailable() const override { return m_data.size() - m_position + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return m_position >= m_data.size() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // A 10-byte body read 4 bytes at a time gives 4, 4, 2 and then -1 for the end. Zero means
        // that no room was offered while data is left.
        const qint64 n = std::min<qint64>(maxSize, m_data.size() - m_position);
        if (n <= 0)
            return m_position >= m_data.size() ? -1 : 0;
        std::memcpy(data, m_data.constData() + m_position, size_t(n));
        m_position += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_data;
    qint64 m_position = 0;
};

} // namespace

namespace detail {

std::shared_ptr<Session> Session::create()
{
    return std::shared_ptr<Session>(new Session);
}

Session::~Session()
{
    if (m_manager.isNull())
        return;
    // Deleted on its own thread once the event that is running (maybe one of its replies) is done; gone
    // already when the I/O thread has stopped.
    IoThread::post([manager = std::move(m_manager)] { delete manager.data(); });
}

QNetworkAccessManager *Session::networkAccessManager()
{
    Q_ASSERT(IoThread::isCurrent());
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(IoThread::context());
        m_manager->setAutoDeleteReplies(true);
    }
    return m_manager;
}

Response responseFromReply(const QNetworkReply &reply)
{
    Response response;
    response.url = reply.url();
    // Without an HTTP status the attribute is empty and toInt gives 0; replyFinished and
    // transportError read 0 as "no HTTP answer".
    response.statusCode = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.headers = reply.rawHeaderPairs();
    return response;
}

std::optional<Error> transportError(const QNetworkReply &reply, bool cancelledByUser, const QList<QSslError> &sslErrors)
{
    const QNetworkReply::NetworkError qtCode = reply.error();
    if (qtCode == QNetworkReply::NoError)
        return std::nullopt;
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool belowHttp = qtCode > QNetworkReply::NoError && qtCode < QNetworkReply::ContentAccessDenied;
    // The transport's errors for an error status (404, 500...) are left to the reply reader; any other
    // failure fails the reply whatever its status says.
    if (!belowHttp && status >= 400)
        return std::nullopt;

    int code = URLError::Unknown;
    QString text = QStringLiteral("An unknown error occurred.");
    switch (qtCode) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        code = URLError::CannotConnectToHost;
        text = QStringLiteral("Could not connect to the server.");
        break;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        code = URLError::NetworkConnectionLost;
        text = QStringLiteral("The network connection was lost.");
        break;
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        code = URLError::CannotFindHost;
        text = QStringLiteral("A server with the specified hostname could not be found.");
        break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        code = URLError::TimedOut;
        text = QStringLiteral("The request timed out.");
        break;
    case QNetworkReply::OperationCanceledError:
        // A transfer time-out aborts the reply just as a cancel does.
        if (cancelledByUser) {
            code = URLError::Cancelled;
            text = QStringLiteral("cancelled");
        } else {
            code = URLError::TimedOut;
            text = QStringLiteral("The request timed out.");
        }
        break;
    case QNetworkReply::SslHandshakeFailedError:
        code = URLError::SecureConnectionFailed;
        text = QStringLiteral("An SSL error has occurred and a secure connection to the server cannot be made.");
        for (const QSslError &sslError : sslErrors) {
            switch (sslError.error()) {
            case QSslError::CertificateExpired:
                code = URLError::ServerCertificateHasBadDate;
                break;
            case QSslError::CertificateNotYetValid:
                code = URLError::ServerCertificateNotYetValid;
                break;
            case QSslError::SelfSignedCertificate:
            case QSslError::SelfSignedCertificateInChain:
            case QSslError::UnableToGetIssuerCertificate:
            case QSslError::UnableToGetLocalIssuerCertificate:
            case QSslError::CertificateUntrusted:
            case QSslError::HostNameMismatch:
                code = URLError::ServerCertificateUntrusted;
                break;
            default:
                continue;
            }
            text = QStringLiteral("The certificate for this server is invalid: %1").arg(sslError.errorString());
            break;
        }
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        code = URLError::NotConnectedToInternet;
        text = QStringLiteral("The Internet connection appears to be offline.");
        break;
    case QNetworkReply::TooManyRedirectsError:
        code = URLError::HTTPTooManyRedirects;
        text = QStringLiteral("too many HTTP redirects");
        break;
    case QNetworkReply::InsecureRedirectError:
        code = URLError::RedirectToNonExistentLocation;
        text = QStringLiteral("A redirect to a less secure address was refused.");
        break;
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::AuthenticationRequiredError:
        code = URLError::UserAuthenticationRequired;
        text = QStringLiteral("The server requires authentication.");
        break;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        code = URLError::UnsupportedURL;
        text = QStringLiteral("unsupported URL");
        break;
    case QNetworkReply::ContentReSendError:
        // The connection went after the body was sent; a body is never sent twice.
        code = URLError::NetworkConnectionLost;
        text = QStringLiteral("The network connection was lost.");
        break;
    case QNetworkReply::ProtocolFailure:
        code = URLError::CannotParseResponse;
        text = QStringLiteral("cannot parse response");
        break;
    case QNetworkReply::ContentNotFoundError:
        code = URLError::FileDoesNotExist;
        text = QStringLiteral("The requested file does not exist.");
        break;
    case QNetworkReply::ContentAccessDenied:
        code = URLError::NoPermissionsToReadFile;
        text = QStringLiteral("The file cannot be read.");
        break;
    default:
        break;
    }
    Error error = Error::urlError(code, text, reply.url());
    error.statusCode = status;
    error.userInfo.insert(QStringLiteral("NSDebugDescription"), reply.errorString());
    return error;
}

// ---- queue state --------------------------------------------------------------------------------

class QueueState : public std::enable_shared_from_this<QueueState> {
public:
    void add(const std::shared_ptr<RequestOperation> &operation)
    {
        // The flag is set once and not reset here, so an operation is accepted one time by one
        // queue; adding it again does nothing.
        if (operation->m_started.exchange(true))
            return;
        std::vector<std::shared_ptr<RequestOperation>> toStart;
        {
            std::lock_guard lock(mutex);
            pending.push_back(operation);
            ++count;
            takeStartable(toStart);
        }
        startAll(toStart);
    }

    // A negative width means no limit. Widening starts waiting operations at once; narrowing
    // leaves running ones alone and holds back new ones until enough have finished.
    void setWidth(int width)
    {
        std::vector<std::shared_ptr<RequestOperation>> toStart;
        {
            std::lock_guard lock(mutex);
            max = width;
            takeStartable(toStart);
        }
        startAll(toStart);
    }

    void cancelAll()
    {
        std::vector<std::shared_ptr<RequestOperation>> all;
        std::vector<std::shared_ptr<RequestOperation>> toStart;
        {
            std::lock_guard lock(mutex);
            all.assign(active.begin(), active.end());
            // Queued ones are started at once: they fail as cancelled without being sent.
            for (auto &operation : pending) {
                all.push_back(operation);
                toStart.push_back(operation);
                active.push_back(operation);
                // running may go above max here. The extra operations finish without sending
                // anything and then give their slots back.
                ++running;
            }
            pending.clear();
        }
        // Cancelling comes before starting, so run finds the flag already set.
        for (auto &operation : all)
            operation->cancel();
        startAll(toStart);
    }

    // Starts whatever is still queued (the queue is going away; nothing may be left unanswered).
    void drain() { setWidth(-1); }

    // Covers the fields below. It is public because OperationQueue locks it to read max and count.
    std::mutex mutex;
    int max = OperationQueue::DefaultMaxConcurrentOperationCount;
    // running equals active.size(), and count equals pending.size() + active.size(). The methods
    // change them together under the mutex.
    int running = 0;
    int count = 0;
    std::deque<std::shared_ptr<RequestOperation>> pending;
    std::vector<std::shared_ptr<RequestOperation>> active;

private:
    // The caller holds the mutex. The oldest go first: with max 4, three running and two waiting,
    // one moves. active keeps a reference until finished removes it; out is what the caller starts
    // after unlocking.
    void takeStartable(std::vector<std::shared_ptr<RequestOperation>> &out)
    {
        while (!pending.empty() && (max < 0 || running < max)) {
            out.push_back(pending.front());
            active.push_back(pending.front());
            pending.pop_front();
            ++running;
        }
    }

    void startAll(const std::vector<std::shared_ptr<RequestOperation>> &operations)
    {
        for (const auto &operation : operations) {
            // The callback is stored inside the operation, so a shared_ptr back to it would form a
            // cycle; the raw pointer serves only to find the entry in active. The weak reference
            // lets the state go away while operations are still in flight.
            std::weak_ptr<QueueState> weakSelf = weak_from_this();
            RequestOperation *raw = operation.get();
            operation->start([weakSelf, raw] {
                if (auto self = weakSelf.lock())
                    self->finished(raw);
            });
        }
    }

    // Called through the stored callback from RequestOperation::finish, on the network thread and
    // before the result is posted to the main queue.
    void finished(RequestOperation *operation)
    {
        std::vector<std::shared_ptr<RequestOperation>> toStart;
        std::shared_ptr<RequestOperation> keep; // released outside the lock
        {
            std::lock_guard lock(mutex);
            for (auto it = active.begin(); it != active.end(); ++it) {
                if (it->get() == operation) {
                    // Dropping the last reference can destroy handlers and whatever they captured,
                    // and such code may call the queue again. Under the mutex that would lock it
                    // twice.
                    keep = std::move(*it);
                    active.erase(it);
                    --running;
                    --count;
                    break;
                }
            }
            takeStartable(toStart);
        }
        startAll(toStart);
    }
};

} // namespace detail

// ---- Request ------------------------------------------------------------------------------------

QByteArray Request::header(const QByteArray &name) const
{
    // The first match wins. A missing field and a field with an empty value both give an empty
    // array; hasHeader tells them apart.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool Request::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// ---- RequestOperation ---------------------------------------------------------------------------

std::shared_ptr<RequestOperation> RequestOperation::create(std::shared_ptr<detail::Session> session, Request request,
                                                           std::shared_ptr<const ResponseSerializer> serializer,
                                                           SuccessHandler success, FailureHandler failure)
{
    // cancel, start, send and finish call shared_from_this, which needs the object to be owned by
    // a shared_ptr from the start.
    return std::shared_ptr<RequestOperation>(new RequestOperation(std::move(session), std::move(request),
                                                                  std::move(serializer), std::move(success),
                                                                  std::move(failure)));
}

RequestOperation::RequestOperation(std::shared_ptr<detail::Session> session, Request request,
                                   std::shared_ptr<const ResponseSerializer> serializer, SuccessHandler success,
                                   FailureHandler failure)
    : m_session(std::move(session)), m_request(std::move(request)), m_serializer(std::move(serializer)),
      m_success(std::move(success)), m_failure(std::move(failure))
{
}

RequestOperation::~RequestOperation() = default;

Response RequestOperation::response() const
{
    // The network thread writes the results, so they are copied under the mutex. Before a reply
    // has finished the copy is still empty.
    std::lock_guard lock(m_resultMutex);
    return m_response;
}

QByteArray RequestOperation::responseData() const
{
    std::lock_guard lock(m_resultMutex);
    return m_data;
}

void RequestOperation::cancel()
{
    if (m_finished.load())
        return;
    m_cancelled.store(true);
    IoThread::post([self = shared_from_this()] {
        if (self->m_reply)
            self->m_reply->abort(); // finishes the reply at once, as cancelled
    });
}

void RequestOperation::start(std::function<void()> done)
{
    m_done = std::move(done);
    // Without an application object, or once the I/O thread has stopped, nothing can run or be delivered.
    IoThread::post([self = shared_from_this()] { self->run(); });
}

void RequestOperation::run()
{
    // Cancelled while waiting: it ends through finish like a sent request, so the queue slot is
    // freed and the failure handler is called.
    if (m_cancelled.load()) {
        finish(Error::urlError(URLError::Cancelled, QStringLiteral("cancelled"), m_request.url), QJsonValue());
        return;
    }
    // The deadline counts from here. Time spent waiting in the queue is not charged, and redirects
    // do not restart it.
    m_startedAt = monotonicMilliseconds();
    m_lastMethod = m_request.method;
    m_lastBody = m_request.body;
    send(m_request.url, m_request.method, m_request.body);
}

void RequestOperation::send(const QUrl &url, const QByteArray &method, const QByteArray &body)
{
    QNetworkAccessManager *manager = m_session->networkAccessManager();
    QNetworkRequest request(url);
    const bool keepsBody = method != "GET" && method != "HEAD";
    for (const auto &[name, value] : m_request.headers) {
        if (!keepsBody && (name.compare("Content-Type", Qt::CaseInsensitive) == 0 ||
                           name.compare("Content-Length", Qt::CaseInsensitive) == 0))
            continue;
        request.setRawHeader(name, value);
    }
    // With a coding asked for by us, the transport hands the body over as sent and it is decoded here.
    if (!m_request.hasHeader("Accept-Encoding"))
        request.setRawHeader("Accept-Encoding", "gzip, deflate");
    request.setTransferTimeout(m_request.timeoutMilliseconds);
    // Redirects are judged here (same origin only), never followed by the transport itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply *reply = nullptr;
    if (!keepsBody) {
        reply = method == "GET" ? manager->get(request) : manager->head(request);
    } else {
        // Not rewindable and not buffered by the transport: a connection lost after sending fails
        // the request instead of sending it again.
        auto *device = new OneShotBody(body);
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        if (method == "POST")
            reply = manager->post(request, device);
        else if (method == "PUT")
            reply = manager->put(request, device);
        else
            reply = manager->sendCustomRequest(request, method, device);
        device->setParent(reply);
    }

    m_reply = reply;
    auto self = shared_from_this();
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [this](const QList<QSslError> &errors) { m_sslErrors += errors; });
    // The connection (and with it this reference) goes when the reply is deleted after finishing.
    QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply] { self->replyFinished(reply); });

    m_decoder.reset();
    m_body.clear();
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, reply] { readBody(*reply); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] { readBody(*reply); });
    if (m_request.deadlineMilliseconds > 0) {
        const qint64 left = std::max<qint64>(0, m_startedAt + m_request.deadlineMilliseconds - monotonicMilliseconds());
        singleShotOwnedBy(reply, std::chrono::milliseconds(left), [this, reply] {
            if (m_abortReason || !reply->isRunning())
                return;
            m_abortReason = Error::urlError(
                URLError::TimedOut,
                QStringLiteral("The request did not finish within %1 seconds.").arg(m_request.deadlineMilliseconds / 1000.0),
                m_request.url);
            reply->abort();
        });
    }
}

namespace {

bool isRedirect(const QNetworkReply &reply)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
           !reply.rawHeader("Location").isEmpty();
}

} // namespace

std::optional<Error> RequestOperation::decodingError(const QNetworkReply &reply, ContentDecoder::Result result) const
{
    std::optional<Error> error;
    if (result == ContentDecoder::Result::TooLarge)
        error = Error::urlError(URLError::DataLengthExceedsMaximum,
                                QStringLiteral("The reply is larger than %1 bytes.").arg(m_request.maximumResponseSize),
                                reply.url());
    else if (result != ContentDecoder::Result::Ok)
        error = Error::urlError(URLError::CannotDecodeContentData,
                                QStringLiteral("The reply's body (coded \"%1\") cannot be decoded.")
                                    .arg(QString::fromLatin1(reply.rawHeader("Content-Encoding"))),
                                reply.url());
    if (error)
        error->statusCode = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return error;
}

void RequestOperation::readBody(QNetworkReply &reply)
{
    if (m_abortReason || !reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    if (isRedirect(reply)) {
        reply.readAll(); // the body of a redirect is not the reply
        return;
    }
    const qint64 cap = m_request.maximumResponseSize;
    if (!m_decoder) {
        m_decoder = std::make_unique<ContentDecoder>(reply.rawHeader("Content-Encoding"), cap);
        const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
        // Stops as soon as the announced length is over the cap (coded, it says little of the decoded size).
        if (cap >= 0 && m_decoder->isIdentity() && length.isValid() && length.toLongLong() > cap)
            m_abortReason = decodingError(reply, ContentDecoder::Result::TooLarge);
    }
    if (!m_abortReason)
        m_abortReason = decodingError(reply, m_decoder->feed(reply.readAll(), m_body));
    if (m_abortReason && reply.isRunning())
        reply.abort();
}

// Returns true when the reply has been dealt with, either by sending again or by finishing with an
// error. False leaves it to replyFinished to read as an ordinary reply, as happens for a redirect
// status without a Location.
bool RequestOperation::followRedirect(QNetworkReply &reply, const Response &response)
{
    const int status = response.statusCode;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return false;
    const QByteArray location = reply.rawHeader("Location");
    if (location.isEmpty())
        return false;
    // A relative Location is resolved against the URL that answered: from "/a/c", "/b" gives "/b"
    // and "b" gives "/a/b".
    const QUrl target = reply.url().resolved(QUrl::fromEncoded(location.trimmed()));
    auto fail = [&](int code, const QString &text) {
        Error error = Error::urlError(code, text, reply.url());
        error.statusCode = status;
        error.userInfo.insert(QStringLiteral("NSErrorFailingURLStringKey"), QString::fromLatin1(location));
        finish(std::move(error), QJsonValue());
    };
    if (!target.isValid() || target.isRelative()) {
        fail(URLError::RedirectToNonExistentLocation, QStringLiteral("The redirect location is not a URL."));
        return true;
    }
    // Compared with the first URL of the operation, not the previous hop. The scheme counts, so a
    // step from http to https on the same host is refused as well. The message shows only scheme,
    // host and port of the target.
    if (!isSameOrigin(m_request.url, target)) {
        // Nothing of the request (credentials, token, body) may reach another server.
        fail(URLError::RedirectToNonExistentLocation,
             QStringLiteral("A redirect to another server was refused: %1")
                 .arg(target.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                          .toString()));
        return true;
    }
    // Counted over the whole operation: MaximumRedirects hops are followed and the next one fails.
    if (++m_redirects > MaximumRedirects) {
        fail(URLError::HTTPTooManyRedirects, QStringLiteral("too many HTTP redirects"));
        return true;
    }
    QByteArray method = m_lastMethod;
    QByteArray body = m_lastBody;
    // A POST with body "a=1" becomes a GET without a body after 301, 302 or 303, but goes out
    // again as POST with "a=1" after 307 or 308. A PUT changes only on 303, and HEAD stays HEAD.
    const bool toGet = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
    if (toGet) {
        method = QByteArrayLiteral("GET");
        body.clear();
    }
    // Remembered for the next hop: a POST turned into a GET by a 302 stays a GET through a later
    // 307.
    m_lastMethod = method;
    m_lastBody = body;
    // Certificate errors of the earlier hop must not explain a failure of the next one.
    m_sslErrors.clear();
    send(target, method, body);
    return true;
}

void RequestOperation::replyFinished(QNetworkReply *reply)
{
    m_reply = nullptr;
    if (!m_cancelled.load() && m_abortReason) {
        Error error = *std::exchange(m_abortReason, std::nullopt);
        {
            std::lock_guard lock(m_resultMutex);
            m_response = detail::responseFromReply(*reply);
        }
        finish(std::move(error), QJsonValue());
        return;
    }
    Response response = detail::responseFromReply(*reply);
    // The transport may flag a 307 or 308 it did not follow; the status and Location decide.
    if (!m_cancelled.load() && response.statusCode != 0 && followRedirect(*reply, response))
        return;
    std::optional<Error> transport = detail::transportError(*reply, m_cancelled.load(), m_sslErrors);
    if (!transport && reply->isOpen()) {
        readBody(*reply);
        if (!m_abortReason && m_decoder)
            m_abortReason = decodingError(*reply, m_decoder->finish());
    }
    const QByteArray data = std::exchange(m_body, QByteArray());
    m_decoder.reset();
    {
        std::lock_guard lock(m_resultMutex);
        m_response = response;
        m_data = data;
    }
    if (std::optional<Error> error = transport ? transport : std::exchange(m_abortReason, std::nullopt)) {
        error->body = data;
        finish(std::move(error), QJsonValue());
        return;
    }
    std::optional<Error> error;
    QJsonValue object;
    if (m_serializer) {
        try {
            object = m_serializer->responseObjectForResponse(response, data, error);
        } catch (const std::exception &e) {
            Error failure = Error::urlError(URLError::CannotParseResponse,
                                       QStringLiteral("The reply reader failed: %1").arg(QString::fromUtf8(e.what())),
                                       response.url);
            failure.statusCode = response.statusCode;
            failure.body = data;
            error = std::move(failure);
        }
    }
    finish(std::move(error), std::move(object));
}

void RequestOperation::finish(std::optional<Error> error, QJsonValue object)
{
    {
        std::lock_guard lock(m_resultMutex);
        m_error = std::move(error);
        m_object = std::move(object);
    }
    m_finished.store(true);
    // Moved out so that it runs once and its captures are released. The slot is freed before the
    // handlers run, so a slow main queue does not hold up the next request.
    if (auto done = std::move(m_done))
        done();
    if (!QCoreApplication::instance())
        return;
    // One I/O thread for every manager, so the main queue sees the requests in finishing order.
    dispatch::asyncMain([self = shared_from_this()] { self->deliver(); });
}

void RequestOperation::deliver()
{
    // A second delivery finds the flag set, so the handlers run at most once.
    if (m_delivered.exchange(true))
        return;
    // Moving the handlers out releases their captures when this method returns; a handler that
    // holds its own operation would otherwise keep both alive.
    SuccessHandler success = std::move(m_success);
    FailureHandler failure = std::move(m_failure);
    std::optional<Error> error;
    QJsonValue object;
    {
        // Copied so that the handlers run without the mutex: they may call response() or
        // responseData(), which lock it.
        std::lock_guard lock(m_resultMutex);
        error = m_error;
        object = m_object;
    }
    if (error) {
        if (failure)
            failure(*error);
    } else if (success) {
        success(object);
    }
}

// ---- OperationQueue -----------------------------------------------------------------------------

OperationQueue::OperationQueue() : m_state(std::make_shared<detail::QueueState>()) {}

OperationQueue::~OperationQueue()
{
    // Waiting operations are started, not dropped, and this does not wait for them. They stay
    // alive through the posted closures and the reply's finished connection.
    m_state->drain();
}

void OperationQueue::addOperation(const std::shared_ptr<RequestOperation> &operation)
{
    // Null is ignored, which RequestManager::POST relies on when a request could not be built.
    if (operation)
        m_state->add(operation);
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    // A width of zero would let nothing start, so it becomes 1; a negative count passes through as
    // "no limit".
    m_state->setWidth(count == 0 ? 1 : count);
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->max;
}

int OperationQueue::operationCount() const
{
    std::lock_guard lock(m_state->mutex);
    // Waiting and running operations together. The number drops when an operation finishes on the
    // network thread, which can be before its handler has run.
    return m_state->count;
}

void OperationQueue::cancelAllOperations()
{
    // Running requests are aborted by work posted to the network thread, so this can return before
    // they have finished; their results arrive later on the main queue.
    m_state->cancelAll();
}

} // namespace platform::net
