#pragma once

#include "Entities/Wallpaper/QVWallpaper.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

// Makes one wallpaper of the catalog the desktop picture of every desktop: downloads it into a folder of
// its own ("Quorvane Wallpapers" in the Application Support folder) and has System Events point every
// desktop's pictures folder at that folder, through the "osascript" commands below.
//
// Synchronous: a change waits for the download and the commands, so it must not run on the main thread
// (it refuses to). It touches no interface object and takes no lock; changes of one process must not run
// side by side, since they share the one folder (the wallpaper grid runs them one after another).
class QVDesktopWallpaperHelper {
public:
    using Error = QString;

    static inline const QString folderName = QStringLiteral("Quorvane Wallpapers");
    // The bounds of the picture's download: the whole transfer's time and the body's size.
    static constexpr double downloadDeadlineSeconds = 120.0;
    static constexpr qint64 maximumPictureBytes = 64LL * 1024 * 1024;
    // The three command lines, run exactly so through the system shell.
    static const QStringList &desktopCommands();

    // wallpaperFolderPath: "<Application Support>/Quorvane Wallpapers".
    QVDesktopWallpaperHelper();

    // In this order: re-creates the folder; when the desktop has a current picture that is not a folder,
    // copies it into the folder (createFilePath("QV")) and runs the commands; re-creates the folder again,
    // sparing that copy; downloads the picture from the wallpaper's url (a plain request without the API's
    // credentials or headers) into the folder under the last path component of its name; when that
    // succeeded, removes the copy; runs the commands. A failed download so leaves the copy, which the
    // desktops keep showing. The result
    // is the error of the second re-creation, else the error of the download (a name that cannot be a
    // file name, no URL, a failed transfer), else nothing.
    std::optional<Error> setDesktopWallpaper(const std::shared_ptr<QVWallpaper> &wallpaper);

    // Deletes whatever is at wallpaperFolderPath and creates the folder (with missing parents); kept, a
    // regular file directly in that folder, is spared (the folder then only loses its other entries). The
    // error is the creation's, else the removal's; logged as "Error: recreateWallpaperFolder %@".
    std::optional<Error> recreateWallpaperFolder(const QString &kept = QString());

    // Whether the URL names a folder; false when that cannot be told (logged as "Error: isUrlDirectory %@").
    bool isUrlDirectory(const QUrl &url) const;

    // "<wallpaperFolderPath>/QVWallpaper-<0 to 999>-<suffix>.jpg"; creates nothing.
    QString createFilePath(const QString &suffix) const;

    // Runs the three commands one after the other, each to its end, ignoring their exit status.
    void setDesktopToFolder() const;

    // The file name a wallpaper name is saved under: its last path component. None for a name that is
    // not text, or whose last component the download folders would refuse (StandardFolders::isAcceptableFileName).
    static std::optional<QString> fileNameForName(const QJsonValue &name);

    const QString &wallpaperFolderPath() const { return m_wallpaperFolderPath; }
    void setWallpaperFolderPath(const QString &path) { m_wallpaperFolderPath = path; }

private:
    std::optional<Error> download(const QJsonValue &url, const QString &path) const;

    QString m_wallpaperFolderPath;
};
