#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace platform {

// Generic-password items of the user's default keyring (Secret Service), by service and account.
// Synchronous; safe from any thread. Never prompts: a keyring that is missing or locked reads as
// absent and refuses writes. Every call is bounded: the first call of a process waits about two
// seconds at most for a Secret Service that is not on the bus yet (a slow login), later calls do not;
// the calls of one operation take five seconds at most together.
class Keychain {
public:
    enum class Status {
        Success,
        ItemNotFound,
        DuplicateItem,
        NotAvailable, // no Secret Service, no default keyring, or the keyring is locked
        Refused,      // the service refused the operation
    };

    // The item's secret bytes; nothing when there is no item or the keyring cannot be read.
    static std::optional<QByteArray> read(const QString &service, const QString &account, Status *status = nullptr);
    static Status add(const QString &service, const QString &account, const QByteArray &secret);
    static Status update(const QString &service, const QString &account, const QByteArray &secret);
    // Success also when there was no item.
    static Status remove(const QString &service, const QString &account);

    // A count that moves whenever an item may have changed: after every write of this process, and
    // as soon as the Secret Service announces a change (items or collections created, changed or
    // deleted, properties such as lock state or aliases changed) or leaves, joins or is replaced on
    // the bus, or our connection to the bus closes. Nothing while changes are not being watched (no
    // connection yet, or the bus refused the match rules): a value read then may not be kept.
    // Never blocks; any thread. Caller's pattern: count, read, count again; keep the value only
    // while the count is the same.
    static std::optional<std::uint64_t> changeCount();
    // Makes changeCount() catch up with every change the Secret Service announced before this call (a
    // writer that another process ran and that has returned): one round trip to the bus daemon, bounded
    // to half a second, no call to the keyring. False when that could not be made sure (not watching,
    // no connection, no reply): a value kept then is to be read again.
    static bool syncChanges();
    // Connects to the session bus and starts watching, when not yet done; true when watching.
    // Blocks (D-Bus round trips the first time): not for the main thread of a request.
    static bool watchChanges();
};

} // namespace platform
