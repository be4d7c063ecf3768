#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace platform {

// Opening URLs and files with the desktop's preferred application. GUI-free: the desktop's opener
// ("xdg-open") is started detached with the URL or path as its one argument, never through a shell.
// Safe from any thread.
class Workspace {
public:
    static Workspace &shared();

    // Opens an absolute URL (a scheme is required); false when it is not valid or the opener could not
    // be started.
    bool openUrl(const QUrl &url);
    // Opens the file or folder at path (made absolute); false when nothing is there or the opener could
    // not be started.
    bool openFile(const QString &path);

    // The picture of the main screen as the running desktop's settings hold it (GNOME, Cinnamon and
    // MATE through their background settings, XFCE through xfconf), or none where the desktop is not
    // known (XDG_CURRENT_DESKTOP) or holds no picture. Waits for the desktop's settings tool: not for
    // the main thread.
    std::optional<QUrl> desktopImageURLForMainScreen() const;

    // Starts a program detached; true when it started. Tests replace it to record what would be opened;
    // an empty function restores the real one.
    using Launcher = std::function<bool(const QString &program, const QStringList &arguments)>;
    static void setLauncher(Launcher launcher);

private:
    Workspace() = default;
    static bool launch(const QString &argument);
};

} // namespace platform
