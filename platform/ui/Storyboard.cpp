/*
 * Keeps a process-wide table of storyboards and turns their entries into controllers and segue
 * objects. Registration fills the table by storyboard name; storyboardWithName then hands out a
 * Storyboard that shares the registered Data, so scenes added later are seen through it too.
 * Instantiating a scene runs its factory, ties the controller to its storyboard and scene
 * identifier, and recurses once for a window's content scene. One mutex guards the table and the
 * contents of its Data; entries are copied out under it, and factories run after it is released.
 */
#include "platform/ui/Storyboard.h"

#include "platform/foundation/Log.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WindowController.h"

#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

namespace platform {

struct Storyboard::Data {
    std::map<QString, SceneDescription> scenes;
    std::vector<SegueDescription> segues;
    QString initialScene;
};

namespace {

// Stops content scenes that refer back to themselves. A window scene naming itself as content is
// made at depths 0 to 8, and the ninth controller raises the exception instead of recursing on.
constexpr int MaxContentDepth = 8;

// The mutex covers the map and also the scenes, segues and initial scene inside each Data, since
// Storyboard objects read the same Data that registration writes.
struct Registry {
    std::mutex mutex;
    std::map<QString, std::shared_ptr<Storyboard::Data>> storyboards;
};

Registry &registry()
{
    // Built on the first call, so registrars that run during static initialisation of other
    // translation units find it ready whatever their order.
    static Registry instance;
    return instance;
}

// Finds the storyboard's data or creates it empty, so a segue or the initial scene may be
// registered before the first scene. The lock ends on return and the mutex is not recursive:
// callers must call this before they take the lock themselves.
std::shared_ptr<Storyboard::Data> dataFor(const QString &storyboard)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto &data = r.storyboards[storyboard];
    if (!data)
        data = std::make_shared<Storyboard::Data>();
    return data;
}

// The view controller a segue presents from: the source itself, or a window controller's content.
std::shared_ptr<ViewController> presentingController(const Segue &segue)
{
    // A window controller without content yields null here, which showSegue reports as an
    // exception.
    if (auto controller = segue.source<ViewController>())
        return controller;
    if (auto window = segue.source<WindowController>())
        return window->contentViewController();
    return nullptr;
}

// A window destination is shown directly and needs nothing from the source. A view controller
// destination has to be presented by another view controller, so there the source matters.
void showSegue(Segue &segue, bool modal)
{
    if (auto window = segue.destination<WindowController>()) {
        // Set before the window is shown, because Qt applies a changed modality only when the
        // window is next shown.
        if (modal)
            window->window()->setWindowModality(Qt::ApplicationModal);
        window->showWindow();
        return;
    }
    auto destination = segue.destination<ViewController>();
    auto presenting = presentingController(segue);
    if (!destination || !presenting)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("Segue '%1' cannot show its destination").arg(segue.identifier()));
    if (modal)
        presenting->presentViewControllerAsModalWindow(destination);
    else
        presenting->presentViewControllerAsWindow(destination);
}

void embedSegue(Segue &segue, const QString &containerName)
{
    auto source = segue.source<ViewController>();
    auto destination = segue.destination<ViewController>();
    if (!source || !destination)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("Embed segue '%1' needs view controllers at both ends").arg(segue.identifier()));
    QWidget *root = source->view();
    // The search by object name goes through all descendants of the source's view, not just its
    // direct children.
    QWidget *container = containerName.isEmpty() ? root : root->findChild<QWidget *>(containerName);
    if (!container)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("Embed segue '%1': %2 has no container '%3'")
                            .arg(segue.identifier(), source->describe(), containerName));
    source->addChildViewController(destination);
    QWidget *view = destination->view();
    QLayout *layout = container->layout();
    // A container without a layout gets one with no margins, so the embedded view fills it. An
    // existing layout keeps its own margins and spacing, and the view is appended to it.
    if (!layout) {
        layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    layout->addWidget(view);
    view->setVisible(true);
}

} // namespace

Storyboard::Storyboard(QString name, std::shared_ptr<const Data> data) : m_name(std::move(name)), m_data(std::move(data))
{
}

std::shared_ptr<Storyboard> Storyboard::storyboardWithName(const QString &name)
{
    std::shared_ptr<const Data> data;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        // Uses find, not the index operator: asking for an unknown name must not create an empty
        // storyboard.
        auto it = r.storyboards.find(name);
        if (it != r.storyboards.end())
            data = it->second;
    }
    if (!data)
        throw Exception(InvalidArgumentException, QStringLiteral("Could not find a storyboard named '%1'").arg(name));
    return std::make_shared<Storyboard>(name, std::move(data));
}

void Storyboard::registerScene(const QString &storyboard, SceneDescription scene)
{
    auto data = dataFor(storyboard);
    std::lock_guard lock(registry().mutex);
    QString identifier = scene.identifier;
    data->scenes[identifier] = std::move(scene);
}

void Storyboard::registerSegue(const QString &storyboard, SegueDescription segue)
{
    auto data = dataFor(storyboard);
    std::lock_guard lock(registry().mutex);
    // Source scene and identifier together form the key, so two scenes may use the same segue
    // identifier. A replacement keeps the place of the earlier entry, which keeps the order
    // seguesFromScene reports.
    auto it = std::find_if(data->segues.begin(), data->segues.end(), [&](const SegueDescription &s) {
        return s.source == segue.source && s.identifier == segue.identifier;
    });
    if (it != data->segues.end())
        *it = std::move(segue);
    else
        data->segues.push_back(std::move(segue));
}

void Storyboard::setInitialScene(const QString &storyboard, const QString &identifier)
{
    auto data = dataFor(storyboard);
    std::lock_guard lock(registry().mutex);
    // The identifier is not checked against the scenes, which may be registered later; a wrong one
    // shows up when the initial controller is instantiated.
    data->initialScene = identifier;
}

std::shared_ptr<Controller> Storyboard::instantiateControllerWithIdentifier(const QString &identifier) const
{
    detail::requireMainThread("instantiateControllerWithIdentifier");
    return instantiate(identifier, 0);
}

std::shared_ptr<Controller> Storyboard::instantiateInitialController() const
{
    // Copied in a scope of its own: instantiate takes the same mutex again and would deadlock if
    // it were still held.
    QString initial;
    {
        std::lock_guard lock(registry().mutex);
        initial = m_data->initialScene;
    }
    if (initial.isEmpty())
        throw Exception(InvalidArgumentException, QStringLiteral("Storyboard '%1' has no initial controller").arg(m_name));
    return instantiateControllerWithIdentifier(initial);
}

std::shared_ptr<Controller> Storyboard::instantiate(const QString &identifier, int depth) const
{
    // A copy, so that the factory below runs without the lock and may itself register or
    // instantiate scenes.
    SceneDescription scene;
    {
        std::lock_guard lock(registry().mutex);
        auto it = m_data->scenes.find(identifier);
        if (it != m_data->scenes.end())
            scene = it->second;
    }
    // An unknown identifier leaves the default description with its empty factory, so this one
    // test covers both a missing scene and one registered without a factory.
    if (!scene.make)
        throw Exception(InvalidArgumentException,
                        QStringLiteral("Storyboard '%1' doesn't contain a controller with identifier '%2'")
                            .arg(m_name, identifier));
    std::shared_ptr<Controller> controller = scene.make();
    if (!controller)
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("Scene '%1' of storyboard '%2' made no controller").arg(identifier, m_name));
    // shared_from_this needs this Storyboard to be owned by a shared_ptr, as storyboardWithName
    // arranges; otherwise it throws std::bad_weak_ptr. The cast is needed because this method is
    // const.
    controller->m_storyboard = std::const_pointer_cast<Storyboard>(shared_from_this());
    controller->m_identifier = identifier;

    if (!scene.contentScene.isEmpty()) {
        auto window = std::dynamic_pointer_cast<WindowController>(controller);
        if (!window)
            throw Exception(InvalidArgumentException,
                            QStringLiteral("Scene '%1' of storyboard '%2' has a content scene but is no window controller")
                                .arg(identifier, m_name));
        if (depth >= MaxContentDepth)
            throw Exception(InvalidArgumentException,
                            QStringLiteral("Storyboard '%1': content scenes of '%2' nest too deep").arg(m_name, identifier));
        // The content is made from the same storyboard and gets its own storyboard and identifier
        // in the nested call before the window receives it.
        auto content = std::dynamic_pointer_cast<ViewController>(instantiate(scene.contentScene, depth + 1));
        if (!content)
            throw Exception(InvalidArgumentException,
                            QStringLiteral("Storyboard '%1': content scene '%2' is no view controller")
                                .arg(m_name, scene.contentScene));
        window->setContentViewController(content);
    }
    return controller;
}

QString Storyboard::wrongClassReason(const QString &identifier) const
{
    return QStringLiteral("Scene '%1' of storyboard '%2' is not of the class asked for").arg(identifier, m_name);
}

// Returns a copy, since a later registration may overwrite the entry or move the vector's storage
// once the lock is gone.
std::optional<SegueDescription> Storyboard::segueDescription(const QString &sourceScene, const QString &identifier) const
{
    std::lock_guard lock(registry().mutex);
    for (const SegueDescription &segue : m_data->segues) {
        if (segue.source == sourceScene && segue.identifier == identifier)
            return segue;
    }
    return std::nullopt;
}

std::vector<SegueDescription> Storyboard::seguesFromScene(const QString &sourceScene) const
{
    std::lock_guard lock(registry().mutex);
    std::vector<SegueDescription> result;
    for (const SegueDescription &segue : m_data->segues) {
        if (segue.source == sourceScene)
            result.push_back(segue);
    }
    return result;
}

// Builds the segue without showing anything itself; the built-in kinds differ in the handler they
// pass along. Both ends come ready made from the caller, so the scene names in the description are
// not looked up here.
std::shared_ptr<Segue> Storyboard::makeSegue(const SegueDescription &description, std::shared_ptr<Controller> source,
                                             std::shared_ptr<Controller> destination) const
{
    switch (description.kind) {
    case SegueKind::Custom:
        return Segue::makeSegue(description.segueClass, description.identifier, std::move(source),
                                std::move(destination));
    case SegueKind::Show:
        return Segue::segueWithIdentifier(description.identifier, std::move(source), std::move(destination),
                                          [](Segue &segue) { showSegue(segue, false); });
    case SegueKind::Modal:
        return Segue::segueWithIdentifier(description.identifier, std::move(source), std::move(destination),
                                          [](Segue &segue) { showSegue(segue, true); });
    case SegueKind::Embed:
        // The container name is captured by value because the handler can outlive the description,
        // which is only a reference here.
        return Segue::segueWithIdentifier(
            description.identifier, std::move(source), std::move(destination),
            [container = description.container](Segue &segue) { embedSegue(segue, container); });
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    throw Exception(InvalidArgumentException, QStringLiteral("Segue '%1' has an unknown kind").arg(description.identifier));
}

} // namespace platform
