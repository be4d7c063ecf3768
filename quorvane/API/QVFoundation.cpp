/*
 * Holds one shared configuration for the process and answers lookups from it. Initialisation
 * checks the required fields, then stores the pointer under a mutex; the getters copy that pointer
 * under the same mutex and read the field after releasing it. The mutex therefore covers the
 * pointer, not the fields of the configuration, which the caller can still change through its own
 * pointer.
 */
#include "API/QVFoundation.h"

#include "platform/foundation/Exception.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::shared_ptr<QVConfiguration> g_configuration;

// Nothing and the empty text both count as blank; a text of spaces does not.
bool isBlank(const QVText &text)
{
    return !text || text->isEmpty();
}

template <typename Getter>
QVText field(Getter getter)
{
    // The local copy keeps the configuration alive while the getter runs. Nothing comes back both
    // before initialisation and for an unset field, so callers cannot tell the two apart.
    const std::shared_ptr<QVConfiguration> configuration = QVFoundation::currentConfiguration();
    return configuration ? getter(*configuration) : QVText();
}
} // namespace

void QVFoundation::initializeWithConfiguration(const std::shared_ptr<QVConfiguration> &configuration)
{
    // Checked before the lock, so an incomplete configuration raises this error even when another
    // one is already kept.
    if (!configuration || isBlank(configuration->apiKey()) || isBlank(configuration->apiCompanyId())) {
        throw platform::Exception(
            QString::fromLatin1(platform::InternalInconsistencyException),
            QStringLiteral("You must set your configuration's `apiKey` and `apiCompanyId` before calling %1!")
                .arg(QStringLiteral("+[QVFoundation initializeWithConfiguration:]")));
    }
    std::lock_guard lock(g_mutex);
    // Test and store share one lock, so of two threads initialising at once one succeeds and the
    // other throws. The variable is read directly because currentConfiguration() would lock the
    // non-recursive mutex again.
    if (g_configuration) {
        throw platform::Exception(QString::fromLatin1(platform::InternalInconsistencyException),
                                  QStringLiteral("QVFoundation is already initialized."));
    }
    g_configuration = configuration;
}

std::shared_ptr<QVConfiguration> QVFoundation::currentConfiguration()
{
    std::lock_guard lock(g_mutex);
    return g_configuration;
}

QVText QVFoundation::getBaseUrl()
{
    return field([](const QVConfiguration &c) { return c.baseUrl(); });
}

QVText QVFoundation::getApiCompanyId()
{
    return field([](const QVConfiguration &c) { return c.apiCompanyId(); });
}

QVText QVFoundation::getApiKey()
{
    return field([](const QVConfiguration &c) { return c.apiKey(); });
}

QVText QVFoundation::getApiProductIdentifier()
{
    return field([](const QVConfiguration &c) { return c.apiAppIdentifier(); });
}

QVText QVFoundation::getApiVersion()
{
    return field([](const QVConfiguration &c) { return c.apiVersion(); });
}

QVText QVFoundation::getAppName()
{
    return field([](const QVConfiguration &c) { return c.appName(); });
}

QVText QVFoundation::getBundleId()
{
    return field([](const QVConfiguration &c) { return c.bundleId(); });
}

bool QVFoundation::isDebugEnabled()
{
    // A bool does not fit field(), which returns a QVText, so the lookup is done here; before
    // initialisation the answer is false.
    const std::shared_ptr<QVConfiguration> configuration = currentConfiguration();
    return configuration && configuration->isDebugEnabled();
}
