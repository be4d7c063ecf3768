#pragma once

#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// An application: either one element of the catalog's applications list, or an installed bundle read
// from its Info.plist. Text fields keep their value as it came (undefined = nothing, null = the null
// marker, a string, or another JSON value unconverted); values of an Info.plist are kept as the JSON
// form of the property-list value.
//
// applicationDescription, applicationVersion and applicationFilePath may be read and written from any
// thread; the other fields belong to one thread at a time.
class QVApp : public std::enable_shared_from_this<QVApp> {
    struct Private {
        explicit Private() = default;
    };

public:
    // A catalog item. Never fails: a value that is no object counts as an empty item.
    static std::shared_ptr<QVApp> initWithCustomDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVApp> initWithCustomDictionary(const QJsonValue &dictionary);
    // The same, with the Applications folder already read (a list reads it once for all its items).
    static std::shared_ptr<QVApp> initWithCustomDictionary(const QJsonObject &dictionary,
                                                           const QString &applicationsDirectory);
    // An installed bundle from its Info.plist dictionary; nothing (an unreadable Info.plist) still makes a
    // record, with every field read from a key left empty.
    static std::shared_ptr<QVApp> initWithDictionary(const std::optional<QVariantMap> &dictionary);
    // A new record with the same field values (values share their data with this record's).
    std::shared_ptr<QVApp> copy() const;

    // The English display name of a category identifier ("public.app-category.games" gives "Games");
    // empty text for anything else.
    static QString returnHumanReadableCategory(const QJsonValue &identifier);
    // The icon file name for an Info.plist "CFBundleIconFile" value: ".icns" appended unless it already
    // ends with ".icns" (case-sensitive). Nothing, or a value that is no string, gives nothing.
    static QJsonValue returnApplicationIconName(const QJsonValue &iconFile);
    // The icon file of the bundle folder of that name directly in the Applications folder: its Resources
    // entry of the icon name when that exists, else its first ".icns" entry; empty text when none.
    static QString returnApplicationIcon(const QString &bundleFolderName, const QJsonValue &iconName);
    // The image of the file at applicationIconPath (an absolute path; a null image when the file is no
    // image Qt can read), or the bundle image "app-placeholder" when no file can be read there.
    QImage returnApplicationIconImage() const;
    // The bundle image "app-placeholder" (a null image when the program carries none).
    static QImage placeholderImage();

    explicit QVApp(Private) {}

    const QJsonValue &bundleIdentifier() const { return m_bundleIdentifier; }
    const QJsonValue &appInternalId() const { return m_appInternalId; }
    void setAppInternalId(const QJsonValue &value) { m_appInternalId = value; }
    const QJsonValue &bundleName() const { return m_bundleName; }
    const QJsonValue &bundleVersion() const { return m_bundleVersion; }
    const QJsonValue &bundleExecutable() const { return m_bundleExecutable; }
    const QJsonValue &minimumSystemVersion() const { return m_minimumSystemVersion; }
    const QJsonValue &applicationCategoryType() const { return m_applicationCategoryType; }
    const QJsonValue &applicationIconName() const { return m_applicationIconName; }
    void setApplicationIconName(const QJsonValue &value) { m_applicationIconName = value; }
    const QJsonValue &applicationIconPath() const { return m_applicationIconPath; }
    void setApplicationIconPath(const QJsonValue &value) { m_applicationIconPath = value; }
    const QJsonValue &applicationCopyright() const { return m_applicationCopyright; }
    void setApplicationCopyright(const QJsonValue &value) { m_applicationCopyright = value; }
    QJsonValue applicationDescription() const { return m_applicationDescription.load(); }
    void setApplicationDescription(const QJsonValue &value) { m_applicationDescription.store(value); }
    QJsonValue applicationVersion() const { return m_applicationVersion.load(); }
    void setApplicationVersion(const QJsonValue &value) { m_applicationVersion.store(value); }
    QJsonValue applicationFilePath() const { return m_applicationFilePath.load(m_bundleName); }
    void setApplicationFilePath(const QJsonValue &value) { m_applicationFilePath.store(value); }
    bool isBusy() const { return m_isBusy; }
    void setIsBusy(bool value) { m_isBusy = value; }
    qint64 status() const { return m_status; }
    void setStatus(qint64 value) { m_status = value; }

private:
    // A value that is read and written whole under its own lock.
    class AtomicValue {
    public:
        QJsonValue load() const
        {
            std::lock_guard lock(m_mutex);
            return m_value;
        }
        void store(const QJsonValue &value)
        {
            QJsonValue old;
            std::lock_guard lock(m_mutex);
            old = std::exchange(m_value, value); // the old value is released after the lock
        }

    private:
        mutable std::mutex m_mutex;
        QJsonValue m_value{QJsonValue::Undefined};
    };

    // The file path, which until it is first read or written is the bundle of the record's name in the
    // Applications folder (most catalog records never have theirs read, or have it replaced).
    class FilePath {
    public:
        QJsonValue load(const QJsonValue &bundleName) const;
        void store(const QJsonValue &value);
        void storeDefault(const QString &applicationsDirectory)
        {
            std::lock_guard lock(m_mutex);
            m_value = QJsonValue(QJsonValue::Undefined);
            m_directory = applicationsDirectory;
            m_pending = true;
        }

    private:
        mutable std::mutex m_mutex;
        mutable QJsonValue m_value{QJsonValue::Undefined};
        mutable QString m_directory;
        mutable bool m_pending = false;
    };

    QJsonValue m_bundleIdentifier{QJsonValue::Undefined};
    QJsonValue m_appInternalId{QJsonValue::Undefined};
    QJsonValue m_bundleName{QJsonValue::Undefined};
    QJsonValue m_bundleVersion{QJsonValue::Undefined};
    QJsonValue m_bundleExecutable{QJsonValue::Undefined};
    QJsonValue m_minimumSystemVersion{QJsonValue::Undefined};
    QJsonValue m_applicationCategoryType{QJsonValue::Undefined};
    QJsonValue m_applicationIconName{QJsonValue::Undefined};
    QJsonValue m_applicationIconPath{QJsonValue::Undefined};
    QJsonValue m_applicationCopyright{QJsonValue::Undefined};
    AtomicValue m_applicationDescription;
    AtomicValue m_applicationVersion;
    FilePath m_applicationFilePath;
    bool m_isBusy = false;
    qint64 m_status = 3;
};
