#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>

namespace platform {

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
// of the call's reply and the proxy's error handler runs for it, on the connection's thread, after the call has
// returned. A proxy keeps its connection alive. Copyable; safe to use from any thread.
class XpcRemoteObjectProxy {
public:
    using Reply = std::function<void(const QVariantList &values)>;
    using ErrorHandler = std::function<void(const XpcError &error)>;

    // Sends `member` with the arguments (QString, bool, integers, double, QByteArray, QStringList, QVariantMap
    // as a dictionary of variants "a{sv}", QVariantList as an array of variants "av"). The reply runs with the
    // reply's values only when their D-Bus signature is replySignature ("b" for one boolean, "" for none);
    // any other answer goes to the error handler as InvalidReply.
    void invoke(const QString &member, const QVariantList &arguments, const QString &replySignature, Reply reply) const;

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
// The connection has a thread of its own, started by resume(); nothing is sent before that. Calls are sent one
// after another, in the order made, and every reply and error handler runs on that thread (never the main
// thread: hand over to the main queue to touch the interface). Once resumed, a call keeps the connection alive
// until its reply or error handler has run, so the caller need not hold it. A connection never resumed goes
// with the last reference from outside (its own, its proxies'); each call made on it then gets its error
// handler, once, with Disconnected, on a thread of the connection's, and nothing is sent.
class XpcConnection : public std::enable_shared_from_this<XpcConnection> {
public:
    enum Option {
        NoOptions = 0,
        Privileged = 1 << 12, // the system-wide service of that name, not the user's
    };
    using ErrorHandler = XpcRemoteObjectProxy::ErrorHandler;

    static constexpr int kDefaultReplyTimeoutMs = 60000;

    static std::shared_ptr<XpcConnection> initWithMachServiceName(const QString &name, int options);
    ~XpcConnection();
    XpcConnection(const XpcConnection &) = delete;
    XpcConnection &operator=(const XpcConnection &) = delete;

    QString serviceName() const;
    bool isPrivileged() const;
    static QString objectPathForServiceName(const QString &name);

    // How long a call waits for its reply before its error handler gets TimedOut; set before the calls.
    void setReplyTimeout(int milliseconds);
    int replyTimeout() const;

    // Starts the connection's thread and sends what was called so far; again does nothing.
    void resume();

    // A proxy whose calls report "cannot be reached" to the handler.
    XpcRemoteObjectProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);
    // The same, wrapped in a protocol class that is made from a proxy and names the calls of a service.
    template <class Protocol> Protocol remoteObjectProxyWithErrorHandler(ErrorHandler handler)
    {
        return Protocol(remoteObjectProxyWithErrorHandler(std::move(handler)));
    }

    // Whether the caller runs on this connection's thread.
    bool isCurrentThread() const;

    struct Core;

private:
    friend class XpcRemoteObjectProxy;
    XpcConnection(const QString &name, int options);
    void send(std::function<void(bool send)> job);
    std::shared_ptr<Core> m_core;
};

} // namespace platform
