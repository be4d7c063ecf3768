#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace platform {

// A spinning progress indicator: a ring of fading spokes that turns while it animates. Stopped, it is
// drawn still, or not at all when displayedWhenStopped is off. Its step timer runs only while it animates
// and is visible, so a hidden spinner (a hidden overlay) wakes nothing. Main thread only.
class ProgressIndicator : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool displayedWhenStopped READ isDisplayedWhenStopped WRITE setDisplayedWhenStopped)
    Q_PROPERTY(QColor color READ color WRITE setColor)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
public:
    explicit ProgressIndicator(QWidget *parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_animating; }
    // Whether the step timer runs (tests).
    bool isStepping() const { return m_timer.isActive(); }

    bool isDisplayedWhenStopped() const { return m_displayedWhenStopped; }
    void setDisplayedWhenStopped(bool displayed);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    // A disc drawn behind the spokes (none while transparent), for a spinner over a picture.
    QColor backgroundColor() const { return m_background; }
    void setBackgroundColor(const QColor &color);

    // The spoke drawn darkest (advances while animating; for tests).
    int phase() const { return m_phase; }

    QSize sizeHint() const override { return {20, 20}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateTimer();

    QTimer m_timer;
    bool m_animating = false;
    int m_phase = 0;
    bool m_displayedWhenStopped = true;
    QColor m_color{0x6e, 0x6e, 0x73};
    QColor m_background{Qt::transparent};
};

} // namespace platform
