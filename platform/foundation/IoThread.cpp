#include "platform/foundation/IoThread.h"

#include "platform/foundation/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

// A thread running an event loop, fed through a queue of its own: work is handed over under a std::mutex and
// the loop woken through an eventfd, so that the hand-over is plain to ThreadSanitizer (Qt's own event queue
// is not instrumented).
class LoopThread : public QThread {
public:
    LoopThread() : m_eventFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { setObjectName(QStringLiteral("io")); }
    ~LoopThread() override
    {
        if (m_eventFd >= 0)
            ::close(m_eventFd);
    }

    bool post(std::function<void()> &work)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_ending)
                return false;
            m_work.push_back(std::move(work));
        }
        wake();
        return true;
    }

    QObject *context() const { return m_context; } // own thread only

    // Cancels what runs, stops the loop, joins; the work still queued after that is dropped.
    void end()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ending = true;
            m_work.push_back([this] { finish(); });
        }
        wake();
        wait();
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_work);
        }
    }

protected:
    void run() override
    {
        auto context = std::make_unique<QObject>();
        std::unique_ptr<QSocketNotifier> notifier;
        if (m_eventFd >= 0) {
            notifier = std::make_unique<QSocketNotifier>(m_eventFd, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, context.get(), [this] { drain(); });
        }
        {
            std::lock_guard lock(m_mutex);
            m_context = context.get();
        }
        drain(); // what was posted before the loop ran
        exec();
        notifier.reset();
        context.reset(); // what is left of the transfers goes here, on their own thread
        std::lock_guard lock(m_mutex);
        m_context = nullptr;
    }

private:
    void wake()
    {
        QObject *context = nullptr;
        {
            std::lock_guard lock(m_mutex);
            context = m_context;
        }
        if (m_eventFd >= 0) {
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_eventFd, &one, sizeof one);
        } else if (context) {
            QMetaObject::invokeMethod(context, [this] { drain(); }, Qt::QueuedConnection);
        }
    }

    void drain()
    {
        if (m_eventFd >= 0) {
            quint64 count = 0;
            while (::read(m_eventFd, &count, sizeof count) > 0) {
            }
        }
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(m_mutex);
            work.swap(m_work);
        }
        for (auto &item : work) {
            item();
            item = nullptr;
        }
    }

    // On the thread, after the work posted before it: every transfer that can be aborted is (it answers as
    // it would to a cancel), then the transfers' objects go, then the loop ends.
    void finish()
    {
        QList<QPointer<QObject>> transfers;
        for (QObject *object : m_context->findChildren<QObject *>())
            if (object->metaObject()->indexOfMethod("abort()") >= 0)
                transfers.append(object);
        for (const QPointer<QObject> &transfer : transfers)
            if (transfer)
                QMetaObject::invokeMethod(transfer.data(), "abort", Qt::DirectConnection);
        drain();
        const QList<QObject *> children = m_context->children();
        for (QObject *child : children)
            delete child;
        quit();
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_work;
    QObject *m_context = nullptr;
    bool m_ending = false;
    int m_eventFd = -1;
};

std::mutex g_mutex;
LoopThread *g_thread = nullptr;
bool g_stopped = false;

void stopAtExit()
{
    IoThread::stop();
}

} // namespace

bool IoThread::post(std::function<void()> work)
{
    {
        std::lock_guard lock(g_mutex);
        if (!g_thread && !g_stopped) {
            if (QCoreApplication *app = QCoreApplication::instance()) {
                g_thread = new LoopThread;
                g_thread->start();
                g_thread->moveToThread(app->thread());
                qAddPostRoutine(stopAtExit);
            }
        }
        if (g_thread && g_thread->post(work))
            return true;
    }
    work = nullptr; // here: a caller may be waiting for what the work holds to go
    return false;
}

bool IoThread::isCurrent()
{
    std::lock_guard lock(g_mutex);
    return g_thread && QThread::currentThread() == g_thread;
}

QObject *IoThread::context()
{
    std::lock_guard lock(g_mutex);
    return g_thread && QThread::currentThread() == g_thread ? g_thread->context() : nullptr;
}

void IoThread::stop()
{
    LoopThread *thread = nullptr;
    {
        std::lock_guard lock(g_mutex);
        g_stopped = true;
        thread = g_thread;
    }
    if (!thread)
        return;
    thread->end();
    {
        std::lock_guard lock(g_mutex);
        g_thread = nullptr;
    }
    delete thread;
}

void IoThread::restart()
{
    std::lock_guard lock(g_mutex);
    g_stopped = false;
}

} // namespace platform
