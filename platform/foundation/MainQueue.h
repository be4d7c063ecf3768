#pragma once

#include <functional>

// The main queue: the event loop of the application's main (GUI) thread.
//
// What belongs here: everything that touches a widget, a window or a controller, and the records once they have
// been handed over; the answers of requests, downloads and image loads arrive here. Nothing here may block: no
// keyring, D-Bus, file or network call that can wait, and no wait for the worker pool or the I/O thread (see
// WorkerPool.h, IoThread.h). Work for it comes from any thread.
namespace platform::dispatch {

using Block = std::function<void()>;

// Runs the block on the main thread, later, in the order queued. Once the program has stopped its background
// work (stopBackgroundWork in Dispatch.h) or the application object has gone, the block is dropped unrun.
void asyncMain(Block block);
// Runs the block on the main queue after the delay; a delay of 0 still runs after the caller returns.
void after(double seconds, Block block);
// Runs the block on the main queue and waits for it; runs it at once when called on the main thread. Not for
// the worker pool's blocks while the program may be ending: the main thread then waits for the pool.
void syncMain(const Block &block);

bool isMainThread();

namespace detail {
// Closes the main queue: what is queued is dropped here (call on the main thread), and nothing runs from then on.
void closeMainQueue();
// Opens it again (tests that go on after stopping the background work).
void reopenMainQueue();
} // namespace detail

} // namespace platform::dispatch
