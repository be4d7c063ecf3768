#include "platform/foundation/Dispatch.h"

#include <cstdio>
#include <unistd.h>

namespace platform::dispatch {

bool stopBackgroundWork(std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // New pool work is refused first, so that a block that ends now starts no transfer; the transfers' ends
    // then release the blocks that wait for them.
    WorkerPool::stop(std::chrono::milliseconds(0));
    IoThread::stop();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool ended = WorkerPool::stop(std::max(left, std::chrono::milliseconds(0)));
    detail::closeMainQueue();
    return ended;
}

void exitNow(int status)
{
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace platform::dispatch
