#include "API/QVConfiguration.h"

#include "BuildSettings.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

const QString QVDefaultApiUrl = QString::fromUtf8(buildsettings::defaultApiUrl);
const QString QVDefaultApiVersion = QStringLiteral("3");

std::optional<QString> QVStoredApiUrl()
{
    const QVariant stored = platform::UserDefaults::standard().object(QStringLiteral("apiUrl"));
    if (stored.typeId() != QMetaType::QString)
        return std::nullopt;
    return stored.toString();
}

std::shared_ptr<QVConfiguration> QVConfiguration::configurationWithBlock(const Block &block)
{
    return initWithBlock(block);
}

std::shared_ptr<QVConfiguration> QVConfiguration::initWithBlock(const Block &block)
{
    std::shared_ptr<QVConfiguration> configuration = initEmpty();
    block(*configuration);
    return configuration;
}

std::shared_ptr<QVConfiguration> QVConfiguration::initEmpty()
{
    std::shared_ptr<QVConfiguration> configuration(new QVConfiguration);
    const platform::Bundle &bundle = platform::Bundle::main();
    const QJsonValue name = bundle.infoValue(QStringLiteral("CFBundleName"));
    // Without a text value here the app name stays nothing, which description() shows as "(null)".
    if (name.isString())
        configuration->m_appName = name.toString();
    const QString identifier = bundle.bundleIdentifier();
    if (!identifier.isEmpty())
        configuration->m_bundleId = identifier;
    configuration->m_baseUrl = QVDefaultApiUrl;
    configuration->m_apiVersion = QVDefaultApiVersion;
    return configuration;
}

QString QVConfiguration::description() const
{
    // The multi-argument arg() fills the markers in one pass, so an app name such as "%5" is
    // printed as it is; chained arg() calls would replace it with the base URL.
    return QStringLiteral("<%1: %2, app: %3 (%4), baseUrl: %5, companyId: %6, apiKey: %7, apiVersion: %8>")
        .arg(QStringLiteral("QVConfiguration"),
             QStringLiteral("0x") + QString::number(quintptr(this), 16),
             qvDescribe(m_appName), qvDescribe(m_apiAppIdentifier), qvDescribe(m_baseUrl),
             qvDescribe(m_apiCompanyId), m_apiKey ? QVSecretMask : qvDescribe(m_apiKey),
             qvDescribe(m_apiVersion));
}
