#include "platform/ui/Application.h"

#include "platform/ui/Accessibility.h"
#include "platform/ui/XcbSupport.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

Application *g_shared = nullptr;

// The self-pipe: the signal handler writes the signal number, the event loop reads it.
int g_signalPipe[2] = {-1, -1};
struct sigaction g_previousTerm;
struct sigaction g_previousInt;
struct sigaction g_previousHup;

void onSignal(int signal)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = char(signal);
    if (g_signalPipe[1] >= 0)
        [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

bool installSignalHandlers()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &g_previousTerm);
    sigaction(SIGINT, &action, &g_previousInt);
    // The session's end (its terminal or leader gone) ends the program as SIGTERM does, unless whoever
    // started it chose to ignore the hang-up.
    sigaction(SIGHUP, &action, &g_previousHup);
    if (g_previousHup.sa_handler == SIG_IGN)
        sigaction(SIGHUP, &g_previousHup, nullptr);
    return true;
}

void removeSignalHandlers()
{
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    sigaction(SIGINT, &g_previousInt, nullptr);
    sigaction(SIGHUP, &g_previousHup, nullptr);
    for (int &fd : g_signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

QtMessageHandler g_previousMessageHandler = nullptr;
bool g_displayLost = false;

void endAtExitWithoutDisplay()
{
    if (g_shared)
        g_shared->endWithoutDisplay();
}

// When the X server closes the connection (the session's display has gone), Qt warns and then ends the
// process at once with status 1, from the event loop. Its warning is the sign: it is not shown, and that end
// first runs the program's own (registered now, so that it runs before any static destructor): the delegate
// hears it, the background work stops, and the status is 0.
void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && !g_displayLost && g_shared && dispatch::isMainThread() && xcb::connectionLost()) {
        g_displayLost = true;
        std::atexit(endAtExitWithoutDisplay);
        return;
    }
    if (g_previousMessageHandler)
        g_previousMessageHandler(type, context, message);
}

} // namespace

Application::Application(int &argc, char **argv)
{
    Q_ASSERT_X(!g_shared, "Application", "one application object per process");
    m_app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!m_app) {
        Q_ASSERT_X(!QCoreApplication::instance(), "Application", "the application object must be a QApplication");
        m_app = new QApplication(argc, argv);
        m_ownsApp = true;
    }
    m_app->setQuitOnLastWindowClosed(false);
    g_shared = this;
    installAccessibility();

    if (installSignalHandlers()) {
        m_signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this, &Application::onSignalPipe);
    }
    g_previousMessageHandler = qInstallMessageHandler(onMessage);
    // Whoever ends the loop (the application object's quit, the session's end), the delegate hears it.
    connect(m_app, &QCoreApplication::aboutToQuit, this, &Application::willTerminateOnce);
}

Application::~Application()
{
    delete m_signalNotifier;
    m_signalNotifier = nullptr;
    removeSignalHandlers();
    qInstallMessageHandler(g_previousMessageHandler);
    g_previousMessageHandler = nullptr;
    g_shared = nullptr;
    if (m_ownsApp)
        delete m_app;
}

Application *Application::shared()
{
    return g_shared;
}

int Application::run(const std::shared_ptr<ApplicationDelegate> &delegate)
{
    Q_ASSERT_X(dispatch::isMainThread(), "Application::run", "main thread only");
    m_delegate = delegate;
    m_launched = false;
    m_terminated = false;
    m_running = true;
    QMetaObject::invokeMethod(this, &Application::finishLaunching, Qt::QueuedConnection);
    const int code = m_app->exec();
    willTerminateOnce(); // the loop may have ended before the delegate heard about it
    // Cleared only now, as willTerminateOnce() does nothing once m_running is false.
    m_running = false;
    m_terminateRequested = false;
    return code;
}

void Application::finishLaunching()
{
    if (m_launched)
        return;
    // Set before the delegate runs, so a terminate() from inside its callback acts at once instead
    // of being stored.
    m_launched = true;
    if (auto delegate = m_delegate.lock())
        delegate->applicationDidFinishLaunching();
    if (m_terminateRequested)
        terminateOnMainThread(m_pendingExitCode);
}

void Application::terminate(int exitCode)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, exitCode] { terminateOnMainThread(exitCode); }, Qt::QueuedConnection);
        return;
    }
    terminateOnMainThread(exitCode);
}

void Application::terminateOnMainThread(int exitCode)
{
    // With no loop running or launching unfinished, the code is stored and finishLaunching()
    // applies it, even for a request made before run().
    if (!m_running || !m_launched) {
        m_terminateRequested = true;
        m_pendingExitCode = exitCode;
        return;
    }
    willTerminateOnce();
    m_app->exit(exitCode);
}

void Application::willTerminateOnce()
{
    if (m_terminated || !m_running)
        return;
    // Set before the call, so that neither a terminate() inside the callback nor the aboutToQuit
    // after exit() tells the delegate twice.
    m_terminated = true;
    if (auto delegate = m_delegate.lock())
        delegate->applicationWillTerminate();
}

void Application::endWithoutDisplay()
{
    log(QStringLiteral("The display connection has closed: the program ends."));
    willTerminateOnce();
    (void)dispatch::stopBackgroundWork();
    dispatch::exitNow(0);
}

void Application::onSignalPipe()
{
    char bytes[16];
    int signal = 0; // the first one read
    for (;;) {
        const ssize_t n = ::read(g_signalPipe[0], bytes, sizeof bytes);
        if (n > 0) {
            if (!signal)
                signal = int(static_cast<unsigned char>(bytes[0]));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    // SIGTERM is 15, so SignalNumber gives 143; SIGINT is 2 and gives 130.
    if (signal)
        terminate(m_signalExitStatus == SignalExitStatus::SignalNumber ? 128 + signal : 0);
}

} // namespace platform
