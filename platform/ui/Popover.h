#pragma once

#include "platform/ui/Appearance.h"

#include <QColor>
#include <QMetaObject>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QSize>
#include <functional>
#include <memory>

class QWidget;

namespace platform {

class StatusItem;
class PopoverWindow;
class ViewController;

// A transient panel that shows a content view next to a rectangle on the screen (a status item):
// a frameless popup that closes when the user clicks outside it, in the light look unless told
// otherwise. It is placed at the preferred edge of the rectangle on the rectangle's screen (on the
// other side when there is more room there), and kept wholly inside that screen's available area.
//
// While shown, the popover keeps itself alive; when it closes it detaches the content view (which
// stays alive as long as its owner does), releases the content owner and then itself. Main thread only.
class Popover : public std::enable_shared_from_this<Popover> {
public:
    // Edges of the positioning rectangle, numbered as the host frameworks number them.
    enum class Edge { Left = 0, Below = 1, Right = 2, Above = 3 };
    static constexpr int Gap = 4; // between the rectangle and the popover

    static std::shared_ptr<Popover> create();
    ~Popover();
    Popover(const Popover &) = delete;
    Popover &operator=(const Popover &) = delete;

    // The content view and, optionally, what owns it (a view controller). Without an owner the
    // popover owns the view and deletes it with itself.
    void setContentView(QWidget *view, std::shared_ptr<void> owner = {});
    QWidget *contentView() const { return m_content; }
    std::shared_ptr<void> contentOwner() const { return m_owner; }
    // The content as a view controller: its view (loaded now), owned by the controller, which the
    // popover holds while it is shown.
    void setContentViewController(const std::shared_ptr<ViewController> &controller);
    std::shared_ptr<ViewController> contentViewController() const { return m_controller.lock(); }

    // The colour the content view's background is filled with (invalid, the default: the view's own).
    void setContentBackgroundColor(const QColor &color);
    QColor contentBackgroundColor() const { return m_background; }

    // The size of the content; by default the view's own size when it has been given one, else its
    // size hint.
    void setContentSize(const QSize &size) { m_contentSize = size; }
    QSize contentSize() const;

    void setAppearance(Appearance::Name appearance) { m_appearance = appearance; }
    Appearance::Name appearance() const { return m_appearance; }

    // Shows the popover at the edge of `positioningRect` (global coordinates) on `screen` (by default
    // the screen that holds the rectangle). Showing a shown popover places it again.
    void show(const QRect &positioningRect, Edge preferredEdge = Edge::Below, QScreen *screen = nullptr);
    // Shows it under a status item, on the item's screen.
    void show(const StatusItem &item, Edge preferredEdge = Edge::Below);
    void close();
    bool isShown() const;

    // Called once each time the popover closes, however it closes.
    void setDidCloseHandler(std::function<void()> handler) { m_didClose = std::move(handler); }

    // The popover's window, while it has one (tests).
    QWidget *window() const;
    QScreen *screen() const { return m_screen; }

    // The popover's frame for content of `size` at `edge` of `anchor`, inside `available`.
    static QRect frameFor(const QRect &anchor, const QSize &size, const QRect &available, Edge edge);
    // The screen that holds the rectangle's centre, else the one nearest to it, else the primary one.
    static QScreen *screenFor(const QRect &rect);

private:
    friend class PopoverWindow;
    Popover();
    void ensureWindow();
    void place();
    void windowDidHide();
    void teardown();
    void detachContent();
    void applyBackground();

    PopoverWindow *m_window = nullptr;
    QPointer<QWidget> m_content;
    std::shared_ptr<void> m_owner;
    std::weak_ptr<ViewController> m_controller;
    QColor m_background;
    QSize m_contentSize;
    Appearance::Name m_appearance = Appearance::Name::Light;
    QRect m_anchor;
    Edge m_edge = Edge::Below;
    QPointer<QScreen> m_screen;
    bool m_shown = false;
    std::shared_ptr<Popover> m_self; // while shown
    std::function<void()> m_didClose;
    QList<QMetaObject::Connection> m_screenConnections;
};

} // namespace platform
