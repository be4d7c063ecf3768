/*
 * Requests the wallpapers for the device of the given user snapshot and passes the reply on
 * unparsed.
 */
#include "Models/Wallpapers/QVWallpaperModel.h"

#include "API/QVApiRequest.h"
#include "Models/QVModelRequest.h"

void QVWallpaperModel::fetchAllowedWallpapers(const std::shared_ptr<QVCurrentUser> &currentUser,
                                              ResultBlock block) const
{
    // The final true turns caching on, so the block may run before this call returns.
    QVModelRequest::sendForReply({QStringLiteral("fetchAllowedWallpapers"),
                                  QStringLiteral("selfservice/catalog/%@/wallpapers"),
                                  {QVModelRequest::udidOf(currentUser)}, QVApiRequestMethodGET, true},
                                 std::move(block));
}
