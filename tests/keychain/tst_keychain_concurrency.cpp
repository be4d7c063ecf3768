#include "platform/security/Keychain.h"

#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

using platform::Keychain;
using Status = Keychain::Status;

// Several threads at once against the session's real keyring. Kept apart from the other keychain
// tests, which start processes, so that it also runs under ThreadSanitizer.
class TestKeychainConcurrency : public QObject {
    Q_OBJECT

    QString m_service;

private slots:
    void initTestCase()
    {
        m_service = QStringLiteral("com.quorvane.test.keychain-threads.%1").arg(QCoreApplication::applicationPid());
        Status status;
        Keychain::read(m_service, QStringLiteral("probe"), &status);
        if (status != Status::ItemNotFound)
            QFAIL("no unlocked keyring on the session bus: run the tests inside scripts/testenv.sh");
    }

    // Each thread on its own item and all on one shared item: every call answers as it should, and
    // every read of the shared item gives a value that one thread wrote whole.
    void concurrentUse()
    {
        constexpr int threads = 8;
        constexpr int rounds = 15;
        const QString shared = QStringLiteral("shared");
        QCOMPARE(Keychain::add(m_service, shared, QByteArray(64, 'S')), Status::Success);

        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const QString own = QStringLiteral("thread-%1").arg(t);
                for (int r = 0; r < rounds; ++r) {
                    const QByteArray v = QByteArray::number(t) + '/' + QByteArray::number(r) + QByteArray("\0x", 2);
                    if (Keychain::add(m_service, own, v) != Status::Success)
                        ++failures;
                    if (Keychain::read(m_service, own) != v)
                        ++failures;
                    if (Keychain::update(m_service, own, v + v) != Status::Success)
                        ++failures;
                    if (Keychain::read(m_service, own) != v + v)
                        ++failures;
                    if (Keychain::remove(m_service, own) != Status::Success)
                        ++failures;
                    if (Keychain::read(m_service, own).has_value())
                        ++failures;

                    if (Keychain::update(m_service, shared, QByteArray(64, char('a' + t))) != Status::Success)
                        ++failures;
                    const auto seen = Keychain::read(m_service, shared);
                    if (!seen || seen->size() != 64 || seen->count(seen->at(0)) != 64)
                        ++failures;
                }
            });
        }
        for (auto &w : workers)
            w.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(Keychain::remove(m_service, shared), Status::Success);
        for (int t = 0; t < threads; ++t)
            QVERIFY(!Keychain::read(m_service, QStringLiteral("thread-%1").arg(t)));
    }
};

QTEST_GUILESS_MAIN(TestKeychainConcurrency)
#include "tst_keychain_concurrency.moc"
