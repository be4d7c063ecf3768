/*
 * Runs blocks on a small fixed set of threads, and builds split loops and serial queues on top of
 * them. Workers take blocks from one shared deque. A serial queue keeps its own deque and has at
 * most one pool block under way, which runs one of its blocks and then schedules the next.
 * Stopping the pool destroys queued blocks unrun, and the destructors of what they capture are
 * what release callers waiting on a serial queue.
 */
#include "platform/foundation/WorkerPool.h"

#include "platform/foundation/MainQueue.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <malloc.h>
#include <thread>
#include <vector>

namespace platform {

namespace {

thread_local bool t_worker = false;
// The serial queue whose block this thread is running, null outside one; runHere() sets and
// restores it.
thread_local const SerialQueue *t_serial = nullptr;

void stopAtExit();

class Pool {
public:
    bool async(std::function<void()> block, bool dropOnMain = true)
    {
        {
            std::unique_lock lock(m_mutex);
            if (!m_stopped) {
                startLocked();
                m_blocks.push_back(std::move(block));
                lock.unlock();
                m_wake.notify_one();
                return true;
            }
        }
        // Refused: what the block holds goes on the main thread, like everything else dropped at exit.
        if (dropOnMain)
            dispatch::asyncMain([dropped = std::move(block)] {});
        return false;
    }

    bool stop(std::chrono::milliseconds bound)
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            // Swapped out here and destroyed after the unlock: a captured object's destructor may
            // queue a block, which takes m_mutex again.
            dropped.swap(m_blocks);
        }
        m_stopSource.request_stop();
        m_wake.notify_all();
        // Comes before the wait below: destroying a serial queue's pool block abandons that queue
        // and wakes callers of sync(). A running block that waits in such a sync() could otherwise
        // not end within the bound.
        dropped.clear();
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(m_mutex);
            // m_live is also zero when no thread was started, so stopping an unused pool returns
            // true at once. On a timeout m_threads stays filled, which lets restart() join them
            // later.
            if (!m_ended.wait_for(lock, bound, [this] { return m_live == 0; }))
                return false; // still running: left to the program (see stopBackgroundWork)
            threads.swap(m_threads);
        }
        for (std::thread &thread : threads)
            thread.join();
        return true;
    }

    void restart()
    {
        // Threads that a bounded stop left running were asked to end: they are waited for and joined, so
        // that the next block starts a fresh set (startLocked starts none while old ones are listed).
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(m_mutex);
            if (!m_stopped)
                return;
            m_ended.wait(lock, [this] { return m_live == 0; });
            threads.swap(m_threads);
        }
        for (std::thread &thread : threads)
            thread.join();
        std::lock_guard lock(m_mutex);
        m_stopped = false;
        // A stop source that was asked to stop stays so, hence a new one; tokens handed out
        // earlier remain stopped.
        m_stopSource = std::stop_source();
    }

    std::stop_token token()
    {
        std::lock_guard lock(m_mutex);
        return m_stopSource.get_token();
    }

    bool stopping()
    {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }

private:
    // Call with m_mutex held. New threads block on that mutex in work() until the caller has
    // finished its changes.
    void startLocked()
    {
        if (!m_threads.empty())
            return;
        if (QCoreApplication::instance() && !m_routineAdded) {
            m_routineAdded = true;
            qAddPostRoutine(stopAtExit);
        }
        m_live = WorkerPool::kThreadCount;
        for (int i = 0; i < WorkerPool::kThreadCount; ++i)
            m_threads.emplace_back([this] { work(); });
    }

    void work()
    {
        t_worker = true;
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopped || !m_blocks.empty(); });
                if (m_stopped) {
                    if (--m_live == 0)
                        m_ended.notify_all();
                    return;
                }
                block = std::move(m_blocks.front());
                m_blocks.pop_front();
            }
            block();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::deque<std::function<void()>> m_blocks;
    std::vector<std::thread> m_threads;
    int m_live = 0;
    bool m_stopped = false;
    bool m_routineAdded = false;
    std::stop_source m_stopSource;
};

Pool &pool()
{
    static Pool *shared = new Pool; // never destroyed: stopped before main returns, not by static destruction
    return *shared;
}

void stopAtExit()
{
    // A program stops its pool before the application object goes (stopBackgroundWork); this is for the rest.
    if (!pool().stop(std::chrono::milliseconds(1500)))
        qWarning("worker pool: blocks still running at exit");
}

std::atomic<bool> g_trimQueued{false};

} // namespace

bool WorkerPool::async(std::function<void()> block)
{
    return pool().async(std::move(block));
}

bool WorkerPool::isWorkerThread()
{
    return t_worker;
}

std::stop_token WorkerPool::stopToken()
{
    return pool().token();
}

bool WorkerPool::isStopping()
{
    return pool().stopping();
}

bool WorkerPool::stop(std::chrono::milliseconds bound)
{
    return pool().stop(bound);
}

void WorkerPool::restart()
{
    pool().restart();
}

void WorkerPool::runInParts(qsizetype count, qsizetype minimumPart,
                            const std::function<void(qsizetype begin, qsizetype end)> &body)
{
    if (count <= 0)
        return;
    // With count 100 and minimumPart 30 this gives 3 parts: [0, 33), [33, 66) and [66, 100). A
    // count below minimumPart gives 0, raised to 1, and runs here alone; 1000 with a minimum of 10
    // is cut from 100 to 5 parts.
    const int parts = int(std::clamp<qsizetype>(count / std::max<qsizetype>(1, minimumPart), 1, kThreadCount + 1));
    if (parts == 1) {
        body(0, count);
        return;
    }
    struct Progress {
        std::atomic<int> next{0};
        std::mutex mutex;
        std::condition_variable allDone;
        int done = 0;
    };
    // Shared, since a queued helper may start after this function has returned. The body is held
    // by reference, which is valid because it is called only for parts that the wait below counts.
    const auto progress = std::make_shared<Progress>();
    // A helper that starts after every part was taken touches only the progress, not the body.
    const auto takeParts = [progress, &body, count, parts] {
        for (int part; (part = progress->next.fetch_add(1)) < parts;) {
            body(count * part / parts, count * (part + 1) / parts);
            std::lock_guard lock(progress->mutex);
            if (++progress->done == parts)
                progress->allDone.notify_all();
        }
    };
    for (int i = 1; i < parts; ++i)
        async(takeParts);
    takeParts();
    std::unique_lock lock(progress->mutex);
    progress->allDone.wait(lock, [&] { return progress->done == parts; });
}

void WorkerPool::releaseFreeMemory()
{
    if (g_trimQueued.exchange(true))
        return;
    if (!async([] {
            // Cleared before the trim, so that a call made while it runs queues another for memory
            // freed too late for this one.
            g_trimQueued.store(false);
            malloc_trim(0);
        }))
        g_trimQueued.store(false);
}

// ---- SerialQueue ------------------------------------------------------------------------------------------

// The pool block that runs a serial queue's next block; dropped unrun (the pool stops), it lets the queue's
// blocks go, so that nobody waits for them.
struct SerialQueue::Drain {
    explicit Drain(SerialQueue *q) : queue(q) {}
    Drain(const Drain &) = delete;
    SerialQueue *queue;
    bool ran = false;
    ~Drain()
    {
        if (!ran)
            queue->abandon();
    }
};

SerialQueue::SerialQueue(const char *label) : m_label(label) {}

SerialQueue::~SerialQueue()
{
    if (isCurrent())
        return;
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_scheduled; });
}

void SerialQueue::schedule()
{
    // std::function needs a copyable callable, so the copies of the lambda share one Drain; when
    // the last copy goes without having run, the queue is abandoned.
    auto drain = std::make_shared<Drain>(this);
    pool().async(
        [drain]() mutable {
            drain->ran = true;
            SerialQueue *queue = drain->queue;
            drain.reset();
            queue->runNext();
        },
        false);
}

// Also runs on the thread that called schedule() when the pool refuses the block. It takes
// m_mutex, so schedule() must be called with that mutex released.
void SerialQueue::abandon()
{
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_blocks);
    m_scheduled = false;
    m_idle.notify_all();
}

void SerialQueue::async(std::function<void()> block)
{
    {
        std::lock_guard lock(m_mutex);
        m_blocks.push_back(std::move(block));
        // The pool block under way will reach the new one in turn; a second could run blocks out
        // of order.
        if (m_scheduled)
            return;
        m_scheduled = true;
    }
    schedule();
}

void SerialQueue::runNext()
{
    // One block per pool block, so that a long queue does not hold a pool thread from the others.
    std::function<void()> block;
    {
        std::lock_guard lock(m_mutex);
        if (m_blocks.empty()) {
            m_scheduled = false;
            m_idle.notify_all();
            return;
        }
        block = std::move(m_blocks.front());
        m_blocks.pop_front();
    }
    runHere(block);
    // Drops the captures while the queue still counts as busy, so its destructor waits for them
    // too. For a block from sync(), this is what wakes the caller.
    block = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_blocks.empty()) {
            m_scheduled = false;
            m_idle.notify_all();
            return;
        }
    }
    schedule();
}

void SerialQueue::runHere(const std::function<void()> &block)
{
    // Keeps a block that sync() runs on its caller's thread from overlapping one still running on
    // a worker.
    std::lock_guard running(m_runMutex);
    const SerialQueue *outer = std::exchange(t_serial, this);
    block();
    t_serial = outer;
}

void SerialQueue::sync(const std::function<void()> &block)
{
    // Queueing here would wait for a block that cannot start until the current one ends.
    if (isCurrent()) {
        block();
        return;
    }
    if (WorkerPool::isStopping()) {
        runHere(block);
        return;
    }
    // Told when the queued block has gone, run or dropped unrun (the pool stopped meanwhile).
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool ran = false;
        bool gone = false;
    };
    struct Notify {
        explicit Notify(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
        Notify(const Notify &) = delete;
        std::shared_ptr<Waiter> waiter;
        ~Notify()
        {
            std::lock_guard lock(waiter->mutex);
            waiter->gone = true;
            waiter->cv.notify_all();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    // The block is captured by reference, which holds because this call waits until the queued
    // lambda is destroyed. The last copy of notify goes with it and sets gone, whether the lambda
    // ran or was dropped.
    async([&block, waiter, notify = std::make_shared<Notify>(waiter)] {
        block();
        std::lock_guard lock(waiter->mutex);
        waiter->ran = true;
    });
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait(lock, [&] { return waiter->gone; });
    const bool ran = waiter->ran;
    lock.unlock();
    // The pool stopped after the test above and dropped the lambda, so the block still has to run,
    // once, on this thread.
    if (!ran)
        runHere(block);
}

bool SerialQueue::isCurrent() const
{
    return t_serial == this;
}

} // namespace platform
