#pragma once

#include "platform/foundation/NotificationCenter.h"

#include <memory>

// Watches the user defaults and, at every change, tests whether a real "token" is stored; nothing acts on
// the result. The self-service program does not create it.
class QVConfigurationWatcher : public std::enable_shared_from_this<QVConfigurationWatcher> {
    struct Private {
        explicit Private() = default;
    };

public:
    // The shared instance, made (and observing) on first use and kept for the life of the process.
    static std::shared_ptr<QVConfigurationWatcher> sharedManager();
    // A watcher of its own, observing the user-defaults change notification until it goes.
    static std::shared_ptr<QVConfigurationWatcher> init();

    explicit QVConfigurationWatcher(Private) {}

    // True when the token store holds a "token" other than its placeholder.
    bool checkForConfiguration() const;

private:
    platform::ScopedObserver m_observer;
};
