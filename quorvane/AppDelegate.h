#pragma once

#include "API/QVConfiguration.h"
#include "platform/ui/Application.h"

#include <QPointer>
#include <QString>
#include <memory>

class QAction;
class QMenu;

namespace platform {
class Popover;
class StatusItem;
class WindowController;
} // namespace platform

// Quorvane's application delegate: configures the API client once at launch, places the status item
// and runs the session test. One per process; main thread only. Start-up opens no window.
class AppDelegate : public platform::ApplicationDelegate {
public:
    // The build settings that start-up uses; fromBuildSettings() gives the ones this program was built with.
    struct LaunchSettings {
        QString defaultApiUrl;
        QString apiCompanyId;
        QString apiKey;
        static LaunchSettings fromBuildSettings();
    };

    // Name of the status item's bundle image, drawn as a template in the panel's own colours.
    static inline const QString kStatusItemImageName = QStringLiteral("icon");

    AppDelegate();
    explicit AppDelegate(LaunchSettings settings);
    ~AppDelegate() override;

    // Configures the API client, makes the status item, runs the session test and reads the interface
    // style. A configuration that the API client refuses (empty account identifier or API key, or a
    // second initialisation) is logged and ends the program with exit code 1.
    void applicationDidFinishLaunching() override;
    // Logs "App will terminate.".
    void applicationWillTerminate() override;

    // The status item's action: the session test, then a new main view in a transient popover under the
    // item when it passes, else a new login window (one more beside those still open).
    void itemClicked(platform::StatusItem &sender);
    // Runs the session test and records the result in configured(); a failed test resets the account keys.
    void checkIfConfigured();
    // Reads the desktop's interface style into darkModeOn().
    void refreshDarkMode();

    // The configuration that start-up hands to the API client: the base URL is the "apiUrl" string of
    // the standard user defaults when there is one (even when it is empty), else the default.
    static std::shared_ptr<QVConfiguration> launchConfiguration(const LaunchSettings &settings);

    platform::StatusItem *statusItem() const { return m_statusItem.get(); }
    // What the latest click showed, while it is still there (tests); the delegate does not keep them.
    std::shared_ptr<platform::Popover> lastPopover() const { return m_lastPopover.lock(); }
    std::shared_ptr<platform::WindowController> lastLoginWindow() const { return m_lastLoginWindow.lock(); }
    bool configured() const { return m_configured; }
    bool darkModeOn() const { return m_darkModeOn; }

    // Declared for the interface; nothing uses them.
    QPointer<QMenu> statusMenu;
    QPointer<QAction> menuView;

private:
    LaunchSettings m_settings;
    std::unique_ptr<platform::StatusItem> m_statusItem;
    bool m_configured = false;
    bool m_darkModeOn = false;
    std::weak_ptr<platform::Popover> m_lastPopover;
    std::weak_ptr<platform::WindowController> m_lastLoginWindow;
};
