/*
 * Paints a push button as its label alone, with the state shown only through the title colour. The
 * setter stores a colour and requests a repaint; paintEvent() then derives the pressed or disabled
 * shade afresh, so the stored colour never changes.
 */
#include "platform/ui/FlatButton.h"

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
    const bool pressed = option.state & QStyle::State_Sunken;
    // Read into `pressed` first, then cleared, so that the style cannot shift or sink the label.
    option.state &= ~QStyle::State_Sunken;

    QColor title = m_normalTitleColor.isValid() ? m_normalTitleColor : palette().color(QPalette::ButtonText);
    // Disabled wins over pressed: an opaque title drops to alpha 0.4.
    if (!isEnabled())
        title.setAlphaF(title.alphaF() * 0.4);
    else if (pressed)
        title = title.darker(140);
    // Both roles get the colour, whichever the style reads for the label.
    option.palette.setColor(QPalette::ButtonText, title);
    option.palette.setColor(QPalette::WindowText, title);
    painter.drawControl(QStyle::CE_PushButtonLabel, option);
}

} // namespace platform
