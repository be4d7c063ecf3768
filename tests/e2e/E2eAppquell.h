#pragma once

// The helper service appquell for the end-to-end tests: started on the private system bus (scripts/testenv.sh)
// over a fixture Applications folder, and held still while a request waits for it.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>
#include <signal.h>

namespace e2e {

// The helper service appquell on the private system bus, over an Applications folder.
class Appquell {
public:
    static inline const QString kServiceName = QStringLiteral("com.quorvane.appquell");

    // True once it owns its name on the bus.
    bool start(const QString &program, const QString &applications)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_APPLICATIONS_DIR"), applications);
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        m_process.setProcessEnvironment(env);
        m_process.start(program, {});
        if (!m_process.waitForStarted(10000))
            return false;
        return QTest::qWaitFor([&] {
            return registered() || m_process.state() != QProcess::Running;
        }, 20000) && m_process.state() == QProcess::Running;
    }
    ~Appquell() { stop(); }

    static bool registered()
    {
        return QDBusConnection::systemBus().interface()->isServiceRegistered(kServiceName).value();
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    // Stopped, it takes no request off the bus: a removal sent to it waits for its answer.
    void suspend() { signal(SIGSTOP); }
    void resume() { signal(SIGCONT); }
    // Ends it (resumed first) and waits for it; what it wrote.
    QString stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            resume();
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(2000);
            }
        }
        m_log += QString::fromLocal8Bit(m_process.readAllStandardError() + m_process.readAllStandardOutput());
        return m_log;
    }

private:
    void signal(int number)
    {
        if (m_process.state() == QProcess::Running)
            ::kill(pid_t(m_process.processId()), number);
    }

    QProcess m_process;
    QString m_log;
};

} // namespace e2e
