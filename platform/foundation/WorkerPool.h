#pragma once

#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

// The worker pool behind the global queue: a few threads (kThreadCount), not one per core, shared by every
// background block of the program. Serial queues run on it too.
//
// What belongs here: work that takes time or may block and touches no widget: parsing and building lists, the
// installed-application scan, keyring and user-defaults files, the response cache's disk work, child
// processes, synchronous D-Bus calls with a bound of their own. A block may wait for the I/O thread (a download
// or an image load it asked for), never for the main queue. A block that waits for long should end early when
// stopToken() asks it to.
//
// The pool belongs to the application: it starts with the first block, and stops when the program ends
// (stopBackgroundWork in Dispatch.h): then it takes no more work, what is queued is dropped unrun, and what runs
// is waited for with a bound, so that nothing of it runs during static destruction.
namespace platform {

class WorkerPool {
public:
    static constexpr int kThreadCount = 4;

    // From any thread. False when the pool has stopped: the block is then dropped unrun (on the main queue, so
    // that what it holds goes on the main thread).
    static bool async(std::function<void()> block);
    // True on one of the pool's threads.
    static bool isWorkerThread();
    // Asked to stop once the program ends; blocks that wait may register a std::stop_callback on it. Declare
    // the callback before a lock that it takes: its destruction waits for a callback that is running.
    static std::stop_token stopToken();
    static bool isStopping();

    // Stops taking work and drops what is queued; waits for the blocks that run, at most `bound`. True when
    // every thread of the pool has ended. From the main thread.
    static bool stop(std::chrono::milliseconds bound);
    // Takes work again after stop() (tests that go on); waits for the threads a bounded stop left running.
    static void restart();

    // Runs body(begin, end) over [0, count) in parts of at least minimumPart (at most one per thread of the
    // pool, and this one), on this thread and on the pool, and returns once every part has run. Each part
    // runs on the thread that takes it first, so this thread waits only for parts that are running elsewhere,
    // never for queued work (also when the pool has stopped).
    static void runInParts(qsizetype count, qsizetype minimumPart, const std::function<void(qsizetype begin, qsizetype end)> &body);

    // Gives the C library's free memory back to the system, on the pool, once for the calls made meanwhile;
    // for after a large list has been freed.
    static void releaseFreeMemory();
};

// Blocks run one at a time, in the order queued, on the worker pool.
class SerialQueue {
public:
    explicit SerialQueue(const char *label = "serial");
    ~SerialQueue(); // waits for what is queued (dropped once the pool has stopped)
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void async(std::function<void()> block);
    // Runs the block on the queue and waits for it; runs it at once when called from the queue itself (or,
    // once the pool has stopped, on the caller's thread, after the block that runs).
    void sync(const std::function<void()> &block);
    bool isCurrent() const;

private:
    struct Drain;
    void schedule();
    void abandon();
    void runNext();
    void runHere(const std::function<void()> &block);

    const char *m_label;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_blocks;
    bool m_scheduled = false; // a pool block is draining the queue
    std::mutex m_runMutex;    // held while one of its blocks runs
};

namespace dispatch {
// The global queue: the worker pool.
inline void asyncGlobal(std::function<void()> block)
{
    WorkerPool::async(std::move(block));
}
} // namespace dispatch

} // namespace platform
