#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <memory>

class QTimer;

// Trailing-edge debounce: runs a block once its identifier has been quiet for the given delay. Each call
// for an identifier cancels the run still pending for it and schedules the new block instead.
// Main thread only; the blocks run on the main queue, never inside the call.
class QVThrottleManager {
public:
    QVThrottleManager() = delete;

    using Block = std::function<void()>;

    // Throws platform::Exception "NSInternalInconsistencyException" "block or identifier must not be nil"
    // for an empty block or a null identifier. A negative or NaN delay counts as 0.
    static void runBlock(Block block, const QString &identifier, double throttle);

    // The pending table: identifier -> the one-shot timer of its pending run.
    static const QHash<QString, std::shared_ptr<QTimer>> &mappingsDictionary();
};
