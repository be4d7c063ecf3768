#pragma once

// Another process that writes the keyring: `secret-tool`, run to its end. The Secret Service has
// announced the change by the time it returns.

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <utility>

namespace qvtest {

// Exit code (-1 when it did not start or end in time) and standard output.
inline std::pair<int, QByteArray> runSecretTool(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), arguments);
    if (!tool.waitForStarted(10000))
        return {-1, {}};
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit)
        return {-1, {}};
    return {tool.exitCode(), tool.readAllStandardOutput()};
}

// Stores a generic-password item of the program's kind from outside; true when it did.
inline bool storeFromOutside(const QString &service, const QString &account, const QByteArray &secret)
{
    return runSecretTool({QStringLiteral("store"), QStringLiteral("--label=changed elsewhere"),
                          QStringLiteral("xdg:schema"), QStringLiteral("com.quorvane.GenericPassword"),
                          QStringLiteral("service"), service, QStringLiteral("account"), account},
                         secret)
               .first
        == 0;
}

// Deletes the matching items from outside; true when the tool ran.
inline bool clearFromOutside(const QString &service, const QString &account)
{
    return runSecretTool({QStringLiteral("clear"), QStringLiteral("service"), service, QStringLiteral("account"),
                          account})
               .first
        == 0;
}

} // namespace qvtest
