// The whole road as a user takes it, on the test environment's X display with its tray host and keyring
// (scripts/testenv.sh): the real quorvane program against the stand-in server in this process, the real
// helper service appquell on the private system bus, and the program's own osascript recording what it is
// asked. The pointer and keyboard are driven with xdotool: the tray icon opens a login window; the school,
// user name and password sign in and close it; the next click opens the popover with the demo catalog, in
// which an application of the fixture Applications folder shows as installed; an install turns busy and
// then installed; an application's details open; the wallpaper grid sets a picture; Logout shows the overlay
// and a login window. Screenshots of the login window, the popover, the details and the grid are saved in the
// build folder; the programs' logs hold no token, password or API key.
#include "BuildSettings.h"
#include "DevServer.h"
#include "E2eAppquell.h"
#include "E2eSupport.h"
#include "plistfixture.h"

#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <functional>

using platform::Keychain;
using platform::UserDefaults;
using namespace e2e;

namespace {

const QString kPassword = QStringLiteral("student-demo");
const QString kSchool = QStringLiteral("Quorvane Demo School");
using namespace e2e::popover;
constexpr int kPopoverBorder = kBorder;
const QSize kPopoverContent = kContent;

} // namespace

class TestEndToEndPopover : public QObject {
    Q_OBJECT

    devserver::DevServer m_server;
    QTemporaryDir m_root;
    Folders m_folders;
    Appquell m_appquell;
    std::unique_ptr<Program> m_program;
    QString m_token;

    QList<XWindow> windows(const std::function<bool(const XWindow &)> &which)
    {
        QList<XWindow> found;
        for (const XWindow &window : m_program->otherWindows())
            if (which(window))
                found.append(window);
        return found;
    }
    static bool isPopover(const XWindow &w) { return w.geometry.size() == kOuter; }
    static bool isLoginWindow(const XWindow &w)
    {
        return !isPopover(w) && w.geometry.width() >= 300 && w.geometry.height() >= 200;
    }

    std::optional<XWindow> waitForWindow(const std::function<bool(const XWindow &)> &which, int timeout = 20000)
    {
        return m_program->waitForWindow(which, timeout);
    }

    void clickTrayIcon()
    {
        QVERIFY2(m_program->clickTrayIcon(), qPrintable(QStringLiteral("no tray icon; log:\n") + m_program->log()));
    }

    // Opens the popover and waits until its catalog shows rows with both commands.
    std::optional<XWindow> openPopover(QImage *shown)
    {
        clickTrayIcon();
        std::optional<XWindow> popover = waitForWindow(isPopover);
        if (!popover)
            return std::nullopt;
        pointerAway();
        const bool loaded = QTest::qWaitFor([&] {
            const QImage image = grab(popover->geometry);
            return !buttonBands(image, isBlue).isEmpty() && !buttonBands(image, isRed).isEmpty();
        }, 20000);
        if (!loaded || !waitForStillImage(popover->geometry, shown))
            return std::nullopt;
        return popover;
    }

    QPoint inPopover(const XWindow &popover, const QPoint &contentPoint) const
    {
        return popover.geometry.topLeft() + QPoint(kPopoverBorder, kPopoverBorder) + contentPoint;
    }

private slots:
    void initTestCase()
    {
        if (const std::optional<QString> missing = missingDesktop())
            QSKIP(qPrintable(*missing));
        QVERIFY2(QDBusConnection::systemBus().isConnected(), "no private system bus: run inside scripts/testenv.sh");

        QVERIFY(m_root.isValid());
        QVERIFY(m_folders.make(m_root.path()));

        // One demo application is on this computer already.
        QVERIFY(m_folders.installAtlas());

        QString error;
        // Busy for less than the list's first poll interval.
        m_server.setBusyDuration(std::chrono::milliseconds(3000));
        QVERIFY2(m_server.start(0, &error), qPrintable(error));

        forgetTheAccount();
        QVERIFY(programDefaults().setString(QStringLiteral("apiUrl"), m_server.baseUrl().toString()));

        // The helper service on the private system bus, over the fixture Applications folder.
        QVERIFY2(m_appquell.start(QStringLiteral(QV_APPQUELL_PATH), m_folders.applications), "appquell is on the system bus");
    }

    void cleanupTestCase()
    {
        if (m_program)
            m_program->terminate();
        m_program.reset();
        m_appquell.stop();
        if (m_root.isValid())
            forgetTheAccount();
        m_server.stop();
    }

    void wholeRoad()
    {
        m_program = std::make_unique<Program>(m_folders.home, m_folders.defaults, m_folders.programEnvironment());
        QVERIFY(m_program->started());

        // 1. The tray icon opens a login window.
        clickTrayIcon();
        std::optional<XWindow> login = waitForWindow(isLoginWindow);
        QVERIFY2(login, qPrintable(QStringLiteral("no login window; log:\n") + m_program->log()));
        pointerAway();
        QImage before;
        QVERIFY(waitForStillImage(login->geometry, &before));
        saveScreenshot(before, QStringLiteral("e2e-login.png"));

        // 2. Part of the school's name; the results show under the field, the window grows.
        xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(login->id)});
        typeText(QStringLiteral("Demo"));
        std::optional<XWindow> grown;
        QVERIFY2(QTest::qWaitFor([&] {
            const QList<XWindow> list = windows([&](const XWindow &w) { return w.id == login->id; });
            if (!list.isEmpty() && list.front().geometry.height() > login->geometry.height())
                grown = list.front();
            return grown.has_value();
        }, 15000), "the school results show");
        QImage after;
        QVERIFY(waitForStillImage(grown->geometry, &after));
        // What lies below the results moved down unchanged; the results box ends where that stops.
        const int delta = grown->geometry.height() - login->geometry.height();
        int y = before.height() - 1;
        while (y >= 0 && after.copy(0, y + delta, after.width(), 1) == before.copy(0, y, before.width(), 1))
            --y;
        QVERIFY(y > 0);
        const int boxBottom = y + delta;
        const int boxTop = boxBottom - (delta - 4) + 1; // 4: the spacing above the box
        const QPoint school = grown->geometry.topLeft() + QPoint(grown->geometry.width() / 2, (boxTop + boxBottom) / 2);

        // The school field ends 4 points above the box.
        const QPoint schoolField = grown->geometry.topLeft() + QPoint(grown->geometry.width() / 2, boxTop - 4 - 8);

        // 3. The school from the results, then by the keyboard from the school field: user name, password and
        //    the sign-in button.
        clickAt(school);
        QVERIFY2(QTest::qWaitFor([&] {
            const QList<XWindow> list = windows([&](const XWindow &w) { return w.id == login->id; });
            return !list.isEmpty() && list.front().geometry.height() == login->geometry.height();
        }, 10000), "choosing the school hides the results");
        clickAt(schoolField);
        pointerAway();
        pressKey(QStringLiteral("Tab"));
        typeText(kDemoStudent);
        pressKey(QStringLiteral("Tab"));
        typeText(kPassword);
        pressKey(QStringLiteral("Tab"));
        pressKey(QStringLiteral("space"));
        if (!QTest::qWaitFor([&] { return windows(isLoginWindow).isEmpty(); }, 20000)) {
            const QString shot = saveScreenshot(grab(QGuiApplication::primaryScreen()->geometry()), QStringLiteral("e2e-failed.png"));
            QFAIL(qPrintable(QStringLiteral("the login window stays (%1); log:\n").arg(shot) + m_program->log()));
        }
        const std::optional<QByteArray> token = Keychain::read(kService, QStringLiteral("token"));
        QVERIFY(token && *token != "token");
        m_token = QString::fromUtf8(*token);
        QCOMPARE(programDefaults().string(QStringLiteral("UDID")), std::optional<QString>(m_server.machineUdid()));

        // 4. The popover with the demo catalog: the fixture's application shows as installed.
        QImage shown;
        std::optional<XWindow> popover = openPopover(&shown);
        QVERIFY2(popover, qPrintable(QStringLiteral("no popover with the catalog; log:\n") + m_program->log()));
        saveScreenshot(shown, QStringLiteral("e2e-popover-apps.png"));
        const QList<QRect> installs = buttonBands(shown, isBlue);
        const QList<QRect> removes = buttonBands(shown, isRed);
        QVERIFY2(installs.size() >= 2 && removes.size() >= 1,
                 qPrintable(QStringLiteral("%1 install and %2 remove buttons").arg(installs.size()).arg(removes.size())));

        // 5. Install: busy, then installed once the server says so.
        m_server.clearCommands();
        const QRect install = installs.front();
        clickAt(popover->geometry.topLeft() + install.center());
        pointerAway();
        QVERIFY2(QTest::qWaitFor([&] { return m_server.commands().size() == 1; }, 10000), "the install command reaches the server");
        QCOMPARE(m_server.commands().front().action, QStringLiteral("install"));
        QVERIFY2(QTest::qWaitFor([&] { return !bandNear(buttonBands(grab(popover->geometry), isBlue), install.center().y()); }, 10000),
                 "the row turns busy");
        // The management agent puts the application in place while the server lists it busy; the list shows it
        // installed once a fetch finds it done and on this computer.
        QString bundle;
        for (const QJsonValue &app : devserver::DevServer::demoData().value(QStringLiteral("apps")).toArray())
            if (app[QStringLiteral("media")][QStringLiteral("id")].toInteger() == m_server.commands().front().itemId)
                bundle = app[QStringLiteral("bundle")].toString();
        QVERIFY(!bundle.isEmpty());
        QVERIFY(plistfixture::writeFile(
            m_folders.applications + QStringLiteral("/Installed.app/Contents/Info.plist"),
            plistfixture::xml({{QStringLiteral("CFBundleIdentifier"), bundle},
                               {QStringLiteral("CFBundleName"), QStringLiteral("Installed")},
                               {QStringLiteral("CFBundleExecutable"), QStringLiteral("Installed")},
                               {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0")}})));
        if (!QTest::qWaitFor([&] { return bandNear(buttonBands(grab(popover->geometry), isRed), install.center().y()); }, 60000)) {
            const QString shot = saveScreenshot(grab(popover->geometry), QStringLiteral("e2e-failed.png"));
            QFAIL(qPrintable(QStringLiteral("the row does not show the application installed (%1); log:\n").arg(shot) +
                             m_program->log()));
        }

        // 6. An application's details, over the list.
        const QRect installed = removes.front();
        clickAt(inPopover(*popover, QPoint(kTabColumn + 110, installed.center().y() - kPopoverBorder)));
        pointerAway();
        QVERIFY2(QTest::qWaitFor([&] {
            const QImage image = grab(popover->geometry);
            return buttonBands(image, isRed).isEmpty() && buttonBands(image, isBlue).size() < installs.size();
        }, 10000), "the details cover the list");
        QImage details;
        QVERIFY(waitForStillImage(popover->geometry, &details));
        saveScreenshot(details, QStringLiteral("e2e-details.png"));

        // A click elsewhere closes the popover; the next click opens a new one.
        clickAt(QPoint(200, 700));
        QVERIFY2(QTest::qWaitFor([&] { return windows(isPopover).isEmpty(); }, 10000), "the popover closes");
        popover = openPopover(&shown);
        QVERIFY(popover);

        // 7. The wallpaper grid; a click on a picture makes it the desktop picture.
        clickAt(inPopover(*popover, QPoint(kTabColumn / 2, kTopBar + 3 * kTabSide + kTabSide / 2)));
        pointerAway();
        const QRect content(kPopoverBorder + kTabColumn, kPopoverBorder + kTopBar, kPopoverContent.width() - kTabColumn,
                            kPopoverContent.height() - kTopBar);
        QVERIFY2(QTest::qWaitFor([&] { return fractionPercent(grab(popover->geometry).copy(content), isColourful) > 15; }, 20000),
                 "the grid shows its pictures");
        QImage grid;
        QVERIFY(waitForStillImage(popover->geometry, &grid));
        saveScreenshot(grid, QStringLiteral("e2e-wallpapers.png"));
        QList<QRect> pictures; // rows of pictures, not the title bar's controls
        for (const QRect &band : bands(grid, content, isColourful, 20))
            if (band.height() >= 40)
                pictures.append(band);
        QVERIFY(!pictures.isEmpty());
        const QRect firstRow = pictures.front();
        clickAt(popover->geometry.topLeft() + QPoint(firstRow.left() + 30, firstRow.center().y()));
        pointerAway();
        QStringList statements;
        QVERIFY2(QTest::qWaitFor([&] {
            QFile file(m_folders.record);
            if (file.open(QIODevice::ReadOnly))
                statements = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return statements.size() >= 3;
        }, 20000), qPrintable(QStringLiteral("the stand-in was not asked; log:\n") + m_program->log()));
        QCOMPARE(statements.size(), 3);
        QVERIFY(statements.at(0).contains(QLatin1String("pictures folder")));
        QVERIFY(statements.at(0).contains(QLatin1String("Quorvane Wallpapers")));
        QVERIFY(statements.at(1).contains(QLatin1String("picture rotation")));
        QVERIFY(statements.at(2).contains(QLatin1String("change interval")));
        const QDir folder(m_folders.home + QStringLiteral("/.local/share/Quorvane Wallpapers"));
        QCOMPARE(folder.entryList(QDir::Files | QDir::NoDotAndDotDot).size(), 1);

        // 8. Logout: the overlay covers the popover and a login window opens.
        clickAt(inPopover(*popover, kMenuButtonCentre));
        std::optional<XWindow> menu = waitForWindow([](const XWindow &w) {
            return !isPopover(w) && w.geometry.width() > 40 && w.geometry.width() < 300 && w.geometry.height() < 150;
        });
        QVERIFY2(menu, "the menu opens");
        clickAt(menu->geometry.topLeft() + QPoint(menu->geometry.width() / 2, 16));
        pointerAway();
        QVERIFY2(waitForWindow(isLoginWindow), "Logout opens a login window");
        QCOMPARE(Keychain::read(kService, QStringLiteral("token")), std::optional<QByteArray>("token"));
        if (!windows(isPopover).isEmpty()) {
            const QImage overlay = grab(popover->geometry);
            QVERIFY2(fractionPercent(overlay, [](const QColor &c) { return c == Qt::white; }) > 85, "the overlay covers the view");
        }

        // The logs hold no token, password or API key.
        QCOMPARE(m_program->terminate(), 0);
        const QString logs = m_program->log() + m_appquell.stop();
        QVERIFY(logs.contains(QLatin1String("App will terminate.")));
        for (const QString &secret : {m_token, kPassword, QString::fromUtf8(buildsettings::apiKey)})
            QVERIFY2(!logs.contains(secret), qPrintable(QStringLiteral("the log shows a secret:\n") + logs));
    }
};

int main(int argc, char **argv)
{
    // Without a display the test has nothing to do: it skips.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestEndToEndPopover test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_popover.moc"
