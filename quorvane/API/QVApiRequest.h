#pragma once

#include "API/QVTypes.h"

#include <QByteArray>
#include <QUrl>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// HTTP method codes of a request.
enum QVApiRequestMethod : std::int32_t {
    QVApiRequestMethodPOST = 0,
    QVApiRequestMethodGET = 1,
    QVApiRequestMethodPUT = 2,
    QVApiRequestMethodDELETE = 3,
};

// The method name of a code: "POST", "GET", "PUT", "DELETE", else "UNSUPPORTED".
QString QVApiRequestMethodName(std::int32_t method);

// Mutable description of a request, filled by the block of QVApiRequest::build.
class QVApiRequestBuilder {
public:
    // Holds the defaults; the base URL and version come from the kept configuration.
    QVApiRequestBuilder();

    std::int32_t method() const { return m_method; }
    void setMethod(std::int32_t value) { m_method = value; }
    const QUrl &baseUrl() const { return m_baseUrl; }
    void setBaseUrl(const QUrl &value) { m_baseUrl = value; }
    const QVText &endpoint() const { return m_endpoint; }
    void setEndpoint(const QVText &value) { m_endpoint = value; }
    const std::optional<QVariantMap> &parameters() const { return m_parameters; }
    void setParameters(const std::optional<QVariantMap> &value) { m_parameters = value; }
    const QVText &version() const { return m_version; }
    void setVersion(const QVText &value) { m_version = value; }
    bool enableCaching() const { return m_enableCaching; }
    void setEnableCaching(bool value) { m_enableCaching = value; }
    bool includeToken() const { return m_includeToken; }
    void setIncludeToken(bool value) { m_includeToken = value; }
    const QVText &cacheIdentifier() const { return m_cacheIdentifier; }
    void setCacheIdentifier(const QVText &value) { m_cacheIdentifier = value; }
    const std::optional<QByteArray> &fileData() const { return m_fileData; }
    void setFileData(const std::optional<QByteArray> &value) { m_fileData = value; }
    const QVText &fileName() const { return m_fileName; }
    void setFileName(const QVText &value) { m_fileName = value; }
    const QVText &fileMimeType() const { return m_fileMimeType; }
    void setFileMimeType(const QVText &value) { m_fileMimeType = value; }

private:
    std::int32_t m_method = QVApiRequestMethodGET;
    QUrl m_baseUrl;
    QVText m_endpoint = QString();
    std::optional<QVariantMap> m_parameters;
    QVText m_version;
    bool m_enableCaching = true;
    bool m_includeToken = true;
    QVText m_cacheIdentifier;
    std::optional<QByteArray> m_fileData;
    QVText m_fileName;
    QVText m_fileMimeType;
};

// An immutable API request (only method and base URL can be set after creation).
class QVApiRequest {
public:
    using BuildBlock = std::function<void(QVApiRequestBuilder &)>;

    // Runs the block on a new builder and makes the request; raises on a GET with parameters.
    static std::shared_ptr<QVApiRequest> build(const BuildBlock &block);
    static std::shared_ptr<QVApiRequest> initWithBuilder(const QVApiRequestBuilder &builder);
    static std::shared_ptr<QVApiRequest> init();

    // Raises NSInvalidArgumentException for a GET that carries parameters (an empty dictionary too).
    void validateParameters() const;
    QString getMethodString() const;
    QString description() const;

    std::int32_t method() const { return m_method; }
    void setMethod(std::int32_t value) { m_method = value; }
    const QUrl &baseUrl() const { return m_baseUrl; }
    void setBaseUrl(const QUrl &value) { m_baseUrl = value; }
    const QVText &endpoint() const { return m_endpoint; }
    const std::optional<QVariantMap> &parameters() const { return m_parameters; }
    const QVText &version() const { return m_version; }
    bool enableCaching() const { return m_enableCaching; }
    bool includeToken() const { return m_includeToken; }
    const QString &cacheIdentifier() const { return m_cacheIdentifier; }
    const std::optional<QByteArray> &fileData() const { return m_fileData; }
    const QVText &fileName() const { return m_fileName; }
    const QVText &fileMimeType() const { return m_fileMimeType; }

    // Hash of a parameter dictionary: equal dictionaries give equal values, stable across runs; 0 for none.
    static std::uint64_t parametersHash(const std::optional<QVariantMap> &parameters);
    // A parameter dictionary as debug text, with the value of "password" masked.
    static QString describeParameters(const std::optional<QVariantMap> &parameters);

private:
    QVApiRequest() = default;

    QUrl m_baseUrl;
    std::int32_t m_method = QVApiRequestMethodGET;
    QVText m_endpoint;
    std::optional<QVariantMap> m_parameters;
    bool m_enableCaching = true;
    bool m_includeToken = true;
    QVText m_version;
    QString m_cacheIdentifier;
    std::optional<QByteArray> m_fileData;
    QVText m_fileName;
    QVText m_fileMimeType;
};
