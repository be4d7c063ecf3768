/*
 * Sends D-Bus method calls one at a time from a thread that belongs to the connection. invoke()
 * packs a call into a job, send() queues it in the shared Core, and runConnectionThread() takes it
 * out and runs it, which makes the blocking bus call and then runs the reply or the error handler.
 * resume() starts that thread; if it was never called, the destructor starts one that only reports
 * the queued calls as Disconnected. The thread and the jobs hold the Core as well, so it can
 * outlive the connection.
 */
#include "platform/system/XpcConnection.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

// State shared by the connection, its thread and its queued calls. The name and the bus choice are
// set in the constructor and then only read, so they need no lock; the time-out is atomic; the
// fields from jobs to thread are read and written under the mutex.
struct XpcConnection::Core {
    // One call: run(true) sends it and answers, run(false) only reports that it was never sent. Once the
    // connection is resumed, the call holds it until it has answered; before that, it does not, so that a
    // connection never resumed goes with its last outside reference.
    struct Job {
        std::function<void(bool send)> run;
        std::shared_ptr<XpcConnection> keepAlive;
    };

    QString name;
    bool privileged = false;
    std::atomic<int> timeoutMs{kDefaultReplyTimeoutMs};

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool started = false;
    bool closing = false;
    bool abandoned = false; // gone without being resumed: the calls are reported, not sent
    std::thread::id thread;
};

namespace {

// The connection's thread: runs the calls in order and ends once the connection has gone and nothing is left.
// It holds only the shared state, so it never keeps the connection itself alive; it is detached, since the
// last reference to the connection may well be let go on it.
void runConnectionThread(const std::shared_ptr<XpcConnection::Core> &core)
{
    for (;;) {
        XpcConnection::Core::Job job;
        bool send = true;
        {
            std::unique_lock lock(core->mutex);
            core->wake.wait(lock, [&] { return core->closing || !core->jobs.empty(); });
            // After the wait an empty queue means closing is set, so calls still queued run before
            // the thread ends.
            if (core->jobs.empty())
                return;
            job = std::move(core->jobs.front());
            core->jobs.pop_front();
            send = !core->abandoned;
        }
        // Run without the lock: a reply or error handler may make another call, and send() takes
        // the same mutex.
        job.run(send);
        // If this was the last reference, the destructor runs here and takes the mutex, so it must
        // be free.
        job = {}; // may let go of the connection, here on its own thread
    }
}

bool isOneOf(const QString &name, std::initializer_list<const char *> names)
{
    for (const char *candidate : names) {
        if (name == QLatin1String(candidate))
            return true;
    }
    return false;
}

// Sorts the bus's error name into a code; serviceName is left for the caller to fill in. NoReply
// is split by time with a margin of 50 ms: with a time-out of 60000, an answer after 59950 ms
// counts as TimedOut and one after 59949 ms as Disconnected.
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
    // The colon appears only when both parts are there: a message alone gives "(no session bus)".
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

// The handler is shared, so copies of the proxy and calls still queued use the same one, even
// after the proxy is gone.
XpcRemoteObjectProxy::XpcRemoteObjectProxy(std::shared_ptr<XpcConnection> connection, ErrorHandler errorHandler)
    : m_connection(std::move(connection)), m_errorHandler(std::make_shared<const ErrorHandler>(std::move(errorHandler)))
{
}

void XpcRemoteObjectProxy::invoke(const QString &member, const QVariantList &arguments, const QString &replySignature,
                                  Reply reply) const
{
    // The job captures the Core and not the connection. Held by a job in its own queue, a
    // connection never resumed would keep itself alive, and its destructor could not report the
    // calls.
    const std::shared_ptr<const XpcConnection::Core> shared = m_connection->m_core;
    m_connection->send([shared, errorHandler = m_errorHandler, member, arguments, replySignature,
                        reply = std::move(reply)](bool send) {
        const XpcConnection::Core &core = *shared;
        XpcError error;
        error.serviceName = core.name;
        const auto fail = [&] {
            if (*errorHandler)
                (*errorHandler)(error);
        };
        if (!send) {
            error.code = XpcError::Code::Disconnected;
            error.message = QStringLiteral("the connection was closed before it was resumed");
            fail();
            return;
        }

        QDBusConnection bus = core.privileged ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            error.code = XpcError::Code::BusUnavailable;
            error.name = bus.lastError().name();
            error.message = bus.lastError().message();
            if (error.message.isEmpty())
                error.message = core.privileged ? QStringLiteral("no system bus") : QStringLiteral("no session bus");
            fail();
            return;
        }

        QDBusMessage call = QDBusMessage::createMethodCall(
            core.name, XpcConnection::objectPathForServiceName(core.name), core.name, member);
        call.setArguments(arguments);
        // Read when the call is sent, so a new time-out also applies to calls already queued. The
        // clock starts only now, which keeps the wait in the queue out of the measured time.
        const int timeoutMs = core.timeoutMs.load();
        QElapsedTimer clock;
        clock.start();
        // Blocks this thread until the answer or the time-out, which is what keeps the calls in
        // order: the next job starts only after this one is done.
        const QDBusMessage answer = bus.call(call, QDBus::Block, timeoutMs);

        if (answer.type() == QDBusMessage::ReplyMessage) {
            // The signatures must be the same text: "i" where "b" is expected ends as
            // InvalidReply. A fitting answer without a reply function is dropped.
            if (answer.signature() == replySignature) {
                if (reply)
                    reply(answer.arguments());
                return;
            }
            error.code = XpcError::Code::InvalidReply;
            error.message = QStringLiteral("reply of signature \"%1\" where \"%2\" was expected")
                                .arg(answer.signature(), replySignature);
        } else if (answer.type() == QDBusMessage::ErrorMessage) {
            error = errorFromAnswer(answer, clock.elapsed(), timeoutMs);
            // errorFromAnswer() built a new error, so the service name set at the start is gone.
            error.serviceName = core.name;
        } else {
            error.code = XpcError::Code::InvalidReply;
            error.message = QStringLiteral("no reply message");
        }
        fail();
    });
}

std::shared_ptr<XpcConnection> XpcConnection::initWithMachServiceName(const QString &name, int options)
{
    return std::shared_ptr<XpcConnection>(new XpcConnection(name, options));
}

XpcConnection::XpcConnection(const QString &name, int options) : m_core(std::make_shared<Core>())
{
    m_core->name = name;
    m_core->privileged = (options & Privileged) != 0;
}

XpcConnection::~XpcConnection()
{
    {
        std::lock_guard lock(m_core->mutex);
        // Set under the mutex, so the thread cannot miss it between testing its condition and
        // going to sleep.
        m_core->closing = true;
        if (!m_core->started && !m_core->jobs.empty()) {
            // Never resumed: a thread of its own reports each call once, as the connection's thread would.
            m_core->abandoned = true;
            m_core->started = true;
            std::thread(runConnectionThread, m_core).detach();
        }
    }
    m_core->wake.notify_all();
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
    QString path = QLatin1Char('/') + name;
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    return path;
}

void XpcConnection::setReplyTimeout(int milliseconds)
{
    // Zero or less means the default: -1 gives 60000.
    m_core->timeoutMs.store(milliseconds > 0 ? milliseconds : kDefaultReplyTimeoutMs);
}

int XpcConnection::replyTimeout() const
{
    return m_core->timeoutMs.load();
}

void XpcConnection::resume()
{
    std::lock_guard lock(m_core->mutex);
    if (m_core->started)
        return;
    m_core->started = true;
    // From now on the calls keep the connection alive until they have answered.
    for (Core::Job &job : m_core->jobs)
        job.keepAlive = shared_from_this();
    std::thread thread(runConnectionThread, m_core);
    // The new thread first needs the mutex held here, so its id is stored before any handler can
    // ask isCurrentThread().
    m_core->thread = thread.get_id();
    thread.detach();
}

XpcRemoteObjectProxy XpcConnection::remoteObjectProxyWithErrorHandler(ErrorHandler handler)
{
    return XpcRemoteObjectProxy(shared_from_this(), std::move(handler));
}

bool XpcConnection::isCurrentThread() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->started && m_core->thread == std::this_thread::get_id();
}

void XpcConnection::send(std::function<void(bool send)> job)
{
    {
        std::lock_guard lock(m_core->mutex);
        // started is read under the same lock as the push. A call queued before resume() gets its
        // reference to the connection there, and a later one gets it here, so no resumed call is
        // left without one.
        m_core->jobs.push_back({std::move(job), m_core->started ? shared_from_this() : nullptr});
    }
    m_core->wake.notify_one();
}

} // namespace platform
