#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>

class QScreen;
class QSystemTrayIcon;
class QTimer;
class QToolButton;
class QWidget;

namespace platform {

// An item in the desktop's status area (the tray). Where the desktop has no tray, the item is a
// small always-on-top button window in the top-right corner of the primary screen; the item moves
// between the two forms when a tray appears or goes away. Clicks of the primary button go to the
// action. Main thread only.
class StatusItem : public QObject {
    Q_OBJECT
public:
    static constexpr double VariableLength = -1.0;
    static constexpr double SquareLength = -2.0;
    enum class Form { Tray, Button };

    // `length` is the width of the fallback button in points, or VariableLength (from the image)
    // or SquareLength. The item shows at once.
    explicit StatusItem(double length = VariableLength, QObject *parent = nullptr);
    ~StatusItem() override;

    double length() const { return m_length; }

    // A template image is drawn in the panel's own colours: its shape (alpha) in the palette's text
    // colour, redrawn when the desktop switches between light and dark.
    void setImage(const QIcon &image, bool isTemplate = false);
    QIcon image() const { return m_image; }
    bool isTemplate() const { return m_template; }
    // The icon as it is drawn now.
    QIcon displayedIcon() const { return m_displayed; }
    void setToolTip(const QString &toolTip);

    // The action of the item; the sender is the item.
    void setAction(std::function<void(StatusItem &sender)> action) { m_action = std::move(action); }

    void setVisible(bool visible);
    bool isVisible() const { return m_visible; }

    Form form() const { return m_form; }

    // The item's rectangle in global coordinates. Empty when the tray does not tell (some
    // StatusNotifierItem hosts).
    QRect geometry() const;
    // Where a popover for the item goes: the item's rectangle, or, when the tray does not tell, the
    // pointer's position at the last click (now, when there was none) as a 1×1 rectangle.
    QRect anchorRect() const;
    // The screen that holds the anchor (the primary screen when none does).
    QScreen *screen() const;

    // Runs the action as a click does (tests, keyboard).
    void performClick();

    // The fallback button window, while the item has that form (tests).
    QWidget *buttonWindow() const;
    QSystemTrayIcon *trayIcon() const { return m_tray.get(); }

    // How often the item looks whether a tray has appeared or gone (milliseconds; 0 never).
    void setTrayCheckInterval(int milliseconds);

signals:
    void clicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateForm();
    void useTray();
    void useButton();
    void refreshIcon();
    void placeButton();
    void handleClick(const QPoint &pointer);
    QSize buttonSize() const;

    double m_length;
    QIcon m_image;
    bool m_template = false;
    QIcon m_displayed;
    QString m_toolTip;
    bool m_visible = true;
    Form m_form = Form::Button;
    std::function<void(StatusItem &)> m_action;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QToolButton> m_button;
    QPoint m_lastClick;
    bool m_hasLastClick = false;
    QTimer *m_trayCheck = nullptr;
};

// Draws the shape of an icon (its alpha) in one colour, at the usual tray sizes.
QIcon templateIcon(const QIcon &icon, const QColor &colour);

} // namespace platform
