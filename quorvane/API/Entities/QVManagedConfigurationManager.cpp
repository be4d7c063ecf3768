/*
 * Compares the managed configuration in the user defaults with the last one reported and calls the
 * delegate when the two differ. startMonitoringManagedConfiguration subscribes to the change
 * notification, whose handler leads to parseManagedConfiguration on the main thread; requestUpdate
 * reaches the same check directly. m_lastKnownConfiguration decides whether a report is due, and
 * m_observation ties a queued check to the subscription that queued it. A delegate must be set
 * before monitoring starts, and it is held weakly, so its owner has to keep it alive.
 */
#include "API/Entities/QVManagedConfigurationManager.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/UserDefaults.h"

#include <cmath>

const QString kConfigurationKey = QStringLiteral("com.apple.configuration.managed");
const QString kActionKey = QStringLiteral("action");

namespace {

const QString kNoDelegateReason = QStringLiteral("Please set the delegate first using the 'setDelegate:' method");

// Equal contents: the same kind and the same value all the way down. (QVariant's own == would take
// the text "1" and the number 1 for equal.)
bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        // NaN differs from itself; without this case a configuration holding one would be reported
        // at every check.
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    case QMetaType::QVariantList: {
        const QVariantList l = a.toList(), m = b.toList();
        if (l.size() != m.size())
            return false;
        for (qsizetype i = 0; i < l.size(); ++i)
            if (!sameValue(l[i], m[i]))
                return false;
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap l = a.toMap(), m = b.toMap();
        if (l.size() != m.size())
            return false;
        // Both maps are sorted by key, so they can be walked side by side.
        for (auto it = l.begin(), jt = m.begin(); it != l.end(); ++it, ++jt)
            if (it.key() != jt.key() || !sameValue(it.value(), jt.value()))
                return false;
        return true;
    }
    default:
        return a == b;
    }
}

bool sameConfiguration(const std::optional<QVariantMap> &a, const std::optional<QVariantMap> &b)
{
    // Absent and empty are different states: nothing against an empty map is a change.
    if (!a || !b)
        return !a && !b;
    return sameValue(QVariant(*a), QVariant(*b));
}

} // namespace

std::shared_ptr<QVManagedConfigurationManager> QVManagedConfigurationManager::sharedManager()
{
    // Never destroyed: the manager must not outlive the notification centre at exit.
    static const auto *const instance = new std::shared_ptr<QVManagedConfigurationManager>(init());
    return *instance;
}

std::shared_ptr<QVManagedConfigurationManager> QVManagedConfigurationManager::init()
{
    return std::make_shared<QVManagedConfigurationManager>(Private());
}

QVManagedConfigurationManager::~QVManagedConfigurationManager()
{
    // The weak pointers to this manager have expired by now, so checks still queued do nothing.
    // The delegate may use the manager during the call but can no longer share it.
    stopMonitoringManagedConfiguration();
}

QVariant QVManagedConfigurationManager::currentManagedConfiguration() const
{
    return platform::UserDefaults::standard().object(kConfigurationKey);
}

void QVManagedConfigurationManager::startMonitoringManagedConfiguration()
{
    // Tested before anything changes, so a failed start leaves an earlier observation running.
    if (!delegate())
        throw platform::Exception(QString::fromLatin1(platform::InvalidArgumentException), kNoDelegateReason);

    // Changes are posted on the writing thread; the checks run on the main thread.
    const std::uint64_t observation = ++m_observation;
    const std::weak_ptr<QVManagedConfigurationManager> weakSelf = weak_from_this();
    m_observer.reset();
    const auto check = [weakSelf, observation] {
        const auto self = weakSelf.lock();
        if (self && self->m_observer && self->m_observation == observation)
            self->parseManagedConfiguration();
    };
    m_observer.emplace(platform::UserDefaultsDidChangeNotification, [check](const platform::Notification &) {
        if (platform::dispatch::isMainThread())
            check();
        else
            platform::dispatch::asyncMain(check);
    });

    // An empty map stands for "nothing reported yet". The next change of any default then reports
    // a non-empty configuration, and an absent one too, since nothing differs from an empty map; a
    // stored empty dictionary stays silent.
    m_lastKnownConfiguration = QVariantMap();
    if (const auto d = delegate())
        d->didStartMonitoringManagedConfiguration(*this);
}

void QVManagedConfigurationManager::requestUpdate()
{
    m_lastKnownConfiguration = QVariantMap();
    parseManagedConfiguration();
}

void QVManagedConfigurationManager::stopMonitoringManagedConfiguration()
{
    // The delegate hears first, while isMonitoring() still gives its old value, and it hears even
    // if nothing was being monitored.
    if (const auto d = delegate())
        d->didStopMonitoringManagedConfiguration(*this);
    m_observer.reset();
    ++m_observation;
    m_lastKnownConfiguration = QVariantMap();
}

void QVManagedConfigurationManager::parseManagedConfiguration()
{
    const std::optional<QVariantMap> configuration = platform::UserDefaults::standard().dictionary(kConfigurationKey);
    if (sameConfiguration(configuration, m_lastKnownConfiguration))
        return;
    // Stored before the call, so a change of some other default made inside the delegate finds the
    // same configuration and does not report it again.
    m_lastKnownConfiguration = configuration;
    const QVariant action = configuration ? configuration->value(kActionKey) : QVariant();
    if (const auto d = delegate())
        d->managedConfigurationManager(*this, action, configuration);
}
