/*
 * Shows a content widget in a frameless popup window beside an anchor rectangle, and keeps it on
 * the screen. show() creates the window if needed, places it and makes the popover hold a
 * reference to itself; hiding the window leads to windowDidHide, which calls the close handler and
 * queues teardown. A content view set with an owner is only borrowed and is taken out of the
 * window before the owner is released, while one set without an owner belongs to the popover and
 * is deleted by it. m_shown tells a real close from a repeated one, and a queued teardown from one
 * overtaken by a new show().
 */
#include "platform/ui/Popover.h"

#include "platform/foundation/Dispatch.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/ViewController.h"

#include <QApplication>
#include <QHideEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <climits>

namespace platform {

namespace {
constexpr int Border = 1;
}

// The popup window that carries the content view.
class PopoverWindow : public QWidget {
public:
    explicit PopoverWindow(Popover *popover) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), m_popover(popover)
    {
        // The window must survive close(), because m_window is a plain use of the same window for
        // later shows.
        setAttribute(Qt::WA_DeleteOnClose, false);
        setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(this);
        // The margins leave the outermost pixels free for the line that paintEvent draws.
        layout->setContentsMargins(Border, Border, Border, Border);
        layout->setSpacing(0);
    }

    void forget() { m_popover = nullptr; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::Mid));
        // A one-pixel outline covers one pixel more than the rectangle's width and height, hence
        // the -1: a window 202 wide is outlined from column 0 to 201.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

    // Every way of hiding the window, by close() or by a click outside the popup, reports to the
    // popover from here.
    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        if (m_popover)
            m_popover->windowDidHide();
    }

private:
    Popover *m_popover;
};

std::shared_ptr<Popover> Popover::create()
{
    return std::shared_ptr<Popover>(new Popover);
}

Popover::Popover() = default;

Popover::~Popover()
{
    // The handlers capture `this`, and their context, the window, outlives this destructor until
    // its deferred deletion, so they are cut first.
    for (const auto &c : std::as_const(m_screenConnections))
        QObject::disconnect(c);
    // Borrowed content leaves the window before its owner goes. m_content is then null, so the
    // deletion below concerns only content without an owner.
    detachContent();
    m_owner.reset();
    if (m_content && (!m_window || m_content->parentWidget() != m_window))
        m_content->deleteLater(); // ours, and not inside the window that goes below
    if (m_window) {
        // Before hide(), whose hide event would otherwise call back into a popover being
        // destroyed.
        m_window->forget();
        m_window->hide();
        // Not at once: the destruction may come from inside one of the window's own events.
        m_window->deleteLater();
        m_window = nullptr;
    }
}

void Popover::setContentView(QWidget *view, std::shared_ptr<void> owner)
{
    if (m_content && m_content != view) {
        if (m_owner)
            detachContent();
        else
            m_content->deleteLater(); // it was ours
    }
    m_content = view;
    // Releases the previous owner, which may destroy the old view; by now that view has been
    // detached.
    m_owner = std::move(owner);
    m_controller.reset();
    applyBackground();
    if (m_window && m_content && m_content->parentWidget() != m_window) {
        m_window->layout()->addWidget(m_content);
        // Moving a widget to a new parent hides it, so it has to be shown again.
        m_content->show();
    }
}

void Popover::setContentViewController(const std::shared_ptr<ViewController> &controller)
{
    if (!controller) {
        setContentView(nullptr);
        return;
    }
    setContentView(controller->view(), controller);
    // Set last, because setContentView clears m_controller. The controller is also passed as the
    // owner, which keeps its view alive.
    m_controller = controller;
}

void Popover::setContentBackgroundColor(const QColor &color)
{
    m_background = color;
    applyBackground();
}

void Popover::applyBackground()
{
    if (!m_content || !m_background.isValid())
        return;
    QPalette palette = m_content->palette();
    // All three groups are set so that the colour stays the same when the window is inactive or
    // the content disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Window, m_background);
    m_content->setPalette(palette);
    m_content->setAutoFillBackground(true);
}

// An explicit size wins, then a size the content was given by resize or setGeometry, then its size
// hint raised to its minimum size. An explicit size with a zero side, such as 0 by 50, counts as
// unset.
QSize Popover::contentSize() const
{
    if (m_contentSize.isValid() && !m_contentSize.isEmpty())
        return m_contentSize;
    if (!m_content)
        return QSize(1, 1);
    if (m_content->testAttribute(Qt::WA_Resized))
        return m_content->size();
    return m_content->sizeHint().expandedTo(m_content->minimumSize()).expandedTo(QSize(1, 1));
}

// Can be called repeatedly: the window is created once, while title, palette and content are
// brought up to date each time.
void Popover::ensureWindow()
{
    if (!m_window) {
        m_window = new PopoverWindow(this);
        setAccessibleWindow(m_window);
    }
    if (m_content)
        m_window->setWindowTitle(m_content->windowTitle()); // the name assistive technology reads
    m_window->setPalette(m_appearance == Appearance::Name::Light ? Appearance::lightPalette() : QApplication::palette());
    if (m_content && m_content->parentWidget() != m_window) {
        m_window->layout()->addWidget(m_content);
        m_content->show();
    }
}

QWidget *Popover::window() const
{
    return m_window;
}

bool Popover::isShown() const
{
    return m_shown && m_window && m_window->isVisible();
}

void Popover::show(const StatusItem &item, Edge preferredEdge)
{
    show(item.anchorRect(), preferredEdge, item.screen());
}

void Popover::show(const QRect &positioningRect, Edge preferredEdge, QScreen *screen)
{
    Q_ASSERT_X(dispatch::isMainThread(), "Popover::show", "main thread only");
    m_anchor = positioningRect;
    m_edge = preferredEdge;
    m_screen = screen ? screen : screenFor(positioningRect);
    // Comes before the connections below, which use m_window as their context object.
    ensureWindow();

    for (const auto &c : std::as_const(m_screenConnections))
        QObject::disconnect(c);
    m_screenConnections.clear();
    if (m_screen) {
        // A change of the screen's area places the popover again; losing the screen closes it.
        m_screenConnections.append(QObject::connect(m_screen, &QScreen::availableGeometryChanged, m_window, [this] {
            if (isShown())
                place();
        }));
        m_screenConnections.append(QObject::connect(qApp, &QGuiApplication::screenRemoved, m_window, [this](QScreen *gone) {
            if (gone == m_screen || !m_screen)
                close();
        }));
    }

    // Placed before it is shown, so the window does not first appear elsewhere.
    place();
    m_shown = true;
    // Keeps the popover alive while shown even if the caller drops its pointer. shared_from_this
    // needs an existing shared_ptr, which create() provides.
    m_self = shared_from_this();
    m_window->show();
    m_window->raise();
}

void Popover::place()
{
    if (!m_window)
        return;
    // The frame is added around the content: 200 by 100 gives a window of 202 by 102.
    const QSize size = contentSize() + QSize(2 * Border, 2 * Border);
    QScreen *screen = m_screen ? m_screen.data() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(m_anchor.topLeft(), size);
    const QRect frame = frameFor(m_anchor, size, available, m_edge);
    m_window->setGeometry(frame);
}

void Popover::close()
{
    if (m_window && m_window->isVisible())
        m_window->close();
    else if (m_shown)
        windowDidHide();
}

void Popover::windowDidHide()
{
    // A second report of the same close stops here, so the handler runs once per close.
    if (!m_shown)
        return;
    m_shown = false;
    for (const auto &c : std::as_const(m_screenConnections))
        QObject::disconnect(c);
    m_screenConnections.clear();
    if (m_didClose) {
        // A copy is called, so the handler may replace m_didClose while it runs.
        auto handler = m_didClose;
        handler();
    }
    // Later, outside the event that closed the window: the content may be the one that asked.
    std::shared_ptr<Popover> self = std::move(m_self);
    if (!self)
        return;
    // The queued call holds the reference until teardown has run; if it was the last one, the
    // popover is destroyed after that.
    dispatch::asyncMain([self] { self->teardown(); });
}

void Popover::teardown()
{
    if (m_shown)
        return; // shown again in the meantime
    // Must precede the owner's release, since detachContent uses m_owner to recognise borrowed
    // content.
    detachContent();
    m_owner.reset();
}

void Popover::detachContent()
{
    if (m_content && m_owner && m_window && m_content->parentWidget() == m_window) {
        m_content->hide();
        m_content->setParent(nullptr);
    }
    if (m_owner)
        m_content = nullptr;
}

// A centre that lies on no screen goes to the screen with the smallest squared distance; on a tie
// the first one listed stays. With a right edge at 1919, a centre at x 2000 and level with the
// screen gives 81 * 81 = 6561.
QScreen *Popover::screenFor(const QRect &rect)
{
    const QPoint centre = rect.center();
    if (QScreen *s = QGuiApplication::screenAt(centre))
        return s;
    QScreen *nearest = nullptr;
    long long best = LLONG_MAX;
    for (QScreen *s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        const long long dx = centre.x() < g.left() ? g.left() - centre.x() : (centre.x() > g.right() ? centre.x() - g.right() : 0);
        const long long dy = centre.y() < g.top() ? g.top() - centre.y() : (centre.y() > g.bottom() ? centre.y() - g.bottom() : 0);
        const long long d = dx * dx + dy * dy;
        if (d < best) {
            best = d;
            nearest = s;
        }
    }
    return nearest ? nearest : QGuiApplication::primaryScreen();
}

QRect Popover::frameFor(const QRect &anchor, const QSize &wanted, const QRect &available, Edge edge)
{
    // Limiting the size to the available area keeps the upper bounds of the final clamping from
    // dropping below the lower ones.
    const QSize size = wanted.expandedTo(QSize(1, 1)).boundedTo(available.size());
    const int w = size.width();
    const int h = size.height();
    int x = 0;
    int y = 0;

    const bool vertical = edge == Edge::Below || edge == Edge::Above;
    if (vertical) {
        // QRect::bottom() is the last row inside, so the difference counts free rows: 999 - 899
        // leaves 100, less Gap.
        const int roomBelow = available.bottom() - anchor.bottom() - Gap;
        const int roomAbove = anchor.top() - available.top() - Gap;
        bool below = edge == Edge::Below;
        // The side changes only if the preferred one is too small and the other has more room. If
        // neither fits, the roomier one is used and the clamping below may cover the anchor.
        if (below && roomBelow < h && roomAbove > roomBelow)
            below = false;
        else if (!below && roomAbove < h && roomBelow > roomAbove)
            below = true;
        // Centred on the anchor: left 100, width 20 and w 300 give 100 - 140 = -40, which the
        // clamping moves to 0 on a screen starting there.
        x = anchor.left() + (anchor.width() - w) / 2;
        y = below ? anchor.bottom() + 1 + Gap : anchor.top() - Gap - h;
    } else {
        const int roomRight = available.right() - anchor.right() - Gap;
        const int roomLeft = anchor.left() - available.left() - Gap;
        bool right = edge == Edge::Right;
        if (right && roomRight < w && roomLeft > roomRight)
            right = false;
        else if (!right && roomLeft < w && roomRight > roomLeft)
            right = true;
        x = right ? anchor.right() + 1 + Gap : anchor.left() - Gap - w;
        y = anchor.top() + (anchor.height() - h) / 2;
    }

    // The + 1 allows for the inclusive right edge: with columns 0 to 999 and w 300, the largest x
    // is 700, covering 700 to 999.
    x = qBound(available.left(), x, available.right() - w + 1);
    y = qBound(available.top(), y, available.bottom() - h + 1);
    return QRect(x, y, w, h);
}

} // namespace platform
