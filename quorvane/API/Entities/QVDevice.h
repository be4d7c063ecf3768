#pragma once

#include "API/Entities/QVKeyedArchiving.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

// One managed device as the management server describes it. Text fields keep their JSON value
// (undefined = nothing, null = the null marker, other kinds unconverted).
class QVDevice : public std::enable_shared_from_this<QVDevice>, public QVKeyedArchiving<QVDevice> {
    struct Private {
        explicit Private() = default;
    };

public:
    // Never fails: missing keys, nulls and inner objects of the wrong kind leave fields at nothing,
    // false, 0 or the 1970 instant.
    static std::shared_ptr<QVDevice> initWithDictionary(const QJsonObject &dictionary);

    // Keyed archiving of twelve fields; the last user, the last-online date and the capability flags
    // are not archived. initWithCoder returns nullptr for an archive of another class.
    static std::shared_ptr<QVDevice> initWithCoder(const platform::KeyedUnarchiver &coder);
    void encodeWithCoder(platform::KeyedArchiver &coder) const;

    static const QString &className();

    explicit QVDevice(Private) {}

    // "<model identifier>-<system type><major version>", identifier and type lower-cased.
    QString getImageName() const;
    QString description() const;

    const QJsonValue &UDID() const { return m_UDID; }
    const QJsonValue &serialNumber() const { return m_serialNumber; }
    const QJsonValue &name() const { return m_name; }
    const QJsonValue &osType() const { return m_osType; }
    const QJsonValue &osVersion() const { return m_osVersion; }
    const QJsonValue &osMajorVersion() const { return m_osMajorVersion; }
    const QJsonValue &modelIdentifier() const { return m_modelIdentifier; }
    const QJsonValue &modelName() const { return m_modelName; }
    const QJsonValue &lastManagedUser() const { return m_lastManagedUser; }
    float batteryPercentage() const { return m_batteryPercentage; }
    float storagePercentage() const { return m_storagePercentage; }
    bool strayholdEnabled() const { return m_strayholdEnabled; }
    bool isShared() const { return m_isShared; }
    // Seconds since 1970-01-01 00:00:00 UTC; nothing for a decoded device.
    std::optional<double> lastOnlineTimeInterval() const { return m_lastOnline; }
    // The same instant as a UTC date (millisecond precision, clamped to the dates Qt can hold).
    std::optional<QDateTime> lastOnline() const;
    bool supportsStrayhold() const { return m_supportsStrayhold; }
    bool supportsStrayholdSound() const { return m_supportsStrayholdSound; }

private:
    QJsonValue m_UDID{QJsonValue::Undefined};
    QJsonValue m_serialNumber{QJsonValue::Undefined};
    QJsonValue m_name{QJsonValue::Undefined};
    QJsonValue m_osType{QJsonValue::Undefined};
    QJsonValue m_osVersion{QJsonValue::Undefined};
    QJsonValue m_osMajorVersion{QJsonValue::Undefined};
    QJsonValue m_modelIdentifier{QJsonValue::Undefined};
    QJsonValue m_modelName{QJsonValue::Undefined};
    QJsonValue m_lastManagedUser{QJsonValue::Undefined};
    float m_batteryPercentage = 0;
    float m_storagePercentage = 0;
    bool m_strayholdEnabled = false;
    bool m_isShared = false;
    std::optional<double> m_lastOnline;
    bool m_supportsStrayhold = false;
    bool m_supportsStrayholdSound = false;
};

using QVDeviceList = QList<std::shared_ptr<QVDevice>>;
