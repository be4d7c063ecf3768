#include "QVMainWindow.h"

#include "QVStrayholdController.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/PresentationOptions.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/WindowLevel.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

QV_STORYBOARD_WINDOW_SCENE("Main", "QVMainWindow", QVMainWindow, "QVStrayholdController");
QV_STORYBOARD_SCENE("Main", "QVStrayholdController", QVStrayholdController);
QV_STORYBOARD_INITIAL_SCENE("Main", "QVMainWindow");

namespace {

// The notice cannot be closed: a close request (the window manager's close keys or button, another
// client asking) is refused. Strayhold ends only through its settings or the Quit control.
class NoticeWindow : public platform::Window {
protected:
    void closeEvent(QCloseEvent *event) override { event->ignore(); }
};

} // namespace

void QVMainWindow::loadWindow()
{
    auto *window = new NoticeWindow;
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    window->setWindowTitle(platform::Bundle::main().infoValue(QStringLiteral("CFBundleName")).toString());
    if (const QScreen *mainScreen = QGuiApplication::primaryScreen())
        window->setGeometry(mainScreen->geometry());
    setWindow(window);
}

void QVMainWindow::windowDidLoad()
{
    WindowController::windowDidLoad();

    platform::Window *notice = window();
    platform::PresentationOptions::setCanBecomeVisibleWithoutLogin(notice, true);
    // Not opaque, clear background: only the notice's texts and control are drawn over the backdrops.
    notice->setAttribute(Qt::WA_TranslucentBackground);
    notice->setAutoFillBackground(false);
    notice->setLevel(kNoticeWindowLevel);
    platform::WindowLevel::orderFrontRegardless(notice);
}
