#pragma once

#include <QString>

namespace platform {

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
};

} // namespace platform
