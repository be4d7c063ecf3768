#include "platform/foundation/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <deque>
#include <future>
#include <mutex>

namespace platform::dispatch {

namespace {

// Blocks for the main queue wait in a queue of our own; a stateless wake-up event drains it on the main
// thread. Handing over through a std::mutex keeps the hand-over visible to ThreadSanitizer, which cannot
// see into Qt's own event queue.
struct MainQueue {
    std::mutex mutex;
    std::deque<Block> blocks;
    bool closed = false;
};

MainQueue &mainQueue()
{
    static MainQueue *queue = new MainQueue; // never destroyed: blocks may be queued during exit
    return *queue;
}

void drainMainQueue()
{
    MainQueue &queue = mainQueue();
    for (;;) {
        Block block;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.closed || queue.blocks.empty())
                return;
            block = std::move(queue.blocks.front());
            queue.blocks.pop_front();
        }
        block();
    }
}

} // namespace

void asyncMain(Block block)
{
    QCoreApplication *app = QCoreApplication::instance();
    {
        MainQueue &queue = mainQueue();
        std::lock_guard lock(queue.mutex);
        if (queue.closed || !app)
            return; // `block` goes here, unrun
        queue.blocks.push_back(std::move(block));
    }
    QMetaObject::invokeMethod(app, &drainMainQueue, Qt::QueuedConnection);
}

void after(double seconds, Block block)
{
    const int ms = seconds <= 0 ? 0 : int(seconds * 1000.0 + 0.5);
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
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // A dropped block (the queue has closed) lets the promise go unset: the wait ends then too.
    asyncMain([&block, done] {
        block();
        done->set_value();
    });
    try {
        finished.get();
    } catch (const std::future_error &) {
    }
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

namespace detail {

void closeMainQueue()
{
    std::deque<Block> dropped;
    {
        MainQueue &queue = mainQueue();
        std::lock_guard lock(queue.mutex);
        queue.closed = true;
        dropped.swap(queue.blocks);
    }
    // `dropped` goes here, on the main thread, with whatever the blocks hold.
}

void reopenMainQueue()
{
    MainQueue &queue = mainQueue();
    std::lock_guard lock(queue.mutex);
    queue.closed = false;
}

} // namespace detail

} // namespace platform::dispatch
