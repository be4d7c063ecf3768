// Two unsynchronised writes of a plain variable: one in a QThread, one in a callback that the event
// loop runs. ThreadSanitizer must report the race: the test that runs this is expected to fail, and
// everything else here exits 0. (A thread of QThread::create would not do: it runs its function inside
// std::call_once, whose accesses ThreadSanitizer ignores with ignore_noninstrumented_modules.)

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>

namespace {

int shared = 0;
// Relaxed, so that it orders the two writes in time without ordering them for ThreadSanitizer.
std::atomic<bool> written{false};

[[gnu::noinline]] void writeShared(int value)
{
    shared = value;
}

class Writer : public QThread {
protected:
    void run() override
    {
        writeShared(1);
        written.store(true, std::memory_order_relaxed);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Writer thread;
    thread.start();
    QTimer::singleShot(0, &app, [&] {
        while (!written.load(std::memory_order_relaxed))
            QThread::yieldCurrentThread();
        writeShared(2);
        app.quit();
    });
    app.exec();
    thread.wait();
    std::printf("canary: wrote %d\n", shared);
    return 0;
}
