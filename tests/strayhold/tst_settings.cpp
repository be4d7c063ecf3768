// The real program with its settings written from another process by the command-line tool: it ends
// with status 0 when "enabled" is absent at launch or removed later, stays otherwise, and reports its
// location to the stand-in server until then.
#include "StrayholdTestSupport.h"

#include "DevServer.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using namespace strayholdtest;

namespace {
// The starting point of each replay here. Its six decimals matter: reportsUntilTheSettingsGo()
// compares the reported coordinates as text.
const Place kUtrecht{52.090737, 5.121420};
}

// Each test, and each row of a data-driven one, gets a new settings directory and a new server
// from init(), so no setting, request or fault carries over to the next.
class TestSettings : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void enabledAbsentAtLaunch_data();
    void enabledAbsentAtLaunch();
    void enabledPresentKeepsTheNotice_data();
    void enabledPresentKeepsTheNotice();
    void enabledRemovedLater_data();
    void enabledRemovedLater();
    void reportsUntilTheSettingsGo();
    void logLinesCarryTheProgramName();

private:
    // The same directory goes to the command-line tool and, through setDefaultsDirectory(), to the
    // program, which is how a write by the one reaches the other.
    QString store() const { return m_store->path(); }
    // Report settings pointing at the stand-in server.
    void writeReportSettings();
    // Returns the file's path, or an empty string if the write failed, which startStrayhold()
    // takes as "no replay".
    QString writeReplay(const QByteArray &nmea);
    // A failed check inside this helper returns from the helper alone: the calling test is marked
    // as failed but runs on.
    void startStrayhold(Strayhold &strayhold, const QString &replay = {});

    std::unique_ptr<QTemporaryDir> m_store;
    std::unique_ptr<devserver::DevServer> m_server;
};

void TestSettings::init()
{
    m_store = std::make_unique<QTemporaryDir>();
    QVERIFY(m_store->isValid());
    m_server = std::make_unique<devserver::DevServer>();
    QString error;
    QVERIFY2(m_server->start(0, &error), qPrintable(error));
}

void TestSettings::cleanup()
{
    // The program object is a local of each test function, so it is gone before the server and the
    // directory it uses are taken away here.
    m_server.reset();
    m_store.reset();
}

// Leaves "enabled" out on purpose: enabledAbsentAtLaunch() needs these settings without it, and
// the other callers write it themselves.
void TestSettings::writeReportSettings()
{
    QString base = m_server->baseUrl().toString();
    // chop() drops the last character whatever it is, so this relies on baseUrl() ending in a
    // slash.
    base.chop(1); // a trailing "/" would double the slash before the report path
    QVERIFY(writeDefault(store(), QStringLiteral("baseUrl"), QStringLiteral("-string"), base));
    QVERIFY(writeDefault(store(), QStringLiteral("token"), QStringLiteral("-string"), kDemoToken));
}

QString TestSettings::writeReplay(const QByteArray &nmea)
{
    const QString path = m_store->filePath(QStringLiteral("replay.nmea"));
    if (!writeFile(path, nmea))
        return {};
    return path;
}

void TestSettings::startStrayhold(Strayhold &strayhold, const QString &replay)
{
    strayhold.setDefaultsDirectory(store());
    strayhold.setOffscreen();
    if (!replay.isEmpty())
        strayhold.setReplay(replay);
    QVERIFY(strayhold.start());
}

void TestSettings::enabledAbsentAtLaunch_data()
{
    QTest::addColumn<bool>("otherSettings");
    QTest::newRow("no settings at all") << false;
    QTest::newRow("every setting but enabled") << true;
}

void TestSettings::enabledAbsentAtLaunch()
{
    QFETCH(bool, otherSettings);
    if (otherSettings) {
        writeReportSettings();
        QVERIFY(writeDefault(store(), QStringLiteral("message"), QStringLiteral("-string"), QStringLiteral("Lost")));
        QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("true")));
    }
    Strayhold strayhold;
    // Both rows get a replay with two places 1 km apart, so there are positions to report and the
    // empty request list below says something.
    startStrayhold(strayhold, writeReplay(replay(northwards(kUtrecht, {0, 1000}))));
    QVERIFY(strayhold.waitForFinished(15000));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
    QVERIFY(m_server->requests().isEmpty()); // no report
}

void TestSettings::enabledPresentKeepsTheNotice_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    // Presence counts, not the value: false, 0 and empty text must keep the notice just as true
    // does.
    QTest::newRow("false") << QStringLiteral("-bool") << QStringLiteral("false");
    QTest::newRow("true") << QStringLiteral("-bool") << QStringLiteral("true");
    QTest::newRow("zero") << QStringLiteral("-int") << QStringLiteral("0");
    QTest::newRow("empty text") << QStringLiteral("-string") << QString();
}

void TestSettings::enabledPresentKeepsTheNotice()
{
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QVERIFY(writeDefault(store(), QStringLiteral("enabled"), kind, value));
    Strayhold strayhold;
    startStrayhold(strayhold);
    // Here the timeout is the pass: the program must still be running after 1.5 s.
    QVERIFY(!strayhold.waitForFinished(1500));
    // Changes of other keys apply again and keep it.
    QVERIFY(writeDefault(store(), QStringLiteral("message"), QStringLiteral("-string"), QStringLiteral("Lost")));
    // This one rewrites "enabled" itself. In the "true" row the value flips to false, in the
    // "zero" and "empty text" rows its type changes too, and the notice must stay through each.
    QVERIFY(writeDefault(store(), QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("false")));
    QVERIFY(!strayhold.waitForFinished(1200));
    QVERIFY(strayhold.isRunning());
}

void TestSettings::enabledRemovedLater_data()
{
    QTest::addColumn<bool>("wholeDomain");
    QTest::newRow("the key") << false;
    QTest::newRow("the whole domain") << true;
}

void TestSettings::enabledRemovedLater()
{
    QFETCH(bool, wholeDomain);
    QVERIFY(writeDefault(store(), QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")));
    QVERIFY(writeDefault(store(), QStringLiteral("message"), QStringLiteral("-string"), QStringLiteral("Lost")));
    Strayhold strayhold;
    startStrayhold(strayhold);
    // Lets the program get past its launch, so that what follows tests a removal while it runs and
    // not an absence at the start.
    QVERIFY(!strayhold.waitForFinished(1500));

    // Deleting the domain takes "message" along with "enabled"; deleting the key leaves "message"
    // in place. The tool's exit status and the helper's bool are brought to one result.
    const bool removed = wholeDomain ? qvdefaults(store(), {QStringLiteral("delete"), kDomain}) == 0
                                     : deleteDefault(store(), QStringLiteral("enabled"));
    QVERIFY(removed);
    // Started once the removal command has returned, so the time the tool itself takes is not
    // counted against the program.
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(strayhold.waitForFinished(1000), "still running a second after the settings were removed");
    qInfo("ended %lld ms after the removal", qint64(clock.elapsed()));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
}

void TestSettings::reportsUntilTheSettingsGo()
{
    // Three fixes 1 km apart, then, after a pause, three more.
    QByteArray nmea;
    QTime time(9, 0, 0);
    const QList<Place> places = northwards(kUtrecht, {0, 1000, 2000, 3000, 4000, 5000});
    for (qsizetype i = 0; i < places.size(); ++i) {
        nmea += rmc(time, places.at(i).latitude, places.at(i).longitude);
        // The step is added after fix i is written, so the 4 s gap at i == 2 falls between the
        // third and the fourth fix. That gap is the window in which the test removes "enabled".
        time = time.addMSecs(i == 2 ? 4000 : kFixSpacingMs);
    }
    QVERIFY(writeDefault(store(), QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")));
    writeReportSettings();
    Strayhold strayhold;
    startStrayhold(strayhold, writeReplay(nmea));

    // Returns as soon as the third report is in, which leaves most of the 4 s pause for the checks
    // and the removal below.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->reports().size(), 3, 10000);
    const auto reports = m_server->reports();
    // 1000 m north is 1000 / 6371007.2 radians, or 0.008993 degrees: 52.090737 + 0.008993 =
    // 52.099730, and two steps give 52.108723. The longitude does not change on the way north, and
    // its last zero shows that six decimals are sent.
    const QStringList latitudes{QStringLiteral("52.090737"), QStringLiteral("52.099730"), QStringLiteral("52.108723")};
    for (qsizetype i = 0; i < 3; ++i) {
        QCOMPARE(reports.at(i).latitudeText, latitudes.at(i));
        QCOMPARE(reports.at(i).longitudeText, QStringLiteral("5.121420"));
        QCOMPARE(reports.at(i).token, kDemoToken);
    }

    QVERIFY(deleteDefault(store(), QStringLiteral("enabled")));
    QVERIFY(strayhold.waitForFinished(kLaunchTimeoutMs));
    QCOMPARE(strayhold.exitCode(), 0);
    // 4500 ms outlasts the 4000 ms gap, so the fourth fix falls due during this wait even if the
    // program ended right after the third.
    QTest::qWait(4500); // past the rest of the replay: no report comes from a program that ended
    QCOMPARE(m_server->reports().size(), 3);
}

// Its log lines carry its own name, and no line states a limit at every start; a signal ends it
// with 128 + the signal's number.
void TestSettings::logLinesCarryTheProgramName()
{
    // An error status for the report makes the program log a failure, the line whose prefix is
    // checked below.
    m_server->addFault(devserver::Fault::statusCode(QStringLiteral("selfservice/strayhold/report"), 500));
    QVERIFY(writeDefault(store(), QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")));
    writeReportSettings();
    Strayhold strayhold;
    strayhold.captureLog();
    // One place gives one fix, hence the single failure counted at the end.
    startStrayhold(strayhold, writeReplay(replay({kUtrecht})));

    const QByteArray failure = "Failed to report Strayhold location: ";
    QVERIFY2(waitWhileRunning(strayhold, [&] { return strayhold.errorOutput().contains(failure); }),
             strayhold.errorOutput().constData());
    // Sent only after the failure has been logged; an earlier signal could end the program before
    // there is a line to check.
    QVERIFY(strayhold.signal(SIGTERM));
    QVERIFY(strayhold.waitForFinished(kLaunchTimeoutMs));
    // A normal exit means the program handled the signal and returned the code itself, 128 + 15 =
    // 143 for SIGTERM; QProcess reports a process killed by a signal as CrashExit.
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 128 + SIGTERM);

    const QList<QByteArray> lines = strayhold.errorOutput().split('\n');
    int failures = 0;
    for (const QByteArray &line : lines) {
        QVERIFY2(!line.startsWith("quorvane:"), line.constData());
        QVERIFY2(!line.contains("logged-in user"), line.constData());
        // Looks for the text anywhere in the line first, so that a failure logged under a wrong or
        // missing prefix is caught and not skipped.
        if (line.contains(failure)) {
            QVERIFY2(line.startsWith("strayhold: " + failure), line.constData());
            ++failures;
        }
    }
    // Also proves that the loop met the line at all; without it the prefix check could pass by
    // never running.
    QCOMPARE(failures, 1);
}

// No GUI application is needed in the test process, as the program under test is a process of its
// own and is started offscreen.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
