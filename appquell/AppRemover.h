#pragma once

#include "AppquellContract.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

// The one job of the helper service: removing an application bundle from the Applications folder, on request.
// A request is a dictionary of two texts (appquell::kBundleIdentifierKey and kFilePathKey), each value a string in
// a variant and nothing else. The bundle is removed only when the path names a "Name.app" folder below the
// Applications folder (not the folder itself), reached without a symbolic link or a mount point on the way, and
// its Contents/Info.plist (a regular file of the bundle's own file system) names the same identifier. Anything
// else is refused and removes nothing.
//
// The path is read as the installed scan writes it: the path part of the bundle's file URL, with percent escapes
// (a final "/" is allowed).
//
// The bundle is first moved aside, in one step, to a hidden name of the Applications folder's own, and removed
// there: a removal that fails half-way leaves nothing of it in its place. What an earlier failure left aside is
// removed again by removeLeftovers(). Main thread of the service.
class AppRemover {
public:
    enum class Result { Removed, Refused, Failed };
    struct Outcome {
        Result result = Result::Refused;
        QString detail; // why it was refused or failed
    };

    static constexpr qsizetype kMaxTextBytes = 4096;
    // The start of the hidden names that bundles being removed are moved to.
    static inline const QString kAsidePrefix = QStringLiteral(".appquell-removing-");

    explicit AppRemover(QString applicationsFolder);

    const QString &applicationsFolder() const { return m_folder; }

    Outcome removeApplication(const QVariantMap &request) const;

    // Removes what earlier removals left aside; one line for each item met, saying what became of it.
    QStringList removeLeftovers() const;

    // The components of the bundle's path below the Applications folder, or nothing with the reason.
    std::optional<QStringList> componentsBelowFolder(const QString &filePath, QString *reason) const;

private:
    QString m_folder;
};
