/*
 * Runs named segues for a controller and builds the names its error messages use.
 * performSegueWithIdentifier looks the segue up in the storyboard, creates the destination, lets
 * prepareForSegue adjust it and then performs the segue. The main-thread check comes first, and
 * failures are thrown as exceptions that carry the describe() text.
 */
#include "platform/ui/Controller.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/ui/Segue.h"
#include "platform/ui/Storyboard.h"

#include <cxxabi.h>
#include <cstdlib>
#include <optional>
#include <typeinfo>

namespace platform {

namespace detail {

void requireMainThread(const char *what)
{
    if (!dispatch::isMainThread())
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("%1 must be called on the main thread").arg(QLatin1String(what)));
}

// With null buffers __cxa_demangle allocates the result with malloc, so it is released with free,
// which accepts null. "N8platform10ControllerE" becomes "platform::Controller"; a name that cannot
// be demangled is returned as it came.
QString demangledName(const char *mangled)
{
    int status = 0;
    char *name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString result = status == 0 && name ? QString::fromLatin1(name) : QString::fromLatin1(mangled);
    std::free(name);
    return result;
}

} // namespace detail

Controller::~Controller() = default;

void Controller::prepareForSegue(Segue &, const std::any &) {}

std::shared_ptr<Controller> Controller::sharedController()
{
    // lock() yields null instead of throwing std::bad_weak_ptr, so the error can name the
    // controller.
    std::shared_ptr<Controller> self = weak_from_this().lock();
    if (!self)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("%1 is not held by a std::shared_ptr").arg(describe()));
    return self;
}

QString Controller::describe() const
{
    // typeid on the polymorphic object gives the derived class, not Controller.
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
    // A controller without a storyboard also ends here, so m_storyboard is set from this point on.
    if (!description)
        throw Exception(InvalidArgumentException,
                        QStringLiteral("%1 has no segue with identifier '%2'").arg(describe(), identifier));

    // Keep this controller alive through the segue, whatever prepareForSegue or perform do.
    std::shared_ptr<Controller> self = sharedController();
    std::shared_ptr<Storyboard> destinationBoard = description->destinationStoryboard.isEmpty()
                                                       ? m_storyboard
                                                       : Storyboard::storyboardWithName(description->destinationStoryboard);
    std::shared_ptr<Controller> destination = destinationBoard->instantiateControllerWithIdentifier(description->destination);
    std::shared_ptr<Segue> segue = m_storyboard->makeSegue(*description, self, destination);
    // Must come before perform(), so that an override can still set up the destination.
    prepareForSegue(*segue, sender);
    segue->perform();
}

} // namespace platform
