#pragma once

#include "API/Entities/QVDevice.h"
#include "API/QVTypes.h"

// This machine's platform UUID, and whether a device list of the user holds it. No state.
class QVCurrentDeviceHelper {
public:
    QVCurrentDeviceHelper() = default;

    // Read anew at every call; nothing when it cannot be read.
    QVText getCurrentDeviceUdid() const;

    // True when at least one device's UDID is this machine's platform UUID (exact, case-sensitive string
    // equality). Every device is looked at, and each match stores the UUID as "UDID" (so a list with two
    // matches writes it twice) before the answer is given. An empty list, devices without a UDID and a
    // machine whose UUID cannot be read never match.
    bool isDeviceEnrolled(const QVDeviceList &devices) const;
};
