/*
 * Reads the device owner's permission flags from the nested "client" object through one lenient
 * helper, so a missing key is false and text such as "1" or "yes" is true.
 */
#include "API/Entities/QVSettingsClient.h"

#include "API/Entities/QVJsonConversion.h"

std::shared_ptr<QVSettingsClient> QVSettingsClient::initWithDictionary(const QJsonObject &dictionary)
{
    // Anything but an object under "client" leaves every key missing.
    const QJsonObject client = dictionary.value(QStringLiteral("client")).toObject();
    const auto flag = [&client](const char *key) { return QVJson::boolValue(client.value(QLatin1String(key))); };

    auto settings = std::make_shared<QVSettingsClient>(Private());
    settings->m_allowDeviceRefresh = flag("allowDeviceRefresh");
    settings->m_allowStrayhold = flag("allowStrayhold");
    settings->m_allowClearPasscode = flag("allowClearPasscode");
    settings->m_allowClearActivationLock = flag("allowClearActivationLock");
    settings->m_allowEraseDevice = flag("allowEraseDevice");
    settings->m_allowLogoff = flag("allowLogoff");
    settings->m_allowOSUpdate = flag("allowOSUpdates"); // the server's key has a final s
    settings->m_hideOtherDevices = flag("hideOtherDevices");
    return settings;
}

std::shared_ptr<QVSettingsClient> QVSettingsClient::initWithDictionary(const QJsonValue &dictionary)
{
    // toObject() yields an empty object for any other kind, which leaves all flags false.
    return initWithDictionary(dictionary.toObject());
}

bool QVSettingsClient::somethingEnabled() const
{
    // m_hideOtherDevices is left out, so on its own it leaves the result false. A new allow flag
    // has to be added here as well as in initWithDictionary.
    return m_allowDeviceRefresh || m_allowStrayhold || m_allowClearPasscode || m_allowClearActivationLock
        || m_allowEraseDevice || m_allowLogoff || m_allowOSUpdate;
}
