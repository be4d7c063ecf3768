/*
 * Turns a set of option bits into three independent effects: windows that bypass the window
 * manager, a keyboard and pointer grab, and a logind inhibitor. The static functions forward to
 * one Presenter object, which compares new options with the old and switches only the effects that
 * change. The grab and the inhibitor complete later, through a retry timer, an event filter and a
 * D-Bus reply, so the query functions report what is held now and not what was asked for. Hiding
 * other applications is separate: it sends one X11 request per window and keeps no state.
 */
#include "platform/ui/PresentationOptions.h"

#include "platform/foundation/Log.h"
#include "platform/ui/WindowLevel.h"
#include "platform/ui/XcbSupport.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#if QT_CONFIG(sessionmanager)
#include <QSessionManager>
#endif

#include <cstring>
#include <xcb/xcb.h>

namespace platform {

namespace {

// Either bit of a pair switches the whole effect on: the masks are 2 + 8 = 10 here and 32 + 64 =
// 96 below.
constexpr PresentationOptions::Options kCoverPanels = PresentationOptions::HideDock | PresentationOptions::HideMenuBar;
constexpr PresentationOptions::Options kGrabInput =
    PresentationOptions::DisableProcessSwitching | PresentationOptions::DisableForceQuit;

// A colon-separated list of the things one logind inhibitor blocks, passed as the first argument
// of Inhibit.
constexpr const char *kInhibitWhat = "shutdown:sleep:handle-power-key:handle-suspend-key:handle-lid-switch";
constexpr int kInhibitTimeoutMs = 10000;
constexpr int kGrabRetryMs = 100;
constexpr int kGrabSlowRetryMs = 1000;
constexpr int kGrabFastAttempts = 50; // five seconds

constexpr const char *kVisibleWithoutLoginProperty = "canBecomeVisibleWithoutLogin";
constexpr quint32 kIconicState = 3;

// Holds the state behind the static functions. It is a QObject so that timers, the event filter
// and the D-Bus reply can reach it and are disconnected when it goes.
class Presenter : public QObject {
public:
    static Presenter &shared();

    void setOptions(PresentationOptions::Options options);
    PresentationOptions::Options options() const { return m_options; }

    void disableRelaunch();
    bool relaunchDisabled() const { return m_relaunchDisabled; }
    // The window pointer is checked too, since destroying the window ends the grab without passing
    // through releaseGrab.
    bool grabbed() const { return m_grabbed && m_grabWindow; }
    QWidget *grabWindow() const { return m_grabWindow; }
    bool holdsInhibitor() const { return m_inhibitor.isValid(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Presenter();
    void coverPanels(bool on);
    void grabInput(bool on);
    void tryGrab();
    void releaseGrab();
    void inhibit(bool on);
#if QT_CONFIG(sessionmanager)
    void sessionCommit(QSessionManager &manager);
    void sessionSave(QSessionManager &manager);
#endif

    PresentationOptions::Options m_options = PresentationOptions::Default;
    bool m_relaunchDisabled = false;

    QList<QPointer<QWidget>> m_uncovered; // windows that bypass the window manager because of us

    bool m_wantGrab = false;
    bool m_grabbed = false;
    QPointer<QWidget> m_grabWindow;
    QTimer m_grabRetry;
    int m_grabAttempts = 0;
    // Not reset, so the failure is logged once per run however often the grab is requested.
    bool m_loggedGrabFailure = false;

    QDBusUnixFileDescriptor m_inhibitor;
    // Raised by each call to inhibit(), so that a reply to an earlier call can be recognised and
    // ignored.
    quint64 m_inhibitGeneration = 0;
};

Presenter &Presenter::shared()
{
    // The application object becomes the parent and deletes the instance; the QPointer then turns
    // null instead of dangling.
    static QPointer<Presenter> instance;
    if (!instance) {
        instance = new Presenter;
        instance->setParent(QCoreApplication::instance());
    }
    return *instance;
}

Presenter::Presenter()
{
    m_grabRetry.setSingleShot(true);
    connect(&m_grabRetry, &QTimer::timeout, this, &Presenter::tryGrab);
#if QT_CONFIG(sessionmanager)
    if (auto *app = qGuiApp) {
        // Direct connections, because the session manager object has to be answered while the
        // signal is being emitted.
        connect(app, &QGuiApplication::commitDataRequest, this, &Presenter::sessionCommit, Qt::DirectConnection);
        connect(app, &QGuiApplication::saveStateRequest, this, &Presenter::sessionSave, Qt::DirectConnection);
    }
#endif
}

void Presenter::setOptions(PresentationOptions::Options options)
{
    // Each group is compared as a yes or no. Going from 2 to 8 changes nothing, as the panels stay
    // covered; going from 2 to 34 only starts the grab. Panels come first, because covering them
    // remaps windows and a grab taken before would be lost.
    const PresentationOptions::Options before = m_options;
    m_options = options;
    if (bool(before & kCoverPanels) != bool(options & kCoverPanels))
        coverPanels(options & kCoverPanels);
    if (bool(before & kGrabInput) != bool(options & kGrabInput))
        grabInput(options & kGrabInput);
    if (bool(before & PresentationOptions::DisableSessionTermination)
        != bool(options & PresentationOptions::DisableSessionTermination))
        inhibit(options & PresentationOptions::DisableSessionTermination);
}

// --- Panels ------------------------------------------------------------------------------------

void Presenter::coverPanels(bool on)
{
    if (!xcb::available())
        return; // elsewhere the screen windows ask for the full-screen state themselves
    if (on) {
        for (QWidget *window : WindowLevel::windowsAboveNormal()) {
            // Windows that already bypass the window manager are not recorded, so undoing the
            // option leaves their flag in place.
            if (window->windowFlags().testFlag(Qt::X11BypassWindowManagerHint))
                continue;
            // Changing a window flag makes Qt hide the window and create it anew, so the geometry
            // is saved first and the window is shown again afterwards.
            const QRect frame = window->geometry();
            window->setWindowFlag(Qt::X11BypassWindowManagerHint, true);
            window->setGeometry(frame);
            window->show();
            m_uncovered.append(window);
        }
    } else {
        for (const QPointer<QWidget> &window : std::as_const(m_uncovered)) {
            if (!window)
                continue;
            // Read before the flag changes, since the change itself hides the window; windows
            // hidden in the meantime stay hidden.
            const bool visible = window->isVisible();
            window->setWindowFlag(Qt::X11BypassWindowManagerHint, false);
            if (visible)
                window->show();
        }
        m_uncovered.clear();
    }
    WindowLevel::restack();
    // The remapped windows may have lost the grab. The attempt waits for the event loop, and
    // tryGrab checks again whether a grab is still wanted.
    if (m_wantGrab)
        QTimer::singleShot(0, this, &Presenter::tryGrab);
}

// --- Keyboard and pointer ----------------------------------------------------------------------

void Presenter::grabInput(bool on)
{
    m_wantGrab = on;
    // A new request starts again with the fast series of attempts.
    m_grabAttempts = 0;
    if (on)
        tryGrab();
    else
        releaseGrab();
}

// Makes one attempt and arranges the next if it fails. Reached directly, from the retry timer and
// from queued calls, so it first checks that the grab is still wanted.
void Presenter::tryGrab()
{
    if (!m_wantGrab)
        return;
    // The current window is kept while visible, so a change of the front window does not move the
    // grab; only a hidden or destroyed one is replaced.
    QWidget *target = m_grabWindow && m_grabWindow->isVisible() ? m_grabWindow.data() : WindowLevel::frontWindow();
    // The event filter follows the grab window, which keeps it installed on one window at a time.
    if (target != m_grabWindow) {
        if (m_grabWindow)
            m_grabWindow->removeEventFilter(this);
        m_grabWindow = target;
        m_grabbed = false;
        if (target)
            target->installEventFilter(this);
    }
    // A widget has no window handle until its native window exists; that counts as a failed
    // attempt and is tried again.
    QWindow *window = target && target->isVisible() ? target->windowHandle() : nullptr;
    bool ok = false;
    if (window) {
        // The grab belongs to the window, not to one widget: events still reach the widget under
        // the pointer and the one with the focus.
        const bool keyboard = window->setKeyboardGrabEnabled(true);
        const bool pointer = window->setMouseGrabEnabled(true);
        // Both grabs or neither: if one is refused, the other is given back, so that input is not
        // left half captured between attempts.
        ok = keyboard && pointer;
        if (ok) {
            target->activateWindow();
        } else {
            if (keyboard)
                window->setKeyboardGrabEnabled(false);
            if (pointer)
                window->setMouseGrabEnabled(false);
        }
    }
    m_grabbed = ok;
    if (ok) {
        m_grabAttempts = 0;
        return;
    }
    ++m_grabAttempts;
    // Without X11 the first failure is final. On X11 the message waits for the 50th failure in a
    // row, as short refusals are expected while another program holds a grab.
    if (!xcb::available() || m_grabAttempts == kGrabFastAttempts) {
        if (!m_loggedGrabFailure) {
            m_loggedGrabFailure = true;
            log(xcb::available()
                    ? QStringLiteral("Presentation options: the keyboard and pointer cannot be grabbed yet; still trying")
                    : QStringLiteral("Presentation options: the %1 platform does not let us grab the keyboard and pointer")
                          .arg(QGuiApplication::platformName()));
        }
        if (!xcb::available())
            return;
    }
    // Failures 1 to 49 are followed by a wait of 100 ms, and from the 50th on by one of 1000 ms.
    m_grabRetry.start(m_grabAttempts < kGrabFastAttempts ? kGrabRetryMs : kGrabSlowRetryMs);
}

void Presenter::releaseGrab()
{
    // Stops the timer only; a call already queued with singleShot returns early because grabInput
    // has cleared m_wantGrab.
    m_grabRetry.stop();
    if (m_grabWindow) {
        m_grabWindow->removeEventFilter(this);
        if (QWindow *window = m_grabWindow->windowHandle(); window && m_grabbed) {
            window->setKeyboardGrabEnabled(false);
            window->setMouseGrabEnabled(false);
        }
    }
    m_grabWindow = nullptr;
    m_grabbed = false;
    // Sends the release to the server now instead of leaving it in the output buffer.
    xcb::flush();
}

bool Presenter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_grabWindow && m_wantGrab) {
        switch (event->type()) {
        case QEvent::Show:
            // Mapped again (for instance after its flags changed): the server dropped the grab.
            m_grabbed = false;
            m_grabAttempts = 0;
            // The filter sees the event before the window has handled it, so the new grab waits
            // until showing has finished.
            QTimer::singleShot(0, this, &Presenter::tryGrab);
            break;
        case QEvent::Hide:
            m_grabbed = false;
            // When the timer fires, the hidden window is passed over and tryGrab turns to the
            // front window.
            m_grabRetry.start(kGrabRetryMs);
            break;
        default:
            break;
        }
    }
    // The filter only watches; returning false lets the event go on to the window.
    return false;
}

// --- Shutdown and sleep ------------------------------------------------------------------------

void Presenter::inhibit(bool on)
{
    // Raised when switching off as well. If on makes it 1 and off makes it 2, the reply to the
    // first call still carries 1 and is dropped.
    ++m_inhibitGeneration;
    if (!on) {
        // Closing our end of the pipe ends the inhibitor.
        m_inhibitor = QDBusUnixFileDescriptor();
        return;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        log(QStringLiteral("Presentation options: no system bus, shutdown and sleep are not blocked (%1)")
                .arg(bus.lastError().message()));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    QString who = QGuiApplication::applicationDisplayName();
    if (who.isEmpty())
        who = QCoreApplication::applicationName();
    // The arguments of Inhibit in order: what, who, why and mode.
    call << QString::fromLatin1(kInhibitWhat) << who
         << QStringLiteral("Session termination is disabled while this program shows") << QStringLiteral("block");
    // Asynchronous, so the interface does not freeze while logind answers. Until the reply
    // arrives, holdsShutdownInhibitor() returns false.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kInhibitTimeoutMs), this);
    const quint64 generation = m_inhibitGeneration;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        if (generation != m_inhibitGeneration)
            return; // cleared meanwhile: the descriptor closes with the reply
        if (reply.isError()) {
            const QDBusError error = reply.error();
            const bool absent = error.type() == QDBusError::ServiceUnknown
                                || error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
            log(QStringLiteral("Presentation options: %1, shutdown and sleep are not blocked (%2: %3)")
                    .arg(absent ? QStringLiteral("no logind on the system bus") : QStringLiteral("logind refused the inhibitor"),
                         error.name(), error.message()));
            return;
        }
        const QDBusUnixFileDescriptor fd = reply.value();
        if (!fd.isValid()) {
            log(QStringLiteral("Presentation options: logind gave no inhibitor descriptor, shutdown and sleep are not blocked"));
            return;
        }
        // The inhibitor lasts as long as its descriptor is open, and this copy keeps it open after
        // the reply is gone.
        m_inhibitor = fd;
    });
}

// --- Session manager ---------------------------------------------------------------------------

void Presenter::disableRelaunch()
{
    // Only a flag, with no way to unset it; the session handlers read it when the session manager
    // next calls.
    m_relaunchDisabled = true;
}

#if QT_CONFIG(sessionmanager)
void Presenter::sessionCommit(QSessionManager &manager)
{
    if (m_relaunchDisabled)
        manager.setRestartHint(QSessionManager::RestartNever);
    // Cancelling a logout needs the session manager's permission to interact, which
    // allowsInteraction() asks for. release() then ends the interaction so that other programs can
    // have their turn.
    if ((m_options & PresentationOptions::DisableSessionTermination) && manager.allowsInteraction()) {
        manager.cancel();
        manager.release();
    }
}

void Presenter::sessionSave(QSessionManager &manager)
{
    if (m_relaunchDisabled)
        manager.setRestartHint(QSessionManager::RestartNever);
}
#endif

} // namespace

void PresentationOptions::setPresentationOptions(Options options)
{
    Presenter::shared().setOptions(options);
}

PresentationOptions::Options PresentationOptions::presentationOptions()
{
    return Presenter::shared().options();
}

// Works on a snapshot of the window list: our own windows, panels, the desktop and windows already
// hidden are left out, and the rest get one request each.
int PresentationOptions::hideOtherApplications()
{
    xcb_connection_t *c = xcb::connection();
    if (!c) {
        log(QStringLiteral("Hide other applications: not possible on the %1 platform; nothing hidden")
                .arg(QGuiApplication::platformName()));
        return 0;
    }
    QSet<xcb::WindowId> ours;
    for (QWindow *window : QGuiApplication::allWindows()) {
        // Windows without a native window have the id 0 and are left out.
        if (const xcb::WindowId id = xcb::windowId(window))
            ours.insert(id);
    }
    const xcb::Atom clientList = xcb::atom("_NET_CLIENT_LIST");
    const xcb::Atom windowType = xcb::atom("_NET_WM_WINDOW_TYPE");
    const QSet<xcb::Atom> keep = {xcb::atom("_NET_WM_WINDOW_TYPE_DOCK"), xcb::atom("_NET_WM_WINDOW_TYPE_DESKTOP")};
    const xcb::Atom state = xcb::atom("_NET_WM_STATE");
    const xcb::Atom hidden = xcb::atom("_NET_WM_STATE_HIDDEN");
    const xcb::Atom changeState = xcb::atom("WM_CHANGE_STATE");
    // Tells an absent or empty list on all roots, which is logged, from a list in which each
    // window was skipped, which silently returns 0.
    bool listed = false;
    int asked = 0;
    for (xcb::WindowId root : xcb::roots()) {
        const xcb::Atom clientListProperty = clientList;
        const std::vector<quint32> clients = xcb::cardinals(root, clientListProperty, XCB_ATOM_WINDOW);
        listed = listed || !clients.empty();
        for (xcb::WindowId client : clients) {
            if (ours.contains(client))
                continue;
            bool skip = false;
            // A window may name several types; a single panel or desktop type among them is enough
            // to spare it.
            for (quint32 type : xcb::cardinals(client, windowType, XCB_ATOM_ATOM))
                skip = skip || keep.contains(type);
            for (quint32 s : xcb::cardinals(client, state, XCB_ATOM_ATOM))
                skip = skip || s == hidden;
            if (skip)
                continue;
            xcb_client_message_event_t message;
            // Only the first of the five data words is used, so the others must be zero and not
            // whatever was on the stack.
            std::memset(&message, 0, sizeof message);
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = client;
            message.type = changeState;
            message.data.data32[0] = kIconicState;
            // The message names the client but is sent to the root window with the substructure
            // masks, which is how it reaches the window manager.
            xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char *>(&message));
            // Counts requests sent; the window manager decides whether to follow them.
            ++asked;
        }
    }
    xcb::flush();
    if (!listed)
        log(QStringLiteral("Hide other applications: the window manager lists no windows; nothing hidden"));
    return asked;
}

void PresentationOptions::disableRelaunchOnLogin()
{
    Presenter::shared().disableRelaunch();
}

bool PresentationOptions::isRelaunchOnLoginDisabled()
{
    return Presenter::shared().relaunchDisabled();
}

void PresentationOptions::setCanBecomeVisibleWithoutLogin(QWidget *window, bool canBecomeVisible)
{
    if (window)
        window->setProperty(kVisibleWithoutLoginProperty, canBecomeVisible);
}

bool PresentationOptions::canBecomeVisibleWithoutLogin(const QWidget *window)
{
    // A window on which the property was never set gives an invalid value, which converts to
    // false, as does a null window.
    return window && window->property(kVisibleWithoutLoginProperty).toBool();
}

bool PresentationOptions::isInputGrabbed()
{
    return Presenter::shared().grabbed();
}

QWidget *PresentationOptions::inputGrabWindow()
{
    // May name a window while isInputGrabbed() is still false, because the target is chosen before
    // the grab succeeds.
    return Presenter::shared().grabWindow();
}

bool PresentationOptions::holdsShutdownInhibitor()
{
    return Presenter::shared().holdsInhibitor();
}

} // namespace platform
