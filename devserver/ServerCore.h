#pragma once

#include "DemoData.h"
#include "DevServer.h"

#include <QHash>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace devserver {

// A request as the HTTP front end hands it over.
struct Incoming {
    QByteArray method;
    QString path;   // percent-encoded, as sent
    QString query;  // percent-encoded, without "?"
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const;
};

// What the front end writes back.
struct Outgoing {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int delayMs = 0;
    bool drop = false;
    bool omitBody = false; // HEAD: headers only
};

// The server's behaviour and state, apart from the sockets: routes, checks, catalog state, records and faults.
// Every member takes the one lock, so the front end and the owner's accessors may run on different threads.
class ServerCore {
public:
    using Clock = std::chrono::steady_clock;

    ServerCore(DemoData data, QString filesDir);

    void setOrigin(const QString &origin);
    Outgoing handle(const Incoming &in);

    QString machineUdid() const;
    void setBusyDuration(std::chrono::milliseconds duration);
    std::chrono::milliseconds busyDuration() const;
    void addFault(const Fault &fault);
    void clearFaults();
    QList<Fault> faults() const;
    QList<LocationReport> reports() const;
    void clearReports();
    QList<CommandRecord> commands() const;
    void clearCommands();
    QList<RecordedRequest> requests() const;
    void clearRequests();
    QString issueToken(const QString &email);
    void setRequestLogging(bool on);
    void setBusyForFetches(const QString &kind, qint64 itemId, int fetches, int finalStatus);
    int busyFetchesLeft(const QString &kind, qint64 itemId) const;

private:
    enum class Kind { App, Profile, Document };
    struct ItemState {
        int status = 3;       // 2 installed, 3 available
        int busyStatus = 0;   // 4 installing, 5 removing, 0 idle
        int finalStatus = 0;
        Clock::time_point until;
    };
    using StateKey = std::tuple<QString, int, qint64>;
    struct BusyFetches {
        int left = 0;
        int finalStatus = 2;
    };
    static std::optional<Kind> kindNamed(const QString &kind);

    Outgoing route(const Incoming &in, const QString &path, Clock::time_point now);
    Outgoing api(const Incoming &in, const QString &relative, Clock::time_point now);
    Outgoing admin(const Incoming &in, const QString &path);
    Outgoing file(const Incoming &in, const QString &relative);

    Outgoing companies(const Incoming &in);
    Outgoing login(const Incoming &in);
    Outgoing session(const User &user, const QString &product);
    Outgoing settings(const User &user, const QString &product);
    Outgoing devices(const User &user);
    Outgoing catalogList(const User &user, const QString &udid, Kind kind, Clock::time_point now);
    Outgoing wallpapers(const User &user, const QString &udid);
    Outgoing command(const User &user, const QStringList &args, bool profile, Clock::time_point now);
    Outgoing strayholdReport(const Incoming &in);

    const Device *ownedDevice(const User &user, const QString &udid) const;
    ItemState &stateOf(const QString &udid, Kind kind, const CatalogItem &item, Clock::time_point now);
    QJsonObject renderItem(const QString &udid, Kind kind, const CatalogItem &item, Clock::time_point now);
    QJsonObject renderDevice(const Device &device) const;
    QJsonObject renderUser(const User &user) const;
    QJsonValue link(const QJsonValue &value) const;
    QString newToken();
    bool takeFault(const QByteArray &method, const QString &relative, Fault *out);
    void record(const Incoming &in, const Outgoing &out);

    mutable std::mutex m_mutex;
    const DemoData m_data;
    QHash<QString, QString> m_files; // served path below /files/ -> file on disk or in the resources
    QString m_origin;
    std::chrono::milliseconds m_busyDuration{5000};
    QHash<QString, qint64> m_tokens;  // issued token -> user id
    std::map<StateKey, ItemState> m_state;
    QList<Fault> m_faults;
    QList<LocationReport> m_reports;
    QList<CommandRecord> m_commands;
    std::deque<RecordedRequest> m_requests;
    bool m_logRequests = false;
    std::map<std::pair<int, qint64>, BusyFetches> m_busyFetches;
};

} // namespace devserver
