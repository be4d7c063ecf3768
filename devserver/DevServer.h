#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace devserver {

// A fault switch: how the server misbehaves for the requests it matches.
struct Fault {
    // Wildcard ("*" any text, "?" one character) over the path below the API base path, such as
    // "selfservice/devices" or "selfservice/catalog/*/apps"; served files match as "files/...".
    QString pathPattern = QStringLiteral("*");
    QString method;                 // "GET", "POST", ...; empty matches every method
    int status = 0;                 // reply with this status and a JSON error body; 0 keeps the normal reply
    int delayMs = 0;                // hold the reply (or the drop) this long
    bool drop = false;              // close the connection without a reply
    std::optional<QByteArray> body; // reply this body in place of the normal one (status 200 unless status is set)
    QByteArray contentType;         // content type of body; "application/json" when empty
    QByteArray contentEncoding;     // sent as "Content-Encoding" with body (which is sent as it is) when set
    int remaining = -1;             // the number of requests it still applies to; -1 until cleared

    static Fault statusCode(const QString &pattern, int status);
    static Fault delay(const QString &pattern, int delayMs);
    static Fault notJson(const QString &pattern);
    static Fault dropConnection(const QString &pattern);

    QJsonObject toJson() const;
    // Keys: "path", "method", "status", "delayMs", "drop", "notJson", "body", "contentType", "times".
    static std::optional<Fault> fromJson(const QJsonObject &json, QString *error);
};

// One location report of Strayhold as the server took it.
struct LocationReport {
    QString token;          // the "token" query item
    QString deviceUdid;     // the device the token belongs to
    QString latitudeText;   // the form fields as sent
    QString longitudeText;
    double latitude = 0;
    double longitude = 0;
    QDateTime receivedAt;   // UTC
};

// One accepted install or remove command.
struct CommandRecord {
    QString kind;           // "app", "profile" or "document"
    QString action;         // "install" or "remove"
    QString deviceUdid;
    qint64 itemId = 0;
    qint64 userId = 0;
    QString commandUuid;    // the "UUID" of the reply
    QDateTime receivedAt;   // UTC
};

// One request as it reached the server (the administration endpoints are not recorded).
struct RecordedRequest {
    QByteArray method;
    QString path;           // as sent, percent-encoded
    QString query;          // as sent, percent-encoded, without "?"
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int status = 0;         // the status replied; 0 when the connection was dropped
    QDateTime receivedAt;   // UTC

    // The first header of that name, compared without regard to case; null when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

// The stand-in management server. It listens on 127.0.0.1 only, on a thread of its own, so that it keeps
// answering while the thread that owns it waits; every member may be called from any thread.
class DevServer {
public:
    DevServer();
    ~DevServer(); // stops the server
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Loads a JSON data file before start(); an empty path loads the built-in demo data. Served files are looked
    // up in the "files" folder beside the data file, then among the built-in ones.
    bool loadData(const QString &path = {}, QString *error = nullptr);
    // Loads data given as an object; filesDir may be empty (built-in files only).
    bool loadData(const QJsonObject &data, const QString &filesDir, QString *error = nullptr);

    // Listens on 127.0.0.1 at the port (0 picks a free one). Loads the built-in data when none was loaded.
    bool start(quint16 port = 0, QString *error = nullptr);
    void stop();
    bool isRunning() const;

    quint16 port() const;
    QUrl origin() const;       // http://127.0.0.1:PORT
    QUrl baseUrl() const;      // http://127.0.0.1:PORT/api/
    QUrl fileUrl(const QString &relativePath) const; // http://127.0.0.1:PORT/files/<relativePath>
    static QString apiBasePath(); // "/api/"

    // This machine's platform UUID as the demo device carries it; empty when it could not be read.
    QString machineUdid() const;

    // The built-in demo data, as an object to change and hand to loadData(object).
    static QJsonObject demoData();
    // The demo data with its applications replaced by `applications` generated ones: item i (from 0) has the
    // id 100000 + i, the bundle identifier "com.quorvane.generated.app<i>" and a name "Generated App <n>"
    // whose numbers n are a fixed shuffle of 0 .. applications - 1, so the list is not in name order.
    static QJsonObject generatedCatalog(int applications);
    static QString generatedBundleIdentifier(int index);

    // A behaviour switch: the catalog item of that kind ("apps", "profiles" or "documents") and id is
    // listed busy (installing, or removing when finalStatus is 3) in the next `fetches` fetches of its list,
    // whoever fetches it, and installed (2) or available (3) from then on. 0 fetches clears the switch.
    void setBusyForFetches(const QString &kind, qint64 itemId, int fetches, int finalStatus = 2);
    // How many busy fetches the switch of that item has left; 0 when none.
    int busyFetchesLeft(const QString &kind, qint64 itemId) const;

    // How long an item stays busy after a command (5 s unless set).
    void setBusyDuration(std::chrono::milliseconds duration);
    std::chrono::milliseconds busyDuration() const;

    void addFault(const Fault &fault);
    void clearFaults();
    QList<Fault> faults() const;

    QList<LocationReport> reports() const;
    void clearReports();
    QList<CommandRecord> commands() const;
    void clearCommands();
    // The most recent requests (at most the last 10,000), oldest first.
    QList<RecordedRequest> requests() const;
    void clearRequests();

    // A token for a user of the data, as a successful sign-in would give it; empty for an unknown user.
    QString issueToken(const QString &email);

    // One line per request on stderr ("GET /api/login 200").
    void setRequestLogging(bool on);

    // The "password" object of a user of a data file, for the given password.
    static QJsonObject passwordRecord(const QString &password, int iterations = 10000);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace devserver
