#include "API/QVTokenStore.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

using platform::Keychain;

// Reads on the global queue while the main thread moves an old value into the keychain: every read,
// before, during and after the move, gives the old value (the item is written before the old value is
// removed). Against the session's real keyring; kept free of child processes so that it also runs
// under ThreadSanitizer.
class TestQVTokenStoreConcurrency : public QObject {
    Q_OBJECT

    QTemporaryDir m_defaultsDir;
    QString m_service;

private slots:
    void initTestCase()
    {
        QVERIFY(m_defaultsDir.isValid());
        qputenv("QV_DEFAULTS_DIR", m_defaultsDir.path().toLocal8Bit());
        m_service = QStringLiteral("com.quorvane.test.tokenstore-threads.%1").arg(QCoreApplication::applicationPid());
        platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), m_service}});
        Keychain::Status status;
        Keychain::read(m_service, QStringLiteral("token"), &status);
        if (status != Keychain::Status::ItemNotFound)
            QFAIL("no unlocked keyring on the session bus: run the tests inside scripts/testenv.sh");
    }

    void cleanupTestCase()
    {
        QCOMPARE(Keychain::remove(m_service, QStringLiteral("token")), Keychain::Status::Success);
    }

    void readersSeeTheSameValueAcrossTheMove()
    {
        constexpr int rounds = 10;
        constexpr int readers = 4;
        const QString key = QStringLiteral("token");
        platform::UserDefaults &defaults = platform::UserDefaults::standard();

        for (int round = 0; round < rounds; ++round) {
            const QString old = QStringLiteral("old-%1").arg(round);
            defaults.setString(key, old);

            std::atomic<int> started{0};
            std::atomic<bool> moved{false};
            std::vector<std::future<QStringList>> results;
            for (int r = 0; r < readers; ++r) {
                auto done = std::make_shared<std::promise<QStringList>>();
                results.push_back(done->get_future());
                platform::dispatch::asyncGlobal([&, done] {
                    QStringList wrong;
                    ++started;
                    int after = 0;
                    while (after < 3) { // keep reading until a few reads after the move
                        if (moved)
                            ++after;
                        const auto value = QVTokenStore::stringForKey(key);
                        if (value != old)
                            wrong << value.value_or(QStringLiteral("(nil)"));
                    }
                    done->set_value(wrong);
                });
            }
            while (started < readers)
                std::this_thread::yield();

            const auto moving = QVTokenStore::stringForKey(key);
            moved = true;
            QStringList wrong;
            for (auto &f : results) // all readers finish before anything here may return
                wrong += f.get();
            QCOMPARE(moving.value_or(QStringLiteral("(nil)")), old);
            QCOMPARE(wrong, QStringList());
            QVERIFY(!defaults.contains(key));
            QCOMPARE(Keychain::read(m_service, key).value_or("(nil)"), old.toUtf8());
        }
    }
};

QTEST_GUILESS_MAIN(TestQVTokenStoreConcurrency)
#include "tst_qvtokenstore_concurrency.moc"
