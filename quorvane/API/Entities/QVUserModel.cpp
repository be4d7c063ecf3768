/*
 * Signs a user in by one of two routes that share the same request and reply handling. The company
 * route adds a school id to the parameters and takes the session's id from the reply; the domain
 * route first points the current configuration at the instance's host. Both then pass through
 * send(), which turns the reply into a session and calls the caller's block. A refused domain goes
 * straight to failed(), the same path a network error takes.
 */
#include "API/Entities/QVUserModel.h"

#include "API/Entities/QVJsonConversion.h"
#include "API/Entities/QVSignInRequest.h"
#include "API/QVAPI.h"
#include "API/QVApiRequest.h"
#include "API/QVFoundation.h"
#include "BuildSettings.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/net/NetError.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace {

QVariantMap signInParameters(const QString &username, const QString &password)
{
    return QVariantMap{{QStringLiteral("product"), QStringLiteral("selfservice")},
                       {QStringLiteral("email"), username},
                       {QStringLiteral("password"), password}};
}

std::optional<QVariantMap> responseDictionary(const QJsonValue &response)
{
    // Keeps "no object" apart from an empty one: {} gives an empty map, while a list or nothing
    // gives no value.
    if (!response.isObject())
        return std::nullopt;
    return response.toObject().toVariantMap();
}

void failed(const std::shared_ptr<QVUserModel::AuthenticateBlock> &block, const QVErrorDictionary &error)
{
    platform::log(QStringLiteral("ERror: %1").arg(QVDescribeErrorDictionary(error)));
    // The error dictionary travels in the response argument, so a caller must tell failure by the
    // null session, not by a missing response.
    if (*block)
        (*block)(error, nullptr);
}

void send(const std::shared_ptr<QVApiRequest> &request, QVUserModel::AuthenticateBlock block, bool takeCompanyId)
{
    // Success and failure handlers both need the block, so they share one copy of it.
    auto shared = std::make_shared<QVUserModel::AuthenticateBlock>(std::move(block));
    QVAPI::execute(
        request,
        [shared, takeCompanyId](const QJsonValue &response) {
            const auto session = QVUserModel::sessionFromResponse(response);
            // Set before the block runs, so the caller never sees the session without the school
            // id from the reply.
            if (takeCompanyId)
                session->updateCompanyId(QVJson::integerValue(response.toObject().value(QStringLiteral("company"))));
            if (*shared)
                (*shared)(responseDictionary(response), session);
        },
        [shared](const QVErrorDictionary &error) { failed(shared, error); });
}

} // namespace

std::shared_ptr<QVUserModel> QVUserModel::getInstance()
{
    // Initialisation of a local static is thread-safe, so concurrent first calls get the same
    // instance.
    static const auto instance = std::make_shared<QVUserModel>();
    return instance;
}

std::shared_ptr<QVSession> QVUserModel::sessionFromResponse(const QJsonValue &response)
{
    const QJsonObject reply = response.toObject();
    const auto user = QVUser::initWithDictionary(reply.value(QStringLiteral("authenticatedAs")));
    return QVSession::initWithToken(reply.value(QStringLiteral("token")), user);
}

QUrl QVUserModel::instanceBaseUrl(const QString &domain)
{
    // The domain must stay one label of the host: anything that could end the host early ("/", "?", "#",
    // "@", ":") or add labels would send the API credentials elsewhere.
    static const QRegularExpression label(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?")));
    const QString ascii = QString::fromLatin1(QUrl::toAce(domain, QUrl::AceProcessingOption::IgnoreIDNWhitelist));
    // An empty result means the name could not be converted. The pattern allows one end character,
    // up to 61 inner ones and another end character, so 63 at most, the DNS limit for a label;
    // "a.b", "a/b" and "-a" are refused.
    if (ascii.isEmpty() || !label.match(ascii).hasMatch())
        return {};
    QString pattern = QString::fromUtf8(buildsettings::instanceHostPattern);
    const QUrl url(pattern.replace(QStringLiteral("%@"), ascii.toLower()), QUrl::StrictMode);
    // Checks the finished URL as well, since the pattern text also shapes the host. QUrl
    // lowercases hosts, so "School1" has to be compared as "school1".
    if (!url.isValid() || url.host().section(u'.', 0, 0) != ascii.toLower())
        return {};
    return url;
}

void QVUserModel::authenticateWithCompany(const std::shared_ptr<QVCompany> &company, const QString &username,
                                          const QString &password, AuthenticateBlock block) const
{
    QVariantMap parameters = signInParameters(username, password);
    // The id is sent as decimal text, not as a number.
    parameters.insert(QStringLiteral("companyId"), QString::number(company ? company->companyId() : 0));
    send(QVMakeSignInRequest(std::move(parameters)), std::move(block), true);
}

void QVUserModel::authenticateWithVexa(const QString &domain, const QString &username, const QString &password,
                                       AuthenticateBlock block) const
{
    const QUrl baseUrl = instanceBaseUrl(domain);
    // Checked before the configuration is touched. The failure is posted to the main queue, so the
    // block does not run inside this call.
    if (baseUrl.isEmpty()) {
        auto shared = std::make_shared<AuthenticateBlock>(std::move(block));
        const QVErrorDictionary error = QVMakeErrorDictionary(platform::net::Error::urlError(
            platform::net::URLError::BadURL, QStringLiteral("The domain is not a valid host name label.")));
        platform::dispatch::asyncMain([shared, error] { failed(shared, error); });
        return;
    }
    // Must come before send(), because QVAPI::execute builds the request, URL included, before it
    // returns.
    if (const auto configuration = QVFoundation::currentConfiguration())
        configuration->setBaseUrl(baseUrl.toString());
    send(QVMakeSignInRequest(signInParameters(username, password)), std::move(block), false);
}
