#pragma once

#include <QtGlobal>

class QWidget;

namespace platform {

// How the application presents itself while it must stay in front: the application-wide options,
// hiding the other applications, session restore, and showing without a logged-in user.
//
// The options, as this platform applies them:
// - HideDock, HideMenuBar: the panels are covered. Our windows above the normal level (see
//   WindowLevel) bypass the window manager while the option is set (X11 override-redirect), so that
//   they lie over the panels like the screen backdrops (ScreenWindow) do. Set the options once
//   those windows are shown: a window that rises above Normal later is left to the window manager.
// - DisableProcessSwitching, DisableForceQuit: the keyboard and the pointer are grabbed for the front
//   window of ours (WindowLevel::frontWindow()), so that the window manager's and the desktop's keys
//   (switching windows, closing or killing them, the run dialogue) and clicks on other programs do not
//   reach them. Key and mouse events still go to the widgets of our windows as usual. A grab that the
//   server refuses (another program holds one) is tried again until it holds.
// - DisableSessionTermination: shutdown, reboot and sleep are blocked by a logind inhibitor in block
//   mode on the system bus, held for as long as the option is set; and a logout that the session
//   manager announces to us is cancelled. Without logind on the system bus this logs one line.
//
// Main thread only; needs the application object.
class PresentationOptions {
public:
    using Options = quint32;
    static constexpr Options Default = 0;
    static constexpr Options HideDock = 2;
    static constexpr Options HideMenuBar = 8;
    static constexpr Options DisableProcessSwitching = 32;
    static constexpr Options DisableForceQuit = 64;
    static constexpr Options DisableSessionTermination = 128;

    // Applies the options that are new and undoes the ones that are no longer given.
    static void setPresentationOptions(Options options);
    static Options presentationOptions();

    // Asks the window manager to minimise every top-level window of the other programs (ICCCM
    // WM_CHANGE_STATE to IconicState for each window of _NET_CLIENT_LIST), leaving panels and the
    // desktop alone. Returns how many windows it asked for. On X11 only; elsewhere, or without a
    // window manager that lists its windows, it logs one line and hides nothing.
    static int hideOtherApplications();

    // The session manager is told not to start this program again at the next login (restart hint
    // "never" whenever it saves the session).
    static void disableRelaunchOnLogin();
    static bool isRelaunchOnLoginDisabled();

    // Recorded on the window only: windows here show in a user's session, never without a logged-in
    // user (a limit of the platform, not of the running session, so nothing is logged).
    static void setCanBecomeVisibleWithoutLogin(QWidget *window, bool canBecomeVisible);
    static bool canBecomeVisibleWithoutLogin(const QWidget *window);

    // The state of the options, for diagnostics and tests.
    static bool isInputGrabbed();
    static QWidget *inputGrabWindow();
    static bool holdsShutdownInhibitor();
};

} // namespace platform
