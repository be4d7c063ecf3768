#include "platform/ui/Alert.h"

#include "platform/foundation/Dispatch.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Appearance.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

namespace platform {

namespace {

Alert::Responder &responder()
{
    static Alert::Responder instance;
    return instance;
}

// The message box of one alert. As a popup (over an open popover) it ignores presses outside
// itself, so that only a button ends it; as a window it comes to the front when it shows.
class AlertBox : public QMessageBox {
public:
    explicit AlertBox(bool overPopup) : m_overPopup(overPopup) {}

protected:
    void showEvent(QShowEvent *event) override
    {
        QMessageBox::showEvent(event);
        if (!m_overPopup) {
            raise();
            activateWindow();
        }
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (m_overPopup && !rect().contains(event->position().toPoint())) {
            event->accept();
            return;
        }
        QMessageBox::mousePressEvent(event);
    }

private:
    bool m_overPopup;
};

QPixmap iconPixmap(const QImage &image, const QMessageBox &box)
{
    const int extent = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    const qreal dpr = box.devicePixelRatioF();
    const QSize size(qRound(extent * 2 * dpr), qRound(extent * 2 * dpr)); // our alerts show larger icons
    if (!image.isNull()) {
        QPixmap pixmap = QPixmap::fromImage(image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        pixmap.setDevicePixelRatio(dpr);
        return pixmap;
    }
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull())
        return appIcon.pixmap(QSize(extent * 2, extent * 2), dpr);
    return {};
}

// Centred over the popup when it fits inside it, else beside it on the side with more room, top edges
// level; always inside the popup's screen.
void placeOver(QWidget &box, const QWidget &popup)
{
    box.adjustSize();
    const QRect over = popup.frameGeometry();
    QRect frame(QPoint(), box.size());
    frame.moveCenter(over.center());
    const QScreen *screen = popup.screen();
    const QRect avail = screen ? screen->availableGeometry() : over.united(frame);
    if (frame.width() > over.width() || frame.height() > over.height()) {
        const int roomLeft = over.left() - avail.left();
        const int roomRight = avail.right() - over.right();
        frame.moveTop(over.top());
        if (roomLeft >= roomRight)
            frame.moveRight(over.left() - 1);
        else
            frame.moveLeft(over.right() + 1);
    }
    frame.moveLeft(qBound(avail.left(), frame.left(), qMax(avail.left(), avail.right() - frame.width() + 1)));
    frame.moveTop(qBound(avail.top(), frame.top(), qMax(avail.top(), avail.bottom() - frame.height() + 1)));
    box.move(frame.topLeft());
}

} // namespace

int Alert::addButtonWithTitle(const QString &title)
{
    m_buttons.append(title);
    return FirstButtonReturn + int(m_buttons.size()) - 1;
}

void Alert::setResponder(Responder r)
{
    responder() = std::move(r);
}

bool Alert::hasResponder()
{
    return bool(responder());
}

int Alert::runModal()
{
    Q_ASSERT_X(dispatch::isMainThread(), "Alert::runModal", "alerts run on the main thread");
    if (responder()) {
        Responder r = responder(); // the responder may replace itself
        return r(*this);
    }

    QStringList titles = m_buttons;
    if (titles.isEmpty())
        titles.append(QMessageBox::tr("OK"));

    // A modal window would close an open popup under it; above a popup the alert is a popup itself.
    QWidget *popup = QApplication::activePopupWidget();
    AlertBox box(popup != nullptr);
    box.setPalette(Appearance::lightPalette());
    box.setStyleSheet(Appearance::styleSheet());
    if (popup) {
        box.setWindowFlags(Qt::Popup);
        box.setProperty("qvOverPopup", true); // drawn with a border of its own
        setAccessibleWindow(&box);            // a popup, yet one of the application's windows
    } else {
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    // Texts may carry names from the server: never read as markup.
    box.setWindowTitle(m_windowTitle);
    box.setTextFormat(Qt::PlainText);
    box.setText(m_messageText);
    box.setInformativeText(m_informativeText);
    if (auto *informative = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);

    QList<QAbstractButton *> buttons;
    for (const QString &title : std::as_const(titles))
        buttons.append(box.addButton(title, QMessageBox::AcceptRole));
    box.setDefaultButton(qobject_cast<QPushButton *>(buttons.first()));
    // The cancel button (the only one, or the last of several) answers Escape and the window's close.
    box.setEscapeButton(buttons.last());
    buttons.first()->setFocus();

    const QPixmap pixmap = iconPixmap(m_icon, box);
    if (!pixmap.isNull())
        box.setIconPixmap(pixmap);
    else
        box.setIcon(QMessageBox::Information);

    if (popup)
        placeOver(box, *popup);
    box.exec();

    int index = int(buttons.indexOf(box.clickedButton()));
    // Ended without a button (the window went away): the cancel button's answer, as for Escape.
    if (index < 0)
        index = int(buttons.size()) - 1;
    return FirstButtonReturn + index;
}

} // namespace platform
