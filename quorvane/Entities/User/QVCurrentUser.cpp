/*
 * Copies the account keys from the user defaults and the token store into members while the object
 * is constructed. Later changes to those keys need a new init() to be seen.
 */
#include "Entities/User/QVCurrentUser.h"

#include "API/QVTokenStore.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/UserDefaults.h"

std::shared_ptr<QVCurrentUser> QVCurrentUser::init()
{
    // make_shared needs a public constructor; the Private argument keeps code outside the class
    // from calling it directly.
    return std::make_shared<QVCurrentUser>(Private());
}

QVCurrentUser::QVCurrentUser(Private)
{
    platform::UserDefaults &defaults = platform::UserDefaults::standard();
    m_username = defaults.string(QVAccountKey::username);
    m_displayName = defaults.string(QVAccountKey::displayName);
    m_email = defaults.string(QVAccountKey::email);
    m_photo = defaults.string(QVAccountKey::photo);
    m_token = QVTokenStore::stringForKey(QVAccountKey::token);
    m_teacherToken = QVTokenStore::stringForKey(QVAccountKey::teacherToken);
    m_currentDeviceUDID = defaults.string(QVAccountKey::udid);
    // The cast keeps the low 32 bits: a stored 4294967297 becomes 1.
    m_internalUserId = static_cast<qint32>(defaults.integer(QVAccountKey::userId));
    m_isTeacher = defaults.boolean(QVAccountKey::isTeacher);
    m_configurationMethod = defaults.string(QVAccountKey::action);
}

QVText QVCurrentUser::getCurrentUserInitial() const
{
    if (!m_displayName)
        return std::nullopt;
    // at(0) needs at least one character, so the empty name must return before it.
    if (m_displayName->isEmpty())
        return QString(QLatin1String(""));
    return QString(m_displayName->at(0));
}

void QVCurrentUser::resetUserDefaults() const
{
    QVUserDefaultsHelper().resetUserDefaults();
}
