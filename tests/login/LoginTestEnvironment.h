#pragma once

// What the login form tests share: a private folder for user defaults, cache and HOME, a machine whose
// platform UUID is fixed, the stand-in server in this process and the API configuration pointing at it.

#include "TestProcess.h"

#include "Controllers/QVLoginViewController.h"
#include "Controllers/QVLoginWindowController.h"
#include "DevServer.h"
#include "platform/ui/Storyboard.h"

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
    QString error = qvtest::usePrivateFolders(root.path());
    if (error.isEmpty())
        error = qvtest::useMachineUuid(root.path(), kMachineUuid);
    if (!error.isEmpty())
        return error;
    qvtest::useBundleIdentifier(service);
    return qvtest::startServerForApi(server, qvtest::ApiConfiguration::AsProgram, service, kMachineUuid);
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
