/*
 * Runs the life of view controllers on Qt widgets: loading a view on first use, reporting when it
 * appears and disappears, linking child controllers and presenting one controller from another. An
 * event filter on the view turns its show and hide events into the appearance callbacks, while a
 * hidden guard widget keeps a dying host from deleting the views that controllers own. A
 * presentation is stored with its animator in the presenter's list and linked back from the
 * presented controller. Dismissal removes both links before the animator takes the view away.
 */
#include "platform/ui/ViewController.h"

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/WindowController.h"

#include <QEvent>
#include <QLayout>
#include <QMetaObject>
#include <QVBoxLayout>
#include <QVariant>
#include <algorithm>

namespace platform {

PresentationAnimator::~PresentationAnimator() = default;

namespace detail {

namespace {
// Holds the owning controller as a raw pointer on its view. The controller clears it when it lets
// go of the view or dies, so controllerOfView() does not return a dead one.
constexpr const char *ControllerProperty = "_qv_viewController";
constexpr const char *GuardName = "_qv_viewGuard";
} // namespace

// Sits first among the children of a widget that holds controller views. A widget deletes its
// children in order, so this runs before any of those views would be deleted, and takes them out.
class ViewGuard : public QWidget {
public:
    ViewGuard()
    {
        setObjectName(QLatin1String(GuardName));
        // Without this the host would get a ChildAdded event for the guard, and a host such as
        // QSplitter would take it for content.
        setAttribute(Qt::WA_NoChildEventsForParent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

    ~ViewGuard() override
    {
        QWidget *host = parentWidget();
        if (!host)
            return;
        // A copy, because setParent(nullptr) changes the host's own list during the loop.
        const QObjectList children = host->children();
        for (QObject *child : children) {
            if (!child || child == this || !child->isWidgetType())
                continue;
            auto *widget = static_cast<QWidget *>(child);
            // Only views with a controller are taken out, since their controllers delete them
            // later. Plain widgets stay and die with the host.
            if (ViewController::controllerOfView(widget))
                widget->setParent(nullptr);
        }
    }

    // Gives the host a guard, or moves the existing one back to the front. Calling it again is
    // cheap, and a null host is ignored.
    static void protect(QWidget *host)
    {
        if (!host)
            return;
        // The name is what identifies the guard: the class has no Q_OBJECT, so the type alone
        // would match any direct child widget.
        auto *guard = host->findChild<ViewGuard *>(QLatin1String(GuardName), Qt::FindDirectChildrenOnly);
        if (!guard) {
            guard = new ViewGuard;
            guard->setParent(host);
        }
        // lower() moves the guard to the start of the child list, which is also the order of
        // deletion. A new guard starts at the end, behind views that it has to outrun.
        if (host->children().value(0) != guard)
            guard->lower();
    }
};

// Marks a view hidden by setViewCovered(), so that its Hide event is not taken for leaving the
// screen.
constexpr const char *CoveredProperty = "_qv_coveredView";

// Event filter on the view of one controller and, once that view has been covered, on its window
// too. It never consumes an event.
class ViewObserver : public QObject {
public:
    explicit ViewObserver(ViewController *controller) : m_controller(controller) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A view that is itself the window goes on to the switch below, where its own Show and
        // Hide are handled.
        if (watched == m_window && watched != m_controller->m_view) {
            // The window of a covered view hides: the view leaves the screen with it.
            if (event->type() == QEvent::Hide)
                m_controller->viewHidden();
            return false;
        }
        switch (event->type()) {
        case QEvent::Show:
            m_controller->viewShown();
            break;
        case QEvent::Hide:
            // Hidden under a presented view, it stays on screen as far as its controller is concerned, until
            // its window hides.
            if (auto *view = static_cast<QWidget *>(watched); isCovered(view)) {
                // The view may have moved to another window since it was last covered, so the
                // filter follows it. It stays on after uncovering, which is harmless: when window
                // and view both report a hide, viewHidden() ignores the second.
                if (m_window != view->window()) {
                    if (m_window)
                        m_window->removeEventFilter(this);
                    m_window = view->window();
                    m_window->installEventFilter(this);
                }
                break;
            }
            m_controller->viewHidden();
            break;
        case QEvent::ParentChange:
        // A new parent may have no guard yet, and a view that was lowered may now sit before the
        // guard.
        case QEvent::ZOrderChange:
            ViewGuard::protect(static_cast<QWidget *>(watched)->parentWidget());
            break;
        default:
            break;
        }
        return false;
    }

private:
    static bool isCovered(const QWidget *view)
    {
        // Ancestors count as well, because a view inside a covered one gets a Hide event of its
        // own. The walk ends at the view's window.
        for (const QWidget *w = view; w; w = w->isWindow() ? nullptr : w->parentWidget())
            if (w->property(CoveredProperty).toBool())
                return true;
        return false;
    }

    // The controller owns this observer, so the pointer stays valid for the observer's life.
    ViewController *m_controller;
    QPointer<QWidget> m_window;
};

// Presents a controller in a window of its own; closing the window dismisses it.
class WindowPresentationAnimator : public PresentationAnimator {
public:
    explicit WindowPresentationAnimator(bool modal) : m_modal(modal) {}
    ~WindowPresentationAnimator() override { closeWindow(); }

    void animatePresentationOfViewController(const std::shared_ptr<ViewController> &viewController,
                                             const std::shared_ptr<ViewController> &) override
    {
        m_controller = viewController;
        m_window = new Window;
        if (m_modal)
            m_window->setWindowModality(Qt::ApplicationModal);
        m_window->setWindowTitle(viewController->title());
        m_window->setContentView(viewController->view());
        // Handles a close that starts at the window. When closeWindow() is the one closing,
        // m_dismissing stops a second dismissal.
        QObject::connect(m_window, &Window::willClose, m_window, [this] {
            if (m_dismissing)
                return;
            // Dismissing drops the presenter's reference to this animator, which may be the last
            // one, so nothing here may touch a member after the call.
            if (auto controller = m_controller.lock())
                controller->dismissController();
        });
        m_window->makeKeyAndOrderFront();
    }

    void animateDismissalOfViewController(const std::shared_ptr<ViewController> &,
                                          const std::shared_ptr<ViewController> &) override
    {
        closeWindow();
    }

private:
    void closeWindow()
    {
        // Set before anything else, so that the willClose raised by close() below is ignored.
        m_dismissing = true;
        if (!m_window)
            return;
        Window *window = m_window;
        // Cleared before the window closes, so a nested call, or the later one from the
        // destructor, finds nothing to do.
        m_window = nullptr;
        window->setContentView(nullptr);
        window->close();
        // Deferred, since this can run inside the window's own willClose signal.
        window->deleteLater();
    }

    bool m_modal;
    bool m_dismissing = false;
    QPointer<Window> m_window;
    std::weak_ptr<ViewController> m_controller;
};

} // namespace detail

ViewController::ViewController() : m_observer(std::make_unique<detail::ViewObserver>(this)) {}

ViewController::~ViewController()
{
    for (const auto &child : m_children)
        child->m_parent.reset();
    for (const auto &presentation : m_presented)
        presentation.controller->m_presenting.reset();
    // The filter and the property go first: deleting a visible view hides it, and that event must
    // not reach a controller that is being destroyed. Views of other controllers inside this one
    // are taken out by the guard.
    if (QWidget *view = m_view.data()) {
        view->removeEventFilter(m_observer.get());
        view->setProperty(detail::ControllerProperty, QVariant());
        delete view;
    }
}

ViewController *ViewController::controllerOfView(const QWidget *view)
{
    if (!view)
        return nullptr;
    return static_cast<ViewController *>(view->property(detail::ControllerProperty).value<void *>());
}

// Loads the view on the first call. Embedded children are put in place before viewDidLoad(), so
// that an override can rely on them.
QWidget *ViewController::view()
{
    detail::requireMainThread("ViewController::view");
    // While loadView() runs, a nested call gets whatever is set so far, possibly null, instead of
    // starting a second load.
    if (m_view || m_loading)
        return m_view;
    m_loading = true;
    try {
        loadView();
    } catch (...) {
        // Reset so that a later call can try to load again.
        m_loading = false;
        throw;
    }
    m_loading = false;
    if (!m_view)
        throw Exception(InternalInconsistencyException, QStringLiteral("%1: loadView set no view").arg(describe()));
    performEmbedSegues();
    viewDidLoad();
    return m_view;
}

void ViewController::loadView()
{
    setView(new QWidget);
}

// The controller takes ownership and deletes the view it replaces. Passing null leaves it without
// one, and the next view() loads again.
void ViewController::setView(QWidget *view)
{
    detail::requireMainThread("ViewController::setView");
    if (m_view == view)
        return;
    if (QWidget *old = m_view.data()) {
        old->removeEventFilter(m_observer.get());
        old->setProperty(detail::ControllerProperty, QVariant());
        // Set directly, without the disappearance callbacks, so that the new view starts a full
        // appearance cycle.
        m_appearance = Appearance::Disappeared;
        delete old;
    }
    if (view)
        attachView(view);
}

void ViewController::attachView(QWidget *view)
{
    m_view = view;
    view->setProperty(detail::ControllerProperty, QVariant::fromValue<void *>(this));
    view->installEventFilter(m_observer.get());
    detail::ViewGuard::protect(view->parentWidget());
    if (!m_title.isEmpty() && view->isWindow())
        view->setWindowTitle(m_title);
    // A view that is already visible will send no Show event, so its appearance starts here.
    if (view->isVisible())
        viewShown();
}

void ViewController::performEmbedSegues()
{
    if (!storyboard())
        return;
    for (const SegueDescription &description : storyboard()->seguesFromScene(identifier())) {
        if (description.kind != SegueKind::Embed)
            continue;
        // An empty destinationStoryboard means that the destination is in the same storyboard as
        // this controller.
        std::shared_ptr<Storyboard> board = description.destinationStoryboard.isEmpty()
                                                ? storyboard()
                                                : Storyboard::storyboardWithName(description.destinationStoryboard);
        std::shared_ptr<Controller> destination = board->instantiateControllerWithIdentifier(description.destination);
        std::shared_ptr<Segue> segue = storyboard()->makeSegue(description, sharedController(), destination);
        // Comes before perform(), so the controller can set up the destination before it is
        // embedded.
        prepareForSegue(*segue, {});
        segue->perform();
    }
}

void ViewController::viewShown()
{
    if (m_appearance != Appearance::Disappeared)
        return;
    m_appearance = Appearance::Appearing;
    viewWillAppear();
    // viewDidAppear() waits for the event loop. If the view hides first, the state is Disappeared
    // and the call does nothing. With show, hide, show in one go, the first queued call reports
    // the appearance and the second finds Appeared and returns. The observer is the context
    // object, so a call still pending when the controller dies is dropped.
    QMetaObject::invokeMethod(
        m_observer.get(),
        [this] {
            if (m_appearance != Appearance::Appearing)
                return;
            m_appearance = Appearance::Appeared;
            viewDidAppear();
        },
        Qt::QueuedConnection);
}

void ViewController::viewHidden()
{
    if (m_appearance == Appearance::Disappeared)
        return;
    // Changed before the callbacks, so a further hide event during them does not report twice.
    m_appearance = Appearance::Disappeared;
    viewWillDisappear();
    viewDidDisappear();
}

void ViewController::setTitle(const QString &title)
{
    m_title = title;
    if (!m_view)
        return;
    // The title reaches a window only if this view is the window or its whole content. An embedded
    // child therefore does not rename the window around it.
    if (m_view->isWindow()) {
        m_view->setWindowTitle(title);
    } else if (Window *window = Window::of(m_view); window && window->contentView() == m_view) {
        window->setWindowTitle(title);
    }
}

// --- child controllers --------------------------------------------------------------------------

void ViewController::addChildViewController(const std::shared_ptr<ViewController> &child)
{
    detail::requireMainThread("addChildViewController");
    if (!child || child.get() == this)
        throw Exception(InvalidArgumentException, QStringLiteral("%1: invalid child view controller").arg(describe()));
    std::shared_ptr<ViewController> self = sharedAs<ViewController>();
    // Adding a child again to the same parent keeps its place in the list and makes no duplicate.
    if (child->m_parent.lock() == self)
        return;
    // The argument may refer to an entry in the old parent's list, which the next call erases.
    std::shared_ptr<ViewController> keep = child;
    keep->removeFromParentViewController();
    m_children.push_back(keep);
    keep->m_parent = self;
}

void ViewController::removeFromParentViewController()
{
    std::shared_ptr<ViewController> parent = m_parent.lock();
    m_parent.reset();
    if (!parent)
        return;
    auto it = std::find_if(parent->m_children.begin(), parent->m_children.end(),
                           [this](const auto &child) { return child.get() == this; });
    if (it == parent->m_children.end())
        return;
    std::shared_ptr<ViewController> keep = std::move(*it); // this may go when the function returns
    parent->m_children.erase(it);
}

// --- presentation -------------------------------------------------------------------------------

void ViewController::presentViewController(const std::shared_ptr<ViewController> &viewController,
                                           const std::shared_ptr<PresentationAnimator> &animator)
{
    detail::requireMainThread("presentViewController");
    if (!viewController || viewController.get() == this || !animator)
        throw Exception(InvalidArgumentException,
                        QStringLiteral("%1: presentViewController needs a controller and an animator").arg(describe()));
    if (viewController->presentingViewController())
        throw Exception(InternalInconsistencyException,
                        QStringLiteral("%1 is already presented").arg(viewController->describe()));
    std::shared_ptr<ViewController> self = sharedAs<ViewController>();
    std::shared_ptr<ViewController> presented = viewController;
    std::shared_ptr<PresentationAnimator> keepAnimator = animator;
    // Both links are made before the animator runs, so a dismissal triggered during the
    // presentation can already find them.
    m_presented.push_back({presented, keepAnimator});
    presented->m_presenting = self;
    keepAnimator->animatePresentationOfViewController(presented, self);
}

void ViewController::presentViewControllerAsModalWindow(const std::shared_ptr<ViewController> &viewController)
{
    presentViewController(viewController, std::make_shared<detail::WindowPresentationAnimator>(true));
}

void ViewController::presentViewControllerAsWindow(const std::shared_ptr<ViewController> &viewController)
{
    presentViewController(viewController, std::make_shared<detail::WindowPresentationAnimator>(false));
}

// Works through the presenter of the given controller, which need not be this one. A null argument
// is ignored, and a controller that is not presented is only logged.
void ViewController::dismissViewController(const std::shared_ptr<ViewController> &viewController)
{
    detail::requireMainThread("dismissViewController");
    std::shared_ptr<ViewController> presented = viewController; // the argument may live in a list we change
    if (!presented)
        return;
    std::shared_ptr<ViewController> presenter = presented->presentingViewController();
    if (!presenter) {
        log(QStringLiteral("dismissViewController: %1 is not presented").arg(presented->describe()));
        return;
    }
    // What the controller itself presents goes first, newest first. If A presents B and B presents
    // C, dismissing B dismisses C and then B.
    while (!presented->m_presented.empty()) {
        std::shared_ptr<ViewController> inner = presented->m_presented.back().controller;
        presented->dismissViewController(inner);
    }
    auto it = std::find_if(presenter->m_presented.begin(), presenter->m_presented.end(),
                           [&](const Presentation &p) { return p.controller == presented; });
    std::shared_ptr<PresentationAnimator> animator;
    if (it != presenter->m_presented.end()) {
        animator = it->animator;
        presenter->m_presented.erase(it);
    }
    // Unlinked before the animation, so a dismissController() call made while the window closes
    // finds no presenter and does nothing.
    presented->m_presenting.reset();
    if (animator)
        animator->animateDismissalOfViewController(presented, presenter);
}

void ViewController::dismissController()
{
    if (std::shared_ptr<ViewController> presenter = presentingViewController())
        presenter->dismissViewController(sharedAs<ViewController>());
}

std::vector<std::shared_ptr<ViewController>> ViewController::presentedViewControllers() const
{
    // A copy, so the caller may dismiss controllers while going through it.
    std::vector<std::shared_ptr<ViewController>> result;
    result.reserve(m_presented.size());
    for (const auto &presentation : m_presented)
        result.push_back(presentation.controller);
    return result;
}

// --- unflipped frames ---------------------------------------------------------------------------

void setViewCovered(QWidget *view, bool covered)
{
    if (!view)
        return;
    if (covered) {
        // Marked before hiding, because hide() sends the Hide event at once and the observer looks
        // for the mark then.
        view->setProperty(detail::CoveredProperty, true);
        view->hide();
    } else {
        // If the window stayed on screen, the controller still counts as appeared and this Show
        // changes nothing. If the window had hidden meanwhile, a new appearance begins.
        view->show();
        view->setProperty(detail::CoveredProperty, QVariant());
    }
}

// The frame with y measured upwards from the parent's bottom edge. In a parent 100 high, a view at
// y 10 with height 30 gives 100 - 10 - 30 = 60. A window or a view without parent keeps its plain
// geometry.
QRect unflippedFrame(const QWidget *view)
{
    const QRect geometry = view->geometry();
    const QWidget *parent = view->parentWidget();
    if (!parent || view->isWindow())
        return geometry;
    return QRect(geometry.x(), parent->height() - geometry.y() - geometry.height(), geometry.width(),
                 geometry.height());
}

// The reverse of unflippedFrame(): y 60 with height 30 in a parent 100 high goes back to y 10. The
// parent's height is read once, so a later resize of the parent does not keep the distance to its
// bottom edge.
void setUnflippedFrame(QWidget *view, const QRect &frame)
{
    const QWidget *parent = view->parentWidget();
    if (!parent || view->isWindow()) {
        view->setGeometry(frame);
        return;
    }
    view->setGeometry(frame.x(), parent->height() - frame.y() - frame.height(), frame.width(), frame.height());
}

} // namespace platform
