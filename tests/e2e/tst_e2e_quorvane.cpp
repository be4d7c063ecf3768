// The real quorvane program on the test environment's X display with its tray host (scripts/testenv.sh):
// it starts against the stand-in server, places its icon in the tray and nothing else on the screen,
// runs the session test, and ends cleanly on SIGTERM. A screenshot of the display is saved in the build
// folder and its path printed.
#include "DevServer.h"
#include "E2eSupport.h"

#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>

using platform::Keychain;
using platform::UserDefaults;

using namespace e2e;

class TestEndToEndQuorvane : public QObject {
    Q_OBJECT

    devserver::DevServer m_server;
    QTemporaryDir m_root;
    QString m_home;
    QString m_defaultsDir;

    std::optional<XWindow> waitForTrayIcon(Program &program)
    {
        std::optional<XWindow> icon;
        (void)QTest::qWaitFor([&] { return !program.running() || (icon = program.trayIcon()); }, 15000);
        return program.running() ? icon : std::nullopt;
    }

    // Pixels of the icon's place that differ clearly from its corner (the tray's background).
    static int drawnPixels(const QImage &shot, const QRect &g)
    {
        const QColor background = shot.pixelColor(g.topLeft());
        int drawn = 0;
        for (int y = g.top(); y <= g.bottom(); ++y)
            for (int x = g.left(); x <= g.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (qAbs(c.red() - background.red()) + qAbs(c.green() - background.green()) +
                        qAbs(c.blue() - background.blue()) > 90)
                    ++drawn;
            }
        return drawn;
    }

private slots:
    void initTestCase()
    {
        if (const std::optional<QString> missing = missingDesktop())
            QSKIP(qPrintable(*missing));

        QVERIFY(m_root.isValid());
        m_home = m_root.filePath(QStringLiteral("home"));
        m_defaultsDir = m_root.filePath(QStringLiteral("defaults"));
        QVERIFY(QDir().mkpath(m_home) && QDir().mkpath(m_defaultsDir));
        qputenv("QV_DEFAULTS_DIR", m_defaultsDir.toLocal8Bit());
        QCOMPARE(UserDefaults::storeDirectory(), m_defaultsDir);

        QString error;
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
    }

    void init()
    {
        forgetTheAccount();
        // What an administrator sets from outside: the server to use.
        QVERIFY(programDefaults().setString(QStringLiteral("apiUrl"), m_server.baseUrl().toString()));
        m_server.clearRequests();
    }

    void cleanupTestCase()
    {
        if (m_root.isValid())
            init();
        m_server.stop();
    }

    // A first start: the icon in the tray, no window, the account keys reset, a clean end on SIGTERM.
    void firstStart()
    {
        Program program(m_home, m_defaultsDir);
        QVERIFY(program.started());
        const std::optional<XWindow> icon = waitForTrayIcon(program);
        QVERIFY2(icon, qPrintable(QStringLiteral("no tray icon; log:\n") + program.log()));

        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QVERIFY(screen.contains(icon->geometry));
        QVERIFY(icon->geometry.top() < 40);
        QVERIFY(icon->geometry.center().x() > screen.center().x());
        QVERIFY2(program.otherWindows().isEmpty(), "start-up opens no window");

        // The icon is drawn: its place is not one flat colour, once the tray has painted it.
        const QRect g = icon->geometry;
        QImage shot;
        int drawn = 0;
        (void)QTest::qWaitFor([&] {
            shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            drawn = drawnPixels(shot, g);
            return drawn > 20;
        }, 10000);
        const QString dir = QDir(qEnvironmentVariable("QV_BINARY_DIR", QDir::tempPath())).filePath(QStringLiteral("tests/e2e"));
        QDir().mkpath(dir);
        const QString path = QDir(dir).filePath(QStringLiteral("quorvane-tray.png"));
        QVERIFY(shot.save(path));
        std::printf("screenshot: %s\n", qPrintable(path));
        std::fflush(stdout);

        QVERIFY2(drawn > 20, qPrintable(QStringLiteral("%1 drawn pixels in the icon; screenshot %2").arg(drawn).arg(path)));

        // The session test failed on the empty account and put the placeholders back.
        QCOMPARE(programDefaults().object(QStringLiteral("UDID")), QVariant(QStringLiteral("UDID")));
        QCOMPARE(programDefaults().object(QStringLiteral("displayName")), QVariant(QStringLiteral("Loading...")));
        QCOMPARE(Keychain::read(kService, QStringLiteral("token")), std::optional<QByteArray>("token"));
        QCOMPARE(programDefaults().object(QStringLiteral("apiUrl")), QVariant(m_server.baseUrl().toString()));
        // Start-up asks the server nothing.
        QVERIFY(m_server.requests().isEmpty());

        QCOMPARE(program.terminate(), 0);
        QVERIFY2(program.log().contains(QLatin1String("App will terminate.")), qPrintable(program.log()));
    }

    // A start with a signed-in account: the session test passes and the keys stay as they are.
    void signedInStartKeepsTheAccount()
    {
        const QString token = m_server.issueToken(kDemoStudent);
        QVERIFY(!token.isEmpty());
        QCOMPARE(Keychain::add(kService, QStringLiteral("token"), token.toUtf8()), Keychain::Status::Success);
        const QString udid = m_server.machineUdid().isEmpty() ? QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3232")
                                                              : m_server.machineUdid();
        QVERIFY(programDefaults().setString(QStringLiteral("UDID"), udid));
        QVERIFY(programDefaults().setString(QStringLiteral("displayName"), QStringLiteral("Demo Student")));

        Program program(m_home, m_defaultsDir);
        QVERIFY(program.started());
        QVERIFY2(waitForTrayIcon(program), qPrintable(QStringLiteral("no tray icon; log:\n") + program.log()));
        QCOMPARE(program.terminate(), 0);
        QVERIFY2(program.log().contains(QLatin1String("App will terminate.")), qPrintable(program.log()));

        QCOMPARE(programDefaults().object(QStringLiteral("UDID")), QVariant(udid));
        QCOMPARE(programDefaults().object(QStringLiteral("displayName")), QVariant(QStringLiteral("Demo Student")));
        QCOMPARE(Keychain::read(kService, QStringLiteral("token")), std::optional<QByteArray>(token.toUtf8()));
    }
};

int main(int argc, char **argv)
{
    // Without a display the test has nothing to do: it skips.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestEndToEndQuorvane test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_quorvane.moc"
