#include "Models/Wallpapers/QVWallpaperModel.h"

#include "API/QVApiRequest.h"
#include "Models/QVModelRequest.h"

void QVWallpaperModel::fetchAllowedWallpapers(const std::shared_ptr<QVCurrentUser> &currentUser,
                                              ResultBlock block) const
{
    auto shared = std::make_shared<ResultBlock>(std::move(block));
    QVModelRequest::send({QStringLiteral("fetchAllowedWallpapers"), QStringLiteral("selfservice/catalog/%@/wallpapers"),
                          {QVModelRequest::udidOf(currentUser)}, QVApiRequestMethodGET, true},
                         [shared](const QJsonValue &reply) {
                             if (*shared)
                                 (*shared)(true, reply);
                         },
                         [shared] {
                             if (*shared)
                                 (*shared)(false, QJsonValue(QJsonValue::Undefined));
                         });
}
