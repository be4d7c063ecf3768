#include "Entities/Profile/QVProfile.h"

#include "API/Entities/QVJsonConversion.h"

std::shared_ptr<QVProfile> QVProfile::initWithDictionary(const QJsonObject &dictionary)
{
    auto profile = std::make_shared<QVProfile>(Private());
    // 32-bit field: the integer value's low 32 bits.
    profile->m_profileId = qint32(QVJson::integerValue(dictionary.value(QStringLiteral("id"))));
    profile->m_profileIdentifier = dictionary.value(QStringLiteral("identifier"));
    profile->m_profileName = dictionary.value(QStringLiteral("name"));
    profile->m_profileCurrentVersion = dictionary.value(QStringLiteral("version"));
    profile->m_profileInstalledVersion = profile->m_profileCurrentVersion;
    profile->m_profilePlatform = dictionary.value(QStringLiteral("platform"));
    profile->m_profileDescription = dictionary.value(QStringLiteral("description"));
    profile->m_isBusy = QVJson::boolValue(dictionary.value(QStringLiteral("busy")));
    profile->m_status = QVJson::boolValue(dictionary.value(QStringLiteral("installed"))) ? QVCatalogStatusInstalled : QVCatalogStatusAvailable;
    return profile;
}

std::shared_ptr<QVProfile> QVProfile::initWithDictionary(const QJsonValue &dictionary)
{
    // toObject() gives an empty object for any other kind of value, so no check is needed here.
    return initWithDictionary(dictionary.toObject());
}
