#pragma once

#include "Helpers/QVMediaHelper.h"

#include <QImage>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <utility>

// An application: either one element of the catalog's applications list, or an installed bundle read
// from its Info.plist. Text fields keep their value as it came (undefined = nothing, null = the null
// marker, a string, or another JSON value unconverted); values of an Info.plist are kept as the JSON
// form of the property-list value.
//
// A record is made on one thread and handed over whole (in a finished list) to the main thread, which
// alone reads and writes it from then on. What a scan on another thread reads is kept as plain Fields,
// which any thread may copy, and made into records where they are used.
class QVApp : public std::enable_shared_from_this<QVApp> {
    struct Private {
        explicit Private() = default;
    };

public:
    // The values of every field, with the file path as it reads (the default one worked out).
    struct Fields {
        QJsonValue bundleIdentifier{QJsonValue::Undefined};
        QJsonValue appInternalId{QJsonValue::Undefined};
        QJsonValue bundleName{QJsonValue::Undefined};
        QJsonValue bundleVersion{QJsonValue::Undefined};
        QJsonValue bundleExecutable{QJsonValue::Undefined};
        QJsonValue minimumSystemVersion{QJsonValue::Undefined};
        QJsonValue applicationCategoryType{QJsonValue::Undefined};
        QJsonValue applicationIconName{QJsonValue::Undefined};
        QJsonValue applicationIconPath{QJsonValue::Undefined};
        QJsonValue applicationCopyright{QJsonValue::Undefined};
        QJsonValue applicationDescription{QJsonValue::Undefined};
        QJsonValue applicationVersion{QJsonValue::Undefined};
        QJsonValue applicationFilePath{QJsonValue::Undefined};
        bool isBusy = false;
        qint64 status = QVCatalogStatusAvailable;
    };

    // A catalog item. Never fails: a value that is no object counts as an empty item.
    static std::shared_ptr<QVApp> initWithCustomDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVApp> initWithCustomDictionary(const QJsonValue &dictionary);
    // The same, with the Applications folder already read (a list reads it once for all its items).
    static std::shared_ptr<QVApp> initWithCustomDictionary(const QJsonObject &dictionary,
                                                           const QString &applicationsDirectory);
    // An installed bundle from its Info.plist dictionary; nothing (an unreadable Info.plist) still makes a
    // record, with every field read from a key left empty.
    static std::shared_ptr<QVApp> initWithDictionary(const std::optional<QVariantMap> &dictionary);
    // What initWithDictionary makes, as plain values.
    static Fields fieldsWithDictionary(const std::optional<QVariantMap> &dictionary);
    // A record of these values.
    static std::shared_ptr<QVApp> initWithFields(const Fields &fields);
    Fields fields() const;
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
    // The path of the named icon that returnApplicationIcon looks for first; empty text without a name.
    static QString namedApplicationIcon(const QString &bundleFolderName, const QJsonValue &iconName);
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
    const QJsonValue &applicationDescription() const { return m_applicationDescription; }
    void setApplicationDescription(const QJsonValue &value) { m_applicationDescription = value; }
    const QJsonValue &applicationVersion() const { return m_applicationVersion; }
    void setApplicationVersion(const QJsonValue &value) { m_applicationVersion = value; }
    const QJsonValue &applicationFilePath() const;
    void setApplicationFilePath(const QJsonValue &value)
    {
        m_applicationFilePath = value;
        m_defaultFilePathIn = QString();
    }
    bool isBusy() const { return m_isBusy; }
    void setIsBusy(bool value) { m_isBusy = value; }
    qint64 status() const { return m_status; }
    void setStatus(qint64 value) { m_status = value; }

private:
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
    QJsonValue m_applicationDescription{QJsonValue::Undefined};
    QJsonValue m_applicationVersion{QJsonValue::Undefined};
    // Until it is first read or written, the file path is the bundle of the record's name in this folder
    // (most catalog records never have theirs read, or have it replaced).
    mutable QJsonValue m_applicationFilePath{QJsonValue::Undefined};
    mutable QString m_defaultFilePathIn;
    bool m_isBusy = false;
    qint64 m_status = QVCatalogStatusAvailable;
};
