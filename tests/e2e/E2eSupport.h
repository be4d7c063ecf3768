#pragma once

// What the end-to-end tests share: the X display's window tree as xwininfo shows it, the windows of a
// process, and the real quorvane program started with a home of its own.

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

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
