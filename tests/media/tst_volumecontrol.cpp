// The system output volume against the test environment's PulseAudio server, read back with pactl.
#include "PulseTools.h"

#include "platform/media/VolumeControl.h"

#include <QDir>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using platform::VolumeControl;

// The tests share one real sink and the control has no object of its own, so each row of setVolume
// and volume first puts the sink into a known state.
class TestVolumeControl : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void setVolume_data();
    void setVolume();
    void volume_data();
    void volume();
    void noServer_data();
    void noServer();
};

void TestVolumeControl::initTestCase()
{
    REQUIRE_SOUND_SERVER();
    QVERIFY2(!pulsetools::defaultSinkName().isEmpty(), "the server has no default sink");
}

void TestVolumeControl::setVolume_data()
{
    // One entry sets all channels alike; two entries set the left and right channel apart.
    QTest::addColumn<QStringList>("startLevels"); // as pactl takes them, per channel or for all
    QTest::addColumn<bool>("startMuted");
    QTest::addColumn<float>("value");
    QTest::addColumn<QList<int>>("levels"); // per channel afterwards, 65536 = 100 %
    QTest::addColumn<bool>("muted");

    // 30 % of 65536 is 19660.8, rounded to 19661.
    const QStringList thirty{QStringLiteral("19661")};
    const QList<int> thirtyKept{19661, 19661};
    // Muting leaves the level as it was, so that unmuting can bring back the old loudness.
    QTest::newRow("0 mutes and keeps the level") << thirty << false << 0.0f << thirtyKept << true;
    // This row and the one for 0.005 enclose the limit between muting and setting a level. 0.005 *
    // 65536 is 327.68, which gives 328.
    QTest::newRow("0.004 mutes and keeps the level") << thirty << false << 0.004f << thirtyKept << true;
    QTest::newRow("-1 is clamped to 0: mutes") << thirty << false << -1.0f << thirtyKept << true;
    QTest::newRow("0 on a muted device keeps it muted") << thirty << true << 0.0f << thirtyKept << true;
    QTest::newRow("0.005 sets the level") << thirty << false << 0.005f << QList<int>{328, 328} << false;
    QTest::newRow("0.5") << thirty << false << 0.5f << QList<int>{32768, 32768} << false;
    QTest::newRow("1") << thirty << false << 1.0f << QList<int>{65536, 65536} << false;
    QTest::newRow("1.7 is clamped to 1") << thirty << false << 1.7f << QList<int>{65536, 65536} << false;
    // Setting an audible level also unmutes, or the new level would not be heard.
    QTest::newRow("0.5 clears the mute") << thirty << true << 0.5f << QList<int>{32768, 32768} << false;
    QTest::newRow("1 clears the mute") << thirty << true << 1.0f << QList<int>{65536, 65536} << false;
    // 98304 is 150 %, a level that PulseAudio allows but that setVolume never asks for.
    QTest::newRow("from above 100 % down to 1") << QStringList{QStringLiteral("98304")} << false << 1.0f
                                                << QList<int>{65536, 65536} << false;
    // The value goes to the loudest channel and the other keeps its ratio: 0.8 * 65536 gives
    // 52429, and half of that, as 13107 is half of 26214, gives 26214.
    QTest::newRow("the balance stays") << QStringList{QStringLiteral("26214"), QStringLiteral("13107")} << false
                                       << 0.8f << QList<int>{52429, 26214} << false;
    // With every channel at 0 there is no ratio to keep, so both get the same level.
    QTest::newRow("from silence") << QStringList{QStringLiteral("0")} << false << 0.5f
                                  << QList<int>{32768, 32768} << false;
}

void TestVolumeControl::setVolume()
{
    QFETCH(QStringList, startLevels);
    QFETCH(bool, startMuted);
    QFETCH(float, value);
    QFETCH(QList<int>, levels);
    QFETCH(bool, muted);

    QVERIFY(pulsetools::setSink(startLevels, startMuted));
    VolumeControl::setVolume(value);

    const QList<int> actual = pulsetools::sinkLevels();
    // Also guards the indexing in the loop when the levels could not be read.
    QCOMPARE(actual.size(), levels.size());
    // One step either way is allowed for rounding.
    for (qsizetype i = 0; i < levels.size(); ++i)
        QVERIFY2(std::abs(actual[i] - levels[i]) <= 1,
                 qPrintable(QStringLiteral("channel %1: %2, expected %3").arg(i).arg(actual[i]).arg(levels[i])));
    // Compared as an optional, so a mute state that could not be read fails even where false is
    // expected.
    QCOMPARE(pulsetools::sinkMuted(), std::optional<bool>(muted));
    QCOMPARE(VolumeControl::isMuted(), muted);
}

void TestVolumeControl::volume_data()
{
    QTest::addColumn<QStringList>("levels");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<float>("expected");

    // 19661 / 65536 is 0.300003, which is why the test compares with a tolerance.
    QTest::newRow("30 %") << QStringList{QStringLiteral("19661")} << false << 0.3f;
    QTest::newRow("muted still reports its level") << QStringList{QStringLiteral("19661")} << true << 0.3f;
    QTest::newRow("100 %") << QStringList{QStringLiteral("65536")} << false << 1.0f;
    // The device stands at 150 %, but the reported value stays within 0 to 1.
    QTest::newRow("above 100 % reads as 1") << QStringList{QStringLiteral("98304")} << false << 1.0f;
    // The louder channel, 26214 / 65536, gives 0.4; an average of the two would give 0.3.
    QTest::newRow("unbalanced: the loudest channel")
        << QStringList{QStringLiteral("13107"), QStringLiteral("26214")} << false << 0.4f;
    QTest::newRow("silent") << QStringList{QStringLiteral("0")} << false << 0.0f;
}

void TestVolumeControl::volume()
{
    QFETCH(QStringList, levels);
    QFETCH(bool, muted);
    QFETCH(float, expected);

    QVERIFY(pulsetools::setSink(levels, muted));
    const float level = VolumeControl::volume();
    QVERIFY2(std::abs(level - expected) < 0.001f, qPrintable(QString::number(level)));
    QCOMPARE(VolumeControl::isMuted(), muted);
}

// A process without a reachable server reads 0, changes nothing, answers within the time-out and
// logs one line for all its calls.
void TestVolumeControl::noServer_data()
{
    QTest::addColumn<QString>("setup");
    // A refused or missing socket fails at once, whereas a silent server can only be given up on
    // after a time-out, hence the higher limit.
    QTest::addColumn<int>("maxMsPerCall");

    QTest::newRow("dead socket") << QStringLiteral("dead") << 500;
    QTest::newRow("no server in the runtime folder") << QStringLiteral("none") << 500;
    QTest::newRow("server that never answers") << QStringLiteral("silent") << 2600;
}

// The probe runs as a child so that it gets its own environment and its own PulseAudio client,
// apart from the working server used by the other tests.
void TestVolumeControl::noServer()
{
    QFETCH(QString, setup);
    QFETCH(int, maxMsPerCall);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("run")));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("home")));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The PulseAudio client can find a server through X11 properties or a runtime path from the
    // environment. Both are removed, and the home and runtime folders replaced, so that no real
    // server is reached.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("PULSE_RUNTIME_PATH"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    // Declared outside the branches because it has to go on listening while the probe runs.
    QLocalServer silent;
    if (setup == QLatin1String("dead")) {
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir.filePath(QStringLiteral("dead")));
    } else if (setup == QLatin1String("none")) {
        // The client then looks for its default socket in the runtime folder, which is empty here.
        env.remove(QStringLiteral("PULSE_SERVER"));
    } else {
        // Accepts connections (in the kernel's backlog) and never says a word.
        silent.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(silent.listen(dir.filePath(QStringLiteral("silent"))));
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + silent.fullServerName());
    }

    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(VOLUME_PROBE));
    // Four calls of up to 2600 ms make 10.4 s, well within this limit.
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    const QStringList lines =
        QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);

    QStringList logLines;
    int calls = 0;
    for (const QString &line : lines) {
        // The milliseconds are the last field in each kind of call line; "set" has no value before
        // them.
        const QStringList f = line.split(QLatin1Char(' '));
        if (f[0] == QLatin1String("log")) {
            // Drops the four characters of "log " and keeps the message whole, spaces included.
            logLines.append(line.mid(4));
            continue;
        }
        ++calls;
        QVERIFY2(f.last().toInt() <= maxMsPerCall, qPrintable(line));
        if (f[0] == QLatin1String("volume"))
            QCOMPARE(f[1].toFloat(), 0.0f);
        else if (f[0] == QLatin1String("muted"))
            QCOMPARE(f[1], QStringLiteral("0"));
    }
    // Two reads and two sets. The count shows that the probe got through them all.
    QCOMPARE(calls, 4);
    // Four failing calls, one line: the failure is logged once for the process, not per call.
    QCOMPARE(logLines.size(), 1);
    QVERIFY2(logLines[0].startsWith(QLatin1String("System output volume control unavailable: ")),
             qPrintable(logLines[0]));
}

QTEST_GUILESS_MAIN(TestVolumeControl)
#include "tst_volumecontrol.moc"
