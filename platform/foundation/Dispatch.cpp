/*
 * Runs blocks on the main thread, on a shared set of workers or on the single thread of a
 * SerialQueue. Each block goes into a mutex-guarded deque and its consumer is woken, by a Qt event
 * for the main thread and by a condition variable for the others. Consumers take a block under the
 * lock but run it after releasing it, so a block can queue further blocks. The sync calls wait on
 * a promise, except on the target thread itself, where waiting would deadlock. Blocks for the main
 * thread need its event loop to run.
 */
#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <future>

namespace platform::dispatch {

namespace {

// Blocks for the main queue wait in a queue of our own; a stateless wake-up event drains it on the main
// thread. Handing over through a std::mutex keeps the hand-over visible to ThreadSanitizer, which cannot
// see into Qt's own event queue.
struct MainQueue {
    std::mutex mutex;
    std::deque<Block> blocks;
};

MainQueue &mainQueue()
{
    static MainQueue *queue = new MainQueue; // never destroyed: blocks may be queued during exit
    return *queue;
}

void drainMainQueue()
{
    MainQueue &queue = mainQueue();
    // One event empties the whole queue; the events of blocks already run find nothing and return.
    for (;;) {
        Block block;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.blocks.empty())
                return;
            block = std::move(queue.blocks.front());
            queue.blocks.pop_front();
        }
        block();
    }
}

// The global queue: a fixed set of worker threads over one std::mutex-guarded queue.
class GlobalQueue {
public:
    GlobalQueue()
    {
        // hardware_concurrency() may return 0 when the count is unknown; 0 or 2 gives 4 workers,
        // 16 gives 16.
        const unsigned count = std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i)
            std::thread([this] { work(); }).detach();
    }

    void async(Block block)
    {
        {
            std::lock_guard lock(m_mutex);
            m_blocks.push_back(std::move(block));
        }
        m_cv.notify_one();
    }

private:
    void work()
    {
        for (;;) {
            Block block;
            {
                std::unique_lock lock(m_mutex);
                // The condition is tested again after each wake-up, as a wait can end without a
                // notification or another worker may have taken the block.
                m_cv.wait(lock, [this] { return !m_blocks.empty(); });
                block = std::move(m_blocks.front());
                m_blocks.pop_front();
            }
            block();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Block> m_blocks;
};

} // namespace

void asyncMain(Block block)
{
    QCoreApplication *app = QCoreApplication::instance();
    Q_ASSERT_X(app, "dispatch::asyncMain", "no application object: the main queue does not exist");
    {
        MainQueue &queue = mainQueue();
        std::lock_guard lock(queue.mutex);
        queue.blocks.push_back(std::move(block));
    }
    // Posted after the block is queued, so the drain that this event starts cannot miss it.
    QMetaObject::invokeMethod(app, &drainMainQueue, Qt::QueuedConnection);
}

void asyncGlobal(Block block)
{
    static GlobalQueue *queue = new GlobalQueue; // never destroyed: its threads outlive static destruction
    queue->async(std::move(block));
}

void after(double seconds, Block block)
{
    // Rounds to the nearest millisecond: 0.0016 s gives 2, and negative times give 0.
    const int ms = seconds <= 0 ? 0 : int(seconds * 1000.0 + 0.5);
    // The timer is set on the main thread, whose event loop serves it, so the delay counts from
    // when that thread gets to this block.
    asyncMain([ms, block = std::move(block)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), std::move(block));
    });
}

void syncMain(const Block &block)
{
    if (isMainThread()) {
        block();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because this function does not return before the block has run.
    asyncMain([&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace platform::dispatch

namespace platform {

SerialQueue::SerialQueue(const char *label) : m_thread([this] { run(); })
{
    (void)label;
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock, so that the worker cannot miss it between testing its condition and
        // going to sleep.
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SerialQueue::async(std::function<void()> block)
{
    {
        std::lock_guard lock(m_mutex);
        m_blocks.push_back(std::move(block));
    }
    m_cv.notify_one();
}

void SerialQueue::sync(const std::function<void()> &block)
{
    // A nested call runs at once, ahead of the blocks still queued.
    if (isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    async([&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stopping || !m_blocks.empty(); });
            // The stop flag alone does not end the loop: with three blocks left at destruction,
            // all three run before the thread returns and can be joined.
            if (m_blocks.empty())
                return;
            block = std::move(m_blocks.front());
            m_blocks.pop_front();
        }
        block();
    }
}

} // namespace platform
