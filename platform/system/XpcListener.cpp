/*
 * Takes a service name on D-Bus and answers the method calls made to it through a handler.
 * resume() opens a bus connection of the listener's own, registers a virtual object and then
 * claims the name. From then on Qt passes each call to the object, which turns the arguments into
 * plain values, asks the bus for the caller's user id and sends back the handler's values or an
 * error. The handler and the introspection text live in that object, so they are best set before
 * resume().
 */
#include "platform/system/XpcListener.h"

#include "platform/system/XpcConnection.h"

#include <QAtomicInt>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QVariantMap>
#include <utility>

namespace platform {

namespace {

// Bounds the recursion over nested arguments, whose depth the caller chooses. Containers and
// variants each count: an array at depth 0 has elements at 1, and an array wrapped in a variant
// there has its elements at 3.
constexpr int kMaxDepth = 64;

QVariant plainValue(const QVariant &value, int depth);

// Reads the argument with a moving cursor: each asVariant() takes the next element, and every
// begin call needs its matching end call.
QVariant plainArgument(const QDBusArgument &argument, int depth)
{
    switch (argument.currentType()) {
    case QDBusArgument::MapType: {
        QVariantMap map;
        argument.beginMap();
        while (!argument.atEnd()) {
            argument.beginMapEntry();
            // The key must be read before the value, in the order they are stored.
            const QVariant key = plainValue(argument.asVariant(), depth + 1);
            const QVariant item = plainValue(argument.asVariant(), depth + 1);
            argument.endMapEntry();
            // Keys become text, so an integer key 1 is found under "1"; when two keys give the
            // same text, the later entry wins.
            map.insert(key.toString(), item);
        }
        argument.endMap();
        return map;
    }
    case QDBusArgument::ArrayType: {
        QVariantList list;
        argument.beginArray();
        while (!argument.atEnd())
            list.append(plainValue(argument.asVariant(), depth + 1));
        argument.endArray();
        return list;
    }
    // A structure becomes a list just like an array; the handler can tell them apart only by the
    // request's signature.
    case QDBusArgument::StructureType: {
        QVariantList list;
        argument.beginStructure();
        while (!argument.atEnd())
            list.append(plainValue(argument.asVariant(), depth + 1));
        argument.endStructure();
        return list;
    }
    case QDBusArgument::BasicType:
    case QDBusArgument::VariantType:
        return plainValue(argument.asVariant(), depth + 1);
    default:
        return {};
    }
}

// D-Bus values as plain ones: variants unwrapped, containers as QVariantMap and QVariantList. Object paths and
// signatures keep their own types, so they are never taken for text, and so does a variant held in a variant
// (it stays a QDBusVariant), so that it is never taken for the value it wraps.
QVariant plainValue(const QVariant &value, int depth)
{
    // A value nested too deeply becomes an invalid QVariant; the rest of the request is still
    // converted and handled.
    if (depth > kMaxDepth)
        return {};
    if (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        const QVariant inner = value.value<QDBusVariant>().variant();
        // A variant holding 5 gives 5, while a variant holding a variant of 5 is returned with
        // both layers intact.
        if (inner.metaType() == QMetaType::fromType<QDBusVariant>())
            return value;
        return plainValue(inner, depth + 1);
    }
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        return plainArgument(value.value<QDBusArgument>(), depth);
    return value;
}

} // namespace

// Qt keeps only a plain pointer to this object, so the listener must unregister it before it is
// destroyed.
class XpcListener::Object : public QDBusVirtualObject {
public:
    QString name;
    QString path;
    QString methodsXml;
    Handler handler;

    QString introspect(const QString &objectPath) const override
    {
        // Only the service's own path is described; other paths give an empty text.
        if (objectPath != path)
            return {};
        return QStringLiteral("<interface name=\"%1\">%2</interface>").arg(name, methodsXml);
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.type() != QDBusMessage::MethodCallMessage)
            return false;
        // D-Bus lets a caller leave the interface out, so an empty one is accepted. For other
        // interfaces, false leaves the message to Qt.
        if (message.interface() != name && !message.interface().isEmpty())
            return false;
        Request request;
        request.member = message.member();
        request.signature = message.signature();
        request.sender = message.service();
        for (const QVariant &argument : message.arguments())
            request.arguments.append(plainValue(argument, 0));
        if (QDBusConnectionInterface *bus = connection.interface()) {
            // A blocking question to the bus for each request. If it fails, for example because
            // the caller has already left, senderUid stays empty rather than 0, which would mean
            // root; the handler has to deal with that case.
            const QDBusReply<uint> uid = bus->serviceUid(request.sender);
            if (uid.isValid())
                request.senderUid = uid.value();
        }
        // An empty list is a successful reply without values; nullopt, or no handler at all, is
        // answered with UnknownMethod.
        const std::optional<QVariantList> values = handler ? handler(request) : std::nullopt;
        if (!values) {
            connection.send(message.createErrorReply(
                QDBusError::UnknownMethod, QStringLiteral("%1 has no method %2").arg(name, request.member)));
            return true;
        }
        connection.send(message.createReply(*values));
        return true;
    }
};

std::unique_ptr<XpcListener> XpcListener::initWithMachServiceName(const QString &name, int options)
{
    return std::unique_ptr<XpcListener>(new XpcListener(name, options));
}

XpcListener::XpcListener(const QString &name, int options)
    : m_name(name), m_privileged((options & XpcConnection::Privileged) != 0), m_object(std::make_unique<Object>())
{
    static QAtomicInt serial;
    // connectToBus() returns the existing connection when a name is reused, so each listener needs
    // its own: "xpc-listener-0", then "xpc-listener-1". The destructor can then disconnect without
    // affecting other users of the bus.
    m_connectionName = QStringLiteral("xpc-listener-%1").arg(serial.fetchAndAddRelaxed(1));
    m_object->name = name;
    m_object->path = XpcConnection::objectPathForServiceName(name);
}

XpcListener::~XpcListener()
{
    QDBusConnection bus(m_connectionName);
    // Not connected when resume() was never called or could not reach the bus. Otherwise the
    // object is unregistered first, while m_object still exists; disconnecting then gives up the
    // service name.
    if (bus.isConnected())
        bus.unregisterObject(m_object->path);
    QDBusConnection::disconnectFromBus(m_connectionName);
}

void XpcListener::setHandler(Handler handler)
{
    m_object->handler = std::move(handler);
}

void XpcListener::setIntrospectionMethods(const QString &methodsXml)
{
    m_object->methodsXml = methodsXml;
}

// Steps completed before a failure are not undone here; the destructor does that. The reason may
// be null when the caller does not want the text.
bool XpcListener::resume(QString *reason)
{
    const auto failed = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return false;
    };
    QDBusConnection bus = QDBusConnection::connectToBus(
        m_privileged ? QDBusConnection::SystemBus : QDBusConnection::SessionBus, m_connectionName);
    if (!bus.isConnected())
        return failed(QStringLiteral("the %1 bus cannot be reached: %2")
                          .arg(m_privileged ? QStringLiteral("system") : QStringLiteral("session"),
                               bus.lastError().message()));
    // The object is registered before the name is claimed, so a caller that sees the name finds
    // the object in place. SingleNode covers this exact path and not the paths below it.
    if (!bus.registerVirtualObject(m_object->path, m_object.get(), QDBusConnection::SingleNode))
        return failed(QStringLiteral("the object %1 cannot be registered").arg(m_object->path));
    QDBusConnectionInterface *interface = bus.interface();
    if (!interface)
        return failed(QStringLiteral("the bus has no interface"));
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned = interface->registerService(
        m_name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    // An invalid reply means the request itself failed, for instance by the bus's policy; a valid
    // one can still say that the name was not obtained, which the next test catches.
    if (!owned.isValid())
        return failed(QStringLiteral("the name %1 cannot be taken: %2").arg(m_name, owned.error().message()));
    if (owned.value() != QDBusConnectionInterface::ServiceRegistered)
        return failed(QStringLiteral("the name %1 is owned by another process").arg(m_name));
    return true;
}

} // namespace platform
