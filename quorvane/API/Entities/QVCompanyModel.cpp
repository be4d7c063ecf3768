/*
 * Searches the server for schools by text and hands the result to a callback.
 * getCompaniesWithFilter() builds the request and gives it to QVAPI::execute(); a reply is turned
 * into records by companiesFromResponse(), while an error is logged and reported without a list.
 */
#include "API/Entities/QVCompanyModel.h"

#include "API/QVAPI.h"
#include "API/QVApiRequest.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"

#include <QJsonArray>
#include <QJsonObject>

std::shared_ptr<QVCompanyModel> QVCompanyModel::getInstance()
{
    // C++ initialises a local static once, even when several threads make the first call together.
    static const auto instance = std::make_shared<QVCompanyModel>();
    return instance;
}

QVCompanyList QVCompanyModel::companiesFromResponse(const QJsonValue &response)
{
    QVCompanyList companies;
    const QJsonValue result = response.toObject().value(QStringLiteral("result"));
    if (!result.isArray())
        return companies;
    const QJsonArray entries = result.toArray();
    companies.reserve(entries.size());
    for (const QJsonValue &entry : entries) {
        // The try block sits inside the loop so that one bad entry does not cost the rest: of
        // three entries where the second has no "id", two schools remain.
        try {
            companies.append(QVCompany::initWithDictionary(entry));
        } catch (const platform::Exception &) {
            // An entry that is no school (no "id", no object, ...) is left out.
        }
    }
    return companies;
}

void QVCompanyModel::getCompaniesWithFilter(const QString &filter, CompaniesBlock block) const
{
    const auto request = QVApiRequest::build([&](QVApiRequestBuilder &builder) {
        builder.setMethod(QVApiRequestMethodPOST);
        builder.setEndpoint(QStringLiteral("login/companies"));
        builder.setParameters(QVariantMap{{QStringLiteral("filter"), filter}});
        builder.setVersion(QStringLiteral("3"));
        builder.setEnableCaching(false);
        builder.setIncludeToken(false);
    });
    // The two handlers share the block: exactly one of them runs.
    auto shared = std::make_shared<CompaniesBlock>(std::move(block));
    QVAPI::execute(
        request,
        [shared](const QJsonValue &response) {
            // A reply without a readable school still counts as success, with an empty list.
            if (*shared)
                (*shared)(true, companiesFromResponse(response));
        },
        [shared](const QVErrorDictionary &error) {
            platform::log(QStringLiteral("Got error: %1").arg(QVDescribeErrorDictionary(error)));
            if (*shared)
                (*shared)(false, std::nullopt);
        });
}
