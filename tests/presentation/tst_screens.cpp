// The lost-device screen's windows on two screens: an X server of the test's own (Xvfb with two X
// screens, 1024x768 and 800x600; stopped by its pid) runs presentation_scene, which puts up the
// notice and the backdrops as the program does at launch; a second X client checks what the server
// holds, and a screenshot of each screen is saved in the test's build folder.
//
// Xvfb's "+xinerama" lays all its screens at 0,0 and Qt then sees one screen, so the two screens are
// two X screens, each its own QScreen.
#include "PrivateDisplay.h"
#include "XClient.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <xcb/xcb.h>

// Qt Test runs the slots in the order they are declared, and all of them share one server and one
// scene process. What the scene prints at start-up (window numbers, screenshot paths, the quit
// position) lands in the members below, and the later slots compare it with what m_x sees in the
// server. A slot added after the click on the quit control would find no windows.
class TestScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void backdropOnEveryScreenFrame();
    void noticeAboveBothBackdrops();
    void keyboardAndPointerGrabbed();
    void anotherProgramStaysUnderneath();
    void screenshots();
    void quitControlStillClickable(); // last: the scene ends

private:
    bool xdotool(const QStringList &args);
    quint32 topViewable(int screen) const;

    // Both m_x and the scene are clients of this server, so cleanupTestCase lets go of it last.
    std::unique_ptr<PrivateDisplay> m_server;
    QProcess m_scene;
    QByteArray m_display;
    std::unique_ptr<XClient> m_x;
    // Stays 0 when the scene printed no notice line; 0 is no valid X window, so QVERIFY(m_notice)
    // catches that.
    quint32 m_notice = 0;
    // X screen number to backdrop window.
    QMap<int, quint32> m_backdrops;
    QMap<int, QString> m_screenshots;
    QPoint m_quit;
};

void TestScreens::initTestCase()
{
    const QString scene = qEnvironmentVariable("PRESENTATION_SCENE");
    // A skip here keeps the test functions from running, so a machine without Xvfb reports a skip
    // and not a row of failures.
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("needs Xvfb");
    QVERIFY2(QFileInfo::exists(scene), "PRESENTATION_SCENE names the scene program");

    // The position in this list is the X screen number: 0 is 1024x768 and 1 is 800x600. The frames
    // and sizes arrays further down rely on the same order.
    m_server = std::make_unique<PrivateDisplay>(QStringList{QStringLiteral("1024x768x24"), QStringLiteral("800x600x24")});
    QVERIFY2(m_server->isRunning(), "Xvfb did not start");
    m_display = m_server->display();
    m_x = std::make_unique<XClient>(m_display);
    QVERIFY(m_x->isConnected());
    QCOMPARE(m_x->screenCount(), 2);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    // Its options include blocking shutdown: keep those requests off any shared system bus.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/system_bus_socket"));
    m_scene.setProcessEnvironment(env);
    // The scene's log goes straight to the test's own stderr, so the loop below parses stdout
    // alone and no log text can get between the lines it reads.
    m_scene.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_scene.start(scene, {QStringLiteral("--screenshots"), QCoreApplication::applicationDirPath()});
    QVERIFY(m_scene.waitForStarted());

    bool ready = false;
    QElapsedTimer clock;
    clock.start();
    // Three things end the wait: the ready line, 30 seconds gone by, or the scene exiting. In the
    // last two cases ready stays false and the check after the loop fails.
    while (!ready && clock.elapsed() < 30000 && m_scene.state() == QProcess::Running) {
        // A line that has arrived in part stays in the buffer until its newline comes. The wait is
        // cut to 200 ms so that the clock and the process state are looked at again.
        if (!m_scene.canReadLine()) {
            m_scene.waitForReadyRead(200);
            continue;
        }
        // For example "backdrop 1 4194310" gives m_backdrops[1] = 4194310. words[0] exists even
        // for an empty line, since split then returns one empty item, and value() gives an empty
        // array for a missing word, which converts to 0.
        const QList<QByteArray> words = m_scene.readLine().trimmed().split(' ');
        if (words[0] == "notice")
            m_notice = words.value(1).toUInt();
        else if (words[0] == "backdrop")
            m_backdrops.insert(words.value(1).toInt(), words.value(2).toUInt());
        else if (words[0] == "screenshot")
            m_screenshots.insert(words.value(1).toInt(), QString::fromUtf8(words.value(2)));
        else if (words[0] == "quit")
            m_quit = QPoint(words.value(1).toInt(), words.value(2).toInt());
        else if (words[0] == "ready")
            ready = true;
    }
    QVERIFY2(ready, "the scene did not come up");
}

void TestScreens::cleanupTestCase()
{
    // Works after a start that stopped halfway too: resetting an empty pointer does nothing, and a
    // scene that never started is in state NotRunning.
    m_x.reset();
    // The scene has normally ended by itself after the quit test. Otherwise it gets three seconds
    // to leave on request before it is killed.
    if (m_scene.state() != QProcess::NotRunning) {
        m_scene.terminate();
        if (!m_scene.waitForFinished(3000)) {
            m_scene.kill();
            m_scene.waitForFinished(3000);
        }
    }
    m_server.reset();
}

bool TestScreens::xdotool(const QStringList &args)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return false;
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display));
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), args);
    // waitForFinished is also false when the tool could not start or ran past ten seconds, so
    // those cases count as failure like a nonzero exit code.
    return tool.waitForFinished(10000) && tool.exitCode() == 0;
}

// Walks the root's children from the last to the first, taking the list as bottom-to-top stacking
// order, and returns the first viewable one. 0 means that nothing on that screen is viewable.
quint32 TestScreens::topViewable(int screen) const
{
    const std::vector<quint32> children = m_x->children(m_x->root(screen));
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (m_x->viewable(*it))
            return *it;
    }
    return 0;
}

void TestScreens::backdropOnEveryScreenFrame()
{
    QCOMPARE(m_backdrops.size(), 2);
    const QRect frames[] = {QRect(0, 0, 1024, 768), QRect(0, 0, 800, 600)};
    for (int screen = 0; screen < 2; ++screen) {
        const quint32 backdrop = m_backdrops.value(screen);
        QVERIFY(backdrop);
        // Both frames start at 0,0, so the geometry alone would not tell on which X screen a
        // window sits; its root window does.
        QCOMPARE(m_x->rootOf(backdrop), m_x->root(screen));
        QCOMPARE(m_x->geometry(backdrop), frames[screen]);
        QVERIFY(m_x->viewable(backdrop));
        QVERIFY(m_x->overrideRedirect(backdrop));
    }
}

void TestScreens::noticeAboveBothBackdrops()
{
    QVERIFY(m_notice);
    QCOMPARE(m_x->rootOf(m_notice), m_x->root(0));
    QCOMPARE(m_x->geometry(m_notice), QRect(0, 0, 1024, 768)); // the main screen's frame
    QVERIFY(m_x->viewable(m_notice));
    QVERIFY(m_x->overrideRedirect(m_notice)); // over the panels while the options hold
    // Shown before the backdrops, and still in front.
    const std::vector<quint32> main = m_x->children(m_x->root(0));
    const auto notice = std::find(main.begin(), main.end(), m_notice);
    const auto backdrop = std::find(main.begin(), main.end(), m_backdrops.value(0));
    // Has to come before the comparison of positions: a notice that was not found would be end(),
    // which lies beyond every element and would pass as being in front.
    QVERIFY(notice != main.end() && backdrop != main.end());
    QVERIFY(notice > backdrop);
    QCOMPARE(topViewable(0), m_notice);
    QCOMPARE(topViewable(1), m_backdrops.value(1));
}

void TestScreens::keyboardAndPointerGrabbed()
{
    // The X server gives this status when another client holds the grab, so asking for it from m_x
    // shows that the grab is in place.
    QCOMPARE(m_x->grabKeyboard(), int(XCB_GRAB_STATUS_ALREADY_GRABBED));
    QCOMPARE(m_x->grabPointer(), int(XCB_GRAB_STATUS_ALREADY_GRABBED));
}

void TestScreens::anotherProgramStaysUnderneath()
{
    for (int screen = 0; screen < 2; ++screen) {
        const quint32 theirs = m_x->createWindow(QRect(50, 50, 300, 200), screen);
        m_x->focus(theirs);
        // The window expected on top: the notice covers screen 0, while screen 1 has just its
        // backdrop.
        const quint32 ours = screen == 0 ? m_notice : m_backdrops.value(1);
        // The scene is a separate process and reacts in its own time, so the stacking is polled
        // until it fits or the macro's time runs out.
        QTRY_COMPARE(topViewable(screen), ours);
        // Takes out the events that creating and focusing the window brought, so the count below
        // is about the keys sent next.
        m_x->events(50);
        QVERIFY2(xdotool({QStringLiteral("key"), QStringLiteral("alt+Tab"), QStringLiteral("Escape")}),
                 "xdotool is needed");
        int heard = 0;
        // The comparison adds 1 for a key press and 0 for another event. The other program has
        // asked for the focus, yet none of the keys may reach it.
        for (const XClient::Event &e : m_x->events(300))
            heard += e.type == XCB_KEY_PRESS;
        QCOMPARE(heard, 0);
    }
}

void TestScreens::screenshots()
{
    QCOMPARE(m_screenshots.size(), 2);
    const QSize sizes[] = {QSize(1024, 768), QSize(800, 600)};
    for (int screen = 0; screen < 2; ++screen) {
        const QString path = m_screenshots.value(screen);
        qInfo("screenshot of screen %d: %s", screen, qPrintable(path));
        const QImage shot(path);
        QVERIFY2(!shot.isNull(), qPrintable(path));
        // A wrong size returns here, so the points below lie inside the image: on the 800x600
        // screen they are (3,3), (797,597) and (797,3).
        QCOMPARE(shot.size(), sizes[screen]);
        // Dark everywhere but the notice's text and its button.
        for (const QPoint &point : {QPoint(3, 3), QPoint(shot.width() - 3, shot.height() - 3), QPoint(shot.width() - 3, 3)})
            QVERIFY2(qGray(shot.pixel(point)) < 48, qPrintable(QStringLiteral("screen %1 bright at %2,%3")
                                                                  .arg(screen).arg(point.x()).arg(point.y())));
    }
    // Screen 1 holds only its backdrop.
    const QImage second(m_screenshots.value(1));
    QVERIFY(qGray(second.pixel(second.rect().center())) < 48);
}

void TestScreens::quitControlStillClickable()
{
    // QPoint is null at 0,0, which is what m_quit holds when no quit line was read.
    QVERIFY(!m_quit.isNull());
    QVERIFY2(xdotool({QStringLiteral("mousemove"), QString::number(m_quit.x()), QString::number(m_quit.y()),
                      QStringLiteral("click"), QStringLiteral("1")}),
             "xdotool is needed");
    QVERIFY(m_scene.waitForFinished(10000));
    QCOMPARE(m_scene.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_scene.exitCode(), 0);
    // The lines up to "ready" were already taken by initTestCase, so this "quit" was printed after
    // them and is not the line with the position.
    QVERIFY(m_scene.readAll().contains("quit"));
}

QTEST_MAIN(TestScreens)
#include "tst_screens.moc"
