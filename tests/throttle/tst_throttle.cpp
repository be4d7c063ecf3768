/*
 * Exercises a throttle that holds a block back under an identifier until its delay has passed, a
 * newer call with the same identifier replacing the one still pending. The tests schedule blocks
 * with runBlock(), let the event loop turn through the QTRY macros and qWait(), and look in
 * mappingsDictionary() to see whether an entry is pending. The blocks capture locals of the test
 * by reference, so a test has to wait for its blocks to run before it returns.
 */
#include "API/Entities/QVThrottleManager.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>
#include <atomic>

// Each test uses identifiers of its own: the pending table lives for the whole process.
class TestThrottle : public QObject {
    Q_OBJECT

private slots:
    void onlyTheLastOfARunOfCallsRuns()
    {
        const QString id = QStringLiteral("test.last");
        QList<int> ran;
        QElapsedTimer sinceLastCall;
        qint64 ranAfterMs = -1;
        for (int i = 1; i <= 3; ++i) {
            // i is captured by value because the loop variable is gone by the time the block runs;
            // the value in ran then tells which call survived.
            QVThrottleManager::runBlock([&, i] {
                ran.append(i);
                ranAfterMs = sinceLastCall.elapsed();
            }, id, 0.3);
            // start() begins again at each call, so the block measures the time since the last
            // one.
            sinceLastCall.start();
            QVERIFY(QVThrottleManager::mappingsDictionary().contains(id));
            // 100 ms is shorter than the 0.3 s delay, so each earlier block is still pending when
            // the next call replaces it. With calls at about 0, 100 and 200 ms, the only run comes
            // at about 500 ms.
            if (i < 3)
                QTest::qWait(100);
        }
        QTRY_COMPARE_WITH_TIMEOUT(ran.size(), 1, 3000);
        QCOMPARE(ran, QList<int>{3});
        QVERIFY2(ranAfterMs >= 300, qPrintable(QString::number(ranAfterMs)));
        QVERIFY2(ranAfterMs < 1500, qPrintable(QString::number(ranAfterMs)));
        QVERIFY(!QVThrottleManager::mappingsDictionary().contains(id));
        QTest::qWait(400); // the cancelled runs stay cancelled
        QCOMPARE(ran, QList<int>{3});
    }

    void identifiersDoNotAffectEachOther()
    {
        QStringList ran;
        QVThrottleManager::runBlock([&] { ran.append(QStringLiteral("a")); }, QStringLiteral("test.a"), 0.05);
        QVThrottleManager::runBlock([&] { ran.append(QStringLiteral("b")); }, QStringLiteral("test.b"), 0.05);
        QTRY_COMPARE_WITH_TIMEOUT(ran.size(), 2, 3000);
        // The two delays are equal, so either block may come first and only their presence is
        // checked.
        QVERIFY(ran.contains(QStringLiteral("a")));
        QVERIFY(ran.contains(QStringLiteral("b")));
        QVERIFY(!QVThrottleManager::mappingsDictionary().contains(QStringLiteral("test.a")));
        QVERIFY(!QVThrottleManager::mappingsDictionary().contains(QStringLiteral("test.b")));
    }

    void zeroDelayNeverRunsInsideTheCall_data()
    {
        QTest::addColumn<double>("delay");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative") << -1.0;
        // NaN compares false with every number, so a test such as delay <= 0 does not catch it.
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN();
    }
    void zeroDelayNeverRunsInsideTheCall()
    {
        QFETCH(double, delay);
        // The row's name goes into the identifier, as in "test.zero.negative", so that the rows do
        // not share an entry.
        const QString id = QStringLiteral("test.zero.%1").arg(QTest::currentDataTag());
        bool ran = false;
        QVThrottleManager::runBlock([&] { ran = true; }, id, delay);
        // The event loop has not turned since the call, so a block that has already run can only
        // have run inside it.
        QVERIFY(!ran);
        QVERIFY(QVThrottleManager::mappingsDictionary().contains(id));
        QTRY_VERIFY_WITH_TIMEOUT(ran, 2000);
        QVERIFY(!QVThrottleManager::mappingsDictionary().contains(id));
    }

    void blockRunsOnTheMainThreadAtMostOnce()
    {
        int runs = 0;
        bool onMain = false;
        QVThrottleManager::runBlock([&] {
            ++runs;
            onMain = platform::dispatch::isMainThread();
        }, QStringLiteral("test.once"), 0.01);
        QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 2000);
        // Ten times the delay, enough for a second run to show itself.
        QTest::qWait(100);
        QCOMPARE(runs, 1);
        QVERIFY(onMain);
    }

    void nilBlockOrIdentifierIsAProgrammingError_data()
    {
        QTest::addColumn<bool>("withBlock");
        QTest::addColumn<QString>("identifier");
        QTest::newRow("no block") << false << QStringLiteral("test.nil");
        QTest::newRow("null identifier") << true << QString();
        QTest::newRow("neither") << false << QString();
    }
    void nilBlockOrIdentifierIsAProgrammingError()
    {
        QFETCH(bool, withBlock);
        QFETCH(QString, identifier);
        bool ran = false;
        QVThrottleManager::Block block;
        if (withBlock)
            block = [&] { ran = true; };
        // The size is compared, not one key, so an entry left under any identifier, even a null
        // one, would show.
        const auto before = QVThrottleManager::mappingsDictionary().size();
        try {
            QVThrottleManager::runBlock(block, identifier, 0);
            // Reached only if runBlock() did not throw.
            QFAIL("the call was accepted");
        } catch (const platform::Exception &error) {
            QCOMPARE(error.name(), QStringLiteral("NSInternalInconsistencyException"));
            QCOMPARE(error.reason(), QStringLiteral("block or identifier must not be nil"));
        }
        QCOMPARE(QVThrottleManager::mappingsDictionary().size(), before);
        // The delay was 0, so a block scheduled in spite of the exception would run during this
        // wait.
        QTest::qWait(50);
        QVERIFY(!ran);
    }

    void blockThatSchedulesItsOwnIdentifierAgain()
    {
        // The second run is scheduled from inside the first one; it must stay pending and cancellable.
        const QString id = QStringLiteral("test.again");
        QStringList ran;
        QVThrottleManager::runBlock([&] {
            ran.append(QStringLiteral("first"));
            // The inner block's references lead to the test's own locals, not to the outer block,
            // so they hold after the first run has ended.
            QVThrottleManager::runBlock([&] { ran.append(QStringLiteral("second")); }, id, 0.05);
        }, id, 0.01);
        QTRY_COMPARE_WITH_TIMEOUT(ran.size(), 1, 2000);
        // This entry belongs to the second run. Clearing the identifier after the first block
        // returned, and not before it ran, would take this entry away too.
        QVERIFY(QVThrottleManager::mappingsDictionary().contains(id));
        QTRY_COMPARE_WITH_TIMEOUT(ran.size(), 2, 2000);
        QCOMPARE(ran, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
        QVERIFY(!QVThrottleManager::mappingsDictionary().contains(id));
    }

    void callFromAnotherThreadRunsOnTheMainQueue()
    {
        // Atomic because a block run on the wrong thread would write these while the main thread
        // reads them.
        std::atomic<bool> ran = false;
        std::atomic<bool> onMain = false;
        QThread *thread = QThread::create([&] {
            QVThrottleManager::runBlock([&] {
                onMain = platform::dispatch::isMainThread();
                // Set last, so that onMain already has its value once ran is seen as true.
                ran = true;
            }, QStringLiteral("test.thread"), 0.01);
        });
        thread->start();
        // wait() blocks the main thread without turning its event loop, so the block has to
        // outlive the calling thread, which ends as soon as runBlock() returns. A timer tied to
        // that thread would never fire.
        QVERIFY(thread->wait(5000));
        delete thread;
        QTRY_VERIFY_WITH_TIMEOUT(ran.load(), 2000);
        QVERIFY(onMain.load());
    }
};

QTEST_GUILESS_MAIN(TestThrottle)
#include "tst_throttle.moc"
