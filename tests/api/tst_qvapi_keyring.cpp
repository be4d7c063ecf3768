// The facade's token against a keyring that this test owns: a session bus of its own that starts no
// services, and gnome-keyring daemons on it that the test stops, freezes and replaces. The token in
// memory serves requests while the keyring does not answer; a request that needs a read waits for it off
// the caller's thread, in order with the others; a service that restarts with another token is followed.

#include "ApiTestSupport.h"

#include "API/QVTokenStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <csignal>
#include <memory>
#include <sys/types.h>

using apitest::Outcome;
using apitest::start;
using apitest::waitFor;
using devserver::DevServer;
using devserver::RecordedRequest;

#if defined(__SANITIZE_THREAD__)
// The test starts its bus and keyring daemons from a process that already has threads; each child only
// execs, so ThreadSanitizer may let it live.
extern "C" const char *__tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace {

const QString kTokenKey = QStringLiteral("token");
const QString kBusName = QStringLiteral("org.freedesktop.secrets");
const QByteArray kTokenHeader = "X-Server-Token";

std::shared_ptr<QVApiRequest> makeRequest(const QString &endpoint, bool includeToken = true)
{
    return QVApiRequest::build([&](QVApiRequestBuilder &b) {
        b.setEndpoint(endpoint);
        b.setIncludeToken(includeToken);
        b.setEnableCaching(false);
    });
}

} // namespace

class TestQVAPIKeyring : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    DevServer m_server;
    QProcess m_bus;
    QString m_busAddress;
    std::unique_ptr<QProcess> m_keyring;

    QList<RecordedRequest> wire() const { return m_server.requests(); }

    QDBusConnection testBus() const { return QDBusConnection(QStringLiteral("keyring-test")); }

    bool serviceOwned() const { return testBus().interface()->isServiceRegistered(kBusName); }

    // A keyring daemon as the test environment starts one, keeping its keyrings under `name`.
    bool startKeyring(const QString &name)
    {
        const QString data = m_root.filePath(name);
        QDir().mkpath(data);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.filePath(QStringLiteral("run")));
        env.remove(QStringLiteral("DISPLAY"));
        m_keyring = std::make_unique<QProcess>();
        m_keyring->setProcessEnvironment(env);
        m_keyring->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_keyring->start(QStringLiteral("gnome-keyring-daemon"),
                         {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!m_keyring->waitForStarted(10000))
            return false;
        m_keyring->write("testenv");
        m_keyring->closeWriteChannel();
        return QTest::qWaitFor([&] { return serviceOwned() || m_keyring->state() == QProcess::NotRunning; }, 20000)
            && serviceOwned();
    }

    bool stopKeyring()
    {
        if (!m_keyring)
            return true;
        m_keyring->terminate();
        const bool ended = m_keyring->waitForFinished(20000);
        m_keyring.reset();
        return ended && QTest::qWaitFor([&] { return !serviceOwned(); }, 20000);
    }

    void signalKeyring(int signal) const { ::kill(pid_t(m_keyring->processId()), signal); }

    // Sends one request and checks the token it carried; a failed check leaves the test failed.
    void sendOneWithToken(const QString &expected)
    {
        m_server.clearRequests();
        const auto outcome = start(makeRequest(QStringLiteral("selfservice/devices")));
        QVERIFY(waitFor([&] { return outcome->calls() > 0; }, 30000));
        QCOMPARE(wire().size(), 1);
        QCOMPARE(wire().constFirst().header(kTokenHeader), expected.toUtf8());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QDir().mkpath(m_root.filePath(QStringLiteral("run")));
        QFile::setPermissions(m_root.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=" QVAPI_BUS_WITHOUT_SERVICES),
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return m_bus.canReadLine(); }, 20000));
        m_busAddress = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!m_busAddress.isEmpty());
        // Before anything in this process speaks to the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toUtf8());
        QVERIFY(QDBusConnection::connectToBus(m_busAddress, QStringLiteral("keyring-test")).isConnected());

        apitest::isolateProcess(m_root, QStringLiteral("com.quorvane.test.qvapi.keyring.%1").arg(QCoreApplication::applicationPid()));
        QString error;
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
        apitest::configure(m_server);

        // The keyring that the restart brings back already holds another token.
        QVERIFY(startKeyring(QStringLiteral("after")));
        QVTokenStore::setString(QStringLiteral("after-restart"), kTokenKey);
        QCOMPARE(QVTokenStore::stringForKey(kTokenKey), std::optional<QString>(QStringLiteral("after-restart")));
        QVERIFY(stopKeyring());
    }

    void init()
    {
        QVERIFY(startKeyring(QStringLiteral("before")));
        QVTokenStore::setString(QStringLiteral("before-restart"), kTokenKey);
        m_server.clearRequests();
    }

    void cleanup()
    {
        if (m_keyring)
            signalKeyring(SIGCONT);
        QVERIFY(stopKeyring());
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("keyring-test"));
        m_bus.terminate();
        m_bus.waitForFinished(10000);
    }

    // A new service on the bus is a new keyring: the next request reads it, whether or not a request went
    // out while there was none (which is sent without the token and does not wait).
    void serviceRestartIsFollowed_data()
    {
        QTest::addColumn<bool>("requestWhileGone");
        QTest::newRow("restarted between two requests") << false;
        QTest::newRow("a request while the service is gone") << true;
    }

    void serviceRestartIsFollowed()
    {
        QFETCH(bool, requestWhileGone);
        sendOneWithToken(QStringLiteral("before-restart"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(stopKeyring());
        if (requestWhileGone) {
            m_server.clearRequests();
            const auto outcome = start(makeRequest(QStringLiteral("selfservice/devices")));
            QVERIFY(waitFor([&] { return outcome->calls() > 0; }, 30000));
            QCOMPARE(wire().size(), 1);
            QVERIFY(!wire().constFirst().hasHeader(kTokenHeader));
            QCOMPARE(outcome->errors, 1); // the server refuses a call without the token
        }
        QVERIFY(startKeyring(QStringLiteral("after")));
        sendOneWithToken(QStringLiteral("after-restart"));
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true)->valueForHTTPHeaderField(QString::fromLatin1(kTokenHeader)),
                 QStringLiteral("after-restart"));
    }

    // The token in memory needs no keyring: a request goes out with it while the keyring does not answer.
    void tokenInMemoryNeedsNoKeyring()
    {
        sendOneWithToken(QStringLiteral("before-restart"));
        if (QTest::currentTestFailed())
            return;
        signalKeyring(SIGSTOP);
        sendOneWithToken(QStringLiteral("before-restart"));
    }

    // A token that must be read holds its request, and every request handed in after it (with or without
    // the token), until the keyring answers; the caller's thread goes on meanwhile, and the requests reach
    // the HTTP client in the order they were made (one at a time on the token's manager, so that the
    // server sees that order).
    void requestsWaitInOrderForARead()
    {
        const QVAPI::Manager manager = QVAPI::managerForVersion(QStringLiteral("3"), true);
        manager->operationQueue().setMaxConcurrentOperationCount(1);
        const auto restoreWidth = qScopeGuard([&] {
            manager->operationQueue().setMaxConcurrentOperationCount(
                platform::net::OperationQueue::DefaultMaxConcurrentOperationCount);
        });
        QVTokenStore::setString(QStringLiteral("written-before-the-freeze"), kTokenKey); // not in memory now
        signalKeyring(SIGSTOP);
        const auto first = start(makeRequest(QStringLiteral("selfservice/devices")));
        const auto second = start(makeRequest(QStringLiteral("login/companies"), false));
        const auto third = start(makeRequest(QStringLiteral("selfservice/wallpapers")));
        apitest::settle(200);
        QCOMPARE(wire().size(), 0);
        QCOMPARE(first->calls() + second->calls() + third->calls(), 0);

        signalKeyring(SIGCONT);
        QVERIFY(waitFor([&] { return first->calls() && second->calls() && third->calls(); }, 30000));
        QMap<QString, RecordedRequest> byPath;
        QStringList withToken;
        for (const RecordedRequest &r : wire()) {
            byPath.insert(r.path.section(QLatin1Char('/'), -2), r);
            if (r.hasHeader(kTokenHeader))
                withToken << r.path.section(QLatin1Char('/'), -2);
        }
        QCOMPARE(byPath.size(), 3);
        QCOMPARE(withToken, (QStringList{QStringLiteral("selfservice/devices"), QStringLiteral("selfservice/wallpapers")}));
        QCOMPARE(byPath.value(QStringLiteral("selfservice/devices")).header(kTokenHeader),
                 QByteArray("written-before-the-freeze"));
        QCOMPARE(byPath.value(QStringLiteral("selfservice/wallpapers")).header(kTokenHeader),
                 QByteArray("written-before-the-freeze"));
        QVERIFY(!byPath.value(QStringLiteral("login/companies")).hasHeader(kTokenHeader));
    }

    // A keyring that never answers holds the requests only for a bounded time: they go out without the
    // token, as when the keyring cannot be read, while it is still frozen.
    void readOfAFrozenKeyringIsBounded()
    {
        QVTokenStore::setString(QStringLiteral("never-read"), kTokenKey);
        signalKeyring(SIGSTOP);
        const auto outcome = start(makeRequest(QStringLiteral("selfservice/devices")));
        QVERIFY(waitFor([&] { return outcome->calls() > 0; }, 60000));
        QCOMPARE(wire().size(), 1);
        QVERIFY(!wire().constFirst().hasHeader(kTokenHeader));
        QCOMPARE(m_keyring->state(), QProcess::Running);

        // Once it answers again, the token is read anew.
        signalKeyring(SIGCONT);
        sendOneWithToken(QStringLiteral("never-read"));
    }
};

QTEST_GUILESS_MAIN(TestQVAPIKeyring)
#include "tst_qvapi_keyring.moc"
