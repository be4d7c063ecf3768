#pragma once

#include "platform/foundation/Dispatch.h"

#include <QCborValue>
#include <QDateTime>
#include <QHash>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace platform::net {

// Bounds of the memory layer of a ResponseCache; the disk layer keeps everything live.
struct ResponseCacheLimits {
    int memoryEntries = 256;              // entries kept in memory at most
    qint64 memoryBytes = 8 * 1024 * 1024; // encoded size kept in memory at most
};

// Keyed cache of reply objects in memory and on disk, each entry with its own time-out.
//
// An entry is live from the moment it is stored until its time-out has passed; its expiry is kept as an
// absolute wall-clock time, so an entry written to disk outlives the process until then. Reads are
// synchronous (memory, then the writes still queued, then the entry file); disk writes and removals run
// on one serial queue and never block the caller. Safe to use from any thread.
//
// On disk every entry is one file named after the SHA-256 of its key; the file holds the key itself, so a
// name collision reads as a miss. A file that cannot be decoded, whose digest does not match or that
// belongs to an expired entry counts as a miss and is removed.
class ResponseCache {
public:
    using Clock = std::function<QDateTime()>;
    using Limits = ResponseCacheLimits;

    // directory: where the entry files go (created on the first write). clock: the wall clock; empty means
    // the system clock.
    explicit ResponseCache(const QString &directory, Clock clock = {}, Limits limits = Limits());
    ~ResponseCache(); // finishes the queued disk work
    ResponseCache(const ResponseCache &) = delete;
    ResponseCache &operator=(const ResponseCache &) = delete;

    // The one process-wide instance, kept in defaultDirectory().
    static ResponseCache &shared();
    // $QV_CACHE_DIR when set, else <XDG cache home>/quorvane/responses.
    static QString defaultDirectory();

    // Stores the value under the key for timeoutSeconds from now, replacing any earlier entry. A time-out
    // that is not positive (or not a number) stores nothing and removes the earlier entry.
    void setObject(const QString &key, const QCborValue &value, double timeoutSeconds);
    // The live value stored under the key, or nothing.
    std::optional<QCborValue> objectForKey(const QString &key);
    bool containsLiveEntry(const QString &key);
    void remove(const QString &key);
    void removeAll();

    // Blocks until the disk work queued so far is done (tests, orderly shutdown).
    void waitForPendingWrites();

    // Replaces the clock; an empty one restores the system clock.
    void setClock(Clock clock);
    QString directory() const { return m_directory; }
    // The file that holds (or would hold) the entry of the key.
    QString filePathForKey(const QString &key) const;

    // JSON reply objects <-> cache values. Nulls stay nulls; an undefined value (no object) stays undefined.
    static QCborValue fromJson(const QJsonValue &value);
    static QJsonValue toJson(const QCborValue &value);

private:
    struct Entry {
        QCborValue value;
        qint64 expiresMs = 0; // wall clock, milliseconds since the epoch (UTC)
        qint64 cost = 0;      // encoded size of the value
    };
    struct Pending {
        quint64 sequence = 0;
        std::optional<Entry> entry; // empty: a removal is queued
    };
    enum class FileState { Missing, Live, Expired, Damaged };

    qint64 nowMsLocked() const;
    void insertInMemoryLocked(const QString &key, Entry entry);
    void eraseFromMemoryLocked(const QString &key);
    FileState readFile(const QString &path, qint64 now, Entry *out, QString *storedKey) const;
    void removeIfStale(const QString &key);
    void sweepExpired();
    void finishPending(const QString &key, quint64 sequence);

    const QString m_directory;
    const Limits m_limits;

    mutable std::mutex m_mutex; // guards everything below but the queue
    Clock m_clock;
    struct MemoryItem {
        Entry entry;
        std::list<QString>::iterator lru;
    };
    QHash<QString, MemoryItem> m_memory;
    std::list<QString> m_lru; // most recently used first
    qint64 m_memoryBytes = 0;
    QHash<QString, Pending> m_pending; // disk work queued but not done, by key
    int m_clearsQueued = 0;            // removeAll() calls whose file removal has not run yet
    quint64 m_sequence = 0;
    quint64 m_generation = 0;          // changes with every store and removal

    SerialQueue m_queue{"response-cache"}; // last: drained and joined before the members above go
};

} // namespace platform::net
