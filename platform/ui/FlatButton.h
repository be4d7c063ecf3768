#pragma once

#include <QColor>
#include <QPushButton>

namespace platform {

// A push button drawn flat: no bezel, only its title, whose colour in the normal state can be set (the title of a
// pressed button darkens it; a disabled one fades it), and a focus ring while the keyboard has put the focus on
// it. Main thread only.
class FlatButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QColor normalTitleColor READ normalTitleColor WRITE setNormalTitleColor)
public:
    explicit FlatButton(QWidget *parent = nullptr);
    explicit FlatButton(const QString &title, QWidget *parent = nullptr);

    // The title colour of the normal state; invalid until set (the palette's button text is used then).
    QColor normalTitleColor() const { return m_normalTitleColor; }
    void setNormalTitleColor(const QColor &color);

    // The colour of the focus ring, 4:1 against white.
    static QColor focusRingColor();
    static constexpr int kFocusRingWidth = 2;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QColor m_normalTitleColor;
    bool m_keyboardFocus = false;
};

} // namespace platform
