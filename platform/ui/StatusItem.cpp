/*
 * Presents one status item as a system tray icon where a tray is available, and otherwise as a
 * small floating button at the top right of the primary screen. updateForm() chooses the form at
 * construction and again on a timer, and making one form drops the other. Image, tool tip and
 * visibility are kept in members, so a newly made form starts with the current values. Clicks on
 * either form end in handleClick(), whose stored position later helps to anchor things to the
 * item.
 */
#include "platform/ui/StatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <cmath>

namespace platform {

namespace {

constexpr int DefaultTrayCheckMs = 3000;
constexpr int ButtonHeight = 26; // about a panel's height
constexpr int ButtonMargin = 4;  // from the screen's corner
constexpr int IconExtent = 18;   // of the image inside the button

QColor templateColour()
{
    return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
}

} // namespace

// Paints the icon's shape in one flat colour, taking only the alpha of the original. The result
// holds finished pixmaps, so it does not follow later palette changes and has to be made again.
QIcon templateIcon(const QIcon &icon, const QColor &colour)
{
    if (icon.isNull())
        return {};
    QIcon result;
    for (int extent : {16, 22, 24, 32, 48, 64, 128}) {
        const QPixmap source = icon.pixmap(QSize(extent, extent));
        if (source.isNull())
            continue;
        // The conversion ensures an alpha channel, which the composition below depends on.
        QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        // SourceIn scales the fill by the alpha already there: under an opaque white fill, a black
        // pixel of alpha 128 turns white at alpha 128, and an empty pixel stays empty.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
        // The painter has to let go of the image before it is moved from.
        painter.end();
        result.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    return result;
}

StatusItem::StatusItem(double length, QObject *parent) : QObject(parent), m_length(length)
{
    // A template follows the palette (light or dark, and any other change of its colours).
    qApp->installEventFilter(this);

    // Availability is polled because QSystemTrayIcon offers a query for it but no change signal.
    m_trayCheck = new QTimer(this);
    m_trayCheck->setInterval(DefaultTrayCheckMs);
    connect(m_trayCheck, &QTimer::timeout, this, &StatusItem::updateForm);
    m_trayCheck->start();

    auto replace = [this] {
        if (m_button)
            placeButton();
    };
    connect(qApp, &QGuiApplication::primaryScreenChanged, this, replace);
    connect(qApp, &QGuiApplication::screenAdded, this, replace);
    connect(qApp, &QGuiApplication::screenRemoved, this, replace);
    for (QScreen *s : QGuiApplication::screens())
        connect(s, &QScreen::availableGeometryChanged, this, replace);
    // The loop above reaches just the screens present now; this connects those attached later.
    connect(qApp, &QGuiApplication::screenAdded, this,
            [this, replace](QScreen *s) { connect(s, &QScreen::availableGeometryChanged, this, replace); });

    updateForm();
}

StatusItem::~StatusItem() = default;

bool StatusItem::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object sees the events of other objects too, hence the test of
    // watched. Plain images do not depend on the palette.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && m_template)
        refreshIcon();
    return QObject::eventFilter(watched, event);
}

void StatusItem::setTrayCheckInterval(int milliseconds)
{
    // Zero or less ends the polling, and the item then keeps its current form. A zero interval
    // would otherwise fire on every pass of the event loop.
    if (milliseconds <= 0) {
        m_trayCheck->stop();
        return;
    }
    m_trayCheck->start(milliseconds);
}

void StatusItem::setImage(const QIcon &image, bool isTemplate)
{
    // The original is kept beside the displayed icon, so that a template can be recoloured from
    // it.
    m_image = image;
    m_template = isTemplate;
    refreshIcon();
}

void StatusItem::setToolTip(const QString &toolTip)
{
    m_toolTip = toolTip;
    if (m_tray)
        m_tray->setToolTip(toolTip);
    if (m_button)
        m_button->setToolTip(toolTip);
}

void StatusItem::setVisible(bool visible)
{
    m_visible = visible;
    // Hiding takes effect at once, but showing waits for an image; refreshIcon() then shows the
    // tray icon from the stored flag.
    if (m_tray && (!visible || !m_displayed.isNull()))
        m_tray->setVisible(visible);
    if (m_button)
        m_button->setVisible(visible);
}

void StatusItem::refreshIcon()
{
    m_displayed = m_template ? templateIcon(m_image, templateColour()) : m_image;
    if (m_tray) {
        m_tray->setIcon(m_displayed);
        if (m_visible && !m_displayed.isNull())
            m_tray->show(); // a tray icon shows only once it has an image
    }
    if (m_button) {
        m_button->setIcon(m_displayed);
        // The width can depend on the image, and placeButton() aligns by the right edge, so the
        // resize comes first.
        m_button->resize(buttonSize());
        placeButton();
    }
}

void StatusItem::updateForm()
{
    // Nothing is rebuilt while the fitting form already exists, so the timer can call this
    // repeatedly.
    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    if (trayAvailable && !m_tray)
        useTray();
    else if (!trayAvailable && !m_button)
        useButton();
}

void StatusItem::useTray()
{
    m_button.reset();
    m_form = Form::Tray;
    m_tray = std::make_unique<QSystemTrayIcon>(m_displayed);
    m_tray->setToolTip(m_toolTip);
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click; double, middle and context activations are ignored. The
        // signal carries no position, so the pointer's is used.
        if (reason == QSystemTrayIcon::Trigger)
            handleClick(QCursor::pos());
    });
    if (!m_displayed.isNull())
        m_tray->setVisible(m_visible);
}

void StatusItem::useButton()
{
    m_tray.reset();
    m_form = Form::Button;
    m_button = std::make_unique<QToolButton>();
    m_button->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus);
    m_button->setAttribute(Qt::WA_ShowWithoutActivating);
    m_button->setWindowTitle(QApplication::applicationDisplayName());
    m_button->setAutoRaise(true);
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->setIconSize(QSize(IconExtent, IconExtent));
    m_button->setIcon(m_displayed);
    m_button->setToolTip(m_toolTip);
    connect(m_button.get(), &QToolButton::clicked, this, [this] {
        // The button's own rectangle is known, so the click position is its centre.
        handleClick(m_button->frameGeometry().center());
    });
    // Size and place are set before the button is shown, so it does not first appear elsewhere.
    m_button->resize(buttonSize());
    placeButton();
    m_button->setVisible(m_visible);
}

// A length of zero or more is rounded and kept at 1 or above: 25.5 gives 26, and 0.4 gives 1. With
// VariableLength, an image drawn 36 wide at height 18 gives 36 + 8 = 44. In the remaining cases
// the button is square.
QSize StatusItem::buttonSize() const
{
    int width = ButtonHeight;
    if (m_length >= 0) {
        width = qMax(1, int(std::lround(m_length)));
    } else if (m_length == VariableLength && !m_image.isNull()) {
        const QSize own = m_image.actualSize(QSize(IconExtent * 8, IconExtent));
        if (!own.isEmpty())
            width = qMax(ButtonHeight, own.width() + (ButtonHeight - IconExtent));
    }
    return QSize(width, ButtonHeight);
}

void StatusItem::placeButton()
{
    if (!m_button)
        return;
    const QScreen *primary = QGuiApplication::primaryScreen();
    // There may be no screen for a while; the button then stays put until a screen signal calls
    // this again.
    if (!primary)
        return;
    const QRect avail = primary->availableGeometry();
    const QSize size = m_button->size();
    // QRect::right() is the last column inside, hence the + 1. With right() at 1919 and a width of
    // 26, x is 1890; the button ends at column 1915 and leaves 4 free.
    m_button->move(avail.right() - ButtonMargin - size.width() + 1, avail.top() + ButtonMargin);
}

void StatusItem::handleClick(const QPoint &pointer)
{
    // Stored before anyone is told, so that a handler calling anchorRect() or screen() gets this
    // click. The signal goes out before the action runs.
    m_lastClick = pointer;
    m_hasLastClick = true;
    emit clicked();
    if (m_action)
        m_action(*this);
}

void StatusItem::performClick()
{
    if (m_button)
        handleClick(m_button->frameGeometry().center());
    else
        handleClick(QCursor::pos());
}

QWidget *StatusItem::buttonWindow() const
{
    return m_button.get();
}

QRect StatusItem::geometry() const
{
    if (m_tray)
        return m_tray->geometry();
    if (m_button)
        return m_button->frameGeometry();
    return {};
}

// The tray may report an empty geometry. The fallback is a 1 by 1 rectangle at the last click, or
// at the pointer before any click, so the result is not empty.
QRect StatusItem::anchorRect() const
{
    const QRect rect = geometry();
    if (!rect.isEmpty())
        return rect;
    return QRect(m_hasLastClick ? m_lastClick : QCursor::pos(), QSize(1, 1));
}

QScreen *StatusItem::screen() const
{
    const QRect anchor = anchorRect();
    // screenAt() gives null for a point outside all screens.
    if (QScreen *s = QGuiApplication::screenAt(anchor.center()))
        return s;
    return QGuiApplication::primaryScreen();
}

} // namespace platform
