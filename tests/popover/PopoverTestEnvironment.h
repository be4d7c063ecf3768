#pragma once

// What the main view and status item tests share on top of the catalog list's environment: the account keys
// of a signed-in user as a sign-in leaves them, the login windows on screen, and waiting for the view's
// set-up.

#include "CatalogTestEnvironment.h"

#include "API/QVTokenStore.h"
#include "Controllers/QVMainViewController.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/WindowController.h"

#include <QApplication>
#include <QVariantMap>
#include <QtTest>

namespace popovertest {

struct Account {
    QString email = catalogtest::kStudent;
    QString displayName = QStringLiteral("Sam de Vries");
    QVariant photo;          // invalid: the key is left out
    qint64 id = 501;
    bool isTeacher = false;
    QString teacherToken;
    QVariant action;         // invalid: the key is left out
};

// Writes the keys as a sign-in does, with a real token of the stand-in server. False when the keyring did
// not keep it.
inline bool signIn(devserver::DevServer &server, const Account &account)
{
    QVariantMap reply{{QStringLiteral("token"), server.issueToken(account.email)},
                      {QStringLiteral("teacherToken"), account.teacherToken},
                      {QStringLiteral("authenticatedAs"),
                       QVariantMap{{QStringLiteral("username"), account.email},
                                   {QStringLiteral("name"), account.displayName},
                                   {QStringLiteral("email"), account.email},
                                   {QStringLiteral("id"), account.id}}}};
    if (account.photo.isValid()) {
        QVariantMap user = reply.value(QStringLiteral("authenticatedAs")).toMap();
        user.insert(QStringLiteral("photo"), account.photo);
        reply.insert(QStringLiteral("authenticatedAs"), user);
    }
    const QVUserDefaultsHelper helper;
    helper.setDefaultsWithDict(reply);
    helper.setIsTeacher(account.isTeacher);
    helper.setDeviceUdid(catalogtest::kMachineUuid);
    platform::UserDefaults &defaults = platform::UserDefaults::standard();
    if (account.action.isValid())
        defaults.setString(QStringLiteral("action"), account.action.toString());
    else
        defaults.remove(QStringLiteral("action"));
    return helper.isSessionValid();
}

// Login windows on screen.
inline QList<QWidget *> loginWindows()
{
    QList<QWidget *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("windowLogin") && widget->isVisible())
            windows.append(widget);
    return windows;
}

// Closes them; a test's QVERIFY fails when they stay.
inline void closeLoginWindows()
{
    for (QWidget *window : loginWindows())
        window->close();
    QVERIFY(QTest::qWaitFor([] { return loginWindows().isEmpty(); }, 5000));
}

// A main view made from the storyboard, shown at its own size, once its set-up has run.
inline std::shared_ptr<QVMainViewController> showMainView()
{
    auto main = platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
                    ->instantiateControllerWithIdentifier<QVMainViewController>(QVMainViewController::sceneIdentifier);
    main->view()->show();
    if (!QTest::qWaitFor([&] { return main->currentUser() != nullptr; }, 10000))
        return nullptr;
    return main;
}

} // namespace popovertest
