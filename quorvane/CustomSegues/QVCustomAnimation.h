#pragma once

#include "platform/ui/ViewController.h"

#include <QColor>

class QPropertyAnimation;
class QWidget;

// Shows a presented view controller inside the presenting controller's view: the presented view is
// laid over it 65 points to the right and 89 points down, on white, and faded in over 0.5 s; on
// dismissal it fades out over 0.5 s and is taken out of the presenting view once the fade has ended.
// The presenting view clips it, so what runs past its right and bottom edges is not shown.
// A new animator per presentation. Main thread only.
class QVCustomAnimation : public platform::PresentationAnimator {
public:
    // Offsets of the presented view's frame from the presenting view's, in unflipped terms.
    static constexpr int kOffsetX = 65;
    static constexpr int kOffsetY = -89;
    static constexpr int kFadeDurationMs = 500;
    static inline const QColor kBackgroundColour = QColor(Qt::white);

    void animatePresentationOfViewController(const std::shared_ptr<platform::ViewController> &viewController,
                                             const std::shared_ptr<platform::ViewController> &fromViewController) override;
    // The presenting controller is not used. The presented controller is kept until the fade-out has
    // ended, so that its view can still be seen while it fades.
    void animateDismissalOfViewController(const std::shared_ptr<platform::ViewController> &viewController,
                                          const std::shared_ptr<platform::ViewController> &fromViewController) override;

    // The fade running on a view now, or null.
    static QPropertyAnimation *runningFade(const QWidget *view);
    // A view's alpha as the fades set it (1 when no fade has touched it).
    static double alphaValue(const QWidget *view);
};
