#pragma once

#include "Helpers/QVMediaHelper.h"

#include <QJsonObject>
#include <QJsonValue>
#include <memory>

// A configuration profile of the catalog: one element of the profiles list. Text fields keep their JSON
// value as it came (undefined = nothing, null = the null marker).
class QVProfile : public std::enable_shared_from_this<QVProfile> {
    struct Private {
        explicit Private() = default;
    };

public:
    // Never fails: a value that is no object counts as an empty item.
    static std::shared_ptr<QVProfile> initWithDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVProfile> initWithDictionary(const QJsonValue &dictionary);

    explicit QVProfile(Private) {}

    qint32 profileId() const { return m_profileId; }
    const QJsonValue &profileIdentifier() const { return m_profileIdentifier; }
    const QJsonValue &profileName() const { return m_profileName; }
    const QJsonValue &profileDescription() const { return m_profileDescription; }
    const QJsonValue &profileCurrentVersion() const { return m_profileCurrentVersion; }
    const QJsonValue &profileInstalledVersion() const { return m_profileInstalledVersion; }
    const QJsonValue &profilePlatform() const { return m_profilePlatform; }
    bool isBusy() const { return m_isBusy; }
    void setIsBusy(bool value) { m_isBusy = value; }
    qint64 status() const { return m_status; }
    void setStatus(qint64 value) { m_status = value; }

private:
    qint32 m_profileId = 0;
    QJsonValue m_profileIdentifier{QJsonValue::Undefined};
    QJsonValue m_profileName{QJsonValue::Undefined};
    QJsonValue m_profileDescription{QJsonValue::Undefined};
    QJsonValue m_profileCurrentVersion{QJsonValue::Undefined};
    QJsonValue m_profileInstalledVersion{QJsonValue::Undefined};
    QJsonValue m_profilePlatform{QJsonValue::Undefined};
    bool m_isBusy = false;
    qint64 m_status = QVCatalogStatusAvailable;
};
