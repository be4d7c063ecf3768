// The settings cache against the stand-in server over loopback.

#include "ApiTestEnvironment.h"

#include "API/Entities/QVSettingsManager.h"
#include "API/QVTokenStore.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/security/Keychain.h"

#include <QtTest>

using devserver::Fault;

// Lets a Fault be stored in a QVariant, which is how Qt Test passes a column to QFETCH. The macro
// has to stand outside every namespace.
Q_DECLARE_METATYPE(devserver::Fault)

namespace {

// Relative to the API base path, which requestsTo() puts in front. The faults use the same string
// as their path pattern.
const QString kSettingsEndpoint = QStringLiteral("login/settings/selfservice");

// What the callback delivered. It is held by shared_ptr in both the test and the callback, so a
// reply that comes after a test has given up still writes into living memory.
struct Result {
    int calls = 0;
    bool onMain = true;
    bool success = false;
    std::shared_ptr<QVSettings> settings;
};

QVSettingsManager::SettingsBlock recorder(std::shared_ptr<Result> result)
{
    return [result](bool success, const std::shared_ptr<QVSettings> &settings) {
        ++result->calls;
        // Starts as true and is combined with each call, so one call off the main thread keeps it
        // false even if a later one is on it.
        result->onMain = result->onMain && platform::dispatch::isMainThread();
        result->success = success;
        result->settings = settings;
    };
}

} // namespace

// The environment with its server and token is shared by the whole class. The tests that fetch
// each make their own manager with QVSettingsManager::init(), so settings cached in one do not
// answer a call in another.
class TestSettingsCache : public QObject {
    Q_OBJECT

    ApiTestEnvironment m_env;

    int requestCount() const { return int(m_env.requestsTo(kSettingsEndpoint).size()); }

    // Fetches and waits for the callback.
    std::shared_ptr<Result> fetch(QVSettingsManager &manager)
    {
        auto result = std::make_shared<Result>();
        manager.settings(recorder(result));
        (void)QTest::qWaitFor([&] { return result->calls > 0; }, 10000);
        // Also returned after the 10 seconds have run out. The wait result is dropped here, and
        // calls is then still 0, which a caller notices by comparing it with 1.
        return result;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_env.setUp(QStringLiteral("settingscache"), &error), qPrintable(error));
        const QString token = m_env.server.issueToken(kStudent);
        QVERIFY(!token.isEmpty());
        // Has to come after setUp, which gives the process its own service name and points the API
        // at the server that issued this token.
        QVTokenStore::setString(token, QStringLiteral("token"));
        // Reading the token back finds an unusable keyring here, with a clear message, before the
        // fetches run without a token.
        QVERIFY2(QVTokenStore::stringForKey(QStringLiteral("token")) == token,
                 "no unlocked keyring on the session bus: run the tests inside scripts/testenv.sh");
    }

    void cleanupTestCase()
    {
        // The temporary folder cleans up after itself, but the keyring entry is not in it and has
        // to be removed explicitly.
        platform::Keychain::remove(m_env.service(), QStringLiteral("token"));
    }

    // Runs before each test and each data row, so request counts start at 0 and a fault left over
    // from one row cannot hit the next.
    void init()
    {
        m_env.server.clearFaults();
        m_env.server.clearRequests();
    }

    void sharedManager()
    {
        QVERIFY(QVSettingsManager::sharedManager());
        QCOMPARE(QVSettingsManager::sharedManager(), QVSettingsManager::sharedManager());
    }

    // The first call fetches (token header on, one log line with the reply); the second is answered from
    // memory before it returns, with the same settings and no request.
    void fetchOnceThenFromMemory()
    {
        const auto manager = QVSettingsManager::init();
        // Must exist before the fetch starts, or the line logged for the reply would not be
        // captured.
        platform::LogCapture log;
        const auto first = fetch(*manager);
        QCOMPARE(first->calls, 1);
        QVERIFY(first->onMain);
        QVERIFY(first->success);
        QVERIFY(first->settings);
        QVERIFY(first->settings->isDemoKit());
        QVERIFY(first->settings->client());
        QVERIFY(first->settings->teacher());
        // Compares pointers: the manager keeps the very object that it handed to the callback.
        QCOMPARE(manager->currentSettings(), first->settings);
        const QStringList lines = log.linesStartingWith(QStringLiteral("REsponse: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QStringLiteral("isDemoKit")), qPrintable(lines[0]));

        const auto requests = m_env.requestsTo(kSettingsEndpoint);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].header("X-Server-Token"), QVTokenStore::stringForKey(QStringLiteral("token"))->toUtf8());
        QCOMPARE(requests[0].header("X-Server-protocol-version"), QByteArray("3"));

        auto second = std::make_shared<Result>();
        manager->settings(recorder(second));
        // Checked without running the event loop in between, which proves that the callback ran
        // inside settings().
        QCOMPARE(second->calls, 1);
        QVERIFY(second->success);
        QCOMPARE(second->settings, first->settings);
        // Lets the event loop run for a moment, so that a late request or a second callback would
        // show in the two counts below.
        QTest::qWait(100);
        QCOMPARE(requestCount(), 1);
        QCOMPARE(second->calls, 1);
    }

    void purgeFetchesAgain()
    {
        const auto manager = QVSettingsManager::init();
        const auto first = fetch(*manager);
        manager->purgeCache();
        QVERIFY(!manager->currentSettings());
        const auto second = fetch(*manager);
        QCOMPARE(second->calls, 1);
        QVERIFY(second->success);
        QVERIFY(second->settings);
        // The variable first still holds the old settings, so their address cannot have been used
        // again and a different pointer really means a new object.
        QVERIFY(second->settings != first->settings);
        QCOMPARE(requestCount(), 2);
    }

    // A failed fetch is logged, keeps nothing, and the next call sends again.
    void failedFetch_data()
    {
        // Two refusals by status, one reply that cannot be parsed and one connection without a
        // reply must all look the same to the caller: success false and no settings.
        QTest::addColumn<Fault>("fault");
        QTest::newRow("rejected token") << Fault::statusCode(kSettingsEndpoint, 401);
        QTest::newRow("server error") << Fault::statusCode(kSettingsEndpoint, 500);
        QTest::newRow("not JSON") << Fault::notJson(kSettingsEndpoint);
        QTest::newRow("dropped connection") << Fault::dropConnection(kSettingsEndpoint);
    }

    void failedFetch()
    {
        QFETCH(Fault, fault);
        const auto manager = QVSettingsManager::init();
        m_env.server.addFault(fault);
        platform::LogCapture log;
        const auto failed = fetch(*manager);
        QCOMPARE(failed->calls, 1);
        QVERIFY(failed->onMain);
        QVERIFY(!failed->success);
        QVERIFY(!failed->settings);
        QVERIFY(!manager->currentSettings());
        QCOMPARE(log.linesStartingWith(QStringLiteral("ERror: ")).size(), 1);
        QVERIFY(log.linesStartingWith(QStringLiteral("REsponse: ")).isEmpty());

        // The fault is taken away so that the retry meets the normal reply, and the log of
        // requests is emptied so that the count of 1 belongs to the retry alone.
        m_env.server.clearFaults();
        m_env.server.clearRequests();
        const auto retried = fetch(*manager);
        QCOMPARE(retried->calls, 1);
        QVERIFY(retried->success);
        QVERIFY(retried->settings);
        QCOMPARE(requestCount(), 1);
    }

    // Odd replies still give settings (every flag false) rather than a failure.
    void oddReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("demoKit");
        // isDemoKit is the number 1 here and still counts as true.
        QTest::newRow("own settings") << QByteArray(R"({"isDemoKit": 1, "client": {}, "teacher": {}})") << true;
        QTest::newRow("empty object") << QByteArray("{}") << false;
        QTest::newRow("empty body") << QByteArray("") << false;
        // The JSON can be read but is no object, so the fetch succeeds with default settings. That
        // differs from "not JSON" in failedFetch, which fails.
        QTest::newRow("top-level list") << QByteArray("[true]") << false;
    }

    void oddReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, demoKit);
        Fault fault;
        fault.pathPattern = kSettingsEndpoint;
        fault.body = body;
        m_env.server.addFault(fault);
        const auto manager = QVSettingsManager::init();
        const auto result = fetch(*manager);
        QCOMPARE(result->calls, 1);
        QVERIFY(result->success);
        QVERIFY(result->settings);
        QCOMPARE(result->settings->isDemoKit(), demoKit);
        // A reply without usable content is kept in the cache like any other.
        QCOMPARE(manager->currentSettings(), result->settings);
    }

    // Calls made while a fetch is in flight each send their own request; the reply that arrives last stays.
    void overlappingFetches()
    {
        const auto manager = QVSettingsManager::init();
        Fault slow;
        slow.pathPattern = kSettingsEndpoint;
        slow.body = QByteArray(R"({"isDemoKit": true})");
        slow.delayMs = 3000; // long enough that the second reply comes first however loaded the machine is
        // Limits each fault to one request; the copy below takes over this limit and the path. The
        // slow fault is added first and meets the first request, which leaves the fast one for the
        // second.
        slow.remaining = 1;
        Fault fast = slow;
        fast.body = QByteArray(R"({"isDemoKit": false})");
        fast.delayMs = 0;
        m_env.server.addFault(slow);
        m_env.server.addFault(fast);
        auto first = std::make_shared<Result>();
        manager->settings(recorder(first));
        // The first request reaches the server before the second is sent.
        QVERIFY(QTest::qWaitFor([&] { return requestCount() == 1; }, 10000));
        QCOMPARE(first->calls, 0);
        auto second = std::make_shared<Result>();
        manager->settings(recorder(second));
        QVERIFY(QTest::qWaitFor([&] { return second->calls == 1; }, 10000));
        QCOMPARE(first->calls, 0); // still held by the server: the two really overlap
        QCOMPARE(requestCount(), 2);
        QVERIFY(QTest::qWaitFor([&] { return first->calls == 1; }, 10000));
        QCOMPARE(second->calls, 1);
        QCOMPARE(requestCount(), 2);
        QVERIFY(!second->settings->isDemoKit());
        QVERIFY(first->settings->isDemoKit());
        // The fast reply stored isDemoKit false first, then the delayed one replaced it with true.
        // The cache follows the order of arrival, not the order of the calls.
        QCOMPARE(manager->currentSettings(), first->settings);
    }
};

QTEST_GUILESS_MAIN(TestSettingsCache)
#include "tst_settingscache.moc"
