#pragma once

#include "QVLocationManager.h"
#include "QVManagedStrayhold.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/media/AudioPlayer.h"
#include "platform/ui/ViewController.h"

#include <QPointer>
#include <memory>

class QLabel;
class QPushButton;
class QSpacerItem;

namespace Ui {
class QVStrayholdController;
}

namespace platform {
class UserDefaults;
}

// The notice: the school's message, footnote and phone number over the main screen, an alarm at full
// volume when the settings ask for it, and the location reports. Every change of the settings applies
// them all again; when they no longer hold "enabled", the process ends. Main thread only.
class QVStrayholdController : public platform::ViewController {
public:
    QVStrayholdController();
    ~QVStrayholdController() override;

    // Strayhold's settings domain, its bundle identifier.
    static platform::UserDefaults &userDefaults();

    void loadView() override;
    void viewDidLoad() override;

    void defaultsDidChange(const platform::Notification &notification);
    void loadManagedConfiguration();
    void initManagedStrayhold(const std::shared_ptr<QVManagedStrayhold> &managedStrayhold);
    void didClickQuit();

    float initialVolume() const { return m_initialVolume; }
    const std::shared_ptr<platform::AudioPlayer> &player() const { return m_player; }
    const std::shared_ptr<QVLocationManager> &locationManager() const { return m_locationManager; }

    // Outlets.
    QLabel *labelText = nullptr;
    QLabel *labelFootnote = nullptr;
    QLabel *labelPhone = nullptr;
    QSpacerItem *labelLost = nullptr;
    QPushButton *quitButton = nullptr;

    // Ends the process at once with the status: nothing is undone, no event loop is left.
    [[noreturn]] static void exitProcess(int status);

private:

    std::unique_ptr<Ui::QVStrayholdController> m_ui;
    float m_initialVolume = 0.0f;
    std::shared_ptr<platform::AudioPlayer> m_player;
    std::shared_ptr<QVLocationManager> m_locationManager;
    platform::NotificationCenter::Token m_defaultsObserver = 0;
};
