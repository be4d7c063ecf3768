/*
 * Builds the two document requests and leaves sending, failure logging and the callback to
 * QVModelRequest::sendForReply(). The reply is not interpreted here, so callers parse it
 * themselves.
 */
#include "Models/Documents/QVDocumentModel.h"

#include "API/QVApiRequest.h"
#include "Models/QVModelRequest.h"

void QVDocumentModel::fetchAllowedDocuments(const std::shared_ptr<QVCurrentUser> &currentUser,
                                            ResultBlock block) const
{
    QVModelRequest::sendForReply({QStringLiteral("fetchAllowedDocuments"),
                                  QStringLiteral("selfservice/catalog/%@/documents"),
                                  {QVModelRequest::udidOf(currentUser)}, QVApiRequestMethodGET, false},
                                 std::move(block));
}

void QVDocumentModel::sendDocumentCommand(const std::shared_ptr<QVCurrentUser> &currentUser, const QString &action,
                                          const std::shared_ptr<QVDocument> &document, ResultBlock block) const
{
    // A missing document becomes id 0 and does not stop the call: the path then ends in "/0".
    const qint32 documentId = document ? document->documentId() : 0;
    // The values fill the "%@" marks from left to right, so UDID, action and id must keep this
    // order.
    QVModelRequest::sendForReply({QStringLiteral("sendDocumentCommand"),
                                  QStringLiteral("selfservice/catalog/%@/%@/%@"),
                                  {QVModelRequest::udidOf(currentUser), action, QString::number(documentId)},
                                  QVApiRequestMethodPOST, false},
                                 std::move(block));
}
