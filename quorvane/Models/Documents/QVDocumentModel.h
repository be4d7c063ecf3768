#pragma once

#include "Entities/Document/QVDocument.h"
#include "Entities/User/QVCurrentUser.h"

#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>

// Requests about the catalog's documents and books. No state: any instance serves any call, from any
// thread. Every operation sends one request and calls back once, on the main queue, with the parsed reply
// as it came; on failure it first logs one line with the facade's error dictionary, then calls back with
// false and an undefined value.
class QVDocumentModel {
public:
    using ResultBlock = std::function<void(bool success, const QJsonValue &reply)>;

    QVDocumentModel() = default;

    // GET "selfservice/catalog/<UDID>/documents". Log line on failure: "fetchAllowedDocuments error: %@".
    void fetchAllowedDocuments(const std::shared_ptr<QVCurrentUser> &currentUser, ResultBlock block) const;
    // POST "selfservice/catalog/<UDID>/<action>/<documentId>", no parameters.
    // Log line on failure: "sendDocumentCommand error: %@".
    void sendDocumentCommand(const std::shared_ptr<QVCurrentUser> &currentUser, const QString &action,
                             const std::shared_ptr<QVDocument> &document, ResultBlock block) const;
};
