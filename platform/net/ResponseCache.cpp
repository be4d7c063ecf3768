/*
 * Keeps values by key until they expire, in a size-limited memory table and in one CBOR file per
 * key. Changes take effect in memory under m_mutex, while the matching disk work is queued on
 * m_queue. A lookup tries memory first, then m_pending, which stands for disk work still queued,
 * and last the file itself, read on the caller's thread. Because that read happens without the
 * lock, m_generation tells whether the cache changed meanwhile. Stale or damaged files are deleted
 * on the queue, after a second check there.
 */
#include "platform/net/ResponseCache.h"

#include "platform/foundation/Log.h"

#include <QCborMap>
#include <QCborStreamReader>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cmath>
#include <limits>

namespace platform::net {

namespace {

// Entry file: a CBOR map
//   "format": 1, "key": text, "expires": ms since the epoch (UTC),
//   "value": the CBOR encoding of the value (bytes), "digest": SHA-256 of those bytes.
constexpr qint64 kFormat = 1;
const QString kSuffix = QStringLiteral(".qvc");
constexpr qint64 kMaxFileSize = 256LL * 1024 * 1024;

// Any key, whatever its length or characters, becomes 64 hex digits, so a slash in a key cannot
// alter the path.
QString hashName(const QString &key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Decodes exactly one CBOR item that fills the whole buffer.
std::optional<QCborValue> decodeWhole(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    // The offset check rejects trailing bytes: for the two bytes 01 02 the reader stops at offset
    // 1 of 2, so nothing is returned.
    QCborStreamReader reader(bytes);
    QCborValue value = QCborValue::fromCbor(reader);
    if (reader.lastError() != QCborError::NoError || reader.currentOffset() != bytes.size())
        return std::nullopt;
    return value;
}

// The value is nested as a byte string, not as a CBOR item, so the digest covers exact bytes and
// can be checked before they are decoded.
QByteArray encodeFile(const QString &key, qint64 expiresMs, const QByteArray &valueBytes)
{
    QCborMap map;
    map.insert(QStringLiteral("format"), kFormat);
    map.insert(QStringLiteral("key"), key);
    map.insert(QStringLiteral("expires"), expiresMs);
    map.insert(QStringLiteral("value"), valueBytes);
    map.insert(QStringLiteral("digest"), QCryptographicHash::hash(valueBytes, QCryptographicHash::Sha256));
    return map.toCborValue().toCbor();
}

} // namespace

ResponseCache::ResponseCache(const QString &directory, Clock clock, Limits limits)
    : m_directory(QDir::cleanPath(directory)), m_limits(limits), m_clock(std::move(clock))
{
    // Queued so that construction does not wait for the folder scan.
    m_queue.async([this] { sweepExpired(); });
}

ResponseCache::~ResponseCache()
{
    // The queued lambdas capture this, so they must have run before the members go away.
    waitForPendingWrites();
}

ResponseCache &ResponseCache::shared()
{
    static ResponseCache instance(defaultDirectory());
    return instance;
}

// A non-empty QV_CACHE_DIR wins and is used as given, without the subfolder added below.
QString ResponseCache::defaultDirectory()
{
    const QString overridden = qEnvironmentVariable("QV_CACHE_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.cache");
    return QDir::cleanPath(base + QStringLiteral("/quorvane/responses"));
}

QString ResponseCache::filePathForKey(const QString &key) const
{
    return m_directory + QLatin1Char('/') + hashName(key) + kSuffix;
}

// The caller holds m_mutex, since setClock may replace m_clock from another thread. An empty clock
// means system time.
qint64 ResponseCache::nowMsLocked() const
{
    return m_clock ? m_clock().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
}

void ResponseCache::setClock(Clock clock)
{
    std::lock_guard lock(m_mutex);
    m_clock = std::move(clock);
}

void ResponseCache::setObject(const QString &key, const QCborValue &value, double timeoutSeconds)
{
    // Written as a negation so that NaN is caught along with zero and negative timeouts; all of
    // them remove the key.
    if (!(timeoutSeconds > 0)) {
        remove(key);
        return;
    }
    QByteArray valueBytes = value.toCbor();
    // The cost is the encoded size plus two bytes per UTF-16 unit of the key: 100 bytes under a
    // 10-character key cost 120.
    Entry entry{value, 0, qint64(valueBytes.size()) + qint64(key.size()) * 2};
    quint64 sequence = 0;
    {
        std::lock_guard lock(m_mutex);
        const qint64 now = nowMsLocked();
        // Rounding up keeps a tiny timeout from becoming zero: 0.0004 s gives 1 ms. A huge or
        // infinite timeout is capped at the largest qint64, because the sum, or the conversion
        // from double, would overflow.
        const double ms = std::ceil(timeoutSeconds * 1000.0);
        const double room = double(std::numeric_limits<qint64>::max()) - double(now);
        entry.expiresMs = ms >= room ? std::numeric_limits<qint64>::max() : now + qint64(ms);
        ++m_generation;
        sequence = ++m_sequence;
        insertInMemoryLocked(key, entry);
        // Until the file is written, lookups that miss in memory find the new value here instead
        // of the old file.
        m_pending.insert(key, Pending{sequence, entry});
    }
    m_queue.async([this, key, sequence, expires = entry.expiresMs, valueBytes = std::move(valueBytes)] {
        const QString path = filePathForKey(key);
        QByteArray fileBytes = encodeFile(key, expires, valueBytes);
        QString error;
        if (!QFileInfo(m_directory).isDir()) {
            // A folder made here is the user's own; one that exists already keeps its permissions.
            if (QDir().mkpath(m_directory))
                QFile::setPermissions(m_directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        if (!QFileInfo(m_directory).isDir()) {
            error = QStringLiteral("cannot create the folder");
        } else {
            // QSaveFile writes to a temporary file and renames it on commit, so a concurrent
            // reader sees the old file or the complete new one, not a partial one.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(fileBytes) != fileBytes.size() || !file.commit())
                error = file.errorString();
        }
        if (!error.isEmpty())
            platform::log(QStringLiteral("Response cache: cannot write %1: %2").arg(path, error));
        finishPending(key, sequence);
    });
}

std::optional<QCborValue> ResponseCache::objectForKey(const QString &key)
{
    qint64 now = 0;
    quint64 generation = 0;
    {
        std::lock_guard lock(m_mutex);
        now = nowMsLocked();
        auto found = m_memory.find(key);
        if (found != m_memory.end()) {
            // An entry whose expiry equals now already counts as expired, as in readFile.
            if (found->entry.expiresMs > now) {
                // splice moves the node without invalidating iterators, so the one stored in the
                // item stays good.
                m_lru.splice(m_lru.begin(), m_lru, found->lru);
                return found->entry.value;
            }
            eraseFromMemoryLocked(key);
        }
        // Pending state overrides the disk: a pending entry without a value is a queued removal,
        // and its file may still exist.
        auto pending = m_pending.constFind(key);
        if (pending != m_pending.constEnd()) {
            if (pending->entry && pending->entry->expiresMs > now)
                return pending->entry->value;
            if (pending->entry)
                removeIfStale(key); // queued behind the write of the expired entry
            return std::nullopt;
        }
        // The files are logically gone but may not be deleted yet. This comes after the pending
        // check so that values set since the clear are still found.
        if (m_clearsQueued > 0)
            return std::nullopt;
        generation = m_generation;
    }

    Entry entry;
    QString storedKey;
    switch (readFile(filePathForKey(key), now, &entry, &storedKey)) {
    case FileState::Live:
        if (storedKey != key)
            return std::nullopt; // another key with the same file name
        {
            // Something may have been set or removed during the unlocked read; caching this value
            // then could bring back outdated data. The value read is still returned.
            std::lock_guard lock(m_mutex);
            if (generation == m_generation && !m_memory.contains(key))
                insertInMemoryLocked(key, entry);
        }
        return entry.value;
    case FileState::Expired:
    case FileState::Damaged:
        removeIfStale(key);
        return std::nullopt;
    case FileState::Missing:
        return std::nullopt;
    }
    return std::nullopt;
}

// This is a full lookup: it can load the value from disk into memory and marks an entry held there
// as recently used.
bool ResponseCache::containsLiveEntry(const QString &key)
{
    return objectForKey(key).has_value();
}

void ResponseCache::remove(const QString &key)
{
    quint64 sequence = 0;
    {
        std::lock_guard lock(m_mutex);
        eraseFromMemoryLocked(key);
        ++m_generation;
        sequence = ++m_sequence;
        // The empty entry hides the file from lookups until the queued deletion has run.
        m_pending.insert(key, Pending{sequence, std::nullopt});
    }
    m_queue.async([this, key, sequence] {
        QFile::remove(filePathForKey(key));
        finishPending(key, sequence);
    });
}

void ResponseCache::removeAll()
{
    {
        std::lock_guard lock(m_mutex);
        m_memory.clear();
        m_lru.clear();
        m_memoryBytes = 0;
        m_pending.clear();
        ++m_generation;
        // A count, not a flag: with two clears queued, the first to finish must not reopen the
        // disk to lookups.
        ++m_clearsQueued;
    }
    m_queue.async([this] {
        QDir dir(m_directory);
        // The second pattern matches temporary files, which carry something after the suffix.
        const QStringList names = dir.entryList({QStringLiteral("*") + kSuffix, QStringLiteral("*") + kSuffix + QStringLiteral(".*")},
                                                QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names)
            dir.remove(name);
        std::lock_guard lock(m_mutex);
        --m_clearsQueued;
    });
}

void ResponseCache::waitForPendingWrites()
{
    // The empty job returns once the work queued before it is done.
    m_queue.sync([] {});
}

void ResponseCache::insertInMemoryLocked(const QString &key, Entry entry)
{
    // The old value goes first, so that it does not linger when the new one is too large to keep
    // in memory.
    eraseFromMemoryLocked(key);
    if (m_limits.memoryEntries <= 0 || entry.cost > m_limits.memoryBytes)
        return;
    m_lru.push_front(key);
    m_memoryBytes += entry.cost;
    m_memory.insert(key, MemoryItem{std::move(entry), m_lru.begin()});
    // Evicts from the least recently used end: with a limit of 2 and A, B held, adding C drops A.
    while (!m_lru.empty() && (m_memory.size() > m_limits.memoryEntries || m_memoryBytes > m_limits.memoryBytes))
        eraseFromMemoryLocked(m_lru.back());
}

void ResponseCache::eraseFromMemoryLocked(const QString &key)
{
    auto found = m_memory.find(key);
    if (found == m_memory.end())
        return;
    // The key may be a reference into the m_lru node erased below, as during eviction, so it must
    // not be read after that.
    m_memoryBytes -= found->entry.cost;
    m_lru.erase(found->lru);
    m_memory.erase(found);
}

// Both output pointers may be null. storedKey is also filled for an expired file, but out only for
// a live one.
ResponseCache::FileState ResponseCache::readFile(const QString &path, qint64 now, Entry *out, QString *storedKey) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.exists() ? FileState::Damaged : FileState::Missing;
    // Checked before readAll, so an oversized file is not loaded into memory.
    if (file.size() > kMaxFileSize)
        return FileState::Damaged;
    const QByteArray bytes = file.readAll();
    file.close();

    const std::optional<QCborValue> root = decodeWhole(bytes);
    if (!root || !root->isMap())
        return FileState::Damaged;
    const QCborMap map = root->toMap();
    const QCborValue format = map.value(QStringLiteral("format"));
    const QCborValue key = map.value(QStringLiteral("key"));
    const QCborValue expires = map.value(QStringLiteral("expires"));
    const QCborValue value = map.value(QStringLiteral("value"));
    const QCborValue digest = map.value(QStringLiteral("digest"));
    if (!format.isInteger() || format.toInteger() != kFormat || !key.isString() || !expires.isInteger()
        || !value.isByteArray() || !digest.isByteArray())
        return FileState::Damaged;
    const QByteArray valueBytes = value.toByteArray();
    if (QCryptographicHash::hash(valueBytes, QCryptographicHash::Sha256) != digest.toByteArray())
        return FileState::Damaged;
    if (storedKey)
        *storedKey = key.toString();
    // Expiry is judged before decoding, which spares the work for a value nobody will get.
    if (expires.toInteger() <= now)
        return FileState::Expired;
    std::optional<QCborValue> decoded = decodeWhole(valueBytes);
    if (!decoded)
        return FileState::Damaged;
    if (out)
        *out = Entry{std::move(*decoded), expires.toInteger(), qint64(valueBytes.size()) + qint64(key.toString().size()) * 2};
    return FileState::Live;
}

void ResponseCache::removeIfStale(const QString &key)
{
    // On the queue, the only writer: what it finds stale there is still stale when it removes it.
    m_queue.async([this, key] {
        qint64 now = 0;
        {
            std::lock_guard lock(m_mutex);
            now = nowMsLocked();
        }
        const QString path = filePathForKey(key);
        const FileState state = readFile(path, now, nullptr, nullptr);
        if (state == FileState::Expired || state == FileState::Damaged)
            QFile::remove(path);
    });
}

void ResponseCache::sweepExpired()
{
    qint64 now = 0;
    {
        std::lock_guard lock(m_mutex);
        now = nowMsLocked();
    }
    QDir dir(m_directory);
    const QStringList names = dir.entryList({QStringLiteral("*") + kSuffix}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        QString storedKey;
        const FileState state = readFile(dir.filePath(name), now, nullptr, &storedKey);
        // Lookups derive the name from the key, so a live file under another name could not be
        // found.
        const bool misnamed = state == FileState::Live && name != hashName(storedKey) + kSuffix;
        if (state == FileState::Expired || state == FileState::Damaged || misnamed)
            dir.remove(name);
    }
    // Temporary files of a write that was cut off (no write runs while the queue is here).
    const QStringList leftovers = dir.entryList({QStringLiteral("*") + kSuffix + QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
    for (const QString &name : leftovers)
        dir.remove(name);
}

void ResponseCache::finishPending(const QString &key, quint64 sequence)
{
    std::lock_guard lock(m_mutex);
    auto found = m_pending.find(key);
    // If writes 5 and 6 are queued for one key, finishing 5 must leave the pending entry of 6 in
    // place.
    if (found != m_pending.end() && found->sequence == sequence)
        m_pending.erase(found);
}

QCborValue ResponseCache::fromJson(const QJsonValue &value)
{
    return QCborValue::fromJsonValue(value);
}

QJsonValue ResponseCache::toJson(const QCborValue &value)
{
    // Keeps an undefined value undefined, distinct from a JSON null.
    if (value.isUndefined())
        return QJsonValue(QJsonValue::Undefined);
    return value.toJsonValue();
}

} // namespace platform::net
