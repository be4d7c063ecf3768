#pragma once

#include <QColor>

namespace platform {

// A colour from red, green, blue and alpha components from 0 to 1 (clamped).
QColor colorWithRed(double red, double green, double blue, double alpha);

// The platform's standard red: pure red, opaque.
QColor redColor();

} // namespace platform
