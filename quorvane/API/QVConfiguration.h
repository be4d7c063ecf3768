#pragma once

#include "API/QVTypes.h"

#include <functional>
#include <memory>
#include <optional>

// Default API base URL (a build setting) and API version.
extern const QString QVDefaultApiUrl;
extern const QString QVDefaultApiVersion;

// The API base URL override "apiUrl", set in the standard user defaults from outside the program:
// the stored string when the key holds one (an empty one too), else nothing. Read by the launch
// configuration and by each new client manager of QVAPI; nothing else reads the key.
std::optional<QString> QVStoredApiUrl();

// What the filling block of a configuration sees.
class QVMutableConfiguration {
public:
    virtual ~QVMutableConfiguration() = default;

    virtual QVText appName() const = 0;
    virtual void setAppName(const QVText &value) = 0;
    virtual QVText bundleId() const = 0;
    virtual void setBundleId(const QVText &value) = 0;
    virtual QVText baseUrl() const = 0;
    virtual void setBaseUrl(const QVText &value) = 0;
    virtual QVText apiCompanyId() const = 0;
    virtual void setApiCompanyId(const QVText &value) = 0;
    virtual QVText apiKey() const = 0;
    virtual void setApiKey(const QVText &value) = 0;
    virtual QVText apiVersion() const = 0;
    virtual void setApiVersion(const QVText &value) = 0;
    virtual QVText apiAppIdentifier() const = 0;
    virtual void setApiAppIdentifier(const QVText &value) = 0;
    virtual bool *enableDebug() const = 0;
    virtual void setEnableDebug(bool *value) = 0;
};

// The process-wide settings of the API client. Stays mutable after it is handed to QVFoundation.
class QVConfiguration final : public QVMutableConfiguration {
public:
    using Block = std::function<void(QVMutableConfiguration &)>;

    static std::shared_ptr<QVConfiguration> configurationWithBlock(const Block &block);
    static std::shared_ptr<QVConfiguration> initWithBlock(const Block &block);
    static std::shared_ptr<QVConfiguration> initEmpty();

    // Not part of QVMutableConfiguration, so a filling block sees no setter for it; it is set on
    // the configuration itself and starts as false.
    bool isDebugEnabled() const { return m_isDebugEnabled; }
    void setIsDebugEnabled(bool value) { m_isDebugEnabled = value; }

    QVText appName() const override { return m_appName; }
    void setAppName(const QVText &value) override { m_appName = value; }
    QVText bundleId() const override { return m_bundleId; }
    void setBundleId(const QVText &value) override { m_bundleId = value; }
    QVText baseUrl() const override { return m_baseUrl; }
    void setBaseUrl(const QVText &value) override { m_baseUrl = value; }
    QVText apiCompanyId() const override { return m_apiCompanyId; }
    void setApiCompanyId(const QVText &value) override { m_apiCompanyId = value; }
    QVText apiKey() const override { return m_apiKey; }
    void setApiKey(const QVText &value) override { m_apiKey = value; }
    QVText apiVersion() const override { return m_apiVersion; }
    void setApiVersion(const QVText &value) override { m_apiVersion = value; }
    QVText apiAppIdentifier() const override { return m_apiAppIdentifier; }
    void setApiAppIdentifier(const QVText &value) override { m_apiAppIdentifier = value; }
    bool *enableDebug() const override { return m_enableDebug; }
    void setEnableDebug(bool *value) override { m_enableDebug = value; }

    QString description() const;

private:
    // Private, so objects come from the factories and start out shared; std::make_shared could not
    // reach it, hence the plain new in initEmpty.
    QVConfiguration() = default;

    bool m_isDebugEnabled = false;
    bool *m_enableDebug = nullptr;
    QVText m_appName;
    // QVTokenStore asks the bundle itself for its keychain service name, so changing this value
    // does not move stored secrets.
    QVText m_bundleId;
    QVText m_baseUrl;
    QVText m_apiCompanyId;
    // Once set, even to an empty text, description() shows the mask; "(null)" appears only for
    // nothing.
    QVText m_apiKey;
    // The session request of QVSessionManager sets version "3" itself, so a different value here
    // does not reach it.
    QVText m_apiVersion;
    // Handed out by QVFoundation::getApiProductIdentifier; the session endpoint ends with it,
    // percent-encoded.
    QVText m_apiAppIdentifier;
};
