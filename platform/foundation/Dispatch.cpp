#include "platform/foundation/Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <future>

namespace platform::dispatch {

void asyncMain(Block block)
{
    QCoreApplication *app = QCoreApplication::instance();
    Q_ASSERT_X(app, "dispatch::asyncMain", "no application object: the main queue does not exist");
    QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
}

void asyncGlobal(Block block)
{
    QThreadPool::globalInstance()->start(std::move(block));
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
    std::promise<void> done;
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
            if (m_blocks.empty())
                return;
            block = std::move(m_blocks.front());
            m_blocks.pop_front();
        }
        block();
    }
}

} // namespace platform
