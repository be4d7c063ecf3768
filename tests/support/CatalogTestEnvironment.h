#pragma once

// What the catalog list tests share: a private folder for user defaults, cache, HOME and the Applications
// folder, a machine whose platform UUID is fixed, the stand-in server in this process with the API
// configuration pointing at it, a signed-in student, and a small host that embeds the pane as the main
// view does (child view controller 0, its view filling the content area).

#include "TestProcess.h"
#include "plistfixture.h"

#include "API/QVTokenStore.h"
#include "Controllers/QVContainerViewController.h"
#include "DevServer.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/ViewController.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <memory>

namespace catalogtest {

inline const QString kMachineUuid = QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3233");
inline const QString kStudent = QStringLiteral("student@demo.quorvane.test");
// The content area of the popover, right of the tab column and below the top bar.
inline const QSize kContentSize(335, 431);

inline QString applicationsFolder(const QTemporaryDir &root)
{
    return root.path() + QStringLiteral("/Applications");
}

// Sets up the process; call once, before anything reads user defaults or the platform UUID. Returns an
// error text, empty on success.
inline QString setUpProcess(const QTemporaryDir &root, devserver::DevServer &server, const QString &service,
                            const QJsonObject &data = {})
{
    if (!root.isValid())
        return QStringLiteral("no temporary folder");
    QString error = qvtest::usePrivateFolders(root.path(), {"Applications"});
    if (error.isEmpty())
        error = qvtest::useMachineUuid(root.path(), kMachineUuid);
    if (!error.isEmpty())
        return error;
    qputenv("QV_APPLICATIONS_DIR", applicationsFolder(root).toLocal8Bit());
    qvtest::useBundleIdentifier(service);
    return qvtest::startServerForApi(server, qvtest::ApiConfiguration::AsProgram, service, kMachineUuid, data);
}

// The account keys of a signed-in student on this machine. Returns false when the keyring did not keep
// the token (no unlocked keyring: run inside scripts/testenv.sh).
inline bool signIn(devserver::DevServer &server)
{
    const QString token = server.issueToken(kStudent);
    QVTokenStore::setString(token, QStringLiteral("token"));
    QVUserDefaultsHelper().setDeviceUdid(kMachineUuid);
    return !token.isEmpty() && QVTokenStore::stringForKey(QStringLiteral("token")) == token &&
           QVUserDefaultsHelper().isSessionValid();
}

// One application bundle in the fixture Applications folder (folder may name a subfolder).
inline bool writeBundle(const QTemporaryDir &root, const QString &relativePath, const QString &identifier,
                        const QString &name)
{
    QVariantMap info{{QStringLiteral("CFBundleName"), name},
                     {QStringLiteral("CFBundleExecutable"), name},
                     {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0")}};
    if (!identifier.isEmpty())
        info.insert(QStringLiteral("CFBundleIdentifier"), identifier);
    return plistfixture::writeFile(applicationsFolder(root) + QLatin1Char('/') + relativePath +
                                       QStringLiteral("/Contents/Info.plist"),
                                   plistfixture::xml(info));
}

// The installed bundles beside a generated catalog of `apps` applications: every fifth catalog application is
// installed, the others are bundles the catalog does not list; every third one lies in a subfolder.
inline bool writeInstalledBundles(const QTemporaryDir &root, int installed, int apps)
{
    for (int i = 0; i < installed; ++i) {
        const QString identifier = i * 5 < apps ? devserver::DevServer::generatedBundleIdentifier(i * 5)
                                                : QStringLiteral("com.example.other%1").arg(i);
        const QString folder = i % 3 == 0 ? QStringLiteral("Group %1/").arg(i % 10) : QString();
        if (!writeBundle(root, folder + QStringLiteral("Installed %1.app").arg(i), identifier,
                         QStringLiteral("Installed %1").arg(i)))
            return false;
    }
    return true;
}

inline void clearApplications(const QTemporaryDir &root)
{
    QDir folder(applicationsFolder(root));
    folder.removeRecursively();
    QDir().mkpath(applicationsFolder(root));
}

// Stands in for the main view until it exists: a view of the content area's size whose child view
// controller 0 is the pane, made from storyboard "Main" and embedded filling the view.
class SceneHost : public platform::ViewController {
public:
    void loadView() override
    {
        auto *view = new QWidget;
        view->resize(kContentSize);
        auto *layout = new QVBoxLayout(view);
        layout->setContentsMargins(0, 0, 0, 0);
        setView(view);
    }

    std::shared_ptr<QVContainerViewController> embed()
    {
        auto pane = platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
                        ->instantiateControllerWithIdentifier<QVContainerViewController>(
                            QVContainerViewController::sceneIdentifier);
        addChildViewController(pane);
        view()->layout()->addWidget(pane->view());
        return pane;
    }

    std::shared_ptr<QVContainerViewController> pane() const
    {
        return childViewControllers().empty()
                   ? nullptr
                   : std::dynamic_pointer_cast<QVContainerViewController>(childViewControllers().front());
    }
};

} // namespace catalogtest
