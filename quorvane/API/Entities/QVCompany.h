#pragma once

#include "API/Entities/QVKeyedArchiving.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>

// One school of the school search. Text fields keep their JSON value (undefined = nothing, null = the
// null marker, other kinds unconverted).
class QVCompany : public std::enable_shared_from_this<QVCompany>, public QVKeyedArchiving<QVCompany> {
    struct Private {
        explicit Private() = default;
    };

public:
    // Refuses its input with platform::Exception:
    //  - no key "id": name "InvalidArgumentException", reason "'id' is missing";
    //  - the entry is no object, its "id" is neither a number nor a string (null included), or its
    //    "address" is present but no object: name "NSInvalidArgumentException" (a type error).
    static std::shared_ptr<QVCompany> initWithDictionary(const QJsonObject &dictionary);
    static std::shared_ptr<QVCompany> initWithDictionary(const QJsonValue &dictionary);

    // Keyed archiving. initWithCoder returns nullptr for an archive of another class.
    static std::shared_ptr<QVCompany> initWithCoder(const platform::KeyedUnarchiver &coder);
    void encodeWithCoder(platform::KeyedArchiver &coder) const;

    static const QString &className();

    explicit QVCompany(Private) {}

    // Street, city and country, each only when a non-empty string, joined with ", ".
    QString getAddress() const;
    QString description() const;

    qint64 companyId() const { return m_companyId; }
    const QJsonValue &name() const { return m_name; }
    const QJsonValue &streetName() const { return m_streetName; }
    const QJsonValue &postalCode() const { return m_postalCode; }
    const QJsonValue &city() const { return m_city; }
    const QJsonValue &country() const { return m_country; }

    void setCompanyId(qint64 companyId) { m_companyId = companyId; }
    void setName(const QJsonValue &name) { m_name = name; }
    void setStreetName(const QJsonValue &streetName) { m_streetName = streetName; }
    void setPostalCode(const QJsonValue &postalCode) { m_postalCode = postalCode; }
    void setCity(const QJsonValue &city) { m_city = city; }
    void setCountry(const QJsonValue &country) { m_country = country; }

private:
    qint64 m_companyId = 0;
    QJsonValue m_name{QJsonValue::Undefined};
    QJsonValue m_streetName{QJsonValue::Undefined};
    QJsonValue m_postalCode{QJsonValue::Undefined};
    QJsonValue m_city{QJsonValue::Undefined};
    QJsonValue m_country{QJsonValue::Undefined};
};
