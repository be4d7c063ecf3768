#include "AppDelegate.h"

#include "API/QVFoundation.h"
#include "BuildSettings.h"
#include "Controllers/QVMainViewController.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/Popover.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/WindowController.h"

#include <QApplication>

namespace {
const QString kApiAppIdentifier = QStringLiteral("selfservice");
const QString kAppName = QStringLiteral("Quorvane");
const QString kApiVersion = QStringLiteral("3");
} // namespace

AppDelegate::LaunchSettings AppDelegate::LaunchSettings::fromBuildSettings()
{
    return {QString::fromUtf8(buildsettings::defaultApiUrl), QString::fromUtf8(buildsettings::apiCompanyId),
            QString::fromUtf8(buildsettings::apiKey)};
}

AppDelegate::AppDelegate() : AppDelegate(LaunchSettings::fromBuildSettings()) {}

AppDelegate::AppDelegate(LaunchSettings settings) : m_settings(std::move(settings)) {}

AppDelegate::~AppDelegate() = default;

std::shared_ptr<QVConfiguration> AppDelegate::launchConfiguration(const LaunchSettings &settings)
{
    // Only presence counts: an empty string is taken as it is.
    const QString baseUrl = QVStoredApiUrl().value_or(settings.defaultApiUrl);

    const QString bundleId = platform::Bundle::main().bundleIdentifier();
    return QVConfiguration::configurationWithBlock([&](QVMutableConfiguration &configuration) {
        configuration.setApiCompanyId(settings.apiCompanyId);
        configuration.setApiKey(settings.apiKey);
        configuration.setBaseUrl(baseUrl);
        configuration.setApiAppIdentifier(kApiAppIdentifier);
        configuration.setAppName(kAppName);
        configuration.setBundleId(bundleId.isEmpty() ? QVText() : QVText(bundleId));
        configuration.setApiVersion(kApiVersion);
    });
}

void AppDelegate::applicationDidFinishLaunching()
{
    // The program's icon, once: alerts without an image of their own show it.
    QApplication::setWindowIcon(platform::ImageLoader::iconNamed(kStatusItemImageName));

    try {
        QVFoundation::initializeWithConfiguration(launchConfiguration(m_settings));
    } catch (const platform::Exception &exception) {
        // Nothing works without the API client: say why and end, rather than sit in the tray broken.
        platform::log(QStringLiteral("%1: %2").arg(exception.name(), exception.reason()));
        // terminate() may return, so the return below is needed: without it a status item would be
        // placed for a client that was refused. On this path m_statusItem stays null.
        if (platform::Application *application = platform::Application::shared())
            application->terminate(1);
        return;
    }

    m_statusItem = std::make_unique<platform::StatusItem>(platform::StatusItem::VariableLength);
    m_statusItem->setImage(platform::ImageLoader::iconNamed(kStatusItemImageName), true);
    // The callback holds a plain this. The delegate owns the status item through m_statusItem, so
    // the item does not outlive it in normal use.
    m_statusItem->setAction([this](platform::StatusItem &sender) { itemClicked(sender); });

    checkIfConfigured();
    refreshDarkMode();
}

void AppDelegate::itemClicked(platform::StatusItem &sender)
{
    // The session may have ended since launch or since the last click, so the flag from the
    // earlier test is not reused.
    checkIfConfigured();

    // A new main view and popover for every click; the popover holds the view while it is shown and lets go
    // of both when it closes.
    auto main = platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
                    ->instantiateControllerWithIdentifier<QVMainViewController>(QVMainViewController::sceneIdentifier);
    std::shared_ptr<platform::Popover> popover = platform::Popover::create();
    popover->setContentViewController(main);
    popover->setAppearance(platform::Appearance::Name::Light);
    popover->setContentBackgroundColor(Qt::white);

    if (m_configured) {
        popover->show(sender, platform::Popover::Edge::Below);
        // The member is a weak pointer, so noting the popover here does not keep it open or alive;
        // lastPopover() gives null once it has gone.
        m_lastPopover = popover;
        return;
    }
    auto login = platform::Storyboard::storyboardWithName(QStringLiteral("QVLogin"))
                     ->instantiateControllerWithIdentifier<platform::WindowController>(QStringLiteral("loginWindow"));
    login->showWindow();
    m_lastLoginWindow = login;
}

void AppDelegate::checkIfConfigured()
{
    const QVUserDefaultsHelper helper;
    m_configured = helper.isSessionValid();
    // A failed test also clears the stored account values, so this call can write to the user
    // defaults and is not a pure query.
    if (!m_configured)
        helper.resetUserDefaults();
}

void AppDelegate::refreshDarkMode()
{
    m_darkModeOn = platform::Appearance::isDarkMode();
}

void AppDelegate::applicationWillTerminate()
{
    platform::log(QStringLiteral("App will terminate."));
}
