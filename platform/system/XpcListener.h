#pragma once

#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// The serving end of a helper service (see XpcConnection): it takes the service name on the bus (the system bus
// with XpcConnection::Privileged, else the session bus) and answers the method calls of the interface of the
// same name on the object XpcConnection::objectPathForServiceName(name). Requests are handled one at a time on
// the thread that called resume(), which runs an event loop (the main thread of the service). Main thread only.
class XpcListener {
public:
    struct Request {
        QString member;
        QString signature;      // the D-Bus signature of the arguments, e.g. "a{sv}"
        QVariantList arguments; // as plain values: dictionaries as QVariantMap, arrays as QVariantList
        QString sender;         // the caller's unique bus name
        std::optional<uint> senderUid;
    };
    // The reply's values (each one D-Bus value), or nothing to refuse a member that is not part of the protocol.
    using Handler = std::function<std::optional<QVariantList>(const Request &request)>;

    static std::unique_ptr<XpcListener> initWithMachServiceName(const QString &name, int options);
    ~XpcListener();
    XpcListener(const XpcListener &) = delete;
    XpcListener &operator=(const XpcListener &) = delete;

    QString serviceName() const { return m_name; }
    bool isPrivileged() const { return m_privileged; }

    void setHandler(Handler handler);
    // The methods of the interface for introspection: the <method> elements of its D-Bus introspection XML.
    void setIntrospectionMethods(const QString &methodsXml);

    // Registers the object and takes the name (neither queued nor giving way to another owner). False, with the
    // reason, when the bus cannot be reached, the name is owned by another process or the bus's policy refuses.
    bool resume(QString *reason);

    class Object;

private:
    XpcListener(const QString &name, int options);
    QString m_name;
    bool m_privileged = false;
    QString m_connectionName;
    std::unique_ptr<Object> m_object;
};

} // namespace platform
