#pragma once

// Where work runs: the main queue (MainQueue.h), the worker pool behind the global queue and its serial
// queues (WorkerPool.h), and the I/O thread of the transfers (IoThread.h). Nothing else starts a thread.

#include "platform/foundation/IoThread.h"
#include "platform/foundation/MainQueue.h"
#include "platform/foundation/WorkerPool.h"

#include <chrono>

namespace platform::dispatch {

// The end of the program's background work, on the main thread once its event loop has ended and before the
// application object goes: the pool takes no more work and drops what is queued; every transfer of the I/O
// thread is cancelled and the thread ends; the pool's running blocks are waited for, at most `bound`; what is
// left on the main queue is dropped. True when every thread has ended; false leaves pool threads that are still
// running, and the program should then end at once (exitNow) rather than run its static destructors beside
// them. Again does nothing.
bool stopBackgroundWork(std::chrono::milliseconds bound = std::chrono::milliseconds(1500));

// Ends the process with the status now, without static destruction (standard streams flushed).
[[noreturn]] void exitNow(int status);

} // namespace platform::dispatch
