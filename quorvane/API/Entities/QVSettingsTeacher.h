#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>

// What a teacher may do, read from the "teacher" object of the server's settings object. Immutable
// once made.
class QVSettingsTeacher {
    struct Private {
        explicit Private() = default;
    };

public:
    // Takes the whole settings object (not its "teacher" object). Never fails: a missing, null or
    // non-object "teacher", a missing key or a null gives false and the text "0". A value that is no
    // object counts as no dictionary at all.
    static std::shared_ptr<QVSettingsTeacher> initWithDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVSettingsTeacher> initWithDictionary(const QJsonValue &dictionary);

    explicit QVSettingsTeacher(Private) {}

    bool allowLessons() const { return m_allowLessons; }
    bool allowApplock() const { return m_allowApplock; } // from "allowAppLock"
    bool allowWeblock() const { return m_allowWeblock; }
    bool allowRestrictions() const { return m_allowRestrictions; }
    bool allowMessages() const { return m_allowMessages; }
    bool allowAttentionScreen() const { return m_allowAttentionScreen; }
    bool allowClearPasscode() const { return m_allowClearPasscode; }
    bool allowAirPlay() const { return m_allowAirPlay; }
    bool allowCustomGroups() const { return m_allowCustomGroups; }
    bool allowPhotoChange() const { return m_allowPhotoChange; }
    bool allowAppDistribution() const { return m_allowAppDistribution; }
    bool allowVppAppDistribution() const { return m_allowVppAppDistribution; }
    bool allowFreeAppDistribution() const { return m_allowFreeAppDistribution; }
    bool allowPaidAppDistribution() const { return m_allowPaidAppDistribution; }
    // Always the decimal text of an integer ("45", "-5", "0").
    const QString &maximumRestrictionTime() const { return m_maximumRestrictionTime; }

private:
    bool m_allowLessons = false;
    bool m_allowApplock = false;
    bool m_allowWeblock = false;
    bool m_allowRestrictions = false;
    bool m_allowMessages = false;
    bool m_allowAttentionScreen = false;
    bool m_allowClearPasscode = false;
    bool m_allowAirPlay = false;
    bool m_allowCustomGroups = false;
    bool m_allowPhotoChange = false;
    bool m_allowAppDistribution = false;
    bool m_allowVppAppDistribution = false;
    bool m_allowFreeAppDistribution = false;
    bool m_allowPaidAppDistribution = false;
    QString m_maximumRestrictionTime = QStringLiteral("0");
};
