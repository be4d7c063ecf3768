#include "API/SessionManager/QVSessionManager.h"

#include "API/Entities/QVDevice.h"
#include "API/Entities/QVJsonConversion.h"
#include "API/QVAPI.h"
#include "API/QVApiRequest.h"
#include "API/QVFoundation.h"
#include "API/QVTokenStore.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

const QString kSessionStore = QStringLiteral("com.quorvane.iOS.data.session");
const QString kSessionStateChangedNotification = QStringLiteral("QVSessionStateChanged");
const QString kSessionStateDeterminedNotification = QStringLiteral("QVSessionStateDetermined");

namespace {

const QString kNoDelegateReason = QStringLiteral("Please set the delegate first using the 'setDelegate:' method");

[[noreturn]] void noDelegate()
{
    throw platform::Exception(QString::fromLatin1(platform::InvalidArgumentException), kNoDelegateReason);
}

QString describe(const std::shared_ptr<QVSession> &session)
{
    return session ? session->description() : QStringLiteral("(null)");
}

// The identifier is one path segment of the endpoint.
QString sessionEndpoint()
{
    const QString product = qvDescribe(QVFoundation::getApiProductIdentifier());
    return QStringLiteral("login/session/") + QString::fromLatin1(QUrl::toPercentEncoding(product));
}

} // namespace

std::shared_ptr<QVSessionManager> QVSessionManager::sharedManager()
{
    // Never destroyed: the manager must not outlive the notification centre at exit.
    static const auto *const instance = new std::shared_ptr<QVSessionManager>(init());
    return *instance;
}

std::shared_ptr<QVSessionManager> QVSessionManager::init()
{
    auto manager = std::make_shared<QVSessionManager>(Private());
    manager->loadStoredSession();
    return manager;
}

std::shared_ptr<QVSession> QVSessionManager::sharedCurrentSession()
{
    return sharedManager()->currentSession();
}

std::shared_ptr<QVSettings> QVSessionManager::sharedCurrentSettings()
{
    return sharedManager()->currentSettings();
}

bool QVSessionManager::sharedHasSession()
{
    return sharedManager()->hasSession();
}

void QVSessionManager::loadStoredSession()
{
    // The token store also finds an archive left in the user defaults, and moves it on the main thread.
    const std::optional<QByteArray> data = QVTokenStore::dataForKey(kSessionStore);
    if (!data)
        return;
    // Data that is no session archive counts as no session; it stays until the next write.
    m_session = QVSession::unarchiveObjectWithData(*data);
}

void QVSessionManager::persist(const std::shared_ptr<QVSession> &session)
{
    QVTokenStore::setData(session ? std::optional<QByteArray>(session->archivedData()) : std::nullopt, kSessionStore);
    m_session = session;
}

void QVSessionManager::storeSession(const std::shared_ptr<QVSession> &session)
{
    persist(session);
    platform::log(QStringLiteral("Storing new session: %1, session in store: %2").arg(describe(session), describe(m_session)));
    platform::NotificationCenter::defaultCenter().post(kSessionStateChangedNotification);
}

void QVSessionManager::updateSession(const std::shared_ptr<QVSession> &session)
{
    persist(session);
}

void QVSessionManager::destroySession()
{
    QVTokenStore::removeValueForKey(kSessionStore);
    m_session.reset();
    platform::NotificationCenter::defaultCenter().post(kSessionStateChangedNotification);
}

void QVSessionManager::determineSessionState()
{
    const auto d = delegate();
    if (!d)
        noDelegate();
    d->willDetermineSessionState(*this);

    if (!m_session) {
        finishDetermination(QVSessionStateNoSession, nullptr);
        return;
    }

    const auto request = QVApiRequest::build([](QVApiRequestBuilder &builder) {
        builder.setMethod(QVApiRequestMethodGET);
        builder.setEndpoint(sessionEndpoint());
        builder.setVersion(QStringLiteral("3"));
        builder.setEnableCaching(false);
        builder.setIncludeToken(true);
    });
    const std::weak_ptr<QVSessionManager> weakSelf = weak_from_this();
    const std::shared_ptr<QVSession> askedAbout = m_session;
    QVAPI::execute(
        request,
        [weakSelf, askedAbout](const QJsonValue &reply) {
            if (const auto self = weakSelf.lock())
                self->sessionReplyArrived(askedAbout, reply);
        },
        [weakSelf](const QVErrorDictionary &) {
            // The held session and settings stay as they were.
            if (const auto self = weakSelf.lock())
                self->finishDetermination(QVSessionStateNotDetermined, nullptr);
        });
}

void QVSessionManager::sessionReplyArrived(const std::shared_ptr<QVSession> &askedAbout, const QJsonValue &reply)
{
    // The session was destroyed or replaced while the request was out: the reply is not about the held
    // session, so nothing is completed or persisted (no archive of an absent session is written).
    if (m_session != askedAbout) {
        finishDetermination(m_session ? QVSessionStateNotDetermined : QVSessionStateNoSession, nullptr);
        return;
    }

    const QJsonObject object = reply.toObject();
    const auto settings = QVSettings::initWithDictionary(object.value(QStringLiteral("settings")));
    const bool isTeacher = QVJson::boolValue(object.value(QStringLiteral("isTeacher")));
    const bool isParent = QVJson::boolValue(object.value(QStringLiteral("isParent")));

    const std::shared_ptr<QVSession> session = m_session;
    if (const auto user = session->user())
        session->updateUser(user->updateIsParent(isParent, isTeacher));

    // An absent "UDID" counts as not null.
    if (!session->isConfiguredUsingManagedConfiguration() && session->UDID().isUndefined()
        && !object.value(QStringLiteral("UDID")).isNull()) {
        session->updateDevice(QVDevice::initWithDictionary(object.value(QStringLiteral("primaryDevice")).toObject()));
    }

    QVDeviceList owned;
    const QJsonArray ownedDevices = object.value(QStringLiteral("ownedDevices")).toArray();
    owned.reserve(ownedDevices.size());
    for (const QJsonValue &device : ownedDevices)
        owned.append(QVDevice::initWithDictionary(device.toObject()));
    session->updateOwnedDevices(std::move(owned));

    session->updateCompanyId(QVJson::integerValue(object.value(QStringLiteral("company"))));
    updateSession(session);
    m_settings = settings;
    finishDetermination(QVSessionStateValid, settings);
}

void QVSessionManager::finishDetermination(QVSessionState state, const std::shared_ptr<QVSettings> &settings)
{
    // The delegate is held weakly: one that has gone by the time a reply arrives hears nothing.
    if (const auto d = delegate())
        d->sessionManager(*this, state, settings);
    platform::NotificationCenter::defaultCenter().post(kSessionStateDeterminedNotification);
}

void QVSessionManager::startUpdatingSessionChanges()
{
    if (!delegate())
        noDelegate();
    const std::weak_ptr<QVSessionManager> weakSelf = weak_from_this();
    m_changesObserver.reset();
    m_changesObserver.emplace(kSessionStateChangedNotification, [weakSelf](const platform::Notification &) {
        // A delegate that went away while updating was on must not make storeSession or destroySession
        // throw from inside their notification.
        const auto self = weakSelf.lock();
        if (self && self->delegate())
            self->determineSessionState();
    });
}

void QVSessionManager::stopUpdatingSessionChanges()
{
    m_changesObserver.reset();
}
