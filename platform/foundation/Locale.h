#pragma once

#include <QString>
#include <QStringList>

namespace platform::Locale {

// Language code of the current locale ("en", "nl"). The C locale counts as English.
QString currentLanguageCode();
// The user's preferred languages in order, as BCP 47 tags ("nl-NL", "en").
QStringList preferredLanguages();
// The operating system's version text.
QString operatingSystemVersionString();

} // namespace platform::Locale
