#pragma once

#include "API/Entities/QVSettings.h"

#include <functional>
#include <memory>

// Fetches the school's settings for the application once (GET "login/settings/<API application
// identifier>") and answers later calls from memory until purgeCache. Meant for the main thread.
class QVSettingsManager : public std::enable_shared_from_this<QVSettingsManager> {
    struct Private {
        explicit Private() = default;
    };

public:
    using SettingsBlock = std::function<void(bool success, const std::shared_ptr<QVSettings> &settings)>;

    // The shared instance, made on first use and kept for the life of the process.
    static std::shared_ptr<QVSettingsManager> sharedManager();
    // A cache of its own, empty.
    static std::shared_ptr<QVSettingsManager> init();

    explicit QVSettingsManager(Private) {}

    // Held settings: calls back with true and them before it returns, sending nothing. Otherwise sends the
    // request and calls back once on the main queue: true and the new settings (kept), or, logged, false and
    // nothing (the cache stays empty). Calls made while a fetch is in flight send their own request.
    void settings(SettingsBlock block);
    // Forgets the held settings; the next call fetches again.
    void purgeCache();

    std::shared_ptr<QVSettings> currentSettings() const { return m_currentSettings; }

private:
    std::shared_ptr<QVSettings> m_currentSettings;
};
