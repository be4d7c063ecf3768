#pragma once

// What the end-to-end tests share: the X display's window tree as xwininfo shows it, the windows of a
// process, the pointer and keyboard through xdotool, grabs of the screen and what they show of the popover,
// the test environment's checks, a signed-in account, and the real quorvane program started with a home of its own.

#include "plistfixture.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTest>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>

namespace e2e {

inline const QString kService = QStringLiteral("com.quorvane.macos.selfservice");
inline const QString kDemoStudent = QStringLiteral("student@demo.quorvane.test");

inline QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// xdotool with the arguments; what it printed.
inline QString xdo(const QStringList &arguments)
{
    return run(QStringLiteral("xdotool"), arguments);
}

inline void clickAt(const QPoint &point)
{
    xdo({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()), QStringLiteral("click"),
         QStringLiteral("1")});
}

// Moves the pointer where it hovers over nothing of ours.
inline void pointerAway()
{
    xdo({QStringLiteral("mousemove"), QStringLiteral("20"), QStringLiteral("780")});
}

inline void typeText(const QString &text)
{
    xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text});
}

inline void pressKey(const QString &key)
{
    xdo({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), key});
}

// Why the test environment cannot run these tests (an X display with a tray host, the tools, an unlocked
// keyring), or nothing. The caller skips with it.
inline std::optional<QString> missingDesktop()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return QStringLiteral("needs an X display (run inside scripts/testenv.sh)");
    for (const char *tool : {"trayer", "xdotool", "xwininfo"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            return QStringLiteral("needs %1").arg(QLatin1String(tool));
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000))
        return QStringLiteral("no tray host runs");
    platform::Keychain::Status status;
    platform::Keychain::read(kService, QStringLiteral("probe"), &status);
    if (status == platform::Keychain::Status::NotAvailable)
        return QStringLiteral("no unlocked keyring: run inside scripts/testenv.sh");
    return std::nullopt;
}

// The program's user defaults as they are in its store now.
inline platform::UserDefaults &programDefaults()
{
    platform::UserDefaults &defaults = platform::UserDefaults::forDomain(kService);
    defaults.synchronize();
    return defaults;
}

// The program's user defaults emptied and its tokens gone from the keyring.
inline void forgetTheAccount()
{
    programDefaults().removeAll();
    platform::Keychain::remove(kService, QStringLiteral("token"));
    platform::Keychain::remove(kService, QStringLiteral("teacherToken"));
}

// The folders of a run under root: the program's home, its user defaults (QV_DEFAULTS_DIR points there from now
// on), the Applications folder and the record of the opener. False when one cannot be made.
struct Folders {
    QString home;
    QString defaults;
    QString applications;
    QString record;

    bool make(const QString &root)
    {
        home = root + QStringLiteral("/home");
        defaults = root + QStringLiteral("/defaults");
        applications = root + QStringLiteral("/Applications");
        record = root + QStringLiteral("/osascript.log");
        if (!QDir().mkpath(home) || !QDir().mkpath(defaults) || !QDir().mkpath(applications))
            return false;
        qputenv("QV_DEFAULTS_DIR", defaults.toLocal8Bit());
        return true;
    }
    QString atlasInfo() const { return applications + QStringLiteral("/Atlas.app/Contents/Info.plist"); }
    // What the program is started with beside its home: this Applications folder, and no known desktop, so
    // that the desktop picture goes through the recording stand-in.
    QProcessEnvironment programEnvironment() const
    {
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QV_APPLICATIONS_DIR"), applications);
        extra.insert(QStringLiteral("QV_OSASCRIPT_RECORD"), record);
        extra.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QString());
        return extra;
    }
    // The demo application Atlas, on this computer already.
    bool installAtlas() const
    {
        return plistfixture::writeFile(
            atlasInfo(), plistfixture::xml({{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.quorvane.demo.atlas")},
                                            {QStringLiteral("CFBundleName"), QStringLiteral("Atlas")},
                                            {QStringLiteral("CFBundleExecutable"), QStringLiteral("Atlas")},
                                            {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0")}}));
    }
};

// The account of the program signed in: its token in the keyring, the server, the device and the name in its
// defaults. False when one of them could not be stored.
inline bool signIn(const QString &token, const QString &apiUrl, const QString &udid)
{
    using platform::Keychain;
    programDefaults().removeAll();
    Keychain::remove(kService, QStringLiteral("token"));
    return !token.isEmpty() && Keychain::add(kService, QStringLiteral("token"), token.toUtf8()) == Keychain::Status::Success &&
           programDefaults().setString(QStringLiteral("apiUrl"), apiUrl) &&
           programDefaults().setString(QStringLiteral("UDID"), udid) &&
           programDefaults().setString(QStringLiteral("displayName"), QStringLiteral("Demo Student"));
}

// The popover's content and its parts, in points from the content's top left (the window adds a border).
namespace popover {
constexpr int kBorder = 1;
inline const QSize kContent(400, 520);
inline const QSize kOuter = kContent + QSize(2, 2) * kBorder;
constexpr int kTopBar = 89;
constexpr int kTabColumn = 65;
constexpr int kTabSide = 65;
inline const QPoint kMenuButtonCentre(367, 44);
// The section tabs down the left, from the top.
enum Section { Applications = 0, Profiles = 1, Documents = 2, Wallpapers = 3 };
inline QPoint tabCentre(Section section)
{
    return {kTabColumn / 2, kTopBar + int(section) * kTabSide + kTabSide / 2};
}
} // namespace popover

inline QImage grab(const QRect &rect)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage()
        .convertToFormat(QImage::Format_RGB32);
}

inline bool isBlue(const QColor &c)
{
    return c.blue() > 190 && c.red() < 90 && c.green() > 70 && c.green() < 175;
}

inline bool isRed(const QColor &c)
{
    return c.red() > 190 && c.green() < 100 && c.blue() < 100;
}

inline bool isColourful(const QColor &c)
{
    return c.hsvSaturation() > 90 && c.value() > 40;
}

// Bounding boxes of horizontal bands of matching pixels (a row's button title), top to bottom.
inline QList<QRect> bands(const QImage &image, const QRect &area, const std::function<bool(const QColor &)> &matches,
                          int minimumPerLine = 2)
{
    QList<QRect> found;
    QRect current;
    int gap = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int left = INT_MAX, right = -1, count = 0;
        for (int x = area.left(); x <= area.right(); ++x)
            if (matches(image.pixelColor(x, y))) {
                ++count;
                left = qMin(left, x);
                right = qMax(right, x);
            }
        if (count >= minimumPerLine) {
            const QRect line(left, y, right - left + 1, 1);
            current = current.isNull() ? line : current.united(line);
            gap = 0;
        } else if (!current.isNull() && ++gap > 3) {
            found.append(current);
            current = QRect();
        }
    }
    if (!current.isNull())
        found.append(current);
    return found;
}

// The button titles of the catalog rows in a grab of the popover: text-sized bands on the right of the list.
inline QList<QRect> buttonBands(const QImage &shot, const std::function<bool(const QColor &)> &matches)
{
    using namespace popover;
    const QRect area(kBorder + kTabColumn + 180, kBorder + kTopBar + 40, 150, kContent.height() - kTopBar - 41);
    QList<QRect> titles;
    for (const QRect &band : bands(shot, area, matches))
        if (band.height() >= 5 && band.height() <= 22 && band.width() >= 12 && band.width() <= 120)
            titles.append(band);
    return titles;
}

inline bool bandNear(const QList<QRect> &list, int y)
{
    for (const QRect &band : list)
        if (qAbs(band.center().y() - y) <= 12)
            return true;
    return false;
}

inline int fractionPercent(const QImage &image, const std::function<bool(const QColor &)> &matches)
{
    qint64 count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += matches(image.pixelColor(x, y)) ? 1 : 0;
    return int(count * 100 / qMax<qint64>(1, qint64(image.width()) * image.height()));
}

// The rows of pictures in a grab of the wallpaper grid (not the title bar's controls), top to bottom.
inline QList<QRect> pictureRows(const QImage &shot)
{
    using namespace popover;
    const QRect content(kBorder + kTabColumn, kBorder + kTopBar, kContent.width() - kTabColumn, kContent.height() - kTopBar);
    QList<QRect> rows;
    for (const QRect &band : bands(shot, content, isColourful, 20))
        if (band.height() >= 40)
            rows.append(band);
    return rows;
}

// Waits until two grabs of the rectangle in a row, some time apart, are the same: the screen has settled.
inline bool waitForStillImage(const QRect &rect, QImage *settled)
{
    QImage last;
    QElapsedTimer sameSince;
    return QTest::qWaitFor([&] {
        const QImage now = grab(rect);
        if (now != last) {
            last = now;
            sameSince.restart();
            return false;
        }
        if (sameSince.elapsed() < 400)
            return false;
        *settled = now;
        return true;
    }, 15000);
}

// Saves a screenshot in <build dir>/tests/e2e and prints its path; the path.
inline QString saveScreenshot(const QImage &image, const QString &name)
{
    const QString dir = QDir(qEnvironmentVariable("QV_BINARY_DIR", QDir::tempPath())).filePath(QStringLiteral("tests/e2e"));
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name);
    if (image.save(path)) {
        std::printf("screenshot: %s\n", qPrintable(path));
        std::fflush(stdout);
    }
    return path;
}

// One window of the display's tree as xwininfo shows it.
struct XWindow {
    quint64 id = 0;
    QString text;     // name and class as printed
    QRect geometry;   // absolute
    QList<QString> ancestors; // texts of the windows above it, nearest last
};

inline QList<XWindow> windowTree()
{
    static const QRegularExpression line(
        QStringLiteral(R"(^(\s*)0x([0-9a-fA-F]+) (.*?)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)"));
    QList<XWindow> windows;
    QList<QPair<int, QString>> stack; // indentation and text of the open ancestors
    const QStringList lines = run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
                                  .split(QLatin1Char('\n'));
    for (const QString &text : lines) {
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch())
            continue;
        const int indent = int(m.capturedLength(1));
        while (!stack.isEmpty() && stack.last().first >= indent)
            stack.removeLast();
        XWindow window;
        window.id = m.captured(2).toULongLong(nullptr, 16);
        window.text = m.captured(3);
        window.geometry = QRect(m.captured(6).toInt(), m.captured(7).toInt(), m.captured(4).toInt(), m.captured(5).toInt());
        for (const auto &ancestor : stack)
            window.ancestors.append(ancestor.second);
        windows.append(window);
        stack.append({indent, window.text});
    }
    return windows;
}

inline QSet<quint64> visibleWindowsOf(qint64 pid)
{
    QSet<quint64> ids;
    const QString out = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                         QStringLiteral("--pid"), QString::number(pid)});
    for (const QString &id : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        ids.insert(id.trimmed().toULongLong());
    return ids;
}

inline bool insideTheTray(const XWindow &window)
{
    for (const QString &ancestor : window.ancestors)
        if (ancestor.contains(QLatin1String("\"trayer\")")))
            return true;
    return false;
}

// The program, started with a home of its own and the test's user-defaults folder.
class Program {
public:
    // `extra` adds to or replaces the environment.
    Program(const QString &home, const QString &defaultsDir, const QProcessEnvironment &extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("QV_DEFAULTS_DIR"), defaultsDir);
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral(QV_QUORVANE_PATH), {});
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    bool started() { return m_process.waitForStarted(10000); }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }

    // Its tray icon, once it is there.
    std::optional<XWindow> trayIcon()
    {
        const QSet<quint64> ours = visibleWindowsOf(pid());
        for (const XWindow &window : windowTree())
            if (ours.contains(window.id) && insideTheTray(window) && window.geometry.width() > 1)
                return window;
        return std::nullopt;
    }
    // Its visible windows that are not in the tray.
    QList<XWindow> otherWindows()
    {
        const QSet<quint64> ours = visibleWindowsOf(pid());
        QList<XWindow> others;
        for (const XWindow &window : windowTree())
            if (ours.contains(window.id) && !insideTheTray(window))
                others.append(window);
        return others;
    }

    // Its first visible window other than the tray icon that matches, once there is one.
    std::optional<XWindow> waitForWindow(const std::function<bool(const XWindow &)> &which, int timeout = 20000)
    {
        std::optional<XWindow> found;
        (void)QTest::qWaitFor([&] {
            if (!running())
                return true;
            for (const XWindow &window : otherWindows())
                if (which(window)) {
                    found = window;
                    return true;
                }
            return false;
        }, timeout);
        return found;
    }
    // Clicks its tray icon once it is there; false when it never shows.
    bool clickTrayIcon()
    {
        std::optional<XWindow> icon;
        (void)QTest::qWaitFor([&] { return !running() || (icon = trayIcon()); }, 15000);
        if (!icon || !running())
            return false;
        clickAt(icon->geometry.center());
        return true;
    }
    // Sends the signal and waits for the end; the exit code (-1 when it did not end normally).
    int signal(int number)
    {
        ::kill(pid_t(pid()), number);
        return exitCode();
    }

    // SIGTERM, and the exit code (-1 when it did not end normally).
    int terminate()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            return -1;
        m_log += QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    // The exit code once it has ended by itself (-1 when it did not end normally).
    int exitCode()
    {
        m_process.waitForFinished(10000);
        m_log += QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QString log()
    {
        m_log += QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_log;
    }

private:
    QProcess m_process;
    QString m_log;
};

} // namespace e2e
