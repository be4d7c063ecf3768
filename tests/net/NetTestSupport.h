#pragma once

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/IoThread.h"
#include "platform/net/NetError.h"
#include "platform/net/RequestOperation.h"

#include <QAbstractEventDispatcher>
#include <QJsonValue>
#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace nettest {

// What the handlers of one request saw.
struct Outcome {
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    std::atomic<bool> offMainThread{false};
    QJsonValue object{QJsonValue::Undefined};
    std::optional<platform::net::Error> error;

    int calls() const { return successes.load() + failures.load(); }
};

// Handlers that record into the outcome; `order` (when given) gets `tag` appended per call.
inline std::pair<platform::net::RequestOperation::SuccessHandler, platform::net::RequestOperation::FailureHandler>
recorder(const std::shared_ptr<Outcome> &outcome, QStringList *order = nullptr, const QString &tag = QString())
{
    auto success = [outcome, order, tag](const QJsonValue &object) {
        if (!platform::dispatch::isMainThread())
            outcome->offMainThread = true;
        outcome->object = object;
        ++outcome->successes;
        if (order)
            order->append(tag);
    };
    auto failure = [outcome, order, tag](const platform::net::Error &error) {
        if (!platform::dispatch::isMainThread())
            outcome->offMainThread = true;
        outcome->error = error;
        ++outcome->failures;
        if (order)
            order->append(tag);
    };
    return {success, failure};
}

// Spins the main loop until the outcome has a call, then a little longer so that a second call
// would show.
inline bool waitForCall(const Outcome &outcome, int timeoutMs = 10000)
{
    if (!QTest::qWaitFor([&] { return outcome.calls() > 0; }, timeoutMs))
        return false;
    QTest::qWait(20);
    return true;
}

// How many objects the I/O thread's event dispatcher holds (the one-shot timers that outlive their context are
// among them); -1 when the thread does not answer.
inline int ioDispatcherObjects()
{
    auto count = std::make_shared<std::atomic<int>>(-2);
    const bool posted = platform::IoThread::post([count] {
        const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        count->store(dispatcher ? int(dispatcher->children().size()) : -1);
    });
    if (!posted || !QTest::qWaitFor([&] { return count->load() != -2; }, 10000))
        return -1;
    return count->load();
}

} // namespace nettest
