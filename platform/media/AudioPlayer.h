#pragma once

#include <QString>
#include <memory>

namespace platform {

// Plays one sound file (mp3, wav, ogg, ...) on the default output device. Make it and use it on a
// thread that runs an event loop (the main thread); playback runs in the background and reports
// nothing to the caller. Playback errors are logged once per player and make isPlaying() false.
class AudioPlayer {
public:
    // A player for a file path or a Qt resource (":/..." or "qrc:/..."); nothing, with the reason in
    // error, when there is no readable file there.
    static std::shared_ptr<AudioPlayer> initWithContentsOfFile(const QString &path, QString *error = nullptr);

    ~AudioPlayer();
    AudioPlayer(const AudioPlayer &) = delete;
    AudioPlayer &operator=(const AudioPlayer &) = delete;

    QString path() const;

    // How many times playback starts over after the first run: 0 plays once, n plays n + 1 times,
    // any negative value loops until stop().
    int numberOfLoops() const;
    void setNumberOfLoops(int loops);

    // Gain of this player, 0 to 1 (clamped), on top of the system output volume.
    float volume() const;
    void setVolume(float volume);

    // Playback position in seconds. Kept across stop(): play() resumes there.
    double currentTime() const;
    void setCurrentTime(double seconds);
    // Length of the sound in seconds; 0 until it is known.
    double duration() const;

    // Opens the file and the output stream ahead of play(); false when the sound cannot be played.
    bool prepareToPlay();
    // Starts or resumes playback; does nothing when already playing. False when it cannot play.
    bool play();
    // Stops playback and releases the output stream; the position stays where it was.
    void stop();
    // True while the sound is being played (false after stop(), after the last loop and after an error).
    bool isPlaying() const;
    // How many times the sound has started over since play() started playback. For diagnostics and tests.
    int restarts() const;

private:
    struct Impl;
    explicit AudioPlayer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace platform
