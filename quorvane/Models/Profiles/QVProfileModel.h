#pragma once

#include "Entities/Profile/QVProfile.h"
#include "Entities/User/QVCurrentUser.h"

#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>

// Requests about the catalog's configuration profiles. No state: any instance serves any call, from any
// thread. Every operation sends one request and calls back once, on the main queue, with the parsed reply
// as it came; on failure it first logs one line with the facade's error dictionary, then calls back with
// false and an undefined value.
class QVProfileModel {
public:
    using ResultBlock = std::function<void(bool success, const QJsonValue &reply)>;

    QVProfileModel() = default;

    // GET "selfservice/profile/<UDID>". Log line on failure: "fetchAllowedProfiles error: %@".
    void fetchAllowedProfiles(const std::shared_ptr<QVCurrentUser> &currentUser, ResultBlock block) const;
    // POST "selfservice/profile/<UDID>/<action>/<profileId>", no parameters.
    // Log line on failure: "sendProfileCommand error: %@".
    void sendProfileCommand(const std::shared_ptr<QVCurrentUser> &currentUser, const QString &action,
                            const std::shared_ptr<QVProfile> &profile, ResultBlock block) const;
};
