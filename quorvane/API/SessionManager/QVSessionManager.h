#pragma once

#include "API/Entities/QVSession.h"
#include "API/Entities/QVSettings.h"
#include "platform/foundation/NotificationCenter.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class QVSessionManager;

// Name of the persisted session archive in the token store.
extern const QString kSessionStore;
// Both posted on the default centre with no object and no user info: "QVSessionStateChanged" by
// storeSession and destroySession, "QVSessionStateDetermined" at every end of determineSessionState.
extern const QString kSessionStateChangedNotification;
extern const QString kSessionStateDeterminedNotification;

// What a state determination found.
enum QVSessionState : std::int32_t {
    QVSessionStateNoSession = 0,     // no session is held
    QVSessionStateNotDetermined = 1, // the session request failed
    QVSessionStateValid = 2,         // the server answered the session request
};

class QVSessionManagerDelegate {
public:
    virtual ~QVSessionManagerDelegate() = default;

    // Optional: a determination is about to start.
    virtual void willDetermineSessionState(QVSessionManager &manager) { (void)manager; }
    // The outcome of a determination; settings only with QVSessionStateValid.
    virtual void sessionManager(QVSessionManager &manager, QVSessionState state,
                                const std::shared_ptr<QVSettings> &settings) = 0;
};

// Keeps the signed-in session across launches (as a keyed archive in the token store), asks the server
// whether it is still valid and completes it from the reply. Meant for the main thread; replies are
// handled on the main queue.
class QVSessionManager : public std::enable_shared_from_this<QVSessionManager> {
    struct Private {
        explicit Private() = default;
    };

public:
    // The shared instance, made on first use (from any thread) and kept for the life of the process.
    static std::shared_ptr<QVSessionManager> sharedManager();
    // A manager of its own, with the persisted session loaded: an archive that cannot be read counts as no
    // session. An archive left in the user defaults by an earlier version is read too, and moved into the
    // keychain when this runs on the main thread.
    static std::shared_ptr<QVSessionManager> init();

    // The same operations of the shared instance.
    static std::shared_ptr<QVSession> sharedCurrentSession();
    static std::shared_ptr<QVSettings> sharedCurrentSettings();
    static bool sharedHasSession();

    explicit QVSessionManager(Private) {}
    QVSessionManager(const QVSessionManager &) = delete;
    QVSessionManager &operator=(const QVSessionManager &) = delete;

    std::shared_ptr<QVSession> currentSession() const { return m_session; }
    std::shared_ptr<QVSettings> currentSettings() const { return m_settings; }
    bool hasSession() const { return m_session != nullptr; }
    // The settings of the latest valid determination; never cleared.
    std::shared_ptr<QVSettings> settings() const { return m_settings; }

    // Persists and keeps the session, logs it (its debug text holds no token), posts
    // kSessionStateChangedNotification. No session deletes what was persisted.
    void storeSession(const std::shared_ptr<QVSession> &session);
    // Persists and keeps the session, without log or notification.
    void updateSession(const std::shared_ptr<QVSession> &session);
    // Deletes the persisted session, forgets the held one and posts kSessionStateChangedNotification. The
    // settings stay.
    void destroySession();

    // Asks the server about the held session (GET "login/session/<API application identifier>") and tells
    // the delegate; without a session it reports QVSessionStateNoSession before it returns. Throws
    // platform::Exception "NSInvalidArgumentException" without a delegate. A reply that finds the session it
    // was asked about no longer held changes and persists nothing: it reports QVSessionStateNoSession when
    // none is held, else QVSessionStateNotDetermined.
    void determineSessionState();

    // From now on every kSessionStateChangedNotification starts a determination (while a delegate is set).
    // Throws like determineSessionState without a delegate.
    void startUpdatingSessionChanges();
    void stopUpdatingSessionChanges();
    bool isUpdatingSessionChanges() const { return m_changesObserver.has_value(); }

    std::shared_ptr<QVSessionManagerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QVSessionManagerDelegate> delegate) { m_delegate = std::move(delegate); }

private:
    void loadStoredSession();
    void persist(const std::shared_ptr<QVSession> &session);
    void sessionReplyArrived(const std::shared_ptr<QVSession> &askedAbout, const QJsonValue &reply);
    void finishDetermination(QVSessionState state, const std::shared_ptr<QVSettings> &settings);

    std::shared_ptr<QVSession> m_session;
    std::weak_ptr<QVSessionManagerDelegate> m_delegate;
    std::shared_ptr<QVSettings> m_settings;
    std::optional<platform::ScopedObserver> m_changesObserver;
};
