#include "platform/foundation/Locale.h"

#include <QLocale>
#include <QSysInfo>

namespace platform::Locale {

QString currentLanguageCode()
{
    const QLocale locale;
    if (locale.language() == QLocale::C)
        return QStringLiteral("en");
    return QLocale::languageToCode(locale.language(), QLocale::ISO639Part1);
}

QStringList preferredLanguages()
{
    // Qt lists each language in several spellings ("nl-NL", "nl-Latn-NL", "nl"; "de", "de-DE"); keep the
    // user's own entries: the first spelling of each language, without added script forms.
    QStringList out;
    QStringList languagesSeen;
    for (const QString &tag : QLocale().uiLanguages()) {
        const QString t = (tag == QLatin1String("C")) ? QStringLiteral("en") : tag;
        const QStringList parts = t.split(QLatin1Char('-'));
        if (parts.size() > 2 || (parts.size() == 2 && parts.at(1).size() == 4))
            continue;
        const QString language = parts.first();
        if (languagesSeen.contains(language))
            continue;
        out.append(t);
        languagesSeen.append(language);
    }
    if (out.isEmpty())
        out.append(QStringLiteral("en"));
    return out;
}

QString operatingSystemVersionString()
{
    return QStringLiteral("Version %1 (%2 %3)")
        .arg(QSysInfo::productVersion(), QSysInfo::kernelType(), QSysInfo::kernelVersion());
}

} // namespace platform::Locale
