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

// The text of a name: an old value wins (moved on the main thread), else the item's bytes as UTF-8.
// `fromItem` tells an answer of the keychain; `definite` one that is not a keychain that could not be read.
std::optional<QString> readString(const QString &key, bool *fromItem, bool *definite)
{
    if (const auto old = oldValue(key, QMetaType::QString)) {
        const QString text = old->toString();
        moveIfOnMainThread(key, text.toUtf8());
        return text;
    }
    *fromItem = true;
    Keychain::Status status = Keychain::Status::Success;
    const std::optional<QByteArray> bytes = Keychain::read(service(), key, &status);
    *definite = status == Keychain::Status::Success || status == Keychain::Status::ItemNotFound;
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

// The account tokens, as last read from the keychain, each with the change mark it was read under.
// Good while the mark stays; an answer of an old value or of an unreadable keychain is not kept.
struct Kept {
    std::optional<std::uint64_t> mark;
    std::optional<QString> text;
};

struct KeptStrings {
    std::mutex mutex;
    Kept token;
    Kept teacherToken;
};

KeptStrings &keptStrings()
{
    static KeptStrings *kept = new KeptStrings; // never destroyed: readers may run during exit
    return *kept;
}

bool isKeptName(const QString &key)
{
    return key == QLatin1String("token") || key == QLatin1String("teacherToken");
}

Kept &slot(KeptStrings &kept, const QString &key)
{
    return key == QLatin1String("token") ? kept.token : kept.teacherToken;
}

void keep(const QString &key, std::optional<std::uint64_t> mark, const std::optional<QString> &text)
{
    KeptStrings &kept = keptStrings();
    std::lock_guard lock(kept.mutex);
    slot(kept, key) = Kept{mark, text};
}

enum class Catchup { None, Sync };

// The kept text when its mark is still the current one. With Sync, first catches up with the changes
// the keyring announced before now (a round trip to the bus daemon, not to the keyring).
std::optional<std::optional<QString>> lookUpKept(const QString &key, Catchup catchup)
{
    if (!isKeptName(key))
        return std::nullopt;
    Kept entry;
    {
        KeptStrings &kept = keptStrings();
        std::lock_guard lock(kept.mutex);
        entry = slot(kept, key);
    }
    if (!entry.mark || entry.mark != QVTokenStore::changeMark())
        return std::nullopt;
    if (catchup == Catchup::Sync && (!Keychain::syncChanges() || entry.mark != QVTokenStore::changeMark()))
        return std::nullopt;
    return entry.text;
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
    const bool keepable = isKeptName(key);
    if (keepable) {
        if (const std::optional<std::optional<QString>> kept = lookUpKept(key, Catchup::Sync))
            return *kept;
        followChanges();
    }
    const std::optional<std::uint64_t> before = keepable ? changeMark() : std::nullopt;
    bool fromItem = false;
    bool definite = true;
    std::optional<QString> text = readString(key, &fromItem, &definite);
    if (readable)
        *readable = definite;
    // Kept only when nothing moved during the read, so a write that raced with it is not hidden.
    if (fromItem && definite && before && before == changeMark())
        keep(key, before, text);
    return text;
}

std::optional<std::optional<QString>> QVTokenStore::keptString(const QString &key)
{
    return lookUpKept(key, Catchup::None);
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
