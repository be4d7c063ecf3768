// GLib headers first: Qt's keyword macros (signals, slots) clash with names in GIO's headers.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "platform/security/Keychain.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The Secret Service is spoken to directly over D-Bus (GIO), with libsecret negotiating the transfer
// session and encoding or decoding the secrets. That keeps every call bounded by a time-out and lets us
// decline every prompt the service hands back: libsecret's convenience calls would run such prompts
// (an unlock dialog) and wait for the user.

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kBusName = "org.freedesktop.secrets";
constexpr const char *kServicePath = "/org/freedesktop/secrets";
constexpr const char *kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char *kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char *kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char *kSchemaName = "com.quorvane.GenericPassword";
constexpr const char *kContentType = "application/octet-stream";
constexpr const char *kNoPrompt = "/";

// Upper bound of one D-Bus call to the service, and of all the calls of one operation together.
constexpr int kCallTimeoutMs = 5000;
constexpr auto kOperationBound = std::chrono::milliseconds(kCallTimeoutMs);
// Upper bound of the round trip to the bus daemon that catches up with its signals.
constexpr int kSyncTimeoutMs = 500;
// How long a process waits, in all, for the service to appear on the bus (a slow login).
constexpr auto kStartupWait = std::chrono::milliseconds(2000);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// What became of one call.
enum class Fault {
    None,
    Transport,    // the connection, the service or our session went away: reconnect and try once more
    Unavailable,  // locked, no default collection, timed out
    NoSuchObject, // the item vanished under us
    Refused,      // the service said no
};

struct Error {
    GError *e = nullptr;
    ~Error() { clear(); }
    void clear()
    {
        if (e)
            g_error_free(e);
        e = nullptr;
    }
    GError **out()
    {
        clear();
        return &e;
    }
};

struct Variant {
    GVariant *v = nullptr;
    explicit Variant(GVariant *value = nullptr) : v(value) {}
    ~Variant()
    {
        if (v)
            g_variant_unref(v);
    }
    Variant(const Variant &) = delete;
    Variant &operator=(const Variant &) = delete;
    explicit operator bool() const { return v != nullptr; }
};

struct Value {
    SecretValue *v = nullptr;
    explicit Value(SecretValue *value) : v(value) {}
    ~Value()
    {
        if (v)
            secret_value_unref(v);
    }
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
};

Fault classify(const GError *error)
{
    if (!error)
        return Fault::None;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return Fault::Unavailable;
    gchar *remote = g_dbus_error_get_remote_error(error);
    if (!remote)
        return Fault::Transport; // a local failure: closed connection, no bus
    const std::string name(remote);
    g_free(remote);
    if (name == "org.freedesktop.Secret.Error.IsLocked")
        return Fault::Unavailable;
    if (name == "org.freedesktop.Secret.Error.NoSuchObject" || name == "org.freedesktop.DBus.Error.UnknownObject"
        || name == "org.freedesktop.DBus.Error.UnknownMethod")
        return Fault::NoSuchObject;
    if (name == "org.freedesktop.Secret.Error.NoSession" || name == "org.freedesktop.DBus.Error.ServiceUnknown"
        || name == "org.freedesktop.DBus.Error.NameHasNoOwner" || name == "org.freedesktop.DBus.Error.NoReply"
        || name == "org.freedesktop.DBus.Error.Disconnected")
        return Fault::Transport;
    if (name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.TimedOut")
        return Fault::Unavailable;
    return Fault::Refused;
}

Keychain::Status statusOf(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return Keychain::Status::Success;
    case Fault::NoSuchObject:
        return Keychain::Status::ItemNotFound;
    case Fault::Refused:
        return Keychain::Status::Refused;
    case Fault::Transport:
    case Fault::Unavailable:
        break;
    }
    return Keychain::Status::NotAvailable;
}

// What tells this process that an item may have changed: a filter on the bus connection, run on
// GDBus's own worker thread as each message arrives (no event loop of ours needs to run, and a
// blocked caller does not delay it). It only touches atomics: taking the state's lock there would
// deadlock with a call waiting for its reply on that thread.
struct ChangeWatch {
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> watching{false};
    std::atomic<bool> serviceReplaced{false};
    // The connection the filter sits on, for syncChanges(); its own lock, never held across a call.
    std::mutex busMutex;
    GDBusConnection *bus = nullptr;

    void changed() { count.fetch_add(1, std::memory_order_acq_rel); }
    void setBus(GDBusConnection *connection)
    {
        GDBusConnection *old = nullptr;
        {
            std::lock_guard lock(busMutex);
            old = bus;
            bus = connection ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr;
        }
        if (old)
            g_object_unref(old);
    }
    GDBusConnection *takeBus() // a reference of the caller's own, or null
    {
        std::lock_guard lock(busMutex);
        return bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
    }
};

ChangeWatch &changeWatch()
{
    static ChangeWatch *watch = new ChangeWatch; // never destroyed: the filter may run during exit
    return *watch;
}

bool isChangeSignal(const char *interface, const char *member)
{
    if (std::strcmp(interface, kCollectionInterface) == 0)
        return std::strcmp(member, "ItemCreated") == 0 || std::strcmp(member, "ItemChanged") == 0
            || std::strcmp(member, "ItemDeleted") == 0;
    if (std::strcmp(interface, kServiceInterface) == 0)
        return std::strcmp(member, "CollectionCreated") == 0 || std::strcmp(member, "CollectionChanged") == 0
            || std::strcmp(member, "CollectionDeleted") == 0;
    // Lock state and aliases of the service's objects.
    return std::strcmp(interface, "org.freedesktop.DBus.Properties") == 0
        && std::strcmp(member, "PropertiesChanged") == 0;
}

// A collection's new item list alone: the service announces the item itself (ItemCreated, ItemDeleted)
// before it replies to the writer, and sends the list after the reply, so counting it again would only
// drop a value read in between for nothing.
bool isItemListOnly(GDBusMessage *message)
{
    GVariant *body = g_dbus_message_get_body(message);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)")))
        return false;
    const gchar *interface = nullptr;
    GVariant *changed = nullptr;
    GVariant *invalidated = nullptr;
    g_variant_get(body, "(&s@a{sv}@as)", &interface, &changed, &invalidated);
    GVariant *items = g_variant_lookup_value(changed, "Items", nullptr);
    const bool only = std::strcmp(interface, kCollectionInterface) == 0 && g_variant_n_children(invalidated) == 0
        && g_variant_n_children(changed) == 1 && items;
    if (items)
        g_variant_unref(items);
    g_variant_unref(changed);
    g_variant_unref(invalidated);
    return only;
}

GDBusMessage *watchFilter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
        return message;
    const char *interface = g_dbus_message_get_interface(message);
    const char *member = g_dbus_message_get_member(message);
    if (!interface || !member)
        return message;
    ChangeWatch &watch = changeWatch();
    if (std::strcmp(interface, "org.freedesktop.DBus") == 0 && std::strcmp(member, "NameOwnerChanged") == 0) {
        GVariant *body = g_dbus_message_get_body(message);
        const gchar *name = nullptr;
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
            g_variant_get_child(body, 0, "&s", &name);
            if (name && std::strcmp(name, kBusName) == 0) { // the service went, came or was replaced
                watch.serviceReplaced.store(true);
                watch.changed();
            }
        }
    } else if (isChangeSignal(interface, member) && !isItemListOnly(message)) {
        watch.changed();
    }
    return message;
}

// The match rules that route the change signals to us: anything from the Secret Service's objects
// (whoever owns the name now) and the name's owner changes.
bool addMatches(GDBusConnection *bus)
{
    const std::string service(kBusName);
    const std::string rules[] = {
        "type='signal',interface='" + std::string(kCollectionInterface) + "'",
        "type='signal',interface='" + std::string(kServiceInterface) + "'",
        "type='signal',sender='" + service + "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='"
            + service + "'",
    };
    for (const std::string &rule : rules) {
        Error error;
        GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "AddMatch",
                                                      g_variant_new("(s)", rule.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out());
        if (!reply)
            return false;
        g_variant_unref(reply);
    }
    return true;
}

struct State {
    std::mutex mutex;
    GDBusConnection *bus = nullptr;
    SecretService *service = nullptr;
    guint filter = 0;
    std::optional<Clock::time_point> waitUntil;

    void dropService()
    {
        if (service)
            g_object_unref(service);
        service = nullptr;
    }
    void dropAll()
    {
        dropService();
        if (bus) {
            changeWatch().setBus(nullptr);
            g_dbus_connection_remove_filter(bus, filter);
            g_object_unref(bus);
            // Whatever happened while no connection was open went unseen.
            changeWatch().watching.store(false);
            changeWatch().changed();
        }
        bus = nullptr;
        filter = 0;
    }
};

State &state()
{
    // Never destroyed: GLib objects are not torn down during static destruction.
    static State *s = new State;
    return *s;
}

// A session bus that exists. No address and no socket at the usual place means none: we do not let
// GIO autolaunch a bus that would outlive us.
bool sessionBusConfigured()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QLatin1String("/bus"));
}

GDBusConnection *sessionBus(State &s)
{
    if (s.bus && g_dbus_connection_is_closed(s.bus))
        s.dropAll();
    if (s.bus)
        return s.bus;
    if (!sessionBusConfigured())
        return nullptr;
    Error error;
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!s.bus)
        return nullptr;
    g_dbus_connection_set_exit_on_close(s.bus, FALSE); // the bus going away must not end the process
    // The filter first, then the rules: a change announced once the rules are in place is seen.
    s.filter = g_dbus_connection_add_filter(s.bus, watchFilter, nullptr, nullptr);
    changeWatch().setBus(s.bus);
    if (addMatches(s.bus))
        changeWatch().watching.store(true);
    return s.bus;
}

GVariant *callBus(GDBusConnection *bus, const char *method, GVariant *parameters, const char *replyType)
{
    Error error;
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                       kCallTimeoutMs, nullptr, error.out());
}

// The service is running, or the bus can start it on demand.
bool serviceReachable(GDBusConnection *bus)
{
    Variant owned(callBus(bus, "NameHasOwner", g_variant_new("(s)", kBusName), "(b)"));
    if (!owned)
        return false;
    gboolean hasOwner = FALSE;
    g_variant_get(owned.v, "(b)", &hasOwner);
    if (hasOwner)
        return true;
    Variant names(callBus(bus, "ListActivatableNames", nullptr, "(as)"));
    if (!names)
        return false;
    GVariantIter *iter = nullptr;
    const gchar *name = nullptr;
    bool found = false;
    g_variant_get(names.v, "(as)", &iter);
    while (!found && g_variant_iter_next(iter, "&s", &name))
        found = std::strcmp(name, kBusName) == 0;
    g_variant_iter_free(iter);
    return found;
}

SecretService *ensureService(State &s)
{
    GDBusConnection *bus = sessionBus(s);
    if (!bus)
        return nullptr;
    if (changeWatch().serviceReplaced.exchange(false))
        s.dropService(); // our transfer session belonged to the service that went
    if (s.service)
        return s.service;
    // At login the service may not be on the bus yet. Each process waits for it once, briefly; after
    // that a missing service answers at once (and is picked up when it shows up later).
    if (!s.waitUntil)
        s.waitUntil = Clock::now() + kStartupWait;
    while (!serviceReachable(bus)) {
        const auto now = Clock::now();
        if (now >= *s.waitUntil || g_dbus_connection_is_closed(bus))
            return nullptr;
        std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, *s.waitUntil - now));
    }
    Error error;
    s.service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
                                         error.out());
    return s.service;
}

// One operation against the service, with the connection state it needs.
class Session {
public:
    Session(GDBusConnection *bus, SecretService *service, Clock::time_point deadline)
        : m_bus(bus), m_service(service), m_deadline(deadline)
    {
    }

    GVariant *call(const char *path, const char *interface, const char *method, GVariant *parameters,
                   const char *replyType, Fault &fault) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        if (left <= 0) {
            if (parameters)
                g_variant_unref(g_variant_ref_sink(parameters));
            fault = Fault::Unavailable;
            return nullptr;
        }
        Error error;
        GVariant *reply = g_dbus_connection_call_sync(m_bus, kBusName, path, interface, method, parameters,
                                                      replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, int(std::min<long long>(left, kCallTimeoutMs)),
                                                      nullptr, error.out());
        fault = classify(error.e);
        return reply;
    }

    // Path of the unlocked default collection; empty with a fault when there is none or it is locked.
    std::string defaultCollection(Fault &fault) const
    {
        std::string collection = findDefaultCollection(fault);
        if (collection.empty() && fault != Fault::Transport)
            fault = Fault::Unavailable;
        return collection;
    }

    // Items of the collection that carry our attributes.
    std::vector<std::string> search(const std::string &collection, const QByteArray &service,
                                    const QByteArray &account, Fault &fault) const
    {
        std::vector<std::string> paths = findItems(collection, service, account, fault);
        if (fault == Fault::NoSuchObject || fault == Fault::Refused)
            fault = Fault::Unavailable;
        return paths;
    }

    std::string findDefaultCollection(Fault &fault) const
    {
        Variant alias(call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)", fault));
        if (!alias)
            return {};
        const gchar *path = nullptr;
        g_variant_get(alias.v, "(&o)", &path);
        std::string collection(path);
        if (collection == kNoPrompt) {
            fault = Fault::Unavailable;
            return {};
        }
        Variant locked(call(collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kCollectionInterface, "Locked"), "(v)", fault));
        if (!locked)
            return {};
        GVariant *inner = nullptr;
        g_variant_get(locked.v, "(v)", &inner);
        const bool isLocked = !g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(inner);
        g_variant_unref(inner);
        if (isLocked) {
            fault = Fault::Unavailable;
            return {};
        }
        return collection;
    }

    static GVariant *attributes(const QByteArray &service, const QByteArray &account)
    {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&builder, "{ss}", "service", service.constData());
        g_variant_builder_add(&builder, "{ss}", "account", account.constData());
        g_variant_builder_add(&builder, "{ss}", "xdg:schema", kSchemaName);
        return g_variant_builder_end(&builder);
    }

    std::vector<std::string> findItems(const std::string &collection, const QByteArray &service,
                                       const QByteArray &account, Fault &fault) const
    {
        std::vector<std::string> paths;
        Variant found(call(collection.c_str(), kCollectionInterface, "SearchItems",
                           g_variant_new("(@a{ss})", attributes(service, account)), "(ao)", fault));
        if (!found)
            return paths;
        GVariantIter *iter = nullptr;
        const gchar *path = nullptr;
        g_variant_get(found.v, "(ao)", &iter);
        while (g_variant_iter_next(iter, "&o", &path))
            paths.emplace_back(path);
        g_variant_iter_free(iter);
        return paths;
    }

    std::optional<QByteArray> secret(const std::string &item, Fault &fault) const
    {
        const gchar *session = secret_service_get_session_dbus_path(m_service);
        if (!session) {
            fault = Fault::Transport;
            return std::nullopt;
        }
        Variant reply(call(item.c_str(), kItemInterface, "GetSecret", g_variant_new("(o)", session), "((oayays))", fault));
        if (!reply)
            return std::nullopt;
        Variant encoded(g_variant_get_child_value(reply.v, 0));
        Value value(secret_service_decode_dbus_secret(m_service, encoded.v));
        if (!value.v) {
            fault = Fault::Transport; // our session no longer matches the service's
            return std::nullopt;
        }
        gsize length = 0;
        const gchar *bytes = secret_value_get(value.v, &length);
        return QByteArray(bytes ? bytes : "", qsizetype(length));
    }

    // The secret in transfer form (floating), or null when our session is gone.
    GVariant *encode(const QByteArray &data) const
    {
        Value value(secret_value_new(data.isEmpty() ? "" : data.constData(), gssize(data.size()), kContentType));
        return secret_service_encode_dbus_secret(m_service, value.v);
    }

    Fault create(const std::string &collection, const QByteArray &service, const QByteArray &account,
                 const QByteArray &data) const
    {
        GVariant *encoded = encode(data);
        if (!encoded)
            return Fault::Transport;
        const QByteArray label = account + " (" + service + ")";
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string(label.constData()));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              attributes(service, account));
        Fault fault = Fault::None;
        Variant reply(call(collection.c_str(), kCollectionInterface, "CreateItem",
                           g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), encoded, FALSE),
                           "(oo)", fault));
        if (!reply)
            return fault == Fault::NoSuchObject ? Fault::Unavailable : fault;
        const gchar *item = nullptr;
        const gchar *prompt = nullptr;
        g_variant_get(reply.v, "(&o&o)", &item, &prompt);
        // A service that wants the user to confirm is declined: we never wait on a prompt.
        return std::strcmp(prompt, kNoPrompt) == 0 ? Fault::None : Fault::Refused;
    }

    Fault setSecret(const std::string &item, const QByteArray &data) const
    {
        GVariant *encoded = encode(data);
        if (!encoded)
            return Fault::Transport;
        Fault fault = Fault::None;
        Variant reply(call(item.c_str(), kItemInterface, "SetSecret", g_variant_new("(@(oayays))", encoded), "()", fault));
        return fault;
    }

    Fault remove(const std::string &item) const
    {
        Fault fault = Fault::None;
        Variant reply(call(item.c_str(), kItemInterface, "Delete", nullptr, "(o)", fault));
        if (!reply)
            return fault == Fault::NoSuchObject ? Fault::None : fault;
        const gchar *prompt = nullptr;
        g_variant_get(reply.v, "(&o)", &prompt);
        return std::strcmp(prompt, kNoPrompt) == 0 ? Fault::None : Fault::Refused;
    }

private:
    GDBusConnection *m_bus;
    SecretService *m_service;
    Clock::time_point m_deadline;
};

// Runs one operation under the lock; when the connection or our session turned out to be stale,
// reconnects and runs it once more.
template <typename Op>
Keychain::Status withSession(Op &&op)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    std::optional<Clock::time_point> deadline; // from the first call on: the start-up wait is apart
    for (int attempt = 0; attempt < 2; ++attempt) {
        SecretService *service = ensureService(s);
        if (!service)
            return Keychain::Status::NotAvailable;
        if (!deadline)
            deadline = Clock::now() + kOperationBound;
        Fault fault = Fault::None;
        const Keychain::Status status = op(Session(s.bus, service, *deadline), fault);
        if (fault != Fault::Transport)
            return status;
        s.dropService();
        if (s.bus && g_dbus_connection_is_closed(s.bus))
            s.dropAll();
    }
    return Keychain::Status::NotAvailable;
}

// The items of the default collection that hold one service and account.
struct Match {
    const std::string &collection;
    const std::vector<std::string> &items;
    const QByteArray &service;
    const QByteArray &account;
};

// Runs one operation on the items that hold this service and account, under withSession().
template <typename Op>
Keychain::Status withItems(const QString &service, const QString &account, Op &&op)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    return withSession([&](const Session &session, Fault &fault) {
        const std::string collection = session.defaultCollection(fault);
        if (collection.empty())
            return statusOf(fault);
        const std::vector<std::string> items = session.search(collection, s, a, fault);
        if (fault != Fault::None)
            return statusOf(fault);
        return op(session, Match{collection, items, s, a}, fault);
    });
}

} // namespace

std::optional<QByteArray> Keychain::read(const QString &service, const QString &account, Status *status)
{
    std::optional<QByteArray> result;
    const Status st = withItems(service, account, [&](const Session &session, const Match &match, Fault &fault) {
        result.reset();
        for (const std::string &item : match.items) {
            result = session.secret(item, fault);
            if (result)
                return Status::Success;
            if (fault != Fault::NoSuchObject) // an item deleted meanwhile: try the next one
                return statusOf(fault == Fault::Refused ? Fault::Unavailable : fault);
        }
        fault = Fault::None;
        return Status::ItemNotFound;
    });
    if (st != Status::Success)
        result.reset();
    if (status)
        *status = st;
    return result;
}

Keychain::Status Keychain::add(const QString &service, const QString &account, const QByteArray &secret)
{
    const auto changed = qScopeGuard([] { changeWatch().changed(); });
    return withItems(service, account, [&](const Session &session, const Match &match, Fault &fault) {
        if (!match.items.empty())
            return Status::DuplicateItem;
        fault = session.create(match.collection, match.service, match.account, secret);
        return statusOf(fault);
    });
}

Keychain::Status Keychain::update(const QString &service, const QString &account, const QByteArray &secret)
{
    const auto changed = qScopeGuard([] { changeWatch().changed(); });
    return withItems(service, account, [&](const Session &session, const Match &match, Fault &fault) {
        bool updated = false;
        for (const std::string &item : match.items) {
            fault = session.setSecret(item, secret);
            if (fault == Fault::NoSuchObject)
                continue;
            if (fault != Fault::None)
                return statusOf(fault);
            updated = true;
        }
        fault = Fault::None;
        return updated ? Status::Success : Status::ItemNotFound;
    });
}

Keychain::Status Keychain::remove(const QString &service, const QString &account)
{
    const auto changed = qScopeGuard([] { changeWatch().changed(); });
    return withItems(service, account, [&](const Session &session, const Match &match, Fault &fault) {
        for (const std::string &item : match.items) {
            fault = session.remove(item);
            if (fault != Fault::None)
                return statusOf(fault);
        }
        return Status::Success;
    });
}

std::optional<std::uint64_t> Keychain::changeCount()
{
    const ChangeWatch &watch = changeWatch();
    if (!watch.watching.load())
        return std::nullopt;
    return watch.count.load(std::memory_order_acquire);
}

bool Keychain::syncChanges()
{
    if (!changeWatch().watching.load())
        return false;
    GDBusConnection *bus = changeWatch().takeBus();
    if (!bus)
        return false;
    const auto release = qScopeGuard([bus] { g_object_unref(bus); });
    if (g_dbus_connection_is_closed(bus))
        return false;
    // The bus hands us each signal before any reply it sends us later, and the filter counts messages in
    // the order they arrive: once this reply is in, so is every change announced before the call.
    Error error;
    Variant reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, kSyncTimeoutMs, nullptr, error.out()));
    return bool(reply) && changeWatch().watching.load();
}

bool Keychain::watchChanges()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.bus && g_dbus_connection_is_closed(s.bus))
        s.dropAll();
    if (!sessionBus(s))
        return false;
    // A connection whose rules could not be set up tries again.
    if (!changeWatch().watching.load() && addMatches(s.bus))
        changeWatch().watching.store(true);
    return changeWatch().watching.load();
}

} // namespace platform
