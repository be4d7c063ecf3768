// Significant-change monitoring, fed by NMEA replays written here; the default source (GeoClue) is
// tried in a child process, where the system bus can be taken away.
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/media/LocationService.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <cmath>

#include "Nmea.h"

using platform::LocationService;

namespace {

// The replayed fixes share this longitude, so the distance between two of them is just the
// difference of their northMetres.
constexpr double kBaseLatitude = 52.0;
constexpr double kBaseLongitude = 5.0;
using qvtest::kEarthRadius;
using qvtest::rmc;
// The waits below are worked out from this spacing, so a slower replay lengthens them with it.
constexpr int kFixSpacingMs = 80;           // time between fixes in the replays

// Arc length over radius gives radians, then degrees: 1000 m is about 0.009 degrees. The 499 m and
// 501 m rows leave only 0.2 % of play between this radius and the one the service measures with.
double latitudeNorthOf(double metres)
{
    return kBaseLatitude + metres / kEarthRadius * 180.0 / M_PI;
}

// One fix per entry, each so many metres north of the base point, kFixSpacingMs apart.
QByteArray replay(const QList<double> &northMetres)
{
    QByteArray nmea;
    // Noon keeps the growing times clear of midnight, where QTime wraps to 00:00.
    QTime time(12, 0, 0);
    for (double metres : northMetres) {
        nmea += rmc(time, latitudeNorthOf(metres), kBaseLongitude);
        time = time.addMSecs(kFixSpacingMs);
    }
    return nmea;
}

// Holds what the delegate calls brought, for the tests to read once the event loop has run. The
// fields have no lock, so they rely on the calls coming in on the main thread, which onMainThread
// records.
class Recorder : public platform::LocationServiceDelegate {
public:
    void didUpdateLocations(LocationService &, const QList<QGeoPositionInfo> &locations) override
    {
        // Once false this stays false, so a single call on another thread is still visible at the
        // end of a test.
        onMainThread = onMainThread && platform::dispatch::isMainThread();
        // Counts calls, not fixes; equal numbers of both mean that each call carried one fix.
        ++deliveries;
        for (const QGeoPositionInfo &info : locations)
            fixes.append(info.coordinate());
    }
    void didFailWithError(LocationService &service, const QString &error) override
    {
        onMainThread = onMainThread && platform::dispatch::isMainThread();
        failures.append(error);
        // Taken inside the call, because the service's state at that moment is what counts:
        // monitoring must already have ended when the delegate hears of the failure.
        monitoringAtFailure = service.isMonitoring();
    }

    QList<QGeoCoordinate> fixes;
    int deliveries = 0;
    QStringList failures;
    bool monitoringAtFailure = false;
    bool onMainThread = true;
};

// Indices of the fixes that arrived, matched in order by latitude (a place may come twice).
QList<int> deliveredIndices(const QList<QGeoCoordinate> &fixes, const QList<double> &northMetres)
{
    QList<int> indices;
    // The search starts after the last match. With {0, 1000, 0, 1000} the third fix therefore
    // gives index 2, not 0 again.
    int next = 0;
    for (const QGeoCoordinate &fix : fixes) {
        // A fix that matches no remaining entry stays -1 in the result, so it spoils the
        // comparison instead of dropping out of it. The tolerance of 1e-6 degrees is about 0.1 m
        // on the ground.
        int found = -1;
        for (int i = next; i < int(northMetres.size()) && found < 0; ++i)
            if (std::abs(fix.latitude() - latitudeNorthOf(northMetres[i])) < 1e-6)
                found = i;
        indices.append(found);
        // An unmatched fix leaves the search position alone, so those after it can still find
        // their entries.
        if (found >= 0)
            next = found + 1;
    }
    return indices;
}

} // namespace

// Each test writes its replay, then creates a service and lets the event loop run until the
// recorder has what it waits for. The replay reaches the service through an environment variable,
// which is shared by the whole process.
class TestLocationService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void significantChanges_data();
    void significantChanges();
    void startWhileRunningKeepsTheLastFix();
    void restartDeliversTheFirstFixAgain();
    void stopEndsDeliveries();
    void missingReplayFile();
    void defaultSourceUnavailable_data();
    void defaultSourceUnavailable();

private:
    QString writeReplay(const QByteArray &nmea);
    QTemporaryDir m_dir;
    // Numbers the replay files, so that no test overwrites one that an earlier test used.
    int m_files = 0;
};

void TestLocationService::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Runs after every test row, failed ones included, so a replay chosen by one row is never picked
// up by the next.
void TestLocationService::cleanup()
{
    qunsetenv(LocationService::kNmeaFileVariable);
}

QString TestLocationService::writeReplay(const QByteArray &nmea)
{
    const QString path = m_dir.filePath(QStringLiteral("replay-%1.nmea").arg(++m_files));
    // The file is flushed and closed when this goes out of scope on return, so the replay is
    // complete before the caller starts the service.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(nmea);
    qputenv(LocationService::kNmeaFileVariable, QFile::encodeName(path));
    return path;
}

void TestLocationService::significantChanges_data()
{
    QTest::addColumn<QList<double>>("northMetres"); // the replay's fixes
    QTest::addColumn<QList<int>>("delivered");      // indices of the fixes that must arrive, in order

    // The rows imply a threshold of 500 m. Here 200 is too near to 0, 1300 is 300 m from 1000, and
    // 2499 is 499 m from 2000.
    QTest::newRow("three fixes 1 km apart with near ones between")
        << QList<double>{0, 200, 1000, 1300, 2000, 2499} << QList<int>{0, 2, 4};
    QTest::newRow("only near fixes: the first alone") << QList<double>{0, 100, 250, 400, 150}
                                                      << QList<int>{0};
    // Neighbours are 300 m apart, so measuring from the last seen fix would deliver only the
    // first. From the last delivered one, 600 and 1200 are each 600 m away.
    QTest::newRow("measured from the last delivered fix, not the last seen")
        << QList<double>{0, 300, 600, 900, 1200} << QList<int>{0, 2, 4};
    // After 501 is delivered, 1000 lies 499 m from it and 1002 lies 501 m from it.
    QTest::newRow("just under and just over 500 m") << QList<double>{0, 499, 501, 1000, 1002}
                                                    << QList<int>{0, 2, 4};
    // The second 0 counts because it is 1000 m from the fix before it; its distance from the start
    // does not matter.
    QTest::newRow("back and forth") << QList<double>{0, 1000, 0, 1000} << QList<int>{0, 1, 2, 3};
    QTest::newRow("a single fix") << QList<double>{700} << QList<int>{0};
}

void TestLocationService::significantChanges()
{
    QFETCH(QList<double>, northMetres);
    QFETCH(QList<int>, delivered);

    writeReplay(replay(northMetres));
    // Declared before the service, so it is destroyed after it and outlives any call the service
    // can make.
    auto recorder = std::make_shared<Recorder>();
    LocationService service;
    service.setDelegate(recorder);
    service.startMonitoringSignificantLocationChanges();
    QVERIFY(service.isMonitoring());
    QCOMPARE(recorder->fixes.size(), 0); // nothing from inside the start call

    // This returns as soon as the count is right, so a surplus fix would go unseen without the
    // wait that follows.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->fixes.size(), delivered.size(), 5000);
    // Let the rest of the replay run out: nothing more may come.
    QTest::qWait(int(northMetres.size()) * kFixSpacingMs + 400);
    QCOMPARE(deliveredIndices(recorder->fixes, northMetres), delivered);
    QCOMPARE(recorder->deliveries, delivered.size());
    QVERIFY(std::abs(recorder->fixes.first().longitude() - kBaseLongitude) < 1e-6);
    QVERIFY(recorder->failures.isEmpty());
    QVERIFY(recorder->onMainThread);
}

// Starting again while running (the settings are applied often) neither repeats a fix nor forgets
// the last one delivered.
void TestLocationService::startWhileRunningKeepsTheLastFix()
{
    // From 1000, the fixes at 1200 and 1400 are 200 m and 400 m away and stay out; 2000 is
    // delivered.
    writeReplay(replay({0, 1000, 1200, 1400, 2000}));
    auto recorder = std::make_shared<Recorder>();
    LocationService service;
    service.setDelegate(recorder);
    service.startMonitoringSignificantLocationChanges();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->fixes.size(), 1, 5000);
    for (int i = 0; i < 3; ++i)
        service.startMonitoringSignificantLocationChanges();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->fixes.size(), 3, 5000);
    // Long enough for a replay that had begun anew to show. A repeated fix at 0 would come out as
    // -1 in the indices.
    QTest::qWait(5 * kFixSpacingMs + 300);
    QCOMPARE(deliveredIndices(recorder->fixes, {0, 1000, 1200, 1400, 2000}), (QList<int>{0, 1, 4}));
}

void TestLocationService::restartDeliversTheFirstFixAgain()
{
    writeReplay(replay({0, 100}));
    auto recorder = std::make_shared<Recorder>();
    LocationService service;
    service.setDelegate(recorder);
    service.startMonitoringSignificantLocationChanges();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->fixes.size(), 1, 5000);
    // Stopping must drop the last delivered fix; otherwise the replay's first one, 0 m from it,
    // would be held back after the restart.
    service.stopMonitoringSignificantLocationChanges();
    QVERIFY(!service.isMonitoring());
    service.startMonitoringSignificantLocationChanges();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->fixes.size(), 2, 5000);
    // A replay that went on from where it stopped would bring the fix at 100 m here instead.
    QCOMPARE(recorder->fixes[0], recorder->fixes[1]);
}

void TestLocationService::stopEndsDeliveries()
{
    // Ten fixes 1 km apart: each would be delivered if the service kept running, so silence can
    // only come from the stop.
    QList<double> far;
    for (int i = 0; i < 10; ++i)
        far.append(i * 1000.0);
    writeReplay(replay(far));
    auto recorder = std::make_shared<Recorder>();
    {
        LocationService service;
        service.setDelegate(recorder);
        service.startMonitoringSignificantLocationChanges();
        QTRY_VERIFY_WITH_TIMEOUT(recorder->fixes.size() >= 2, 5000);
        service.stopMonitoringSignificantLocationChanges();
    }
    const auto seen = recorder->fixes.size();
    QTest::qWait(10 * kFixSpacingMs + 200);
    QCOMPARE(recorder->fixes.size(), seen);
    // Shows that the stop came before the replay had run out; after its end the silence would
    // prove nothing.
    QVERIFY(seen < 10);

    // Dropping a running service ends its deliveries as well.
    auto second = std::make_shared<Recorder>();
    {
        // Uses the same replay, but no stop call: leaving the block destroys the service while it
        // is monitoring.
        LocationService service;
        service.setDelegate(second);
        service.startMonitoringSignificantLocationChanges();
        QTRY_VERIFY_WITH_TIMEOUT(second->fixes.size() >= 1, 5000);
    }
    const auto seenBySecond = second->fixes.size();
    QTest::qWait(10 * kFixSpacingMs + 200);
    QCOMPARE(second->fixes.size(), seenBySecond);
}

// A replay file that cannot be opened: a failure for the delegate after the start call, one log line
// however often it is started, no crash.
void TestLocationService::missingReplayFile()
{
    qputenv(LocationService::kNmeaFileVariable, QFile::encodeName(m_dir.filePath(QStringLiteral("nowhere.nmea"))));
    // Must exist before the first start, or the line logged there would be missed.
    platform::LogCapture capture;
    auto recorder = std::make_shared<Recorder>();
    LocationService service;
    service.setDelegate(recorder);
    service.startMonitoringSignificantLocationChanges();
    // The failure may not come from inside the start call, so the caller can finish its own work
    // first.
    QVERIFY(recorder->failures.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(recorder->failures.size(), 1, 2000);
    QVERIFY(!service.isMonitoring());
    QVERIFY(!recorder->monitoringAtFailure);
    QVERIFY(recorder->onMainThread);

    // A second start fails anew and the delegate hears of it again, but the log line is not
    // repeated.
    service.startMonitoringSignificantLocationChanges();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->failures.size(), 2, 2000);
    QCOMPARE(capture.linesStartingWith(QStringLiteral("Location service unavailable: ")).size(), 1);
    // Together with the line before, this rules out other log lines, not just repeats of the
    // expected one.
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY(recorder->fixes.isEmpty());
}

void TestLocationService::defaultSourceUnavailable_data()
{
    QTest::addColumn<QString>("systemBus"); // value for DBUS_SYSTEM_BUS_ADDRESS; empty: the environment's

    // The %1 becomes the temporary folder, where nothing creates a socket of this name, so
    // connecting fails.
    QTest::newRow("no system bus") << QStringLiteral("unix:path=%1/no-bus");
    // The test environment's private system bus has no GeoClue on it.
    QTest::newRow("system bus without GeoClue") << QString();
}

void TestLocationService::defaultSourceUnavailable()
{
    QFETCH(QString, systemBus);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With a replay file named in its environment the child would not try the default source.
    env.remove(QString::fromLatin1(LocationService::kNmeaFileVariable));
    // Without a private bus the child would reach the machine's own, where GeoClue may well be
    // running, so that row is skipped.
    if (!systemBus.isEmpty())
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus.arg(m_dir.path()));
    else if (!env.contains(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS")))
        QSKIP("no private system bus: run inside scripts/testenv.sh");

    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(LOCATION_PROBE), {QStringLiteral("10")});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    const QStringList lines =
        QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList failures = lines.filter(QRegularExpression(QStringLiteral("^fail ")));
    const QStringList logs = lines.filter(QRegularExpression(QStringLiteral("^log ")));
    // The whole output goes into the message, since the child's lines are the only trace of what
    // went wrong. The check also guards the index into logs below.
    QVERIFY2(failures.size() == 1, qPrintable(lines.join(QLatin1Char('|'))));
    QVERIFY2(logs.size() == 1, qPrintable(lines.join(QLatin1Char('|'))));
    QVERIFY(logs[0].startsWith(QLatin1String("log Location service unavailable: ")));
    QVERIFY(lines.filter(QRegularExpression(QStringLiteral("^update "))).isEmpty());
}

QTEST_GUILESS_MAIN(TestLocationService)
#include "tst_locationservice.moc"
