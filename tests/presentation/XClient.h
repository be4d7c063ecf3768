#pragma once

// A second X client, apart from the application's own connection: it reads what the server really
// holds (stacking, geometry, attributes, properties), tries grabs, owns windows of "another program"
// and can play the window manager.

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QString>
#include <vector>

struct xcb_connection_t;

class XClient {
public:
    explicit XClient(const QByteArray &display = QByteArray());
    ~XClient();
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;

    bool isConnected() const { return m_connection != nullptr; }
    int screenCount() const;
    quint32 root(int screen = 0) const;

    quint32 atom(const char *name) const;
    // Children of the window, bottom to top.
    std::vector<quint32> children(quint32 window) const;
    quint32 rootOf(quint32 window) const;
    QRect geometry(quint32 window) const;
    bool viewable(quint32 window) const;
    bool overrideRedirect(quint32 window) const;
    std::vector<quint32> atoms(quint32 window, const char *property) const;
    void setWindows(quint32 window, const char *property, const std::vector<quint32> &windows);
    void setAtoms(quint32 window, const char *property, const std::vector<quint32> &atoms);
    void deleteProperty(quint32 window, const char *property);

    // Grabs on the root window: the XCB grab status (0 success, 1 already grabbed, ...).
    int grabKeyboard();
    int grabPointer();
    void ungrab();

    // A mapped window of this client that reports key presses.
    quint32 createWindow(const QRect &geometry, int screen = 0);
    void raise(quint32 window);
    void focus(quint32 window);

    // Becomes the window manager of screen 0: false when another client is.
    bool becomeWindowManager();
    void stopBeingWindowManager();

    struct Event {
        int type = 0;
        quint32 window = 0;
        quint32 messageType = 0;
        quint32 data0 = 0;
    };
    // What arrived until now (it waits up to the given time for the first event).
    QList<Event> events(int waitMs = 0);
    void sync();

private:
    xcb_connection_t *m_connection = nullptr;
};
