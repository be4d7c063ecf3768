#pragma once

#include <QColor>
#include <QtGlobal>

// The background colour of the user's avatar, chosen by the user id from a small palette. No state.
class QVAvatarBackgroundHelper {
public:
    QVAvatarBackgroundHelper() = default;

    // The id's remainder modulo 7 (its sign follows the id); 0 becomes 2 and any other value below 2
    // becomes value + 1; then the palette's colour of that value.
    QColor colorFromId(qint32 userId) const;
    // The palette: values 2 to 9 have their own colour, any other value that of 5.
    QColor colorFromValue(qint32 value) const;
};
