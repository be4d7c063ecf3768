#include "platform/foundation/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <deque>
#include <future>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::dispatch {

namespace {

// Blocks for the main queue wait in a queue of our own, drained on the main thread. Handing over through a
// std::mutex keeps the hand-over visible to ThreadSanitizer, which cannot see into Qt's own event queue; for
// that reason the wake-up carries nothing either: an eventfd that a socket notifier of the application
// watches, as on the I/O thread (a queued call would carry a slot object made on the posting thread).
struct MainQueue {
    std::mutex mutex;
    std::deque<Block> blocks;
    bool closed = false;
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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

// Made with each application object, on the main thread; goes with it.
void watchWakeFd()
{
    const int fd = mainQueue().wakeFd;
    QCoreApplication *app = QCoreApplication::instance();
    if (fd < 0 || !app)
        return;
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [fd] {
        quint64 count = 0;
        while (::read(fd, &count, sizeof count) > 0) {
        }
        drainMainQueue();
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watchWakeFd)

void asyncMain(Block block)
{
    QCoreApplication *app = QCoreApplication::instance();
    {
        MainQueue &queue = mainQueue();
        std::lock_guard lock(queue.mutex);
        if (queue.closed || !app)
            return; // `block` goes here, unrun
        queue.blocks.push_back(std::move(block));
        if (queue.wakeFd >= 0) {
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t written = ::write(queue.wakeFd, &one, sizeof one);
            return;
        }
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
