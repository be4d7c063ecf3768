#pragma once

#include <QColor>
#include <QPushButton>

namespace platform {

// A push button drawn flat: no bezel, only its title, whose colour in the normal state can be set (the title of a
// pressed button darkens it; a disabled one fades it). Main thread only.
class FlatButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QColor normalTitleColor READ normalTitleColor WRITE setNormalTitleColor)
public:
    explicit FlatButton(QWidget *parent = nullptr);
    explicit FlatButton(const QString &title, QWidget *parent = nullptr);

    // The title colour of the normal state; invalid until set (the palette's button text is used then).
    QColor normalTitleColor() const { return m_normalTitleColor; }
    void setNormalTitleColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_normalTitleColor;
};

} // namespace platform
