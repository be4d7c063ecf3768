// The real program's alarm on the test environment's sound server: the playing stream on the null
// sink "ci_sink", the sink at 100 % and unmuted while it sounds, the level from before the launch
// once it is switched off; the Quit control leaves the volume where the alarm put it.
#include "../media/PulseTools.h"
#include "NoticeOnDisplay.h"
#include "StrayholdTestSupport.h"

#include <QTemporaryDir>
#include <functional>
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
    void quitLeavesTheVolume();

private:
    void startWithAlarm(Strayhold &strayhold, const QString &playValue);
    bool sounds(Strayhold &strayhold);
    bool fallsSilent(Strayhold &strayhold, const std::function<bool()> &levelsBack);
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
    QVERIFY(launch(strayhold, store(),
                   {{QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")},
                    {QStringLiteral("playStrayholdSound"), QStringLiteral("-string"), playValue}}));
}

// The alarm sounds: one stream of the program playing on the sink. The looping stream pauses for a
// moment at every restart, so this waits for the first time it plays rather than checking twice.
bool TestAlarm::sounds(Strayhold &strayhold)
{
    return waitWhileRunning(strayhold, [&] { return playingStreams(strayhold.pid(), m_sink) == 1; });
}

// The alarm has stopped: the level is back where it was, no stream plays, and none comes back (a
// pause between two runs of the loop would otherwise pass for a stop).
bool TestAlarm::fallsSilent(Strayhold &strayhold, const std::function<bool()> &levelsBack)
{
    if (!waitWhileRunning(strayhold, [&] { return levelsBack() && playingStreams(strayhold.pid(), m_sink) == 0; }))
        return false;
    return !QTest::qWaitFor([&] { return playingStreams(strayhold.pid(), m_sink) > 0; }, 1500);
}

void TestAlarm::alarmFollowsTheSetting()
{
    Strayhold strayhold;
    startWithAlarm(strayhold, QStringLiteral("YES"));

    QVERIFY(sounds(strayhold));
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText()));
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));

    // Still looping after the sound's own length (one second).
    QTest::qWait(2500);
    QVERIFY(sounds(strayhold));

    // Any change applies the full volume again, over what the user set meanwhile.
    QVERIFY(pulsetools::setSink({QStringLiteral("30%")}, true));
    QVERIFY(writeDefault(store(), QStringLiteral("message"), QStringLiteral("-string"), QStringLiteral("Lost")));
    QVERIFY2(waitWhileRunning(strayhold, [] { return levelsAre(kFull) && pulsetools::sinkMuted() == false; }),
             qPrintable(levelsText()));
    QVERIFY(sounds(strayhold));

    // Switched off: the stream stops and the level from before the launch comes back.
    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("false")));
    QVERIFY2(fallsSilent(strayhold, [] { return levelsAre(26214, 1); }), qPrintable(levelsText()));
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));

    // And on again.
    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-int"), QStringLiteral("1")));
    QVERIFY(sounds(strayhold));
    QVERIFY2(waitWhileRunning(strayhold, [] { return levelsAre(kFull); }), qPrintable(levelsText()));
}

void TestAlarm::silentLaunchLevelMutesWhenOff()
{
    // A level below the mute threshold at launch: switching the alarm off mutes instead.
    QVERIFY(pulsetools::setSink({QStringLiteral("0%")}, false));
    Strayhold strayhold;
    startWithAlarm(strayhold, QStringLiteral("true"));
    QVERIFY(sounds(strayhold));
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText()));
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));

    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("false")));
    QVERIFY(fallsSilent(strayhold, [] { return pulsetools::sinkMuted() == true; }));
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText())); // the level is left alone
}

void TestAlarm::alarmOffAtLaunch()
{
    Strayhold strayhold;
    startWithAlarm(strayhold, QStringLiteral("no"));
    // Nothing to wait for: in the time a launch with the alarm takes to sound, none sounds.
    QVERIFY(!QTest::qWaitFor([&] { return !strayhold.isRunning() || playingStreams(strayhold.pid(), m_sink) > 0; }, 2500));
    QVERIFY2(levelsAre(26214, 1), qPrintable(levelsText()));
}

void TestAlarm::settingsRemovedLeaveTheVolume()
{
    Strayhold strayhold;
    startWithAlarm(strayhold, QStringLiteral("1"));
    QVERIFY(sounds(strayhold));
    QVERIFY(deleteDefault(store(), QStringLiteral("enabled")));
    QVERIFY(strayhold.waitForFinished(kLaunchTimeoutMs));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
    // The process is gone, and so is its stream; the volume stays where the alarm put it.
    QVERIFY(QTest::qWaitFor([&] { return playingStreams(strayhold.pid(), m_sink) == 0; }, kLaunchTimeoutMs));
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText()));
}

// Quit with the alarm sounding: the program ends at once with status 0 and undoes nothing; the
// volume stays at the full level.
void TestAlarm::quitLeavesTheVolume()
{
    PrivateDisplay display;
    QString error;
    QVERIFY2(display.start(QSize(1024, 768), &error), qPrintable(error));
    Strayhold strayhold;
    QVERIFY(launch(strayhold, store(),
                   {{QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")},
                    {QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("true")}},
                   display.display()));
    Seen seen;
    QVERIFY(waitWhileRunning(strayhold, [&] { return settled(display, strayhold.pid(), 1, &seen); }));
    QVERIFY(sounds(strayhold));
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText()));

    std::optional<QPoint> quit;
    QVERIFY(waitWhileRunning(strayhold, [&] { return (quit = quitLabel(display, QRect(0, 0, 1024, 768))).has_value(); }));
    QVERIFY(click(display, *quit));
    QVERIFY(strayhold.waitForFinished(kLaunchTimeoutMs));
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
    QVERIFY(QTest::qWaitFor([&] { return playingStreams(strayhold.pid(), m_sink) == 0; }, kLaunchTimeoutMs));
    QVERIFY2(levelsAre(kFull), qPrintable(levelsText()));
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(false));
}

QTEST_GUILESS_MAIN(TestAlarm)
#include "tst_alarm.moc"
