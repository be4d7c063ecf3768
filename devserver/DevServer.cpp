/*
 * Runs an HTTP server on the loopback address in a thread of its own and lets other threads
 * control and question it. A request goes from HttpFront to ServerCore::handle, and the answer is
 * written to the socket as raw bytes. start() makes the thread and waits for the port; stop() ends
 * the thread but keeps the core, so its records can still be read and a later start() continues
 * with it. Data is loaded while the server is stopped, and faults and settings given earlier are
 * kept for the new core. Impl's mutex guards the state the public methods share.
 */
#include "DevServer.h"

#include "DemoData.h"
#include "ServerCore.h"
#include "platform/system/PlatformExpert.h"

#include <QAbstractHttpServer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <future>
#include <mutex>

namespace devserver {

namespace {

// Upper-case text, the form in which Fault::fromJson stores its method as well.
QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

// A status without a phrase of its own gets one by its range: 302 gives "Redirection", 418 "Client
// Error" and 599 "Server Error".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 300 ? "OK" : status < 400 ? "Redirection" : status < 500 ? "Client Error" : "Server Error";
    }
}

// The reply written by hand, so that any status a fault asks for goes out as it is.
QByteArray serialize(const Outgoing &out, bool close)
{
    // HTTP gives 1xx, 204 and 304 replies no body. Bytes sent after their headers would be taken
    // for the start of the next reply on the same connection.
    const bool bodyless = out.status < 200 || out.status == 204 || out.status == 304;
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(out.status) + ' ' + reasonPhrase(out.status) + "\r\n";
    if (!out.contentType.isEmpty() && !bodyless)
        bytes += "Content-Type: " + out.contentType + "\r\n";
    // States the size of the full body even when omitBody holds the bytes back, as the reply to a
    // HEAD request may.
    if (!bodyless)
        bytes += "Content-Length: " + QByteArray::number(out.body.size()) + "\r\n";
    for (const auto &header : out.headers)
        bytes += header.first + ": " + header.second + "\r\n";
    // HTTP/1.1 keeps a connection open by default, so the client is told when the socket closes
    // after this reply.
    if (close)
        bytes += "Connection: close\r\n";
    bytes += "\r\n";
    if (!bodyless && !out.omitBody)
        bytes += out.body;
    return bytes;
}

// Turns each request into an Incoming, has the core answer it and delivers the result. It is made
// on the server thread, where its sockets and timers then live. The shared pointer keeps the core
// alive as long as the front exists.
class HttpFront final : public QAbstractHttpServer {
public:
    explicit HttpFront(std::shared_ptr<ServerCore> core)
        : m_core(std::move(core))
    {
    }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        Incoming in;
        in.method = methodName(request.method());
        // Kept percent-encoded, so that an escaped slash (%2F) inside a segment still differs from
        // a separator when the core reads the path.
        in.path = request.url().path(QUrl::FullyEncoded);
        in.query = request.url().query(QUrl::FullyEncoded);
        in.headers = request.headers();
        in.body = request.body();
        Outgoing out;
        // Qt does not support exceptions that pass through its event loop, so a failure in the
        // core becomes a 500 reply here.
        try {
            out = m_core->handle(in);
        } catch (...) {
            out.status = 500;
            out.contentType = "application/json";
            out.body = R"({"error":"The server failed.","message":"InternalError","status":500})";
        }
        // Only a header value that is "close" as a whole, in any case, ends the connection after
        // the reply; no header or "keep-alive" leaves it open.
        const bool close = in.header("connection").trimmed().compare("close", Qt::CaseInsensitive) == 0;
        deliver(socket, out, close);
        // True marks the request as handled. After false, missingHandler() would be called and
        // write a second reply to the same socket.
        return true;
    }

    void missingHandler(const QHttpServerRequest &, QTcpSocket *socket) override
    {
        Outgoing out;
        out.status = 404;
        out.contentType = "application/json";
        out.body = R"({"error":"Nothing is served at this path.","message":"UnknownEndpoint","status":404})";
        deliver(socket, out, false);
    }

private:
    static void deliver(QTcpSocket *socket, const Outgoing &out, bool close)
    {
        // The socket is the timer's context: a client that goes away before a delayed reply cancels it.
        auto send = [socket, out, close] {
            // Cuts the connection without a byte of reply, after the delay if there is one.
            // abort() closes at once, where disconnectFromHost() would first send what is pending.
            if (out.drop) {
                socket->abort();
                return;
            }
            // The client may have disconnected during the delay while the socket object still
            // exists, so the state is tested at the time of sending.
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
            socket->write(serialize(out, close));
            // disconnectFromHost() lets the written bytes go out before it closes, so the reply is
            // not cut short.
            if (close)
                socket->disconnectFromHost();
        };
        // The lambda holds its own copy of the reply, because the caller's Outgoing is gone by the
        // time a timer fires.
        if (out.delayMs > 0)
            QTimer::singleShot(out.delayMs, socket, send);
        else
            send();
    }

    std::shared_ptr<ServerCore> m_core;
};

} // namespace

// --- Fault ---------------------------------------------------------------------------------------------------

Fault Fault::statusCode(const QString &pattern, int status)
{
    Fault f;
    f.pathPattern = pattern;
    f.status = status;
    return f;
}

Fault Fault::delay(const QString &pattern, int delayMs)
{
    Fault f;
    f.pathPattern = pattern;
    f.delayMs = delayMs;
    return f;
}

Fault Fault::notJson(const QString &pattern)
{
    Fault f;
    f.pathPattern = pattern;
    // JSON cannot begin with "<", so a parser fails at the first character. fromJson takes this
    // same body for its "notJson" key.
    f.body = QByteArray("<html><body>This is not JSON {</body></html>");
    return f;
}

Fault Fault::dropConnection(const QString &pattern)
{
    Fault f;
    f.pathPattern = pattern;
    f.drop = true;
    return f;
}

// Writes keys that fromJson reads, with remaining under "times". A fault made by notJson() comes
// out with its body text, since the fault does not record how the body was made.
QJsonObject Fault::toJson() const
{
    QJsonObject json{{QStringLiteral("path"), pathPattern},
                     {QStringLiteral("method"), method},
                     {QStringLiteral("status"), status},
                     {QStringLiteral("delayMs"), delayMs},
                     {QStringLiteral("drop"), drop},
                     {QStringLiteral("times"), remaining}};
    // Tests whether a body was given, not its size, so an empty body is written too.
    if (body) {
        json.insert(QStringLiteral("body"), QString::fromUtf8(*body));
        json.insert(QStringLiteral("contentType"), QString::fromLatin1(contentType.isEmpty() ? "application/json" : contentType));
    }
    return json;
}

// Returns a checked fault, or nullopt with the reason in error when that is not null. An absent
// path becomes "*", an absent status or delay 0, and an absent count -1.
std::optional<Fault> Fault::fromJson(const QJsonObject &json, QString *error)
{
    auto fail = [error](const QString &what) {
        if (error)
            *error = what;
        return std::nullopt;
    };
    static const QStringList known = {QStringLiteral("path"), QStringLiteral("method"), QStringLiteral("status"),
                                      QStringLiteral("delayMs"), QStringLiteral("drop"), QStringLiteral("notJson"),
                                      QStringLiteral("body"), QStringLiteral("contentType"), QStringLiteral("times")};
    // Unknown keys are refused so that a slip such as "delay" for "delayMs" is reported and not
    // silently passed over.
    for (auto it = json.begin(); it != json.end(); ++it)
        if (!known.contains(it.key()))
            return fail(QStringLiteral("Unknown fault key \"%1\".").arg(it.key()));

    // Gives a whole number from low to high, or the fallback when the key is absent. The caller
    // must test ok before using the result, because a failure returns 0, which is a valid delay.
    auto integer = [&](const char *key, int low, int high, int fallback, bool *ok) {
        const QJsonValue value = json.value(QString::fromLatin1(key));
        *ok = true;
        if (value.isUndefined())
            return fallback;
        const double number = value.toDouble(double(low) - 1);
        // The range is tested before the cast, since casting a double that does not fit an int is
        // undefined. For "times", 2.5 is within the range and fails the last comparison, because
        // the cast gives 2.
        if (!value.isDouble() || number < low || number > high || number != double(int(number))) {
            *ok = false;
            return 0;
        }
        return int(number);
    };
    Fault f;
    bool ok = true;
    f.pathPattern = json.value(QStringLiteral("path")).toString(QStringLiteral("*"));
    f.method = json.value(QStringLiteral("method")).toString().toUpper();
    // The helper lets 0 through for "no status", and the next test shuts out 1 to 99: 0, 100 and
    // 599 pass, 42 does not.
    f.status = integer("status", 0, 599, 0, &ok);
    if (!ok || (f.status != 0 && f.status < 100))
        return fail(QStringLiteral("\"status\" must be a status code from 100 to 599."));
    f.delayMs = integer("delayMs", 0, 600000, 0, &ok);
    if (!ok)
        return fail(QStringLiteral("\"delayMs\" must be a number of milliseconds from 0 to 600000."));
    // Zero lies within the helper's range of -1 to 1000000 and is refused by the test below, as a
    // fault with no uses left would have no effect.
    f.remaining = integer("times", -1, 1000000, -1, &ok);
    if (!ok || f.remaining == 0)
        return fail(QStringLiteral("\"times\" must be a positive count, or -1 for until cleared."));
    for (const char *key : {"drop", "notJson"}) {
        const QJsonValue value = json.value(QString::fromLatin1(key));
        if (!value.isUndefined() && !value.isBool())
            return fail(QStringLiteral("\"%1\" must be true or false.").arg(QString::fromLatin1(key)));
    }
    f.drop = json.value(QStringLiteral("drop")).toBool();
    // Applied before "body" is read, so a fault that gives both keys ends up with the "body" text.
    if (json.value(QStringLiteral("notJson")).toBool())
        f.body = Fault::notJson(f.pathPattern).body;
    if (json.contains(QStringLiteral("body"))) {
        if (!json.value(QStringLiteral("body")).isString())
            return fail(QStringLiteral("\"body\" must be a text."));
        f.body = json.value(QStringLiteral("body")).toString().toUtf8();
    }
    f.contentType = json.value(QStringLiteral("contentType")).toString().toLatin1();
    // The type is meant for a header line, which a line break would end early.
    if (f.contentType.contains('\r') || f.contentType.contains('\n'))
        return fail(QStringLiteral("\"contentType\" must be one line."));
    // Comes last, when each possible effect has been read. {"path": "*", "times": 3} has none and
    // is refused, while an empty "body" text counts as an effect because it sets the optional.
    if (!f.drop && !f.body && f.status == 0 && f.delayMs == 0)
        return fail(QStringLiteral("The fault does nothing: give status, delayMs, drop, notJson or body."));
    return f;
}

// --- RecordedRequest -----------------------------------------------------------------------------------------

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // Header names ignore case in HTTP. Of several headers with the same name the first one
    // counts.
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

// Tells a header sent with an empty value from one that was not sent; header() returns an empty
// array for both.
bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// --- DevServer -----------------------------------------------------------------------------------------------

class DevServer::Impl {
public:
    // Not recursive: a method that holds it must not call currentCore(), port() or loadData(),
    // which lock it again.
    mutable std::mutex mutex;
    // Null until data is loaded. It outlives the thread, so stop() loses no records.
    std::shared_ptr<ServerCore> core;
    // Non-null while the server runs; isRunning(), loadData() and start() go by this pointer.
    QThread *thread = nullptr;
    QObject *context = nullptr; // lives on the server thread
    HttpFront *front = nullptr; // made, used and deleted on the server thread
    quint16 port = 0;
    // Settings given before the data is loaded; handed to each new core.
    std::chrono::milliseconds busyDuration{5000};
    bool logging = false;
    QList<Fault> pendingFaults;

    // Copies the shared pointer under the lock, so the caller can go on using that core after the
    // lock is released, even if loadData() puts another in its place.
    std::shared_ptr<ServerCore> currentCore() const
    {
        std::lock_guard lock(mutex);
        return core;
    }

    // The current core's answer; empty when no data is loaded.
    template <typename R>
    R ask(R (ServerCore::*query)() const) const
    {
        // The query runs outside the mutex, perhaps while the server thread is in the same core,
        // so a method passed here or to tell() has to do its own locking.
        const auto c = currentCore();
        return c ? ((*c).*query)() : R();
    }

    // Passes the command on to the current core, if any.
    void tell(void (ServerCore::*command)()) const
    {
        if (const auto c = currentCore())
            ((*c).*command)();
    }

    // Closes the listening socket and every connection on the server thread, then ends that thread.
    // Called with the mutex held, while the thread runs.
    void endThread()
    {
        // The server's thread touches only what it is handed: `context` is cleared here once it has ended.
        QObject *threadContext = context;
        // Queued to the server thread, because the front and its sockets belong there and must be
        // deleted there. quit() takes effect once this call has returned to the event loop, and
        // the deferred deletion of the context is carried out as the thread finishes.
        QMetaObject::invokeMethod(threadContext, [this, threadContext] {
            delete front;
            front = nullptr;
            threadContext->deleteLater();
            QThread::currentThread()->quit();
        });
        // A QThread must not be destroyed while it runs, so the wait comes before the delete. The
        // queued call takes no lock of Impl, so waiting with the mutex held does not block it.
        thread->wait();
        delete thread;
        thread = nullptr;
        context = nullptr;
    }
};

DevServer::DevServer()
    : d(std::make_unique<Impl>())
{
}

// The thread has to end before Impl is destroyed, because the calls queued to it use Impl through
// a raw pointer.
DevServer::~DevServer()
{
    stop();
}

// The slash at the end matters for baseUrl(): a relative path resolved against it lands below
// /api/ and does not replace that segment.
QString DevServer::apiBasePath()
{
    return QStringLiteral("/api/");
}

// An empty path selects the demo data built into the program, which has no files folder. For
// data/set.json the folder is data/files, made absolute. Locking and the checks of the content are
// left to the other overload.
bool DevServer::loadData(const QString &path, QString *error)
{
    const QString source = path.isEmpty() ? QStringLiteral(":/devserver/demo.json") : path;
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Cannot read %1: %2").arg(source, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error)
            *error = QStringLiteral("%1 is not a JSON object: %2").arg(source, parseError.errorString());
        return false;
    }
    const QString filesDir = path.isEmpty() ? QString() : QFileInfo(path).absolutePath() + QStringLiteral("/files");
    return loadData(document.object(), filesDir, error);
}

// Builds a new core from the data and puts it in place of the old one. If the data is refused, the
// old core stays in use.
bool DevServer::loadData(const QJsonObject &data, const QString &filesDir, QString *error)
{
    std::lock_guard lock(d->mutex);
    // A running front holds the core it was made with. Replacing it now would leave requests going
    // to the old core while the getters read the new one.
    if (d->thread) {
        if (error)
            *error = QStringLiteral("The data cannot change while the server runs.");
        return false;
    }
    const QString machine = platform::PlatformExpert::platformUuid();
    QString dataError;
    auto parsed = DemoData::fromJson(data, machine, &dataError);
    if (!parsed) {
        if (error)
            *error = QStringLiteral("Bad data: %1").arg(dataError);
        return false;
    }
    d->core = std::make_shared<ServerCore>(std::move(*parsed), filesDir);
    d->core->setBusyDuration(d->busyDuration);
    d->core->setRequestLogging(d->logging);
    // Faults added before the first load move to the core here. Once there is a core, addFault()
    // hands them to it directly, so a core loaded later does not inherit them.
    for (const Fault &fault : std::as_const(d->pendingFaults))
        d->core->addFault(fault);
    d->pendingFaults.clear();
    return true;
}

// Starts the thread and blocks until it reports the port it listens on. Port 0 lets the system
// choose a free one, which port() then tells. Without loaded data the demo data is used.
bool DevServer::start(quint16 port, QString *error)
{
    // Done before the lock is taken, because currentCore() and loadData() lock the same mutex.
    if (!d->currentCore() && !loadData(QString(), error))
        return false;

    std::lock_guard lock(d->mutex);
    if (d->thread) {
        if (error)
            *error = QStringLiteral("The server runs already.");
        return false;
    }
    d->thread = new QThread;
    d->thread->setObjectName(QStringLiteral("devserver"));
    // Gives invokeMethod a target on the server thread. It has no parent, since an object with a
    // parent cannot be moved to another thread.
    d->context = new QObject;
    d->context->moveToThread(d->thread);
    d->thread->start();

    // Brings the port back from the server thread. The queued call may hold the promise by
    // reference because this function waits for the result before it leaves.
    std::promise<quint16> listening;
    std::future<quint16> chosen = listening.get_future();
    const std::shared_ptr<ServerCore> core = d->core;
    Impl *impl = d.get();
    QMetaObject::invokeMethod(d->context, [impl, core, port, &listening] {
        impl->front = new HttpFront(core);
        const quint16 got = impl->front->listen(QHostAddress::LocalHost, port);
        // The origin needs the real port, known after listen() when 0 was asked for, and is set
        // before set_value() so that it is in place when start() returns.
        if (got)
            core->setOrigin(QStringLiteral("http://127.0.0.1:%1").arg(got));
        listening.set_value(got);
    });
    d->port = chosen.get();
    if (d->port != 0)
        return true;

    if (error)
        *error = QStringLiteral("Cannot listen on 127.0.0.1 port %1.").arg(port);
    // listen() gives 0 when it fails, for instance because the port is taken. Ending the thread
    // here leaves the state as it was before, so start() can be tried again.
    d->endThread();
    return false;
}

// May be called again or before start(); without a thread it does nothing.
void DevServer::stop()
{
    std::lock_guard lock(d->mutex);
    if (!d->thread)
        return;
    d->endThread();
    d->port = 0;
}

bool DevServer::isRunning() const
{
    std::lock_guard lock(d->mutex);
    return d->thread != nullptr;
}

// 0 while the server is stopped. The URLs below are built from it, so take them after start(), and
// again after a restart that may choose another port.
quint16 DevServer::port() const
{
    std::lock_guard lock(d->mutex);
    return d->port;
}

QUrl DevServer::origin() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QUrl DevServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(apiBasePath()));
}

// Give the path without a leading slash: "icons/calculator.png" leads to
// /files/icons/calculator.png.
QUrl DevServer::fileUrl(const QString &relativePath) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/files/%2").arg(port()).arg(relativePath));
}

// Before data is loaded this asks the platform, the same source loadData() uses for the
// placeholder.
QString DevServer::machineUdid() const
{
    const auto core = d->currentCore();
    return core ? core->machineUdid() : platform::PlatformExpert::platformUuid();
}

// Kept in Impl as well, so that a core made by a later loadData() gets it too; setRequestLogging()
// works the same way.
void DevServer::setBusyDuration(std::chrono::milliseconds duration)
{
    std::lock_guard lock(d->mutex);
    d->busyDuration = duration;
    if (d->core)
        d->core->setBusyDuration(duration);
}

std::chrono::milliseconds DevServer::busyDuration() const
{
    // Fetched before the lock, because currentCore() takes the same mutex.
    const auto core = d->currentCore();
    std::lock_guard lock(d->mutex);
    return core ? core->busyDuration() : d->busyDuration;
}

// With a core the fault goes straight to it, even while the server runs; otherwise it waits for
// loadData().
void DevServer::addFault(const Fault &fault)
{
    std::lock_guard lock(d->mutex);
    if (d->core)
        d->core->addFault(fault);
    else
        d->pendingFaults.append(fault);
}

void DevServer::clearFaults()
{
    std::lock_guard lock(d->mutex);
    d->pendingFaults.clear();
    if (d->core)
        d->core->clearFaults();
}

QList<Fault> DevServer::faults() const
{
    std::lock_guard lock(d->mutex);
    return d->core ? d->core->faults() : d->pendingFaults;
}

// Empty before data is loaded. The reports can still be read after stop(), as the core remains.
QList<LocationReport> DevServer::reports() const
{
    return d->ask(&ServerCore::reports);
}

void DevServer::clearReports()
{
    d->tell(&ServerCore::clearReports);
}

QList<CommandRecord> DevServer::commands() const
{
    return d->ask(&ServerCore::commands);
}

void DevServer::clearCommands()
{
    d->tell(&ServerCore::clearCommands);
}

QList<RecordedRequest> DevServer::requests() const
{
    return d->ask(&ServerCore::requests);
}

void DevServer::clearRequests()
{
    d->tell(&ServerCore::clearRequests);
}

// Empty before data is loaded.
QString DevServer::issueToken(const QString &email)
{
    const auto core = d->currentCore();
    return core ? core->issueToken(email) : QString();
}

void DevServer::setRequestLogging(bool on)
{
    std::lock_guard lock(d->mutex);
    d->logging = on;
    if (d->core)
        d->core->setRequestLogging(on);
}

// Makes the "password" object of a user for the data. loadData() accepts iterations from 1 to
// 10000000.
QJsonObject DevServer::passwordRecord(const QString &password, int iterations)
{
    return PasswordRecord::make(password, iterations).toJson();
}

} // namespace devserver

namespace devserver {

// Parses the built-in data on each call, so the caller gets an object it may change, as
// generatedCatalog() does. If the resource cannot be opened, the object is empty.
QJsonObject DevServer::demoData()
{
    QFile file(QStringLiteral(":/devserver/demo.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// generatedCatalog() gives application i this identifier, so bundles written with it match the
// catalog.
QString DevServer::generatedBundleIdentifier(int index)
{
    return QStringLiteral("com.quorvane.generated.app%1").arg(index);
}

// Swaps the applications of the demo data for generated ones and leaves its other sections alone.
// The same count gives the same catalog, and a negative count gives no applications.
QJsonObject DevServer::generatedCatalog(int applications)
{
    QJsonObject data = demoData();
    static const char *const categories[] = {"public.app-category.education", "public.app-category.reference",
                                             "public.app-category.productivity", "public.app-category.games",
                                             "public.app-category.graphics-design"};
    const int count = std::max(0, applications);
    QJsonArray apps;
    // The product below is formed in 64 bits because i * 7919 leaves the int range from i = 271182
    // on.
    for (int i = 0; i < count; ++i) {
        // A fixed shuffle of the name numbers (7919 is prime, so i -> i * 7919 mod count is one-to-one
        // whenever count is no multiple of it).
        const qint64 number = count % 7919 ? (qint64(i) * 7919) % count : i;
        // Padding to five digits makes text order equal number order up to 99999. With 10000
        // applications, i = 2 gives 15838 mod 10000, so the name is "Generated App 05838".
        const QString name = QStringLiteral("Generated App %1").arg(number, 5, 10, QLatin1Char('0'));
        // The media id has to differ from those of the other applications and of the documents, or
        // loadData() refuses the data; counting up from 100000 keeps the generated ones distinct.
        apps.append(QJsonObject{
            {QStringLiteral("bundle"), generatedBundleIdentifier(i)},
            {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("%1.%2").arg(1 + i % 9).arg(i % 10)},
            {QStringLiteral("LSMinimumSystemVersion"), QStringLiteral("11.0")},
            {QStringLiteral("LSApplicationCategoryType"), QString::fromLatin1(categories[i % 5])},
            {QStringLiteral("installed"), false},
            {QStringLiteral("media"),
             QJsonObject{{QStringLiteral("id"), 100000 + i},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("description"), QStringLiteral("Generated application number %1.").arg(number)},
                         {QStringLiteral("version"), QStringLiteral("%1.%2").arg(1 + i % 9).arg(i % 10)},
                         {QStringLiteral("icon"), QStringLiteral("icons/calculator.png")}}},
        });
    }
    data.insert(QStringLiteral("apps"), apps);
    return data;
}

// Does nothing before data is loaded; unlike faults, the request is not kept for a later core, so
// load or start first.
void DevServer::setBusyForFetches(const QString &kind, qint64 itemId, int fetches, int finalStatus)
{
    if (const auto core = d->currentCore())
        core->setBusyForFetches(kind, itemId, fetches, finalStatus);
}

// Also 0 when no data is loaded.
int DevServer::busyFetchesLeft(const QString &kind, qint64 itemId) const
{
    const auto core = d->currentCore();
    return core ? core->busyFetchesLeft(kind, itemId) : 0;
}

} // namespace devserver
