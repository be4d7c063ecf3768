// Window levels, screen windows and the dark backdrop on a real X server of the test's own (Xvfb, no
// window manager: the server stacks by map and raise order, so our own restacking is what keeps the
// order). What the server holds is read through a second X client.
#include "PrivateDisplay.h"
#include "XClient.h"

#include "platform/ui/ScreenWindows.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/WindowController.h"
#include "platform/ui/WindowLevel.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QtTest>
#include <algorithm>
#include <memory>

using platform::WindowLevel;

namespace {

// Puts windows of various levels on the server, disturbs their order, and reads the resulting
// stack back through XClient. The table in stacking_data() encodes each action as one of these
// constants plus a window index, and stacking() decodes and replays it. Windows are kept in
// m_windows until cleanup() destroys them, so the raw pointers from makeWindow() are good for one
// test. Restacking answers X events, so expected orders are polled for, and stacking() then checks
// that the order lasts.
enum Step { Show = 0, OrderFront = 100, Raise = 200 };

} // namespace

class TestLevels : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void stacking_data();
    void stacking();
    void staysAboveAnotherProgram();
    void staysOnTopHint();
    void windowLevelOfPlatformWindow();
    void backdropCoversScreenAndPanels();

private:
    QWidget *makeWindow(int level, const QString &name);
    std::vector<quint32> stackOf(const std::vector<quint32> &ids) const;

    std::unique_ptr<XClient> m_x;
    std::vector<std::unique_ptr<QWidget>> m_windows;
};

void TestLevels::initTestCase()
{
    // A skip in initTestCase() skips all the test functions, so none of them runs without m_x.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs Xvfb");
    m_x = std::make_unique<XClient>();
    QVERIFY(m_x->isConnected());
}

void TestLevels::cleanup()
{
    // Leftover windows would stay among the root's children and could cover the backdrop in a
    // later test, which looks at the topmost viewable window of the whole screen.
    m_windows.clear();
    QCoreApplication::processEvents();
}

// All windows get the same rectangle, so they overlap completely. The returned pointer is owned by
// m_windows and must not be deleted by the caller.
QWidget *TestLevels::makeWindow(int level, const QString &name)
{
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(name);
    window->setGeometry(100, 100, 240, 160);
    // A window at Normal is never passed to setLevel(), so it stands for a plain widget that
    // nobody gave a level.
    if (level != WindowLevel::Normal)
        WindowLevel::setLevel(window.get(), level);
    m_windows.push_back(std::move(window));
    return m_windows.back().get();
}

// The windows among the root's children, bottom to top.
std::vector<quint32> TestLevels::stackOf(const std::vector<quint32> &ids) const
{
    // The server lists children from bottom to top and the filter keeps that order. An id that is
    // not a child of the root is left out, so the result is then shorter than the wanted list and
    // the comparison fails.
    std::vector<quint32> order;
    for (quint32 child : m_x->children(m_x->root())) {
        if (std::find(ids.begin(), ids.end(), child) != ids.end())
            order.push_back(child);
    }
    return order;
}

void TestLevels::stacking_data()
{
    QTest::addColumn<QList<int>>("levels");
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<QList<int>>("expected"); // window indices, bottom to top

    // Window 0 has level 10 and window 1 has level 2. Showing 1 last would put it on top by map
    // order alone, yet {1, 0} expects window 0 in front.
    QTest::newRow("level 10 shown first") << QList<int>{10, 2} << QList<int>{Show + 0, Show + 1} << QList<int>{1, 0};
    QTest::newRow("level 2 shown first") << QList<int>{10, 2} << QList<int>{Show + 1, Show + 0} << QList<int>{1, 0};
    QTest::newRow("level 2 raised afterwards")
        << QList<int>{10, 2} << QList<int>{Show + 0, Show + 1, Raise + 1} << QList<int>{1, 0};
    QTest::newRow("level 2 ordered front afterwards")
        << QList<int>{10, 2} << QList<int>{Show + 0, Show + 1, OrderFront + 1} << QList<int>{1, 0};
    QTest::newRow("normal window shown last")
        << QList<int>{10, 2, 0} << QList<int>{Show + 0, Show + 1, Show + 2} << QList<int>{2, 1, 0};
    QTest::newRow("normal window raised")
        << QList<int>{10, 2, 0} << QList<int>{Show + 2, Show + 0, Show + 1, Raise + 2} << QList<int>{2, 1, 0};
    // Within one level the most recent action decides: showing 0 and then 1 leaves 1 in front, and
    // the next row brings 0 back by ordering it front.
    QTest::newRow("same level: the latest in front") << QList<int>{2, 2} << QList<int>{Show + 0, Show + 1} << QList<int>{0, 1};
    QTest::newRow("same level: ordered front again")
        << QList<int>{2, 2} << QList<int>{Show + 0, Show + 1, OrderFront + 0} << QList<int>{1, 0};
}

void TestLevels::stacking()
{
    QFETCH(QList<int>, levels);
    QFETCH(QList<int>, steps);
    QFETCH(QList<int>, expected);

    std::vector<QWidget *> windows;
    for (int i = 0; i < levels.size(); ++i)
        windows.push_back(makeWindow(levels[i], QStringLiteral("level %1 #%2").arg(levels[i]).arg(i)));
    for (int step : steps) {
        // The remainder is the window index and the hundreds are the action: Raise + 1 is 201,
        // which gives window 1 and, through 201 / 100 * 100, the case 200. Indices must therefore
        // stay below 100.
        QWidget *window = windows[size_t(step % 100)];
        switch (step / 100 * 100) {
        case Show:
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            break;
        case OrderFront:
            WindowLevel::orderFrontRegardless(window);
            break;
        case Raise:
            window->raise();
            window->activateWindow();
            break;
        }
        // Lets the events of this step be handled before the next one, so that each step acts on a
        // settled stack.
        QTest::qWait(50);
    }
    // Ids are read only after the last step, because Qt may recreate a native window when its
    // flags change, and an id taken earlier would then be stale.
    std::vector<quint32> ids, wanted;
    for (QWidget *window : windows)
        ids.push_back(quint32(window->winId()));
    for (int index : expected)
        wanted.push_back(ids[size_t(index)]);
    QTRY_VERIFY_WITH_TIMEOUT(stackOf(ids) == wanted, 3000);
    // And it stays so.
    QTest::qWait(200);
    // Polling stops at the first match, so this second look catches an order that was right only
    // for a moment.
    QVERIFY(stackOf(ids) == wanted);
}

void TestLevels::staysAboveAnotherProgram()
{
    QWidget *notice = makeWindow(10, QStringLiteral("notice"));
    notice->show();
    QVERIFY(QTest::qWaitForWindowExposed(notice));
    const quint32 ours = quint32(notice->winId());

    // Another program maps a window over ours, then raises it again.
    const quint32 theirs = m_x->createWindow(notice->geometry().adjusted(20, 20, 20, 20));
    // With no window manager, a newly mapped window lands on top, so this order is reached only if
    // our program puts its window back above. The raise below demands the same again.
    QTRY_VERIFY_WITH_TIMEOUT(stackOf({ours, theirs}) == (std::vector<quint32>{theirs, ours}), 3000);
    m_x->raise(theirs);
    QTRY_VERIFY_WITH_TIMEOUT(stackOf({ours, theirs}) == (std::vector<quint32>{theirs, ours}), 3000);
}

void TestLevels::staysOnTopHint()
{
    QWidget *window = makeWindow(2, QStringLiteral("floating"));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    const quint32 above = m_x->atom("_NET_WM_STATE_ABOVE");
    // Reads the window id on each call, so that the check follows the window if changing its level
    // recreates it.
    const auto hasAbove = [&] {
        const std::vector<quint32> state = m_x->atoms(quint32(window->winId()), "_NET_WM_STATE");
        return std::find(state.begin(), state.end(), above) != state.end();
    };
    QTRY_VERIFY(hasAbove());

    WindowLevel::setLevel(window, WindowLevel::Normal);
    // Changing window flags hides a QWidget, so a level change has to show the window again. This
    // is checked at once, without waiting.
    QVERIFY(window->isVisible());
    QVERIFY(!window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QTRY_VERIFY(!hasAbove());
    QCOMPARE(WindowLevel::level(window), WindowLevel::Normal);
}

// A platform::Window has a level of its own beside the one WindowLevel keeps. Setting either must
// be visible through the other, with the on-top flag following.
void TestLevels::windowLevelOfPlatformWindow()
{
    WindowLevel::installWindowHook();
    auto window = std::make_unique<platform::Window>();
    window->setLevel(10);
    QCOMPARE(WindowLevel::level(window.get()), 10);
    QVERIFY(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // And the other way round: the window keeps its own record.
    WindowLevel::setLevel(window.get(), 2);
    QCOMPARE(window->level(), 2);
    QCOMPARE(WindowLevel::level(window.get()), 2);

    // A widget inside the window answers for its window.
    auto *child = new QWidget(window.get());
    QCOMPARE(WindowLevel::level(child), 2);
    // Handing the window over leaves its destruction, and that of its child, to cleanup().
    m_windows.push_back(std::move(window));
}

void TestLevels::backdropCoversScreenAndPanels()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    // Another program's panel along the top edge, kept out of the available area.
    const quint32 panel = m_x->createWindow(QRect(0, 0, screen->geometry().width(), 24));
    m_x->setAtoms(panel, "_NET_WM_WINDOW_TYPE", {m_x->atom("_NET_WM_WINDOW_TYPE_DOCK")});
    auto *backdrop = new platform::ScreenWindow(screen);
    m_windows.emplace_back(backdrop);
    auto *effect = new platform::VisualEffectView;
    effect->setBlendingMode(platform::VisualEffectView::BlendingMode::BehindWindow);
    effect->setMaterial(platform::VisualEffectView::Material::Dark);
    effect->setState(platform::VisualEffectView::State::Active);
    backdrop->setBackgroundColor(Qt::white);
    backdrop->setContentView(effect);
    WindowLevel::setLevel(backdrop, 2);
    WindowLevel::orderFrontRegardless(backdrop);
    QVERIFY(QTest::qWaitForWindowExposed(backdrop));

    const quint32 id = quint32(backdrop->winId());
    QCOMPARE(m_x->geometry(id), screen->geometry()); // the frame, not the available area
    // An override-redirect window is placed without the window manager's say, so a space reserved
    // for panels cannot shrink or move it.
    QVERIFY(m_x->overrideRedirect(id));
    QCOMPARE(backdrop->coveredScreen(), screen);
    QCOMPARE(effect->geometry(), backdrop->rect());

    // Above every window that can be seen, the panel included.
    const auto topViewable = [&] {
        // Walks from the top down and passes over unmapped windows, which may lie higher without
        // being seen. 0 is never a window's id, so an empty result cannot match the backdrop.
        const std::vector<quint32> children = m_x->children(m_x->root());
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (m_x->viewable(*it))
                return *it;
        }
        return quint32(0);
    };
    QTRY_COMPARE(topViewable(), id);

    // No compositor under Xvfb: an opaque dark fill, and no blur asked for.
    QCOMPARE(effect->fillColor().alpha(), 255);
    QVERIFY(!effect->blurRequested());
    // Dark everywhere (the window is white below its effect view), once it has painted.
    QImage shot;
    // The points follow the size of the current shot, so a shot must be taken first. Those at
    // heights 5 and 12 lie inside the 24-pixel panel strip and would show the panel if it were not
    // covered.
    const auto probes = [&] {
        const QRect r = shot.rect();
        return QList<QPoint>{r.center(), QPoint(5, 5), QPoint(r.width() - 5, 12), QPoint(5, r.height() - 5)};
    };
    const auto allDark = [&] {
        for (const QPoint &point : probes())
            if (qGray(shot.pixel(point)) >= 48)
                return false;
        return true;
    };
    // The result is not used here: after a timeout the loop at the end repeats the check and names
    // the bright point.
    QTest::qWaitFor([&] {
        shot = screen->grabWindow(0).toImage();
        return allDark();
    }, 10000);
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("backdrop-screen.png"));
    // Saved before the final checks, so the picture is there to look at when they fail.
    QVERIFY(shot.save(path));
    qInfo("screenshot: %s", qPrintable(path));
    for (const QPoint &point : probes())
        QVERIFY2(qGray(shot.pixel(point)) < 48, qPrintable(QStringLiteral("bright at %1,%2").arg(point.x()).arg(point.y())));
}

int main(int argc, char **argv)
{
    // A server of our own: grabs and restacking here must not disturb tests beside us.
    PrivateDisplay display;
    // Must come before QApplication, which connects to the X display when it is constructed.
    display.use();
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    TestLevels test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_levels.moc"
