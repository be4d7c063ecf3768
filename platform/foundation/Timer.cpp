#include "platform/foundation/Timer.h"

#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QTimer>
#include <set>

namespace platform {

namespace {
// The run loop's hold on scheduled timers. Main thread only.
std::set<std::shared_ptr<Timer>> &runLoopTimers()
{
    static std::set<std::shared_ptr<Timer>> timers;
    return timers;
}
} // namespace

Timer::Timer(double seconds, bool repeats, Block block)
    : m_seconds(seconds < 0 ? 0 : seconds), m_repeats(repeats), m_block(std::move(block))
{
}

Timer::~Timer()
{
    if (!m_timer)
        return;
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
    timer->m_timer->setInterval(int(timer->m_seconds * 1000.0 + 0.5));
    Timer *raw = timer.get();
    QObject::connect(timer->m_timer, &QTimer::timeout, timer->m_timer, [raw] { raw->fire(); });
    runLoopTimers().insert(timer);
    timer->m_timer->start();
    return timer;
}

void Timer::fire()
{
    if (!m_valid)
        return;
    std::shared_ptr<Timer> self = shared_from_this(); // the block may drop the last outside reference
    if (!m_repeats)
        m_valid = false;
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
            dispatch::asyncMain([keep] {});
            break;
        }
    }
}

int Timer::scheduledCount()
{
    return int(runLoopTimers().size());
}

} // namespace platform
