/*
 * Sends method calls to a D-Bus service one at a time and hands the outcome to a reply or an error
 * handler. invoke() wraps a call in a job, send() queues it, and pump() takes jobs off in order on
 * the I/O thread, giving each a turn whose finish() posts the next pump. The queue and its flags
 * live in a core shared by the connection, its jobs, turns and posted pumps, so they can outlive
 * the connection. Calls made before resume() wait in the queue; if the connection is destroyed in
 * that state, they are reported as failed instead of sent.
 */
#include "platform/system/XpcConnection.h"

#include "platform/foundation/IoThread.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {

// The mutex guards jobs, started, busy and abandoned. The name and the privileged flag are written
// only while the connection is constructed, so they are read without it, and the time-out is
// atomic because it may change while calls are waiting.
struct XpcConnection::Core {
    // One call: run(true, turn) sends it, run(false, turn) only reports that it was never sent; either way it
    // ends its turn (turn->finish()) once its answer has run. Once the connection is resumed, the call holds it
    // until then; before that, it does not, so that a connection never resumed goes with its last outside
    // reference.
    using Turn = detail::XpcTurn;
    struct Job {
        std::function<void(bool send, const std::shared_ptr<Turn> &turn)> run;
        std::shared_ptr<XpcConnection> keepAlive;
    };

    QString name;
    bool privileged = false;
    std::atomic<int> timeoutMs{kDefaultReplyTimeoutMs};

    std::mutex mutex;
    std::deque<Job> jobs;
    bool started = false;
    // Stays true from the moment a pump is posted until a pump finds the queue empty, so at most
    // one chain of pumps runs for a connection.
    bool busy = false;      // a call is on its way; the next waits for its answer
    bool abandoned = false; // gone without being resumed: the calls are reported, not sent
};

namespace {

std::atomic<int> g_defaultTimeoutMs{XpcConnection::kDefaultReplyTimeoutMs};

using Core = XpcConnection::Core;

// Lets the queued calls go unanswered: the I/O thread has stopped (the program ends).
void dropJobs(const std::shared_ptr<Core> &core)
{
    // Must be declared before the lock so that it is destroyed after it: releasing the last
    // reference under the lock would run ~XpcConnection, which locks the same non-recursive mutex.
    std::deque<Core::Job> dropped;
    std::lock_guard lock(core->mutex);
    dropped.swap(core->jobs);
    core->busy = false;
    // `dropped` goes after the lock: its calls may hold the last reference to the connection.
}

void pump(const std::shared_ptr<Core> &core);

// Must be called without the core's mutex held, because a refused post leads to dropJobs(), which
// locks it. The posted function holds the core, so the connection itself may be gone by the time
// the pump runs.
void schedulePump(const std::shared_ptr<Core> &core)
{
    if (!IoThread::post([core] { pump(core); }))
        dropJobs(core);
}

} // namespace

// The turn of one call on the I/O thread; the next call is sent when it has finished. A turn that goes
// unfinished (its reply watcher deleted as the I/O thread stops) takes the calls behind it along.
struct detail::XpcTurn {
    XpcTurn(std::shared_ptr<Core> c, std::shared_ptr<XpcConnection> alive) : core(std::move(c)), keepAlive(std::move(alive)) {}
    XpcTurn(const XpcTurn &) = delete;
    // Runs when the last holder lets go: pump() itself, or the reply watcher's slot. Without this,
    // busy would stay true after a lost reply and the queued jobs would keep their connection
    // alive through keepAlive for good.
    ~XpcTurn()
    {
        if (!finished)
            dropJobs(core);
    }
    void finish()
    {
        // Set first so that the destructor leaves the queue alone. The next pump is posted, not
        // called, so a long queue of calls that fail at once does not recurse.
        finished = true;
        schedulePump(core);
    }

    std::shared_ptr<Core> core;
    // Moved here from the job. It is released with the turn, after the handler has run, so the
    // connection's destructor may run on the I/O thread.
    std::shared_ptr<XpcConnection> keepAlive;
    bool finished = false;
};

namespace {

// I/O thread: sends the next call, unless one is on its way.
void pump(const std::shared_ptr<Core> &core)
{
    Core::Job job;
    bool send = true;
    {
        std::lock_guard lock(core->mutex);
        if (core->jobs.empty()) {
            // The only normal end of the chain. It is decided under the lock, so a send() at the
            // same moment either has its job seen here or finds busy false and posts a new pump.
            core->busy = false;
            return;
        }
        job = std::move(core->jobs.front());
        core->jobs.pop_front();
        // Read under the lock together with the job; the job then runs outside it, since its
        // handler may make further calls on the same connection and send() takes the lock.
        send = !core->abandoned;
    }
    auto turn = std::make_shared<Core::Turn>(core, std::move(job.keepAlive));
    job.run(send, turn);
}

bool isOneOf(const QString &name, std::initializer_list<const char *> names)
{
    for (const char *candidate : names) {
        if (name == QLatin1String(candidate))
            return true;
    }
    return false;
}

// Sorts the bus's error names into the codes of XpcError; a name not listed counts as the
// service's own error. It leaves serviceName empty for the caller to fill in.
XpcError errorFromAnswer(const QDBusMessage &answer, qint64 elapsedMs, int timeoutMs)
{
    XpcError error;
    error.name = answer.errorName();
    error.message = answer.errorMessage();
    const QString &name = error.name;
    if (isOneOf(name, {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner"}) ||
        name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."))) {
        error.code = XpcError::Code::ServiceUnavailable;
    } else if (isOneOf(name, {"org.freedesktop.DBus.Error.AccessDenied", "org.freedesktop.DBus.Error.AuthFailed",
                              "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownObject",
                              "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.InvalidArgs",
                              "org.freedesktop.DBus.Error.InvalidSignature", "org.freedesktop.DBus.Error.NotSupported",
                              "org.freedesktop.DBus.Error.LimitsExceeded"})) {
        error.code = XpcError::Code::Refused;
    } else if (isOneOf(name, {"org.freedesktop.DBus.Error.Timeout", "org.freedesktop.DBus.Error.TimedOut"})) {
        error.code = XpcError::Code::TimedOut;
    } else if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
        // The bus says NoReply both when the time-out passes and when the service leaves without answering.
        error.code = elapsedMs + 50 >= timeoutMs ? XpcError::Code::TimedOut : XpcError::Code::Disconnected;
    } else if (isOneOf(name, {"org.freedesktop.DBus.Error.Disconnected", "org.freedesktop.DBus.Error.NoServer",
                              "org.freedesktop.DBus.Error.NoNetwork"})) {
        error.code = XpcError::Code::Disconnected;
    } else {
        error.code = XpcError::Code::ServiceError;
    }
    return error;
}

} // namespace

QString XpcError::description() const
{
    QString what;
    switch (code) {
    case Code::BusUnavailable:
        what = QStringLiteral("cannot be reached: the bus is not available");
        break;
    case Code::ServiceUnavailable:
        what = QStringLiteral("cannot be reached: no service owns the name");
        break;
    case Code::Refused:
        what = QStringLiteral("cannot be reached: the call was refused");
        break;
    case Code::TimedOut:
        what = QStringLiteral("cannot be reached: no reply in time");
        break;
    case Code::Disconnected:
        what = QStringLiteral("cannot be reached: the connection broke before the reply");
        break;
    case Code::InvalidReply:
        what = QStringLiteral("answered with a reply that does not fit the protocol");
        break;
    case Code::ServiceError:
        what = QStringLiteral("answered with an error");
        break;
    }
    QString line = serviceName + QLatin1Char(' ') + what;
    // The bracket appears only when there is a name or a message, and the colon only when there
    // are both: "(name: message)", "(name)" or "(message)".
    if (!name.isEmpty() || !message.isEmpty()) {
        line += QStringLiteral(" (");
        line += name;
        if (!name.isEmpty() && !message.isEmpty())
            line += QStringLiteral(": ");
        line += message;
        line += QLatin1Char(')');
    }
    return line;
}

// The handler is moved into one shared constant object, so copies of the proxy and all their
// queued calls use the same handler without copying it.
XpcRemoteObjectProxy::XpcRemoteObjectProxy(std::shared_ptr<XpcConnection> connection, ErrorHandler errorHandler)
    : m_connection(std::move(connection)), m_errorHandler(std::make_shared<const ErrorHandler>(std::move(errorHandler)))
{
}

void XpcRemoteObjectProxy::invoke(const QString &member, const QVariantList &arguments, const QString &replySignature,
                                  Reply reply, int timeoutMs) const
{
    // The job captures the core, not the connection. A captured connection would be held by its
    // own queue, and one that is never resumed could then not go away with its last outside
    // reference.
    const std::shared_ptr<const XpcConnection::Core> shared = m_connection->m_core;
    m_connection->send([shared, errorHandler = m_errorHandler, member, arguments, replySignature, timeoutMs,
                        reply = std::move(reply)](bool send, const std::shared_ptr<detail::XpcTurn> &turn) {
        const XpcConnection::Core &core = *shared;
        XpcError error;
        error.serviceName = core.name;
        // The handler runs before the turn finishes, so the next call is not sent until this
        // failure has been delivered. Without a handler the turn must still finish, or the queue
        // would stop here.
        const auto fail = [errorHandler, turn](const XpcError &failure) {
            if (*errorHandler)
                (*errorHandler)(failure);
            turn->finish();
        };
        // Reached for calls of an abandoned connection; it is tested before the bus is touched, so
        // nothing is opened for them.
        if (!send) {
            error.code = XpcError::Code::Disconnected;
            error.message = QStringLiteral("the connection was closed before it was resumed");
            fail(error);
            return;
        }

        // The bus is looked up when the call's turn comes, not when the connection is made, so an
        // unreachable bus shows as an error of each call.
        QDBusConnection bus = core.privileged ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            error.code = XpcError::Code::BusUnavailable;
            error.name = bus.lastError().name();
            error.message = bus.lastError().message();
            if (error.message.isEmpty())
                error.message = core.privileged ? QStringLiteral("no system bus") : QStringLiteral("no session bus");
            fail(error);
            return;
        }

        QDBusMessage call = QDBusMessage::createMethodCall(
            core.name, XpcConnection::objectPathForServiceName(core.name), core.name, member);
        call.setArguments(arguments);
        // The connection's time-out is read when the call is sent, not when it is made: a call
        // queued at 60000 ms goes out with 5000 if setReplyTimeout(5000) comes before its turn.
        const int timeout = timeoutMs != 0 ? timeoutMs : core.timeoutMs.load();
        QElapsedTimer clock;
        // Started before the call goes out, so the elapsed time is not shorter than the wait that
        // errorFromAnswer() compares with the time-out.
        clock.start();
        // The reply arrives on the I/O thread, to the watcher; the watcher holds the turn until it has answered.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeout), IoThread::context());
        // The watcher is also the receiver, so deleting it destroys the slot and the references to
        // the turn that it captured.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [watcher, turn, fail, reply, replySignature, clock, timeout, serviceName = core.name] {
                             // Deferred, because the watcher is still emitting its signal and the
                             // slot still uses it and its own captures.
                             watcher->deleteLater();
                             const QDBusMessage answer = watcher->reply();
                             XpcError error;
                             error.serviceName = serviceName;
                             if (answer.type() == QDBusMessage::ReplyMessage) {
                                 // The signatures must match exactly: a reply of "s" where "b" was
                                 // expected becomes InvalidReply and its values do not reach the
                                 // caller.
                                 if (answer.signature() == replySignature) {
                                     if (reply)
                                         reply(answer.arguments());
                                     turn->finish();
                                     return;
                                 }
                                 error.code = XpcError::Code::InvalidReply;
                                 error.message = QStringLiteral("reply of signature \"%1\" where \"%2\" was expected")
                                                     .arg(answer.signature(), replySignature);
                             } else if (answer.type() == QDBusMessage::ErrorMessage) {
                                 error = errorFromAnswer(answer, clock.elapsed(), timeout);
                                 // Set again because the assignment above replaced the whole
                                 // error, including the name filled in earlier.
                                 error.serviceName = serviceName;
                             } else {
                                 error.code = XpcError::Code::InvalidReply;
                                 error.message = QStringLiteral("no reply message");
                             }
                             fail(error);
                         });
    });
}

std::shared_ptr<XpcConnection> XpcConnection::initWithMachServiceName(const QString &name, int options)
{
    // The constructor is private so that a connection is always owned by a shared_ptr, which
    // shared_from_this() in resume() and send() relies on.
    return std::shared_ptr<XpcConnection>(new XpcConnection(name, options));
}

XpcConnection::XpcConnection(const QString &name, int options) : m_core(std::make_shared<Core>())
{
    // The default is copied once; a later setDefaultReplyTimeout() does not change this connection
    // unless setReplyTimeout() is called with 0 or less, which reads the default again.
    m_core->timeoutMs.store(g_defaultTimeoutMs.load());
    m_core->name = name;
    m_core->privileged = (options & Privileged) != 0;
}

XpcConnection::~XpcConnection()
{
    // Jobs can be left here only if resume() was never called, since later ones hold the
    // connection. The posted pump works on the core alone and sees abandoned, so every job runs
    // with send false.
    bool report = false;
    {
        std::lock_guard lock(m_core->mutex);
        if (!m_core->started && !m_core->jobs.empty()) {
            // Never resumed: each call is reported once, on the I/O thread, as a resumed one would answer.
            m_core->abandoned = true;
            m_core->started = true;
            m_core->busy = true;
            report = true;
        }
    }
    if (report)
        schedulePump(m_core);
}

QString XpcConnection::serviceName() const
{
    return m_core->name;
}

bool XpcConnection::isPrivileged() const
{
    return m_core->privileged;
}

QString XpcConnection::objectPathForServiceName(const QString &name)
{
    // "org.example.Helper" becomes "/org/example/Helper". XpcListener registers its object under
    // the same function's result, so both ends change together.
    QString path = QLatin1Char('/') + name;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    return path;
}

void XpcConnection::setReplyTimeout(int milliseconds)
{
    m_core->timeoutMs.store(milliseconds > 0 ? milliseconds : g_defaultTimeoutMs.load());
}

void XpcConnection::setDefaultReplyTimeout(int milliseconds)
{
    g_defaultTimeoutMs.store(milliseconds > 0 ? milliseconds : kDefaultReplyTimeoutMs);
}

int XpcConnection::defaultReplyTimeout()
{
    return g_defaultTimeoutMs.load();
}

int XpcConnection::replyTimeout() const
{
    return m_core->timeoutMs.load();
}

void XpcConnection::resume()
{
    bool start = false;
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->started)
            return;
        m_core->started = true;
        // From now on the calls keep the connection alive until they have answered.
        for (Core::Job &job : m_core->jobs)
            job.keepAlive = shared_from_this();
        // With nothing queued no pump is posted and busy stays false; the first send() afterwards
        // posts it.
        start = !m_core->jobs.empty() && !m_core->busy;
        if (start)
            m_core->busy = true;
    }
    if (start)
        schedulePump(m_core);
}

XpcRemoteObjectProxy XpcConnection::remoteObjectProxyWithErrorHandler(ErrorHandler handler)
{
    return XpcRemoteObjectProxy(shared_from_this(), std::move(handler));
}

bool XpcConnection::isCurrentThread() const
{
    {
        std::lock_guard lock(m_core->mutex);
        // False before resume(), even on the I/O thread.
        if (!m_core->started)
            return false;
    }
    return IoThread::isCurrent();
}

void XpcConnection::send(std::function<void(bool send, const std::shared_ptr<detail::XpcTurn> &turn)> job)
{
    bool start = false;
    {
        std::lock_guard lock(m_core->mutex);
        // A job queued before resume() gets no reference to the connection; resume() adds it later
        // under the same lock, so no job is missed in between.
        m_core->jobs.push_back({std::move(job), m_core->started ? shared_from_this() : nullptr});
        // Testing and setting busy under one lock lets only one of several threads start the
        // chain. For calls A, B and C made in a row, A posts the pump, B and C are only queued,
        // and each finish() brings on the next.
        start = m_core->started && !m_core->busy;
        if (start)
            m_core->busy = true;
    }
    // Done after the lock is released, as schedulePump() may need to take it.
    if (start)
        schedulePump(m_core);
}

} // namespace platform
