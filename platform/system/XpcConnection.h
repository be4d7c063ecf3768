#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <limits>
#include <memory>

namespace platform {

namespace detail {
struct XpcTurn;
}

// Why a call to a helper service got no answer from it.
struct XpcError {
    enum class Code {
        BusUnavailable,     // the bus itself cannot be reached
        ServiceUnavailable, // no process owns the service name, and none could be started for it
        Refused,            // the bus or the service refused the call (policy, unknown method, bad arguments)
        TimedOut,           // no reply within the connection's reply time-out
        Disconnected,       // the service or the bus went away before it answered
        InvalidReply,       // the service answered with other values than the protocol's
        ServiceError,       // the service answered with an error of its own
    };

    Code code = Code::ServiceError;
    QString serviceName;
    QString name;    // the bus's error name, when it gave one
    QString message; // the bus's or the service's text

    // One line for logs: "<service> cannot be reached: <what happened> (<name>: <message>)".
    QString description() const;
};

class XpcConnection;

// The calling end of a connection: each call sends one method call of the connection's interface. Exactly one
// of the call's reply and the proxy's error handler runs for it, on the I/O thread (IoThread.h), after the call
// has returned. A proxy keeps its connection alive. Copyable; safe to use from any thread.
class XpcRemoteObjectProxy {
public:
    using Reply = std::function<void(const QVariantList &values)>;
    using ErrorHandler = std::function<void(const XpcError &error)>;

    // Sends `member` with the arguments (QString, bool, integers, double, QByteArray, QStringList, QVariantMap
    // as a dictionary of variants "a{sv}", QVariantList as an array of variants "av"). The reply runs with the
    // reply's values only when their D-Bus signature is replySignature ("b" for one boolean, "" for none);
    // any other answer goes to the error handler as InvalidReply. `timeoutMs` > 0 replaces the connection's reply
    // time-out for this call (XpcConnection::kNoReplyTimeout: the call waits for as long as the service takes).
    void invoke(const QString &member, const QVariantList &arguments, const QString &replySignature, Reply reply,
                int timeoutMs = 0) const;

    std::shared_ptr<XpcConnection> connection() const { return m_connection; }

private:
    friend class XpcConnection;
    XpcRemoteObjectProxy(std::shared_ptr<XpcConnection> connection, ErrorHandler errorHandler);
    std::shared_ptr<XpcConnection> m_connection;
    std::shared_ptr<const ErrorHandler> m_errorHandler;
};

// A connection to a helper service by its service name, over D-Bus: the privileged option means the system
// bus (the system-wide services), otherwise the user's session bus. The service name is the bus name; the
// protocol is the D-Bus interface of the same name, on the object whose path is the name with each "." as "/"
// ("com.quorvane.appquell" → "/com/quorvane/appquell").
//
// Nothing is sent before resume(). Calls are sent one after another, in the order made, each once the one
// before has been answered; the replies arrive on the I/O thread (QDBusPendingCallWatcher), where every reply
// and error handler runs (never the main thread: hand over to the main queue to touch the interface; never
// block there). Once resumed, a call keeps the connection alive until its reply or error handler has run, so
// the caller need not hold it. A connection never resumed goes with the last reference from outside (its own,
// its proxies'); each call made on it then gets its error handler, once, with Disconnected, on the I/O thread,
// and nothing is sent. When the program ends (the I/O thread stops), calls still waiting are dropped unanswered.
class XpcConnection : public std::enable_shared_from_this<XpcConnection> {
public:
    enum Option {
        NoOptions = 0,
        Privileged = 1 << 12, // the system-wide service of that name, not the user's
    };
    using ErrorHandler = XpcRemoteObjectProxy::ErrorHandler;

    static constexpr int kDefaultReplyTimeoutMs = 60000;
    // A reply time-out that never passes.
    static constexpr int kNoReplyTimeout = std::numeric_limits<int>::max();

    static std::shared_ptr<XpcConnection> initWithMachServiceName(const QString &name, int options);
    ~XpcConnection();
    XpcConnection(const XpcConnection &) = delete;
    XpcConnection &operator=(const XpcConnection &) = delete;

    QString serviceName() const;
    bool isPrivileged() const;
    static QString objectPathForServiceName(const QString &name);

    // How long a call waits for its reply before its error handler gets TimedOut; set before the calls.
    // <= 0: the default.
    void setReplyTimeout(int milliseconds);
    int replyTimeout() const;
    // The reply time-out of connections made from now on (kDefaultReplyTimeoutMs unless set; <= 0 restores
    // it). For tests, which shorten it.
    static void setDefaultReplyTimeout(int milliseconds);
    static int defaultReplyTimeout();

    // Sends what was called so far; again does nothing.
    void resume();

    // A proxy whose calls report "cannot be reached" to the handler.
    XpcRemoteObjectProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);
    // The same, wrapped in a protocol class that is made from a proxy and names the calls of a service.
    template <class Protocol> Protocol remoteObjectProxyWithErrorHandler(ErrorHandler handler)
    {
        return Protocol(remoteObjectProxyWithErrorHandler(std::move(handler)));
    }

    // Whether the caller runs where this connection's answers run (the I/O thread), once resumed.
    bool isCurrentThread() const;

    struct Core;

private:
    friend class XpcRemoteObjectProxy;
    XpcConnection(const QString &name, int options);
    void send(std::function<void(bool send, const std::shared_ptr<detail::XpcTurn> &turn)> job);
    std::shared_ptr<Core> m_core;
};

} // namespace platform
