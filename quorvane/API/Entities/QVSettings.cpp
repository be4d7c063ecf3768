/*
 * Reads the demonstration flag itself and gives the client and teacher parts the same whole
 * dictionary.
 */
#include "API/Entities/QVSettings.h"

#include "API/Entities/QVJsonConversion.h"

std::shared_ptr<QVSettings> QVSettings::initWithDictionary(const QJsonObject &dictionary)
{
    auto settings = std::make_shared<QVSettings>(Private());
    settings->m_isDemoKit = QVJson::boolValue(dictionary.value(QStringLiteral("isDemoKit")));
    settings->m_client = QVSettingsClient::initWithDictionary(dictionary);
    settings->m_teacher = QVSettingsTeacher::initWithDictionary(dictionary);
    return settings;
}

std::shared_ptr<QVSettings> QVSettings::initWithDictionary(const QJsonValue &dictionary)
{
    // Anything but an object becomes an empty one, so the flag reads false.
    return initWithDictionary(dictionary.toObject());
}
