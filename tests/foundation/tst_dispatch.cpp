#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Timer.h"

#include <QElapsedTimer>
#include <QtTest>
#include <atomic>
#include <mutex>

using namespace platform;

class TestDispatch : public QObject {
    Q_OBJECT
private slots:
    void asyncMainRunsLaterOnTheMainThread()
    {
        QStringList order;
        bool onMain = false;
        dispatch::asyncMain([&] {
            order << QStringLiteral("block");
            onMain = dispatch::isMainThread();
        });
        order << QStringLiteral("caller");
        QTRY_COMPARE(order.size(), 2);
        QCOMPARE(order, (QStringList{"caller", "block"}));
        QVERIFY(onMain);
    }

    void globalBlocksRunOffTheMainThreadAndHandBack()
    {
        std::atomic<int> offMain{0};
        std::atomic<int> back{0};
        for (int i = 0; i < 64; ++i) {
            dispatch::asyncGlobal([&] {
                if (!dispatch::isMainThread())
                    ++offMain;
                dispatch::asyncMain([&] {
                    if (dispatch::isMainThread())
                        ++back;
                });
            });
        }
        QTRY_COMPARE(back.load(), 64);
        QCOMPARE(offMain.load(), 64);
    }

    void afterKeepsItsDelayAndNeverRunsInsideTheCall()
    {
        bool ran = false;
        dispatch::after(0, [&] { ran = true; });
        QVERIFY(!ran);
        QTRY_VERIFY(ran);

        QElapsedTimer clock;
        clock.start();
        qint64 elapsed = -1;
        dispatch::asyncGlobal([&] { dispatch::after(0.15, [&] { elapsed = clock.elapsed(); }); });
        QTRY_VERIFY(elapsed >= 0);
        QVERIFY2(elapsed >= 140, qPrintable(QString::number(elapsed)));
    }

    void syncMainFromAWorkerWaitsForTheBlock()
    {
        std::atomic<bool> done{false};
        int value = 0;
        std::thread worker([&] {
            dispatch::syncMain([&] { value = dispatch::isMainThread() ? 1 : -1; });
            done = true;
        });
        QTRY_VERIFY(done.load());
        worker.join();
        QCOMPARE(value, 1);
        dispatch::syncMain([&] { value = 2; }); // on the main thread: runs at once
        QCOMPARE(value, 2);
    }

    void serialQueueKeepsOrder()
    {
        std::vector<int> seen;
        {
            SerialQueue queue("test");
            for (int i = 0; i < 1000; ++i)
                queue.async([&seen, i] { seen.push_back(i); });
            bool inside = false;
            queue.sync([&] { inside = queue.isCurrent(); queue.sync([] {}); }); // nested sync does not deadlock
            QVERIFY(inside);
        } // the destructor drains the queue
        QCOMPARE(int(seen.size()), 1000);
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
    }

    void oneShotTimerHoldsItsTargetUntilItFires()
    {
        auto target = std::make_shared<int>(7);
        std::weak_ptr<int> weakTarget = target;
        int fired = 0;
        std::weak_ptr<Timer> weakTimer = Timer::scheduledTimer(0.05, false, [target, &fired](Timer &) { fired += *target; });
        target.reset();
        QVERIFY(!weakTarget.expired()); // only the scheduled timer holds it now
        QVERIFY(!weakTimer.expired());
        QTRY_COMPARE(fired, 7);
        QTRY_VERIFY(weakTarget.expired());
        QTRY_VERIFY(weakTimer.expired());
        QCOMPARE(Timer::scheduledCount(), 0);
    }

    void invalidatedTimerNeverFiresAndReleasesItsTarget()
    {
        auto target = std::make_shared<int>(1);
        std::weak_ptr<int> weakTarget = target;
        bool fired = false;
        auto timer = Timer::scheduledTimer(0.05, false, [target, &fired](Timer &) { fired = true; });
        target.reset();
        QVERIFY(timer->isValid());
        timer->invalidate();
        QVERIFY(!timer->isValid());
        QVERIFY(weakTarget.expired());
        QTest::qWait(120);
        QVERIFY(!fired);
    }

    void repeatingTimerRunsUntilInvalidatedFromItsBlock()
    {
        int ticks = 0;
        auto timer = Timer::scheduledTimer(0.01, true, [&](Timer &t) {
            if (++ticks == 3)
                t.invalidate();
        });
        QTRY_COMPARE(ticks, 3);
        QTest::qWait(50);
        QCOMPARE(ticks, 3);
        QVERIFY(!timer->isValid());
    }
};

QTEST_GUILESS_MAIN(TestDispatch)
#include "tst_dispatch.moc"
