#pragma once

#include <QObject>
#include <memory>

class QApplication;
class QSocketNotifier;

namespace platform {

// What the application tells its delegate. Both run on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Once, from the event loop, as soon as it runs.
    virtual void applicationDidFinishLaunching() {}
    // Once, before the event loop ends, however the program is told to end.
    virtual void applicationWillTerminate() {}
};

// The program's application object: a tray program without a main window. It does not end when its
// last window closes, only when it is told to terminate: `terminate()`, SIGTERM, SIGINT or SIGHUP (handled
// through a self-pipe, so that the program ends cleanly from the event loop; see SignalExitStatus),
// the application object's own quit, or the X server closing the display connection (status 0).
class Application : public QObject {
    Q_OBJECT
public:
    // Makes the QApplication, or uses the one that exists already (tests).
    Application(int &argc, char **argv);
    ~Application() override;
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    // The live application, or null.
    static Application *shared();

    // Runs the event loop with the delegate (held weakly: the caller keeps it alive) and returns
    // the exit code. Main thread only; may run again after it returned (tests).
    int run(const std::shared_ptr<ApplicationDelegate> &delegate);

    // The exit status of the loop that SIGTERM or SIGINT ends. Normal (the default): 0, the program's
    // ordinary end. SignalNumber: 128 + the signal's number, as a shell reports a process killed by
    // it, so that whoever started the program can tell a signal from the program's own end.
    enum class SignalExitStatus { Normal, SignalNumber };
    void setSignalExitStatus(SignalExitStatus status) { m_signalExitStatus = status; }
    SignalExitStatus signalExitStatus() const { return m_signalExitStatus; }

    // Ends the event loop: the delegate hears applicationWillTerminate first. From any thread;
    // asked before launching has finished, it ends the loop right after launching.
    void terminate(int exitCode = 0);

    bool isRunning() const { return m_running; }

    // The display connection has closed: the delegate hears applicationWillTerminate, the background work
    // stops, and the process ends with status 0 without returning. Main thread only (Qt's end on a lost
    // display calls it).
    [[noreturn]] void endWithoutDisplay();
    QApplication *qApplication() const { return m_app; }

private:
    void finishLaunching();
    void terminateOnMainThread(int exitCode);
    void willTerminateOnce();
    void onSignalPipe();

    QApplication *m_app = nullptr;
    bool m_ownsApp = false;
    std::weak_ptr<ApplicationDelegate> m_delegate;
    bool m_running = false;
    bool m_launched = false;
    bool m_terminateRequested = false;
    bool m_terminated = false;
    int m_pendingExitCode = 0;
    SignalExitStatus m_signalExitStatus = SignalExitStatus::Normal;
    QSocketNotifier *m_signalNotifier = nullptr;
};

} // namespace platform
