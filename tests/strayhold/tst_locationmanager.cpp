// Location reports against the stand-in server over loopback, fed by NMEA replays through the real
// location service, and by deliveries handed in directly where the batch matters.
#include "QVLocationManager.h"
#include "QVManagedStrayhold.h"
#include "StrayholdTestSupport.h"

#include "DevServer.h"
#include "Gzip.h"
#include "BuildSettings.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <algorithm>

using namespace strayholdtest;

namespace {

// Tests match log lines by this prefix, so it must equal, to the character, what the manager logs
// ahead of the details of a failed report.
const QString kFailure = QStringLiteral("Failed to report Strayhold location: ");
// Starting point of the northward replays; 1000 m north of it adds about 0.008993 degrees of
// latitude, which gives the 52.099730 expected in the rows below.
const Place kUtrecht{52.090737, 5.121420};

// Takes the raw map, so a test can leave a key out or give it a value of the wrong type.
std::shared_ptr<QVManagedStrayhold> settings(const QVariantMap &values)
{
    return QVManagedStrayhold::initWithUserDefaults(values);
}

// The complete set for a working report; it goes through the overload above with the base URL
// turned into text, the form the setting has in the store.
std::shared_ptr<QVManagedStrayhold> settings(const QUrl &base, const QString &token)
{
    return settings({{QStringLiteral("enabled"), true},
                     {QStringLiteral("baseUrl"), base.toString()},
                     {QStringLiteral("token"), token}});
}

// Carries only a coordinate and the present time, for deliveries that are handed to the manager
// without a replay.
QGeoPositionInfo fix(double latitude, double longitude)
{
    return QGeoPositionInfo(QGeoCoordinate(latitude, longitude), QDateTime::currentDateTimeUtc());
}

// Counts report requests by path whatever the server answered, so it also sees those that a fault
// made fail. The query is recorded apart from the path, which is why comparing the end of the path
// is enough.
QList<devserver::RecordedRequest> reportRequests(const devserver::DevServer &server)
{
    QList<devserver::RecordedRequest> found;
    for (const auto &r : server.requests())
        if (r.path.endsWith(QLatin1String("/selfservice/strayhold/report")))
            found.append(r);
    return found;
}

} // namespace

// Each test, and each data row, gets its own server from init(), so the counts of reports and
// requests start at zero. Fixes come in two ways: startReplay() feeds the manager's own location
// service from a file, while a direct call of locationManager() fixes exactly which fixes form one
// delivery.
class TestLocationManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test pairs these by name: a slot ending in _data supplies the rows for the slot named
    // before the suffix, so the two must be renamed together.
    void replayReports_data();
    void replayReports();
    void wireForm();
    void firstFixOfABatch();
    void quickDeliveriesAreNotHeldBack();
    void newTokenTakesEffect();
    void failedReportsLogOnce_data();
    void failedReportsLogOnce();
    void tokenIsOneQueryValue_data();
    void tokenIsOneQueryValue();
    void unusableSettingsSendNothing_data();
    void unusableSettingsSendNothing();
    void reportAddress_data();
    void reportAddress();
    void coordinatesIgnoreTheLocale();
    void stopEndsReports();

private:
    // The report base: the API path without its trailing "/" (a trailing "/" doubles the slash).
    QUrl reportBase() const;
    // Writes the places as a new NMEA file and points the location service at it through the
    // environment; the tests call it before they create the manager.
    void startReplay(const QList<Place> &places);

    // Lives as long as the test object, so replay files of earlier tests stay in it until the end
    // of the run.
    QTemporaryDir m_dir;
    std::unique_ptr<devserver::DevServer> m_server;
    // Numbers the replay files across all tests and rows: the first is replay-1.nmea, and no later
    // replay overwrites a file written before it.
    int m_replays = 0;
};

// When this check fails, Qt Test skips the test functions, so startReplay() can rely on the
// folder.
void TestLocationManager::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestLocationManager::init()
{
    // Port 0 lets the system choose a free port, so the base URL is known only once the server has
    // started.
    m_server = std::make_unique<devserver::DevServer>();
    QString error;
    QVERIFY2(m_server->start(0, &error), qPrintable(error));
}

// Runs after every row, also a failed one. The managers are locals of the test functions and are
// gone by now, so the server outlives them. Unsetting the variable keeps one test's replay from
// feeding the next test's manager.
void TestLocationManager::cleanup()
{
    m_server.reset();
    qunsetenv(platform::LocationService::kNmeaFileVariable);
}

QUrl TestLocationManager::reportBase() const
{
    QString text = m_server->baseUrl().toString();
    // Takes off the last character unchecked, so it relies on the server's base URL ending in "/":
    // ".../api/" becomes ".../api".
    text.chop(1);
    return QUrl(text);
}

void TestLocationManager::startReplay(const QList<Place> &places)
{
    const QString path = m_dir.filePath(QStringLiteral("replay-%1.nmea").arg(++m_replays));
    QVERIFY(writeFile(path, replay(places)));
    // The environment holds bytes, so the path is converted with the encoding used for file names.
    qputenv(platform::LocationService::kNmeaFileVariable, QFile::encodeName(path));
}

void TestLocationManager::replayReports_data()
{
    QTest::addColumn<QList<Place>>("places");
    // What reaches the server, "latitude,longitude" as sent: the fixes as the replay gives them (to
    // 1/100000 of a minute), six decimals each.
    QTest::addColumn<QStringList>("reported");

    QTest::newRow("three fixes 1 km apart")
        << northwards(kUtrecht, {0, 1000, 2000})
        << QStringList{QStringLiteral("52.090737,5.121420"), QStringLiteral("52.099730,5.121420"),
                       QStringLiteral("52.108723,5.121420")};
    // The farthest of these fixes is 480 m from the reported one and still gives no report. The
    // nearest one reported in the other rows is 1000 m away, so the table places the distance
    // filter somewhere between the two.
    QTest::newRow("near fixes after the first give none")
        << northwards(kUtrecht, {0, 120, 260, 390, 480}) << QStringList{QStringLiteral("52.090737,5.121420")};
    // The fixes at 200 m and 1300 m are 200 m and 300 m past the last reported one and are
    // dropped; those at 1000 m and 2000 m are each 1000 m past it and go out.
    QTest::newRow("near fixes between far ones")
        << northwards(kUtrecht, {0, 200, 1000, 1300, 2000})
        << QStringList{QStringLiteral("52.090737,5.121420"), QStringLiteral("52.099730,5.121420"),
                       QStringLiteral("52.108723,5.121420")};
    // Going north from a southern latitude brings the number closer to zero: -33.868820 + 0.008993
    // = -33.859827. Both signs must survive the replay and the formatting.
    QTest::newRow("south and west")
        << northwards(Place{-33.868820, -70.650000}, {0, 1000, 2000})
        << QStringList{QStringLiteral("-33.868820,-70.650000"), QStringLiteral("-33.859827,-70.650000"),
                       QStringLiteral("-33.850834,-70.650000")};
}

void TestLocationManager::replayReports()
{
    QFETCH(QList<Place>, places);
    QFETCH(QStringList, reported);

    startReplay(places);
    platform::LogCapture log;
    auto manager = QVLocationManager::init();
    manager->startUpdatingWithSettings(settings(reportBase(), kDemoToken));

    // Returns as soon as the expected count is reached, so a surplus report arriving later is
    // caught only by the wait and the second count below.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->reports().size(), reported.size(), 10000);
    // For the row with five places this waits 5 * 80 + 500 = 900 ms.
    QTest::qWait(int(places.size()) * kFixSpacingMs + 500); // the rest of the replay: nothing more
    const auto reports = m_server->reports();
    QCOMPARE(reports.size(), reported.size());

    QStringList sent;
    for (const auto &report : reports) {
        sent.append(report.latitudeText + u',' + report.longitudeText);
        QCOMPARE(report.token, kDemoToken);
    }
    // Compares the texts in the order the server recorded them, which checks the sequence of the
    // reports as well as their coordinates.
    QCOMPARE(sent, reported);
    QVERIFY(log.linesStartingWith(kFailure).isEmpty());
}

// What one report looks like on the wire.
void TestLocationManager::wireForm()
{
    auto manager = QVLocationManager::init();
    manager->startUpdatingWithSettings(settings(reportBase(), kDemoToken));
    // Serves only as the sender argument of the direct call; the fixes do not come from it.
    platform::LocationService service;
    // Both numbers are exact in binary, so their six-decimal texts in the body do not depend on
    // rounding.
    manager->locationManager(service, {fix(52.5, -4.25)});
    QTRY_COMPARE_WITH_TIMEOUT(m_server->reports().size(), 1, 5000);

    const auto requests = reportRequests(*m_server);
    QCOMPARE(requests.size(), 1);
    const auto &r = requests.first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QStringLiteral("/api/selfservice/strayhold/report"));
    QCOMPARE(r.query, QStringLiteral("token=demo-strayhold-token"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(r.header("X-Server-protocol-version"), QByteArray("3"));
    QCOMPARE(r.body, QByteArray("latitude=52.500000&longitude=-4.250000"));
    // The token travels in the query alone, not in a header as well.
    QVERIFY(!r.hasHeader("X-Server-Token"));
    QVERIFY(r.hasHeader("User-Agent"));
    QVERIFY(r.hasHeader("Accept-Language"));
    QCOMPARE(r.status, 200);
    // The server masks what it records; the credentials it checked are those of the build settings.
    QVERIFY(r.header("Authorization").startsWith("Basic "));
}

// Of the three fixes delivered together only the first, 10.5 / 20.25, may arrive. The later ones
// are far away from it, so it is not their nearness that keeps them from being sent.
void TestLocationManager::firstFixOfABatch()
{
    auto manager = QVLocationManager::init();
    manager->startUpdatingWithSettings(settings(reportBase(), kDemoToken));
    platform::LocationService service;
    manager->locationManager(service, {fix(10.5, 20.25), fix(11.0, 21.0), fix(12.0, 22.0)});
    QTRY_COMPARE_WITH_TIMEOUT(m_server->reports().size(), 1, 5000);
    // Gives a second report time to arrive before the count is checked again.
    QTest::qWait(300);
    QCOMPARE(m_server->reports().size(), 1);
    QCOMPARE(m_server->reports().first().latitudeText, QStringLiteral("10.500000"));
    QCOMPARE(m_server->reports().first().longitudeText, QStringLiteral("20.250000"));

    // An empty delivery sends nothing.
    manager->locationManager(service, {});
    QTest::qWait(200);
    QCOMPARE(reportRequests(*m_server).size(), 1);
}

void TestLocationManager::quickDeliveriesAreNotHeldBack()
{
    // The first reply is held back; the second report goes out and is answered meanwhile.
    devserver::Fault slow = devserver::Fault::delay(QStringLiteral("selfservice/strayhold/report"), 1500);
    // Limits the delay to one matching request, so the second report is answered at normal speed.
    slow.remaining = 1;
    m_server->addFault(slow);

    auto manager = QVLocationManager::init();
    manager->startUpdatingWithSettings(settings(reportBase(), kDemoToken));
    platform::LocationService service;
    manager->locationManager(service, {fix(1.0, 1.0)});
    manager->locationManager(service, {fix(2.0, 2.0)});
    QTRY_COMPARE_WITH_TIMEOUT(m_server->reports().size(), 2, 5000);
    QStringList latitudes;
    for (const auto &report : m_server->reports())
        latitudes.append(report.latitudeText);
    // With the first reply delayed, the order in which the two are recorded is not fixed, so the
    // latitudes are compared sorted.
    latitudes.sort();
    QCOMPARE(latitudes, (QStringList{QStringLiteral("1.000000"), QStringLiteral("2.000000")}));
}

// Calls startUpdatingWithSettings() a second time on a running manager, without stopping it in
// between. Waiting for the first report before the switch makes sure that it left with the old
// token.
void TestLocationManager::newTokenTakesEffect()
{
    auto manager = QVLocationManager::init();
    platform::LocationService service;
    manager->startUpdatingWithSettings(settings(reportBase(), kDemoToken));
    manager->locationManager(service, {fix(1.0, 1.0)});
    QTRY_COMPARE_WITH_TIMEOUT(m_server->reports().size(), 1, 5000);
    manager->startUpdatingWithSettings(settings(reportBase(), kLaptopToken));
    manager->locationManager(service, {fix(2.0, 2.0)});
    QTRY_COMPARE_WITH_TIMEOUT(m_server->reports().size(), 2, 5000);
    const auto reports = m_server->reports();
    QCOMPARE(reports.at(0).token, kDemoToken);
    QCOMPARE(reports.at(1).token, kLaptopToken);
    // The two tokens belong to different devices in the demo data, so the server must also credit
    // the reports to different devices.
    QVERIFY(reports.at(0).deviceUdid != reports.at(1).deviceUdid);
}

void TestLocationManager::failedReportsLogOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QByteArray>("contentEncoding");

    QTest::newRow("500 with a JSON body") << 500 << QByteArray() << QByteArray() << true << QByteArray();
    QTest::newRow("200 with an HTML body") << 200 << QByteArray("<html>maintenance</html>")
                                           << QByteArray("text/html") << true << QByteArray();
    QTest::newRow("200 with a body that is not JSON") << 200 << QByteArray("recorded")
                                                      << QByteArray("application/json") << true << QByteArray();
    QTest::newRow("200 with an empty body") << 200 << QByteArray("") << QByteArray("text/plain") << false << QByteArray();
    QTest::newRow("200 with a single space") << 200 << QByteArray(" ") << QByteArray("application/json") << false << QByteArray();
    // Status -1: the server drops the connection without a reply; the report is not sent again.
    QTest::newRow("connection dropped") << -1 << QByteArray() << QByteArray() << true << QByteArray();
    // Compressed replies count by what they inflate to; one that does not inflate whole is a failure.
    const QByteArray accepted = nettest::gzip(R"({"recorded":true})");
    QTest::newRow("200 with a whole gzip body") << 200 << accepted << QByteArray() << false << QByteArray("gzip");
    QTest::newRow("200 with a gzip bomb") << 200 << nettest::gzipOfZeros(256LL << 20) << QByteArray() << true
                                          << QByteArray("gzip");
    QTest::newRow("200 with a gzip body cut short") << 200 << accepted.left(accepted.size() - 5) << QByteArray()
                                                    << true << QByteArray("gzip");
    QTest::newRow("200 with an empty gzip body cut short") << 200 << nettest::gzip("").left(6) << QByteArray()
                                                           << true << QByteArray("gzip");
}

void TestLocationManager::failedReportsLogOnce()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, fails);
    QFETCH(QByteArray, contentEncoding);

    devserver::Fault fault;
    fault.pathPattern = QStringLiteral("selfservice/strayhold/report");
    fault.status = std::max(status, 0);
    fault.drop = status < 0;
    if (!body.isNull())
        fault.body = body;
    fault.contentType = contentType;
    fault.contentEncoding = contentEncoding;
    m_server->addFault(fault);

    const QList<Place> places = northwards(kUtrecht, {0, 1000, 2000});
    startReplay(places);
    platform::LogCapture log;
    auto manager = QVLocationManager::init();
    manager->startUpdatingWithSettings(settings(reportBase(), kDemoToken));

    QTRY_COMPARE_WITH_TIMEOUT(reportRequests(*m_server).size(), 3, 10000);
    // A failure is logged once its reply has been read, which for a large coded body takes a while.
    if (fails)
        QVERIFY(QTest::qWaitFor([&] { return log.linesStartingWith(kFailure).size() >= 3; }, 30000));
    QTest::qWait(400);
    QCOMPARE(reportRequests(*m_server).size(), 3); // no retries
    const QStringList lines = log.linesStartingWith(kFailure);
    QCOMPARE(lines.size(), fails ? 3 : 0);
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(kDemoToken), qPrintable(line));
        QVERIFY2(!line.contains(QString::fromUtf8(buildsettings::apiKey)), qPrintable(line));
    }
}

void TestLocationManager::tokenIsOneQueryValue_data()
{
    QTest::addColumn<QString>("token");
    // Left unescaped, this token would split into three query items, among them a false latitude
    // and a second token.
    QTest::newRow("ampersand and a parameter") << QStringLiteral("lost&latitude=0&token=other");
    // A bare "+" is commonly read as a space in form data, so it has to arrive escaped to stay
    // different from the real space next to it.
    QTest::newRow("plus, space and equals") << QStringLiteral("a+b c=d");
    // An unescaped "#" would end the query after "x", since a fragment is not sent to the server.
    QTest::newRow("fragment and path characters") << QStringLiteral("x#y/../z?w");
    // The text already looks escaped: unless its "%" is escaped again, as "%2525", the server
    // would read "100%-" instead of "100%25-".
    QTest::newRow("percent and non-ASCII") << QStringLiteral("100%25-ünïcødé");
}

void TestLocationManager::tokenIsOneQueryValue()
{
    QFETCH(QString, token);

    // This test needs a server that knows the row's token, so it loads changed demo data into one
    // of its own and leaves the one from init() idle. Being declared before the manager, it is
    // destroyed after it.
    auto server = std::make_unique<devserver::DevServer>();
    QString error;
    QVERIFY2(server->loadData(demoDataWithToken(token),
                              qEnvironmentVariable("QV_SOURCE_DIR") + QStringLiteral("/devserver/data/files"), &error),
             qPrintable(error));
    QVERIFY2(server->start(0, &error), qPrintable(error));
    QString base = server->baseUrl().toString();
    base.chop(1);

    auto manager = QVLocationManager::init();
    manager->startUpdatingWithSettings(settings(QUrl(base), token));
    platform::LocationService service;
    platform::LogCapture log;
    manager->locationManager(service, {fix(3.0, 4.0)});
    QTRY_COMPARE_WITH_TIMEOUT(server->reports().size(), 1, 5000);

    const auto report = server->reports().first();
    QCOMPARE(report.token, token);
    QCOMPARE(report.latitudeText, QStringLiteral("3.000000"));
    const auto requests = server->requests();
    // Counts all requests to this server, not just reports, so a token that altered the path would
    // show here too.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().path, QStringLiteral("/api/selfservice/strayhold/report"));
    // One item means that the whole token stayed a single value; comparing report.token above
    // shows that it also decodes to the original text.
    QCOMPARE(QUrlQuery(requests.first().query).queryItems().size(), 1);
    QVERIFY(log.linesStartingWith(kFailure).isEmpty());
}

void TestLocationManager::unusableSettingsSendNothing_data()
{
    QTest::addColumn<QVariantMap>("values");
    const QString base = QStringLiteral("http://127.0.0.1:1/api"); // replaced by the server's below
    const QVariant token = kDemoToken;

    QTest::newRow("no token") << QVariantMap{{QStringLiteral("baseUrl"), base}};
    QTest::newRow("empty token") << QVariantMap{{QStringLiteral("baseUrl"), base}, {QStringLiteral("token"), QString()}};
    // A number is not converted to text; the setting counts as unusable.
    QTest::newRow("token not a string")
        << QVariantMap{{QStringLiteral("baseUrl"), base}, {QStringLiteral("token"), qint64(42)}};
    QTest::newRow("no base URL") << QVariantMap{{QStringLiteral("token"), token}};
    QTest::newRow("base URL not a string")
        << QVariantMap{{QStringLiteral("baseUrl"), qint64(1)}, {QStringLiteral("token"), token}};
    // The space makes the host invalid, so the text does not parse as a URL.
    QTest::newRow("base URL not a URL")
        << QVariantMap{{QStringLiteral("baseUrl"), QStringLiteral("http://bad host/api")}, {QStringLiteral("token"), token}};
    QTest::newRow("relative base URL")
        << QVariantMap{{QStringLiteral("baseUrl"), QStringLiteral("api/")}, {QStringLiteral("token"), token}};
    QTest::newRow("not http")
        << QVariantMap{{QStringLiteral("baseUrl"), QStringLiteral("file:///tmp/api")}, {QStringLiteral("token"), token}};
    // A path appended to this text would land inside the query, and in the next row inside the
    // fragment, so such a base is refused rather than repaired.
    QTest::newRow("base URL with a query")
        << QVariantMap{{QStringLiteral("baseUrl"), QStringLiteral("SERVER?x=1")}, {QStringLiteral("token"), token}};
    QTest::newRow("base URL with a fragment")
        << QVariantMap{{QStringLiteral("baseUrl"), QStringLiteral("SERVER#part")}, {QStringLiteral("token"), token}};
}

void TestLocationManager::unusableSettingsSendNothing()
{
    QFETCH(QVariantMap, values);
    const QString key = QStringLiteral("baseUrl");
    // Skips the row with a number and the row without the key, so the wrong type stays wrong and
    // the missing key stays missing.
    if (values.value(key).typeId() == QMetaType::QString) {
        QString text = values.value(key).toString();
        // Puts the running server's address in, for example "SERVER?x=1" becomes ".../api?x=1", so
        // that a request sent by mistake would reach a server that records it. The bad host,
        // relative and file rows contain neither pattern and stay as they are.
        text.replace(QStringLiteral("SERVER"), reportBase().toString());
        text.replace(QStringLiteral("http://127.0.0.1:1/api"), reportBase().toString());
        values.insert(key, text);
    }

    auto manager = QVLocationManager::init();
    manager->startUpdatingWithSettings(settings(values));
    platform::LocationService service;
    platform::LogCapture log;
    manager->locationManager(service, {fix(5.0, 6.0)});
    manager->locationManager(service, {fix(7.0, 8.0)});
    // No events are processed between the deliveries and this check, so the lines must be written
    // within the locationManager() calls themselves.
    QCOMPARE(log.linesStartingWith(kFailure).size(), 2); // one line per delivery, at once
    QTest::qWait(300);
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(m_server->reports().isEmpty());
    QCOMPARE(log.linesStartingWith(kFailure).size(), 2);
}

void TestLocationManager::reportAddress_data()
{
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("address");

    QTest::newRow("plain") << QStringLiteral("https://mdm.example.org/api") << QStringLiteral("abc123")
                           << QStringLiteral("https://mdm.example.org/api/selfservice/strayhold/report?token=abc123");
    // The base is taken as it stands and the path, with its own leading "/", is added to it; the
    // double slash is the expected result.
    QTest::newRow("trailing slash doubles it")
        << QStringLiteral("https://mdm.example.org/api/") << QStringLiteral("abc")
        << QStringLiteral("https://mdm.example.org/api//selfservice/strayhold/report?token=abc");
    QTest::newRow("host only") << QStringLiteral("http://127.0.0.1:8470") << QStringLiteral("tok42")
                               << QStringLiteral("http://127.0.0.1:8470/selfservice/strayhold/report?token=tok42");
    // A space becomes %20 rather than "+", and the final "%" becomes %25; the next row shows that
    // letters, digits and "-", "_", "." and "~" are left alone.
    QTest::newRow("reserved characters escaped")
        << QStringLiteral("https://h/api") << QStringLiteral("a&b=c#d/e?f+g h%")
        << QStringLiteral("https://h/api/selfservice/strayhold/report?token=a%26b%3Dc%23d%2Fe%3Ff%2Bg%20h%25");
    QTest::newRow("unreserved kept") << QStringLiteral("https://h/api") << QStringLiteral("A-z_0.9~")
                                     << QStringLiteral("https://h/api/selfservice/strayhold/report?token=A-z_0.9~");
}

void TestLocationManager::reportAddress()
{
    QFETCH(QString, baseUrl);
    QFETCH(QString, token);
    QFETCH(QString, address);
    // Only the base URL and the token are given; the address is built without the other settings.
    const auto record = settings({{QStringLiteral("baseUrl"), baseUrl}, {QStringLiteral("token"), token}});
    const auto built = QVLocationManager::reportAddress(*record);
    QVERIFY(built);
    QCOMPARE(*built, address);
    QVERIFY(!QVLocationManager::maskedAddress(QUrl(*built)).contains(token));
}

void TestLocationManager::coordinatesIgnoreTheLocale()
{
    // A default-constructed QLocale is a copy of the current default, kept here so that it can be
    // put back for the tests that follow.
    const QLocale saved;
    // Dutch writes a decimal comma, which would show in the texts below if the formatting followed
    // the default locale.
    QLocale::setDefault(QLocale(QLocale::Dutch, QLocale::Netherlands));
    QCOMPARE(QVLocationManager::formatCoordinate(-33.8688197), QStringLiteral("-33.868820"));
    QCOMPARE(QVLocationManager::formatCoordinate(151.2092956), QStringLiteral("151.209296"));
    QCOMPARE(QVLocationManager::formatCoordinate(0.0), QStringLiteral("0.000000"));
    // The value rounds to zero at six decimals but keeps its sign, and the text with the minus is
    // accepted as it is.
    QCOMPARE(QVLocationManager::formatCoordinate(-0.0000004), QStringLiteral("-0.000000"));
    QLocale::setDefault(saved);
}

void TestLocationManager::stopEndsReports()
{
    // Eight fixes 80 ms apart last 560 ms, and each is far enough from the one before to be
    // reported, so plenty would still come after the first if stopping had no effect.
    startReplay(northwards(kUtrecht, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000}));
    auto manager = QVLocationManager::init();
    manager->startUpdatingWithSettings(settings(reportBase(), kDemoToken));
    // Asks for at least one rather than exactly one, since another fix may be reported between two
    // polls.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->reports().size() >= 1, 5000);
    manager->stopUpdating();
    QVERIFY(!manager->locationService().isMonitoring());
    const qsizetype seen = reportRequests(*m_server).size();
    // 8 * 80 + 300 = 940 ms, longer than the whole replay, so fixes still to come at the stop
    // would have shown up by the count below.
    QTest::qWait(8 * kFixSpacingMs + 300);
    QVERIFY(reportRequests(*m_server).size() <= seen + 1); // at most one already on its way
}

// Runs the tests with an event loop but without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestLocationManager)
#include "tst_locationmanager.moc"
