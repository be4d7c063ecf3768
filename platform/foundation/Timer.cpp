/*
 * Runs main-thread timers on one clock that can be scaled or stepped by hand. Scheduling puts a
 * Timer in a shared set that keeps it alive, then start() works out its fire date and arms its
 * QTimer. Either that QTimer's timeout or advanceClock() calls fire(), which runs the block and
 * leaves removal from the set to invalidate(). The set and the clock have no lock.
 */
#include "platform/foundation/Timer.h"

#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cmath>
#include <limits>
#include <set>

namespace platform {

namespace {
// The run loop's hold on scheduled timers. Main thread only.
std::set<std::shared_ptr<Timer>> &runLoopTimers()
{
    static std::set<std::shared_ptr<Timer>> timers;
    return timers;
}

// The timer clock. Main thread only.
struct Clock {
    double scale = 1.0;
    bool manual = false;
    double manualNow = 0;
    double realOrigin = 0; // timer-clock seconds at the last scale change
    qint64 realOriginMs = 0;

    QElapsedTimer &elapsed()
    {
        static QElapsedTimer timer;
        if (!timer.isValid())
            timer.start();
        return timer;
    }

    // Real time is divided by the scale: 70 ms at a scale of 0.01 count as 7 s.
    double now()
    {
        if (manual)
            return manualNow;
        const double realSeconds = double(elapsed().elapsed() - realOriginMs) / 1000.0;
        return realOrigin + (scale > 0 ? realSeconds / scale : 0);
    }

    // Banks the time counted so far before the scale changes. After 10 s at scale 1, a switch to
    // 0.01 would otherwise make the reading jump to 1000.
    void rebase()
    {
        realOrigin = now();
        realOriginMs = elapsed().elapsed();
    }
};

Clock &timerClock()
{
    static Clock clock;
    return clock;
}
} // namespace

Timer::Timer(double seconds, bool repeats, Block block)
    : m_seconds(seconds < 0 || std::isnan(seconds) ? 0 : seconds), m_repeats(repeats), m_block(std::move(block))
{
}

Timer::~Timer()
{
    if (!m_timer)
        return;
    // A QTimer may be deleted directly only on its own thread; from another one its event loop has
    // to do it.
    if (dispatch::isMainThread())
        delete m_timer;
    else
        m_timer->deleteLater();
}

std::shared_ptr<Timer> Timer::scheduledTimer(double seconds, bool repeats, Block block)
{
    Q_ASSERT_X(dispatch::isMainThread(), "Timer::scheduledTimer", "timers are scheduled on the main run loop");
    std::shared_ptr<Timer> timer(new Timer(seconds, repeats, std::move(block)));
    timer->m_timer = new QTimer;
    timer->m_timer->setTimerType(Qt::PreciseTimer);
    timer->m_timer->setSingleShot(!repeats);
    // Capturing a shared_ptr instead would form a cycle through the QTimer, and the Timer would
    // never be destroyed.
    Timer *raw = timer.get();
    QObject::connect(timer->m_timer, &QTimer::timeout, timer->m_timer, [raw] { raw->fire(); });
    runLoopTimers().insert(timer);
    timer->start();
    return timer;
}

void Timer::start()
{
    Clock &clock = timerClock();
    m_firstDate = clock.now() + m_seconds;
    m_fireDate = m_firstDate;
    m_fires = 0;
    if (clock.manual)
        return;
    const double ms = std::min(m_seconds * clock.scale * 1000.0, double(std::numeric_limits<int>::max()));
    m_timer->setInterval(int(ms + 0.5));
    m_timer->start();
}

void Timer::fire()
{
    if (!m_valid)
        return;
    std::shared_ptr<Timer> self = shared_from_this(); // the block may drop the last outside reference
    // Cleared before the block runs, so that a nested event loop cannot fire a one-shot timer
    // twice. For a repeating one with a first date of 10 and an interval of 2, the third firing
    // sets 10 + 3 * 2 = 16.
    if (!m_repeats)
        m_valid = false;
    else // a multiple of the interval, not a sum of them: no rounding error piles up
        m_fireDate = m_firstDate + double(++m_fires) * m_seconds;
    // A copy, because the block may call invalidate(), which clears m_block while the block is
    // still running.
    Block block = m_block;
    if (block)
        block(*this);
    if (!m_repeats || !m_valid)
        invalidate();
}

void Timer::invalidate()
{
    m_valid = false;
    if (m_timer)
        m_timer->stop();
    m_block = nullptr; // releases the target
    auto &timers = runLoopTimers();
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->get() == this) {
            // Keep this object alive until the current event has been handled.
            std::shared_ptr<Timer> keep = *it;
            timers.erase(it);
            // The empty block only carries the reference to a later turn of the main queue, so
            // that the QTimer is not deleted inside its own timeout signal.
            dispatch::asyncMain([keep] {});
            break;
        }
    }
}

int Timer::scheduledCount()
{
    return int(runLoopTimers().size());
}

void Timer::setTimeScale(double realSecondsPerSecond)
{
    Clock &clock = timerClock();
    clock.rebase();
    clock.scale = realSecondsPerSecond > 0 && std::isfinite(realSecondsPerSecond) ? realSecondsPerSecond : 1.0;
}

double Timer::timeScale()
{
    return timerClock().scale;
}

void Timer::setManualClock(bool manual)
{
    Clock &clock = timerClock();
    if (clock.manual == manual)
        return;
    // Read before the flag flips, as now() would then return manualNow itself.
    if (manual)
        clock.manualNow = clock.now();
    clock.manual = manual;
    if (!manual)
        clock.rebase();
    // Timers scheduled before the change go on under the new clock.
    for (const auto &timer : runLoopTimers()) {
        if (manual) {
            timer->m_timer->stop();
        } else {
            const double left = std::max(0.0, timer->m_fireDate - clock.now());
            timer->m_timer->setInterval(int(std::min(left * clock.scale * 1000.0, 2.0e9) + 0.5));
            timer->m_timer->start();
        }
    }
}

bool Timer::isManualClock()
{
    return timerClock().manual;
}

void Timer::advanceClock(double seconds)
{
    Clock &clock = timerClock();
    if (!clock.manual || !(seconds >= 0))
        return;
    const double target = clock.manualNow + seconds;
    std::set<const Timer *> zeroRepeaters; // a repeating timer of no interval fires once per step
    // Searches afresh after each firing, as blocks may add or invalidate timers. From 0, a
    // repeating 3 s timer and a one-shot 5 s timer stepped by 7 fire at 3, 5 and 6.
    for (;;) {
        std::shared_ptr<Timer> next;
        for (const auto &timer : runLoopTimers()) {
            if (timer->m_valid && timer->m_fireDate <= target && !zeroRepeaters.count(timer.get()) &&
                (!next || timer->m_fireDate < next->m_fireDate))
                next = timer;
        }
        if (!next)
            break;
        if (next->m_repeats && next->m_seconds <= 0)
            zeroRepeaters.insert(next.get());
        // An overdue timer must not turn the clock back.
        clock.manualNow = std::max(clock.manualNow, next->m_fireDate);
        next->fire();
    }
    clock.manualNow = target;
}

double Timer::clockNow()
{
    return timerClock().now();
}

QTimer *singleShotOwnedBy(QObject *owner, std::chrono::milliseconds delay, std::function<void()> block)
{
    auto *timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, block = std::move(block)] {
        // Queued before the block runs, since the block may delete the owner and this timer with
        // it.
        timer->deleteLater();
        block();
    });
    timer->start(delay);
    return timer;
}

} // namespace platform
