#include "platform/media/AudioPlayer.h"

#include "platform/foundation/Log.h"

#include <QAudioOutput>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>
#include <algorithm>
#include <cmath>

// Qt Multimedia with its GStreamer backend: the FFmpeg backend of this Qt ignores endless looping.
// A stopped QMediaPlayer keeps its output stream open (paused), so stop() also drops the source; the
// next play() opens it again.

namespace platform {

namespace {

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
    qint64 savedPosition = 0; // while no source is open
    bool open = false;        // the source is set on the player
    bool failed = false;
    bool loggedFailure = false;

    void applyLoops() { player.setLoops(numberOfLoops < 0 ? int(QMediaPlayer::Infinite) : numberOfLoops + 1); }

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
        applyLoops();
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
    QObject::connect(&d->player, &QMediaPlayer::errorOccurred, &d->player,
                     [d](QMediaPlayer::Error code, const QString &text) {
                         if (code != QMediaPlayer::NoError)
                             d->fail(text);
                     });
    QObject::connect(&d->player, &QMediaPlayer::mediaStatusChanged, &d->player,
                     [d](QMediaPlayer::MediaStatus status) {
                         if (status == QMediaPlayer::InvalidMedia && d->open)
                             d->fail(QStringLiteral("not a playable sound"));
                     });
    return std::shared_ptr<AudioPlayer>(new AudioPlayer(std::move(impl)));
}

AudioPlayer::AudioPlayer(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

AudioPlayer::~AudioPlayer()
{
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
    if (d->open)
        d->applyLoops();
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
    d->player.play();
    return !d->failed;
}

void AudioPlayer::stop()
{
    d->closeSource();
}

bool AudioPlayer::isPlaying() const
{
    return d->open && !d->failed && d->player.playbackState() == QMediaPlayer::PlayingState;
}

} // namespace platform
