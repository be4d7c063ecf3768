/*
 * Holds at most one settings object per manager and fetches it on demand. settings() answers from
 * that object when there is one; otherwise it sends a GET with the session token through
 * QVAPI::execute and stores the parsed reply. purgeCache() empties the slot, which sends the next
 * call back to the network.
 */
#include "API/Entities/QVSettingsManager.h"

#include "API/Entities/QVJsonConversion.h"
#include "API/QVAPI.h"
#include "API/QVApiRequest.h"
#include "API/QVFoundation.h"
#include "platform/foundation/Log.h"

#include <QUrl>

std::shared_ptr<QVSettingsManager> QVSettingsManager::sharedManager()
{
    // The pointer is never deleted, so no static destructor tears the manager down at exit.
    static const auto *const instance = new std::shared_ptr<QVSettingsManager>(init());
    return *instance;
}

std::shared_ptr<QVSettingsManager> QVSettingsManager::init()
{
    return std::make_shared<QVSettingsManager>(Private());
}

void QVSettingsManager::settings(SettingsBlock block)
{
    if (m_currentSettings) {
        if (block)
            block(true, m_currentSettings);
        return;
    }

    // The identifier is one path segment of the endpoint.
    const QString product = qvDescribe(QVFoundation::getApiProductIdentifier());
    const auto request = QVApiRequest::build([&](QVApiRequestBuilder &builder) {
        builder.setMethod(QVApiRequestMethodGET);
        // Encoding turns "a/b" into "a%2Fb", so a slash cannot add a path level.
        builder.setEndpoint(QStringLiteral("login/settings/") + QString::fromLatin1(QUrl::toPercentEncoding(product)));
        builder.setVersion(QStringLiteral("3"));
        builder.setEnableCaching(false);
        builder.setIncludeToken(true);
    });
    const std::weak_ptr<QVSettingsManager> weakSelf = weak_from_this();
    auto shared = std::make_shared<SettingsBlock>(std::move(block));
    QVAPI::execute(
        request,
        [weakSelf, shared](const QJsonValue &reply) {
            const auto settings = QVSettings::initWithDictionary(reply);
            // A manager destroyed during the fetch is skipped, but the caller is still answered.
            // Storing comes first so that the block can already read currentSettings().
            if (const auto self = weakSelf.lock())
                self->m_currentSettings = settings;
            platform::log(QStringLiteral("REsponse: %1").arg(QVJson::debugText(reply)));
            if (*shared)
                (*shared)(true, settings);
        },
        [shared](const QVErrorDictionary &error) {
            platform::log(QStringLiteral("ERror: %1").arg(QVDescribeErrorDictionary(error)));
            if (*shared)
                (*shared)(false, nullptr);
        });
}

void QVSettingsManager::purgeCache()
{
    m_currentSettings.reset();
}
