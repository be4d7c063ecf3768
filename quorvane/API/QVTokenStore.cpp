#include "API/QVTokenStore.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"

#include <QMetaType>
#include <QStringDecoder>
#include <QVariant>
#include <atomic>
#include <mutex>

using platform::Keychain;

namespace {

QString service()
{
    return platform::Bundle::main().bundleIdentifier();
}

// Update the item, or add it when there is none. A refused write deletes the item, so that the name
// reads as absent rather than as a stale value.
bool storeItem(const QString &key, const QByteArray &bytes)
{
    const QString svc = service();
    Keychain::Status status = Keychain::update(svc, key, bytes);
    if (status == Keychain::Status::ItemNotFound) {
        status = Keychain::add(svc, key, bytes);
        if (status == Keychain::Status::DuplicateItem) // added by someone else meanwhile
            status = Keychain::update(svc, key, bytes);
    }
    if (status == Keychain::Status::Success)
        return true;
    Keychain::remove(svc, key);
    return false;
}

// Removals post the user-defaults change notification, so only a name that is there is removed.
void removeOldValue(const QString &key)
{
    platform::UserDefaults &defaults = platform::UserDefaults::standard();
    if (defaults.contains(key))
        defaults.remove(key);
}

// An old value of the given kind under the name; other kinds count as absent.
std::optional<QVariant> oldValue(const QString &key, QMetaType::Type kind)
{
    const QVariant value = platform::UserDefaults::standard().object(key);
    if (value.isValid() && value.typeId() == kind)
        return value;
    return std::nullopt;
}

// Old values are moved into the keychain by main-thread reads only; a failed move leaves the value
// where it is, and the next read finds it again.
void moveIfOnMainThread(const QString &key, const QByteArray &bytes)
{
    if (platform::dispatch::isMainThread() && storeItem(key, bytes)) {
        removeOldValue(key);
    }
}

void write(const std::optional<QByteArray> &bytes, const QString &key)
{
    if (bytes)
        storeItem(key, *bytes);
    else
        Keychain::remove(service(), key);
    removeOldValue(key);
}

// User-defaults changes, counted from the first followChanges() on: an old value there wins over the item.
struct DefaultsChanges {
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> counting{false};
    std::once_flag observing;
};

DefaultsChanges &defaultsChanges()
{
    static DefaultsChanges *changes = new DefaultsChanges; // never destroyed, like the observer
    return *changes;
}

} // namespace

std::optional<QString> QVTokenStore::stringForKey(const QString &key)
{
    return stringForKey(key, nullptr);
}

std::optional<QString> QVTokenStore::stringForKey(const QString &key, bool *readable)
{
    if (readable)
        *readable = true;
    if (const auto old = oldValue(key, QMetaType::QString)) {
        const QString text = old->toString();
        moveIfOnMainThread(key, text.toUtf8());
        return text;
    }
    Keychain::Status status = Keychain::Status::Success;
    const std::optional<QByteArray> bytes = Keychain::read(service(), key, &status);
    if (readable)
        *readable = status == Keychain::Status::Success || status == Keychain::Status::ItemNotFound;
    if (!bytes)
        return std::nullopt;
    // Exact bytes: a leading byte-order mark is kept, and a cut-off sequence is an error.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void QVTokenStore::setString(const std::optional<QString> &value, const QString &key)
{
    write(value ? std::optional<QByteArray>(value->toUtf8()) : std::nullopt, key);
}

std::optional<QByteArray> QVTokenStore::dataForKey(const QString &key)
{
    if (const auto old = oldValue(key, QMetaType::QByteArray)) {
        const QByteArray data = old->toByteArray();
        moveIfOnMainThread(key, data);
        return data;
    }
    return Keychain::read(service(), key);
}

void QVTokenStore::setData(const std::optional<QByteArray> &value, const QString &key)
{
    write(value, key);
}

void QVTokenStore::removeValueForKey(const QString &key)
{
    Keychain::remove(service(), key);
    removeOldValue(key);
}

std::optional<std::uint64_t> QVTokenStore::changeMark()
{
    const DefaultsChanges &defaults = defaultsChanges();
    const std::optional<std::uint64_t> keychain = Keychain::changeCount();
    if (!keychain || !defaults.counting.load())
        return std::nullopt;
    // Both counts only grow, so their sum moves whenever either does.
    return *keychain + defaults.count.load(std::memory_order_acquire);
}

bool QVTokenStore::followChanges()
{
    DefaultsChanges &defaults = defaultsChanges();
    std::call_once(defaults.observing, [&defaults] {
        platform::NotificationCenter::defaultCenter().addObserver(
            platform::UserDefaultsDidChangeNotification,
            [&defaults](const platform::Notification &) { defaults.count.fetch_add(1, std::memory_order_acq_rel); });
        defaults.counting.store(true);
    });
    return Keychain::watchChanges();
}
