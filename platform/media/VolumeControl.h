#pragma once

namespace platform {

// The system output volume: the master level and mute of the default output device (the sound
// server's default sink). Synchronous and safe from any thread; every call is bounded by a short
// time-out and never starts a sound server. The first failure of the process is logged (one line);
// later failures are silent.
class VolumeControl {
public:
    // The level of the default output device, 0 to 1 (loudest channel, clamped); 0 when there is no
    // default device or its level cannot be read. A muted device still reports its level.
    static float volume();

    // Clamps the value to 0 to 1. Below 0.005 the device is muted and its level left as it is; any
    // other value sets the level (keeping the balance between channels) and clears the mute.
    // A value that is not a number changes nothing.
    static void setVolume(float volume);

    // Whether the default output device is muted; false when it cannot be read.
    static bool isMuted();

    // Level below which setVolume mutes instead.
    static constexpr float kMuteThreshold = 0.005f;
};

} // namespace platform
