/*
 * Shows the notice and keeps it in step with the settings domain. viewDidLoad() saves the volume,
 * prepares the player and the location manager, applies the settings once and then subscribes to
 * changes. A change leads back to loadManagedConfiguration(), which takes a new snapshot and
 * either applies it in full or ends the process. Applying relies on the labels, the saved volume
 * and the location manager, so these must exist before the first load.
 */
#include "QVStrayholdController.h"

#include "ui_QVStrayholdController.h"

#include "BuildSettings.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/VolumeControl.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

using platform::VolumeControl;

QVStrayholdController::QVStrayholdController() = default;

QVStrayholdController::~QVStrayholdController()
{
    // Zero is the initial value, still there when viewDidLoad() never ran and nothing was
    // registered.
    if (m_defaultsObserver)
        platform::NotificationCenter::defaultCenter().removeObserver(m_defaultsObserver);
}

platform::UserDefaults &QVStrayholdController::userDefaults()
{
    return platform::UserDefaults::forDomain(QString::fromLatin1(buildsettings::strayholdBundleId));
}

void QVStrayholdController::loadView()
{
    m_ui = std::make_unique<Ui::QVStrayholdController>();
    loadViewFromForm(*m_ui);
    labelText = m_ui->labelText;
    labelFootnote = m_ui->labelFootnote;
    labelPhone = m_ui->labelPhone;
    labelLost = m_ui->labelLost;
    quitButton = m_ui->quitButton;
    // Plain text: an "&" in a translation must not give the control a keyboard shortcut.
    quitButton->setText(platform::localized(QStringLiteral("strayhold.quit")).replace(QLatin1Char('&'), QStringLiteral("&&")));
    // The notice must not be left from the keyboard: no control takes the focus, so no key presses
    // Quit (Space, Return, Tab to it); it works with the pointer only.
    view()->setFocusPolicy(Qt::NoFocus);
    // findChildren() searches the whole tree below the view, but only as it is now: a control
    // added later needs the same policy.
    for (QWidget *control : view()->findChildren<QWidget *>())
        control->setFocusPolicy(Qt::NoFocus);
    quitButton->setAutoDefault(false);
    quitButton->setDefault(false);
    QObject::connect(quitButton, &QPushButton::clicked, view(), [this] { didClickQuit(); });
}

void QVStrayholdController::viewDidLoad()
{
    ViewController::viewDidLoad();

    QWidget *notice = view();
    // Not opaque: the window's backdrop shows through.
    notice->setAttribute(Qt::WA_TranslucentBackground);
    notice->setAutoFillBackground(false);

    const QScreen *mainScreen = QGuiApplication::primaryScreen();
    notice->setGeometry(mainScreen ? mainScreen->geometry() : QRect());

    // Before the first load, so that the level saved is the one from before Strayhold changed it.
    m_initialVolume = VolumeControl::volume();

    m_player = platform::AudioPlayer::initWithContentsOfFile(
        platform::Bundle::main().pathForResource(QStringLiteral("strayholdsound"), QStringLiteral("mp3")));
    if (m_player) {
        m_player->setNumberOfLoops(-1);
        m_player->setCurrentTime(0.0);
        m_player->setVolume(1.0f);
    }

    // Needed before the first load, since initManagedStrayhold() uses the pointer without a null
    // check.
    m_locationManager = QVLocationManager::init();

    loadManagedConfiguration();

    // The observer holds only a weak reference, so it does not keep the controller alive. The lock
    // is taken when the delivery runs, so one queued for the main thread does nothing if the
    // controller has gone meanwhile.
    std::weak_ptr<platform::Controller> weak = weak_from_this();
    m_defaultsObserver = platform::NotificationCenter::defaultCenter().addObserver(
        platform::UserDefaultsDidChangeNotification, [weak](const platform::Notification &notification) {
            // Outside writes arrive on the main thread; a write of another thread is handed over.
            auto deliver = [weak, notification] {
                if (auto self = std::dynamic_pointer_cast<QVStrayholdController>(weak.lock()))
                    self->defaultsDidChange(notification);
            };
            if (platform::dispatch::isMainThread())
                deliver();
            else
                platform::dispatch::asyncMain(deliver);
        });
}

void QVStrayholdController::defaultsDidChange(const platform::Notification &)
{
    loadManagedConfiguration();
}

void QVStrayholdController::loadManagedConfiguration()
{
    // One snapshot serves both the presence test and the record, so a write in between cannot make
    // them disagree.
    const QVariantMap snapshot = userDefaults().dictionaryRepresentation();
    // Only the presence of the key counts: a stored "enabled" of false still shows the notice, and
    // removing the key ends it.
    if (!snapshot.contains(QString::fromLatin1(QVManagedStrayhold::kEnabledKey))) {
        if (m_locationManager)
            m_locationManager->stopUpdating();
        exitProcess(0);
    }
    initManagedStrayhold(QVManagedStrayhold::initWithUserDefaults(snapshot));
}

void QVStrayholdController::initManagedStrayhold(const std::shared_ptr<QVManagedStrayhold> &managedStrayhold)
{
    labelText->setText(QVManagedStrayhold::displayText(managedStrayhold->message()));
    labelFootnote->setText(QVManagedStrayhold::displayText(managedStrayhold->footnote()));
    labelPhone->setText(QVManagedStrayhold::displayText(managedStrayhold->phone()));

    // The volume goes up before the sound starts and comes back only after it has stopped. This
    // runs again on later changes, so the level restored is the one saved at launch, not the
    // current one.
    if (managedStrayhold->playLostSound()) {
        VolumeControl::setVolume(1.0f);
        if (m_player)
            m_player->play();
    } else {
        if (m_player)
            m_player->stop();
        VolumeControl::setVolume(m_initialVolume);
    }

    // Also passes the new record on, so the next report uses the new token and base URL.
    m_locationManager->startUpdatingWithSettings(managedStrayhold);
}

void QVStrayholdController::didClickQuit()
{
    exitProcess(0);
}

void QVStrayholdController::exitProcess(int status)
{
    // _Exit() runs no destructors or exit handlers and need not flush stdio, so buffered output is
    // written out first.
    std::fflush(nullptr);
    std::_Exit(status);
}
