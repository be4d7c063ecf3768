#pragma once

// What the setter and grid tests share: a private home (user defaults, cache, Application Support
// folder, GSettings in a key file), a fixed platform UUID, the stand-in server in this process, the API
// configuration pointing at it and a signed-in session (token in the session's keyring under a keychain
// service of the test's own, UDID in the user defaults). The program's osascript records what it is asked
// in <root>/osascript.log.

#include "DesktopSettings.h"

#include "TestProcess.h"

#include "API/QVTokenStore.h"
#include "DevServer.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/PlatformExpert.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace wallpapertest {

// One value serves three places: setUp writes it to the fixture's product_uuid file, checks that
// the server reports it, and signIn stores it as the UDID.
inline const QString kMachineUuid = QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3232");
inline const QString kStudent = QStringLiteral("student@demo.quorvane.test");
// The tilde is part of the expected text and is not expanded; the folder on disk is the one
// wallpaperFolder() names.
inline const QString kFolderStatement = QStringLiteral(
    "Tell application \"System Events\" to set pictures folder of every desktop to "
    "\"~/Library/Application Support/Quorvane Wallpapers\"");
inline const QString kRotationStatement =
    QStringLiteral("Tell application \"System Events\" to set picture rotation of every desktop to 1");
inline const QString kIntervalStatement =
    QStringLiteral("Tell application \"System Events\" to set change interval of every desktop to 0.1");
// Built from the three strings above, so it must stay below them to be initialised after them.
inline const QStringList kStatements{kFolderStatement, kRotationStatement, kIntervalStatement};

class Environment {
public:
    // Declared first and therefore destroyed last: the folder is deleted only after the server
    // member is gone.
    QTemporaryDir root;
    devserver::DevServer server;
    // Empty until setUp has asked the server for it; signIn reads it, so signIn has no use before
    // that.
    QString token;

    // The data part is the folder useHome sets as XDG_DATA_HOME.
    QString wallpaperFolder() const { return root.path() + QStringLiteral("/data/Quorvane Wallpapers"); }
    QString recordPath() const { return root.path() + QStringLiteral("/osascript.log"); }

    QStringList recorded() const
    {
        // A record that does not exist yet reads as an empty list, the same as one with no lines.
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Skipping empty parts drops the piece after the last line break: "a\nb\n" gives two
        // entries, not three.
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clearRecord() const { QFile::remove(recordPath()); }

    QStringList folderEntries() const
    {
        // Hidden and system entries are listed too, so that leftovers such as dot files or broken
        // links show up; sorting by name keeps comparisons stable.
        return QDir(wallpaperFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                 QDir::Name);
    }

    static QByteArray servedFile(const QString &relative)
    {
        // A file that cannot be opened gives the same empty array as an empty file, so callers
        // should check that the result is not empty.
        QFile file(qEnvironmentVariable("QV_SOURCE_DIR") + QStringLiteral("/devserver/data/files/") + relative);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Call once, before anything reads user defaults or the platform UUID. Returns an error text.
    QString setUp(const QString &service)
    {
        if (!root.isValid())
            return QStringLiteral("no temporary folder");
        QString error = useHome(root.path());
        if (!error.isEmpty())
            return error;
        error = qvtest::usePrivateFolders(root.path(), {}, false);
        if (!error.isEmpty())
            return error;
        qputenv("QV_OSASCRIPT_RECORD", recordPath().toLocal8Bit());
        if (!QFileInfo(qEnvironmentVariable("QV_LIBEXEC_DIR") + QStringLiteral("/osascript")).isExecutable())
            return QStringLiteral("the program's osascript is not in QV_LIBEXEC_DIR");
        error = qvtest::useMachineUuid(root.path(), kMachineUuid);
        if (!error.isEmpty())
            return error;
        qvtest::useBundleIdentifier(service);
        error = qvtest::startServerForApi(server, qvtest::ApiConfiguration::AsProgram, service, kMachineUuid);
        if (!error.isEmpty())
            return error;
        token = server.issueToken(kStudent);
        if (token.isEmpty())
            return QStringLiteral("no token for the demo student");
        return signIn() ? QString() : QStringLiteral("no unlocked keyring: run inside scripts/testenv.sh");
    }

    // The account keys of a signed-in session.
    bool signIn() const
    {
        QVTokenStore::setString(token, QStringLiteral("token"));
        platform::UserDefaults::standard().setString(QStringLiteral("UDID"), kMachineUuid);
        return QVTokenStore::stringForKey(QStringLiteral("token")) == token;
    }

    void tearDown()
    {
        QVTokenStore::removeValueForKey(QStringLiteral("token"));
        platform::PlatformExpert::setFixtureRoot(QString());
    }
};

} // namespace wallpapertest
