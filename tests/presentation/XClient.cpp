/*
 * Wraps one xcb connection in small blocking calls. Queries send a request and wait for its reply,
 * and a failed request turns into an empty, zero, false or -1 result. Requests without a reply are
 * mostly followed by sync(), so their effect is in place on the server before the method returns
 * and other clients can see it. Apart from screenCount() and root(), the methods hand the
 * connection to xcb unchecked, so callers test isConnected() first.
 */
#include "XClient.h"

#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// xcb allocates replies with malloc, so they have to be released with free, not delete.
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Steps through the screens of the connection setup. With two screens, index 1 gives the second
// and index 2 gives null.
xcb_screen_t *screenAt(xcb_connection_t *c, int index)
{
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
        if (i == index)
            return it.data;
    }
    return nullptr;
}

} // namespace

XClient::XClient(const QByteArray &display)
{
    // A null name makes xcb read DISPLAY. xcb_connect reports failure through an error state on
    // the object it returns, and that object still has to be disconnected.
    xcb_connection_t *c = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    if (c && !xcb_connection_has_error(c))
        m_connection = c;
    else if (c)
        xcb_disconnect(c);
}

XClient::~XClient()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

int XClient::screenCount() const
{
    return m_connection ? xcb_setup_roots_length(xcb_get_setup(m_connection)) : 0;
}

quint32 XClient::root(int screen) const
{
    xcb_screen_t *s = m_connection ? screenAt(m_connection, screen) : nullptr;
    return s ? s->root : 0;
}

// The 0 is only_if_exists: a name the server doesn't know yet is created, so a result of 0 means
// that the request failed, not that the atom is missing.
quint32 XClient::atom(const char *name) const
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, quint16(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : 0;
}

// A window that is already destroyed gives an empty list, the same as one without children. The
// ids are copied out because the reply is freed on return.
std::vector<quint32> XClient::children(quint32 window) const
{
    Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
    if (!reply)
        return {};
    const xcb_window_t *list = xcb_query_tree_children(reply.get());
    return {list, list + xcb_query_tree_children_length(reply.get())};
}

// Comparing the result with root(n) tells which screen a window is on.
quint32 XClient::rootOf(quint32 window) const
{
    Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
    return reply ? reply->root : 0;
}

// The position is relative to the parent window, so it is a screen position only for direct
// children of the root.
QRect XClient::geometry(quint32 window) const
{
    Reply<xcb_get_geometry_reply_t> reply(
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
    return reply ? QRect(reply->x, reply->y, reply->width, reply->height) : QRect();
}

// Viewable means that the window and all its ancestors are mapped; a mapped window inside an
// unmapped parent gives false.
bool XClient::viewable(quint32 window) const
{
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool XClient::overrideRedirect(quint32 window) const
{
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    return reply && reply->override_redirect;
}

std::vector<quint32> XClient::atoms(quint32 window, const char *property) const
{
    // The length counts 32-bit units, so at most 1024 atoms are read. A missing property comes
    // back with format 0 and ends as an empty list.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, atom(property), XCB_ATOM_ATOM, 0, 1024), nullptr));
    if (!reply || reply->format != 32)
        return {};
    const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply.get()));
    // For format 32 the value length is in bytes: 12 bytes are 3 atoms.
    return {data, data + xcb_get_property_value_length(reply.get()) / 4};
}

// Replaces the whole property. An empty list leaves it present with no items, which differs from
// deleteProperty().
void XClient::setWindows(quint32 window, const char *property, const std::vector<quint32> &windows)
{
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_WINDOW, 32,
                        quint32(windows.size()), windows.data());
    sync();
}

void XClient::setAtoms(quint32 window, const char *property, const std::vector<quint32> &atoms)
{
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_ATOM, 32,
                        quint32(atoms.size()), atoms.data());
    sync();
}

void XClient::deleteProperty(quint32 window, const char *property)
{
    xcb_delete_property(m_connection, window, atom(property));
    sync();
}

// The grab stays until ungrab() or until this connection closes. -1 means that no reply came,
// which keeps it apart from the server's own status values.
int XClient::grabKeyboard()
{
    Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
        m_connection,
        xcb_grab_keyboard(m_connection, 0, root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    return reply ? reply->status : -1;
}

int XClient::grabPointer()
{
    Reply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
        m_connection,
        xcb_grab_pointer(m_connection, 0, root(), XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr));
    return reply ? reply->status : -1;
}

// The sync makes sure that the grabs are gone before another client tries its own.
void XClient::ungrab()
{
    xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
    sync();
}

// The screen must exist, since its root and visual are read without a test, and the size must not
// be zero, which X refuses.
quint32 XClient::createWindow(const QRect &geometry, int screen)
{
    xcb_screen_t *s = screenAt(m_connection, screen);
    const xcb_window_t window = xcb_generate_id(m_connection);
    // The values must follow the order of the mask bits, lowest first: back pixel, then event
    // mask.
    const quint32 values[] = {s->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, s->root, qint16(geometry.x()), qint16(geometry.y()),
                      quint16(geometry.width()), quint16(geometry.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // While another client acts as window manager, the server passes this request to it, and the
    // window is mapped only when that client does so.
    xcb_map_window(m_connection, window);
    sync();
    return window;
}

// With no sibling named, the window goes to the top of all its siblings.
void XClient::raise(quint32 window)
{
    const quint32 above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
}

// X accepts only a viewable window here. If it stops being viewable later, the focus reverts to
// the pointer root.
void XClient::focus(quint32 window)
{
    xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
}

// The server lets one client at a time select substructure redirect on a root window and answers a
// second with an error. The checked request is what brings that error back here.
bool XClient::becomeWindowManager()
{
    const quint32 mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_generic_error_t *error = xcb_request_check(
        m_connection, xcb_change_window_attributes_checked(m_connection, root(), XCB_CW_EVENT_MASK, &mask));
    std::free(error);
    return !error;
}

// An empty event mask gives up the redirect, so another client can take the role.
void XClient::stopBeingWindowManager()
{
    const quint32 mask = 0;
    xcb_change_window_attributes(m_connection, root(), XCB_CW_EVENT_MASK, &mask);
    sync();
}

// Polls every 10 ms until something arrives, then drains the queue and returns. With waitMs 50 and
// a first event after 20 ms, it returns at about 20 ms; with 0 it never sleeps.
QList<XClient::Event> XClient::events(int waitMs)
{
    QList<Event> list;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
        if (!event) {
            if (!list.isEmpty() || clock.elapsed() >= waitMs)
                break;
            QThread::msleep(10);
            continue;
        }
        Event e;
        // The top bit marks events sent by another client with SendEvent. A client message sent
        // that way arrives as 161 and becomes 33, so the cases below match.
        e.type = event->response_type & ~0x80;
        switch (e.type) {
        case XCB_KEY_PRESS:
            e.window = reinterpret_cast<xcb_key_press_event_t *>(event)->event;
            break;
        case XCB_CLIENT_MESSAGE: {
            auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
            e.window = message->window;
            e.messageType = message->type;
            e.data0 = message->data.data32[0];
            break;
        }
        // Other types are still listed, with window 0. Errors of unchecked requests come through
        // the same queue and appear as type 0.
        default:
            break;
        }
        std::free(event);
        list.append(e);
    }
    return list;
}

void XClient::sync()
{
    // A round trip: everything sent before has been handled by the server.
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}
