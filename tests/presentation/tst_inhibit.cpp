// Blocking shutdown and sleep: the logind inhibitor on a system-like bus of this test's own
// (DBUS_SYSTEM_BUS_ADDRESS), answered by a stand-in logind that records each request and sees when
// our end of the descriptor is closed.
#include "PrivateSystemBus.h"
#include "fake_login1.h"

#include "platform/foundation/Log.h"
#include "platform/ui/PresentationOptions.h"

#include <QApplication>
#include <QProcess>
#include <QtTest>
#include <memory>

using platform::PresentationOptions;

// Drives the process-wide PresentationOptions and compares its own view with what FakeLogin1 has
// recorded. Setting options that include DisableSessionTermination sends Inhibit over the bus, the
// fake notes the call and answers with a descriptor, and closing that descriptor brings
// heldCount() down. The fake learns of changes only through the event loop, so its side is polled.
// Tests that need a fake start their own, and cleanup() puts the shared options back to Default
// before the next test.
class TestInhibit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void heldWhileSet_data();
    void heldWhileSet();
    void oneInhibitorAcrossChanges();
    void clearedBeforeTheAnswer();
    void noLogind();
    void refused();
    void noSystemBus();
    void standInAsProgram();

private:
    std::unique_ptr<FakeLogin1> startFake();
};

void TestInhibit::initTestCase()
{
    // Never the machine's own system bus.
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "the private system bus did not start");
    // The tests expect this name in the WHO field of the request, both in heldWhileSet() and in
    // the line read by standInAsProgram().
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Strayhold"));
}

void TestInhibit::cleanup()
{
    // The options outlive the test function, even when it fails halfway, so an inhibitor left set
    // here would leak into the next test. The wait runs the event loop for replies still on their
    // way.
    PresentationOptions::setPresentationOptions(PresentationOptions::Default);
    QTest::qWait(50);
}

// Returns null when the bus name cannot be taken, which callers check with QVERIFY. The caller
// owns the fake, so it is gone when the test function returns and noLogind() can rely on an
// unowned name.
std::unique_ptr<FakeLogin1> TestInhibit::startFake()
{
    auto fake = std::make_unique<FakeLogin1>();
    if (!fake->start())
        return nullptr;
    return fake;
}

void TestInhibit::heldWhileSet_data()
{
    QTest::addColumn<quint32>("options");
    QTest::newRow("session termination") << quint32(PresentationOptions::DisableSessionTermination);
    // 234 combines DisableSessionTermination with other options, so this row shows that the
    // inhibitor is also taken when the option is one of several.
    QTest::newRow("the lost-device screen's 234") << quint32(234);
}

void TestInhibit::heldWhileSet()
{
    QFETCH(quint32, options);
    auto fake = startFake();
    QVERIFY(fake);

    PresentationOptions::setPresentationOptions(options);
    // The fake records the call before our side has handled the reply, so the inhibitor itself is
    // waited for separately below.
    QTRY_COMPARE(fake->calls().size(), 1);
    const FakeLogin1::Call call = fake->calls().first();
    QCOMPARE(call.what, QStringLiteral("shutdown:sleep:handle-power-key:handle-suspend-key:handle-lid-switch"));
    QCOMPARE(call.who, QStringLiteral("Strayhold"));
    QVERIFY(!call.why.isEmpty());
    QCOMPARE(call.mode, QStringLiteral("block"));
    QTRY_VERIFY(PresentationOptions::holdsShutdownInhibitor());
    // A descriptor dropped soon after the reply would show up as end-of-file during this wait and
    // bring heldCount() to 0.
    QTest::qWait(200);
    QCOMPARE(fake->heldCount(), 1);

    PresentationOptions::setPresentationOptions(PresentationOptions::Default);
    // Our side must report the release at once. The fake hears of it only as end-of-file on its
    // pipe, hence the polling on the next line.
    QVERIFY(!PresentationOptions::holdsShutdownInhibitor());
    QTRY_COMPARE(fake->heldCount(), 0);
}

void TestInhibit::oneInhibitorAcrossChanges()
{
    auto fake = startFake();
    QVERIFY(fake);
    PresentationOptions::setPresentationOptions(PresentationOptions::DisableSessionTermination);
    QTRY_VERIFY(PresentationOptions::holdsShutdownInhibitor());
    // Both new values still contain DisableSessionTermination, so the inhibitor already held must
    // be kept: one call in total, even after time for a second to arrive.
    PresentationOptions::setPresentationOptions(PresentationOptions::DisableSessionTermination | PresentationOptions::HideDock);
    PresentationOptions::setPresentationOptions(234);
    QTest::qWait(200);
    QCOMPARE(fake->calls().size(), 1);
    QCOMPARE(fake->heldCount(), 1);

    // Dropping just the termination option is enough to release the inhibitor, although the
    // options are not back to Default.
    PresentationOptions::setPresentationOptions(PresentationOptions::HideDock);
    QTRY_COMPARE(fake->heldCount(), 0);
}

void TestInhibit::clearedBeforeTheAnswer()
{
    auto fake = startFake();
    QVERIFY(fake);
    // No turn of the event loop lies between these two calls, so a reply delivered through it
    // finds the option already cleared.
    PresentationOptions::setPresentationOptions(PresentationOptions::DisableSessionTermination);
    PresentationOptions::setPresentationOptions(PresentationOptions::Default);
    // The answer still comes, and its descriptor is let go at once.
    QTRY_COMPARE(fake->calls().size(), 1);
    // The call has to be awaited first: heldCount() is also 0 before the request arrives, and
    // would prove nothing then.
    QTRY_COMPARE(fake->heldCount(), 0);
    QTest::qWait(100);
    QVERIFY(!PresentationOptions::holdsShutdownInhibitor());
}

// The bus is running but no fake is started, so nobody owns the logind name. The failure must be
// logged once, not repeated during the wait, and the requested options must still read back
// unchanged.
void TestInhibit::noLogind()
{
    platform::LogCapture log;
    PresentationOptions::setPresentationOptions(PresentationOptions::DisableSessionTermination);
    QTRY_COMPARE(log.lines().size(), 1);
    QVERIFY2(log.lines().first().contains(QLatin1String("no logind on the system bus")), qPrintable(log.lines().first()));
    QTest::qWait(200);
    QCOMPARE(log.lines().size(), 1);
    QVERIFY(!PresentationOptions::holdsShutdownInhibitor());
    QCOMPARE(PresentationOptions::presentationOptions(), PresentationOptions::DisableSessionTermination);
}

void TestInhibit::refused()
{
    auto fake = startFake();
    QVERIFY(fake);
    // The error has to be set before the options, because the fake chooses its answer when the
    // request comes in.
    fake->setError(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
    platform::LogCapture log;
    PresentationOptions::setPresentationOptions(PresentationOptions::DisableSessionTermination);
    QTRY_COMPARE(log.lines().size(), 1);
    QVERIFY(log.lines().first().contains(QLatin1String("logind refused the inhibitor")));
    QVERIFY(log.lines().first().contains(QLatin1String("AccessDenied")));
    QVERIFY(!PresentationOptions::holdsShutdownInhibitor());
}

// The system bus address leads nowhere: run in a child of this test, since the system bus
// connection is made once per process.
void TestInhibit::noSystemBus()
{
    // This branch is the child process, started by the code below with the variable set. It does
    // the real checks and returns before it could start a child of its own.
    if (qEnvironmentVariableIsSet("TST_INHIBIT_CHILD")) {
        platform::LogCapture log;
        PresentationOptions::setPresentationOptions(PresentationOptions::DisableSessionTermination);
        QTest::qWait(200);
        QCOMPARE(log.lines().size(), 1);
        QVERIFY2(log.lines().first().contains(QLatin1String("no system bus")), qPrintable(log.lines().first()));
        QVERIFY(!PresentationOptions::holdsShutdownInhibitor());
        return;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TST_INHIBIT_CHILD"), QStringLiteral("1"));
    // The address is unreachable but not empty, so the check in initTestCase() still passes in the
    // child.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/system_bus_socket"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The function name as argument makes the child run this one test besides the set-up and
    // clean-up functions.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("noSystemBus")});
    QVERIFY(child.waitForFinished(30000));
    // A crash is ruled out first, since the exit code means nothing after one. QTest::qExec
    // returns the number of failures, so 0 means the child's checks passed.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

void TestInhibit::standInAsProgram()
{
    QProcess fake;
    fake.start(QCoreApplication::applicationDirPath() + QStringLiteral("/fake_login1"), {});
    QVERIFY(fake.waitForStarted());
    QTRY_VERIFY(fake.canReadLine());
    // The program prints this only once it owns the bus name, so the request below cannot come too
    // early.
    QCOMPARE(fake.readLine().trimmed(), QByteArray("ready"));

    PresentationOptions::setPresentationOptions(PresentationOptions::DisableSessionTermination);
    QTRY_VERIFY(fake.canReadLine());
    const QByteArray line = fake.readLine().trimmed();
    QVERIFY2(line.startsWith("inhibit shutdown:sleep:handle-power-key:handle-suspend-key:handle-lid-switch|Strayhold|"),
             line.constData());
    QVERIFY2(line.endsWith("|block"), line.constData());
    QTRY_VERIFY(PresentationOptions::holdsShutdownInhibitor());
    PresentationOptions::setPresentationOptions(PresentationOptions::Default);
    QTRY_VERIFY(fake.canReadLine());
    // Index 0 is the first recorded call, the one whose line was read above.
    QCOMPARE(fake.readLine().trimmed(), QByteArray("released 0"));
    fake.kill();
    fake.waitForFinished();
}

int main(int argc, char **argv)
{
    // A bus of our own: no other test's requests reach our stand-in, and ours reach no other's.
    // The child run of noSystemBus keeps the address it was given.
    std::unique_ptr<PrivateSystemBus> bus;
    if (!qEnvironmentVariableIsSet("TST_INHIBIT_CHILD")) {
        bus = std::make_unique<PrivateSystemBus>();
        // An inherited address is removed first, so that if the private bus supplies none,
        // initTestCase() stops the run instead of letting requests reach the inherited bus.
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        bus->use();
    }
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    TestInhibit test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_inhibit.moc"
