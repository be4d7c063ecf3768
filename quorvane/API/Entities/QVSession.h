#pragma once

#include "API/Entities/QVDevice.h"
#include "API/Entities/QVUser.h"
#include "API/Entities/QVKeyedArchiving.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>
#include <optional>

// What a sign-in yields: the account token, the user, the school's number and the session's devices.
// The token is a secret: no debug text holds it.
class QVSession : public std::enable_shared_from_this<QVSession>, public QVKeyedArchiving<QVSession> {
    struct Private {
        explicit Private() = default;
    };

public:
    // companyId 0, no UDID and no device, an empty list of owned devices.
    static std::shared_ptr<QVSession> initWithToken(const QJsonValue &token, std::shared_ptr<QVUser> user);
    // From a flat managed configuration dictionary. Refuses with platform::Exception named
    // "NSInvalidArgumentException": "'token' missing" without a key "token", then
    // "Incomplete user configuration" without a key "id" (a null counts as present).
    static std::shared_ptr<QVSession> initWithManagedConfiguration(const QJsonObject &configuration);

    // Keyed archiving of "token", "user" and "UDID". A decoded session has companyId 0, no device and no
    // list of owned devices (not even an empty one). initWithCoder returns nullptr for an archive of
    // another class.
    static std::shared_ptr<QVSession> initWithCoder(const platform::KeyedUnarchiver &coder);
    void encodeWithCoder(platform::KeyedArchiver &coder) const;

    static const QString &className();
    // Stands for the token in the debug text.
    static const QString &tokenMask();

    explicit QVSession(Private) {}

    // Each mutator returns this session so that calls can be chained.
    std::shared_ptr<QVSession> updateUser(std::shared_ptr<QVUser> user);
    std::shared_ptr<QVSession> updateToken(const QJsonValue &token);
    // Sets UDID from the device (nothing for no device), then the device.
    std::shared_ptr<QVSession> updateDevice(std::shared_ptr<QVDevice> device);
    std::shared_ptr<QVSession> updateOwnedDevices(std::optional<QVDeviceList> ownedDevices);
    std::shared_ptr<QVSession> updateCompanyId(qint64 companyId);

    QString description() const;

    const QJsonValue &token() const { return m_token; }
    const std::shared_ptr<QVUser> &user() const { return m_user; }
    qint64 companyId() const { return m_companyId; }
    const QJsonValue &UDID() const { return m_UDID; }
    const std::shared_ptr<QVDevice> &device() const { return m_device; }
    const std::optional<QVDeviceList> &ownedDevices() const { return m_ownedDevices; }
    bool isConfiguredUsingManagedConfiguration() const { return m_isConfiguredUsingManagedConfiguration; }

private:
    QJsonValue m_token{QJsonValue::Undefined};
    std::shared_ptr<QVUser> m_user;
    qint64 m_companyId = 0;
    QJsonValue m_UDID{QJsonValue::Undefined};
    std::shared_ptr<QVDevice> m_device;
    std::optional<QVDeviceList> m_ownedDevices;
    bool m_isConfiguredUsingManagedConfiguration = false;
};
