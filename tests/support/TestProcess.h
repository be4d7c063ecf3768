#pragma once

// The one way tests set up their process against the real parts: private folders for user defaults,
// the response cache and HOME, a machine whose platform UUID is fixed, the bundle identifier that is
// also the keychain service of the test, and the stand-in server in this process with the API client
// configured for it. Call these once, before anything reads user defaults or the platform UUID. Each
// returns an error text, empty on success.

#include "API/QVConfiguration.h"
#include "API/QVFoundation.h"
#include "BuildSettings.h"
#include "DevServer.h"
#include "platform/foundation/Bundle.h"
#include "platform/system/PlatformExpert.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <initializer_list>

namespace qvtest {

// Folders under root: "defaults" (QV_DEFAULTS_DIR), "cache" (QV_CACHE_DIR), "home" (HOME) unless
// ownHome is false, and the extra ones.
inline QString usePrivateFolders(const QString &root, std::initializer_list<const char *> extra = {},
                                 bool ownHome = true)
{
    QStringList dirs{QStringLiteral("defaults"), QStringLiteral("cache")};
    if (ownHome)
        dirs.append(QStringLiteral("home"));
    for (const char *dir : extra)
        dirs.append(QString::fromLatin1(dir));
    for (const QString &dir : dirs) {
        if (!QDir(root).mkpath(dir))
            return QStringLiteral("cannot make %1").arg(dir);
    }
    qputenv("QV_DEFAULTS_DIR", (root + QStringLiteral("/defaults")).toLocal8Bit());
    qputenv("QV_CACHE_DIR", (root + QStringLiteral("/cache")).toLocal8Bit());
    if (ownHome)
        qputenv("HOME", (root + QStringLiteral("/home")).toLocal8Bit());
    return {};
}

// The platform UUID of this machine, read from a fixture under root/machine.
inline QString useMachineUuid(const QString &root, const QString &uuid)
{
    const QString folder = root + QStringLiteral("/machine/sys/class/dmi/id");
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot make %1").arg(folder);
    QFile file(folder + QStringLiteral("/product_uuid"));
    if (!file.open(QIODevice::WriteOnly) || file.write(uuid.toLatin1() + '\n') != uuid.size() + 1)
        return QStringLiteral("cannot write the platform UUID");
    file.close();
    platform::PlatformExpert::setFixtureRoot(root + QStringLiteral("/machine"));
    return {};
}

// The bundle identifier, which names the user-defaults domain and the keychain service.
inline void useBundleIdentifier(const QString &identifier)
{
    platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), identifier}});
}

// How the API client is configured: as the program's launch does (name and bundle identifier set), or
// with the API settings alone.
enum class ApiConfiguration { AsProgram, ApiOnly };

// Configures the API client for a server at baseUrl ("http://127.0.0.1:PORT/api/").
inline void configureApi(const QString &baseUrl, ApiConfiguration kind, const QString &bundleId)
{
    QVFoundation::initializeWithConfiguration(QVConfiguration::configurationWithBlock([&](QVMutableConfiguration &c) {
        c.setApiCompanyId(QString::fromUtf8(buildsettings::apiCompanyId));
        c.setApiKey(QString::fromUtf8(buildsettings::apiKey));
        c.setBaseUrl(baseUrl);
        c.setApiAppIdentifier(QStringLiteral("selfservice"));
        if (kind == ApiConfiguration::AsProgram) {
            c.setAppName(QStringLiteral("Quorvane"));
            c.setBundleId(bundleId);
        }
        c.setApiVersion(QStringLiteral("3"));
    }));
}

// Starts the server on a free loopback port (with data, when given), checks that it sees the fixture's
// platform UUID (when given) and points the API client at it.
inline QString startServerForApi(devserver::DevServer &server, ApiConfiguration kind, const QString &bundleId,
                                 const QString &machineUuid = {}, const QJsonObject &data = {})
{
    QString error;
    if (!data.isEmpty() && !server.loadData(data, QString(), &error))
        return error;
    if (!server.start(0, &error))
        return error;
    if (!machineUuid.isEmpty() && server.machineUdid() != machineUuid)
        return QStringLiteral("the server does not see the fixture's platform UUID");
    configureApi(server.baseUrl().toString(), kind, bundleId);
    return {};
}

} // namespace qvtest
