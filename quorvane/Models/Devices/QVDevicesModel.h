#pragma once

#include "API/Entities/QVDevice.h"

#include <functional>
#include <optional>

// The request for the signed-in user's devices. No state; callable from any thread.
class QVDevicesModel {
public:
    // One device per element of the reply array, in reply order; nothing on failure.
    using DevicesBlock = std::function<void(bool success, const std::optional<QVDeviceList> &devices)>;

    QVDevicesModel() = default;

    // GET "selfservice/devices"; calls back once on the main queue. A successful reply that is no array
    // gives an empty list; an element that is no object gives a device without fields. Log line on
    // failure: "Get devices with block error: %@", then (false, nothing).
    void getDevicesWithBlock(DevicesBlock block) const;
};
