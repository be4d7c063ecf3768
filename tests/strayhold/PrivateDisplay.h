/*
 * Runs a throwaway X server as a child process and looks at it from outside, over one xcb
 * connection separate from those of the programs under test. start() comes first, because the
 * requests use the connection and the root window that it sets. After it, setMonitors() lays out
 * the screens, and the window list, grab probes, screen capture and map counter read the server's
 * state, waiting for its replies. Set-up failures return false with a text in *error, while
 * queries fall back to empty or default values.
 */
#pragma once

// A private Xvfb for one test: one X screen split into RandR monitors (the way a desktop with two
// displays looks to programs), started with -displayfd and stopped by its pid; and the X requests the
// tests make on it through a connection of their own.

#include <QImage>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/uio.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace strayholdtest {

// The frame is in root window pixels. The name travels as an X atom made from its Latin-1 form.
struct Monitor {
    QString name;
    QRect frame;
    bool primary = false;
};

// One top-level window as the X server has it.
struct XWindow {
    xcb_window_t id = 0;
    QRect frame;
    bool viewable = false;
    bool overrideRedirect = false;
    // Stays -1 when the property is missing or too short, so such a window matches no real
    // process.
    qint64 pid = -1;   // _NET_WM_PID
    QString name;      // _NET_WM_NAME, else WM_NAME
    int stackIndex = -1; // position among the root's children, bottom to top
};

// Owns both the server process and the connection; the QProcess member makes it non-copyable.
class PrivateDisplay {
public:
    // Also cleans up after a failed start(), which returns without ending a server that is already
    // running.
    ~PrivateDisplay() { stop(); }

    // Starts Xvfb with one screen of the given size; false with the reason in error.
    bool start(const QSize &size, QString *error)
    {
        m_xvfb.setProgram(QStringLiteral("Xvfb"));
        // -displayfd 1 lets the server pick a free display number and write it to its standard
        // output, so parallel tests do not collide. -noreset keeps its state when the last client
        // leaves. A size of 1280 by 720 gives "1280x720x24".
        m_xvfb.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                             QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
        // Standard output must carry the display number alone; server messages stay on standard
        // error for the error text below.
        m_xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        m_xvfb.start();
        if (!m_xvfb.waitForStarted(5000)) {
            *error = QStringLiteral("Xvfb did not start: ") + m_xvfb.errorString();
            return false;
        }
        QByteArray out;
        // The number may arrive in pieces, so reading goes on until the newline, for at most about
        // ten seconds (100 waits of 100 ms). A server that exits ends the wait early.
        for (int i = 0; i < 100 && !out.contains('\n'); ++i) {
            m_xvfb.waitForReadyRead(100);
            out += m_xvfb.readAllStandardOutput();
            if (m_xvfb.state() != QProcess::Running)
                break;
        }
        if (!out.contains('\n')) {
            *error = QStringLiteral("Xvfb gave no display number: ") + QString::fromLocal8Bit(m_xvfb.readAllStandardError());
            return false;
        }
        // The output "99\n" becomes ":99", the form that DISPLAY takes.
        m_display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
        m_connection = xcb_connect(m_display.toLatin1().constData(), nullptr);
        // xcb reports a failed connection through the error state of a non-null object. It stays
        // in m_connection, and stop() releases it.
        if (!m_connection || xcb_connection_has_error(m_connection)) {
            *error = QStringLiteral("cannot connect to ") + m_display;
            return false;
        }
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        return true;
    }

    // Can be called repeatedly: the null pointer and the process state make a second call do
    // nothing. The connection closes before its server goes; the server then has five seconds to
    // end by itself before it is killed.
    void stop()
    {
        if (m_connection) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
        }
        if (m_xvfb.state() != QProcess::NotRunning) {
            m_xvfb.terminate();
            if (!m_xvfb.waitForFinished(5000)) {
                m_xvfb.kill();
                m_xvfb.waitForFinished(5000);
            }
        }
    }

    QString display() const { return m_display; }
    // Lent, not given: stop() disconnects it, and it is null before start() and after stop().
    xcb_connection_t *connection() const { return m_connection; }
    xcb_window_t root() const { return m_root; }

    // Splits the screen into RandR 1.5 monitors; the first one takes the screen's output.
    bool setMonitors(const QList<Monitor> &monitors, QString *error)
    {
        // The version check comes first because setting monitors is a RandR 1.5 request. A failure
        // part-way leaves the monitors already set in place.
        if (!queryRandrVersion(error))
            return false;
        const std::optional<RandrOutput> output = firstOutput(error);
        if (!output)
            return false;
        // With two monitors, the first is sent with the output's id and the second with 0, which
        // setMonitor() turns into an empty output list.
        for (qsizetype i = 0; i < monitors.size(); ++i)
            if (!setMonitor(monitors.at(i), i == 0 ? *output : 0, error))
                return false;
        return true;
    }

    // A monitor more, without an output (a screen attached later).
    bool addMonitor(const Monitor &monitor, QString *error) { return setMonitor(monitor, 0, error); }

    // The children of the root, bottom to top, with what the tests look at.
    QList<XWindow> topLevelWindows()
    {
        QList<XWindow> windows;
        auto *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree)
            return windows;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        // A window can vanish between the tree query and the requests about it. Its replies are
        // then null and its fields keep their defaults, but it is still listed.
        for (int i = 0; i < count; ++i) {
            XWindow w;
            w.id = children[i];
            w.stackIndex = i;
            if (auto *attributes = xcb_get_window_attributes_reply(
                    m_connection, xcb_get_window_attributes(m_connection, w.id), nullptr)) {
                w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                w.overrideRedirect = attributes->override_redirect;
                std::free(attributes);
            }
            if (auto *geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, w.id), nullptr)) {
                // A child of the root has its position relative to the root, so this is a screen
                // position; the size leaves out the window's border.
                w.frame = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
                std::free(geometry);
            }
            const QByteArray pid = property(w.id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
            if (pid.size() >= 4)
                w.pid = *reinterpret_cast<const quint32 *>(pid.constData());
            QByteArray name = property(w.id, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
            if (name.isEmpty())
                name = property(w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
            w.name = QString::fromUtf8(name);
            windows.append(w);
        }
        std::free(tree);
        return windows;
    }

    // Whether someone else holds the keyboard (or pointer) grab: our own grab attempt is refused.
    bool keyboardGrabbedElsewhere()
    {
        // Tries the grab itself, since the status in the reply tells whether another client holds
        // it. Other refusals, and a missing reply, count as not grabbed.
        auto *reply = xcb_grab_keyboard_reply(
            m_connection,
            xcb_grab_keyboard(m_connection, 0, m_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool refused = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        // A grab that succeeded must be given back at once, or the probe would lock out the
        // program under test.
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS)
            xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
        std::free(reply);
        // The ungrab has no reply to wait for, so without the flush it could stay in the output
        // buffer and the grab would last.
        xcb_flush(m_connection);
        return refused;
    }
    bool pointerGrabbedElsewhere()
    {
        // The same probe for the pointer, with no events selected, no confining window and no
        // cursor change.
        auto *reply = xcb_grab_pointer_reply(
            m_connection,
            xcb_grab_pointer(m_connection, 0, m_root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                             XCB_CURRENT_TIME),
            nullptr);
        const bool refused = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS)
            xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
        std::free(reply);
        xcb_flush(m_connection);
        return refused;
    }

    // What the screen shows in that rectangle of the root window.
    QImage grab(const QRect &rect)
    {
        // All planes are requested. A rectangle reaching outside the root makes the server answer
        // with an error, which ends as a null image.
        auto *reply = xcb_get_image_reply(
            m_connection,
            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, qint16(rect.x()), qint16(rect.y()),
                          quint16(rect.width()), quint16(rect.height()), ~0u),
            nullptr);
        if (!reply)
            return {};
        const int length = xcb_get_image_data_length(reply);
        QImage image;
        // Expects four bytes per pixel: 100 by 50 needs 20000 bytes. Shorter data leaves the image
        // null.
        if (length >= rect.width() * rect.height() * 4) {
            // The view only borrows the reply's memory, so the deep copy has to happen before the
            // reply is freed.
            const QImage view(xcb_get_image_data(reply), rect.width(), rect.height(), rect.width() * 4, QImage::Format_RGB32);
            image = view.copy();
        }
        std::free(reply);
        return image;
    }

    // Watches the root for windows that are mapped (MapNotify of its children).
    void watchMaps()
    {
        const quint32 mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
        // A round trip, so that the selection holds before anything else happens.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    // Counts the windows mapped since watchMaps(); `created` counts the windows made.
    int takeMapNotifies(int *created = nullptr)
    {
        // Events the server sent before this reply are in the queue once it arrives, so the
        // polling below finds them without waiting.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        int maps = 0;
        int creates = 0;
        // Empties the queue, so a later call counts from this one on. Events of other types are
        // dropped.
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            // The top bit marks events sent by another client with SendEvent; masking it leaves
            // the plain type.
            const quint8 type = event->response_type & 0x7f;
            if (type == XCB_MAP_NOTIFY)
                ++maps;
            else if (type == XCB_CREATE_NOTIFY)
                ++creates;
            std::free(event);
        }
        if (created)
            *created = creates;
        return maps;
    }

    // Creates the atom if the server does not have it yet, as a new monitor name needs. Each call
    // costs a round trip; a failed one gives XCB_ATOM_NONE.
    xcb_atom_t atom(const char *name)
    {
        auto *reply = xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, quint16(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }

private:
    using RandrOutput = quint32;

    // The length counts 4-byte units, so at most 4096 bytes are read. A missing property, or one
    // of another type, gives an empty array.
    QByteArray property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
    {
        auto *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, property, type, 0, 1024), nullptr);
        QByteArray value;
        if (reply) {
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
            std::free(reply);
        }
        return value;
    }

    // The RandR requests below are few and fixed; they are sent as raw requests, so that the test
    // needs no RandR client library.
    static xcb_extension_t *randr()
    {
        // Static because xcb identifies an extension by this object and keeps its cached lookup
        // under it.
        static xcb_extension_t extension = {"RANDR", 0};
        return &extension;
    }

    // Sends a RandR request of one part and waits for its reply (freed by the caller); nullptr on an error.
    void *randrReply(void *request, size_t size, quint8 minorOpcode)
    {
        // xcb_send_request uses the two entries before the pointer it is given for itself, so the
        // data starts at index 2 and parts + 2 is passed.
        iovec parts[4];
        parts[2].iov_base = request;
        parts[2].iov_len = size;
        xcb_protocol_request_t protocol{1, randr(), minorOpcode, 0};
        const unsigned sequence = xcb_send_request(m_connection, XCB_REQUEST_CHECKED, parts + 2, &protocol);
        xcb_generic_error_t *e = nullptr;
        void *reply = xcb_wait_for_reply(m_connection, sequence, &e);
        // The error's details are dropped; callers learn of it from the null reply alone.
        std::free(e);
        return reply;
    }

    bool queryRandrVersion(QString *error)
    {
        // The opcodes and the length stay 0 here because xcb fills them in while sending. The same
        // holds for the other request structs below.
        struct {
            quint8 major, minor;
            quint16 length;
            quint32 majorVersion, minorVersion;
        } request{0, 0, 0, 1, 5};
        auto *reply = static_cast<quint32 *>(randrReply(&request, sizeof request, 0 /* RRQueryVersion */));
        if (!reply) {
            *error = QStringLiteral("the X server has no RandR");
            return false;
        }
        // Read as 32-bit words, the reply has the major version in word 2 and the minor in word 3.
        // So 1.4 fails, while 1.5 and 2.0 pass.
        const bool ok = reply[2] > 1 || (reply[2] == 1 && reply[3] >= 5);
        std::free(reply);
        if (!ok)
            *error = QStringLiteral("the X server has no RandR 1.5 monitors");
        return ok;
    }

    std::optional<RandrOutput> firstOutput(QString *error)
    {
        struct {
            quint8 major, minor;
            quint16 length;
            quint32 window;
        } request{0, 0, 0, m_root};
        auto *reply = static_cast<quint8 *>(randrReply(&request, sizeof request, 25 /* RRGetScreenResourcesCurrent */));
        if (!reply) {
            *error = QStringLiteral("RandR screen resources not readable");
            return std::nullopt;
        }
        quint16 crtcs = 0, outputs = 0;
        std::memcpy(&crtcs, reply + 16, 2);
        std::memcpy(&outputs, reply + 18, 2);
        std::optional<RandrOutput> output;
        if (outputs > 0) {
            quint32 id = 0;
            // The ids follow a 32-byte header, first the CRTCs and then the outputs, four bytes
            // each. With one CRTC the first output is at byte 36.
            std::memcpy(&id, reply + 32 + 4 * crtcs, 4);
            output = id;
        } else {
            *error = QStringLiteral("the X server lists no output");
        }
        std::free(reply);
        return output;
    }

    bool setMonitor(const Monitor &monitor, RandrOutput output, QString *error)
    {
        struct {
            quint8 major, minor;
            quint16 length;
            quint32 window;
        } request{0, 0, 0, m_root};
        const QByteArray name = monitor.name.toLatin1();
        // Goes out byte for byte, so the order and widths of the fields must stay as the protocol
        // has them; they add up to 24 bytes without padding.
        struct {
            quint32 name;
            quint8 primary, automatic;
            quint16 outputs;
            qint16 x, y;
            quint16 width, height;
            // The physical size assumes four pixels per millimetre, so a width of 1280 is given as
            // 320 mm.
            quint32 widthMm, heightMm;
        } info{atom(name.constData()), quint8(monitor.primary), 0, quint16(output ? 1 : 0), qint16(monitor.frame.x()),
               qint16(monitor.frame.y()), quint16(monitor.frame.width()), quint16(monitor.frame.height()),
               quint32(monitor.frame.width() / 4), quint32(monitor.frame.height() / 4)};
        iovec parts[6];
        parts[2].iov_base = &request;
        parts[2].iov_len = sizeof request;
        parts[3].iov_base = &info;
        parts[3].iov_len = sizeof info;
        parts[4].iov_base = &output;
        // Must agree with the output count in info: one id of four bytes, or nothing.
        parts[4].iov_len = output ? sizeof output : 0;
        xcb_protocol_request_t protocol{3, randr(), 43 /* RRSetMonitor */, 1};
        const xcb_void_cookie_t cookie{xcb_send_request(m_connection, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
        // This request has no reply, so the check makes the round trip: on return the server has
        // either set the monitor or reported an error.
        if (xcb_generic_error_t *e = xcb_request_check(m_connection, cookie)) {
            *error = QStringLiteral("RRSetMonitor %1 failed with X error %2").arg(monitor.name).arg(e->error_code);
            std::free(e);
            return false;
        }
        return true;
    }

    QProcess m_xvfb;
    QString m_display;
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
};

} // namespace strayholdtest
