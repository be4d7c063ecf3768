/*
 * Delivers notifications to observers selected by name and sender. Each observer is filed under a
 * token; post() collects the matches under the mutex, then calls them one by one without it.
 * ScopedObserver ties one token to an object's lifetime, so its centre must outlive it.
 */
#include "platform/foundation/NotificationCenter.h"

#include <vector>

namespace platform {

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString &name, Observer observer, const void *object)
{
    std::lock_guard lock(m_mutex);
    const Token token = m_next++;
    // The function is shared with post(), so it survives when its entry is erased while it runs.
    m_entries.emplace(token, Entry{name, object, std::make_shared<Observer>(std::move(observer))});
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(token);
}

void NotificationCenter::post(const QString &name, const void *object, const QVariantMap &userInfo)
{
    post(Notification{name, object, userInfo});
}

void NotificationCenter::post(const Notification &notification)
{
    // Observers run outside the lock, so they may add or remove observers or post again.
    std::vector<std::pair<Token, std::shared_ptr<Observer>>> targets;
    {
        std::lock_guard lock(m_mutex);
        // The map is ordered by rising token, so observers are called in the order they were
        // added. One added during delivery is not among the targets and first hears a later post.
        for (const auto &[token, entry] : m_entries) {
            if (!entry.name.isEmpty() && entry.name != notification.name)
                continue;
            if (entry.object && entry.object != notification.object)
                continue;
            targets.emplace_back(token, entry.observer);
        }
    }
    for (const auto &[token, observer] : targets) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_entries.count(token))
                continue; // removed by an earlier observer of this post
        }
        (*observer)(notification);
    }
}

ScopedObserver::ScopedObserver(const QString &name, NotificationCenter::Observer observer, const void *object,
                               NotificationCenter &center)
    : m_center(&center), m_token(center.addObserver(name, std::move(observer), object))
{
}

ScopedObserver::~ScopedObserver()
{
    reset();
}

ScopedObserver::ScopedObserver(ScopedObserver &&other) noexcept
    : m_center(other.m_center), m_token(other.m_token)
{
    // Emptied so that the destructor of the moved-from object does not remove the observer that
    // now belongs here.
    other.m_center = nullptr;
    other.m_token = 0;
}

ScopedObserver &ScopedObserver::operator=(ScopedObserver &&other) noexcept
{
    if (this != &other) {
        // The observer held so far is removed first; otherwise it would stay registered with no
        // owner.
        reset();
        m_center = other.m_center;
        m_token = other.m_token;
        other.m_center = nullptr;
        other.m_token = 0;
    }
    return *this;
}

void ScopedObserver::reset()
{
    if (m_center)
        m_center->removeObserver(m_token);
    m_center = nullptr;
    m_token = 0;
}

} // namespace platform
