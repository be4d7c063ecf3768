#pragma once

#include "platform/ui/Segue.h"

// Opens the destination inside the source's view rather than in a window of its own: the source
// controller presents it with a new QVCustomAnimation. Registered as the storyboard segue class
// "QVNoWindowSegue".
class QVNoWindowSegue : public platform::Segue {
public:
    using platform::Segue::Segue;

    // Both ends must be view controllers; otherwise the segue is logged and does nothing.
    void perform() override;
};
