#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace platform {

// A frameless top-level window over the whole frame of one screen, panels included, for backdrops.
// On X11 it bypasses the window manager (override-redirect), so that no panel, strut or window
// manager rule can move, shrink, decorate or cover it, and its place in the stack is the one our
// window levels give it; elsewhere it asks for the full-screen state on its screen. It is
// translucent, so a VisualEffectView as content shows what lies behind it, and it takes no focus.
//
// It covers the screen it was made for, with that screen's geometry at the time; screens attached
// later are not covered and nothing follows changes of the screen layout. The window belongs to the
// application: it is deleted when the event loop ends, so the code that shows it need not keep it.
class ScreenWindow : public QWidget {
    Q_OBJECT
public:
    explicit ScreenWindow(QScreen *screen);

    // The platform's screen list now, the main (primary) screen first.
    static QList<QScreen *> screens();

    QScreen *coveredScreen() const { return m_screen; }

    // The view that fills the window; the window takes ownership.
    QWidget *contentView() const { return m_contentView; }
    void setContentView(QWidget *view);

    // Painted only where no content view covers the window.
    QColor backgroundColor() const { return m_background; }
    void setBackgroundColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QPointer<QScreen> m_screen;
    QPointer<QWidget> m_contentView;
    QColor m_background = Qt::transparent;
};

} // namespace platform
