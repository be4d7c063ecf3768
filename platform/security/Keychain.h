#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace platform {

// Generic-password items of the user's default keyring (Secret Service), by service and account.
// Synchronous; safe from any thread. Never prompts: a keyring that is missing or locked reads as
// absent and refuses writes. Every call is bounded: the first call of a process waits about two
// seconds at most for a Secret Service that is not on the bus yet (a slow login), later calls do not.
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
};

} // namespace platform
