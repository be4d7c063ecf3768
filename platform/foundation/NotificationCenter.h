#pragma once

#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

struct Notification {
    QString name;
    const void *object = nullptr; // the sender's identity, or none
    QVariantMap userInfo;
};

// In-process notification centre: delivery is synchronous, on the posting thread.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification &)>;
    using Token = std::uint64_t;

    static NotificationCenter &defaultCenter();

    // Observes notifications of one name (an empty name observes all); `object` filters by sender
    // when it is not null.
    Token addObserver(const QString &name, Observer observer, const void *object = nullptr);
    void removeObserver(Token token);

    void post(const QString &name, const void *object = nullptr, const QVariantMap &userInfo = {});
    void post(const Notification &notification);

private:
    struct Entry {
        QString name;
        const void *object;
        std::shared_ptr<Observer> observer;
    };
    std::mutex m_mutex;
    std::map<Token, Entry> m_entries;
    Token m_next = 1;
};

// Removes its observer when it goes out of scope.
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(const QString &name, NotificationCenter::Observer observer, const void *object = nullptr,
                   NotificationCenter &center = NotificationCenter::defaultCenter());
    ~ScopedObserver();
    ScopedObserver(ScopedObserver &&other) noexcept;
    ScopedObserver &operator=(ScopedObserver &&other) noexcept;
    ScopedObserver(const ScopedObserver &) = delete;
    ScopedObserver &operator=(const ScopedObserver &) = delete;
    void reset();

private:
    NotificationCenter *m_center = nullptr;
    NotificationCenter::Token m_token = 0;
};

} // namespace platform
