// The real program on a private X display with two monitors: nothing shows when the settings are
// gone; otherwise one dark backdrop per screen frame, the notice above both, the keyboard and pointer
// held, a screenshot of each screen; no key ends it, the Quit control (with the pointer) ends it with
// status 0 and a signal with 128 + the signal's number.
#include "NoticeOnDisplay.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace strayholdtest;

namespace {

const QList<Monitor> kMonitors = {
    {QStringLiteral("left"), QRect(0, 0, 1024, 768), true},
    {QStringLiteral("right"), QRect(1024, 0, 800, 600), false},
};
const QSize kScreenSize(1824, 768);

const QList<Setting> kNoticeSettings = {
    {QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")},
    {QStringLiteral("message"), QStringLiteral("-string"),
     QStringLiteral("This computer has been reported lost.\nPlease return it to the school office.")},
    {QStringLiteral("footNote"), QStringLiteral("-string"),
     QStringLiteral("Found it? Call the number below or bring it to reception.")},
    {QStringLiteral("phoneNumber"), QStringLiteral("-string"), QStringLiteral("+31 30 123 4567")},
};

} // namespace

class TestWindows : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void noWindowWithoutSettings();
    void twoScreens();
    void keysDoNotEndTheNotice();
    void signalEndsWithItsNumber_data();
    void signalEndsWithItsNumber();
    void screenAttachedLaterStaysUncovered();

private:
    // Starts the program with the notice's settings, without a sound server (it would set the
    // system volume at every application), and waits until it has settled.
    void launchSettled(Strayhold &strayhold, Seen *seen);

    std::unique_ptr<PrivateDisplay> m_display;
    std::unique_ptr<QTemporaryDir> m_store;
};

void TestWindows::init()
{
    m_store = std::make_unique<QTemporaryDir>();
    QVERIFY(m_store->isValid());
    m_display = std::make_unique<PrivateDisplay>();
    QString error;
    if (!m_display->start(kScreenSize, &error)) {
        if (!qEnvironmentVariableIsEmpty("QV_TESTENV_INNER"))
            QFAIL(qPrintable(error));
        QSKIP(qPrintable(error));
    }
    QVERIFY2(m_display->setMonitors(kMonitors, &error), qPrintable(error));
}

void TestWindows::cleanup()
{
    m_display.reset();
    m_store.reset();
}

void TestWindows::launchSettled(Strayhold &strayhold, Seen *seen)
{
    strayhold.setNoSoundServer();
    QVERIFY(launch(strayhold, m_store->path(), kNoticeSettings, m_display->display()));
    QVERIFY2(waitWhileRunning(strayhold, [&] { return settled(*m_display, strayhold.pid(), 2, seen); }),
             strayhold.isRunning() ? "the notice did not settle above the backdrops with the input held"
                                   : "the program ended");
}

void TestWindows::noWindowWithoutSettings()
{
    // Everything but "enabled": the program must end before it shows anything.
    const QString dir = m_store->path();
    QVERIFY(writeDefault(dir, QStringLiteral("message"), QStringLiteral("-string"), QStringLiteral("Lost")));
    QVERIFY(writeDefault(dir, QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("true")));

    m_display->watchMaps();
    Strayhold strayhold;
    strayhold.setDefaultsDirectory(dir);
    strayhold.setDisplay(m_display->display());
    QVERIFY(strayhold.start());
    QVERIFY(strayhold.waitForFinished(15000));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
    int created = 0;
    QCOMPARE(m_display->takeMapNotifies(&created), 0);
    qInfo("windows created before the exit: %d, mapped: 0", created);
}

void TestWindows::twoScreens()
{
    m_display->watchMaps();
    Strayhold strayhold;
    Seen seen;
    launchSettled(strayhold, &seen);
    QVERIFY(m_display->takeMapNotifies() >= 3); // what the test without settings counts, seen here

    // One backdrop per screen, each over that screen's whole frame.
    QCOMPARE(seen.backdrops.size(), 2);
    QList<QRect> frames;
    for (const XWindow &w : seen.backdrops)
        frames.append(w.frame);
    std::sort(frames.begin(), frames.end(), [](const QRect &a, const QRect &b) { return a.x() < b.x(); });
    QCOMPARE(frames, (QList<QRect>{kMonitors.at(0).frame, kMonitors.at(1).frame}));

    // The notice lies over the main screen and above both backdrops.
    QCOMPARE(seen.notice->frame, kMonitors.at(0).frame);
    for (const XWindow &w : seen.backdrops)
        QVERIFY2(seen.notice->stackIndex > w.stackIndex, "the notice is below a backdrop");

    // The keyboard and the pointer are held (the settled state): the window manager's keys and other
    // programs get nothing.
    QVERIFY(seen.notice->overrideRedirect);

    // What the screens show, once everything has been painted: the light texts of the notice on the
    // main screen, dark all over elsewhere (no stipple of the bare root window shows anywhere).
    auto lightPixels = [](const QImage &image) {
        int n = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                n += image.pixelColor(x, y).lightness() > 200;
        return n;
    };
    auto darkAround = [](const QImage &image) {
        for (const QPoint &p : {QPoint(2, 2), QPoint(image.width() - 3, 2), QPoint(2, image.height() - 3),
                                QPoint(image.width() - 3, image.height() - 3), QPoint(image.width() / 2, 5)})
            if (image.pixelColor(p).lightness() >= 60)
                return false;
        return true;
    };
    const QRect mainFrame = kMonitors.at(0).frame;
    const QRect otherFrame = kMonitors.at(1).frame;
    auto painted = [&](const QRect &frame, bool texts) {
        const QImage image = m_display->grab(frame);
        return (texts ? lightPixels(image) > 500 : lightPixels(image) == 0) && darkAround(image);
    };
    QVERIFY(waitWhileRunning(strayhold, [&] { return painted(mainFrame, true) && painted(otherFrame, false); }));

    // A screenshot of each screen.
    const QString folder = qEnvironmentVariable("QV_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/screenshots");
    QVERIFY(QDir().mkpath(folder));
    for (const Monitor &monitor : kMonitors) {
        const QImage shot = m_display->grab(monitor.frame);
        QVERIFY(!shot.isNull());
        QCOMPARE(shot.size(), monitor.frame.size());
        const QString path = folder + QStringLiteral("/strayhold-%1.png").arg(monitor.name);
        QVERIFY(shot.save(path));
        qInfo("screenshot of the %s screen: %s", qPrintable(monitor.name), qPrintable(path));
    }

    // A click on the Quit control ends the program at once with status 0.
    const std::optional<QPoint> quit = quitLabel(*m_display, mainFrame);
    QVERIFY(quit);
    QVERIFY(click(*m_display, *quit));
    QVERIFY(strayhold.waitForFinished(kLaunchTimeoutMs));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
}

// The keyboard is held by the notice, and no control of it takes the focus: no key, nor a key that
// would move the focus first, leaves it. The Quit control still works with the pointer.
void TestWindows::keysDoNotEndTheNotice()
{
    Strayhold strayhold;
    Seen seen;
    launchSettled(strayhold, &seen);
    const QRect mainFrame = kMonitors.at(0).frame;
    QVERIFY(waitWhileRunning(strayhold, [&] { return quitLabel(*m_display, mainFrame).has_value(); }));

    const QList<QStringList> presses = {
        {QStringLiteral("space")},
        {QStringLiteral("Return")},
        {QStringLiteral("KP_Enter")},
        {QStringLiteral("Escape")},
        {QStringLiteral("alt+F4")},
        {QStringLiteral("ctrl+q")},
        {QStringLiteral("alt+space")},
        {QStringLiteral("alt+q")},
        {QStringLiteral("Tab"), QStringLiteral("space")},
        {QStringLiteral("shift+Tab"), QStringLiteral("Return")},
    };
    for (const QStringList &keys : presses) {
        QCOMPARE(xdotool(*m_display, QStringList{QStringLiteral("key")} + keys), 0);
        // Nothing to wait for but the absence of an exit: a press that ended it would do so at once.
        QVERIFY2(!strayhold.waitForFinished(1000), qPrintable(keys.join(u' ') + QStringLiteral(" ended the notice")));
        QVERIFY(strayhold.isRunning());
    }
    // Still the same settled notice.
    QVERIFY(settled(*m_display, strayhold.pid(), 2, &seen));

    const std::optional<QPoint> quit = quitLabel(*m_display, mainFrame);
    QVERIFY(quit);
    QVERIFY(click(*m_display, *quit));
    QVERIFY(strayhold.waitForFinished(kLaunchTimeoutMs));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
}

void TestWindows::signalEndsWithItsNumber_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
}

// A signal is no ordinary end: a supervisor sees 128 + its number, not the 0 of a disable or Quit.
void TestWindows::signalEndsWithItsNumber()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    Strayhold strayhold;
    Seen seen;
    launchSettled(strayhold, &seen);
    QVERIFY(strayhold.signal(signal));
    QVERIFY(strayhold.waitForFinished(kLaunchTimeoutMs));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), exitCode);
}

void TestWindows::screenAttachedLaterStaysUncovered()
{
    Strayhold strayhold;
    Seen seen;
    launchSettled(strayhold, &seen);

    QString error;
    QVERIFY2(m_display->addMonitor({QStringLiteral("later"), QRect(1024, 600, 800, 168), false}, &error), qPrintable(error));
    // Nothing reacts: no backdrop comes for it within a second (the launch made both far quicker).
    auto covered = [&] {
        seen = strayholdWindows(*m_display, strayhold.pid());
        if (seen.backdrops.size() != 2)
            return true;
        for (const XWindow &w : std::as_const(seen.backdrops))
            if (w.frame.intersects(QRect(1024, 600, 800, 168)))
                return true;
        return false;
    };
    QVERIFY(!QTest::qWaitFor(covered, 1000));
    QVERIFY(strayhold.isRunning());
}

QTEST_GUILESS_MAIN(TestWindows)
#include "tst_windows.moc"
