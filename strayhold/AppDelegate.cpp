/*
 * Covers the listed screens with dark backdrop windows at launch, then hides the other
 * applications and applies the presentation options that restrict the desktop. All the work
 * happens once, in applicationDidFinishLaunching(); termination adds nothing of its own.
 */
#include "AppDelegate.h"

#include "platform/ui/PresentationOptions.h"
#include "platform/ui/ScreenWindows.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/WindowLevel.h"

using platform::PresentationOptions;
using platform::VisualEffectView;

// Ties the constant in the class to the named options: if either side changes alone, the build
// stops here.
static_assert(AppDelegate::kPresentationOptions
              == (PresentationOptions::HideDock | PresentationOptions::HideMenuBar
                  | PresentationOptions::DisableProcessSwitching | PresentationOptions::DisableForceQuit
                  | PresentationOptions::DisableSessionTermination));

void AppDelegate::applicationDidFinishLaunching()
{
    PresentationOptions::disableRelaunchOnLogin();

    // The backdrops belong to the application from here on (it deletes them when the loop ends).
    for (QScreen *screen : platform::ScreenWindow::screens()) {
        // Each screen gets its own effect view, as a view can be the content of only one window.
        auto *effect = new VisualEffectView;
        effect->setBlendingMode(VisualEffectView::BlendingMode::BehindWindow);
        effect->setMaterial(VisualEffectView::Material::Dark);
        effect->setState(VisualEffectView::State::Active);

        auto *backdrop = new platform::ScreenWindow(screen);
        PresentationOptions::setCanBecomeVisibleWithoutLogin(backdrop, true);
        backdrop->setBackgroundColor(Qt::white);
        backdrop->setContentView(effect);
        // The level is set before the window is ordered front, so it already has it when it
        // appears.
        platform::WindowLevel::setLevel(backdrop, kBackdropWindowLevel);
        platform::WindowLevel::orderFrontRegardless(backdrop);
    }

    PresentationOptions::hideOtherApplications();
    PresentationOptions::setPresentationOptions(kPresentationOptions);
}

void AppDelegate::applicationWillTerminate() {}
