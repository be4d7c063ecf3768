#include "Models/Profiles/QVProfileModel.h"

#include "API/QVApiRequest.h"
#include "Models/QVModelRequest.h"

namespace {

void run(QVModelRequest::Spec spec, QVProfileModel::ResultBlock block)
{
    auto shared = std::make_shared<QVProfileModel::ResultBlock>(std::move(block));
    QVModelRequest::send(
        spec,
        [shared](const QJsonValue &reply) {
            if (*shared)
                (*shared)(true, reply);
        },
        [shared] {
            if (*shared)
                (*shared)(false, QJsonValue(QJsonValue::Undefined));
        });
}

} // namespace

void QVProfileModel::fetchAllowedProfiles(const std::shared_ptr<QVCurrentUser> &currentUser, ResultBlock block) const
{
    run({QStringLiteral("fetchAllowedProfiles"), QStringLiteral("selfservice/profile/%@"),
         {QVModelRequest::udidOf(currentUser)}, QVApiRequestMethodGET, false},
        std::move(block));
}

void QVProfileModel::sendProfileCommand(const std::shared_ptr<QVCurrentUser> &currentUser, const QString &action,
                                        const std::shared_ptr<QVProfile> &profile, ResultBlock block) const
{
    const qint32 profileId = profile ? profile->profileId() : 0;
    run({QStringLiteral("sendProfileCommand"), QStringLiteral("selfservice/profile/%@/%@/%@"),
         {QVModelRequest::udidOf(currentUser), action, QString::number(profileId)}, QVApiRequestMethodPOST, false},
        std::move(block));
}
