#pragma once

#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QList>
#include <QString>
#include <memory>

class QGeoPositionInfoSource;
class QObject;

namespace platform {

class LocationService;

// Receives what a LocationService finds, on the thread that made the service (the main thread).
class LocationServiceDelegate {
public:
    virtual ~LocationServiceDelegate() = default;
    // New fixes, earliest first (one per delivery from the sources of this platform).
    virtual void didUpdateLocations(LocationService &service, const QList<QGeoPositionInfo> &locations) = 0;
    // The position source is missing or gave up; monitoring has stopped. The next start tries again.
    virtual void didFailWithError(LocationService &service, const QString &error);
};

// Significant-change location monitoring: delivers the first fix after a start, then each fix that
// lies at least kSignificantDistance metres from the last one delivered.
//
// The source is the system's default position source (GeoClue 2). When the environment variable
// QV_LOCATION_NMEA_FILE names a file, that NMEA log (RMC sentences) is replayed instead, at the pace
// of its own time stamps.
//
// Make it, and use it, on the main thread. A source that cannot be had is logged once per service and
// reported to the delegate after the start call has returned.
class LocationService {
public:
    static constexpr double kSignificantDistance = 500.0; // metres
    static constexpr const char *kNmeaFileVariable = "QV_LOCATION_NMEA_FILE";

    LocationService();
    ~LocationService();
    LocationService(const LocationService &) = delete;
    LocationService &operator=(const LocationService &) = delete;

    // Held weakly.
    void setDelegate(std::weak_ptr<LocationServiceDelegate> delegate);

    // Accuracy asked of the source, in metres (default 100). Finer than a kilometre allows satellite
    // positioning; coarser asks for network-based positioning only. Takes effect at the next start.
    double desiredAccuracy() const;
    void setDesiredAccuracy(double metres);

    // Starts monitoring; does nothing while monitoring already runs.
    void startMonitoringSignificantLocationChanges();
    void stopMonitoringSignificantLocationChanges();
    bool isMonitoring() const;

private:
    void fail(const QString &reason);
    void positionUpdated(const QGeoPositionInfo &info);
    void releaseSource();

    std::weak_ptr<LocationServiceDelegate> m_delegate;
    std::unique_ptr<QObject> m_context; // owns the source; its connections end with it
    QGeoPositionInfoSource *m_source = nullptr;
    QGeoCoordinate m_lastDelivered;
    double m_desiredAccuracy = 100.0;
    bool m_monitoring = false;
    bool m_loggedFailure = false;
    quint64 m_generation = 0; // counts starts, so that a late failure report of an old start is dropped
    std::shared_ptr<int> m_alive; // expires with the service, for reports queued on the event loop
};

} // namespace platform
