/*
 * Fills in the sign-in fields and fixed options; version "3" without a token makes QVAPI::execute
 * use the manager keyed "3NO".
 */
#include "API/Entities/QVSignInRequest.h"

std::shared_ptr<QVApiRequest> QVMakeSignInRequest(QVariantMap parameters)
{
    return QVApiRequest::build([&](QVApiRequestBuilder &builder) {
        builder.setMethod(QVApiRequestMethodPOST);
        builder.setEndpoint(QStringLiteral("login"));
        builder.setParameters(std::move(parameters));
        builder.setVersion(QStringLiteral("3"));
        builder.setEnableCaching(false);
        builder.setIncludeToken(false);
    });
}
