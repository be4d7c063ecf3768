#pragma once

#include "platform/ui/WindowController.h"

// The window controller of Strayhold's main storyboard: the notice window, transparent, at level 10
// above the screen backdrops, with the notice (QVStrayholdController) as its content.
class QVMainWindow : public platform::WindowController {
public:
    static constexpr int kNoticeWindowLevel = 10;
    // The storyboard that the program starts from, and its scenes.
    static constexpr const char *kStoryboardName = "Main";
    static constexpr const char *kWindowScene = "QVMainWindow";
    static constexpr const char *kNoticeScene = "QVStrayholdController";

    // The window as the storyboard describes it: borderless, over the main screen's frame.
    void loadWindow() override;
    void windowDidLoad() override;
};
