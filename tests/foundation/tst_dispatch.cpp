#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Timer.h"
#include "platform/net/DownloadTask.h"
#include "platform/net/RequestManager.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QScopeGuard>
#include <QtTest>
#include <atomic>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

using namespace platform;

class TestDispatch : public QObject {
    Q_OBJECT
private slots:
    void asyncMainRunsLaterOnTheMainThread()
    {
        QStringList order;
        bool onMain = false;
        // Even when called on the main thread, the block is queued and not run in place, so
        // "caller" gets into the list first.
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
        // The workers raise this counter at the same time, so it has to be atomic.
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
        // Each worker block counts itself before it posts its main-thread block. Once 64 blocks
        // have come back, the count of the workers is complete too and needs no wait of its own.
        QTRY_COMPARE(back.load(), 64);
        QCOMPARE(offMain.load(), 64);
    }

    void afterKeepsItsDelayAndNeverRunsInsideTheCall()
    {
        bool ran = false;
        // A delay of 0 still goes through the event loop: the flag is unset right after the call.
        dispatch::after(0, [&] { ran = true; });
        QVERIFY(!ran);
        QTRY_VERIFY(ran);

        QElapsedTimer clock;
        clock.start();
        qint64 elapsed = -1;
        dispatch::asyncGlobal([&] { dispatch::after(0.15, [&] { elapsed = clock.elapsed(); }); });
        QTRY_VERIFY(elapsed >= 0);
        // The 10 ms of slack below the 150 ms delay allow for a timer that rounds slightly early.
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
        // The main thread has to turn its event loop here, because the worker is blocked until the
        // block has run on it. Joining the worker first would deadlock.
        QTRY_VERIFY(done.load());
        worker.join();
        QCOMPARE(value, 1);
        dispatch::syncMain([&] { value = 2; }); // on the main thread: runs at once
        QCOMPARE(value, 2);
    }

    void serialQueueKeepsOrder()
    {
        // Needs no lock: the queue runs one block at a time, and the vector is read only after the
        // queue is gone. It is declared outside the inner scope so that it outlives the blocks
        // that write to it.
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
        // The block copies the shared pointer, so the timer keeps the target alive after the reset
        // below. The timer is kept only as a weak pointer, which shows that scheduling alone keeps
        // it alive too.
        std::weak_ptr<Timer> weakTimer = Timer::scheduledTimer(0.05, false, [target, &fired](Timer &) { fired += *target; });
        target.reset();
        QVERIFY(!weakTarget.expired()); // only the scheduled timer holds it now
        QVERIFY(!weakTimer.expired());
        QTRY_COMPARE(fired, 7);
        // A timer that does not repeat lets go of its block once it has fired, and the target goes
        // with it.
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
        // The local pointer still holds the timer, so the target can only be gone because
        // invalidating drops the block at once, without waiting for the timer's own end.
        QVERIFY(weakTarget.expired());
        // Well past the 50 ms at which the timer would have fired.
        QTest::qWait(120);
        QVERIFY(!fired);
    }

    void repeatingTimerRunsUntilInvalidatedFromItsBlock()
    {
        int ticks = 0;
        // The block stops the timer through its argument, so invalidating has to work while the
        // timer is firing.
        auto timer = Timer::scheduledTimer(0.01, true, [&](Timer &t) {
            if (++ticks == 3)
                t.invalidate();
        });
        QTRY_COMPARE(ticks, 3);
        // Time for about five more ticks of 10 ms, had the timer gone on.
        QTest::qWait(50);
        QCOMPARE(ticks, 3);
        QVERIFY(!timer->isValid());
    }

    // The timer clock that tests step by hand: timers fire only when the clock passes their fire dates, in
    // the order of those dates, each seeing the clock at its own date; timers armed by a block fire within
    // the same step when they fall due in it.
    void manualClockFiresInOrderOfFireDates()
    {
        Timer::setManualClock(true);
        // The guard also runs when a failed check leaves the function early, so later tests get
        // the real clock back.
        auto restore = qScopeGuard([] { Timer::setManualClock(false); });
        const double start = Timer::clockNow();
        std::vector<std::pair<QString, double>> fired;
        auto record = [&](const QString &name) {
            return [&fired, name](Timer &) { fired.emplace_back(name, Timer::clockNow()); };
        };
        // Armed first but due last, so firing in the order of arming would fail the test.
        auto late = Timer::scheduledTimer(10, false, record(QStringLiteral("ten")));
        auto early = Timer::scheduledTimer(7, false, [&](Timer &) {
            fired.emplace_back(QStringLiteral("seven"), Timer::clockNow());
            // Armed at 7, due at 9: inside the same step.
            Timer::scheduledTimer(2, false, record(QStringLiteral("nine")));
        });
        QCOMPARE(early->fireDate(), start + 7);
        QTest::qWait(30); // a real clock would not fire them either; nothing runs by itself
        QVERIFY(fired.empty());
        Timer::advanceClock(6.99);
        QVERIFY(fired.empty());
        // The two steps add up to 10: the clock stops at 7 for "seven", at 9 for the timer armed
        // there, and at 10 for "ten". A timer due exactly at the end of the step still fires.
        Timer::advanceClock(3.01);
        QCOMPARE(int(fired.size()), 3);
        QCOMPARE(fired[0].first, QStringLiteral("seven"));
        QCOMPARE(fired[0].second, start + 7);
        QCOMPARE(fired[1].first, QStringLiteral("nine"));
        QCOMPARE(fired[1].second, start + 9);
        QCOMPARE(fired[2].first, QStringLiteral("ten"));
        QCOMPARE(Timer::clockNow(), start + 10);
        QVERIFY(!late->isValid());
        QCOMPARE(Timer::scheduledCount(), 0);
    }

    void manualClockRepeatsAndStops()
    {
        Timer::setManualClock(true);
        auto restore = qScopeGuard([] { Timer::setManualClock(false); });
        int ticks = 0;
        int zeroTicks = 0;
        auto repeating = Timer::scheduledTimer(1.5, true, [&](Timer &) { ++ticks; });
        auto zero = Timer::scheduledTimer(0, true, [&](Timer &) { ++zeroTicks; });
        auto stopped = Timer::scheduledTimer(1, false, [&](Timer &) { QFAIL("an invalidated timer fired"); });
        stopped->invalidate();
        Timer::advanceClock(6);
        // Due at 1.5, 3, 4.5 and 6: one step makes up for all the ticks it passes, the one at its
        // end included.
        QCOMPARE(ticks, 4);
        QCOMPARE(zeroTicks, 1); // once per step, never in a loop
        Timer::advanceClock(-1); // the clock never goes back
        QCOMPARE(ticks, 4);
        repeating->invalidate();
        zero->invalidate();
        // Ten seconds would bring six more ticks of the repeating timer; invalidated, it adds
        // none.
        Timer::advanceClock(10);
        QCOMPARE(ticks, 4);
        QCOMPARE(Timer::scheduledCount(), 0);
    }

    void timersGoOnWhenTheClockTurnsReal()
    {
        Timer::setManualClock(true);
        bool fired = false;
        // Armed while the clock stands still. Switching to the real clock has to start it, as
        // nothing here advances the clock by hand.
        auto timer = Timer::scheduledTimer(0.05, false, [&](Timer &) { fired = true; });
        Timer::setManualClock(false);
        QVERIFY(QTest::qWaitFor([&] { return fired; }, 5000));
        QCOMPARE(Timer::scheduledCount(), 0);
    }

    void scaledClockShortensIntervals()
    {
        Timer::setTimeScale(0.001); // 7 s of timer time in 7 ms
        auto restore = qScopeGuard([] { Timer::setTimeScale(1.0); });
        QElapsedTimer clock;
        clock.start();
        bool fired = false;
        auto timer = Timer::scheduledTimer(7, false, [&](Timer &) { fired = true; });
        // The scale changes only the real waiting time; the timer goes on reporting the interval
        // it was given.
        QCOMPARE(timer->timeInterval(), 7.0);
        QVERIFY(QTest::qWaitFor([&] { return fired; }, 5000));
        // Far below the unscaled 7 s, with plenty of room for a slow machine.
        QVERIFY(clock.elapsed() < 3000);
        Timer::setTimeScale(-2); // not a scale: real time
        QCOMPARE(Timer::timeScale(), 1.0);
    }

    void poolHasAFewThreads()
    {
        std::mutex mutex;
        std::set<std::thread::id> seen;
        std::atomic<int> done{0};
        for (int i = 0; i < 200; ++i)
            dispatch::asyncGlobal([&] {
                {
                    std::lock_guard lock(mutex);
                    seen.insert(std::this_thread::get_id());
                }
                QVERIFY(WorkerPool::isWorkerThread());
                ++done;
            });
        QVERIFY(QTest::qWaitFor([&] { return done.load() == 200; }, 30000));
        std::lock_guard lock(mutex);
        QVERIFY(int(seen.size()) <= WorkerPool::kThreadCount);
        QVERIFY(!WorkerPool::isWorkerThread());
    }

    // The end of the program with each kind of work in flight: stopBackgroundWork ends every thread well within
    // its bound, nothing answers afterwards, and what the dropped work held goes on the main thread.
    void stopWithWorkInFlight_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"queued pool block", "pool block waiting for the end", "serial queue behind a block",
                                 "HTTP request to a silent server", "download from a silent server",
                                 "pool block waiting for a download"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    void stopWithWorkInFlight()
    {
        QFETCH(QString, kind);
        auto restart = qScopeGuard([] {
            WorkerPool::restart();
            IoThread::restart();
            dispatch::detail::reopenMainQueue();
        });
        QTcpServer silent; // accepts and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/slow").arg(silent.serverPort()));

        std::atomic<int> answers{0};
        std::atomic<bool> started{false};
        // What the work holds: let go of on the main thread once dropped.
        struct Held {
            std::atomic<bool> *goneOnMain;
            ~Held() { goneOnMain->store(dispatch::isMainThread()); }
        };
        std::atomic<bool> goneOnMain{false};
        auto held = std::make_shared<Held>(Held{&goneOnMain});
        std::weak_ptr<Held> weakHeld = held;
        std::shared_ptr<net::DownloadTask> download;
        std::shared_ptr<net::RequestManager> manager;
        SerialQueue serial("test");

        if (kind == QLatin1String("queued pool block")) {
            // Every pool thread busy until the end; the block behind them never starts.
            for (int i = 0; i < WorkerPool::kThreadCount; ++i)
                dispatch::asyncGlobal([] {
                    std::mutex m;
                    std::condition_variable cv;
                    // The callback first: it must outlive the lock, or its end would wait for a callback that
                    // waits for the lock.
                    std::stop_callback wake(WorkerPool::stopToken(), [&] { std::lock_guard l(m); cv.notify_all(); });
                    std::unique_lock lock(m);
                    cv.wait(lock, [] { return WorkerPool::isStopping(); });
                });
            dispatch::asyncGlobal([held = std::move(held), &answers] { ++answers; });
        } else if (kind == QLatin1String("pool block waiting for the end")) {
            dispatch::asyncGlobal([held = std::move(held), &started] {
                started = true;
                std::mutex m;
                std::condition_variable cv;
                bool stop = false;
                std::stop_callback wake(WorkerPool::stopToken(), [&] {
                    std::lock_guard l(m);
                    stop = true;
                    cv.notify_all();
                });
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return stop; });
            });
            QVERIFY(QTest::qWaitFor([&] { return started.load(); }, 10000));
        } else if (kind == QLatin1String("serial queue behind a block")) {
            serial.async([&started] {
                started = true;
                while (!WorkerPool::isStopping())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
            serial.async([held = std::move(held), &answers] { ++answers; });
            QVERIFY(QTest::qWaitFor([&] { return started.load(); }, 10000));
        } else if (kind == QLatin1String("HTTP request to a silent server")) {
            manager = net::RequestManager::create(url);
            manager->POST(QStringLiteral("slow"), {}, [held = std::move(held), &answers](const QJsonValue &) { ++answers; },
                         [&answers](const net::Error &) { ++answers; });
            QVERIFY(QTest::qWaitFor([&] { return silent.hasPendingConnections(); }, 10000));
        } else if (kind == QLatin1String("download from a silent server")) {
            download = net::DownloadTask::create(
                url, nullptr, [](const QUrl &, const net::Response &) { return QString(); },
                [held = std::move(held), &answers](const QString &) { ++answers; },
                [&answers](const net::Error &) { ++answers; });
            download->resume();
            QVERIFY(QTest::qWaitFor([&] { return silent.hasPendingConnections(); }, 10000));
        } else {
            // As the wallpaper change waits for its picture: until the answer or the end of the program.
            dispatch::asyncGlobal([url, held = std::move(held), &started] {
                auto answered = std::make_shared<std::atomic<bool>>(false);
                auto task = net::DownloadTask::create(
                    url, nullptr, [](const QUrl &, const net::Response &) { return QString(); },
                    [answered](const QString &) { *answered = true; }, [answered](const net::Error &) { *answered = true; });
                std::mutex m;
                std::condition_variable cv;
                std::stop_callback cancel(WorkerPool::stopToken(), [&] {
                    task->cancel();
                    std::lock_guard l(m);
                    cv.notify_all();
                });
                std::unique_lock lock(m);
                task->resume();
                started = true;
                cv.wait(lock, [&] { return WorkerPool::isStopping() || answered->load(); });
            });
            QVERIFY(QTest::qWaitFor([&] { return started.load() && silent.hasPendingConnections(); }, 10000));
        }

        QElapsedTimer clock;
        clock.start();
        QVERIFY(dispatch::stopBackgroundWork(std::chrono::milliseconds(1500)));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        download.reset();
        manager.reset();
        QVERIFY(weakHeld.expired());
        // Work dropped unrun (not a block that ran to its end on the pool) lets go of what it holds on the main
        // thread.
        if (kind == QLatin1String("queued pool block") || kind.contains(QLatin1String("silent server")))
            QVERIFY(goneOnMain.load());
        // Nothing answers later, nothing new is taken.
        QVERIFY(!WorkerPool::async([&answers] { ++answers; }));
        QVERIFY(!IoThread::post([&answers] { ++answers; }));
        dispatch::asyncMain([&answers] { ++answers; });
        QTest::qWait(100);
        QCOMPARE(answers.load(), 0);
    }
};

// Creates a QCoreApplication, which gives the main thread its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestDispatch)
#include "tst_dispatch.moc"
