// The real program's alarm on the test environment's sound server: the playing stream on the null
// sink "ci_sink", the sink at 100 % and unmuted while it sounds, the level from before the launch
// once it is switched off.
#include "../media/PulseTools.h"
#include "StrayholdTestSupport.h"

#include <QTemporaryDir>
#include <QTest>

using namespace strayholdtest;

namespace {

constexpr int kFull = 65536;

// The streams of one process that are playing (not corked) on the sink.
int playingStreams(qint64 pid, const QString &sink)
{
    int n = 0;
    for (const pulsetools::SinkInput &input : pulsetools::sinkInputs())
        n += input.pid == pid && input.sink == sink && !input.corked;
    return n;
}

bool levelsAre(int level, int tolerance = 0)
{
    const QList<int> levels = pulsetools::sinkLevels();
    if (levels.isEmpty())
        return false;
    for (int l : levels)
        if (std::abs(l - level) > tolerance)
            return false;
    return true;
}

QString levelsText()
{
    QStringList parts;
    for (int l : pulsetools::sinkLevels())
        parts.append(QString::number(l));
    return parts.join(QLatin1Char(' '));
}

} // namespace

class TestAlarm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void alarmFollowsTheSetting();
    void silentLaunchLevelMutesWhenOff();
    void alarmOffAtLaunch();
    void settingsRemovedLeaveTheVolume();

private:
    void startWithAlarm(Strayhold &strayhold, const QString &playValue);
    QString store() const { return m_store->path(); }

    std::unique_ptr<QTemporaryDir> m_store;
    QString m_sink;
    QList<int> m_levelsBefore;
    bool m_mutedBefore = false;
};

void TestAlarm::initTestCase()
{
    REQUIRE_SOUND_SERVER();
    m_sink = pulsetools::defaultSinkName();
    QCOMPARE(m_sink, QStringLiteral("ci_sink"));
    m_levelsBefore = pulsetools::sinkLevels();
    m_mutedBefore = pulsetools::sinkMuted().value_or(false);
}

void TestAlarm::cleanupTestCase()
{
    if (m_levelsBefore.isEmpty())
        return;
    QStringList levels;
    for (int l : m_levelsBefore)
        levels.append(QString::number(l));
    pulsetools::setSink(levels, m_mutedBefore);
}

void TestAlarm::init()
{
    m_store = std::make_unique<QTemporaryDir>();
    QVERIFY(m_store->isValid());
    QVERIFY(pulsetools::setSink({QStringLiteral("40%")}, false));
    QVERIFY(levelsAre(26214, 1));
}

void TestAlarm::startWithAlarm(Strayhold &strayhold, const QString &playValue)
{
    QVERIFY(writeDefault(store(), QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")));
    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-string"), playValue));
    strayhold.setDefaultsDirectory(store());
    strayhold.setOffscreen();
    QVERIFY(strayhold.start());
}

void TestAlarm::alarmFollowsTheSetting()
{
    Strayhold strayhold;
    startWithAlarm(strayhold, QStringLiteral("YES"));

    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 1, 15000);
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText()));
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));

    // Still looping after the sound's own length (one second).
    // (At a loop boundary the stream may be corked for a moment, hence the short retry.)
    QTest::qWait(2500);
    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 1, 3000);

    // Any change applies the full volume again, over what the user set meanwhile.
    QVERIFY(pulsetools::setSink({QStringLiteral("30%")}, true));
    QVERIFY(writeDefault(store(), QStringLiteral("message"), QStringLiteral("-string"), QStringLiteral("Lost")));
    QTRY_VERIFY2_WITH_TIMEOUT(levelsAre(kFull), qPrintable(levelsText()), 5000);
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));
    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 1, 3000);

    // Switched off: the stream stops and the level from before the launch comes back.
    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("false")));
    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 0, 5000);
    QTRY_VERIFY2_WITH_TIMEOUT(levelsAre(26214, 1), qPrintable(levelsText()), 5000);
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));

    // And on again.
    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-int"), QStringLiteral("1")));
    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 1, 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(levelsAre(kFull), qPrintable(levelsText()), 5000);
}

void TestAlarm::silentLaunchLevelMutesWhenOff()
{
    // A level below the mute threshold at launch: switching the alarm off mutes instead.
    QVERIFY(pulsetools::setSink({QStringLiteral("0%")}, false));
    Strayhold strayhold;
    startWithAlarm(strayhold, QStringLiteral("true"));
    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 1, 15000);
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText()));
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));

    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("false")));
    QTRY_COMPARE_WITH_TIMEOUT(pulsetools::sinkMuted(), std::optional<bool>(true), 5000);
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText())); // the level is left alone
    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 0, 5000);
}

void TestAlarm::alarmOffAtLaunch()
{
    Strayhold strayhold;
    startWithAlarm(strayhold, QStringLiteral("no"));
    QVERIFY(!strayhold.waitForFinished(2500));
    QCOMPARE(playingStreams(strayhold.pid(), m_sink), 0);
    QVERIFY2(levelsAre(26214, 1), qPrintable(levelsText()));
}

void TestAlarm::settingsRemovedLeaveTheVolume()
{
    Strayhold strayhold;
    startWithAlarm(strayhold, QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 1, 15000);
    QVERIFY(deleteDefault(store(), QStringLiteral("enabled")));
    QVERIFY(strayhold.waitForFinished(2000));
    QCOMPARE(strayhold.exitCode(), 0);
    // The process is gone, and so is its stream; the volume stays where the alarm put it.
    QTRY_COMPARE_WITH_TIMEOUT(playingStreams(strayhold.pid(), m_sink), 0, 5000);
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText()));
}

QTEST_GUILESS_MAIN(TestAlarm)
#include "tst_alarm.moc"
