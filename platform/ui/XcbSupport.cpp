#include "platform/ui/XcbSupport.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QHash>
#include <QMutex>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace platform::xcb {

namespace {

// xcb allocates replies with malloc, so they must be released with free(); the default deleter of
// unique_ptr would call delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

xcb_connection_t *connection()
{
    auto *app = qGuiApp;
    if (!app || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

bool available()
{
    return connection() != nullptr;
}

bool connectionLost()
{
    xcb_connection_t *c = connection();
    return c && xcb_connection_has_error(c) != 0;
}

void flush()
{
    if (xcb_connection_t *c = connection())
        xcb_flush(c);
}

Atom atom(const char *name)
{
    xcb_connection_t *c = connection();
    if (!c)
        return 0;
    // The mutex covers only the hash, not the round trip below, so two threads may both ask for
    // the same new name. Both get the same number, and the second insert just stores it again.
    static QMutex mutex;
    static QHash<QByteArray, Atom> cache;
    const QByteArray key(name);
    {
        QMutexLocker lock(&mutex);
        if (auto it = cache.constFind(key); it != cache.constEnd())
            return *it;
    }
    // The 0 for only_if_exists makes the server create an unknown atom, so a result of 0 means the
    // request failed, not that the name is new.
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, quint16(key.size()), key.constData()), nullptr));
    const Atom value = reply ? reply->atom : 0;
    // A failure is not cached, so the next call asks the server again.
    if (value) {
        QMutexLocker lock(&mutex);
        cache.insert(key, value);
    }
    return value;
}

WindowId windowId(const QWindow *window)
{
    // winId() would create a missing native window, so handle() is checked first and a mere query
    // creates nothing.
    if (!window || !window->handle() || !available())
        return 0;
    return WindowId(window->winId());
}

WindowId windowId(const QWidget *widget)
{
    if (!widget || !widget->isWindow() || !widget->testAttribute(Qt::WA_WState_Created))
        return 0;
    return windowId(widget->windowHandle());
}

Tree queryTree(WindowId window)
{
    Tree tree;
    xcb_connection_t *c = connection();
    if (!c || !window)
        return tree;
    Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!reply)
        return tree;
    tree.root = reply->root;
    tree.parent = reply->parent;
    // The array lies inside the reply and is gone once the reply is freed, hence the copy.
    const xcb_window_t *children = xcb_query_tree_children(reply.get());
    tree.children.assign(children, children + xcb_query_tree_children_length(reply.get()));
    return tree;
}

// Climbs one parent per round trip. For a client C in frame B in frame A, the queries see the
// parents B, A and the root, and A is returned. The root window itself is returned unchanged, and
// a chain longer than eight steps gives 0.
WindowId rootChildOf(WindowId window)
{
    // A window manager puts a client into a frame, sometimes two deep.
    for (int depth = 0; window && depth < 8; ++depth) {
        const Tree tree = queryTree(window);
        // A failed query leaves the root at 0, for instance when the window was destroyed during
        // the climb.
        if (!tree.root)
            return 0;
        if (tree.parent == tree.root || window == tree.root)
            return window;
        window = tree.parent;
    }
    return 0;
}

std::vector<Attributes> attributes(const std::vector<WindowId> &windows)
{
    std::vector<Attributes> result(windows.size());
    xcb_connection_t *c = connection();
    if (!c)
        return result;
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (WindowId window : windows)
        cookies.push_back(xcb_get_window_attributes(c, window));
    for (size_t i = 0; i < cookies.size(); ++i) {
        Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(c, cookies[i], nullptr));
        // cookies[i] belongs to windows[i], so a window that is gone keeps valid = false without
        // shifting the others.
        if (!reply)
            continue;
        result[i].valid = true;
        result[i].viewable = reply->map_state == XCB_MAP_STATE_VIEWABLE;
        result[i].inputOnly = reply->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
        result[i].overrideRedirect = reply->override_redirect != 0;
        result[i].eventMask = reply->your_event_mask;
    }
    return result;
}

void selectMoreEvents(WindowId window, quint32 mask)
{
    xcb_connection_t *c = connection();
    if (!c || !window)
        return;
    const std::vector<Attributes> now = attributes({window});
    if (!now[0].valid || (now[0].eventMask & mask) == mask)
        return;
    // Writing an event mask replaces the old one, so the bits already selected, Qt's included,
    // must be merged in. With 0x3 selected and 0x6 asked for, 0x7 is written; asking for 0x2 would
    // have returned above.
    const quint32 value = now[0].eventMask | mask;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &value);
}

std::vector<quint32> cardinals(WindowId window, Atom property, Atom type)
{
    std::vector<quint32> values;
    xcb_connection_t *c = connection();
    if (!c || !window || !property)
        return values;
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1 << 16), nullptr));
    // A missing property or one of another type or width gives an empty list, the same as a
    // property with no values.
    if (!reply || reply->format != 32 || reply->type != type)
        return values;
    const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 12 bytes make three values. The request limit above counts 32-bit
    // units, so values beyond the first 65536 are not read.
    values.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
    return values;
}

void setCardinals(WindowId window, Atom property, Atom type, const std::vector<quint32> &values)
{
    xcb_connection_t *c = connection();
    if (!c || !window || !property)
        return;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, 32, quint32(values.size()),
                        values.data());
}

void deleteProperty(WindowId window, Atom property)
{
    if (xcb_connection_t *c = connection(); c && window && property)
        xcb_delete_property(c, window, property);
}

std::vector<WindowId> roots()
{
    std::vector<WindowId> result;
    xcb_connection_t *c = connection();
    if (!c)
        return result;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
        result.push_back(it.data->root);
    return result;
}

int screenOfRoot(WindowId root)
{
    const std::vector<WindowId> all = roots();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == root)
            return int(i);
    }
    return -1;
}

bool compositorRunning(WindowId root)
{
    xcb_connection_t *c = connection();
    const int screen = screenOfRoot(root);
    if (!c || screen < 0)
        return false;
    // The compositor of a screen owns a selection named after the screen number, such as
    // _NET_WM_CM_S0 for the first, so an owner means that one is running.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    const Atom selection = atom(name.constData());
    if (!selection)
        return false;
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply && reply->owner != XCB_NONE;
}

} // namespace platform::xcb
