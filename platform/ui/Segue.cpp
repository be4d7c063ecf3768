/*
 * Carries a storyboard transition from lookup to execution: a controller finds the segue's
 * description, has the destination and the segue made, prepares the segue and performs it. Custom
 * segue classes are kept as factories in one process-wide table guarded by a mutex, which
 * makeSegue() consults by name. Failed lookups and broken preconditions are thrown as Exception.
 */
#include "platform/ui/Segue.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/ui/Storyboard.h"

#include <cxxabi.h>
#include <cstdlib>
#include <map>
#include <mutex>
#include <typeinfo>

namespace platform {

namespace detail {

void requireMainThread(const char *what)
{
    if (!dispatch::isMainThread())
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("%1 must be called on the main thread").arg(QLatin1String(what)));
}

QString demangledName(const char *mangled)
{
    int status = 0;
    // The returned buffer comes from malloc, hence std::free, which also accepts the null of a
    // failed call. "N8platform5SegueE" becomes "platform::Segue"; a name that cannot be demangled
    // is returned as it came.
    char *name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString result = status == 0 && name ? QString::fromLatin1(name) : QString::fromLatin1(mangled);
    std::free(name);
    return result;
}

} // namespace detail

// --- Controller ---------------------------------------------------------------------------------

Controller::~Controller() = default;

// Does nothing by default. Overrides can use it to hand data to the destination, which already
// exists but has not been presented by perform() yet.
void Controller::prepareForSegue(Segue &, const std::any &) {}

std::shared_ptr<Controller> Controller::sharedController()
{
    // lock() gives null where shared_from_this() would throw std::bad_weak_ptr, so the error can
    // name the controller. It is also null during construction, before a shared_ptr owns the
    // object.
    std::shared_ptr<Controller> self = weak_from_this().lock();
    if (!self)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("%1 is not held by a std::shared_ptr").arg(describe()));
    return self;
}

QString Controller::describe() const
{
    // typeid on the dereferenced pointer yields the dynamic type, so a subclass appears under its
    // own name.
    QString text = detail::demangledName(typeid(*this).name());
    if (m_storyboard)
        text += QStringLiteral(" (scene '%1' of storyboard '%2')").arg(m_identifier, m_storyboard->name());
    return text;
}

void Controller::performSegueWithIdentifier(const QString &identifier, const std::any &sender)
{
    detail::requireMainThread("performSegueWithIdentifier");
    std::optional<SegueDescription> description;
    if (m_storyboard)
        description = m_storyboard->segueDescription(m_identifier, identifier);
    // A controller without a storyboard ends here as well, since its description stays empty. The
    // code below relies on this when it uses m_storyboard unchecked.
    if (!description)
        throw Exception(InvalidArgumentException,
                        QStringLiteral("%1 has no segue with identifier '%2'").arg(describe(), identifier));

    // Keep this controller alive through the segue, whatever prepareForSegue or perform do.
    std::shared_ptr<Controller> self = sharedController();
    // An empty storyboard name means that the destination is a scene of this controller's own
    // storyboard.
    std::shared_ptr<Storyboard> destinationBoard = description->destinationStoryboard.isEmpty()
                                                       ? m_storyboard
                                                       : Storyboard::storyboardWithName(description->destinationStoryboard);
    std::shared_ptr<Controller> destination = destinationBoard->instantiateControllerWithIdentifier(description->destination);
    // The segue is made by the source's storyboard even when the destination comes from another
    // one.
    std::shared_ptr<Segue> segue = m_storyboard->makeSegue(*description, self, destination);
    prepareForSegue(*segue, sender);
    segue->perform();
}

// --- Segue --------------------------------------------------------------------------------------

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

PresentationAnimator::~PresentationAnimator() = default;

} // namespace platform
