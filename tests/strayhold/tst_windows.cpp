// The real program on a private X display with two monitors: nothing shows when the settings are
// gone; otherwise one dark backdrop per screen frame, the notice above both, the keyboard and pointer
// held, a screenshot of each screen, and the Quit control ending it with status 0.
#include "PrivateDisplay.h"
#include "StrayholdTestSupport.h"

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

struct Seen {
    QList<XWindow> backdrops; // bottom to top
    std::optional<XWindow> notice;
};

Seen strayholdWindows(PrivateDisplay &display, qint64 pid)
{
    Seen seen;
    for (const XWindow &w : display.topLevelWindows()) {
        if (w.pid != pid || !w.viewable)
            continue;
        if (w.name == QLatin1String("Strayhold"))
            seen.notice = w;
        else
            seen.backdrops.append(w);
    }
    return seen;
}

} // namespace

class TestWindows : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void noWindowWithoutSettings();
    void twoScreens();
    void screenAttachedLaterStaysUncovered();

private:
    void writeSettings();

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

void TestWindows::writeSettings()
{
    const QString dir = m_store->path();
    QVERIFY(writeDefault(dir, QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")));
    QVERIFY(writeDefault(dir, QStringLiteral("message"), QStringLiteral("-string"),
                         QStringLiteral("This computer has been reported lost.\nPlease return it to the school office.")));
    QVERIFY(writeDefault(dir, QStringLiteral("footNote"), QStringLiteral("-string"),
                         QStringLiteral("Found it? Call the number below or bring it to reception.")));
    QVERIFY(writeDefault(dir, QStringLiteral("phoneNumber"), QStringLiteral("-string"), QStringLiteral("+31 30 123 4567")));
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
    writeSettings();
    m_display->watchMaps();
    Strayhold strayhold;
    strayhold.setDefaultsDirectory(m_store->path());
    strayhold.setDisplay(m_display->display());
    QVERIFY(strayhold.start());

    Seen seen;
    QTRY_VERIFY_WITH_TIMEOUT((seen = strayholdWindows(*m_display, strayhold.pid()), seen.notice && seen.backdrops.size() >= 2),
                             15000);
    QTest::qWait(500); // let the stacking settle
    seen = strayholdWindows(*m_display, strayhold.pid());
    QVERIFY(seen.notice);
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

    // The keyboard and the pointer are held: the window manager's keys and other programs get nothing.
    QTRY_VERIFY_WITH_TIMEOUT(m_display->keyboardGrabbedElsewhere(), 5000);
    QVERIFY(m_display->pointerGrabbedElsewhere());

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
    QTRY_VERIFY_WITH_TIMEOUT(lightPixels(m_display->grab(mainFrame)) > 500 && darkAround(m_display->grab(mainFrame)), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(lightPixels(m_display->grab(otherFrame)) == 0 && darkAround(m_display->grab(otherFrame)), 10000);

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

    // The Quit control has the focus; pressing it ends the program at once with status 0.
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display->display());
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("space")});
    QVERIFY(xdotool.waitForFinished(10000));
    QCOMPARE(xdotool.exitCode(), 0);
    QVERIFY(strayhold.waitForFinished(5000));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
}

void TestWindows::screenAttachedLaterStaysUncovered()
{
    writeSettings();
    Strayhold strayhold;
    strayhold.setDefaultsDirectory(m_store->path());
    strayhold.setDisplay(m_display->display());
    QVERIFY(strayhold.start());
    Seen seen;
    QTRY_VERIFY_WITH_TIMEOUT((seen = strayholdWindows(*m_display, strayhold.pid()), seen.notice && seen.backdrops.size() >= 2),
                             15000);

    QString error;
    QVERIFY2(m_display->addMonitor({QStringLiteral("later"), QRect(1024, 600, 800, 168), false}, &error), qPrintable(error));
    QTest::qWait(1000);
    QVERIFY(strayhold.isRunning());
    seen = strayholdWindows(*m_display, strayhold.pid());
    QCOMPARE(seen.backdrops.size(), 2);
    for (const XWindow &w : seen.backdrops)
        QVERIFY(!w.frame.intersects(QRect(1024, 600, 800, 168)));
}

QTEST_GUILESS_MAIN(TestWindows)
#include "tst_windows.moc"
