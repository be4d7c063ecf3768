#pragma once

// What the login form tests share: a private folder for user defaults, cache and HOME, a machine whose
// platform UUID is fixed, the stand-in server in this process and the API configuration pointing at it.

#include "API/QVConfiguration.h"
#include "API/QVFoundation.h"
#include "BuildSettings.h"
#include "Controllers/QVLoginViewController.h"
#include "Controllers/QVLoginWindowController.h"
#include "DevServer.h"
#include "platform/foundation/Bundle.h"
#include "platform/system/PlatformExpert.h"
#include "platform/ui/Storyboard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <memory>

namespace logintest {

inline const QString kMachineUuid = QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3232");

// Sets up the process; call once, before anything reads user defaults or the platform UUID. Returns an
// error text, empty on success.
inline QString setUpProcess(const QTemporaryDir &root, devserver::DevServer &server, const QString &service)
{
    if (!root.isValid())
        return QStringLiteral("no temporary folder");
    for (const char *dir : {"defaults", "cache", "home", "machine/sys/class/dmi/id"}) {
        if (!QDir(root.path()).mkpath(QString::fromLatin1(dir)))
            return QStringLiteral("cannot make %1").arg(QString::fromLatin1(dir));
    }
    qputenv("QV_DEFAULTS_DIR", (root.path() + QStringLiteral("/defaults")).toLocal8Bit());
    qputenv("QV_CACHE_DIR", (root.path() + QStringLiteral("/cache")).toLocal8Bit());
    qputenv("HOME", (root.path() + QStringLiteral("/home")).toLocal8Bit());
    QFile uuid(root.path() + QStringLiteral("/machine/sys/class/dmi/id/product_uuid"));
    if (!uuid.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the platform UUID");
    uuid.write(kMachineUuid.toLatin1() + '\n');
    uuid.close();
    platform::PlatformExpert::setFixtureRoot(root.path() + QStringLiteral("/machine"));

    platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), service}});

    QString error;
    if (!server.start(0, &error))
        return error;
    if (server.machineUdid() != kMachineUuid)
        return QStringLiteral("the server does not see the fixture's platform UUID");
    const QString baseUrl = server.baseUrl().toString();
    QVFoundation::initializeWithConfiguration(QVConfiguration::configurationWithBlock([&](QVMutableConfiguration &c) {
        c.setApiCompanyId(QString::fromUtf8(buildsettings::apiCompanyId));
        c.setApiKey(QString::fromUtf8(buildsettings::apiKey));
        c.setBaseUrl(baseUrl);
        c.setApiAppIdentifier(QStringLiteral("selfservice"));
        c.setAppName(QStringLiteral("Quorvane"));
        c.setBundleId(service);
        c.setApiVersion(QStringLiteral("3"));
    }));
    return {};
}

// The login window as the program makes it: storyboard "QVLogin", scene "loginWindow".
inline std::shared_ptr<QVLoginWindowController> instantiateLoginWindow()
{
    return platform::Storyboard::storyboardWithName(QStringLiteral("QVLogin"))
        ->instantiateControllerWithIdentifier<QVLoginWindowController>(QStringLiteral("loginWindow"));
}

inline QVLoginViewController *formOf(const std::shared_ptr<QVLoginWindowController> &window)
{
    return dynamic_cast<QVLoginViewController *>(window->contentViewController().get());
}

// The fields of a form body ("+" is a space).
inline QUrlQuery formFields(const QByteArray &body)
{
    QString text = QString::fromUtf8(body);
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrlQuery(text);
}

inline QString field(const QByteArray &body, const QString &name)
{
    return formFields(body).queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace logintest
