#include "platform/ui/Segue.h"

#include "platform/foundation/Exception.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

struct SegueClasses {
    std::mutex mutex;
    std::map<QString, Segue::Factory> factories;
};

// Built on first use, because QV_SEGUE_CLASS registers during static initialization, whose order
// across translation units is not fixed. A namespace-scope table might not exist yet at that
// point.
SegueClasses &segueClasses()
{
    static SegueClasses classes;
    return classes;
}

} // namespace

Segue::Segue(QString identifier, std::shared_ptr<Controller> source, std::shared_ptr<Controller> destination)
    : m_identifier(std::move(identifier)), m_source(std::move(source)), m_destination(std::move(destination))
{
}

Segue::~Segue() = default;

std::shared_ptr<Segue> Segue::segueWithIdentifier(const QString &identifier, std::shared_ptr<Controller> source,
                                                  std::shared_ptr<Controller> destination, PerformHandler handler)
{
    auto segue = std::make_shared<Segue>(identifier, std::move(source), std::move(destination));
    segue->setPerformHandler(std::move(handler));
    return segue;
}

void Segue::perform()
{
    if (m_handler)
        m_handler(*this);
}

void Segue::registerClass(const QString &className, Factory factory)
{
    SegueClasses &classes = segueClasses();
    std::lock_guard lock(classes.mutex);
    // Registering a name again replaces the earlier factory.
    classes.factories[className] = std::move(factory);
}

bool Segue::hasClass(const QString &className)
{
    SegueClasses &classes = segueClasses();
    std::lock_guard lock(classes.mutex);
    return classes.factories.count(className) > 0;
}

std::shared_ptr<Segue> Segue::makeSegue(const QString &className, const QString &identifier,
                                        std::shared_ptr<Controller> source, std::shared_ptr<Controller> destination)
{
    // The factory is copied out under the lock and called after its release. The mutex is not
    // recursive, so a factory that registered or looked up a class while it was held would
    // deadlock.
    Factory factory;
    {
        SegueClasses &classes = segueClasses();
        std::lock_guard lock(classes.mutex);
        auto it = classes.factories.find(className);
        if (it != classes.factories.end())
            factory = it->second;
    }
    // Catches an unknown name and also a name registered with an empty function.
    if (!factory)
        throw Exception(InvalidArgumentException,
                        QStringLiteral("Unknown segue class '%1' for segue '%2'").arg(className, identifier));
    std::shared_ptr<Segue> segue = factory(identifier, std::move(source), std::move(destination));
    if (!segue)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("Segue class '%1' made no segue").arg(className));
    return segue;
}

} // namespace platform
