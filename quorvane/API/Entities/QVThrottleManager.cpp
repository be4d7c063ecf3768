#include "API/Entities/QVThrottleManager.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"

#include <QTimer>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

using Table = QHash<QString, std::shared_ptr<QTimer>>;

Table &table()
{
    // Lives for the whole process; never destroyed, so no timer outlives the event loop in a destructor.
    static Table *pending = new Table;
    return *pending;
}

// The delay in nanoseconds, truncated, then rounded up to the timer's millisecond resolution so that a
// run never starts early.
std::chrono::milliseconds interval(double seconds)
{
    if (!(seconds > 0))
        return std::chrono::milliseconds(0);
    constexpr double kMaxMs = double(std::numeric_limits<int>::max());
    const double ns = std::trunc(seconds * 1e9);
    const double ms = std::ceil(ns / 1e6);
    return std::chrono::milliseconds(ms >= kMaxMs ? std::numeric_limits<int>::max() : qint64(ms));
}

void destroyTimer(QTimer *timer)
{
    timer->stop();
    timer->deleteLater(); // may be inside its own timeout signal
}

} // namespace

const QHash<QString, std::shared_ptr<QTimer>> &QVThrottleManager::mappingsDictionary()
{
    return table();
}

void QVThrottleManager::runBlock(Block block, const QString &identifier, double throttle)
{
    if (!block || identifier.isNull()) {
        throw platform::Exception(QString::fromLatin1(platform::InternalInconsistencyException),
                                  QStringLiteral("block or identifier must not be nil"));
    }
    if (!platform::dispatch::isMainThread()) {
        // The table belongs to the main thread; a call from elsewhere is carried over there.
        platform::dispatch::asyncMain([block = std::move(block), identifier, throttle]() mutable {
            runBlock(std::move(block), identifier, throttle);
        });
        return;
    }

    Table &pending = table();
    if (const auto existing = pending.constFind(identifier); existing != pending.constEnd())
        existing.value()->stop(); // its block will not run; the entry is replaced below

    auto timer = std::shared_ptr<QTimer>(new QTimer, destroyTimer);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(interval(throttle));
    QTimer *source = timer.get();
    QObject::connect(source, &QTimer::timeout, source, [block = std::move(block), source, identifier] {
        struct Finish {
            QTimer *source;
            const QString &identifier;
            ~Finish()
            {
                source->stop();
                // A block that scheduled a new run for its own identifier keeps that run pending.
                Table &pending = table();
                const auto entry = pending.constFind(identifier);
                if (entry != pending.constEnd() && entry.value().get() == source)
                    pending.erase(entry);
            }
        } finish{source, identifier};
        block();
    });
    source->start();
    pending.insert(identifier, std::move(timer));
}
