#pragma once

#include "API/QVTypes.h"

#include <QString>
#include <memory>

// A read-only snapshot of the account keys, taken once when it is made. The string keys read as their
// text (a number as its decimal text, an absent key or another kind as nothing). May be made on any
// thread; one made off the main thread moves no old token out of the user defaults.
class QVCurrentUser {
    struct Private {
        explicit Private() = default;
    };

public:
    // Takes the snapshot: "username", "displayName", "email", "photo", then "token" and "teacherToken"
    // through the token store, then "UDID", "id", "isTeacher" and "action".
    static std::shared_ptr<QVCurrentUser> init();

    explicit QVCurrentUser(Private);

    const QVText &username() const { return m_username; }
    const QVText &displayName() const { return m_displayName; }
    const QVText &email() const { return m_email; }
    const QVText &photo() const { return m_photo; }
    const QVText &token() const { return m_token; }
    const QVText &teacherToken() const { return m_teacherToken; }
    const QVText &currentDeviceUDID() const { return m_currentDeviceUDID; }
    const QVText &loginType() const { return m_loginType; } // never set
    qint32 internalUserId() const { return m_internalUserId; } // "id" cut to 32 bits
    bool isTeacher() const { return m_isTeacher; }
    int accountType() const { return m_accountType; } // never set
    const QVText &configurationMethod() const { return m_configurationMethod; } // "action"

    // The first UTF-16 unit of displayName as a string; empty for an empty name, nothing for none.
    QVText getCurrentUserInitial() const;

    // Puts the account keys back to their placeholders: the same reset as
    // QVUserDefaultsHelper::resetUserDefaults. Leaves this snapshot as it was.
    void resetUserDefaults() const;

private:
    QVText m_username;
    QVText m_displayName;
    QVText m_email;
    QVText m_photo;
    QVText m_token;
    QVText m_teacherToken;
    QVText m_currentDeviceUDID;
    QVText m_loginType;
    qint32 m_internalUserId = 0;
    bool m_isTeacher = false;
    int m_accountType = 0;
    QVText m_configurationMethod;
};
