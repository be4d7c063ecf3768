#pragma once

#include "API/QVTypes.h"
#include "Entities/App/QVApp.h"
#include "Entities/User/QVCurrentUser.h"

#include <QJsonValue>
#include <functional>
#include <memory>

// Requests about the catalog's applications. No state: any instance serves any call, from any thread.
// Every operation sends one request and calls back once, on the main queue; on failure it first logs one
// line with the facade's error dictionary, then calls back with false and nothing.
class QVAppModel {
public:
    // The parsed reply as it came (the list is an array); undefined on failure.
    using ListBlock = std::function<void(bool success, const QJsonValue &reply)>;
    // The reply's "UUID" member (a number as its decimal text); nothing when it has none or on failure.
    using ActionBlock = std::function<void(bool success, const QVText &uuid)>;

    QVAppModel() = default;

    // GET "selfservice/catalog/<UDID>/apps". Log line on failure: "fetchAllowedApps error: %@".
    void fetchAllowedApps(const std::shared_ptr<QVCurrentUser> &currentUser, ListBlock block) const;
    // POST "selfservice/catalog/<UDID>/<action>/<appInternalId>", no parameters.
    // Log line on failure: "performAction error: %@".
    void performAction(const QString &action, const std::shared_ptr<QVCurrentUser> &currentUser,
                       const std::shared_ptr<QVApp> &app, ActionBlock block) const;
};
