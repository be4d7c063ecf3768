#include "Controllers/QVLoginWindowController.h"

#include "Controllers/QVLoginViewController.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/WindowLevel.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

QV_STORYBOARD_WINDOW_SCENE("QVLogin", "loginWindow", QVLoginWindowController, "loginViewController");

QVLoginWindowController::QVLoginWindowController() = default;

QVLoginWindowController::~QVLoginWindowController() = default;

void QVLoginWindowController::loadWindow()
{
    auto *window = new platform::Window;
    window->setObjectName(QStringLiteral("windowLogin"));
    window->setWindowTitle(platform::localized(QStringLiteral("title")));
    // As large as the form asks for, no larger: it grows when a long error text wraps.
    window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    windowLogin = window;
    setWindow(window);
}

void QVLoginWindowController::windowDidLoad()
{
    WindowController::windowDidLoad();
    platform::WindowLevel::setLevel(windowLogin, windowLevel);
    // Centred on the primary screen, at the size the form asks for.
    windowLogin->adjustSize();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), windowLogin->size());
        frame.moveCenter(screen->availableGeometry().center());
        windowLogin->move(frame.topLeft());
    }
}
