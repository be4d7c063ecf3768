#pragma once

// What the wallpaper tests share: a private home whose GSettings live in a key file (the real gsettings
// with GSETTINGS_BACKEND=keyfile), the desktop named through XDG_CURRENT_DESKTOP, and the real
// settings tools run with arguments as a list.

#include "SpawnedServer.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace wallpapertest {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program with this process's environment and waits for it (30 s at most).
inline ToolRun run(const QString &program, const QStringList &arguments)
{
    ToolRun result;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) {
        result.err = process.errorString();
        return result;
    }
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("timed out");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return result;
}

// Points HOME, the XDG folders and GSettings at the folder; no desktop is named. Returns an error text,
// empty on success.
inline QString useHome(const QString &root)
{
    for (const char *dir : {"home", "config", "data"}) {
        if (!QDir(root).mkpath(QString::fromLatin1(dir)))
            return QStringLiteral("cannot make %1").arg(QString::fromLatin1(dir));
    }
    qputenv("HOME", (root + QStringLiteral("/home")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toLocal8Bit());
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qunsetenv("XDG_CURRENT_DESKTOP");
    for (const char *tool : {"gsettings", "xfconf-query"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is missing: run scripts/install-deps.sh").arg(QString::fromLatin1(tool));
    }
    return {};
}

// A session bus of the test's own, so that the XFCE settings daemon it starts (with this test's home)
// is not shared with tests running beside it.
class PrivateSessionBus {
public:
    // Returns an error text, empty on success; sets DBUS_SESSION_BUS_ADDRESS.
    QString start()
    {
        const QByteArray address = m_daemon.start(
            {"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(qvtest::SpawnedServer::kReadyFd)},
            true);
        if (address.isEmpty())
            return QStringLiteral("the private session bus did not start");
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        return {};
    }

private:
    qvtest::SpawnedServer m_daemon;
};

inline QString gsettingsGet(const QString &schema, const QString &key)
{
    return run(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key}).out;
}

inline bool gsettingsSet(const QString &schema, const QString &key, const QString &value)
{
    return run(QStringLiteral("gsettings"), {QStringLiteral("set"), schema, key, value}).exitCode == 0;
}

// Empties the XFCE desktop channel's backdrop settings (the settings daemon lives as long as the bus).
inline void resetXfceBackdrops()
{
    run(QStringLiteral("xfconf-query"),
        {QStringLiteral("-c"), QStringLiteral("xfce4-desktop"), QStringLiteral("-p"), QStringLiteral("/backdrop"),
         QStringLiteral("-r"), QStringLiteral("-R")});
}

inline bool xfceSet(const QString &property, const QString &value)
{
    return run(QStringLiteral("xfconf-query"), {QStringLiteral("-c"), QStringLiteral("xfce4-desktop"), QStringLiteral("-p"),
                                                property, QStringLiteral("-n"), QStringLiteral("-t"),
                                                QStringLiteral("string"), QStringLiteral("-s"), value})
               .exitCode == 0;
}

inline QString xfceGet(const QString &property)
{
    return run(QStringLiteral("xfconf-query"),
               {QStringLiteral("-c"), QStringLiteral("xfce4-desktop"), QStringLiteral("-p"), property})
        .out;
}

} // namespace wallpapertest
