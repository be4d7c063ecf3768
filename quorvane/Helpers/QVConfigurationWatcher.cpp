/*
 * Listens for user-defaults changes and answers each one by looking up the stored token again. The
 * observer is a member of the watcher, so observation ends when the watcher is destroyed.
 */
#include "Helpers/QVConfigurationWatcher.h"

#include "API/QVTokenStore.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/UserDefaults.h"

std::shared_ptr<QVConfigurationWatcher> QVConfigurationWatcher::sharedManager()
{
    static const std::shared_ptr<QVConfigurationWatcher> shared = init();
    return shared;
}

std::shared_ptr<QVConfigurationWatcher> QVConfigurationWatcher::init()
{
    auto watcher = std::make_shared<QVConfigurationWatcher>(Private());
    // The callback is stored inside the watcher, so capturing a shared pointer would make the
    // watcher own itself and never be freed.
    std::weak_ptr<QVConfigurationWatcher> weak = watcher;
    watcher->m_observer = platform::ScopedObserver(platform::UserDefaultsDidChangeNotification,
                                                   [weak](const platform::Notification &) {
                                                       if (const auto self = weak.lock())
                                                           self->checkForConfiguration();
                                                   });
    return watcher;
}

bool QVConfigurationWatcher::checkForConfiguration() const
{
    const QVText token = QVTokenStore::stringForKey(QVAccountKey::token);
    return token && *token != QVAccountPlaceholder::token;
}
