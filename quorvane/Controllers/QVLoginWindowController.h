#pragma once

#include "platform/ui/WindowController.h"

#include <QPointer>

// The login window (storyboard "QVLogin", scene "loginWindow"), whose content is the sign-in form. It sits
// one level above normal windows.
class QVLoginWindowController : public platform::WindowController {
public:
    static constexpr int windowLevel = 1;

    QVLoginWindowController();
    ~QVLoginWindowController() override;

    void loadWindow() override;
    void windowDidLoad() override;

    // Outlet: the window itself.
    QPointer<platform::Window> windowLogin;
};
