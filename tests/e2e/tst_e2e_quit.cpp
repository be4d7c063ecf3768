// The real quorvane program ends cleanly with work in flight: signed in, with the stand-in server holding its
// replies (slow-reply fault switches), the program is told to end while catalog fetches or icon loads are on
// their way, by SIGTERM, the Quit item of the popover's menu, or Logout and then SIGTERM. It ends with status 0
// within 2 seconds, and its standard error holds nothing but its own log lines.
#include "DevServer.h"
#include "E2eSupport.h"

#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using platform::Keychain;
using platform::UserDefaults;
using namespace e2e;

namespace {

const QSize kPopoverOuter(402, 522);
const QPoint kMenuButtonCentre(368, 45); // in the popover window

void xdo(const QStringList &arguments)
{
    run(QStringLiteral("xdotool"), arguments);
}

void clickAt(const QPoint &point)
{
    xdo({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()), QStringLiteral("click"),
         QStringLiteral("1")});
}

} // namespace

class TestEndToEndQuit : public QObject {
    Q_OBJECT

    devserver::DevServer m_server;
    QTemporaryDir m_root;
    QString m_home;
    QString m_defaultsDir;
    QString m_applications;

    UserDefaults &programDefaults()
    {
        UserDefaults &defaults = UserDefaults::forDomain(kService);
        defaults.synchronize();
        return defaults;
    }

    static std::optional<XWindow> waitFor(Program &program, const std::function<bool(const XWindow &)> &which,
                                          int timeout = 20000)
    {
        std::optional<XWindow> found;
        (void)QTest::qWaitFor([&] {
            if (!program.running())
                return true;
            for (const XWindow &window : program.otherWindows())
                if (which(window)) {
                    found = window;
                    return true;
                }
            return false;
        }, timeout);
        return found;
    }
    static bool isPopover(const XWindow &w) { return w.geometry.size() == kPopoverOuter; }
    static bool isMenu(const XWindow &w)
    {
        return !isPopover(w) && w.geometry.width() > 40 && w.geometry.width() < 300 && w.geometry.height() < 150;
    }
    static bool isLoginWindow(const XWindow &w)
    {
        return !isPopover(w) && w.geometry.width() >= 300 && w.geometry.height() >= 200;
    }

    // Waits until the server has had a request whose path holds the text.
    bool waitForRequest(const QString &part)
    {
        return QTest::qWaitFor([&] {
            for (const auto &request : m_server.requests())
                if (request.path.contains(part))
                    return true;
            return false;
        }, 20000);
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (run inside scripts/testenv.sh)");
        for (const char *tool : {"trayer", "xdotool", "xwininfo"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("needs %1").arg(QLatin1String(tool))));
        QVERIFY2(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000), "the tray host runs");
        Keychain::Status status;
        Keychain::read(kService, QStringLiteral("probe"), &status);
        if (status == Keychain::Status::NotAvailable)
            QFAIL("no unlocked keyring: run inside scripts/testenv.sh");

        QVERIFY(m_root.isValid());
        m_home = m_root.filePath(QStringLiteral("home"));
        m_defaultsDir = m_root.filePath(QStringLiteral("defaults"));
        m_applications = m_root.filePath(QStringLiteral("Applications"));
        QVERIFY(QDir().mkpath(m_home) && QDir().mkpath(m_defaultsDir) && QDir().mkpath(m_applications));
        qputenv("QV_DEFAULTS_DIR", m_defaultsDir.toLocal8Bit());
        QString error;
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
    }

    void cleanupTestCase()
    {
        if (m_root.isValid()) {
            programDefaults().removeAll();
            Keychain::remove(kService, QStringLiteral("token"));
            Keychain::remove(kService, QStringLiteral("teacherToken"));
        }
        m_server.stop();
    }

    void quitWithWorkInFlight_data()
    {
        QTest::addColumn<QString>("held");    // the fault switch's path pattern: replies held for 30 s
        QTest::addColumn<QString>("sent");    // a request path the program has sent before it is told to end
        QTest::addColumn<QString>("how");     // "signal", "quit item", "logout then signal"
        QTest::newRow("catalog fetch, SIGTERM") << QStringLiteral("selfservice/catalog/*") << QStringLiteral("/apps")
                                                << QStringLiteral("signal");
        QTest::newRow("icon loads, SIGTERM") << QStringLiteral("files/*") << QStringLiteral("files/")
                                             << QStringLiteral("signal");
        QTest::newRow("catalog fetch, Quit item") << QStringLiteral("selfservice/catalog/*") << QStringLiteral("/apps")
                                                  << QStringLiteral("quit item");
        QTest::newRow("icon loads, Quit item") << QStringLiteral("files/*") << QStringLiteral("files/")
                                               << QStringLiteral("quit item");
        QTest::newRow("catalog fetch, Logout then SIGTERM")
            << QStringLiteral("selfservice/catalog/*") << QStringLiteral("/apps") << QStringLiteral("logout then signal");
    }

    void quitWithWorkInFlight()
    {
        QFETCH(QString, held);
        QFETCH(QString, sent);
        QFETCH(QString, how);

        // Signed in with a device of this computer: the tray icon opens the popover, which fetches the catalog.
        programDefaults().removeAll();
        const QString token = m_server.issueToken(kDemoStudent);
        QVERIFY(!token.isEmpty());
        Keychain::remove(kService, QStringLiteral("token"));
        QCOMPARE(Keychain::add(kService, QStringLiteral("token"), token.toUtf8()), Keychain::Status::Success);
        QVERIFY(programDefaults().setString(QStringLiteral("apiUrl"), m_server.baseUrl().toString()));
        QVERIFY(programDefaults().setString(QStringLiteral("UDID"), m_server.machineUdid()));
        QVERIFY(programDefaults().setString(QStringLiteral("displayName"), QStringLiteral("Demo Student")));
        m_server.clearFaults();
        m_server.clearRequests();
        m_server.addFault(devserver::Fault::delay(held, 30000));

        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QV_APPLICATIONS_DIR"), m_applications);
        Program program(m_home, m_defaultsDir, extra);
        QVERIFY(program.started());
        std::optional<XWindow> icon;
        QVERIFY2(QTest::qWaitFor([&] { return !program.running() || (icon = program.trayIcon()); }, 15000) && icon,
                 qPrintable(QStringLiteral("no tray icon; log:\n") + program.log()));
        clickAt(icon->geometry.center());
        const std::optional<XWindow> popover = waitFor(program, isPopover);
        QVERIFY2(popover, qPrintable(QStringLiteral("no popover; log:\n") + program.log()));
        QVERIFY2(waitForRequest(sent), qPrintable(QStringLiteral("no request for %1; log:\n").arg(sent) + program.log()));

        QElapsedTimer clock;
        int status = -1;
        if (how == QLatin1String("signal")) {
            clock.start();
            status = program.terminate();
        } else {
            clickAt(popover->geometry.topLeft() + kMenuButtonCentre);
            const std::optional<XWindow> menu = waitFor(program, isMenu);
            QVERIFY2(menu, "the menu opens");
            if (how == QLatin1String("quit item")) {
                // Up from no selection: the last item, Quit.
                xdo({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Up"), QStringLiteral("Return")});
                clock.start();
                QVERIFY(QTest::qWaitFor([&] { return !program.running(); }, 10000));
                status = program.exitCode();
            } else {
                clickAt(menu->geometry.topLeft() + QPoint(menu->geometry.width() / 2, 16));
                QVERIFY2(waitFor(program, isLoginWindow), "Logout opens a login window");
                clock.start();
                status = program.terminate();
            }
        }
        const qint64 took = clock.elapsed();
        const QString log = program.log();
        QCOMPARE(status, 0);
        QVERIFY2(took < 2000, qPrintable(QStringLiteral("the program took %1 ms to end").arg(took)));
        QVERIFY2(log.contains(QLatin1String("App will terminate.")), qPrintable(log));
        // Only the program's own log lines: no warning of Qt's, no sanitizer report, no abort.
        for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith(QLatin1String("quorvane: ")), qPrintable(QStringLiteral("stray output:\n") + log));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestEndToEndQuit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_quit.moc"
