#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace platform {

// Posted through NotificationCenter::defaultCenter() with the store as object: on the writing thread for
// writes of this process, on the main thread for writes by another process.
inline const QString UserDefaultsDidChangeNotification = QStringLiteral("NSUserDefaultsDidChangeNotification");

// One store of typed values per domain ("com.quorvane.macos.selfservice"), kept in one JSON file under the
// XDG config folder. Values are QVariants of these kinds only, kept apart: QString, qint64 (integer),
// double (real), bool, QByteArray (data), QVariantList (array), QVariantMap (dictionary).
// Safe to use from any thread.
//
// Managed layer: the administrator's file of the domain, <managedDirectory()>/<domain>.json in the same
// format, forces its keys: they take precedence over the user's in every read. It is used only when the
// folder and the file are owned by root and writable by nobody else, and the file is a regular file (not a
// link); otherwise it is ignored (logged). It is watched like the user's file. Writes always go to the
// user's file; a key that the managed layer holds keeps its managed value.
//
// Damaged files: a reader never moves or rewrites a file. When a file cannot be read as a store (another
// process writing it in place, a half-written edit, an empty file), the last good contents stay in use,
// the problem is logged once, and the file is read again at its next change; with no good contents yet,
// the domain reads as empty. Only a write, which must replace the file, keeps a damaged file aside
// (renamed to <file>.damaged-<time>) and starts from an empty domain.
class UserDefaults {
public:
    // The store of the main bundle's identifier; without one, of the application name; without that,
    // of "com.quorvane.defaults".
    static UserDefaults &standard();
    // The one store of a domain (in the current storeDirectory(), with the managed layer of the current
    // managedDirectory()) in this process.
    static UserDefaults &forDomain(const QString &domain);
    // The store of the managed file itself, for the administrator's tool: no layer above it; its folder
    // and file are made readable by everyone (0755, 0644). Only root's writes are used by the programs.
    static UserDefaults &managedForDomain(const QString &domain);

    const QString &domain() const;
    // Path of the domain's file: <storeDirectory()>/<domain>.json (characters that cannot stand in a file
    // name, and a leading dot, are %-escaped, so the file always lies in the folder).
    QString filePath() const;

    QVariant object(const QString &key) const; // invalid when absent
    bool contains(const QString &key) const;
    // Typed reads. string() also gives a number as text, like the platform's stringForKey:.
    std::optional<QString> string(const QString &key) const;
    qint64 integer(const QString &key) const; // 0 when absent or not a number
    double real(const QString &key) const;
    bool boolean(const QString &key) const;   // BooleanText::WholeText: numbers not zero, "YES", "true", "1"
    std::optional<QByteArray> data(const QString &key) const;
    std::optional<QVariantList> array(const QString &key) const;
    std::optional<QVariantMap> dictionary(const QString &key) const;
    // Every key in effect: the user's file with the managed keys over it.
    QVariantMap dictionaryRepresentation() const;
    // The keys of the store's own file only, and of the managed layer only.
    QVariantMap fileDictionary() const;
    QVariantMap managedDictionary() const;
    bool isManaged(const QString &key) const; // the managed layer holds the key
    // Path of the managed file over this store; empty for a store of the managed folder itself.
    QString managedFilePath() const;

    // Writes; each saves at once and posts the change notification when the stored value changed.
    // Each write takes the domain's cross-process lock, re-reads the file, applies the change to what it
    // found and saves atomically, so writers in other processes lose nothing. The result is false when
    // the value was refused (a kind that cannot be stored; logged) or could not be saved (logged; the
    // change is then kept in memory only).
    // setObject also takes kinds that convert without loss: any integer kind (as qint64, when it fits),
    // float (as double), QStringList (array of strings), QVariantHash (dictionary).
    bool setObject(const QString &key, const QVariant &value); // an invalid value removes the key
    bool setString(const QString &key, const QString &value);
    bool setInteger(const QString &key, qint64 value);
    bool setReal(const QString &key, double value);
    bool setBool(const QString &key, bool value);
    bool setData(const QString &key, const QByteArray &value);
    bool remove(const QString &key);
    bool removeAll();

    // Re-reads the files now (the managed one too) (outside writes are otherwise seen within a second on the main thread, when
    // the application's event loop runs). A change found this way is posted on the calling thread.
    void synchronize();

    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    // Folder of the domain files: $QV_DEFAULTS_DIR, else <XDG config>/quorvane/defaults.
    static QString storeDirectory();
    // Folder of the managed files: /etc/quorvane/managed. A process running as root (tests) may name
    // another one in $QV_MANAGED_DEFAULTS_DIR; for other users the variable is ignored.
    static QString managedDirectory();
    // Whether a value is of one of the kinds above (recursively for arrays and dictionaries).
    static bool isValidValue(const QVariant &value);

private:
    UserDefaults(const QString &domain, const QString &directory, const QString &managedDirectory,
                 bool isManagedStore);
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace platform
