// Sound playback, watched on the test environment's null sink: a stream that the server shows as
// playing is the proof, since the media framework reports "playing" even without a sound server.
#include "PulseTools.h"

#include "platform/foundation/Log.h"
#include "platform/media/AudioPlayer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using platform::AudioPlayer;

namespace {
constexpr int kToneMs = 300; // length of both test tones
const QString kResourceTone = QStringLiteral(":/sounds/beep.mp3");
} // namespace

class TestAudioPlayer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void refusesMissingFiles_data();
    void refusesMissingFiles();
    void loops_data();
    void loops();
    void stopReleasesTheStream();
    void unplayableFile();
    void volumeIsClamped();

private:
    QString m_sink;
    QTemporaryDir m_dir;
    QString m_tone; // mp3 made here with sox and lame
};

void TestAudioPlayer::initTestCase()
{
    REQUIRE_SOUND_SERVER();
    m_sink = pulsetools::defaultSinkName();
    QVERIFY(!m_sink.isEmpty());
    QVERIFY(m_dir.isValid());
    QVERIFY(QFile::exists(kResourceTone));

    // sox cannot write mp3 here: a wav first, then lame.
    const QString wav = m_dir.filePath(QStringLiteral("tone.wav"));
    m_tone = m_dir.filePath(QStringLiteral("tone.mp3"));
    QCOMPARE(QProcess::execute(QStringLiteral("sox"),
                               {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"),
                                QStringLiteral("-c"), QStringLiteral("2"), wav, QStringLiteral("synth"),
                                QString::number(kToneMs / 1000.0), QStringLiteral("sine"), QStringLiteral("440")}),
             0);
    QCOMPARE(QProcess::execute(QStringLiteral("lame"), {QStringLiteral("--quiet"), wav, m_tone}), 0);
    QVERIFY(QFileInfo(m_tone).size() > 0);
}

void TestAudioPlayer::refusesMissingFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason"); // "%1": the path asked for
    QTest::newRow("missing file") << QStringLiteral("missing.mp3") << QStringLiteral("no sound file %1");
    QTest::newRow("empty file") << QStringLiteral("empty.mp3") << QStringLiteral("cannot read sound file %1");
    QTest::newRow("a folder") << QStringLiteral("folder.mp3") << QStringLiteral("no sound file %1");
    QTest::newRow("missing resource") << QStringLiteral(":/sounds/missing.mp3") << QStringLiteral("no sound resource %1");
    QTest::newRow("empty path") << QString() << QStringLiteral("no sound file %1");
}

void TestAudioPlayer::refusesMissingFiles()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QFile(m_dir.filePath(QStringLiteral("empty.mp3"))).open(QIODevice::WriteOnly);
    QDir(m_dir.path()).mkpath(QStringLiteral("folder.mp3"));

    const QString path = name.isEmpty() || name.startsWith(QLatin1Char(':')) ? name : m_dir.filePath(name);
    QString error;
    QVERIFY(!AudioPlayer::initWithContentsOfFile(path, &error));
    QCOMPARE(error, reason.arg(path));
}

void TestAudioPlayer::loops_data()
{
    QTest::addColumn<bool>("fromResource");
    QTest::addColumn<int>("numberOfLoops");

    QTest::newRow("file, once") << false << 0;
    QTest::newRow("file, three times") << false << 2;
    QTest::newRow("file, for ever") << false << -1;
    QTest::newRow("resource, for ever") << true << -1;
    QTest::newRow("resource, twice") << true << 1;
}

namespace {
// What the player says of itself, for failure messages.
QByteArray state(const AudioPlayer &player)
{
    return QStringLiteral("playing %1, restarts %2, at %3 s of %4 s")
        .arg(player.isPlaying())
        .arg(player.restarts())
        .arg(player.currentTime(), 0, 'f', 3)
        .arg(player.duration(), 0, 'f', 3)
        .toUtf8();
}
} // namespace

// A sound plays numberOfLoops + 1 times on the default sink; a negative count loops until stopped.
void TestAudioPlayer::loops()
{
    QFETCH(bool, fromResource);
    QFETCH(int, numberOfLoops);

    auto player = AudioPlayer::initWithContentsOfFile(fromResource ? kResourceTone : m_tone);
    QVERIFY(player);
    player->setNumberOfLoops(numberOfLoops);
    QCOMPARE(player->numberOfLoops(), numberOfLoops);
    player->setCurrentTime(0.0);
    player->setVolume(1.0f);
    QVERIFY(player->prepareToPlay());

    QVERIFY(player->play());
    QVERIFY2(QTest::qWaitFor([&] { return pulsetools::playingOn(m_sink); }, 10000), state(*player).constData());

    if (numberOfLoops < 0) {
        // Several runs of the tone later it still plays, on the sink.
        QVERIFY2(QTest::qWaitFor([&] { return !player->isPlaying() || player->restarts() >= 3; }, 30000),
                 state(*player).constData());
        QVERIFY2(player->isPlaying(), state(*player).constData());
        // The stream pauses for a moment at each restart: the first time it plays is enough.
        QVERIFY(QTest::qWaitFor([&] { return pulsetools::playingOn(m_sink); }, 10000));
        player->stop();
        QVERIFY(QTest::qWaitFor([] { return pulsetools::ownSinkInputs().isEmpty(); }, 10000));
        QVERIFY(!player->isPlaying());
        return;
    }

    // Ends by itself after its runs; a generous bound for a loaded machine.
    QVERIFY2(QTest::qWaitFor([&] { return !player->isPlaying(); }, 30000), state(*player).constData());
    QCOMPARE(player->restarts(), numberOfLoops);
}

// Stop takes the stream off the sink; playing again brings it back; stop is harmless when stopped.
void TestAudioPlayer::stopReleasesTheStream()
{
    auto player = AudioPlayer::initWithContentsOfFile(m_tone);
    QVERIFY(player);
    player->stop();
    QVERIFY(!player->isPlaying());
    player->setNumberOfLoops(-1);

    for (int round = 0; round < 2; ++round) {
        QVERIFY(player->play());
        QVERIFY(player->play()); // already playing: keeps playing, one stream
        QTRY_VERIFY_WITH_TIMEOUT(pulsetools::playingOn(m_sink), 5000);
        QCOMPARE(pulsetools::ownSinkInputs().size(), 1);
        QVERIFY(player->isPlaying());
        player->stop();
        player->stop();
        QVERIFY(!player->isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(pulsetools::ownSinkInputs().isEmpty(), 3000);
    }

    // Dropping a playing player ends its stream too.
    QVERIFY(player->play());
    QTRY_VERIFY_WITH_TIMEOUT(pulsetools::playingOn(m_sink), 5000);
    player.reset();
    QTRY_VERIFY_WITH_TIMEOUT(pulsetools::ownSinkInputs().isEmpty(), 3000);
}

// A file that is not a sound is accepted at first, then reported as not playing, with one log line.
void TestAudioPlayer::unplayableFile()
{
    const QString path = m_dir.filePath(QStringLiteral("text.mp3"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("this is not a sound\n").repeated(200));
    file.close();

    platform::LogCapture capture;
    auto player = AudioPlayer::initWithContentsOfFile(path);
    QVERIFY(player);
    player->setNumberOfLoops(-1);
    player->play();
    QVERIFY(QTest::qWaitFor([&] { return !capture.linesStartingWith(QStringLiteral("Cannot play sound ")).isEmpty(); }, 10000));
    QVERIFY(!player->isPlaying());

    player->play(); // tries again, fails again, stays quiet in the log
    QVERIFY2(QTest::qWaitFor([&] { return !player->isPlaying(); }, 10000), state(*player).constData());
    QCOMPARE(capture.linesStartingWith(QStringLiteral("Cannot play sound ")).size(), 1);
    QVERIFY(pulsetools::ownSinkInputs().isEmpty());
}

void TestAudioPlayer::volumeIsClamped()
{
    auto player = AudioPlayer::initWithContentsOfFile(m_tone);
    QVERIFY(player);
    QCOMPARE(player->volume(), 1.0f);
    player->setVolume(0.25f);
    QCOMPARE(player->volume(), 0.25f);
    player->setVolume(1.7f);
    QCOMPARE(player->volume(), 1.0f);
    player->setVolume(-1.0f);
    QCOMPARE(player->volume(), 0.0f);
}

QTEST_GUILESS_MAIN(TestAudioPlayer)
#include "tst_audioplayer.moc"
