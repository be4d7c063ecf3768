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

    // Opens an http or https URL that carries a secret (a token in its query) without putting the URL in
    // any process's arguments or environment: it is written into a page of our own that sends the browser
    // on at once, and the opener is started with the page's path. The page is readable by the user alone
    // (0600), in a folder of ours (0700) under the user's runtime folder; it is removed after
    // privatePageLifetime() on the main queue, at exit, or, when an earlier process left it, at the next
    // call. False when the URL is not an absolute http or https one, the page cannot be written or the
    // opener could not be started (the page is then removed at once).
    bool openUrlPrivately(const QUrl &url);
    // The folder of the pages, made when missing; empty when it cannot be made private.
    static QString privatePageFolder();
    static constexpr double DefaultPrivatePageLifetime = 120.0;
    static double privatePageLifetime();
    // Tests shorten it; a value <= 0 sets the default back.
    static void setPrivatePageLifetime(double seconds);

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
