#pragma once

#include <QList>

class QWidget;

namespace platform {

// Window levels for our top-level windows: plain numbers, Normal (0) for ordinary windows. A window
// stays in front of every window of ours with a lower level, whichever was shown first, and a window
// above Normal also stays on top of other programs' windows (Qt::WindowStaysOnTopHint, which the
// X11 window manager sees as _NET_WM_STATE_ABOVE). Within one level, the window shown, ordered front
// or activated last is in front.
//
// The order is put right again whenever a window of ours is shown, activated, raised or moved, and
// on X11 whenever any window is mapped or restacked over ours (seen through the root window's
// SubstructureNotify, which this class selects and keeps from Qt). The server's stacking order is
// read first, so that only a wrong order costs requests; if another program keeps covering our
// windows the checks slow down instead of fighting at full speed. Our popups and tooltips stay
// above the windows they belong to. Without a window manager windows are stacked by raising them;
// with one, the requests go through it.
//
// Main thread only; needs the application object.
class WindowLevel {
public:
    static constexpr int Normal = 0;

    // Sets the level of the top-level window that holds the widget. Works on any QWidget window;
    // for a platform::Window it also keeps that window's own level.
    static void setLevel(QWidget *window, int level);
    // The level set for the window, or Normal.
    static int level(const QWidget *window);

    // Shows the window and brings it to the front of its level, whether or not this program is the
    // active one; it does not take the keyboard focus.
    static void orderFrontRegardless(QWidget *window);

    // The visible window of ours that is in front: the highest level, the latest ordered within it
    // (the active window when no window has a level).
    static QWidget *frontWindow();
    // The visible windows of ours with a level above Normal, back to front.
    static QList<QWidget *> windowsAboveNormal();

    // Puts the order right now (it is also done on its own, see above).
    static void restack();

    // Makes platform::Window::setLevel() apply its level through setLevel(). Call once at start-up,
    // before windows are loaded.
    static void installWindowHook();
};

} // namespace platform
