#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::dispatch {

using Block = std::function<void()>;

// The main queue is the event loop of the application's main thread.
void asyncMain(Block block);
// The global queue is the shared thread pool.
void asyncGlobal(Block block);
// Runs the block on the main queue after the delay; a delay of 0 still runs after the caller returns.
void after(double seconds, Block block);
// Runs the block on the main queue and waits for it; runs it at once when called on the main thread.
void syncMain(const Block &block);

bool isMainThread();

} // namespace platform::dispatch

namespace platform {

// One worker thread that runs blocks in the order they were queued.
class SerialQueue {
public:
    explicit SerialQueue(const char *label = "serial");
    ~SerialQueue(); // runs what is queued, then joins
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void async(std::function<void()> block);
    // Runs the block on the queue and waits for it; runs it at once when called from the queue itself.
    void sync(const std::function<void()> &block);
    bool isCurrent() const;

private:
    void run();
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_blocks;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace platform
