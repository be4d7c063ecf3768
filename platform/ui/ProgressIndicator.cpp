#include "platform/ui/ProgressIndicator.h"

#include <QPainter>
#include <algorithm>

namespace platform {

namespace {
constexpr int kSpokes = 12;
constexpr int kStepMs = 80;
} // namespace

ProgressIndicator::ProgressIndicator(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(kStepMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_phase = (m_phase + 1) % kSpokes;
        update();
    });
}

void ProgressIndicator::startAnimation()
{
    m_animating = true;
    updateTimer();
    update();
}

void ProgressIndicator::stopAnimation()
{
    m_animating = false;
    updateTimer();
    update();
}

void ProgressIndicator::updateTimer()
{
    if (m_animating && isVisible()) {
        if (!m_timer.isActive())
            m_timer.start();
    } else {
        m_timer.stop();
    }
}

void ProgressIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateTimer();
}

void ProgressIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateTimer();
}

void ProgressIndicator::setDisplayedWhenStopped(bool displayed)
{
    m_displayedWhenStopped = displayed;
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
    if (!isAnimating() && !m_displayedWhenStopped)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    qreal outer = side / 2.0;
    if (m_background.alpha() > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_background);
        painter.drawEllipse(QPointF(0, 0), outer, outer);
        // The spokes shrink to stay within the disc: at a side of 20 the disc has radius 10 and
        // the spokes end at 7.2.
        outer *= 0.72;
    }
    const qreal inner = outer * 0.45;
    QPen pen(m_color, std::max<qreal>(1.5, side / 10.0), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the phase is the darkest; those behind it fade.
        const int age = (m_phase - i + kSpokes) % kSpokes;
        QColor spoke = m_color;
        // While animating, age 0 gives alpha 1.0 and age 11 gives 0.25.
        spoke.setAlphaF(isAnimating() ? 1.0 - 0.75 * age / (kSpokes - 1) : 0.35);
        pen.setColor(spoke);
        painter.setPen(pen);
        painter.save();
        painter.rotate(360.0 * i / kSpokes);
        // The round cap reaches half a pen width past the end point, so the line stops that much
        // earlier.
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer + pen.widthF() / 2));
        painter.restore();
    }
}

} // namespace platform
