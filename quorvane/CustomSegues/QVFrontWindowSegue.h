#pragma once

#include "platform/ui/Segue.h"

#include <memory>

namespace platform {
class WindowController;
}

// Shows the destination window controller's window, unless a window that a segue of this class with the same
// identifier showed is still open: that one is brought to the front instead and the new destination is
// dropped. So a segue performed again and again (at every user-defaults change) keeps one window on screen.
// Registered as the storyboard segue class "QVFrontWindowSegue". Main thread only.
class QVFrontWindowSegue : public platform::Segue {
public:
    using platform::Segue::Segue;

    // The destination must be a window controller; otherwise the segue is logged and does nothing.
    void perform() override;

    // The window controller that the segue with this identifier showed, while its window is open.
    static std::shared_ptr<platform::WindowController> openWindowController(const QString &identifier);
};
