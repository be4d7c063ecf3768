#include "Entities/Wallpaper/QVWallpaper.h"

#include "API/Entities/QVJsonConversion.h"
#include "platform/system/Applications.h"

#include <QUrl>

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
    // The extension of the whole text's last path component, trailing "/" ignored.
    QString extension = QString(QLatin1String(""));
    if (m_url.isString() && !QVJson::urlValue(m_url).isEmpty())
        extension = platform::pathExtension(m_url.toString());
    return QStringLiteral("%1.%2").arg(QVJson::debugText(m_name), extension);
}
