/*
 * Turns a user id into an avatar colour in two pure steps, first reducing the id to a small value
 * and then looking that value up, so the same id gives the same colour each time.
 */
#include "Helpers/QVAvatarBackgroundHelper.h"

namespace {

QColor rgb(int red, int green, int blue)
{
    return QColor::fromRgbF(float(red / 255.0), float(green / 255.0), float(blue / 255.0), 1.0f);
}

} // namespace

QColor QVAvatarBackgroundHelper::colorFromId(qint32 userId) const
{
    qint32 value = userId % 7; // truncating: -3 % 7 is -3
    // Ids 14, 8 and 9 leave 0, 1 and 2 and all end at 2; id -3 becomes -2, which takes the default
    // colour.
    if (value == 0)
        value = 2;
    else if (value < 2)
        value += 1;
    return colorFromValue(value);
}

QColor QVAvatarBackgroundHelper::colorFromValue(qint32 value) const
{
    switch (value) {
    case 2:
        return rgb(245, 129, 184);
    case 3:
        return rgb(106, 236, 244);
    case 4:
        return rgb(173, 167, 252);
    case 5:
        return rgb(255, 186, 109);
    case 6:
        return rgb(243, 211, 111);
    case 7:
        return rgb(57, 196, 214);
    case 8:
        return rgb(241, 129, 116);
    case 9:
        return rgb(158, 222, 146);
    default:
        return rgb(255, 186, 109);
    }
}
