#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// The one job of the helper service: removing an application bundle from the Applications folder, on request.
// A request is a dictionary of two texts, "bundleIdentifier" and "filePath". The bundle is removed only when
// "filePath" names a "Name.app" folder below the Applications folder (not the folder itself), reached without a
// symbolic link on the way, and its Contents/Info.plist names the same "bundleIdentifier". Anything else is
// refused and removes nothing.
//
// "filePath" is read as the installed scan writes it: the path part of the bundle's file URL, with percent escapes
// (a final "/" is allowed). Main thread of the service.
class AppRemover {
public:
    enum class Result { Removed, Refused, Failed };
    struct Outcome {
        Result result = Result::Refused;
        QString detail; // why it was refused or failed
    };

    static inline const QString kBundleIdentifierKey = QStringLiteral("bundleIdentifier");
    static inline const QString kFilePathKey = QStringLiteral("filePath");
    static constexpr qsizetype kMaxTextBytes = 4096;

    explicit AppRemover(QString applicationsFolder);

    const QString &applicationsFolder() const { return m_folder; }

    Outcome removeApplication(const QVariantMap &request) const;

    // The components of the bundle's path below the Applications folder, or nothing with the reason.
    std::optional<QStringList> componentsBelowFolder(const QString &filePath, QString *reason) const;

private:
    QString m_folder;
};
