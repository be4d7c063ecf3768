// The application object: delegate calls in order, ending only when told to, and signals.
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

// Records what the application tells it, and whether it came from inside the event loop.
class RecordingDelegate : public platform::ApplicationDelegate {
public:
    // Runs inside the launch call, so a test can end the run or start timers from there; it may be
    // left empty.
    std::function<void()> onLaunch;
    // One list for both calls, so comparing it with launch, terminate catches a call that is
    // missing, repeated or out of order.
    QStringList calls;
    bool launchedInsideLoop = false;

    void applicationDidFinishLaunching() override
    {
        calls << QStringLiteral("launch");
        // The loop level is 0 outside an event loop, so a value above 0 shows that the launch was
        // delivered by the running loop and not ahead of it.
        launchedInsideLoop = QThread::currentThread()->loopLevel() > 0;
        if (onLaunch)
            onLaunch();
    }
    void applicationWillTerminate() override { calls << QStringLiteral("terminate"); }
};

// The child process of the signal tests: a tray program that says when it has launched and ends.
class ChildDelegate : public platform::ApplicationDelegate {
public:
    void applicationDidFinishLaunching() override
    {
        // The parent reads this through a pipe, where stdout is buffered in blocks. Without the
        // flush the line would stay in the child and the parent would wait for it in vain.
        std::printf("launched\n");
        std::fflush(stdout);
    }
    void applicationWillTerminate() override
    {
        // The parent looks for this text on stderr, which shows that logging still works while the
        // program is ending.
        platform::log(QStringLiteral("App will terminate."));
        std::printf("will terminate\n");
        std::fflush(stdout);
    }
};

// Prints the code that run returns and then hands it to main as the exit code, so the parent can
// check that both agree.
int runChild(int argc, char **argv, platform::Application::SignalExitStatus signalStatus)
{
    platform::Application app(argc, argv);
    app.setSignalExitStatus(signalStatus);
    auto delegate = std::make_shared<ChildDelegate>();
    // A window that closes must not end the program.
    auto *window = new QWidget;
    // The zero timer closes the window as soon as the loop runs; the parent then checks that the
    // child is still alive.
    window->show();
    QTimer::singleShot(0, window, [window] { window->close(); });
    const int code = app.run(delegate);
    std::printf("exit %d\n", code);
    std::fflush(stdout);
    // Deleted while `app` still exists, since a widget must not outlive the application object.
    delete window;
    return code;
}

} // namespace

// One application object serves all the tests, and each calls run on it with a new delegate. A
// test must therefore have ended its run before it returns.
class TestApplication : public QObject {
    Q_OBJECT
    std::unique_ptr<platform::Application> m_app;

private slots:
    void cleanupTestCase() { m_app.reset(); }

    void initTestCase()
    {
        // Wraps the test's own application object.
        int argc = 1;
        // Static, so the name and the array stay valid after this function, as long as m_app may
        // need them.
        static char name[] = "tst_ui_application";
        static char *argv[] = {name, nullptr};
        QApplication *existing = qApp;
        m_app = std::make_unique<platform::Application>(argc, argv);
        QCOMPARE(m_app->qApplication(), existing);
        QCOMPARE(platform::Application::shared(), m_app.get());
        // Qt has this on by default, so the wrapper has turned it off by the time it is made.
        QVERIFY(!QApplication::quitOnLastWindowClosed());
    }

    // The terminate call comes while launch is still on the stack; its argument becomes the result
    // of run.
    void launchThenTerminateFromInsideLaunch()
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->onLaunch = [this] { m_app->terminate(3); };
        QCOMPARE(m_app->run(delegate), 3);
        QCOMPARE(delegate->calls, QStringList({"launch", "terminate"}));
        QVERIFY(delegate->launchedInsideLoop);
        QVERIFY(!m_app->isRunning());
    }

    // Terminating twice, or from another thread, still tells the delegate once.
    void terminateFromAnotherThreadTellsOnce()
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        // Declared outside the lambda so that it can be joined here: destroying a std::thread that
        // is still joinable ends the process.
        std::thread worker;
        delegate->onLaunch = [&] {
            worker = std::thread([this] {
                m_app->terminate();
                m_app->terminate();
            });
        };
        QCOMPARE(m_app->run(delegate), 0);
        // Joined before the calls are compared, so both terminate calls have been made by then.
        worker.join();
        QCOMPARE(delegate->calls, QStringList({"launch", "terminate"}));
    }

    // A terminate made before run is kept, not lost: the delegate is still launched first, and run
    // then ends by itself with status 0.
    void terminateBeforeRunStillLaunchesFirst()
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        m_app->terminate();
        QCOMPARE(m_app->run(delegate), 0);
        QCOMPARE(delegate->calls, QStringList({"launch", "terminate"}));
    }

    // The last window closing does not end the loop; only terminate does.
    void lastWindowClosingDoesNotQuit()
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        QWidget window;
        // Set only by the later timer. If closing the window ended the loop, that timer would not
        // fire during the run and this would stay false.
        bool stillRunningAfterClose = false;
        delegate->onLaunch = [&] {
            window.show();
            QTimer::singleShot(10, &window, [&] { window.close(); });
            // 200 ms leaves the window, closed after 10 ms, ample time to end the loop if it were
            // going to.
            QTimer::singleShot(200, m_app.get(), [&] {
                stillRunningAfterClose = m_app->isRunning();
                m_app->terminate();
            });
        };
        QCOMPARE(m_app->run(delegate), 0);
        QVERIFY(stillRunningAfterClose);
        QCOMPARE(delegate->calls, QStringList({"launch", "terminate"}));
    }

    // Ending the loop some other way still tells the delegate, once.
    void quitOfTheApplicationObjectTellsTheDelegate()
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        // Posted with a zero timer so that quit comes after launch has returned, and without going
        // through terminate.
        delegate->onLaunch = [] { QTimer::singleShot(0, qApp, &QCoreApplication::quit); };
        QCOMPARE(m_app->run(delegate), 0);
        QCOMPARE(delegate->calls, QStringList({"launch", "terminate"}));
    }

    // Without the option the exit code is 0 for each signal. With it the code follows the shell's
    // convention, so SIGTERM, number 15, gives 143 and SIGINT, number 2, gives 130.
    void signalsEndTheProgramCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("signalNumberStatus"); // the child asks for 128 + signal
        QTest::addColumn<int>("exitCode");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false << 0;
        QTest::newRow("SIGINT") << int(SIGINT) << false << 0;
        QTest::newRow("SIGTERM, signal status") << int(SIGTERM) << true << 128 + SIGTERM;
        QTest::newRow("SIGINT, signal status") << int(SIGINT) << true << 128 + SIGINT;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false << 0;
        QTest::newRow("SIGHUP, signal status") << int(SIGHUP) << true << 128 + SIGHUP;
    }

    // Starts this same executable again as a child, because a signal sent to the test process
    // itself would end the test run.
    void signalsEndTheProgramCleanly()
    {
        QFETCH(int, signal);
        QFETCH(bool, signalNumberStatus);
        QFETCH(int, exitCode);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Makes Qt log to stderr even when that is not a terminal, so that the parent can read the
        // log line from the pipe.
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {signalNumberStatus ? QStringLiteral("--child-signal-status") : QStringLiteral("--child")});
        QVERIFY(child.waitForStarted(10000));
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        // Output may arrive in pieces, so it is gathered until the whole line is there. Waiting
        // for it also means that the signal finds the child launched.
        while (!out.contains("launched\n") && clock.elapsed() < 20000) {
            child.waitForReadyRead(200);
            out += child.readAllStandardOutput();
        }
        QVERIFY2(out.contains("launched\n"), out.constData());
        // Still running a while after its window closed.
        QTest::qWait(300);
        // qWait has run the event loop, so QProcess would have noticed by now if the child had
        // ended.
        QCOMPARE(child.state(), QProcess::Running);

        ::kill(pid_t(child.processId()), signal);
        QVERIFY(child.waitForFinished(10000));
        out += child.readAllStandardOutput();
        // QProcess reports a process killed by a signal as a crash, so a normal exit shows that
        // the child handled the signal and returned from main.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), exitCode);
        // The whole output is compared, so each line must appear once and in this order; SIGTERM
        // with signal status ends in "exit 143".
        QCOMPARE(out, QByteArray("launched\nwill terminate\nexit ") + QByteArray::number(exitCode) + '\n');
        QVERIFY2(child.readAllStandardError().contains("App will terminate."), "the log line reaches the log");
    }

    // The X server closes the program's connection (the session's display has gone): the delegate hears it and
    // the program ends with status 0, with its own log line in place of the toolkit's warning.
    void displayConnectionClosingEndsTheProgramCleanly()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("xkill")).isEmpty())
            QSKIP("needs an X display and xkill (run inside scripts/testenv.sh)");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A real X connection is needed here, as the offscreen platform has none that could be
        // closed.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-window")});
        QVERIFY(child.waitForStarted(10000));
        QByteArray out;
        // Waits for the closing newline too, so that the id is not read half way through.
        QVERIFY2(QTest::qWaitFor([&] {
            out += child.readAllStandardOutput();
            return out.contains("window ") && out.endsWith('\n');
        }, 20000), out.constData());
        // 7 is the length of "window "; what follows is the id.
        const QByteArray id = out.mid(out.indexOf("window ") + 7).trimmed();

        QProcess xkill;
        xkill.start(QStringLiteral("xkill"), {QStringLiteral("-id"), QString::fromLatin1(id)});
        QVERIFY(xkill.waitForFinished(10000));
        QVERIFY(child.waitForFinished(10000));
        out += child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // runChildWithWindow prints an "exit" line once run returns. Its absence here means that
        // the process ends right after the delegate has been told, without coming back from run.
        QVERIFY2(out.endsWith("will terminate\n"), out.constData());
        QVERIFY2(err.contains("The display connection has closed") && err.contains("App will terminate."), err.constData());
        QVERIFY2(!err.contains("X11"), err.constData());
    }
};

// The child of the display test: a window that stays, its X window's id printed once the loop runs.
int runChildWithWindow(int argc, char **argv)
{
    platform::Application app(argc, argv);
    auto delegate = std::make_shared<ChildDelegate>();
    QWidget window;
    window.resize(120, 80);
    window.show();
    // Runs once the loop has started; winId makes the native window if there is none yet, so the
    // id printed is one that xkill can use.
    QTimer::singleShot(0, &window, [&window] {
        std::printf("window %llu\n", static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
    });
    const int code = app.run(delegate);
    std::printf("exit %d\n", code);
    std::fflush(stdout);
    return code;
}

// The child roles are chosen before any QApplication is made, since in a child
// platform::Application has to provide it. This choice is also why QTEST_MAIN is not used.
int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--child-window") == 0)
        return runChildWithWindow(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, platform::Application::SignalExitStatus::Normal);
    if (argc > 1 && qstrcmp(argv[1], "--child-signal-status") == 0)
        return runChild(argc, argv, platform::Application::SignalExitStatus::SignalNumber);
    // Made here so that initTestCase finds an existing application to wrap; declared before
    // `test`, it also outlives it.
    QApplication app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
