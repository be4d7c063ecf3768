// Presentation options and hiding the other applications on a real X server of the test's own,
// seen from a second X client: grabs, key presses, clicks, covering the panels, and the
// window manager's requests (the second client plays the window manager where a test needs one).
#include "PrivateDisplay.h"
#include "XClient.h"

#include "platform/foundation/Log.h"
#include "platform/ui/PresentationOptions.h"
#include "platform/ui/WindowLevel.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>
#include <xcb/xcb.h>

using platform::PresentationOptions;
using platform::WindowLevel;

namespace {

// Sets options in this process and observes the effect from XClient, a second connection that
// tries to grab, listens for keys or acts as window manager. init() gives every test a fresh level
// 10 notice with a button, and cleanup() clears the options before destroying it. A grab attempt
// by the second client is the probe: these two status values tell whether our program holds the
// input. Grabs and window changes take effect with some delay, so most are polled.
constexpr int kAlreadyGrabbed = XCB_GRAB_STATUS_ALREADY_GRABBED;
constexpr int kGrabSuccess = XCB_GRAB_STATUS_SUCCESS;

// Counts key presses on the objects it is installed on and returns false, so the events still go
// on to them. A press the button ignores travels on to its parent and is counted there again.
class KeyCounter : public QObject {
public:
    int presses = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress)
            ++presses;
        return false;
    }
};

} // namespace

class TestOptions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void grabs_data();
    void grabs();
    void keysDoNotReachOtherPrograms();
    void clicksStillReachOurWidgets();
    void panelsCovered();
    void hideOtherApplications();
    void hideOtherApplicationsWithoutWindowManager();
    void visibleWithoutLogin();

private:
    bool xdotool(const QStringList &args);

    std::unique_ptr<XClient> m_x;
    std::unique_ptr<QWidget> m_notice;
    QPushButton *m_quit = nullptr;
};

void TestOptions::initTestCase()
{
    // A skip here skips all the test functions, so they can use m_x without checking it.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs Xvfb");
    m_x = std::make_unique<XClient>();
    QVERIFY(m_x->isConnected());
}

void TestOptions::init()
{
    m_notice = std::make_unique<QWidget>();
    m_notice->setWindowTitle(QStringLiteral("notice"));
    m_notice->setGeometry(200, 150, 400, 300);
    auto *layout = new QVBoxLayout(m_notice.get());
    // The button becomes a child of the notice through the layout, so m_quit is valid only until
    // cleanup() destroys the notice.
    m_quit = new QPushButton(QStringLiteral("Quit"));
    layout->addWidget(m_quit);
    WindowLevel::setLevel(m_notice.get(), 10);
    WindowLevel::orderFrontRegardless(m_notice.get());
    // If this fails, the test function itself is not run.
    QVERIFY(QTest::qWaitForWindowExposed(m_notice.get()));
}

void TestOptions::cleanup()
{
    // Cleared while the notice still exists, because it is the window that holds the grabs.
    PresentationOptions::setPresentationOptions(PresentationOptions::Default);
    m_notice.reset();
    // Gives back grabs the second client may still hold when a test stopped early. They would make
    // our own grab fail in the next test.
    m_x->ungrab();
    QCoreApplication::processEvents();
}

// Returns false both when the tool is missing and when it exits with an error. It blocks until the
// tool has finished, so our own events are handled only when the caller runs the event loop again.
bool TestOptions::xdotool(const QStringList &args)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return false;
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

void TestOptions::grabs_data()
{
    QTest::addColumn<quint32>("options");
    QTest::addColumn<bool>("grabbed");
    QTest::newRow("none") << quint32(PresentationOptions::Default) << false;
    // Hiding panels alone must leave keyboard and pointer free. Either of the two options in the
    // next rows is enough to take them.
    QTest::newRow("panels only") << quint32(PresentationOptions::HideDock | PresentationOptions::HideMenuBar) << false;
    QTest::newRow("no process switching") << quint32(PresentationOptions::DisableProcessSwitching) << true;
    QTest::newRow("no force quit") << quint32(PresentationOptions::DisableForceQuit) << true;
    QTest::newRow("the lost-device screen's 234") << quint32(234) << true;
}

void TestOptions::grabs()
{
    QFETCH(quint32, options);
    QFETCH(bool, grabbed);
    // Ties the plain number 234, used here and in other tests, to the five named options, so a
    // changed constant is noticed.
    QCOMPARE(PresentationOptions::HideDock | PresentationOptions::HideMenuBar | PresentationOptions::DisableProcessSwitching
                 | PresentationOptions::DisableForceQuit | PresentationOptions::DisableSessionTermination,
             234u);

    PresentationOptions::setPresentationOptions(options);
    QCOMPARE(PresentationOptions::presentationOptions(), options);
    if (grabbed) {
        QTRY_VERIFY(PresentationOptions::isInputGrabbed());
        // The grab has to sit on the notice, the only window init() creates.
        QCOMPARE(PresentationOptions::inputGrabWindow(), m_notice.get());
        QCOMPARE(m_x->grabKeyboard(), kAlreadyGrabbed);
        QCOMPARE(m_x->grabPointer(), kAlreadyGrabbed);
    } else {
        // A grab may come late, so time is allowed before its absence is checked. The second
        // client's grabs then succeed and must be given back.
        QTest::qWait(100);
        QVERIFY(!PresentationOptions::isInputGrabbed());
        QCOMPARE(m_x->grabKeyboard(), kGrabSuccess);
        QCOMPARE(m_x->grabPointer(), kGrabSuccess);
        m_x->ungrab();
    }

    // Cleared, the grabs are let go.
    PresentationOptions::setPresentationOptions(PresentationOptions::Default);
    // Our own state must change at once, while the server's is polled by retrying the grab until
    // it succeeds.
    QVERIFY(!PresentationOptions::isInputGrabbed());
    QTRY_COMPARE(m_x->grabKeyboard(), kGrabSuccess);
    QCOMPARE(m_x->grabPointer(), kGrabSuccess);
    m_x->ungrab();
}

void TestOptions::keysDoNotReachOtherPrograms()
{
    KeyCounter ours;
    m_notice->installEventFilter(&ours);
    m_quit->installEventFilter(&ours);
    const quint32 theirs = m_x->createWindow(QRect(700, 100, 200, 200));
    m_x->focus(theirs);
    // Takes out the events queued so far, so that they do not mix with the key presses counted
    // below.
    m_x->events(100);

    // Control: without the options the other program's window hears the key.
    QVERIFY2(xdotool({QStringLiteral("key"), QStringLiteral("x")}), "xdotool is needed");
    int heard = 0;
    // Each matching event adds 1, so exactly one press must have reached their window. This proves
    // that keys do arrive there, without which the later count of 0 would mean nothing.
    for (const XClient::Event &e : m_x->events(1000))
        heard += e.type == XCB_KEY_PRESS && e.window == theirs;
    QCOMPARE(heard, 1);

    PresentationOptions::setPresentationOptions(PresentationOptions::DisableProcessSwitching);
    QTRY_VERIFY(PresentationOptions::isInputGrabbed());
    m_x->focus(theirs); // the other program takes the focus back: the grab still holds
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+Tab"), QStringLiteral("y")}));
    // At least 2 rather than an exact number, since modifier keys count as presses too and an
    // ignored press is seen by both filtered objects.
    QTRY_VERIFY(ours.presses >= 2);
    heard = 0;
    // Stricter than the control above: a key press on any window seen by the second client counts.
    for (const XClient::Event &e : m_x->events(300))
        heard += e.type == XCB_KEY_PRESS;
    QCOMPARE(heard, 0);
}

void TestOptions::clicksStillReachOurWidgets()
{
    PresentationOptions::setPresentationOptions(234);
    QTRY_VERIFY(PresentationOptions::isInputGrabbed());
    QSignalSpy clicked(m_quit, &QPushButton::clicked);
    // xdotool moves the pointer in screen coordinates, so the button's centre has to be mapped to
    // global ones.
    const QPoint center = m_quit->mapToGlobal(m_quit->rect().center());
    QVERIFY2(xdotool({QStringLiteral("mousemove"), QString::number(center.x()), QString::number(center.y()),
                      QStringLiteral("click"), QStringLiteral("1")}),
             "xdotool is needed");
    QTRY_COMPARE(clicked.count(), 1);
}

void TestOptions::panelsCovered()
{
    const quint32 id = quint32(m_notice->winId());
    QVERIFY(!m_x->overrideRedirect(id));

    PresentationOptions::setPresentationOptions(PresentationOptions::HideMenuBar);
    // The id is asked for anew each time, because the switch to override-redirect may recreate the
    // native window. The checks below require that it stays visible and keeps its place and size.
    QTRY_VERIFY(m_x->overrideRedirect(quint32(m_notice->winId())));
    QTRY_VERIFY(m_x->viewable(quint32(m_notice->winId())));
    QVERIFY(m_notice->isVisible());
    QCOMPARE(m_notice->geometry(), QRect(200, 150, 400, 300));

    // A window of another program stays under it.
    const quint32 theirs = m_x->createWindow(QRect(250, 200, 200, 200));
    QTRY_VERIFY([&] {
        const std::vector<quint32> children = m_x->children(m_x->root());
        // The last child is the topmost. The empty check comes first because back() on an empty
        // vector is undefined.
        return !children.empty() && children.back() == quint32(m_notice->winId());
    }());

    PresentationOptions::setPresentationOptions(PresentationOptions::Default);
    QTRY_VERIFY(!m_x->overrideRedirect(quint32(m_notice->winId())));
    QVERIFY(m_notice->isVisible());
    Q_UNUSED(theirs);
}

void TestOptions::hideOtherApplications()
{
    // Windows of another program: an ordinary one, a panel, and one the window manager has hidden.
    const quint32 ordinary = m_x->createWindow(QRect(10, 400, 100, 100));
    const quint32 panel = m_x->createWindow(QRect(0, 0, 800, 24));
    m_x->setAtoms(panel, "_NET_WM_WINDOW_TYPE", {m_x->atom("_NET_WM_WINDOW_TYPE_DOCK")});
    const quint32 minimised = m_x->createWindow(QRect(10, 520, 100, 100));
    m_x->setAtoms(minimised, "_NET_WM_STATE", {m_x->atom("_NET_WM_STATE_HIDDEN")});
    const quint32 ours = quint32(m_notice->winId());

    // Requests to hide a window are sent to the root, where the window manager receives them. The
    // second client must take that role first to see them.
    QVERIFY2(m_x->becomeWindowManager(), "another client is the window manager");
    m_x->setWindows(m_x->root(), "_NET_CLIENT_LIST", {ordinary, panel, minimised, ours});
    m_x->events(50);

    platform::LogCapture log;
    // Of the four listed windows only the ordinary one counts: the panel is a dock, one is already
    // hidden, and the notice is our own.
    QCOMPARE(PresentationOptions::hideOtherApplications(), 1);
    QList<XClient::Event> asked;
    for (const XClient::Event &e : m_x->events(1000)) {
        if (e.type == XCB_CLIENT_MESSAGE)
            asked.append(e);
    }
    // Undone before the comparisons below, which return on failure. Otherwise the next test would
    // still find a client list and a window manager.
    m_x->deleteProperty(m_x->root(), "_NET_CLIENT_LIST");
    m_x->stopBeingWindowManager();

    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].window, ordinary);
    QCOMPARE(asked[0].messageType, m_x->atom("WM_CHANGE_STATE"));
    QCOMPARE(asked[0].data0, 3u); // IconicState
    QVERIFY(log.lines().isEmpty());
}

// With no window manager there is nobody to ask, so the count is 0 and exactly one line is logged.
void TestOptions::hideOtherApplicationsWithoutWindowManager()
{
    platform::LogCapture log;
    QCOMPARE(PresentationOptions::hideOtherApplications(), 0);
    QCOMPARE(log.lines().size(), 1);
    QVERIFY(log.lines().first().contains(QLatin1String("nothing hidden")));
}

void TestOptions::visibleWithoutLogin()
{
    platform::LogCapture log;
    // Never shown, unlike the notice, so the setting is checked on both a hidden and a visible
    // window.
    QWidget other;
    PresentationOptions::setCanBecomeVisibleWithoutLogin(m_notice.get(), true);
    PresentationOptions::setCanBecomeVisibleWithoutLogin(&other, true);
    QVERIFY(PresentationOptions::canBecomeVisibleWithoutLogin(m_notice.get()));
    QVERIFY(PresentationOptions::canBecomeVisibleWithoutLogin(&other));
    // Recorded; no start-up line about a limit that the running session does not meet.
    QVERIFY2(log.lines().isEmpty(), qPrintable(log.lines().join(u'\n')));
    QVERIFY(m_notice->isVisible());
}

int main(int argc, char **argv)
{
    // A server of our own: grabs and restacking here must not disturb tests beside us.
    PrivateDisplay display;
    // The display is chosen before QApplication connects to one.
    display.use();
    // The options here include blocking shutdown: keep those requests off any shared system bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    TestOptions test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_options.moc"
