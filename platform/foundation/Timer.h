#pragma once

#include <chrono>
#include <functional>
#include <memory>

class QObject;
class QTimer;

namespace platform {

// A run-loop timer on the main thread. The scheduled timer is kept alive by the run loop, and with it
// whatever its block captures (its target), until it has fired (one-shot) or is invalidated.
//
// Timers measure their intervals on one process-wide clock. Programs use real time; tests may speed the
// clock up (setTimeScale) or stop it and step it by hand (setManualClock, advanceClock), so that intervals
// of many seconds are tested in milliseconds. Change the clock only while no timer is scheduled.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Block = std::function<void(Timer &)>;

    // Schedules on the main run loop; call from the main thread.
    static std::shared_ptr<Timer> scheduledTimer(double seconds, bool repeats, Block block);

    ~Timer();
    void invalidate();
    bool isValid() const { return m_valid; }
    double timeInterval() const { return m_seconds; }
    // When the timer fires next, in seconds on the timer clock (see clockNow()).
    double fireDate() const { return m_fireDate; }

    // Number of timers the run loop currently holds (for tests).
    static int scheduledCount();

    // The timer clock. Real time (the default): a scale of 1. A scale of 0.01 fires a 7 s timer after 70 ms
    // of real time. Main thread only.
    static void setTimeScale(double realSecondsPerSecond);
    static double timeScale();
    // A manual clock stands still: timers fire only when advanceClock() moves it past their fire date.
    static void setManualClock(bool manual);
    static bool isManualClock();
    // Moves the manual clock on by the seconds, firing every timer that falls due on the way, in the order
    // of their fire dates, each with the clock at its own fire date; timers scheduled by those blocks fire
    // too when they fall due within the step. Does nothing with a real clock.
    static void advanceClock(double seconds);
    // Seconds on the timer clock since the process started (manual: since the clock was made manual).
    static double clockNow();

private:
    Timer(double seconds, bool repeats, Block block);
    void fire();
    void start();

    double m_seconds;
    bool m_repeats;
    bool m_valid = true;
    double m_fireDate = 0;
    double m_firstDate = 0; // the first fire date; a repeating timer's later ones are counted from it
    long long m_fires = 0;
    Block m_block;
    QTimer *m_timer = nullptr;
};

// A one-shot Qt timer owned by `owner`, on the owner's thread and in real time: it goes with the owner, fired
// or not. (QTimer::singleShot with a context object keeps its timer until it fires, however long after the
// context has gone; a 120 s deadline per request would pile up one timer per request on the thread.)
QTimer *singleShotOwnedBy(QObject *owner, std::chrono::milliseconds delay, std::function<void()> block);

} // namespace platform
