/*
 * Turns deliveries of location fixes into POSTs to the management server. init() makes the object
 * and registers it as the location service's delegate; startUpdatingWithSettings() stores the
 * settings record and starts monitoring. A delivery then passes through didUpdateLocations() to
 * locationManager(), which builds the address from the record held at that moment and either posts
 * or gives up. A refused address and a failed request both end in logFailure(), which masks the
 * token before it writes.
 */
#include "QVLocationManager.h"

#include "BuildSettings.h"
#include "platform/foundation/Log.h"

using platform::net::Error;

namespace {

// Ends in "token=", so the percent-encoded token can be appended directly.
const QString kReportPath = QStringLiteral("/selfservice/strayhold/report?token=");
const QString kTokenMask = QStringLiteral("masked");

} // namespace

QVLocationManager::QVLocationManager()
    : m_locationManager(std::make_unique<platform::LocationService>()),
      m_networkManager(platform::net::RequestManager::create())
{
    m_locationManager->setDesiredAccuracy(kDesiredAccuracy);
    m_networkManager->setAuthorizationHeaderField(QString::fromUtf8(buildsettings::apiCompanyId),
                                                  QString::fromUtf8(buildsettings::apiKey));
    m_networkManager->setValue(QString::fromLatin1(kProtocolVersion), QStringLiteral("X-Server-protocol-version"));
}

QVLocationManager::~QVLocationManager() = default;

std::shared_ptr<QVLocationManager> QVLocationManager::init()
{
    // The constructor is private, so std::make_shared cannot be used. The delegate is set here and
    // not in the constructor because weak_from_this() is empty until a shared_ptr owns the object.
    std::shared_ptr<QVLocationManager> manager(new QVLocationManager);
    manager->m_locationManager->setDelegate(manager->weak_from_this());
    return manager;
}

void QVLocationManager::startUpdatingWithSettings(const std::shared_ptr<QVManagedStrayhold> &settings)
{
    // Stored before monitoring starts, so the first delivery finds a record. A later call swaps
    // the record for the reports that follow.
    m_managedStrayhold = settings;
    m_locationManager->startMonitoringSignificantLocationChanges();
}

void QVLocationManager::stopUpdating()
{
    m_locationManager->stopMonitoringSignificantLocationChanges();
}

void QVLocationManager::didUpdateLocations(platform::LocationService &service, const QList<QGeoPositionInfo> &locations)
{
    locationManager(service, locations);
}

void QVLocationManager::locationManager(platform::LocationService &, const QList<QGeoPositionInfo> &locations)
{
    if (locations.isEmpty())
        return;
    const QGeoCoordinate coordinate = locations.first().coordinate();
    const QVariantMap parameters{
        {QStringLiteral("latitude"), formatCoordinate(coordinate.latitude())},
        {QStringLiteral("longitude"), formatCoordinate(coordinate.longitude())},
    };

    QString reason;
    const std::optional<QString> address =
        m_managedStrayhold ? reportAddress(*m_managedStrayhold, &reason) : std::nullopt;
    if (!address) {
        // Nothing goes out without a valid address; the trace is the same line a failed report leaves.
        logFailure(Error::urlError(platform::net::URLError::BadURL,
                                   m_managedStrayhold ? reason : QStringLiteral("no settings")));
        return;
    }
    // Neither callback captures the object, so a reply may arrive after the manager is gone.
    m_networkManager->POST(*address, parameters, [](const QJsonValue &) {}, &QVLocationManager::logFailure);
}

std::optional<QString> QVLocationManager::reportAddress(const QVManagedStrayhold &settings, QString *reason)
{
    auto refuse = [reason](const char *why) -> std::optional<QString> {
        if (reason)
            *reason = QString::fromLatin1(why);
        return std::nullopt;
    };
    const QVariant &token = settings.token();
    // The type is tested first because toString() would turn a stored number such as 77 into a
    // usable text.
    if (token.typeId() != QMetaType::QString || token.toString().isEmpty())
        return refuse("the settings hold no token");
    const std::optional<QUrl> &baseUrl = settings.baseUrl();
    if (!baseUrl)
        return refuse("the settings hold no base URL");
    const QString scheme = baseUrl->scheme().toLower();
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || baseUrl->host().isEmpty())
        return refuse("the base URL is not an absolute http or https URL");
    if (baseUrl->hasQuery() || baseUrl->hasFragment())
        return refuse("the base URL has a query or fragment");
    // The token is data, never syntax: every character outside the unreserved set is escaped.
    return baseUrl->toString(QUrl::FullyEncoded) + kReportPath
           + QString::fromLatin1(QUrl::toPercentEncoding(token.toString()));
}

QString QVLocationManager::maskedAddress(const QUrl &url)
{
    // A report address has no query but the token.
    QUrl masked = url;
    // The whole query is replaced, not searched: ".../report?token=abc" becomes
    // ".../report?token=masked". User info that came with the base URL is dropped as well.
    if (masked.hasQuery())
        masked.setQuery(QStringLiteral("token=") + kTokenMask);
    return masked.toString(QUrl::FullyEncoded | QUrl::RemoveUserInfo);
}

QString QVLocationManager::formatCoordinate(double degrees)
{
    // Six decimals: 52.5 is sent as "52.500000".
    return QString::asprintf("%f", degrees);
}

void QVLocationManager::logFailure(const Error &error)
{
    // The error names the request's URL; the token in it is not for the log.
    Error shown = error;
    // Cleared before description() runs, so that the error's own text cannot carry the full URL;
    // the masked form is appended afterwards.
    shown.url = QUrl();
    QString text = shown.description();
    if (!error.url.isEmpty())
        text += QStringLiteral(" URL=") + maskedAddress(error.url);
    platform::log(QStringLiteral("Failed to report Strayhold location: %1").arg(text));
}
