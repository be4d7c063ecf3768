/*
 * Builds a borderless window over one screen and keeps a single content view stretched across it.
 * Flags and initial geometry are set once in the constructor; later size changes reach the content
 * through resizeEvent(). The screen and the content view are held in QPointer members, which read
 * as null once the object is destroyed elsewhere.
 */
#include "platform/ui/ScreenWindows.h"

#include "platform/ui/XcbSupport.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>

namespace platform {

ScreenWindow::ScreenWindow(QScreen *screen) : QWidget(nullptr), m_screen(screen)
{
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint
                            | Qt::WindowDoesNotAcceptFocus;
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (x11)
        flags |= Qt::X11BypassWindowManagerHint;
    setWindowFlags(flags);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("screenWindow"));
    if (screen) {
        setScreen(screen);
        // The frame, not the available area: the window lies over the panels.
        setGeometry(screen->geometry());
        if (!x11)
            setWindowState(Qt::WindowFullScreen);
    }
    // The window has no parent to delete it. Because deleteLater() ends in a delete, it must be
    // created on the heap.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &QObject::deleteLater);
}

QList<QScreen *> ScreenWindow::screens()
{
    QList<QScreen *> list = QGuiApplication::screens();
    // An index of 0 needs no move and -1 means the primary screen is not listed, so both leave the
    // list alone.
    if (QScreen *primary = QGuiApplication::primaryScreen(); primary && list.indexOf(primary) > 0) {
        list.removeAll(primary);
        list.prepend(primary);
    }
    return list;
}

void ScreenWindow::setContentView(QWidget *view)
{
    if (m_contentView == view)
        return;
    if (m_contentView)
        m_contentView->deleteLater();
    m_contentView = view;
    if (view) {
        view->setParent(this);
        view->setGeometry(rect());
        // Setting a parent hides a widget, so the view has to be shown explicitly.
        view->show();
    }
}

void ScreenWindow::setBackgroundColor(const QColor &color)
{
    m_background = color;
    update();
}

void ScreenWindow::paintEvent(QPaintEvent *event)
{
    if (m_contentView && m_contentView->isVisible() && m_contentView->geometry().contains(event->rect()))
        return;
    QPainter painter(this);
    // Source mode replaces the pixels together with their alpha; blending a transparent colour
    // over them would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), m_background);
}

void ScreenWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_contentView)
        m_contentView->setGeometry(rect());
}

} // namespace platform
