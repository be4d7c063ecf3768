#include "API/Entities/QVDevice.h"

#include "API/Entities/QVJsonConversion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Archive keys, shared by encodeWithCoder() and initWithCoder(). A new archived field needs a key
// here and a line in both methods, and a renamed key makes existing archives lose that field.
const QString kUDID = QStringLiteral("UDID");
const QString kSerialNumber = QStringLiteral("serialNumber");
const QString kName = QStringLiteral("name");
const QString kOsType = QStringLiteral("osType");
const QString kOsMajorVersion = QStringLiteral("osMajorVersion");
const QString kOsVersion = QStringLiteral("osVersion");
const QString kModelIdentifier = QStringLiteral("modelIdentifier");
const QString kModelName = QStringLiteral("modelName");
const QString kStrayholdEnabled = QStringLiteral("strayholdEnabled");
const QString kIsShared = QStringLiteral("isShared");
const QString kBatteryPercentage = QStringLiteral("batteryPercentage");
const QString kStoragePercentage = QStringLiteral("storagePercentage");

// An inner object; absent, null or of another kind reads as an empty one.
QJsonObject innerObject(const QJsonObject &dictionary, const QString &key)
{
    return dictionary.value(key).toObject();
}

QString imagePart(const QJsonValue &value)
{
    return QVJson::displayText(value);
}

float decodedFloat(const platform::KeyedUnarchiver &coder, const QString &key)
{
    // Straight from the archive's double: a JSON value cannot hold the infinities an archive may.
    const double value = coder.decodeDouble(key).value_or(0.0);
    // NaN compares false with everything, so the range test below would not catch it.
    if (std::isnan(value))
        return std::numeric_limits<float>::quiet_NaN();
    // Converting a double beyond the float range is undefined in C++, so the infinity is chosen by
    // hand. The largest float is about 3.4e38: 1e39 gives plus infinity and -1e39 gives minus
    // infinity.
    if (std::fabs(value) > double(std::numeric_limits<float>::max()))
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return float(value);
}

} // namespace

const QString &QVDevice::className()
{
    static const QString name = QStringLiteral("QVDevice");
    return name;
}

std::shared_ptr<QVDevice> QVDevice::initWithDictionary(const QJsonObject &dictionary)
{
    auto device = std::make_shared<QVDevice>(Private());
    device->m_UDID = dictionary.value(QStringLiteral("UDID"));
    device->m_serialNumber = dictionary.value(QStringLiteral("serialNumber"));
    device->m_name = dictionary.value(QStringLiteral("name"));

    // A missing "operatingSystem" reads as an empty object, so the lookups below need no checks of
    // their own and the type and version stay undefined.
    const QJsonObject os = innerObject(dictionary, QStringLiteral("operatingSystem"));
    device->m_osType = os.value(QStringLiteral("type"));
    device->m_osVersion = os.value(QStringLiteral("string"));
    // Unlike the other text fields, the major version is converted when it is read, not kept as
    // the server sent it.
    device->m_osMajorVersion = QVJson::decimalText(os.value(QStringLiteral("major")));

    const QJsonObject model = innerObject(dictionary, QStringLiteral("model"));
    device->m_modelName = model.value(QStringLiteral("name"));
    device->m_modelIdentifier = model.value(QStringLiteral("product"));

    device->m_strayholdEnabled = QVJson::boolValue(dictionary.value(QStringLiteral("strayholdEnabled")));
    device->m_isShared = QVJson::boolValue(dictionary.value(QStringLiteral("isShared")));
    device->m_batteryPercentage = QVJson::floatValue(dictionary.value(QStringLiteral("batteryPercentage")));
    device->m_storagePercentage = QVJson::floatValue(dictionary.value(QStringLiteral("storagePercentage")));
    device->m_lastOnline = QVJson::doubleValue(dictionary.value(QStringLiteral("lastOnline")));

    const QJsonObject capabilities = innerObject(dictionary, QStringLiteral("capabilities"));
    device->m_supportsStrayhold = QVJson::boolValue(capabilities.value(QStringLiteral("strayhold")));

    const QString lastManagedUserKey = QStringLiteral("lastManagedUser");
    // The last user is kept for shared devices only, so m_isShared must be set before this test.
    // For other devices the field stays undefined even when the server sends a user.
    if (device->m_isShared && dictionary.contains(lastManagedUserKey))
        device->m_lastManagedUser = dictionary.value(lastManagedUserKey);
    return device;
}

std::shared_ptr<QVDevice> QVDevice::initWithCoder(const platform::KeyedUnarchiver &coder)
{
    if (!isArchiveOf(coder))
        return nullptr;
    auto device = std::make_shared<QVDevice>(Private());
    device->m_UDID = QVJson::decodeText(coder, kUDID);
    device->m_serialNumber = QVJson::decodeText(coder, kSerialNumber);
    device->m_name = QVJson::decodeText(coder, kName);
    device->m_osType = QVJson::decodeText(coder, kOsType);
    device->m_osMajorVersion = QVJson::decodeText(coder, kOsMajorVersion);
    device->m_osVersion = QVJson::decodeText(coder, kOsVersion);
    device->m_modelIdentifier = QVJson::decodeText(coder, kModelIdentifier);
    device->m_modelName = QVJson::decodeText(coder, kModelName);
    device->m_strayholdEnabled = coder.decodeBool(kStrayholdEnabled).value_or(false);
    device->m_isShared = coder.decodeBool(kIsShared).value_or(false);
    device->m_batteryPercentage = decodedFloat(coder, kBatteryPercentage);
    device->m_storagePercentage = decodedFloat(coder, kStoragePercentage);
    return device;
}

void QVDevice::encodeWithCoder(platform::KeyedArchiver &coder) const
{
    coder.encodeJson(kUDID, m_UDID);
    coder.encodeJson(kSerialNumber, m_serialNumber);
    coder.encodeJson(kName, m_name);
    coder.encodeJson(kOsType, m_osType);
    coder.encodeJson(kOsMajorVersion, m_osMajorVersion);
    coder.encodeJson(kOsVersion, m_osVersion);
    coder.encodeJson(kModelIdentifier, m_modelIdentifier);
    coder.encodeJson(kModelName, m_modelName);
    coder.encodeBool(kStrayholdEnabled, m_strayholdEnabled);
    coder.encodeBool(kIsShared, m_isShared);
    // Every float fits exactly in a double, so decodedFloat() gets back the value that was stored,
    // infinities included.
    coder.encodeDouble(kBatteryPercentage, double(m_batteryPercentage));
    coder.encodeDouble(kStoragePercentage, double(m_storagePercentage));
}

std::optional<QDateTime> QVDevice::lastOnline() const
{
    if (!m_lastOnline)
        return std::nullopt;
    // QDateTime holds roughly ±292 million years in milliseconds; clamp beyond that.
    constexpr double kLimitMs = 9.0e18;
    // Seconds become whole milliseconds by rounding, not truncation: 1.5 gives 1500, and 0.0006
    // gives 1 instead of 0.
    double ms = std::round(*m_lastOnline * 1000.0);
    // std::clamp() would hand NaN through, and converting NaN to qint64 is undefined, so it
    // becomes 0, the 1970 instant.
    if (std::isnan(ms))
        ms = 0;
    // The largest qint64 is about 9.22e18, so after the clamp the conversion below cannot
    // overflow. An infinite time ends up at one of the two limits.
    ms = std::clamp(ms, -kLimitMs, kLimitMs);
    return QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
}

QString QVDevice::getImageName() const
{
    // Parts that read "Pad7", "OS" and "15" give "pad7-os15". The major version is not
    // lower-cased.
    return QStringLiteral("%1-%2%3").arg(imagePart(m_modelIdentifier).toLower(), imagePart(m_osType).toLower(),
                                         imagePart(m_osMajorVersion));
}

QString QVDevice::description() const
{
    // Each half is filled by its own arg() call before the two are joined. Device text that
    // contains "%1" is therefore not taken for a marker of the second half, whose numbering starts
    // again at 1. The percentages are written with six decimals, so 0.5 appears as 0.500000.
    return QStringLiteral("<%1: %2, UDID: %3, serialNumber: %4, name: %5, osVersion: %6, model: %7 (%8), strayhold: %9, ")
               .arg(className(), QVJson::pointerText(this), QVJson::debugText(m_UDID),
                    QVJson::debugText(m_serialNumber), QVJson::debugText(m_name), QVJson::debugText(m_osVersion),
                    QVJson::debugText(m_modelName), QVJson::debugText(m_modelIdentifier),
                    m_strayholdEnabled ? QStringLiteral("enabled") : QStringLiteral("disabled"))
        + QStringLiteral("isShared: %1, batteryPercentage: %2, storagePercentage: %3>")
              .arg(m_isShared ? QStringLiteral("YES") : QStringLiteral("NO"),
                   QString::number(double(m_batteryPercentage), 'f', 6),
                   QString::number(double(m_storagePercentage), 'f', 6));
}
