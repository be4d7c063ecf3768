/*
 * Posts notifications to observers and checks who gets them, in what order and on which thread. An
 * observer is registered for a name, for a name from one sender, or with an empty name for all
 * posts. A post calls the matching observers directly before it returns, so the tests check
 * results right after posting, without an event loop. Each test has its own centre, so no observer
 * carries over.
 */
#include "platform/foundation/NotificationCenter.h"

#include <QtTest>
#include <thread>

using platform::Notification;
using platform::NotificationCenter;

class TestNotificationCenter : public QObject {
    Q_OBJECT
private slots:
    void deliversByNameAndSender()
    {
        NotificationCenter center;
        int sender = 0, other = 0;
        QStringList seen;
        center.addObserver(QStringLiteral("a"), [&](const Notification &n) { seen << QStringLiteral("a:") + n.userInfo.value(QStringLiteral("k")).toString(); });
        center.addObserver(QStringLiteral("a"), [&](const Notification &) { seen << QStringLiteral("a-from-sender"); }, &sender);
        center.addObserver(QString(), [&](const Notification &n) { seen << QStringLiteral("all:") + n.name; });
        // Comes from another sender, so the observer bound to &sender stays silent, while the one
        // without a sender gets it.
        center.post(QStringLiteral("a"), &other, {{QStringLiteral("k"), QStringLiteral("v")}});
        center.post(QStringLiteral("a"), &sender);
        center.post(QStringLiteral("b"));
        // Within a post the order is that of registration. The second "a" carries no "k", so
        // nothing follows its colon.
        QCOMPARE(seen, (QStringList{"a:v", "all:a", "a:", "a-from-sender", "all:a", "all:b"}));
    }

    void deliveryIsSynchronousOnThePostingThread()
    {
        NotificationCenter center;
        std::thread::id deliveredOn;
        center.addObserver(QStringLiteral("n"), [&](const Notification &) { deliveredOn = std::this_thread::get_id(); });
        std::thread::id postedOn;
        std::thread t([&] {
            postedOn = std::this_thread::get_id();
            center.post(QStringLiteral("n"));
        });
        t.join();
        QCOMPARE(deliveredOn, postedOn);
    }

    void observersMayChangeTheCentreDuringDelivery()
    {
        NotificationCenter center;
        int first = 0, second = 0;
        // Declared before the first observer, whose block captures it by reference; the real token
        // is filled in below, before the first post.
        NotificationCenter::Token secondToken = 0;
        center.addObserver(QStringLiteral("n"), [&](const Notification &) {
            ++first;
            // The nested post runs this again with a token that is already gone, so removing twice
            // has to do no harm.
            center.removeObserver(secondToken); // removed before its turn in this very post
            center.addObserver(QStringLiteral("n"), [](const Notification &) {});
            if (first == 1)
                center.post(QStringLiteral("n")); // re-entrant post
        });
        secondToken = center.addObserver(QStringLiteral("n"), [&](const Notification &) { ++second; });
        center.post(QStringLiteral("n"));
        // Once for the outer post and once for the nested one; the check on first == 1 ends the
        // recursion there.
        QCOMPARE(first, 2);
        QCOMPARE(second, 0);
    }

    void scopedObserverRemovesItself()
    {
        NotificationCenter center;
        int count = 0;
        {
            platform::ScopedObserver o(QStringLiteral("n"), [&](const Notification &) { ++count; }, nullptr, center);
            center.post(QStringLiteral("n"));
            // The registration moves along: the next post counts once, neither twice nor not at
            // all.
            platform::ScopedObserver moved = std::move(o);
            center.post(QStringLiteral("n"));
        }
        center.post(QStringLiteral("n"));
        // The third post comes after the scope has ended and adds nothing.
        QCOMPARE(count, 2);
    }

    void concurrentPostsAndRemovals()
    {
        NotificationCenter center;
        std::atomic<int> delivered{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 500; ++i) {
                    // Registering, posting and removing overlap in eight threads. The counter is
                    // atomic because one thread's post may also call observers of the others.
                    auto token = center.addObserver(QStringLiteral("n"), [&](const Notification &) { ++delivered; });
                    center.post(QStringLiteral("n"));
                    center.removeObserver(token);
                }
            });
        }
        for (auto &t : threads)
            t.join();
        // A lower bound of 4000: posts that also reach observers of other threads raise the count
        // by an amount that varies from run to run.
        QVERIFY(delivered >= 8 * 500); // each post reaches at least its own observer
    }
};

QTEST_GUILESS_MAIN(TestNotificationCenter)
#include "tst_notificationcenter.moc"
