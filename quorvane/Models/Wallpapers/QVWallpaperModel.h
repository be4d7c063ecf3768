#pragma once

#include "Entities/User/QVCurrentUser.h"

#include <QJsonValue>
#include <functional>
#include <memory>

// The request for the wallpapers offered to this device. No state; callable from any thread.
class QVWallpaperModel {
public:
    using ResultBlock = std::function<void(bool success, const QJsonValue &reply)>;

    QVWallpaperModel() = default;

    // GET "selfservice/catalog/<UDID>/wallpapers" through the 30 s response cache: a live cached reply calls
    // back at once, inside this call, on the calling thread, and sends nothing; otherwise the callback runs
    // on the main queue. Log line on failure: "fetchAllowedWallpapers error: %@", then (false, undefined).
    void fetchAllowedWallpapers(const std::shared_ptr<QVCurrentUser> &currentUser, ResultBlock block) const;
};
