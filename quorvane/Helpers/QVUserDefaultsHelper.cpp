#include "Helpers/QVUserDefaultsHelper.h"

#include "API/Entities/QVJsonConversion.h"
#include "API/QVTokenStore.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

#include <QJsonValue>

using platform::UserDefaults;

namespace {

const QString kAuthenticatedAs = QStringLiteral("authenticatedAs");

// Writes (or, for an invalid value, removes) a key. The store posts only when the stored value changed;
// an unchanged value is posted here, so every account write is seen by the program's refresh.
void write(const QString &key, const QVariant &value)
{
    UserDefaults &defaults = UserDefaults::standard();
    const QVariant before = defaults.object(key);
    if (value.isValid() && UserDefaults::isValidValue(value))
        defaults.setObject(key, value);
    else
        defaults.remove(key);
    const QVariant after = defaults.object(key);
    if (after.typeId() == before.typeId() && after == before)
        platform::NotificationCenter::defaultCenter().post(platform::UserDefaultsDidChangeNotification, &defaults);
}

// A reply value for a string key: kept as it came (a number stays a number); absent or null removes it.
QVariant storedValue(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return QVariant();
    return value.toVariant();
}

// A reply token as text: a string, or a number's decimal text; anything else is no token.
QVText tokenText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QVJson::decimalText(value).toString();
    return std::nullopt;
}

} // namespace

void QVUserDefaultsHelper::setDefaultsWithDict(const QVariantMap &reply) const
{
    setDefaultsWithDict(QJsonObject::fromVariantMap(reply));
}

void QVUserDefaultsHelper::setDefaultsWithDict(const QJsonObject &reply) const
{
    const QJsonValue userValue = reply.value(kAuthenticatedAs);
    const QJsonObject user = userValue.isObject() ? userValue.toObject() : QJsonObject();

    write(QVAccountKey::username, storedValue(user.value(QStringLiteral("username"))));
    write(QVAccountKey::displayName, storedValue(user.value(QStringLiteral("name"))));
    write(QVAccountKey::email, storedValue(user.value(QStringLiteral("email"))));
    write(QVAccountKey::photo, storedValue(user.value(QStringLiteral("photo"))));
    write(QVAccountKey::userId, QVariant(QVJson::integerValue(user.value(QStringLiteral("id")))));
    QVTokenStore::setString(tokenText(reply.value(QStringLiteral("token"))), QVAccountKey::token);
    QVTokenStore::setString(tokenText(reply.value(QStringLiteral("teacherToken"))), QVAccountKey::teacherToken);
}

void QVUserDefaultsHelper::setIsTeacher(bool isTeacher) const
{
    write(QVAccountKey::isTeacher, QVariant(isTeacher));
}

void QVUserDefaultsHelper::setDeviceUdid(const QVText &udid) const
{
    write(QVAccountKey::udid, udid ? QVariant(*udid) : QVariant());
}

void QVUserDefaultsHelper::resetUserDefaults() const
{
    write(QVAccountKey::username, QVAccountPlaceholder::username);
    write(QVAccountKey::displayName, QVAccountPlaceholder::displayName);
    write(QVAccountKey::email, QVAccountPlaceholder::email);
    write(QVAccountKey::photo, QVAccountPlaceholder::photo);
    write(QVAccountKey::userId, QVariant(QVAccountPlaceholder::userId));
    QVTokenStore::setString(QVAccountPlaceholder::token, QVAccountKey::token);
    QVTokenStore::setString(QVAccountPlaceholder::teacherToken, QVAccountKey::teacherToken);
    // Last, after the tokens: its notification finds every account key reset.
    write(QVAccountKey::udid, QVAccountPlaceholder::udid);
}

bool QVUserDefaultsHelper::isSessionValid() const
{
    const QVText token = QVTokenStore::stringForKey(QVAccountKey::token);
    const QVariant udid = UserDefaults::standard().object(QVAccountKey::udid);
    if (!token || *token == QVAccountPlaceholder::token)
        return false;
    return udid.typeId() == QMetaType::QString && udid.toString() != QVAccountPlaceholder::udid;
}
