// execute from eight global-queue threads at once while the main thread rewrites the token: every request
// gets exactly one callback, and every request on the wire carries one whole token. Kept free of child
// processes so that it runs under ThreadSanitizer.

#include "ApiTestSupport.h"

#include "API/QVTokenStore.h"
#include "platform/net/ResponseCache.h"
#include "platform/security/Keychain.h"

#include <QSet>
#include <atomic>
#include <thread>
#include <vector>

using apitest::waitFor;
using devserver::DevServer;
using devserver::RecordedRequest;

// Floods the API facade with 480 requests from eight threads while the main thread keeps swapping
// the stored token, then checks the callbacks of each request and the headers the server recorded.
// initTestCase has to come first, as it issues both tokens and stores the first one. The callbacks
// write into a slot picked by request id and then raise a shared counter, which the main thread
// polls. The results are judged after the callers are joined and late answers have had time to
// arrive.
class TestQVAPIConcurrency : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    DevServer m_server;
    // Filled before the caller threads exist and read by the main thread alone after that, so it
    // needs no lock.
    QStringList m_tokens;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        apitest::isolateProcess(m_root,
                                QStringLiteral("com.quorvane.test.qvapi-threads.%1").arg(QCoreApplication::applicationPid()));
        // ItemNotFound is the one status that lets the run start: the keyring answered, and no
        // token is left under this identifier.
        platform::Keychain::Status status;
        platform::Keychain::read(platform::Bundle::main().bundleIdentifier(), QStringLiteral("token"), &status);
        if (status != platform::Keychain::Status::ItemNotFound)
            QFAIL("no unlocked keyring on the session bus: run the tests inside scripts/testenv.sh");
        QString error;
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
        apitest::configure(m_server);
        m_tokens = {m_server.issueToken(QStringLiteral("student@demo.quorvane.test")),
                    m_server.issueToken(QStringLiteral("teacher@demo.quorvane.test"))};
        QVERIFY(!m_tokens.at(0).isEmpty() && !m_tokens.at(1).isEmpty());
        QVTokenStore::setString(m_tokens.at(0), QStringLiteral("token"));
    }

    void cleanupTestCase()
    {
        QVTokenStore::removeValueForKey(QStringLiteral("token"));
        // Cache writes may still be queued after the last answer; they end here, before the
        // fixture's members are destroyed.
        QVAPI::responseCache().waitForPendingWrites();
    }

    void executeFromEightThreadsAtOnce()
    {
        constexpr int threads = 8;
        constexpr int perThread = 60;
        constexpr int total = threads * perThread;

        // Atomics, because a cached answer may run on a caller thread while others arrive on the
        // main thread, which also reads the results.
        struct Slot {
            std::atomic<int> successes{0};
            std::atomic<int> errors{0};
            std::atomic<bool> wrong{false}; // answered off the main thread without a cache hit, or without an object
        };
        // Sized once and never resized: the callbacks keep references to their slots, and atomics
        // cannot be moved.
        std::vector<Slot> records(total);
        std::atomic<int> answered{0};
        std::atomic<int> ready{0};
        std::atomic<int> issued{0};
        std::atomic<bool> go{false};

        // Threads of their own: eight callers at once are more than the worker pool's threads.
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] {
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < perThread; ++i) {
                    // Ids run from 0 to 479 without overlap, so no two requests share a slot.
                    // Thread 3 at i = 5 gets id 185, and 185 % 4 = 1 makes it a cached list
                    // request.
                    const int id = t * perThread + i;
                    // Sign-in kind (token off), the cached list, and lists that each go out.
                    const int kind = id % 4;
                    const auto request = QVApiRequest::build([&](QVApiRequestBuilder &b) {
                        if (kind == 0) {
                            b.setMethod(QVApiRequestMethodPOST);
                            b.setEndpoint(QStringLiteral("login/companies"));
                            b.setParameters(QVariantMap{{QStringLiteral("filter"), QStringLiteral("School")}});
                            b.setIncludeToken(false);
                            b.setEnableCaching(false);
                        } else if (kind == 1) {
                            b.setEndpoint(QStringLiteral("selfservice/devices"));
                        } else {
                            b.setEndpoint(QStringLiteral("selfservice/devices?n=%1").arg(id));
                            b.setEnableCaching(false);
                        }
                    });
                    Slot &slot = records[size_t(id)];
                    const bool cachedAllowed = kind == 1;
                    QVAPI::execute(
                        request,
                        [&slot, &answered, cachedAllowed](const QJsonValue &object) {
                            if ((!platform::dispatch::isMainThread() && !cachedAllowed) ||
                                (!object.isArray() && !object.isObject()))
                                slot.wrong = true;
                            ++slot.successes;
                            // Raised last, so that once the main thread sees the total, the slots
                            // are already filled in.
                            ++answered;
                        },
                        [&slot, &answered](const QVErrorDictionary &) {
                            if (!platform::dispatch::isMainThread())
                                slot.wrong = true;
                            ++slot.errors;
                            ++answered;
                        });
                    ++issued;
                }
            });
        }
        QVERIFY(waitFor([&] { return ready.load() == threads; }));
        // Released once all eight callers have reported in, so that thread start-up time does not
        // spread the calls out.
        go = true;

        // Rewrite the token while the requests go out and come back.
        int rewrites = 0;
        const bool allAnswered = waitFor(
            [&] {
                // The condition itself does the rewriting, once per poll. The first poll stores
                // index 1, which differs from the token initTestCase stored, and later polls
                // alternate.
                QVTokenStore::setString(m_tokens.at(++rewrites % 2), QStringLiteral("token"));
                return answered.load() >= total;
            },
            240000);
        // Joined before the result is checked: a failed QVERIFY2 returns at once, and destroying a
        // thread that is still joinable ends the process.
        for (std::thread &caller : callers)
            caller.join();
        QVERIFY2(allAnswered, qPrintable(QStringLiteral("%1 of %2 answered").arg(answered.load()).arg(total)));
        // A second callback for the same request would come late; this wait gives it the chance to
        // show up in the counts below.
        apitest::settle(300);
        QCOMPARE(issued.load(), total);
        QVERIFY(rewrites > 2);

        for (int id = 0; id < total; ++id) {
            const Slot &slot = records[size_t(id)];
            QVERIFY2(slot.successes + slot.errors == 1,
                     qPrintable(QStringLiteral("request %1: %2 successes, %3 errors").arg(id).arg(slot.successes.load()).arg(slot.errors.load())));
            QVERIFY2(slot.errors == 0, qPrintable(QStringLiteral("request %1 failed").arg(id)));
            QVERIFY2(!slot.wrong, qPrintable(QStringLiteral("request %1: wrong thread or no object").arg(id)));
        }
        QCOMPARE(answered.load(), total);

        // Each request carries one of the tokens written, whole; the token-off requests none.
        const QSet<QByteArray> written{m_tokens.at(0).toUtf8(), m_tokens.at(1).toUtf8()};
        const QList<RecordedRequest> requests = m_server.requests();
        // 480 * 3 / 4 = 360, the 120 sign-in requests plus the 240 uncached lists, which all have
        // to reach the server. The other 120 may be answered from the cache.
        QVERIFY(requests.size() >= total * 3 / 4); // the cached list goes out at least once
        // More than 480 would mean that some request was sent twice.
        QVERIFY(requests.size() <= total);
        // A header mixed from two writes, or an empty one, matches neither entry of the set and
        // fails here.
        for (const RecordedRequest &r : requests) {
            if (r.path.endsWith(QLatin1String("/login/companies")))
                QVERIFY(!r.hasHeader("X-Server-Token"));
            else
                QVERIFY2(written.contains(r.header("X-Server-Token")), r.header("X-Server-Token").constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestQVAPIConcurrency)
#include "tst_qvapi_concurrency.moc"
