#include "platform/ui/ProgressIndicator.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace platform {

ProgressIndicator::ProgressIndicator(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

void ProgressIndicator::startAnimation()
{
    if (!m_timer.isActive())
        m_timer.start();
    update();
}

void ProgressIndicator::stopAnimation()
{
    m_timer.stop();
    update();
}

void ProgressIndicator::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void ProgressIndicator::setBackgroundColor(const QColor &color)
{
    m_background = color;
    update();
}

void ProgressIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    if (side < 4)
        return;
    painter.translate(width() / 2.0, height() / 2.0);
    qreal outer = side / 2.0;
    if (m_background.alpha() > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_background);
        painter.drawEllipse(QPointF(0, 0), outer, outer);
        outer *= 0.72;
    }
    const qreal inner = outer * 0.45;
    QPen pen(m_color);
    pen.setWidthF(qMax(1.5, side / 11.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The newest spoke is darkest; the others fade behind it.
        const int age = (m_step - i + kSpokes) % kSpokes;
        QColor c = m_color;
        c.setAlphaF(isAnimating() ? qMax(0.15, 1.0 - age / qreal(kSpokes)) : 0.3);
        pen.setColor(c);
        painter.setPen(pen);
        const qreal angle = 2 * M_PI * i / kSpokes - M_PI / 2;
        painter.drawLine(QPointF(qCos(angle) * inner, qSin(angle) * inner),
                         QPointF(qCos(angle) * (outer - pen.widthF() / 2), qSin(angle) * (outer - pen.widthF() / 2)));
    }
}

} // namespace platform
