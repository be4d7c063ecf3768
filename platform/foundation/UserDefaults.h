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
class UserDefaults {
public:
    // The store of the main bundle's identifier; without one, of the application name; without that,
    // of "com.quorvane.defaults".
    static UserDefaults &standard();
    // The one store of a domain (in the current storeDirectory()) in this process.
    static UserDefaults &forDomain(const QString &domain);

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
    bool boolean(const QString &key) const;   // numbers count as true when not zero; "YES"/"true"/"1" as true
    std::optional<QByteArray> data(const QString &key) const;
    std::optional<QVariantList> array(const QString &key) const;
    std::optional<QVariantMap> dictionary(const QString &key) const;
    QVariantMap dictionaryRepresentation() const;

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

    // Re-reads the file now (outside writes are otherwise seen within a second on the main thread, when
    // the application's event loop runs). A change found this way is posted on the calling thread.
    void synchronize();

    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    // Folder of the domain files: $QV_DEFAULTS_DIR, else <XDG config>/quorvane/defaults.
    static QString storeDirectory();
    // Whether a value is of one of the kinds above (recursively for arrays and dictionaries).
    static bool isValidValue(const QVariant &value);

private:
    explicit UserDefaults(const QString &domain);
    UserDefaults(const QString &domain, const QString &directory);
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace platform
