/*
 * Reads this machine's platform UUID and compares it with the devices of a list, storing the UUID
 * on a match.
 */
#include "Helpers/QVCurrentDeviceHelper.h"

#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/system/PlatformExpert.h"

QVText QVCurrentDeviceHelper::getCurrentDeviceUdid() const
{
    const QString uuid = platform::PlatformExpert::platformUuid();
    if (uuid.isNull())
        return std::nullopt;
    return uuid;
}

bool QVCurrentDeviceHelper::isDeviceEnrolled(const QVDeviceList &devices) const
{
    if (devices.isEmpty())
        return false;
    bool enrolled = false;
    for (const std::shared_ptr<QVDevice> &device : devices) {
        // The UDID is a JSON value; one that is not text is skipped here, before toString() could
        // turn it into an empty string.
        if (!device || !device->UDID().isString())
            continue;
        const QVText uuid = getCurrentDeviceUdid();
        if (!uuid || device->UDID().toString() != *uuid)
            continue;
        QVUserDefaultsHelper().setDeviceUdid(getCurrentDeviceUdid());
        enrolled = true;
    }
    return enrolled;
}
