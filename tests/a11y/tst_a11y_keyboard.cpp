// The real quorvane program on the test environment's display, read as a screen reader reads it (the
// accessible tree on the AT-SPI bus, through atspi_tree.py) and driven by the keyboard alone after the tray
// clicks: the login window (school search, a result chosen with Down and Return, user name, password and
// Return), the popover with each section (the section tabs as page tabs, one round of Tab in reading order), a
// row's install, the details and back with Escape to the row, the next rows by Down, Escape and Tab, the wallpaper
// grid and a picture chosen with the arrows and Return, the removal's confirmation cancelled with Escape, and
// Logout through the menu. At each window the tree must name every control that shows, give it its role,
// and report nothing as showing that lies hidden under another view. Screenshots with the keyboard focus
// visible are saved in <build dir>/tests/a11y/.
#include "DevServer.h"
#include "E2eSupport.h"
#include "plistfixture.h"

#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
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
const QString kPython = QStringLiteral("/usr/bin/python3");

// Roles of the controls that must carry a name when they show.
const QStringList kNamedRoles = {
    QStringLiteral("push button"), QStringLiteral("toggle button"), QStringLiteral("check box"),
    QStringLiteral("radio button"), QStringLiteral("text"),         QStringLiteral("password text"),
    QStringLiteral("entry"),       QStringLiteral("list"),          QStringLiteral("list item"),
    QStringLiteral("page tab"),    QStringLiteral("progress bar"),  QStringLiteral("combo box"),
    QStringLiteral("menu item"),   QStringLiteral("alert"),         QStringLiteral("dialog"),
    QStringLiteral("frame"),       QStringLiteral("window"),        QStringLiteral("menu")};

struct Node {
    QString role;
    QString name;
    QString description;
    QStringList states;
    QList<Node> children;

    bool showing() const { return states.contains(QLatin1String("showing")); }
    bool has(const char *state) const { return states.contains(QLatin1String(state)); }
};

Node parse(const QJsonObject &o)
{
    Node n{o[QStringLiteral("role")].toString(), o[QStringLiteral("name")].toString(),
           o[QStringLiteral("description")].toString(), {}, {}};
    for (const QJsonValue &s : o[QStringLiteral("states")].toArray())
        n.states.append(s.toString());
    for (const QJsonValue &c : o[QStringLiteral("children")].toArray())
        n.children.append(parse(c.toObject()));
    return n;
}

void collect(const Node &n, const std::function<bool(const Node &)> &which, QList<Node> *found)
{
    if (which(n))
        found->append(n);
    for (const Node &c : n.children)
        collect(c, which, found);
}

// Controls that show without a name, as "role (path)" lines. Frames other than windows (group boxes)
// carry no name of their own; a hidden parent hides its children.
QStringList unnamed(const Node &n, const QString &path = {}, int depth = 0)
{
    QStringList faults;
    if (!n.showing())
        return faults;
    const bool window = depth == 1;
    if (kNamedRoles.contains(n.role) && n.name.trimmed().isEmpty() && (n.role != QLatin1String("frame") || window))
        faults.append(n.role + QStringLiteral(" in ") + path);
    for (const Node &c : n.children)
        faults += unnamed(c, path + QLatin1Char('/') + n.role + QLatin1Char('\'') + n.name + QLatin1Char('\''), depth + 1);
    return faults;
}

void key(const QString &k)
{
    xdo({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), k});
}

QString screenshotDir()
{
    const QString dir = QDir(qEnvironmentVariable("QV_BINARY_DIR", QDir::tempPath())).filePath(QStringLiteral("tests/a11y"));
    QDir().mkpath(dir);
    return dir;
}

} // namespace

class TestAccessibleKeyboard : public QObject {
    Q_OBJECT

    devserver::DevServer m_server;
    QTemporaryDir m_root;
    Folders m_folders;
    std::unique_ptr<Program> m_program;

    UserDefaults &programDefaults()
    {
        UserDefaults &defaults = UserDefaults::forDomain(kService);
        defaults.synchronize();
        return defaults;
    }

    // The program's accessible tree: its application node, or an empty node when it is not on the bus.
    Node tree()
    {
        QProcess reader;
        reader.start(kPython, {QDir(QStringLiteral(QV_A11Y_DIR)).filePath(QStringLiteral("atspi_tree.py")),
                               QString::number(m_program->pid())});
        if (!reader.waitForFinished(20000)) {
            reader.kill();
            reader.waitForFinished(2000);
            return {};
        }
        const QJsonArray apps = QJsonDocument::fromJson(reader.readAllStandardOutput()).array();
        return apps.isEmpty() ? Node{} : parse(apps.first().toObject());
    }

    // Waits until the tree has a node that matches; returns the tree of that moment.
    std::optional<Node> waitForNode(const std::function<bool(const Node &)> &which, int timeout = 20000)
    {
        std::optional<Node> seen;
        (void)QTest::qWaitFor([&] {
            if (!m_program->running())
                return true;
            const Node now = tree();
            QList<Node> found;
            collect(now, which, &found);
            if (!found.isEmpty())
                seen = now;
            return seen.has_value();
        }, timeout);
        return seen;
    }

    static QList<Node> find(const Node &root, const std::function<bool(const Node &)> &which)
    {
        QList<Node> found;
        collect(root, which, &found);
        return found;
    }

    static bool isFocused(const Node &n) { return n.has("focused") && n.showing(); }

    // The innermost node that has the focus, as "role|name"; empty for none. A focused node that does not
    // show is a fault, reported as such.
    static QString focusedNode(const Node &root)
    {
        const QList<Node> list = find(root, [](const Node &n) { return n.has("focused"); });
        if (list.isEmpty())
            return {};
        const Node &n = list.last();
        return (n.showing() ? QString() : QStringLiteral("HIDDEN ")) + n.role + QLatin1Char('|') + n.name;
    }

    // What the tree shows of the focus and the lists, for a failure message.
    QString focusReport()
    {
        QStringList lines;
        for (const Node &n : find(tree(), [](const Node &n) { return n.has("focused") || n.role == QLatin1String("list"); }))
            lines.append(n.role + QStringLiteral(" '") + n.name + QStringLiteral("' ") + n.states.join(QLatin1Char(',')));
        return lines.join(QLatin1Char('\n'));
    }

    void saveScreenshot(const QString &name)
    {
        const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        const QString path = QDir(screenshotDir()).filePath(name);
        if (image.save(path)) {
            std::printf("screenshot: %s\n", qPrintable(path));
            std::fflush(stdout);
        }
    }

    void clickTrayIcon()
    {
        std::optional<XWindow> icon;
        QVERIFY2(QTest::qWaitFor([&] { return (icon = m_program->trayIcon()).has_value(); }, 15000), "the tray icon shows");
        xdo({QStringLiteral("mousemove"), QString::number(icon->geometry.center().x()),
             QString::number(icon->geometry.center().y()), QStringLiteral("click"), QStringLiteral("1")});
        xdo({QStringLiteral("mousemove"), QStringLiteral("20"), QStringLiteral("780")});
    }

    // Presses Tab until the focus is on a node that matches; false after a whole round without one.
    bool tabTo(const std::function<bool(const Node &)> &which, const QString &tab = QStringLiteral("Tab"))
    {
        const auto focused = [&](const Node &root) {
            const QList<Node> list = find(root, isFocused);
            return list.isEmpty() ? QString() : list.last().role + QLatin1Char('|') + list.last().name + QLatin1Char('|') +
                                                    list.last().description;
        };
        for (int i = 0; i < 40; ++i) {
            const Node now = tree();
            if (!find(now, [&](const Node &n) { return isFocused(n) && which(n); }).isEmpty())
                return true;
            const QString before = focused(now);
            key(tab);
            // The focus moves on the key: the next press waits for it (two rows' commands may read alike).
            (void)QTest::qWaitFor([&] { return focused(tree()) != before; }, 3000);
        }
        return false;
    }

    void verifyNamed(const Node &root, const char *where)
    {
        const QStringList faults = unnamed(root);
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1: unnamed controls:\n").arg(QLatin1String(where)) +
                                              faults.join(QLatin1Char('\n'))));
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (run inside scripts/testenv.sh)");
        for (const char *tool : {"trayer", "xdotool", "xwininfo"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QFAIL(qPrintable(QStringLiteral("needs %1").arg(QLatin1String(tool))));
        QVERIFY2(qgetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") == "1", "no accessibility bus: run inside scripts/testenv.sh");
        QVERIFY2(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000), "the tray host runs");
        Keychain::Status status;
        Keychain::read(kService, QStringLiteral("probe"), &status);
        QVERIFY2(status != Keychain::Status::NotAvailable, "no unlocked keyring: run inside scripts/testenv.sh");

        QVERIFY(m_root.isValid());
        QVERIFY(m_folders.make(m_root.path()));
        // One demo application is on this computer: its row offers the removal.
        QVERIFY(m_folders.installAtlas());
        QString error;
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
        forgetTheAccount();
        QVERIFY(programDefaults().setString(QStringLiteral("apiUrl"), m_server.baseUrl().toString()));
    }

    void cleanupTestCase()
    {
        if (m_program)
            m_program->terminate();
        m_program.reset();
        if (m_root.isValid())
            forgetTheAccount();
        m_server.stop();
    }

    void keyboardRoad()
    {
        m_program = std::make_unique<Program>(m_folders.home, m_folders.defaults, m_folders.programEnvironment());
        QVERIFY(m_program->started());

        // 1. Login window: a frame with named fields; the school field has the focus.
        clickTrayIcon();
        std::optional<Node> login = waitForNode([](const Node &n) {
            return n.role == QLatin1String("text") && n.name == QLatin1String("Search for your school") && isFocused(n);
        });
        QVERIFY2(login, qPrintable(QStringLiteral("no login window with the focus in the school field; log:\n") + m_program->log()));
        QCOMPARE(login->children.value(0).role, QStringLiteral("frame"));
        QCOMPARE(find(*login, [](const Node &n) { return n.role == QLatin1String("password text") && n.name == QLatin1String("Password"); }).size(), 1);
        QCOMPARE(find(*login, [](const Node &n) { return n.role == QLatin1String("text") && n.name == QLatin1String("User name"); }).size(), 1);
        verifyNamed(*login, "login window");
        saveScreenshot(QStringLiteral("a11y-login.png"));

        // 2. The results: a list of items; Down moves to the first, which reads as selected; Return chooses it.
        typeText(QStringLiteral("Demo"));
        QVERIFY2(waitForNode([](const Node &n) { return n.role == QLatin1String("list item") && n.name == kSchool && n.showing(); }),
                 "the results are a list of named items");
        key(QStringLiteral("Down"));
        std::optional<Node> chosen = waitForNode([](const Node &n) {
            return n.role == QLatin1String("list item") && n.name == kSchool && n.has("selected") && n.has("focused");
        }, 10000);
        QVERIFY2(chosen, "Down moves into the results");
        verifyNamed(*chosen, "login window with results");
        saveScreenshot(QStringLiteral("a11y-login-results.png"));
        key(QStringLiteral("Return"));
        QVERIFY2(waitForNode([](const Node &n) { return n.role == QLatin1String("text") && n.name == QLatin1String("User name") && isFocused(n); }, 10000),
                 "Return chooses the school and goes on to the user name");
        QVERIFY(find(tree(), [](const Node &n) { return n.role == QLatin1String("list") && n.showing(); }).isEmpty());

        // 3. An empty password: the error is an alert with its text.
        typeText(kDemoStudent);
        key(QStringLiteral("Tab"));
        key(QStringLiteral("Return"));
        QVERIFY2(waitForNode([](const Node &n) { return n.role == QLatin1String("alert") && n.name == QLatin1String("Enter your password.") && n.showing(); }, 10000),
                 "the error is announced as an alert");
        // Return in the password field signs in; the login window closes.
        typeText(kPassword);
        key(QStringLiteral("Return"));
        QVERIFY2(QTest::qWaitFor([&] { return programDefaults().string(QStringLiteral("UDID")) == std::optional<QString>(m_server.machineUdid()); }, 20000),
                 qPrintable(QStringLiteral("the sign-in does not complete; log:\n") + m_program->log()));
        QVERIFY2(QTest::qWaitFor([&] { return find(tree(), [](const Node &n) { return n.name == QLatin1String("Search for your school") && n.showing(); }).isEmpty(); }, 15000),
                 "the login window closes");

        // 4. The popover is one of the application's windows, with the focus on the selected tab.
        clickTrayIcon();
        std::optional<Node> popover = waitForNode([](const Node &n) {
            return n.role == QLatin1String("list item") && n.showing() &&
                   !find(n, [](const Node &c) { return c.role == QLatin1String("push button") && c.name == QLatin1String("Install"); }).isEmpty();
        });
        QVERIFY2(popover, qPrintable(QStringLiteral("the popover's list is not in the tree; log:\n") + m_program->log()));
        QVERIFY(!find(*popover, [](const Node &n) { return n.name == QLatin1String("Apps") && n.has("checked") && isFocused(n); }).isEmpty());
        verifyNamed(*popover, "popover, applications");
        // Each row's command says which item it acts on.
        for (const Node &row : find(*popover, [](const Node &n) { return n.role == QLatin1String("list item") && n.showing(); })) {
            const QList<Node> commands = find(row, [](const Node &n) { return n.role == QLatin1String("push button") && n.showing(); });
            for (const Node &command : commands)
                QCOMPARE(command.description, row.name);
        }
        saveScreenshot(QStringLiteral("a11y-popover-apps.png"));
        // The section tabs are page tabs of a tab list, the selected one checked and selected.
        const QList<Node> tabLists = find(*popover, [](const Node &n) { return n.role == QLatin1String("page tab list"); });
        QCOMPARE(tabLists.size(), 1);
        QStringList tabNames;
        for (const Node &tab : tabLists.first().children)
            if (tab.showing() && tab.role != QLatin1String("frame")) // the line beside the tabs
                tabNames.append(tab.role + QLatin1Char('|') + tab.name +
                                (tab.has("selected") && tab.has("checked") ? QStringLiteral(" (selected)") : QString()));
        QVERIFY2(tabNames == (QStringList{QStringLiteral("page tab|Apps (selected)"), QStringLiteral("page tab|Settings"),
                                          QStringLiteral("page tab|Documents and books"), QStringLiteral("page tab|Wallpapers")}),
                 qPrintable(tabNames.join(QLatin1Char('\n'))));

        // 4a. One round of Tab from the selected tab, in reading order: the tabs, the content (refresh, search,
        //     the list as one stop, the first row's command), the top bar's menu; nothing hidden.
        QStringList round;
        for (QString before = focusedNode(tree()); round.size() < 25;) {
            key(QStringLiteral("Tab"));
            QString now;
            (void)QTest::qWaitFor([&] { return (now = focusedNode(tree())) != before; }, 5000);
            round.append(now);
            if (now == before || now == QLatin1String("page tab|Apps"))
                break;
            before = now;
        }
        const QStringList expected{QStringLiteral("page tab|Settings"), QStringLiteral("page tab|Documents and books"),
                                   QStringLiteral("page tab|Wallpapers"), QStringLiteral("push button|Refresh"),
                                   QStringLiteral("text|Search"), QStringLiteral("list|Apps"),
                                   QStringLiteral("push button|Install"), QStringLiteral("push button|Menu"),
                                   QStringLiteral("page tab|Apps")};
        QVERIFY2(round == expected, qPrintable(QStringLiteral("Tab order:\n") + round.join(QLatin1Char('\n'))));

        // 5. Tab reaches a row's Install; Space sends the install.
        m_server.clearCommands();
        QVERIFY2(tabTo([](const Node &n) { return n.role == QLatin1String("push button") && n.name == QLatin1String("Install"); }),
                 "Tab reaches a row's Install");
        saveScreenshot(QStringLiteral("a11y-popover-install-focused.png"));
        key(QStringLiteral("space"));
        QVERIFY2(QTest::qWaitFor([&] { return m_server.commands().size() == 1; }, 10000), "the install reaches the server");
        QCOMPARE(m_server.commands().front().action, QStringLiteral("install"));

        // 6. The list by keyboard: Shift+Tab back to it, Down selects a row and the details open over the list,
        //    which then no longer shows; Escape closes the details and not the popover.
        QVERIFY2(tabTo([](const Node &n) { return n.role == QLatin1String("list") && n.name == QLatin1String("Apps"); },
                       QStringLiteral("shift+Tab")), "Shift+Tab reaches the list");
        key(QStringLiteral("Home"));
        std::optional<Node> details = waitForNode([](const Node &n) { return n.role == QLatin1String("label") && n.name.startsWith(QLatin1Char('v')) && n.showing(); }, 10000);
        QVERIFY2(details, "a selected application's details open");
        QVERIFY2(QTest::qWaitFor([&] {
            return find(tree(), [](const Node &n) { return n.role == QLatin1String("list") && n.name == QLatin1String("Apps") && n.showing(); }).isEmpty();
        }, 10000), "the list under the details is not reported as showing");
        verifyNamed(tree(), "details");
        saveScreenshot(QStringLiteral("a11y-details.png"));
        key(QStringLiteral("Escape"));
        QVERIFY2(waitForNode([](const Node &n) { return n.role == QLatin1String("list") && n.name == QLatin1String("Apps") && n.showing(); }, 10000),
                 qPrintable(QStringLiteral("Escape closes the details, not the popover:\n") + focusReport()));
        // The keyboard is back on the list, on the row whose details closed.
        const auto onSelectedRow = [](const Node &n) { return n.role == QLatin1String("list item") && n.has("selected") && isFocused(n); };
        std::optional<Node> back = waitForNode(onSelectedRow, 10000);
        QVERIFY2(back, qPrintable(QStringLiteral("the focus is not on the selected row:\n") + focusReport() + m_program->log()));
        const QString firstRow = find(*back, onSelectedRow).first().name;

        // 7. The next row by keyboard: Down selects it and opens its details; Escape comes back to it, and Tab
        //    goes to its command.
        key(QStringLiteral("Down"));
        QVERIFY2(waitForNode([](const Node &n) { return n.role == QLatin1String("label") && n.name.startsWith(QLatin1Char('v')) && n.showing(); }, 10000),
                 "Down opens the next application's details");
        key(QStringLiteral("Escape"));
        std::optional<Node> second = waitForNode([&](const Node &n) { return onSelectedRow(n) && n.name != firstRow; }, 10000);
        QVERIFY2(second, qPrintable(QStringLiteral("the focus is not on the next row:\n") + focusReport()));
        const QString secondRow = find(*second, [&](const Node &n) { return onSelectedRow(n) && n.name != firstRow; }).first().name;
        saveScreenshot(QStringLiteral("a11y-popover-row-focused.png"));
        key(QStringLiteral("Tab"));
        std::optional<Node> command = waitForNode([&](const Node &n) {
            return n.role == QLatin1String("push button") && n.description == secondRow && isFocused(n);
        }, 10000);
        QVERIFY2(command, qPrintable(QStringLiteral("Tab from the list does not reach the row's command:\n") + focusReport()));
        saveScreenshot(QStringLiteral("a11y-popover-row-command-focused.png"));

        // On down the list by the same keys to the installed application's Uninstall.
        const auto focusedCommand = [](const Node &root) {
            const QList<Node> found = find(root, [](const Node &n) { return n.role == QLatin1String("push button") && isFocused(n); });
            return found.isEmpty() ? QString() : found.first().name;
        };
        QString row = secondRow;
        for (int i = 0; i < 10 && focusedCommand(tree()) != QLatin1String("Uninstall"); ++i) {
            key(QStringLiteral("shift+Tab"));
            QVERIFY2(waitForNode([&](const Node &n) { return onSelectedRow(n) && n.name == row; }, 10000),
                     qPrintable(QStringLiteral("Shift+Tab does not go back to the row %1:\n").arg(row) + focusReport()));
            key(QStringLiteral("Down"));
            QVERIFY(waitForNode([&](const Node &n) { return n.role == QLatin1String("label") && n.name.startsWith(QLatin1Char('v')) && n.showing(); }, 10000));
            key(QStringLiteral("Escape"));
            std::optional<Node> next = waitForNode([&](const Node &n) { return onSelectedRow(n) && n.name != row; }, 10000);
            QVERIFY2(next, qPrintable(focusReport()));
            row = find(*next, [&](const Node &n) { return onSelectedRow(n) && n.name != row; }).first().name;
            key(QStringLiteral("Tab"));
            QVERIFY2(waitForNode([&](const Node &n) { return n.role == QLatin1String("push button") && n.description == row && isFocused(n); }, 10000),
                     qPrintable(QStringLiteral("Tab does not reach the command of %1:\n").arg(row) + focusReport()));
        }
        QCOMPARE(row, QStringLiteral("World Atlas"));

        // The removal's confirmation: an alert named by its title; Escape cancels it and removes nothing.
        key(QStringLiteral("space"));
        std::optional<Node> confirmation = waitForNode([](const Node &n) {
            return (n.role == QLatin1String("alert") || n.role == QLatin1String("dialog")) && n.showing() &&
                   !find(n, [](const Node &c) { return c.role == QLatin1String("push button") && c.name == QLatin1String("Cancel"); }).isEmpty();
        }, 10000);
        QVERIFY2(confirmation, "the confirmation is in the tree");
        verifyNamed(*confirmation, "confirmation");
        saveScreenshot(QStringLiteral("a11y-confirmation.png"));
        key(QStringLiteral("Escape"));
        QVERIFY2(QTest::qWaitFor([&] {
            return find(tree(), [](const Node &n) { return n.role == QLatin1String("push button") && n.name == QLatin1String("Cancel") && n.showing(); }).isEmpty();
        }, 10000), "Escape closes the confirmation");
        QVERIFY(QFileInfo::exists(m_folders.applications + QStringLiteral("/Atlas.app/Contents/Info.plist")));
        QVERIFY2(!find(tree(), [](const Node &n) { return n.role == QLatin1String("list") && n.name == QLatin1String("Apps") && n.showing(); }).isEmpty(),
                 "the popover stays open");

        // 8. The other sections: back to the tabs, each one switches with Space and names its list.
        for (const auto &[tab, heading] : {std::pair{"Settings", "Settings"}, std::pair{"Documents and books", "Documents and books"}}) {
            QVERIFY2(tabTo([&](const Node &n) { return n.name == QLatin1String(tab); }, QStringLiteral("shift+Tab")),
                     qPrintable(QStringLiteral("Shift+Tab reaches the tab %1").arg(QLatin1String(tab))));
            key(QStringLiteral("space"));
            std::optional<Node> section = waitForNode([&](const Node &n) {
                return n.role == QLatin1String("list") && n.name == QLatin1String(heading) && n.showing() &&
                       !find(n, [](const Node &c) { return c.role == QLatin1String("list item"); }).isEmpty();
            }, 15000);
            QVERIFY2(section, qPrintable(QStringLiteral("the section %1 lists its items").arg(QLatin1String(tab))));
            verifyNamed(*section, tab);
            saveScreenshot(QStringLiteral("a11y-popover-%1.png").arg(QString::fromLatin1(tab).section(QLatin1Char(' '), 0, 0).toLower()));
        }

        // 9. The wallpaper grid: a list of named pictures over the list, which no longer shows; the arrows and
        //    Return set a picture.
        QVERIFY(tabTo([](const Node &n) { return n.name == QLatin1String("Wallpapers") && n.role != QLatin1String("list"); }, QStringLiteral("Tab")));
        key(QStringLiteral("space"));
        std::optional<Node> grid = waitForNode([](const Node &n) {
            return n.role == QLatin1String("list") && n.name == QLatin1String("Wallpapers") && n.showing() &&
                   !find(n, [](const Node &c) { return c.role == QLatin1String("list item") && !c.name.isEmpty(); }).isEmpty();
        }, 20000);
        QVERIFY2(grid, "the grid is a list of named pictures");
        QVERIFY2(QTest::qWaitFor([&] {
            return find(tree(), [](const Node &n) { return n.role == QLatin1String("text") && n.name == QLatin1String("Search") && n.showing(); }).isEmpty();
        }, 10000), "the controls under the grid are not reported as showing");
        verifyNamed(tree(), "wallpaper grid");
        QVERIFY2(tabTo([](const Node &n) { return n.role == QLatin1String("list") && n.name == QLatin1String("Wallpapers"); }), "Tab reaches the grid");
        key(QStringLiteral("Right"));
        saveScreenshot(QStringLiteral("a11y-wallpapers.png"));
        key(QStringLiteral("Return"));
        QVERIFY2(QTest::qWaitFor([&] {
            QFile file(m_folders.record);
            return file.open(QIODevice::ReadOnly) && file.readAll().count('\n') >= 3;
        }, 20000), qPrintable(QStringLiteral("Return on a picture does not set it; log:\n") + m_program->log()));

        // 10. Logout through the menu: Escape closes the grid and goes back to the first section; the menu
        //     button opens its menu, and Return on its first item logs out.
        key(QStringLiteral("Escape"));
        QVERIFY2(QTest::qWaitFor([&] {
            return find(tree(), [](const Node &n) { return n.role == QLatin1String("list") && n.name == QLatin1String("Wallpapers") && n.showing(); }).isEmpty();
        }, 10000), "Escape closes the grid");
        // Back in the first section, its tab selected and focused.
        QVERIFY2(waitForNode([](const Node &n) { return n.role == QLatin1String("list") && n.name == QLatin1String("Apps") && n.showing(); }, 10000),
                 qPrintable(focusReport()));
        QVERIFY(!find(tree(), [](const Node &n) { return n.role == QLatin1String("page tab") && n.name == QLatin1String("Apps") && n.has("selected") && isFocused(n); }).isEmpty());
        QVERIFY2(tabTo([](const Node &n) { return n.name == QLatin1String("Menu"); }, QStringLiteral("shift+Tab")), "Shift+Tab reaches the menu button");
        key(QStringLiteral("space"));
        QVERIFY2(waitForNode([](const Node &n) { return n.role == QLatin1String("menu item") && n.name == QLatin1String("Log out") && n.showing(); }, 10000),
                 "the menu opens with Log out");
        key(QStringLiteral("Down"));
        key(QStringLiteral("Return"));
        QVERIFY2(QTest::qWaitFor([&] { return Keychain::read(kService, QStringLiteral("token")) == std::optional<QByteArray>("token"); }, 15000),
                 "Log out resets the token");
        QVERIFY2(waitForNode([](const Node &n) { return n.name == QLatin1String("Search for your school") && n.showing(); }, 15000),
                 "a login window opens");
        QCOMPARE(m_program->terminate(), 0);
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestAccessibleKeyboard test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_a11y_keyboard.moc"
