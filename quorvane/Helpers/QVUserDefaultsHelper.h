#pragma once

#include "API/QVTypes.h"

#include <QJsonObject>
#include <QString>
#include <QVariantMap>

// Names of the account keys, and the placeholders that a reset writes back. "token" and "teacherToken"
// live in the token store, the others in the program's standard user defaults.
namespace QVAccountKey {
inline const QString username = QStringLiteral("username");
inline const QString displayName = QStringLiteral("displayName");
inline const QString email = QStringLiteral("email");
inline const QString photo = QStringLiteral("photo");
inline const QString userId = QStringLiteral("id");
inline const QString token = QStringLiteral("token");
inline const QString teacherToken = QStringLiteral("teacherToken");
inline const QString isTeacher = QStringLiteral("isTeacher");
inline const QString udid = QStringLiteral("UDID");
inline const QString action = QStringLiteral("action");
} // namespace QVAccountKey

namespace QVAccountPlaceholder {
inline const QString username = QStringLiteral("Loading...");
inline const QString displayName = QStringLiteral("Loading...");
inline const QString email = QString(QLatin1String(""));
inline const QString photo = QStringLiteral("avatar.png");
inline constexpr qint64 userId = 0;
inline const QString token = QStringLiteral("token");
inline const QString teacherToken = QString(QLatin1String(""));
inline const QString udid = QStringLiteral("UDID");
} // namespace QVAccountPlaceholder

// Writes the signed-in account's keys, puts them back to their placeholders, and runs the session test.
// No state. Main thread.
//
// Every user-defaults write here posts the user-defaults change notification, also when it leaves the
// stored value as it was, so that each sign-in and each reset ends with a notification that sees all of
// its writes. Token-store writes post none. Nothing here logs.
class QVUserDefaultsHelper {
public:
    QVUserDefaultsHelper() = default;

    // The whole sign-in reply: "username", "displayName", "email", "photo" and "id" from its object
    // "authenticatedAs", then "token" and "teacherToken" from the reply itself, in this order. A string key
    // whose value is absent or null is removed; a number is stored unchanged. "id" is stored as an integer
    // (0 when absent, null or not a number). A token that is absent or null deletes its item.
    void setDefaultsWithDict(const QVariantMap &reply) const;
    void setDefaultsWithDict(const QJsonObject &reply) const;

    void setIsTeacher(bool isTeacher) const;
    // Nothing removes the key.
    void setDeviceUdid(const QVText &udid) const;

    // The placeholders, in this order: "username", "displayName", "email", "photo", "id", "token",
    // "teacherToken" (token store), "UDID". "isTeacher", "action" and "apiUrl" keep their values.
    void resetUserDefaults() const;

    // Passes when the token store holds a "token" other than "token" and the user defaults hold a string
    // "UDID" other than "UDID" (exact comparison; an empty string counts as a value).
    bool isSessionValid() const;
};
