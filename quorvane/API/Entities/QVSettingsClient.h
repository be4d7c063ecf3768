#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <memory>

// What the signed-in user may do as the owner of a device, read from the "client" object of the
// server's settings object. Immutable once made.
class QVSettingsClient {
    struct Private {
        explicit Private() = default;
    };

public:
    // Takes the whole settings object (not its "client" object). Never fails: a missing, null or
    // non-object "client", a missing key or a null gives false. A value that is no object counts as no
    // dictionary at all.
    static std::shared_ptr<QVSettingsClient> initWithDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVSettingsClient> initWithDictionary(const QJsonValue &dictionary);

    explicit QVSettingsClient(Private) {}

    // Whether any device-owner action is allowed; hideOtherDevices is a display option and does not count.
    bool somethingEnabled() const;

    bool allowDeviceRefresh() const { return m_allowDeviceRefresh; }
    bool allowStrayhold() const { return m_allowStrayhold; }
    bool allowClearPasscode() const { return m_allowClearPasscode; }
    bool allowClearActivationLock() const { return m_allowClearActivationLock; }
    bool allowEraseDevice() const { return m_allowEraseDevice; }
    bool allowLogoff() const { return m_allowLogoff; }
    bool allowOSUpdate() const { return m_allowOSUpdate; } // from "allowOSUpdates"
    bool hideOtherDevices() const { return m_hideOtherDevices; }

private:
    bool m_allowDeviceRefresh = false;
    bool m_allowStrayhold = false;
    bool m_allowClearPasscode = false;
    bool m_allowClearActivationLock = false;
    bool m_allowEraseDevice = false;
    bool m_allowLogoff = false;
    bool m_allowOSUpdate = false;
    bool m_hideOtherDevices = false;
};
