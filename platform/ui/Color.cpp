/*
 * Turns floating-point components into QColor values, limiting each to 0 to 1 first.
 */
#include "platform/ui/Color.h"

namespace platform {

QColor colorWithRed(double red, double green, double blue, double alpha)
{
    // NaN fails both comparisons and becomes 0; 1.7 becomes 1.
    const auto clamped = [](double value) { return float(value > 1.0 ? 1.0 : (value >= 0.0 ? value : 0.0)); };
    return QColor::fromRgbF(clamped(red), clamped(green), clamped(blue), clamped(alpha));
}

QColor redColor()
{
    return QColor::fromRgbF(1.0f, 0.0f, 0.0f, 1.0f);
}

} // namespace platform
