/*
 * Turns the "teacher" part of the settings reply into a flat set of permission flags and one time
 * limit. The overload for a plain JSON value reduces it to an object and passes it on, so the
 * parsing exists once.
 */
#include "API/Entities/QVSettingsTeacher.h"

#include "API/Entities/QVJsonConversion.h"

std::shared_ptr<QVSettingsTeacher> QVSettingsTeacher::initWithDictionary(const QJsonObject &dictionary)
{
    // Anything but an object under "teacher" leaves every key missing.
    const QJsonObject teacher = dictionary.value(QStringLiteral("teacher")).toObject();
    // Looks up inside "teacher", not in the whole settings object, so a key of the same name at
    // the top level has no effect.
    const auto flag = [&teacher](const char *key) { return QVJson::boolValue(teacher.value(QLatin1String(key))); };

    auto settings = std::make_shared<QVSettingsTeacher>(Private());
    settings->m_allowLessons = flag("allowLessons");
    settings->m_allowApplock = flag("allowAppLock"); // the server's key has a capital L
    settings->m_allowWeblock = flag("allowWeblock");
    settings->m_allowRestrictions = flag("allowRestrictions");
    settings->m_allowMessages = flag("allowMessages");
    settings->m_allowAttentionScreen = flag("allowAttentionScreen");
    settings->m_allowClearPasscode = flag("allowClearPasscode");
    settings->m_allowAirPlay = flag("allowAirPlay");
    settings->m_allowCustomGroups = flag("allowCustomGroups");
    settings->m_allowPhotoChange = flag("allowPhotoChange");
    settings->m_allowAppDistribution = flag("allowAppDistribution");
    settings->m_allowVppAppDistribution = flag("allowVppAppDistribution");
    settings->m_allowFreeAppDistribution = flag("allowFreeAppDistribution");
    settings->m_allowPaidAppDistribution = flag("allowPaidAppDistribution");
    // The number is normalised through an integer and kept as text: 45 becomes "45", and a missing
    // key becomes "0".
    settings->m_maximumRestrictionTime =
        QString::number(QVJson::integerValue(teacher.value(QStringLiteral("maximumRestrictionTime"))));
    return settings;
}

std::shared_ptr<QVSettingsTeacher> QVSettingsTeacher::initWithDictionary(const QJsonValue &dictionary)
{
    // toObject() gives an empty object for a value of another type, which yields the defaults.
    return initWithDictionary(dictionary.toObject());
}
