#pragma once

#include "Helpers/QVMediaHelper.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <memory>

// A document or book of the catalog: one element of the documents list. Text fields keep their JSON
// value as it came (undefined = nothing, null = the null marker).
class QVDocument : public std::enable_shared_from_this<QVDocument> {
    struct Private {
        explicit Private() = default;
    };

public:
    // Never fails: a value that is no object counts as an empty item.
    static std::shared_ptr<QVDocument> initWithDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVDocument> initWithDictionary(const QJsonValue &dictionary);

    explicit QVDocument(Private) {}

    // The local file name: documentName with spaces as "_", ".", and the extension of documentUrl's path;
    // only the text after the last "/" of that ("Year Plan 2020" with ".../plan.pdf?x=1" gives
    // "Year_Plan_2020.pdf").
    QString getFileName() const;
    // "ibooks://assetid/<id>" with documentAdamId, or documentBundleId when there is no adam id; the id is
    // one path segment (characters that would change the link are percent-encoded). No URL when neither
    // id is there.
    QUrl getiBooksUrl() const;
    // A book that the book reader does not take.
    bool needsToInstallLocally() const { return m_isBook && !m_supportsiBooks; }

    qint32 documentId() const { return m_documentId; }
    const QJsonValue &documentIdentifier() const { return m_documentIdentifier; }
    const QJsonValue &documentBundleId() const { return m_documentBundleId; }
    const QJsonValue &documentName() const { return m_documentName; }
    const QJsonValue &documentDescription() const { return m_documentDescription; }
    const QJsonValue &documentAdamId() const { return m_documentAdamId; }
    const QJsonValue &documentCurrentVersion() const { return m_documentCurrentVersion; }
    const QJsonValue &documentInstalledVersion() const { return m_documentInstalledVersion; }
    const QJsonValue &documentPlatform() const { return m_documentPlatform; }
    const QJsonValue &documentUrl() const { return m_documentUrl; }
    void setDocumentUrl(const QJsonValue &value) { m_documentUrl = value; }
    const QUrl &icon() const { return m_icon; } // empty when there is none
    void setIcon(const QUrl &value) { m_icon = value; }
    bool isBusy() const { return m_isBusy; }
    void setIsBusy(bool value) { m_isBusy = value; }
    bool isBook() const { return m_isBook; }
    void setIsBook(bool value) { m_isBook = value; }
    bool supportsiBooks() const { return m_supportsiBooks; }
    void setSupportsiBooks(bool value) { m_supportsiBooks = value; }
    qint64 status() const { return m_status; }
    void setStatus(qint64 value) { m_status = value; }

private:
    qint32 m_documentId = 0;
    QJsonValue m_documentIdentifier{QJsonValue::Undefined};
    QJsonValue m_documentBundleId{QJsonValue::Undefined};
    QJsonValue m_documentName{QJsonValue::Undefined};
    QJsonValue m_documentDescription{QJsonValue::Undefined};
    QJsonValue m_documentAdamId{QJsonValue::Undefined};
    QJsonValue m_documentCurrentVersion{QJsonValue::Undefined};
    QJsonValue m_documentInstalledVersion{QJsonValue::Undefined};
    QJsonValue m_documentPlatform{QJsonValue::Undefined};
    QJsonValue m_documentUrl{QJsonValue::Undefined};
    QUrl m_icon;
    bool m_isBusy = false;
    bool m_isBook = false;
    bool m_supportsiBooks = false;
    qint64 m_status = QVCatalogStatusAvailable;
};
