#pragma once

#include "QVManagedStrayhold.h"

#include "platform/media/LocationService.h"
#include "platform/net/RequestManager.h"

#include <QGeoPositionInfo>
#include <QList>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

// Sends every significant location change to the management server while the notice shows: one
// form-encoded POST per delivery, with the first fix of the delivery, to
// <baseUrl>/selfservice/strayhold/report?token=<token>. Reports are not retried or queued; a failed
// one leaves one log line. Main thread only.
class QVLocationManager : public platform::LocationServiceDelegate,
                          public std::enable_shared_from_this<QVLocationManager> {
public:
    static constexpr const char *kProtocolVersion = "3";
    static constexpr double kDesiredAccuracy = 100.0; // metres

    // Both managers made and set up; monitoring not started.
    static std::shared_ptr<QVLocationManager> init();
    ~QVLocationManager() override;

    // Keeps the record for the reports to come and starts monitoring (again: harmless while running).
    void startUpdatingWithSettings(const std::shared_ptr<QVManagedStrayhold> &settings);
    void stopUpdating();

    // One report for a delivery: its first fix.
    void locationManager(platform::LocationService &manager, const QList<QGeoPositionInfo> &locations);

    platform::LocationService &locationService() { return *m_locationManager; }
    const std::shared_ptr<platform::net::RequestManager> &networkManager() const { return m_networkManager; }
    std::shared_ptr<QVManagedStrayhold> managedStrayhold() const { return m_managedStrayhold; }

    // The address of a report for a record, with the token as one percent-encoded query value; none
    // when the record has no token (a non-empty string) or no usable base URL (absolute http or
    // https with a host, and neither query nor fragment, which would swallow the path after it).
    static std::optional<QString> reportAddress(const QVManagedStrayhold &settings, QString *reason = nullptr);
    // The address as it may be logged: the token masked.
    static QString maskedAddress(const QUrl &url);
    // "%f" of a coordinate in degrees, independent of the locale.
    static QString formatCoordinate(double degrees);

    QVLocationManager(const QVLocationManager &) = delete;
    QVLocationManager &operator=(const QVLocationManager &) = delete;

protected:
    void didUpdateLocations(platform::LocationService &service, const QList<QGeoPositionInfo> &locations) override;

private:
    QVLocationManager();
    static void logFailure(const platform::net::Error &error);

    std::unique_ptr<platform::LocationService> m_locationManager;
    std::shared_ptr<platform::net::RequestManager> m_networkManager;
    std::shared_ptr<QVManagedStrayhold> m_managedStrayhold;
};
