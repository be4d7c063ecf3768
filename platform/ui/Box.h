#pragma once

#include <QColor>
#include <QFrame>

namespace platform {

// A plain box: a widget that fills its area with one colour (white unless set), optionally with a thin
// border and rounded corners, and holds other views in its layout. Put over another view it covers it.
class Box : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)
    Q_PROPERTY(int cornerRadius READ cornerRadius WRITE setCornerRadius)
public:
    explicit Box(QWidget *parent = nullptr);

    QColor fillColor() const { return m_fill; }
    void setFillColor(const QColor &color);
    // No border when the colour is not valid (the default).
    QColor borderColor() const { return m_border; }
    void setBorderColor(const QColor &color);
    int cornerRadius() const { return m_radius; }
    void setCornerRadius(int radius);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill{Qt::white};
    QColor m_border;
    int m_radius = 0;
};

} // namespace platform
