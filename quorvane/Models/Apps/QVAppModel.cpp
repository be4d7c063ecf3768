/*
 * Turns requests about catalog applications into endpoint paths and hands them to QVModelRequest,
 * which fills, sends and logs them. The list request passes the parsed reply straight on to the
 * caller. The action request uses send() with two callbacks of its own, because it first cuts the
 * reply down to its "UUID" member.
 */
#include "Models/Apps/QVAppModel.h"

#include "API/QVApiRequest.h"
#include "Models/QVModelRequest.h"

#include <QJsonObject>

void QVAppModel::fetchAllowedApps(const std::shared_ptr<QVCurrentUser> &currentUser, ListBlock block) const
{
    QVModelRequest::sendForReply({QStringLiteral("fetchAllowedApps"),
                                  QStringLiteral("selfservice/catalog/%@/apps"),
                                  {QVModelRequest::udidOf(currentUser)}, QVApiRequestMethodGET, false},
                                 std::move(block));
}

void QVAppModel::performAction(const QString &action, const std::shared_ptr<QVCurrentUser> &currentUser,
                               const std::shared_ptr<QVApp> &app, ActionBlock block) const
{
    // The success and the failure callback both need the block, so they share one copy; moved into
    // the first, it would be empty for the second.
    auto shared = std::make_shared<ActionBlock>(std::move(block));
    // Without an app the id is undefined; textOf() makes that "(null)", so the path still has its
    // third value and the request goes out.
    const QJsonValue appId = app ? app->appInternalId() : QJsonValue(QJsonValue::Undefined);
    QVModelRequest::send({QStringLiteral("performAction"), QStringLiteral("selfservice/catalog/%@/%@/%@"),
                          {QVModelRequest::udidOf(currentUser), action, QVModelRequest::textOf(appId)},
                          QVApiRequestMethodPOST, false},
                         [shared](const QJsonValue &reply) {
                             QVText uuid;
                             // A reply that is no object, or has no such member, still counts as a
                             // success; the block then gets true without a UUID.
                             const QJsonValue value = reply.isObject() ? reply.toObject().value(QStringLiteral("UUID"))
                                                                       : QJsonValue(QJsonValue::Undefined);
                             // The type is tested first because textOf() gives text for null as
                             // well ("<null>"), which the caller would take for an identifier.
                             if (value.isString() || value.isDouble())
                                 uuid = QVModelRequest::textOf(value);
                             if (*shared)
                                 (*shared)(true, uuid);
                         },
                         [shared] {
                             if (*shared)
                                 (*shared)(false, std::nullopt);
                         });
}
