/*
 * Fills a wallpaper record from three catalog keys and forms its file name on demand from the
 * current name and url.
 */
#include "Entities/Wallpaper/QVWallpaper.h"

#include "API/Entities/QVJsonConversion.h"

#include <QUrl>

namespace {

// The extension of the text's last path component (trailing "/" ignored): what follows its last ".",
// unless that dot starts the component.
QString pathExtension(QString text)
{
    // Stops at one character, so a text of only slashes ends as "/", which has an empty last
    // component.
    while (text.size() > 1 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
    const QString last = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // Covers both no dot (-1) and a leading dot (0): ".hidden" gives empty text, "a.tar.gz" gives
    // "gz".
    return dot <= 0 ? QString(QLatin1String("")) : last.mid(dot + 1);
}

} // namespace

std::shared_ptr<QVWallpaper> QVWallpaper::initWithDictionary(const QJsonObject &dictionary)
{
    auto wallpaper = std::make_shared<QVWallpaper>(Private());
    wallpaper->m_identifier = dictionary.value(QStringLiteral("id"));
    wallpaper->m_name = dictionary.value(QStringLiteral("name"));
    wallpaper->m_url = dictionary.value(QStringLiteral("url"));
    // The icon starts as a copy; a later setUrl() leaves it unchanged.
    wallpaper->m_icon = wallpaper->m_url;
    return wallpaper;
}

std::shared_ptr<QVWallpaper> QVWallpaper::initWithDictionary(const QJsonValue &dictionary)
{
    return initWithDictionary(dictionary.isObject() ? dictionary.toObject() : QJsonObject());
}

QString QVWallpaper::getFileName() const
{
    QString extension = QString(QLatin1String(""));
    if (m_url.isString() && !QVJson::urlValue(m_url).isEmpty())
        extension = pathExtension(m_url.toString());
    // Both arguments are filled in one pass, so a "%2" inside the name stays as it is.
    return QStringLiteral("%1.%2").arg(QVJson::debugText(m_name), extension);
}
