#pragma once

#include "platform/foundation/NotificationCenter.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <memory>
#include <optional>

class QVManagedConfigurationManager;

// User-defaults key of the managed application configuration, and the key of the action inside it.
extern const QString kConfigurationKey;
extern const QString kActionKey;

// Hears what the watcher reports; every method is optional (the defaults do nothing).
class QVManagedConfigurationManagerDelegate {
public:
    virtual ~QVManagedConfigurationManagerDelegate() = default;

    virtual void didStartMonitoringManagedConfiguration(QVManagedConfigurationManager &manager) { (void)manager; }
    virtual void didStopMonitoringManagedConfiguration(QVManagedConfigurationManager &manager) { (void)manager; }
    // The configuration changed. `action` is its value under "action" (invalid when there is none);
    // `settings` the whole configuration (nothing when it is absent).
    virtual void managedConfigurationManager(QVManagedConfigurationManager &manager, const QVariant &action,
                                             const std::optional<QVariantMap> &settings)
    {
        (void)manager;
        (void)action;
        (void)settings;
    }
};

// Watches the managed application configuration, the dictionary under "com.apple.configuration.managed"
// in the standard user defaults, and tells its delegate when it differs from the one reported before.
// While watching, every change of the user defaults runs a check on the main thread. Meant for the
// main thread.
class QVManagedConfigurationManager : public std::enable_shared_from_this<QVManagedConfigurationManager> {
    struct Private {
        explicit Private() = default;
    };

public:
    // The shared instance, made on first use and kept for the life of the process.
    static std::shared_ptr<QVManagedConfigurationManager> sharedManager();
    // A manager of its own, idle.
    static std::shared_ptr<QVManagedConfigurationManager> init();

    explicit QVManagedConfigurationManager(Private) {}
    // Stops watching (the delegate hears of it).
    ~QVManagedConfigurationManager();
    QVManagedConfigurationManager(const QVManagedConfigurationManager &) = delete;
    QVManagedConfigurationManager &operator=(const QVManagedConfigurationManager &) = delete;

    // The value under the configuration key as stored (of any kind), invalid when there is none.
    QVariant currentManagedConfiguration() const;

    // Starts watching; reports no configuration by itself. Throws platform::Exception
    // "NSInvalidArgumentException" without a delegate.
    void startMonitoringManagedConfiguration();
    // Forgets the configuration last reported and checks at once, on the calling thread, so that a
    // present configuration is reported again.
    void requestUpdate();
    // Tells the delegate, stops watching and forgets the configuration last reported.
    void stopMonitoringManagedConfiguration();

    std::shared_ptr<QVManagedConfigurationManagerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QVManagedConfigurationManagerDelegate> delegate)
    {
        m_delegate = std::move(delegate);
    }

    bool isMonitoring() const { return m_observer.has_value(); }

private:
    void parseManagedConfiguration();

    // The configuration last reported; nothing when the last one reported was absent.
    std::optional<QVariantMap> m_lastKnownConfiguration = QVariantMap();
    std::weak_ptr<QVManagedConfigurationManagerDelegate> m_delegate;
    std::optional<platform::ScopedObserver> m_observer;
    // Counts the observations, so that a check queued for one that has ended does not run.
    std::uint64_t m_observation = 0;
};
