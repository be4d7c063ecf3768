/*
 * Builds the two profile requests on one common path, "selfservice/profile/<UDID>"; a command
 * appends its action and the profile id to it. QVModelRequest::sendForReply() does the rest and
 * hands the reply on unparsed.
 */
#include "Models/Profiles/QVProfileModel.h"

#include "API/QVApiRequest.h"
#include "Models/QVModelRequest.h"

void QVProfileModel::fetchAllowedProfiles(const std::shared_ptr<QVCurrentUser> &currentUser, ResultBlock block) const
{
    QVModelRequest::sendForReply({QStringLiteral("fetchAllowedProfiles"),
                                  QStringLiteral("selfservice/profile/%@"),
                                  {QVModelRequest::udidOf(currentUser)}, QVApiRequestMethodGET, false},
                                 std::move(block));
}

void QVProfileModel::sendProfileCommand(const std::shared_ptr<QVCurrentUser> &currentUser, const QString &action,
                                        const std::shared_ptr<QVProfile> &profile, ResultBlock block) const
{
    // As with a document command, no profile means id 0, and the request is still sent.
    const qint32 profileId = profile ? profile->profileId() : 0;
    // Three marks need exactly three values; with any other count the call fails before a request
    // is sent.
    QVModelRequest::sendForReply({QStringLiteral("sendProfileCommand"),
                                  QStringLiteral("selfservice/profile/%@/%@/%@"),
                                  {QVModelRequest::udidOf(currentUser), action, QString::number(profileId)},
                                  QVApiRequestMethodPOST, false},
                                 std::move(block));
}
