#pragma once

// Gives the offscreen platform a fixed set of screens (its JSON configuration), for tests that place
// windows on several screens. Call before the application object is made; does nothing when the
// test runs on another platform.
#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

namespace uitest {

inline bool configureOffscreenScreens(const QList<QRect> &screens)
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("offscreen"))
        return false;
    QJsonArray list;
    int n = 0;
    for (const QRect &r : screens) {
        list.append(QJsonObject{{"name", QStringLiteral("screen%1").arg(++n)},
                                {"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()},
                                {"logicalDpi", 96}, {"logicalBaseDpi", 96}, {"dpr", 1}});
    }
    const QJsonObject config{{"synchronousWindowSystemEvents", false}, {"windowFrameMargins", false}, {"screens", list}};
    static QTemporaryDir dir; // lives as long as the process
    if (!dir.isValid())
        return false;
    const QString path = dir.filePath(QStringLiteral("screens.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(config).toJson());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
    return true;
}

} // namespace uitest
