#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// The program's secrets ("token", "teacherToken", the archived session), one keychain item each under
// the program's bundle identifier as service and the name as account. A value that an earlier version
// left under the same name in the standard user defaults is still read, and moved into the keychain by
// reads on the main thread. Class operations only; callable from any thread. Never logs a value. The
// two tokens are also kept in memory, as last read, so that a read while nothing changed does not wait
// for the keyring.
class QVTokenStore {
public:
    QVTokenStore() = delete;

    // The text of a name, or nothing when there is none or the keychain cannot be read. "token" and
    // "teacherToken" are answered from memory while the change mark stays what it was at their last
    // keychain read (after catching up with the keyring's change signals); the keychain is read when
    // the mark has moved or nothing is kept yet.
    static std::optional<QString> stringForKey(const QString &key);
    // The same; `readable` tells a definite answer from a keychain that could not be read.
    static std::optional<QString> stringForKey(const QString &key, bool *readable);
    // What stringForKey would answer from memory for "token" or "teacherToken", when a value is kept
    // under the current mark; nothing otherwise. Never blocks; any thread.
    static std::optional<std::optional<QString>> keptString(const QString &key);
    // Stores the text (nothing deletes it) and removes any old value from the user defaults.
    static void setString(const std::optional<QString> &value, const QString &key);

    static std::optional<QByteArray> dataForKey(const QString &key);
    static void setData(const std::optional<QByteArray> &value, const QString &key);

    // Deletes the item and removes any old value from the user defaults.
    static void removeValueForKey(const QString &key);

    // For callers that keep a value in memory: a mark that moves whenever a value may have changed
    // (a write of the store, a change the keyring announces or its service restarting, a change of
    // the user defaults). A value read between two equal marks stays good while the mark stays.
    // Nothing while changes are not being followed. Never blocks; any thread.
    static std::optional<std::uint64_t> changeMark();
    // Starts following changes when not yet done; true when they are followed. Blocks (D-Bus).
    static bool followChanges();
};
