/*
 * Paints one flat dark colour whose alpha depends on whether the window is being composited.
 * updateBackdrop() finds that out, keeps it in m_composited and sets or removes the blur hint on
 * the whole top-level window; fillColor() reads the flag at each paint. A compositor that starts
 * or stops later is noticed only at the next show or call of setBlendingMode().
 */
#include "platform/ui/VisualEffectView.h"

#include "platform/ui/XcbSupport.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <xcb/xcb.h>

namespace platform {

namespace {

// The dark material: near black with a little blue, as in the platform's dark look.
constexpr QRgb kDark = 0x1c1c1e;
constexpr int kTranslucentAlpha = 204; // 80 %

} // namespace

VisualEffectView::VisualEffectView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false);
}

void VisualEffectView::setBlendingMode(BlendingMode mode)
{
    m_blendingMode = mode;
    updateBackdrop();
}

void VisualEffectView::setMaterial(Material material)
{
    m_material = material;
    update();
}

void VisualEffectView::setState(State state)
{
    m_state = state;
    update();
}

QColor VisualEffectView::fillColor() const
{
    // fromRgb() ignores the alpha bits, so the colour starts opaque although kDark has none of
    // them set.
    QColor color = QColor::fromRgb(kDark);
    const QWidget *top = window();
    const bool behind = m_blendingMode == BlendingMode::BehindWindow && top
                        && top->testAttribute(Qt::WA_TranslucentBackground);
    if (behind && m_composited)
        color.setAlpha(kTranslucentAlpha);
    return color;
}

void VisualEffectView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateBackdrop();
}

void VisualEffectView::updateBackdrop()
{
    QWidget *top = window();
    // While hidden only the mode is stored; showEvent() comes back here.
    if (!top || !isVisible())
        return;
    if (xcb::available()) {
        const xcb::WindowId id = xcb::windowId(top);
        const xcb::WindowId root = xcb::queryTree(id).root;
        m_composited = root && xcb::compositorRunning(root);
        const bool blur = m_composited && m_blendingMode == BlendingMode::BehindWindow
                          && top->testAttribute(Qt::WA_TranslucentBackground);
        // An empty region asks for the whole window.
        const xcb::Atom hint = xcb::atom("_KDE_NET_WM_BLUR_BEHIND_REGION");
        // The hint is deleted only if this view set it before, so a window that was never blurred
        // is left alone.
        if (blur)
            xcb::setCardinals(id, hint, XCB_ATOM_CARDINAL, {});
        else if (m_blurRequested)
            xcb::deleteProperty(id, hint);
        m_blurRequested = blur;
        xcb::flush();
    } else {
        // Other window systems (Wayland) always composite; none offers blurring to Qt here.
        m_composited = QGuiApplication::platformName() != QLatin1String("offscreen");
        m_blurRequested = false;
    }
    update();
}

void VisualEffectView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    // Source replaces what the parents have painted, alpha included, instead of blending the
    // translucent colour over it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), fillColor());
}

} // namespace platform
