#pragma once

#include "platform/ui/Application.h"

// Strayhold's launch: every screen present now gets a dark backdrop below the notice, the other
// programs are hidden and the presentation options keep the user in the notice.
class AppDelegate : public platform::ApplicationDelegate {
public:
    static constexpr int kBackdropWindowLevel = 2;
    // Hide the dock (2) and the menu bar (8); no process switching (32), force quit (64) or session
    // termination (128).
    static constexpr quint32 kPresentationOptions = 234;

    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
};
