/*
 * Ties the lifetime of a top-level window to a reference-counted controller. showWindow() loads
 * the window if needed and puts the controller in the openWindows() list, whose strong reference
 * lets the caller drop its own. Closing emits willClose, which queues the removal from that list;
 * when no other reference is left, the controller goes and deletes its window. The content view
 * belongs to its view controller, so it is taken out before a window is deleted or given other
 * content.
 */
#include "platform/ui/WindowController.h"

#include "platform/foundation/Exception.h"
#include "platform/ui/ViewController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMetaObject>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

namespace platform {

namespace {

Window::LevelHandler &levelHandler()
{
    static Window::LevelHandler handler;
    return handler;
}

// Window controllers of shown windows, kept until their window closes. Emptied while the
// application object still exists, so that no window outlives it.
std::vector<std::shared_ptr<WindowController>> &openWindows()
{
    // The vector is allocated and never freed, so no static destructor can delete widgets after
    // the application object is gone. The hooks are connected only if that object exists at the
    // first call.
    static auto *list = [] {
        auto *windows = new std::vector<std::shared_ptr<WindowController>>;
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [windows] { windows->clear(); });
            QObject::connect(app, &QObject::destroyed, [windows] {
                // Too late to delete widgets: keep what is left, unfreed, until the process ends.
                static auto *remaining = new std::vector<std::shared_ptr<WindowController>>;
                // Moving leaves null pointers behind, so the clear() below destroys no controller.
                for (auto &controller : *windows)
                    remaining->push_back(std::move(controller));
                windows->clear();
            });
        }
        return windows;
    }();
    return *list;
}

} // namespace

// --- Window -------------------------------------------------------------------------------------

Window::Window(QWidget *parent) : QWidget(parent, Qt::Window), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    setProperty("windowLevel", 0);
}

Window::~Window()
{
    // QWidget's destructor deletes child widgets, so a controller's view has to leave before it
    // runs.
    setContentView(nullptr);
}

void Window::setLevel(int level)
{
    // Stored before the handler runs: WindowLevel::setLevel() calls back into this method only
    // while level() differs from the new level. Going from 0 to 3, the handler already finds 3 and
    // the recursion ends.
    m_level = level;
    setProperty("windowLevel", level);
    if (const LevelHandler &handler = levelHandler())
        handler(*this, level);
    emit levelChanged(level);
}

void Window::setLevelHandler(LevelHandler handler)
{
    levelHandler() = std::move(handler);
}

void Window::setContentView(QWidget *view)
{
    if (m_contentView == view)
        return;
    if (QWidget *old = m_contentView.data()) {
        m_layout->removeWidget(old);
        // A controller's view is taken out; any other widget stays the window's child.
        if (old->parentWidget() == this && ViewController::controllerOfView(old))
            old->setParent(nullptr);
    }
    m_contentView = view;
    if (!view)
        return;
    // Read before addWidget(), since the layout may resize the view. An explicitly sized view, say
    // 400 x 300, gives its size to a window nobody has sized; that resize() marks the window as
    // sized in turn.
    const bool sized = view->testAttribute(Qt::WA_Resized);
    const QSize size = view->size();
    m_layout->addWidget(view);
    view->setVisible(true);
    if (sized && !testAttribute(Qt::WA_Resized))
        resize(size);
}

void Window::makeKeyAndOrderFront()
{
    show();
    raise();
    activateWindow();
}

Window *Window::of(const QWidget *widget)
{
    return widget ? qobject_cast<Window *>(widget->window()) : nullptr;
}

void Window::closeEvent(QCloseEvent *event)
{
    emit willClose();
    QWidget::closeEvent(event);
}

// --- WindowController ---------------------------------------------------------------------------

WindowController::WindowController() = default;

WindowController::~WindowController()
{
    if (Window *window = m_window.data()) {
        QObject::disconnect(m_closeConnection);
        window->setContentView(nullptr);
        delete window;
    }
}

Window *WindowController::window()
{
    detail::requireMainThread("WindowController::window");
    // During loading this returns what is set so far, possibly null, so an override of
    // loadWindow() may call window() without recursing. A window deleted elsewhere reads as null
    // here and is loaded anew.
    if (m_window || m_loading)
        return m_window;
    m_loading = true;
    try {
        windowWillLoad();
        loadWindow();
    } catch (...) {
        // Reset so that a later call can try the load again.
        m_loading = false;
        throw;
    }
    m_loading = false;
    if (!m_window)
        throw Exception(InternalInconsistencyException, QStringLiteral("%1: loadWindow set no window").arg(describe()));
    if (m_content) {
        m_window->setContentView(m_content->view());
        if (!m_content->title().isEmpty())
            m_window->setWindowTitle(m_content->title());
    }
    windowDidLoad();
    return m_window;
}

void WindowController::loadWindow()
{
    setWindow(new Window);
}

void WindowController::setWindow(Window *window)
{
    detail::requireMainThread("WindowController::setWindow");
    if (m_window == window)
        return;
    if (Window *old = m_window.data()) {
        QObject::disconnect(m_closeConnection);
        old->setContentView(nullptr);
        delete old;
    }
    m_window = window;
    if (!window)
        return;
    m_closeConnection = QObject::connect(window, &Window::willClose, window, [this] { windowClosed(); });
    // During a load window() puts the content in itself, after loadWindow() has returned.
    if (m_content && !m_loading)
        window->setContentView(m_content->view());
}

void WindowController::setContentViewController(const std::shared_ptr<ViewController> &controller)
{
    detail::requireMainThread("setContentViewController");
    if (m_content == controller)
        return;
    std::shared_ptr<ViewController> keep = controller;
    // The old view leaves while m_content still holds its controller; the assignment below may
    // delete both. Without a window yet, window() installs the new content later.
    if (m_window && m_content)
        m_window->setContentView(nullptr);
    m_content = keep;
    if (m_window && m_content) {
        m_window->setContentView(m_content->view());
        if (!m_content->title().isEmpty())
            m_window->setWindowTitle(m_content->title());
    }
}

void WindowController::showWindow()
{
    Window *shown = window();
    std::shared_ptr<WindowController> self = sharedAs<WindowController>();
    auto &open = openWindows();
    // Showing again must not add a second entry.
    if (std::find(open.begin(), open.end(), self) == open.end())
        open.push_back(self);
    shown->makeKeyAndOrderFront();
}

void WindowController::close()
{
    if (m_window)
        m_window->close();
}

void WindowController::windowClosed()
{
    // Later, outside the close event: releasing may delete this controller and its window.
    std::weak_ptr<Controller> weak = weak_from_this();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
            auto self = std::dynamic_pointer_cast<WindowController>(weak.lock());
            if (!self || (self->m_window && self->m_window->isVisible()))
                return; // gone, or shown again meanwhile
            auto &open = openWindows();
            // self still holds the controller here, so if this was the last other reference, the
            // destructor runs when the lambda ends and not in the middle of changing the list.
            open.erase(std::remove(open.begin(), open.end(), self), open.end());
        },
        Qt::QueuedConnection);
}

// Drops only once the queued call from windowClosed() has run, not directly after close().
int WindowController::openWindowCount()
{
    return int(openWindows().size());
}

} // namespace platform
