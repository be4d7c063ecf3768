#pragma once

#include <functional>

class QObject;

// The I/O thread: one long-lived thread with an event loop of its own, for the program's transfers: HTTP
// requests, downloads (their pieces are written to the download's file here), image fetches and the replies of
// D-Bus calls (through QDBusPendingCallWatcher). No transfer has a thread of its own.
//
// Nothing here may block: no waiting for another thread, no synchronous D-Bus or keyring call, no child process,
// no file work beyond a download's own file. Answers go to the main queue; slow work (decoding, parsing) goes to
// the worker pool (a large reply's parse in pieces through WorkerPool::runInParts, which waits only for pieces
// that other threads are parsing, never for queued work).
//
// It starts with the first work once the application object exists, and stops when the program ends
// (stopBackgroundWork in Dispatch.h): every transfer still running is cancelled then, its answer dropped.
namespace platform {

class IoThread {
public:
    // From any thread: runs the work on the I/O thread, in the order posted. False when there is no
    // application object or the thread has stopped: the work is then dropped unrun, at once.
    static bool post(std::function<void()> work);
    static bool isCurrent();
    // The parent of the transfers' objects (network managers, replies, watchers); I/O thread only. What lies
    // under it when the thread stops is deleted there.
    static QObject *context();

    // Cancels every transfer, ends the loop and waits for the thread. From the main thread; again does nothing.
    static void stop();
    // Lets a stopped thread start again with the next work (tests that go on).
    static void restart();
};

} // namespace platform
