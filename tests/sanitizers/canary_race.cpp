// Two unsynchronised writes of a plain variable: one in a QThread, one in a callback that the event
// loop runs. ThreadSanitizer must report the race: the test that runs this is expected to fail, and
// everything else here exits 0.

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QThread *thread = QThread::create([] {
        writeShared(1);
        written.store(true, std::memory_order_relaxed);
    });
    thread->start();
    QTimer::singleShot(0, &app, [&] {
        while (!written.load(std::memory_order_relaxed))
            QThread::yieldCurrentThread();
        writeShared(2);
        app.quit();
    });
    app.exec();
    thread->wait();
    delete thread;
    std::printf("canary: wrote %d\n", shared);
    return 0;
}
