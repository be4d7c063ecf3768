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
    QStringList out;
    for (const QString &tag : QLocale().uiLanguages()) {
        const QString t = (tag == QLatin1String("C")) ? QStringLiteral("en") : tag;
        if (!out.contains(t))
            out.append(t);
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
