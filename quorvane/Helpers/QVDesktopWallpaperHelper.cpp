#include "Helpers/QVDesktopWallpaperHelper.h"

#include "API/Entities/QVJsonConversion.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/net/DownloadTask.h"
#include "platform/net/RequestManager.h"
#include "platform/system/ShellCommand.h"
#include "platform/system/StandardFolders.h"
#include "platform/system/Workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <future>

const QStringList &QVDesktopWallpaperHelper::desktopCommands()
{
    static const QStringList commands{
        QStringLiteral("osascript -e 'Tell application \"System Events\" to set pictures folder of every desktop to "
                       "\"~/Library/Application Support/Quorvane Wallpapers\"'"),
        QStringLiteral("osascript -e 'Tell application \"System Events\" to set picture rotation of every desktop to 1'"),
        QStringLiteral("osascript -e 'Tell application \"System Events\" to set change interval of every desktop to 0.1'"),
    };
    return commands;
}

QVDesktopWallpaperHelper::QVDesktopWallpaperHelper()
    : m_wallpaperFolderPath(QStringLiteral("%1/%2").arg(platform::StandardFolders::applicationSupport(), folderName))
{
}

std::optional<QString> QVDesktopWallpaperHelper::fileNameForName(const QJsonValue &name)
{
    if (!name.isString())
        return std::nullopt;
    const QString text = name.toString();
    const QString last = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    if (!platform::StandardFolders::isAcceptableFileName(last))
        return std::nullopt; // also "." and ".."
    return last;
}

std::optional<QVDesktopWallpaperHelper::Error> QVDesktopWallpaperHelper::setDesktopWallpaper(
    const std::shared_ptr<QVWallpaper> &wallpaper)
{
    // The download's callbacks arrive on the main queue while this call blocks for them, so
    // waiting on the main thread would never end.
    if (platform::dispatch::isMainThread()) {
        const Error error = QStringLiteral("setDesktopWallpaper must not run on the main thread");
        platform::log(QStringLiteral("Error: %1").arg(error));
        return error;
    }
    if (!wallpaper)
        return QStringLiteral("no wallpaper");

    // The result is dropped on purpose of order: a failure here is only logged, and the second
    // re-creation below decides the folder error that is returned.
    recreateWallpaperFolder();

    // The copy of the previous picture the desktops show until the new one is in place.
    QString previousCopy;
    if (const std::optional<QUrl> current = platform::Workspace::shared().desktopImageURLForMainScreen()) {
        // isUrlDirectory also answers false for a URL that is not local or whose file is missing,
        // so the copy below tests for a local, regular file again.
        if (!isUrlDirectory(*current)) {
            // Only a plain local file is copied (a pipe or a device named by the setting would never end);
            // a failed copy is not an error (the file may have been in the folder that was just re-created).
            const QString copyPath = createFilePath(QStringLiteral("QV"));
            if (current->isLocalFile() && QFileInfo(current->toLocalFile()).isFile() &&
                QFile::copy(current->toLocalFile(), copyPath))
                previousCopy = copyPath;
            // Runs even when nothing was copied; the desktops are then pointed at a folder that
            // holds no picture yet.
            setDesktopToFolder();
        }
    }

    // With an empty previousCopy this clears the folder completely, as the first call did.
    const std::optional<Error> folderError = recreateWallpaperFolder(previousCopy);

    std::optional<Error> downloadError;
    QString picturePath;
    if (const std::optional<QString> fileName = fileNameForName(wallpaper->name())) {
        // Kept outside this block because it is compared with previousCopy later: if the wallpaper
        // has the same file name as the copy, removing the copy would delete the new picture.
        picturePath = QStringLiteral("%1/%2").arg(m_wallpaperFolderPath, *fileName);
        downloadError = download(wallpaper->url(), picturePath);
    } else {
        downloadError = QStringLiteral("the wallpaper's name %1 cannot be a file name")
                            .arg(QVJson::debugText(wallpaper->name()));
    }

    // Once the new picture is there, the copy goes; without it, the desktops keep showing the copy.
    if (!downloadError && !previousCopy.isEmpty() && previousCopy != picturePath)
        QFile::remove(previousCopy);

    setDesktopToFolder();

    // A folder error does not stop the download from being tried, but it hides the download's own
    // error in the result.
    return folderError ? folderError : downloadError;
}

std::optional<QVDesktopWallpaperHelper::Error> QVDesktopWallpaperHelper::recreateWallpaperFolder(const QString &kept)
{
    std::optional<Error> removeError;
    std::optional<Error> createError;
    const QFileInfo existing(m_wallpaperFolderPath);
    const QFileInfo keptInfo(kept);
    // The file is spared only if its parent path equals the folder's path: for a folder "/W",
    // "/W/a.jpg" qualifies and "/W/sub/a.jpg" does not. If any condition fails, the other branch
    // deletes the whole folder, including the file named by kept.
    const bool keeps = !kept.isEmpty() && existing.isDir() && !existing.isSymLink() && keptInfo.isFile() &&
                       !keptInfo.isSymLink() && keptInfo.absolutePath() == existing.absoluteFilePath();
    if (keeps) {
        // Everything else in the folder goes; the folder itself stays.
        const QFileInfoList entries = QDir(m_wallpaperFolderPath).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            if (entry.fileName() == keptInfo.fileName())
                continue;
            // A link to a folder is removed as a link; removing it recursively could reach into
            // the folder it points to. A failed removal does not stop the loop, and the last
            // failure is the one reported.
            const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.filePath()).removeRecursively()
                                                                     : QFile::remove(entry.filePath());
            if (!removed)
                removeError = QStringLiteral("%1 could not be removed").arg(entry.filePath());
        }
    } else if (existing.exists() || existing.isSymLink()) {
        // exists() follows links and is false for a dangling one, hence the extra isSymLink() test
        // in the condition above. A link standing in the folder's place is itself deleted, and its
        // target stays.
        const bool removed = existing.isDir() && !existing.isSymLink() ? QDir(m_wallpaperFolderPath).removeRecursively()
                                                                       : QFile::remove(m_wallpaperFolderPath);
        if (!removed)
            removeError = QStringLiteral("%1 could not be removed").arg(m_wallpaperFolderPath);
    }
    // mkpath also succeeds when the folder is already there, as it is after sparing a file or
    // after a failed removal, so in those cases only the removal error can remain.
    if (!QDir().mkpath(m_wallpaperFolderPath) || !QFileInfo(m_wallpaperFolderPath).isDir())
        createError = QStringLiteral("%1 could not be created").arg(m_wallpaperFolderPath);
    const std::optional<Error> error = createError ? createError : removeError;
    if (error)
        platform::log(QStringLiteral("Error: recreateWallpaperFolder %1").arg(*error));
    return error;
}

bool QVDesktopWallpaperHelper::isUrlDirectory(const QUrl &url) const
{
    if (!url.isLocalFile()) {
        platform::log(QStringLiteral("Error: isUrlDirectory %1 is not a file URL").arg(QVJson::debugText(url)));
        return false;
    }
    // QFileInfo follows links, so a link to a folder counts as a folder.
    const QFileInfo info(url.toLocalFile());
    if (!info.exists()) {
        platform::log(QStringLiteral("Error: isUrlDirectory %1: no such file or folder").arg(info.filePath()));
        return false;
    }
    return info.isDir();
}

QString QVDesktopWallpaperHelper::createFilePath(const QString &suffix) const
{
    // The number is not padded: 4007 gives 7 and, with the suffix "QV", the name
    // "QVWallpaper-7-QV.jpg". Names can repeat, and QFile::copy refuses to overwrite, so the
    // caller relies on having just emptied the folder.
    const quint32 number = QRandomGenerator::system()->generate() % 1000;
    return QStringLiteral("%1/%2").arg(m_wallpaperFolderPath,
                                       QStringLiteral("QVWallpaper-%1-%2.jpg").arg(number).arg(suffix));
}

void QVDesktopWallpaperHelper::setDesktopToFolder() const
{
    for (const QString &command : desktopCommands())
        platform::ShellCommand::run(command);
}

std::optional<QVDesktopWallpaperHelper::Error> QVDesktopWallpaperHelper::download(const QJsonValue &url,
                                                                                  const QString &path) const
{
    const QUrl source = QVJson::urlValue(url);
    if (source.isEmpty() || source.isRelative())
        return QStringLiteral("the wallpaper has no URL to download from");
    // Only web URLs: a file: (or other) URL from the server must not copy a local file into the folder.
    const QString scheme = source.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("the wallpaper's URL is not an http or https URL: %1").arg(QVJson::debugText(url));
    // The task answers on the main queue; this thread waits for it.
    auto answer = std::make_shared<std::promise<std::optional<Error>>>();
    std::future<std::optional<Error>> answered = answer->get_future();
    auto task = platform::net::DownloadTask::create(
        source, nullptr, [path](const QUrl &, const platform::net::Response &) { return path; },
        [answer](const QString &) { answer->set_value(std::nullopt); },
        [answer](const platform::net::Error &error) {
            answer->set_value(QStringLiteral("the download failed: %1").arg(error.description()));
        });
    // Bounded, so that a server that trickles or sends without end cannot hold the change for ever.
    task->setDeadlineInterval(downloadDeadlineSeconds);
    task->setMaximumSize(maximumPictureBytes);
    task->setRedirectScope(platform::net::RedirectScope::AnyOrigin); // the picture carries no credentials
    task->resume();
    return answered.get();
}
