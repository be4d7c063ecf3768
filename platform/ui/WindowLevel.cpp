#include "platform/ui/WindowLevel.h"

#include "platform/foundation/Log.h"
#include "platform/ui/WindowController.h"
#include "platform/ui/XcbSupport.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <map>
#include <xcb/xcb.h>

namespace platform {

namespace {

constexpr const char *kLevelProperty = "windowLevel";
// More corrections than this within a second means another program fights over the stacking.
constexpr int kCorrectionsPerSecond = 30;
constexpr int kContestedDelayMs = 250;

bool isTransient(const QWindow *window)
{
    const Qt::WindowType type = window->type();
    return type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Drawer;
}

class LevelStack : public QObject, public QAbstractNativeEventFilter {
public:
    static LevelStack &shared();

    struct Entry {
        QPointer<QWidget> window;
        int level = WindowLevel::Normal;
        quint64 order = 0;
    };

    void apply(QWidget *window, int level);
    int level(const QWidget *window) const;
    void orderFront(QWidget *window);
    QList<QWidget *> leveledWindows() const; // visible, above Normal, back to front
    QWidget *frontWindow() const;
    void schedule();
    void restackNow();

    bool hookInstalled = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    LevelStack();
    Entry &track(QWidget *window);
    void setStaysOnTop(QWidget *window, bool onTop);
    bool xcbOrderIsRight(const QList<QWidget *> &windows) const;
    void watchRootOf(QWidget *window);
    void countCorrection();

    QHash<const QWidget *, Entry> m_entries;
    QHash<xcb::WindowId, quint32> m_watchedRoots; // root window -> what Qt selected on it
    quint64 m_counter = 0;
    QTimer m_timer;
    QElapsedTimer m_correctionClock;
    int m_corrections = 0;
    bool m_contested = false;
    bool m_loggedContested = false;
};

LevelStack &LevelStack::shared()
{
    // Owned by the application object, so that it goes with it.
    static QPointer<LevelStack> instance;
    if (!instance) {
        instance = new LevelStack;
        instance->setParent(QCoreApplication::instance());
    }
    return *instance;
}

LevelStack::LevelStack()
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &LevelStack::restackNow);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
        app->installNativeEventFilter(this);
    }
    m_correctionClock.start();
}

LevelStack::Entry &LevelStack::track(QWidget *window)
{
    auto it = m_entries.find(window);
    if (it == m_entries.end()) {
        it = m_entries.insert(window, Entry{window, WindowLevel::Normal, ++m_counter});
        connect(window, &QObject::destroyed, this, [this, window] { m_entries.remove(window); });
    }
    return *it;
}

void LevelStack::setStaysOnTop(QWidget *window, bool onTop)
{
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop)
        return;
    // Changing the flags of a shown window hides it; show it again where it was.
    const bool visible = window->isVisible();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (visible)
        window->show();
}

void LevelStack::apply(QWidget *window, int level)
{
    Entry &entry = track(window);
    entry.level = level;
    window->setProperty(kLevelProperty, level);
    setStaysOnTop(window, level > WindowLevel::Normal);
    schedule();
}

int LevelStack::level(const QWidget *window) const
{
    if (!window)
        return WindowLevel::Normal;
    if (auto it = m_entries.constFind(window->window()); it != m_entries.constEnd())
        return it->level;
    return window->window()->property(kLevelProperty).toInt();
}

void LevelStack::orderFront(QWidget *window)
{
    track(window).order = ++m_counter;
    window->show();
    window->raise();
    schedule();
}

QList<QWidget *> LevelStack::leveledWindows() const
{
    std::vector<const Entry *> entries;
    for (const Entry &entry : m_entries) {
        if (entry.window && entry.level > WindowLevel::Normal && entry.window->isVisible())
            entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry *a, const Entry *b) {
        return a->level != b->level ? a->level < b->level : a->order < b->order;
    });
    QList<QWidget *> windows;
    for (const Entry *entry : entries)
        windows.append(entry->window.data());
    return windows;
}

QWidget *LevelStack::frontWindow() const
{
    const Entry *front = nullptr;
    for (const Entry &entry : m_entries) {
        if (!entry.window || !entry.window->isVisible())
            continue;
        if (!front || entry.level > front->level || (entry.level == front->level && entry.order > front->order))
            front = &entry;
    }
    return front ? front->window.data() : QApplication::activeWindow();
}

void LevelStack::schedule()
{
    if (!m_timer.isActive())
        m_timer.start(m_contested ? kContestedDelayMs : 0);
}

void LevelStack::countCorrection()
{
    if (m_correctionClock.elapsed() > 1000) {
        m_correctionClock.restart();
        m_corrections = 0;
        m_contested = false;
    }
    if (++m_corrections > kCorrectionsPerSecond && !m_contested) {
        m_contested = true;
        if (!m_loggedContested) {
            m_loggedContested = true;
            log(QStringLiteral("Window levels: another program keeps covering our windows; restacking slowed down"));
        }
    }
}

// Reads the server's stacking: from our lowest window with a level upwards, every window that can be
// seen must be one of ours with a level, in level order; our popups and tooltips may sit anywhere.
bool LevelStack::xcbOrderIsRight(const QList<QWidget *> &windows) const
{
    // Windows on different X screens are stacked apart.
    std::map<xcb::WindowId, std::vector<xcb::WindowId>> expectedByRoot; // bottom to top
    for (QWidget *window : windows) {
        const xcb::WindowId id = xcb::windowId(window);
        const xcb::WindowId top = xcb::rootChildOf(id);
        if (!top)
            continue;
        expectedByRoot[xcb::queryTree(top).root].push_back(top);
    }
    QSet<xcb::WindowId> exempt;
    for (QWindow *window : QGuiApplication::allWindows()) {
        if (window->isVisible() && isTransient(window)) {
            if (const xcb::WindowId top = xcb::rootChildOf(xcb::windowId(window)))
                exempt.insert(top);
        }
    }
    for (auto &[root, wanted] : expectedByRoot) {
        const std::vector<xcb::WindowId> children = xcb::queryTree(root).children;
        std::vector<xcb::WindowId> expected;
        auto lowest = children.end();
        for (xcb::WindowId id : wanted) {
            const auto at = std::find(children.begin(), children.end(), id);
            if (at == children.end())
                continue; // gone or not yet there: a later event brings us back
            expected.push_back(id);
            if (lowest == children.end() || at < lowest)
                lowest = at;
        }
        if (expected.empty())
            continue;
        const std::vector<xcb::WindowId> above(lowest, children.end());
        const std::vector<xcb::Attributes> attributes = xcb::attributes(above);
        size_t next = 0;
        for (size_t i = 0; i < above.size(); ++i) {
            const xcb::WindowId id = above[i];
            if (next < expected.size() && id == expected[next]) {
                ++next;
                continue;
            }
            const bool seen = attributes[i].valid && attributes[i].viewable && !attributes[i].inputOnly;
            if (!seen || exempt.contains(id))
                continue;
            return false; // a window that can be seen lies above one of ours with a level
        }
        if (next != expected.size())
            return false; // ours are out of order among themselves
    }
    return true;
}

void LevelStack::restackNow()
{
    const QList<QWidget *> windows = leveledWindows();
    if (windows.isEmpty())
        return;
    if (xcb::available()) {
        if (xcbOrderIsRight(windows))
            return;
        countCorrection();
    }
    for (QWidget *window : windows)
        window->raise();
    // Our popups and tooltips belong on top of the window they came from.
    for (QWindow *window : QGuiApplication::allWindows()) {
        if (window->isVisible() && isTransient(window))
            window->raise();
    }
    xcb::flush();
}

bool LevelStack::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::WindowActivate)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || !widget->isWindow())
        return false;
    if (auto it = m_entries.find(widget); it != m_entries.end()) {
        it->order = ++m_counter;
    } else if (const int level = widget->property(kLevelProperty).toInt(); level > WindowLevel::Normal) {
        // A window with a level that was set without us (platform::Window before the hook).
        Entry &entry = track(widget);
        entry.level = level;
        QTimer::singleShot(0, this, [this, window = QPointer<QWidget>(widget)] {
            if (window)
                setStaysOnTop(window, true);
        });
    }
    if (type == QEvent::Show && level(widget) > WindowLevel::Normal)
        watchRootOf(widget);
    if (!leveledWindows().isEmpty() || level(widget) > WindowLevel::Normal)
        schedule();
    return false;
}

// Another program's window that is mapped or raised over ours is seen through the root window:
// its children's changes (SubstructureNotify), which Qt does not ask for itself.
void LevelStack::watchRootOf(QWidget *window)
{
    const xcb::WindowId root = xcb::queryTree(xcb::windowId(window)).root;
    if (!root || m_watchedRoots.contains(root))
        return;
    const std::vector<xcb::Attributes> now = xcb::attributes({root});
    if (!now[0].valid)
        return;
    m_watchedRoots.insert(root, now[0].eventMask);
    xcb::selectMoreEvents(root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    xcb::flush();
}

bool LevelStack::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    // Once a root is watched its events are filtered for good, windows of ours or not.
    if (eventType != "xcb_generic_event_t" || (m_entries.isEmpty() && m_watchedRoots.isEmpty()))
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const quint8 type = event->response_type & ~0x80;
    switch (type) {
    case XCB_CONFIGURE_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_CREATE_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_GRAVITY_NOTIFY: {
        // These events start alike: the window they were selected on, then the window concerned.
        const auto *words = static_cast<const quint32 *>(message);
        const quint32 selectedOn = words[1];
        const quint32 window = words[2];
        const auto root = m_watchedRoots.constFind(selectedOn);
        const bool child = root != m_watchedRoots.constEnd() && window != selectedOn;
        if (!m_entries.isEmpty()
            && (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_REPARENT_NOTIFY
                || type == XCB_CIRCULATE_NOTIFY))
            schedule();
        // What Qt did not select is not Qt's to see.
        return child && !(*root & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    }
    default:
        return false;
    }
}

} // namespace

void WindowLevel::setLevel(QWidget *widget, int level)
{
    QWidget *window = widget ? widget->window() : nullptr;
    if (!window)
        return;
    LevelStack &stack = LevelStack::shared();
    if (auto *ours = qobject_cast<Window *>(window); ours && ours->level() != level) {
        // The window keeps its own record; with the hook in place that comes back here.
        ours->setLevel(level);
        if (stack.hookInstalled)
            return;
    }
    stack.apply(window, level);
}

int WindowLevel::level(const QWidget *window)
{
    return LevelStack::shared().level(window);
}

void WindowLevel::orderFrontRegardless(QWidget *widget)
{
    if (QWidget *window = widget ? widget->window() : nullptr)
        LevelStack::shared().orderFront(window);
}

QWidget *WindowLevel::frontWindow()
{
    return LevelStack::shared().frontWindow();
}

QList<QWidget *> WindowLevel::windowsAboveNormal()
{
    return LevelStack::shared().leveledWindows();
}

void WindowLevel::restack()
{
    LevelStack::shared().restackNow();
}

void WindowLevel::installWindowHook()
{
    LevelStack::shared().hookInstalled = true;
    Window::setLevelHandler([](Window &window, int level) { WindowLevel::setLevel(&window, level); });
}

} // namespace platform
