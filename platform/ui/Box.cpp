/*
 * Paints one rectangle, square or rounded, from a fill colour, a border colour and a radius; each
 * setter schedules a repaint.
 */
#include "platform/ui/Box.h"

#include <QPainter>

namespace platform {

Box::Box(QWidget *parent)
    : QFrame(parent)
{
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void Box::setFillColor(const QColor &color)
{
    m_fill = color;
    update();
}

void Box::setBorderColor(const QColor &color)
{
    m_border = color;
    update();
}

void Box::setCornerRadius(int radius)
{
    m_radius = radius < 0 ? 0 : radius;
    update();
}

void Box::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, m_radius > 0);
    painter.setPen(m_border.isValid() ? QPen(m_border, 1) : QPen(Qt::NoPen));
    painter.setBrush(m_fill);
    // A pen 1 wide is centred on its path, so the path moves in by half: a box 10 wide gets a path
    // from 0.5 to 9.5 and the stroke stays within 0 to 10.
    const QRectF area = m_border.isValid() ? QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5) : QRectF(rect());
    if (m_radius > 0)
        painter.drawRoundedRect(area, m_radius, m_radius);
    else
        painter.drawRect(area);
}

} // namespace platform
