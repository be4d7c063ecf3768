#pragma once

#include <QString>

#include <functional>

#if defined(__SANITIZE_THREAD__)
#include <atomic>
#include <thread>
#endif

namespace platform {

// Runs a block that starts a child process and waits for it, and returns what the block returns; the block is
// handed a callable to call right before it starts the child. Qt starts children in the parent's memory (a
// vfork-like clone), and ThreadSanitizer's after-fork handling then lands on the starting thread, which is no
// longer followed: its locks are not seen any more, so every hand-over through it would read as a race. Under
// ThreadSanitizer the block therefore runs on a thread of its own that ends with it, and what that thread did
// before the child started is handed back through a release made then; otherwise it runs here.
template <class Block>
auto runChildProcessBlock(Block &&block)
{
#if defined(__SANITIZE_THREAD__)
    std::atomic<bool> starting{false};
    const std::function<void()> beforeStart = [&starting] { starting.store(true, std::memory_order_release); };
    decltype(block(beforeStart)) result{};
    std::thread([&] { result = block(beforeStart); }).join();
    (void)starting.load(std::memory_order_acquire);
    return result;
#else
    return block(std::function<void()>([] {}));
#endif
}

// Fixed command lines of the program's own, run through the system shell ("/bin/sh -c"), with the
// directory of the program's helper tools (such as its "osascript") first on the command's PATH.
// Never pass outside input in a command line. Blocks the calling thread: not for the main thread.
class ShellCommand {
public:
    static constexpr int DefaultTimeoutMs = 60000;

    // Runs the command line and waits for it. Its output goes to this process's standard output and
    // error. Returns its exit code, or -1 when the shell could not start, was killed by a signal, or
    // did not finish in time (the shell is then killed).
    static int run(const QString &commandLine, int timeoutMs = DefaultTimeoutMs);

    // QV_LIBEXEC_DIR when set, else "<program folder>/../libexec/quorvane" (the installed layout, and
    // the build tree's).
    static QString helperToolDirectory();

private:
    static int runHere(const QString &commandLine, int timeoutMs, const std::function<void()> &beforeStart);
};

} // namespace platform
