#include "Models/Documents/QVDocumentModel.h"

#include "API/QVApiRequest.h"
#include "Models/QVModelRequest.h"

namespace {

void run(QVModelRequest::Spec spec, QVDocumentModel::ResultBlock block)
{
    auto shared = std::make_shared<QVDocumentModel::ResultBlock>(std::move(block));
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

void QVDocumentModel::fetchAllowedDocuments(const std::shared_ptr<QVCurrentUser> &currentUser,
                                            ResultBlock block) const
{
    run({QStringLiteral("fetchAllowedDocuments"), QStringLiteral("selfservice/catalog/%@/documents"),
         {QVModelRequest::udidOf(currentUser)}, QVApiRequestMethodGET, false},
        std::move(block));
}

void QVDocumentModel::sendDocumentCommand(const std::shared_ptr<QVCurrentUser> &currentUser, const QString &action,
                                          const std::shared_ptr<QVDocument> &document, ResultBlock block) const
{
    const qint32 documentId = document ? document->documentId() : 0;
    run({QStringLiteral("sendDocumentCommand"), QStringLiteral("selfservice/catalog/%@/%@/%@"),
         {QVModelRequest::udidOf(currentUser), action, QString::number(documentId)}, QVApiRequestMethodPOST, false},
        std::move(block));
}
