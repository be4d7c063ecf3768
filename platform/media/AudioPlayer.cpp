#include "platform/media/AudioPlayer.h"

#include "platform/foundation/Log.h"

#include <QAudioOutput>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>

// Qt Multimedia with its GStreamer backend. A stopped QMediaPlayer keeps its output stream open
// (paused), so stop() also drops the source; the next play() opens it again.
//
// The loops are ours: the media player plays the sound once, and each end of the sound starts it
// again while loops remain (play() after the end seeks to the start). So the restarts are counted,
// and looping does not depend on the backend (the FFmpeg backend of this Qt ignores endless looping).
//
// A watchdog: on a loaded machine the GStreamer pipeline can stall after a restart (its audio sink
// loses its clock and the position stops moving, while the player still says it plays). A position
// that has not moved for kStallMs while playing opens the sound afresh at that position.

namespace platform {

namespace {

constexpr int kWatchdogMs = 250;
constexpr qint64 kStallMs = 2000;

void chooseBackend()
{
    // Read once, when Qt Multimedia first starts; an explicit choice in the environment stands.
    static const bool chosen = [] {
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
            qputenv("QT_MEDIA_BACKEND", "gstreamer");
        return true;
    }();
    (void)chosen;
}

} // namespace

struct AudioPlayer::Impl {
    QString path;
    QUrl url;
    QAudioOutput output;
    QMediaPlayer player;
    int numberOfLoops = 0;
    int restarts = 0;         // since the last play() that started playback
    qint64 savedPosition = 0; // while no source is open
    bool open = false;        // the source is set on the player
    bool failed = false;
    bool loggedFailure = false;
    QTimer watchdog;
    qint64 lastPosition = -1;
    QElapsedTimer sinceMoved;
    bool loggedStall = false;

    void watch()
    {
        if (!open || failed || player.playbackState() != QMediaPlayer::PlayingState) {
            watchdog.stop(); // ended, failed or stopped; the next play() starts it again
            lastPosition = -1;
            return;
        }
        const qint64 position = player.position();
        if (position != lastPosition || !sinceMoved.isValid()) {
            lastPosition = position;
            sinceMoved.start();
            return;
        }
        if (sinceMoved.elapsed() < kStallMs)
            return;
        if (!loggedStall) {
            loggedStall = true;
            log(QStringLiteral("Sound %1 stalled at %2 s; opened again").arg(path).arg(double(position) / 1000.0, 0, 'f', 3));
        }
        const int keptRestarts = restarts;
        closeSource();
        if (openSource())
            player.play();
        restarts = keptRestarts;
        lastPosition = -1;
    }

    // At the end of the sound: again while loops remain.
    void ended()
    {
        if (!open || failed || (numberOfLoops >= 0 && restarts >= numberOfLoops))
            return;
        ++restarts;
        player.play();
    }

    void fail(const QString &reason)
    {
        failed = true;
        if (!loggedFailure) {
            loggedFailure = true;
            log(QStringLiteral("Cannot play sound %1: %2").arg(path, reason));
        }
    }

    bool openSource()
    {
        if (open)
            return !failed;
        failed = false;
        open = true;
        player.setSource(url);
        player.setLoops(1);
        if (savedPosition > 0 && !failed)
            player.setPosition(savedPosition);
        return !failed;
    }

    void closeSource()
    {
        if (!open)
            return;
        savedPosition = player.mediaStatus() == QMediaPlayer::EndOfMedia ? 0 : player.position();
        open = false;
        lastPosition = -1;
        player.stop();
        player.setSource(QUrl());
    }
};

std::shared_ptr<AudioPlayer> AudioPlayer::initWithContentsOfFile(const QString &path, QString *error)
{
    auto refuse = [&](const QString &reason) {
        if (error)
            *error = reason;
        return std::shared_ptr<AudioPlayer>();
    };

    QString filePath = path;
    if (filePath.startsWith(QLatin1String("qrc:")))
        filePath = filePath.mid(3); // "qrc:/x" → ":/x"
    QUrl url;
    if (filePath.startsWith(QLatin1String(":/"))) {
        QFile resource(filePath);
        if (!resource.open(QIODevice::ReadOnly) || resource.size() == 0)
            return refuse(QStringLiteral("no sound resource %1").arg(path));
        url = QUrl(QStringLiteral("qrc") + filePath);
    } else {
        const QFileInfo info(filePath);
        if (filePath.isEmpty() || !info.isFile())
            return refuse(QStringLiteral("no sound file %1").arg(path));
        QFile file(info.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
            return refuse(QStringLiteral("cannot read sound file %1").arg(path));
        url = QUrl::fromLocalFile(info.absoluteFilePath());
    }

    chooseBackend();
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->url = url;
    impl->player.setAudioOutput(&impl->output);
    impl->output.setVolume(1.0f);
    Impl *d = impl.get();
    d->watchdog.setInterval(kWatchdogMs);
    QObject::connect(&d->watchdog, &QTimer::timeout, &d->player, [d] { d->watch(); });
    QObject::connect(&d->player, &QMediaPlayer::errorOccurred, &d->player,
                     [d](QMediaPlayer::Error code, const QString &text) {
                         if (code != QMediaPlayer::NoError)
                             d->fail(text);
                     });
    QObject::connect(&d->player, &QMediaPlayer::mediaStatusChanged, &d->player,
                     [d](QMediaPlayer::MediaStatus status) {
                         if (status == QMediaPlayer::InvalidMedia && d->open)
                             d->fail(QStringLiteral("not a playable sound"));
                         else if (status == QMediaPlayer::EndOfMedia)
                             d->ended();
                     });
    return std::shared_ptr<AudioPlayer>(new AudioPlayer(std::move(impl)));
}

AudioPlayer::AudioPlayer(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

AudioPlayer::~AudioPlayer()
{
    d->watchdog.stop();
    QObject::disconnect(&d->player, nullptr, &d->player, nullptr);
    d->closeSource();
}

QString AudioPlayer::path() const
{
    return d->path;
}

int AudioPlayer::numberOfLoops() const
{
    return d->numberOfLoops;
}

void AudioPlayer::setNumberOfLoops(int loops)
{
    d->numberOfLoops = loops < 0 ? -1 : loops;
}

float AudioPlayer::volume() const
{
    return d->output.volume();
}

void AudioPlayer::setVolume(float volume)
{
    if (std::isnan(volume))
        return;
    d->output.setVolume(std::clamp(volume, 0.0f, 1.0f));
}

double AudioPlayer::currentTime() const
{
    return double(d->open ? d->player.position() : d->savedPosition) / 1000.0;
}

void AudioPlayer::setCurrentTime(double seconds)
{
    if (std::isnan(seconds))
        return;
    const qint64 position = std::max<qint64>(0, std::llround(seconds * 1000.0));
    if (d->open)
        d->player.setPosition(position);
    else
        d->savedPosition = position;
}

double AudioPlayer::duration() const
{
    return double(d->player.duration()) / 1000.0;
}

bool AudioPlayer::prepareToPlay()
{
    return d->openSource();
}

bool AudioPlayer::play()
{
    if (isPlaying())
        return true;
    if (d->open && d->failed)
        d->closeSource(); // open it afresh: the failure may have been passing
    if (!d->openSource())
        return false;
    d->restarts = 0;
    d->player.play();
    d->watchdog.start();
    return !d->failed;
}

int AudioPlayer::restarts() const
{
    return d->restarts;
}

void AudioPlayer::stop()
{
    d->watchdog.stop();
    d->closeSource();
}

bool AudioPlayer::isPlaying() const
{
    return d->open && !d->failed && d->player.playbackState() == QMediaPlayer::PlayingState;
}

} // namespace platform
