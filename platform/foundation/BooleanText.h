#pragma once

#include <QStringView>
#include <QVariant>

namespace platform {

// How a text counts as true. Records read from the server and Strayhold's settings take the first
// character; the typed read of user defaults takes the whole word or number.
enum class BooleanText {
    // After leading white space, an optional sign and leading zeros, the first character is
    // Y, y, T, t or a digit 1 to 9 ("yes", "True", "  +007" are true; "0.5", "x", "" are false).
    FirstCharacter,
    // The text without surrounding white space is "yes" or "true" in any case, or a number other
    // than zero ("YES", " 0.5 " are true; "yessir", "0", "" are false).
    WholeText,
};

bool booleanFromText(QStringView text, BooleanText rule);

// A stored value as a boolean: a bool as it is, a number when it is not zero (NaN counts as not
// zero), a string by the rule; anything else false.
bool booleanFromValue(const QVariant &value, BooleanText rule);

} // namespace platform
