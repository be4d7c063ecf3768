#include "Entities/Document/QVDocument.h"

#include "API/Entities/QVJsonConversion.h"
#include "platform/system/Applications.h"

std::shared_ptr<QVDocument> QVDocument::initWithDictionary(const QJsonObject &dictionary)
{
    auto document = std::make_shared<QVDocument>(Private());
    const QJsonObject media = dictionary.value(QStringLiteral("media")).toObject();
    // 32-bit field: the integer value's low 32 bits.
    document->m_documentId = qint32(QVJson::integerValue(dictionary.value(QStringLiteral("id"))));
    document->m_documentIdentifier = dictionary.value(QStringLiteral("bundle"));
    document->m_isBusy = QVJson::boolValue(dictionary.value(QStringLiteral("isBusy")));
    document->m_status = QVJson::boolValue(dictionary.value(QStringLiteral("isInstalled"))) ? QVCatalogStatusInstalled : QVCatalogStatusAvailable;
    document->m_documentBundleId = media.value(QStringLiteral("bundleId"));
    document->m_documentAdamId = media.value(QStringLiteral("adamId"));
    document->m_documentName = media.value(QStringLiteral("name"));
    document->m_documentCurrentVersion = media.value(QStringLiteral("version"));
    document->m_documentInstalledVersion = document->m_documentCurrentVersion;
    document->m_documentPlatform = media.value(QStringLiteral("platform"));
    document->m_documentUrl = media.value(QStringLiteral("url"));
    document->m_documentDescription = media.value(QStringLiteral("description"));
    document->m_icon = QVJson::urlValue(media.value(QStringLiteral("icon")));
    document->m_isBook = QVJson::boolValue(media.value(QStringLiteral("isBook")));
    document->m_supportsiBooks = QVJson::boolValue(media.value(QStringLiteral("supportsiBooks")));
    return document;
}

std::shared_ptr<QVDocument> QVDocument::initWithDictionary(const QJsonValue &dictionary)
{
    return initWithDictionary(dictionary.toObject());
}

QString QVDocument::getFileName() const
{
    QString name = QVJson::displayText(m_documentName);
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    const QUrl url = QVJson::urlValue(m_documentUrl);
    // An invalid URL gives an empty extension, and the name then ends in a bare dot.
    const QString extension = url.isValid() ? platform::pathExtension(url.path(QUrl::FullyDecoded)) : QString();
    const QString joined = name + QLatin1Char('.') + extension;
    // The text after the last "/": the name never reaches outside the folder it is saved in.
    return joined.mid(joined.lastIndexOf(QLatin1Char('/')) + 1);
}

QUrl QVDocument::getiBooksUrl() const
{
    // Undefined and null both count as no adam id; an empty string counts as one, so the bundle id
    // is not used then.
    const bool hasAdamId = !m_documentAdamId.isUndefined() && !m_documentAdamId.isNull();
    const QJsonValue &id = hasAdamId ? m_documentAdamId : m_documentBundleId;
    if (id.isUndefined() || id.isNull())
        return QUrl();
    const QString text = QVJson::displayText(id);
    // Encodes "/", "?" and "#" too: "a/b" becomes "a%2Fb" and stays one segment.
    const QByteArray segment = QUrl::toPercentEncoding(text);
    return QUrl(QStringLiteral("ibooks://assetid/") + QString::fromLatin1(segment), QUrl::StrictMode);
}
