#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>

// A desktop picture offered by the catalog: one element of the wallpapers list. Text fields keep their
// JSON value as it came (undefined = nothing, null = the null marker). Changed on the main thread only.
class QVWallpaper : public std::enable_shared_from_this<QVWallpaper> {
    struct Private {
        explicit Private() = default;
    };

public:
    // "id", "name" and "url" (the last into both url and icon); other keys are ignored. Never fails: a value
    // that is no object counts as an empty item.
    static std::shared_ptr<QVWallpaper> initWithDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVWallpaper> initWithDictionary(const QJsonValue &dictionary);

    explicit QVWallpaper(Private) {}

    // "<name>.<extension>", the extension taken from the whole text of url (so a query behind the file name
    // stays part of it: ".../beach.jpg?v=3" gives "jpg?v=3"); empty when url is no URL.
    QString getFileName() const;

    qint32 documentId() const { return m_documentId; } // never filled
    const QJsonValue &identifier() const { return m_identifier; }
    const QJsonValue &name() const { return m_name; }
    const QString &currentVersion() const { return m_currentVersion; }     // always empty
    const QString &installedVersion() const { return m_installedVersion; } // always empty
    const QJsonValue &url() const { return m_url; }
    void setUrl(const QJsonValue &value) { m_url = value; }
    const QJsonValue &icon() const { return m_icon; }
    void setIcon(const QJsonValue &value) { m_icon = value; }
    bool isBusy() const { return m_isBusy; }
    void setIsBusy(bool value) { m_isBusy = value; }
    qint64 status() const { return m_status; }
    void setStatus(qint64 value) { m_status = value; }

private:
    qint32 m_documentId = 0;
    QJsonValue m_identifier{QJsonValue::Undefined};
    QJsonValue m_name{QJsonValue::Undefined};
    QString m_currentVersion = QString(QLatin1String(""));
    QString m_installedVersion = QString(QLatin1String(""));
    QJsonValue m_url{QJsonValue::Undefined};
    QJsonValue m_icon{QJsonValue::Undefined};
    bool m_isBusy = false;
    qint64 m_status = 0;
};
