#include "platform/system/ShellCommand.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

namespace platform {

QString ShellCommand::helperToolDirectory()
{
    const QString configured = qEnvironmentVariable("QV_LIBEXEC_DIR");
    if (!configured.isEmpty())
        return QDir::cleanPath(configured);
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../libexec/quorvane"));
}

int ShellCommand::run(const QString &commandLine, int timeoutMs)
{
    return runChildProcessBlock(
        [&](const std::function<void()> &beforeStart) { return runHere(commandLine, timeoutMs, beforeStart); });
}

int ShellCommand::runHere(const QString &commandLine, int timeoutMs, const std::function<void()> &beforeStart)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString path = environment.value(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    environment.insert(QStringLiteral("PATH"), helperToolDirectory() + QLatin1Char(':') + path);
    process.setProcessEnvironment(environment);
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), commandLine});
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    beforeStart();
    process.start();
    if (!process.waitForStarted(timeoutMs))
        return -1;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

} // namespace platform
