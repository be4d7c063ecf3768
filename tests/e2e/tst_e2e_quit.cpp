// The real quorvane program ends cleanly with work in flight: signed in, with the stand-in server holding its
// replies (slow-reply fault switches) or the helper service appquell held still, the program is told to end
// while catalog fetches, icon loads, a document download, a removal or a wallpaper change are on their way, by
// SIGTERM, the Quit item of the popover's menu, Logout and then SIGTERM, or the session's hang-up. It ends with
// status 0 within 2 seconds, and its standard error holds nothing but its own log lines.
#include "DevServer.h"
#include "E2eAppquell.h"
#include "E2eSupport.h"
#include "plistfixture.h"

#include "platform/security/Keychain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace e2e;
using namespace e2e::popover;

class TestEndToEndQuit : public QObject {
    Q_OBJECT

    devserver::DevServer m_server;
    QTemporaryDir m_root;
    Folders m_folders;
    Appquell m_appquell;

    static bool isPopover(const XWindow &w) { return w.geometry.size() == kOuter; }
    static bool isMenu(const XWindow &w)
    {
        return !isPopover(w) && w.geometry.width() > 40 && w.geometry.width() < 300 && w.geometry.height() < 150;
    }
    static bool isLoginWindow(const XWindow &w)
    {
        return !isPopover(w) && w.geometry.width() >= 300 && w.geometry.height() >= 200;
    }

    int requestsFor(const QString &part) const
    {
        int count = 0;
        for (const auto &request : m_server.requests())
            count += request.path.contains(part) ? 1 : 0;
        return count;
    }
    // Waits until the server has had more than `before` requests whose path holds the text.
    bool waitForRequest(const QString &part, int before = 0)
    {
        return QTest::qWaitFor([&] { return requestsFor(part) > before; }, 20000);
    }


private slots:
    void initTestCase()
    {
        if (const std::optional<QString> missing = missingDesktop())
            QSKIP(qPrintable(*missing));
        QVERIFY2(QDBusConnection::systemBus().isConnected(), "no private system bus: run inside scripts/testenv.sh");

        QVERIFY(m_root.isValid());
        QVERIFY(m_folders.make(m_root.path()));
        QString error;
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
        QVERIFY2(m_appquell.start(QStringLiteral(QV_APPQUELL_PATH), m_folders.applications), "appquell is on the system bus");
    }

    void cleanupTestCase()
    {
        if (m_root.isValid())
            forgetTheAccount();
        m_server.stop();
        m_appquell.stop();
    }

    void quitWithWorkInFlight_data()
    {
        QTest::addColumn<QString>("work");    // what the program is doing: "popover", "download", "removal", "wallpaper"
        QTest::addColumn<QString>("held");    // the fault switch's path pattern: replies held for 30 s; empty: none
        QTest::addColumn<QString>("sent");    // a request path the program has sent before it is told to end
        // "signal", "hang-up", "display closes" (the X server closes the program's connection), "quit item",
        // "logout then signal"
        QTest::addColumn<QString>("how");
        const QString catalog = QStringLiteral("selfservice/catalog/*");
        const QString icons = QStringLiteral("files/*");
        const QString documents = QStringLiteral("files/documents/*");
        const QString wallpapers = QStringLiteral("files/wallpapers/*");
        const QString popover = QStringLiteral("popover");
        QTest::newRow("catalog fetch, SIGTERM") << popover << catalog << QStringLiteral("/apps") << QStringLiteral("signal");
        QTest::newRow("icon loads, SIGTERM") << popover << icons << QStringLiteral("files/") << QStringLiteral("signal");
        QTest::newRow("catalog fetch, Quit item") << popover << catalog << QStringLiteral("/apps") << QStringLiteral("quit item");
        QTest::newRow("icon loads, Quit item") << popover << icons << QStringLiteral("files/") << QStringLiteral("quit item");
        QTest::newRow("catalog fetch, Logout then SIGTERM")
            << popover << catalog << QStringLiteral("/apps") << QStringLiteral("logout then signal");
        QTest::newRow("catalog fetch, hang-up") << popover << catalog << QStringLiteral("/apps") << QStringLiteral("hang-up");
        QTest::newRow("catalog fetch, display closes")
            << popover << catalog << QStringLiteral("/apps") << QStringLiteral("display closes");
        QTest::newRow("document download, SIGTERM")
            << QStringLiteral("download") << documents << QStringLiteral("files/documents/") << QStringLiteral("signal");
        QTest::newRow("document download, Quit item")
            << QStringLiteral("download") << documents << QStringLiteral("files/documents/") << QStringLiteral("quit item");
        QTest::newRow("document download, hang-up")
            << QStringLiteral("download") << documents << QStringLiteral("files/documents/") << QStringLiteral("hang-up");
        QTest::newRow("document download, display closes")
            << QStringLiteral("download") << documents << QStringLiteral("files/documents/") << QStringLiteral("display closes");
        QTest::newRow("removal, SIGTERM") << QStringLiteral("removal") << QString() << QString() << QStringLiteral("signal");
        QTest::newRow("removal, hang-up") << QStringLiteral("removal") << QString() << QString() << QStringLiteral("hang-up");
        QTest::newRow("removal, display closes")
            << QStringLiteral("removal") << QString() << QString() << QStringLiteral("display closes");
        QTest::newRow("wallpaper change, SIGTERM")
            << QStringLiteral("wallpaper") << wallpapers << QStringLiteral("files/wallpapers/") << QStringLiteral("signal");
        QTest::newRow("wallpaper change, hang-up")
            << QStringLiteral("wallpaper") << wallpapers << QStringLiteral("files/wallpapers/") << QStringLiteral("hang-up");
        QTest::newRow("wallpaper change, display closes")
            << QStringLiteral("wallpaper") << wallpapers << QStringLiteral("files/wallpapers/") << QStringLiteral("display closes");
    }

    void quitWithWorkInFlight()
    {
        QFETCH(QString, work);
        QFETCH(QString, held);
        QFETCH(QString, sent);
        QFETCH(QString, how);

        // Signed in with a device of this computer: the tray icon opens the popover, which fetches the catalog.
        // One application of the catalog is on this computer: its row offers the removal.
        QVERIFY(signIn(m_server.issueToken(kDemoStudent), m_server.baseUrl().toString(), m_server.machineUdid()));
        QVERIFY(m_folders.installAtlas());
        QFile::remove(m_folders.record);
        m_server.clearFaults();
        m_server.clearRequests();
        // The wallpaper grid's pictures come from the files the change downloads: those are held once they show.
        if (!held.isEmpty() && work != QLatin1String("wallpaper"))
            m_server.addFault(devserver::Fault::delay(held, 30000));

        Program program(m_folders.home, m_folders.defaults, m_folders.programEnvironment());
        QVERIFY(program.started());
        QVERIFY2(program.clickTrayIcon(), qPrintable(QStringLiteral("no tray icon; log:\n") + program.log()));
        const std::optional<XWindow> shown = program.waitForWindow(isPopover);
        QVERIFY2(shown, qPrintable(QStringLiteral("no popover; log:\n") + program.log()));
        const XWindow popover = *shown;
        pointerAway();
        const auto inPopover = [&](const QPoint &contentPoint) {
            return popover.geometry.topLeft() + QPoint(kBorder, kBorder) + contentPoint;
        };
        // Waits until the popover shows buttons of the colour; the first one's centre on the screen.
        const auto firstButton = [&](const std::function<bool(const QColor &)> &colour) -> std::optional<QPoint> {
            std::optional<QPoint> found;
            (void)QTest::qWaitFor([&] {
                const QList<QRect> buttons = buttonBands(grab(popover.geometry), colour);
                if (!buttons.isEmpty())
                    found = popover.geometry.topLeft() + buttons.front().center();
                return found.has_value() || !program.running();
            }, 20000);
            return found;
        };

        if (work == QLatin1String("download")) {
            clickAt(inPopover(tabCentre(Documents)));
            pointerAway();
            const std::optional<QPoint> download = firstButton(isBlue);
            QVERIFY2(download, qPrintable(QStringLiteral("no document to download; log:\n") + program.log()));
            clickAt(*download);
            pointerAway();
        } else if (work == QLatin1String("removal")) {
            const std::optional<QPoint> remove = firstButton(isRed);
            QVERIFY2(remove, qPrintable(QStringLiteral("no installed application; log:\n") + program.log()));
            // appquell held still: the removal waits for its answer.
            m_appquell.suspend();
            clickAt(*remove);
            pointerAway();
            const std::optional<XWindow> confirmation = program.waitForWindow([&](const XWindow &w) {
                return w.id != popover.id && w.geometry.width() >= 200;
            });
            QVERIFY2(confirmation, qPrintable(QStringLiteral("no confirmation; log:\n") + program.log()));
            // Its first button confirms.
            xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(confirmation->id)});
            pressKey(QStringLiteral("Return"));
            QVERIFY2(QTest::qWaitFor([&] {
                for (const XWindow &w : program.otherWindows())
                    if (w.id == confirmation->id)
                        return false;
                return true;
            }, 10000), "the confirmation closes");
        } else if (work == QLatin1String("wallpaper")) {
            clickAt(inPopover(tabCentre(Wallpapers)));
            pointerAway();
            QImage grid;
            QVERIFY2(QTest::qWaitFor([&] { return !pictureRows(grab(popover.geometry)).isEmpty(); }, 20000) &&
                         waitForStillImage(popover.geometry, &grid) && !pictureRows(grid).isEmpty(),
                     qPrintable(QStringLiteral("the grid shows no pictures; log:\n") + program.log()));
            const int before = requestsFor(sent);
            m_server.addFault(devserver::Fault::delay(held, 30000));
            const QRect firstRow = pictureRows(grid).front();
            clickAt(popover.geometry.topLeft() + QPoint(firstRow.left() + 30, firstRow.center().y()));
            pointerAway();
            QVERIFY2(waitForRequest(sent, before),
                     qPrintable(QStringLiteral("the change downloads nothing; log:\n") + program.log()));
        }
        if (!sent.isEmpty())
            QVERIFY2(waitForRequest(sent), qPrintable(QStringLiteral("no request for %1; log:\n").arg(sent) + program.log()));

        QElapsedTimer clock;
        int status = -1;
        if (how == QLatin1String("signal") || how == QLatin1String("hang-up")) {
            clock.start();
            status = program.signal(how == QLatin1String("signal") ? SIGTERM : SIGHUP);
        } else if (how == QLatin1String("display closes")) {
            clock.start();
            run(QStringLiteral("xkill"), {QStringLiteral("-id"), QString::number(popover.id)});
            status = program.exitCode();
        } else {
            clickAt(inPopover(kMenuButtonCentre));
            const std::optional<XWindow> menu = program.waitForWindow(isMenu);
            QVERIFY2(menu, "the menu opens");
            if (how == QLatin1String("quit item")) {
                // Up from no selection: the last item, Quit.
                pressKey(QStringLiteral("Up"));
                pressKey(QStringLiteral("Return"));
                clock.start();
                QVERIFY(QTest::qWaitFor([&] { return !program.running(); }, 10000));
                status = program.exitCode();
            } else {
                clickAt(menu->geometry.topLeft() + QPoint(menu->geometry.width() / 2, 16));
                QVERIFY2(program.waitForWindow(isLoginWindow), "Logout opens a login window");
                clock.start();
                status = program.terminate();
            }
        }
        const qint64 took = clock.elapsed();
        const QString log = program.log();
        QVERIFY2(status == 0, qPrintable(QStringLiteral("status %1; log:\n").arg(status) + log));
        QVERIFY2(took < 2000, qPrintable(QStringLiteral("the program took %1 ms to end").arg(took)));
        QVERIFY2(log.contains(QLatin1String("App will terminate.")), qPrintable(log));
        // Only the program's own log lines: no warning of Qt's, no sanitizer report, no abort.
        for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith(QLatin1String("quorvane: ")), qPrintable(QStringLiteral("stray output:\n") + log));

        if (work == QLatin1String("removal")) {
            // The request was on its way: appquell, going on, removes the bundle.
            m_appquell.resume();
            QVERIFY2(QTest::qWaitFor([&] { return !QFileInfo::exists(m_folders.atlasInfo()); }, 20000),
                     "the removal reached appquell");
        }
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
