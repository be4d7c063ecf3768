#include "platform/media/LocationService.h"

#include "platform/foundation/Log.h"

#include <QDBusConnection>
#include <QFile>
#include <QGeoPositionInfoSource>
#include <QNmeaPositionInfoSource>
#include <QObject>
#include <QTimer>

namespace platform {

void LocationServiceDelegate::didFailWithError(LocationService &, const QString &) {}

namespace {

QString sourceErrorText(QGeoPositionInfoSource::Error error)
{
    switch (error) {
    case QGeoPositionInfoSource::AccessError:
        return QStringLiteral("access to the position source was denied");
    case QGeoPositionInfoSource::ClosedError:
        return QStringLiteral("the position source closed");
    case QGeoPositionInfoSource::UnknownSourceError:
        return QStringLiteral("the position source failed");
    case QGeoPositionInfoSource::UpdateTimeoutError:
        return QStringLiteral("no fix in time");
    case QGeoPositionInfoSource::NoError:
        break;
    }
    return QStringLiteral("unknown error");
}

// The replay source when the environment names an NMEA file, else the system's default source.
QGeoPositionInfoSource *createSource(QObject *parent, QString *reason)
{
    const QString nmeaPath = qEnvironmentVariable(LocationService::kNmeaFileVariable);
    if (!nmeaPath.isEmpty()) {
        auto *source = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::SimulationMode, parent);
        auto *file = new QFile(nmeaPath, source);
        if (!file->open(QIODevice::ReadOnly)) {
            *reason = QStringLiteral("cannot open NMEA file %1: %2").arg(nmeaPath, file->errorString());
            delete source;
            return nullptr;
        }
        source->setDevice(file);
        return source;
    }
    QGeoPositionInfoSource *source = QGeoPositionInfoSource::createDefaultSource(parent);
    if (!source) {
        *reason = QStringLiteral("no position source available");
        return nullptr;
    }
    // The GeoClue source waits silently for ever when there is no system bus to reach GeoClue on.
    if (source->sourceName() == QLatin1String("geoclue2") && !QDBusConnection::systemBus().isConnected()) {
        *reason = QStringLiteral("no position source available (no system bus)");
        delete source;
        return nullptr;
    }
    return source;
}

} // namespace

LocationService::LocationService() : m_context(std::make_unique<QObject>()), m_alive(std::make_shared<int>(0)) {}

LocationService::~LocationService()
{
    m_alive.reset();
    if (m_source) {
        QObject::disconnect(m_source, nullptr, m_context.get(), nullptr);
        m_source->stopUpdates();
    }
    // The service may go away inside one of its source's signals: the source is deleted later.
    m_context.release()->deleteLater();
}

void LocationService::setDelegate(std::weak_ptr<LocationServiceDelegate> delegate)
{
    m_delegate = std::move(delegate);
}

double LocationService::desiredAccuracy() const
{
    return m_desiredAccuracy;
}

void LocationService::setDesiredAccuracy(double metres)
{
    m_desiredAccuracy = metres;
}

bool LocationService::isMonitoring() const
{
    return m_monitoring;
}

void LocationService::startMonitoringSignificantLocationChanges()
{
    if (m_monitoring)
        return;
    m_monitoring = true;
    ++m_generation;
    m_lastDelivered = QGeoCoordinate();

    QString reason;
    m_source = createSource(m_context.get(), &reason);
    if (!m_source) {
        fail(reason);
        return;
    }
    m_source->setPreferredPositioningMethods(m_desiredAccuracy < 1000.0
                                                 ? QGeoPositionInfoSource::AllPositioningMethods
                                                 : QGeoPositionInfoSource::NonSatellitePositioningMethods);
    // Queued: some sources give their first fix from inside startUpdates(), and the delegate hears
    // nothing before the start call has returned. A fix still queued when the service has been
    // stopped, restarted or dropped is not delivered.
    QObject::connect(
        m_source, &QGeoPositionInfoSource::positionUpdated, m_context.get(),
        [this, alive = std::weak_ptr<int>(m_alive), generation = m_generation](const QGeoPositionInfo &info) {
            if (!alive.expired() && generation == m_generation)
                positionUpdated(info);
        },
        Qt::QueuedConnection);
    QObject::connect(m_source, &QGeoPositionInfoSource::errorOccurred, m_context.get(),
                     [this](QGeoPositionInfoSource::Error error) {
                         // A fix that is late is no failure: the source keeps trying.
                         if (error != QGeoPositionInfoSource::NoError
                             && error != QGeoPositionInfoSource::UpdateTimeoutError)
                             fail(sourceErrorText(error));
                     });
    m_source->startUpdates();
    // Some sources report at once that they cannot work.
    if (m_monitoring && m_source && m_source->error() != QGeoPositionInfoSource::NoError
        && m_source->error() != QGeoPositionInfoSource::UpdateTimeoutError)
        fail(sourceErrorText(m_source->error()));
}

void LocationService::stopMonitoringSignificantLocationChanges()
{
    m_monitoring = false;
    releaseSource();
}

void LocationService::releaseSource()
{
    if (!m_source)
        return;
    QObject::disconnect(m_source, nullptr, m_context.get(), nullptr);
    m_source->stopUpdates();
    m_source->deleteLater(); // we may be inside one of its signals
    m_source = nullptr;
}

void LocationService::fail(const QString &reason)
{
    if (!m_loggedFailure) {
        m_loggedFailure = true;
        log(QStringLiteral("Location service unavailable: %1").arg(reason));
    }
    m_monitoring = false;
    releaseSource();
    // Reported from the event loop, never from inside the start call; dropped when the service is
    // gone or has been started again meanwhile.
    QTimer::singleShot(0, m_context.get(), [this, alive = std::weak_ptr<int>(m_alive), generation = m_generation,
                                            reason] {
        if (alive.expired() || generation != m_generation || m_monitoring)
            return;
        if (auto delegate = m_delegate.lock())
            delegate->didFailWithError(*this, reason);
    });
}

void LocationService::positionUpdated(const QGeoPositionInfo &info)
{
    if (!m_monitoring || !info.isValid() || !info.coordinate().isValid())
        return;
    const QGeoCoordinate coordinate = info.coordinate();
    if (m_lastDelivered.isValid() && m_lastDelivered.distanceTo(coordinate) < kSignificantDistance)
        return;
    m_lastDelivered = coordinate;
    // The delegate may stop or drop the service: nothing here touches it afterwards.
    if (auto delegate = m_delegate.lock())
        delegate->didUpdateLocations(*this, {info});
}

} // namespace platform
