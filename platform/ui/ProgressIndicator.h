#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace platform {

// An indeterminate spinner: spokes that turn while it animates and stand still (drawn faint) when it
// does not. Showing and hiding are left to the caller. Main thread only.
class ProgressIndicator : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool animating READ isAnimating)
    Q_PROPERTY(QColor color READ color WRITE setColor)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
public:
    explicit ProgressIndicator(QWidget *parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer.isActive(); }

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    // A disc drawn behind the spokes (none while transparent), for a spinner over a picture.
    QColor backgroundColor() const { return m_background; }
    void setBackgroundColor(const QColor &color);

    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static constexpr int kSpokes = 12;
    QTimer m_timer;
    int m_step = 0;
    QColor m_color{0x6e, 0x6e, 0x73};
    QColor m_background{Qt::transparent};
};

} // namespace platform
