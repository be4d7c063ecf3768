/*
 * Hands URLs and files to the desktop's opener. openUrl() and openFile() check their input and
 * pass one argument to launch(), which uses the installed launcher, or QProcess when there is
 * none. The launcher is process-wide state behind a mutex.
 */
#include "platform/system/Workspace.h"

#include "platform/system/Applications.h"
#include "platform/system/DesktopBackground.h"

#include <QFileInfo>
#include <QProcess>
#include <mutex>

namespace platform {

namespace {

std::mutex &launcherMutex()
{
    static std::mutex mutex;
    return mutex;
}

Workspace::Launcher &installedLauncher()
{
    static Workspace::Launcher launcher;
    return launcher;
}

const QString kOpener = QStringLiteral("xdg-open");

} // namespace

Workspace &Workspace::shared()
{
    static Workspace workspace;
    return workspace;
}

void Workspace::setLauncher(Launcher launcher)
{
    std::lock_guard lock(launcherMutex());
    installedLauncher() = std::move(launcher);
}

bool Workspace::launch(const QString &argument)
{
    Launcher launcher;
    {
        std::lock_guard lock(launcherMutex());
        // Copied under the lock and called outside it, so that a launcher may itself call
        // setLauncher() without a deadlock.
        launcher = installedLauncher();
    }
    if (launcher)
        return launcher(kOpener, {argument});
    return QProcess::startDetached(kOpener, {argument});
}

bool Workspace::openUrl(const QUrl &url)
{
    // Without a scheme, as in "page.html", a URL is relative.
    if (!url.isValid() || url.isRelative())
        return false;
    // The encoded form starts with the scheme, so the opener cannot take it for an option.
    return launch(url.toString(QUrl::FullyEncoded));
}

bool Workspace::openFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString absolute = QFileInfo(path).absoluteFilePath(); // starts with "/": never an option
    // Checked here because the opener is detached: its start can succeed even when the path leads
    // nowhere.
    if (!itemExistsAtPath(absolute))
        return false;
    return launch(absolute);
}

std::optional<QUrl> Workspace::desktopImageURLForMainScreen() const
{
    return DesktopBackground::currentPicture(DesktopBackground::currentDesktop());
}

} // namespace platform
