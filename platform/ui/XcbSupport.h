#pragma once

// Small helpers over the X connection of the running application, for the window code of this
// library. Every function is safe to call on other platforms: it then does nothing and answers
// "none" (0, false or an empty list).

#include <QList>
#include <QtGlobal>
#include <vector>

class QWidget;
class QWindow;
struct xcb_connection_t;

namespace platform::xcb {

using WindowId = quint32;
using Atom = quint32;

// The application's X connection, or null when the platform is not xcb.
xcb_connection_t *connection();
bool available();
// Whether the X server has closed the application's connection (the display went, or the server cut it).
bool connectionLost();
// Sends what is queued.
void flush();

Atom atom(const char *name);

// The X window of a top-level window of ours, or 0 while it has no native window.
WindowId windowId(const QWindow *window);
WindowId windowId(const QWidget *widget);

struct Tree {
    WindowId root = 0;
    WindowId parent = 0;
    std::vector<WindowId> children; // bottom to top
};
Tree queryTree(WindowId window);

// The child of the root window that holds the window: the window itself without a window manager,
// its frame with one.
WindowId rootChildOf(WindowId window);

struct Attributes {
    bool valid = false;
    bool viewable = false;
    bool inputOnly = false;
    bool overrideRedirect = false;
    quint32 eventMask = 0; // ours, on this connection
};
// Asked for all windows in one round trip.
std::vector<Attributes> attributes(const std::vector<WindowId> &windows);

// Adds event bits to what this connection selects on the window.
void selectMoreEvents(WindowId window, quint32 mask);

std::vector<quint32> cardinals(WindowId window, Atom property, Atom type);
void setCardinals(WindowId window, Atom property, Atom type, const std::vector<quint32> &values);
void deleteProperty(WindowId window, Atom property);

// The index of the X screen whose root window this is, or -1.
int screenOfRoot(WindowId root);
// Every root window of the display.
std::vector<WindowId> roots();

// Whether a compositing manager runs on the X screen of that root window.
bool compositorRunning(WindowId root);

} // namespace platform::xcb
