#pragma once

#include <functional>
#include <memory>

class QTimer;

namespace platform {

// A run-loop timer on the main thread. The scheduled timer is kept alive by the run loop, and with it
// whatever its block captures (its target), until it has fired (one-shot) or is invalidated.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Block = std::function<void(Timer &)>;

    // Schedules on the main run loop; call from the main thread.
    static std::shared_ptr<Timer> scheduledTimer(double seconds, bool repeats, Block block);

    ~Timer();
    void invalidate();
    bool isValid() const { return m_valid; }
    double timeInterval() const { return m_seconds; }

    // Number of timers the run loop currently holds (for tests).
    static int scheduledCount();

private:
    Timer(double seconds, bool repeats, Block block);
    void fire();

    double m_seconds;
    bool m_repeats;
    bool m_valid = true;
    Block m_block;
    QTimer *m_timer = nullptr;
};

} // namespace platform
