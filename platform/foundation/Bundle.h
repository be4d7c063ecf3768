#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <mutex>

namespace platform {

// The running program's bundle: its Info (":/bundle/Info.json"), resources (":/bundle/Resources/")
// and string tables (":/bundle/strings/<language>.json", a flat object of key → text).
class Bundle {
public:
    static Bundle &main();

    QString bundleIdentifier() const;         // "CFBundleIdentifier", else empty
    QJsonValue infoValue(const QString &key) const; // undefined when the Info has no such key
    QString executableName() const;           // "CFBundleExecutable", else the application name
    QString shortVersionString() const;       // "CFBundleShortVersionString"
    QString buildVersion() const;             // "CFBundleVersion"

    // Path of a resource (":/bundle/Resources/name.ext"), or empty when there is none.
    QString pathForResource(const QString &name, const QString &extension) const;

    // The text of a key in the best string table for the preferred languages; the key itself when missing.
    QString localizedString(const QString &key) const;

    // Replaces the Info (tests, and programs that carry no Info resource).
    void setInfo(const QJsonObject &info);

private:
    Bundle();
    const QHash<QString, QString> &table(const QString &language) const;

    mutable std::mutex m_mutex;
    QJsonObject m_info;
    mutable QHash<QString, QHash<QString, QString>> m_tables;
};

// Shorthand for Bundle::main().localizedString(key).
QString localized(const QString &key);

} // namespace platform
