#pragma once

#include "API/Entities/QVKeyedArchiving.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <memory>

// The signed-in user, read from the "authenticatedAs" object of the sign-in reply or from a managed
// configuration. Text fields keep their JSON value (undefined = nothing, null = the null marker).
class QVUser : public std::enable_shared_from_this<QVUser>, public QVKeyedArchiving<QVUser> {
    struct Private {
        explicit Private() = default;
    };

public:
    // Never fails: missing keys leave fields at 0 or nothing, and the user starts as a teacher. A value
    // that is no object counts as no dictionary at all.
    static std::shared_ptr<QVUser> initWithDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVUser> initWithDictionary(const QJsonValue &dictionary);

    // Keyed archiving. initWithCoder returns nullptr for an archive of another class.
    static std::shared_ptr<QVUser> initWithCoder(const platform::KeyedUnarchiver &coder);
    void encodeWithCoder(platform::KeyedArchiver &coder) const;

    static const QString &className();

    explicit QVUser(Private) {}

    // Sets the role flags; isStudent becomes true exactly when both are false. Returns this user.
    std::shared_ptr<QVUser> updateIsParent(bool isParent, bool isTeacher);

    // First name, one space, last name, with leading and trailing spaces and tabs removed.
    QString getFullName() const;
    // 0 teacher, 1 parent, 2 student, 3 none (student tested first, then teacher, then parent).
    qint32 getUserType() const;
    // "teacher", "parent", "student" or "unknown".
    QString getUserTypeString() const;
    QString description() const;

    qint64 userId() const { return m_userId; }
    const QJsonValue &username() const { return m_username; }
    const QJsonValue &email() const { return m_email; }
    const QJsonValue &firstName() const { return m_firstName; }
    const QJsonValue &lastName() const { return m_lastName; }
    const QUrl &photo() const { return m_photo; } // empty when there is none
    bool isTeacher() const { return m_isTeacher; }
    bool isParent() const { return m_isParent; }
    bool isStudent() const { return m_isStudent; }

private:
    qint64 m_userId = 0;
    QJsonValue m_username{QJsonValue::Undefined};
    QJsonValue m_email{QJsonValue::Undefined};
    QJsonValue m_firstName{QJsonValue::Undefined};
    QJsonValue m_lastName{QJsonValue::Undefined};
    QUrl m_photo;
    bool m_isTeacher = false;
    bool m_isParent = false;
    bool m_isStudent = false;
};
