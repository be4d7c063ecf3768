/*
 * Fetches the device list and turns the JSON array into QVDevice objects inside the success
 * callback, so that the caller's block never handles raw JSON.
 */
#include "Models/Devices/QVDevicesModel.h"

#include "Models/QVModelRequest.h"

#include <QJsonArray>

void QVDevicesModel::getDevicesWithBlock(DevicesBlock block) const
{
    auto shared = std::make_shared<DevicesBlock>(std::move(block));
    // The path has no "%@", so the value list must stay empty: format() refuses a count that
    // differs.
    QVModelRequest::send({QStringLiteral("Get devices with block"), QStringLiteral("selfservice/devices"), {},
                          std::nullopt, false},
                         [shared](const QJsonValue &reply) {
                             QVDeviceList devices;
                             if (reply.isArray()) {
                                 const QJsonArray list = reply.toArray();
                                 devices.reserve(list.size());
                                 // toObject() gives an empty object for an element of another
                                 // type, so each element yields one entry and positions match the
                                 // reply.
                                 for (const QJsonValue &element : list)
                                     devices.append(QVDevice::initWithDictionary(element.toObject()));
                             }
                             if (*shared)
                                 (*shared)(true, devices);
                         },
                         [shared] {
                             if (*shared)
                                 (*shared)(false, std::nullopt);
                         });
}
