/*
 * Draws a push button as its label alone and adds a focus ring of its own when the focus came from
 * the keyboard. The focus events record how the focus arrived, and paintEvent combines that record
 * with the current focus, enabled and pressed states.
 */
#include "platform/ui/FlatButton.h"

#include <QFocusEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace platform {

FlatButton::FlatButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
}

FlatButton::FlatButton(const QString &title, QWidget *parent) : FlatButton(parent)
{
    setText(title);
}

void FlatButton::setNormalTitleColor(const QColor &color)
{
    // An unchanged colour causes no repaint. Setting an invalid colour brings the palette's colour
    // back.
    if (color == m_normalTitleColor)
        return;
    m_normalTitleColor = color;
    update();
}

void FlatButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Flat in every state: no bezel, not even while pressed or hovered.
    option.features |= QStyleOptionButton::Flat;
    option.state &= ~(QStyle::State_Raised | QStyle::State_MouseOver);
    // Read before the flag is cleared: the press shows only as a darker title, and the style draws
    // the label as if unpressed.
    const bool pressed = option.state & QStyle::State_Sunken;
    option.state &= ~QStyle::State_Sunken;

    QColor title = m_normalTitleColor.isValid() ? m_normalTitleColor : palette().color(QPalette::ButtonText);
    // Disabled wins over pressed. The fade multiplies the colour's own alpha, so 0.5 becomes 0.2.
    if (!isEnabled())
        title.setAlphaF(title.alphaF() * 0.4);
    else if (pressed)
        title = title.darker(140);
    // Both text roles get the colour, so the label has it whichever of the two the style reads.
    option.palette.setColor(QPalette::ButtonText, title);
    option.palette.setColor(QPalette::WindowText, title);
    painter.drawControl(QStyle::CE_PushButtonLabel, option);

    if (hasFocus() && m_keyboardFocus) {
        // The bezel that would carry the style's focus frame is not drawn: the ring is drawn here.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(focusRingColor(), kFocusRingWidth));
        painter.setBrush(Qt::NoBrush);
        // The pen is centred on its path, so half its width would fall outside the widget. With
        // width 2 the inset is 1, and the ring's outer edge meets the widget's edge.
        const qreal inset = kFocusRingWidth / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 6, 6);
    }
}

QColor FlatButton::focusRingColor()
{
    return QColor(0, 122, 255);
}

void FlatButton::focusInEvent(QFocusEvent *event)
{
    // Focus from a mouse click falls to the default case and shows no ring. A plain setFocus()
    // call gives OtherFocusReason and does show one.
    switch (event->reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
    case Qt::OtherFocusReason:
        m_keyboardFocus = true;
        break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        break; // the focus comes back as it was
    default:
        m_keyboardFocus = false;
        break;
    }
    QPushButton::focusInEvent(event);
    update();
}

// m_keyboardFocus is kept here, since focusInEvent relies on it when the window becomes active
// again; hasFocus() in paintEvent hides the ring meanwhile.
void FlatButton::focusOutEvent(QFocusEvent *event)
{
    QPushButton::focusOutEvent(event);
    update();
}
} // namespace platform
