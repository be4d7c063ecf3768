/*
 * Signs a user in at a school: it gathers the login fields, sends them through QVAPI and turns the
 * reply into a session. The caller gets a status and the session, not the JSON.
 */
#include "Models/User/QVClientModel.h"

#include "API/Entities/QVJsonConversion.h"
#include "API/Entities/QVSignInRequest.h"
#include "API/Entities/QVUserModel.h"
#include "API/QVAPI.h"
#include "API/QVApiRequest.h"
#include "API/QVFoundation.h"
#include "platform/foundation/Log.h"

#include <QJsonObject>

void QVClientModel::authenticateWithCompany(const std::shared_ptr<QVCompany> &company, const QString &username,
                                            const QString &password, AuthenticateBlock block) const
{
    // The school id travels as text, so a call without a school sends "0".
    QVariantMap parameters{{QStringLiteral("email"), username},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("companyId"), QString::number(company ? company->companyId() : 0)}};
    // Read when the request is built; without an identifier the field is left out.
    if (const QVText product = QVFoundation::getApiProductIdentifier())
        parameters.insert(QStringLiteral("product"), *product);

    const auto request = QVMakeSignInRequest(std::move(parameters));
    // Shared by both callbacks, since either one may have to report the outcome.
    auto shared = std::make_shared<AuthenticateBlock>(std::move(block));
    QVAPI::execute(
        request,
        [shared](const QJsonValue &response) {
            const auto session = QVUserModel::sessionFromResponse(response);
            // The school id is read from the top level of the reply and set before the block runs,
            // so the caller receives a session that already carries it.
            session->updateCompanyId(QVJson::integerValue(response.toObject().value(QStringLiteral("company"))));
            if (*shared)
                (*shared)(QVClientModelStatusAuthenticated, session);
        },
        [shared](const QVErrorDictionary &error) {
            platform::log(QStringLiteral("ERror: %1").arg(QVDescribeErrorDictionary(error)));
            // The error itself goes only to the log; the caller learns just the status.
            if (*shared)
                (*shared)(QVClientModelStatusFailed, nullptr);
        });
}
