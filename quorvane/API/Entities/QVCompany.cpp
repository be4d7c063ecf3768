#include "API/Entities/QVCompany.h"

#include "API/Entities/QVJsonConversion.h"
#include "platform/foundation/Exception.h"

#include <QStringList>

namespace {

// These keys serve both encodeWithCoder() and initWithCoder(), so changing one leaves that field
// unread in existing archives. They are separate from the server's keys, where the street is
// "address" inside the object "address".
const QString kCompanyId = QStringLiteral("companyId");
const QString kName = QStringLiteral("name");
const QString kStreetName = QStringLiteral("streetName");
const QString kPostalCode = QStringLiteral("postalCode");
const QString kCity = QStringLiteral("city");
const QString kCountry = QStringLiteral("country");

[[noreturn]] void typeError(const QString &reason)
{
    throw platform::Exception(QString::fromLatin1(platform::InvalidArgumentException), reason);
}

} // namespace

const QString &QVCompany::className()
{
    static const QString name = QStringLiteral("QVCompany");
    return name;
}

std::shared_ptr<QVCompany> QVCompany::initWithDictionary(const QJsonObject &dictionary)
{
    const QString idKey = QStringLiteral("id");
    // Only absence is tested here. An "id" that is present but null goes on to the type check
    // below and gets the other exception name.
    if (!dictionary.contains(idKey))
        throw platform::Exception(QStringLiteral("InvalidArgumentException"), QStringLiteral("'id' is missing"));

    auto company = std::make_shared<QVCompany>(Private());
    const QJsonValue id = dictionary.value(idKey);
    if (!id.isDouble() && !id.isString() && !id.isBool())
        typeError(QStringLiteral("'id' is neither a number nor a string"));
    company->m_companyId = QVJson::integerValue(id);
    company->m_name = dictionary.value(QStringLiteral("name"));

    const QString addressKey = QStringLiteral("address");
    // The address is optional, and without it the four fields stay undefined. A null address
    // counts as present and is refused.
    if (dictionary.contains(addressKey)) {
        const QJsonValue address = dictionary.value(addressKey);
        if (!address.isObject())
            typeError(QStringLiteral("'address' is not an object"));
        const QJsonObject fields = address.toObject();
        company->m_streetName = fields.value(QStringLiteral("address"));
        company->m_postalCode = fields.value(QStringLiteral("postal"));
        company->m_city = fields.value(QStringLiteral("city"));
        company->m_country = fields.value(QStringLiteral("country"));
    }
    return company;
}

// QVCompanyModel::companiesFromResponse() passes array entries here and catches the exception to
// skip an entry.
std::shared_ptr<QVCompany> QVCompany::initWithDictionary(const QJsonValue &dictionary)
{
    if (!dictionary.isObject())
        typeError(QStringLiteral("school entry is not an object"));
    return initWithDictionary(dictionary.toObject());
}

std::shared_ptr<QVCompany> QVCompany::initWithCoder(const platform::KeyedUnarchiver &coder)
{
    if (!isArchiveOf(coder))
        return nullptr;
    auto company = std::make_shared<QVCompany>(Private());
    company->m_companyId = coder.decodeInt(kCompanyId).value_or(0);
    company->m_name = QVJson::decodeText(coder, kName);
    company->m_streetName = QVJson::decodeText(coder, kStreetName);
    company->m_postalCode = QVJson::decodeText(coder, kPostalCode);
    company->m_city = QVJson::decodeText(coder, kCity);
    company->m_country = QVJson::decodeText(coder, kCountry);
    return company;
}

void QVCompany::encodeWithCoder(platform::KeyedArchiver &coder) const
{
    coder.encodeInt(kCompanyId, m_companyId);
    coder.encodeJson(kName, m_name);
    coder.encodeJson(kStreetName, m_streetName);
    coder.encodeJson(kPostalCode, m_postalCode);
    coder.encodeJson(kCity, m_city);
    coder.encodeJson(kCountry, m_country);
}

// Skipped parts leave no stray separator: street "Main St 1", city null and country "Norway" give
// "Main St 1, Norway". With no usable part the result is empty.
QString QVCompany::getAddress() const
{
    QStringList parts;
    for (const QJsonValue *part : {&m_streetName, &m_city, &m_country}) {
        if (QVJson::isNonEmptyString(*part))
            parts.append(part->toString());
    }
    return parts.join(QStringLiteral(", "));
}

QString QVCompany::description() const
{
    // One arg() call fills all markers in a single pass, so a name that contains "%4" is not taken
    // for a marker.
    return QStringLiteral("<%1: %2, name: %3, id: %4, streetName: %5, postalCode: %6, city: %7, country: %8>")
        .arg(className(), QVJson::pointerText(this), QVJson::debugText(m_name), QString::number(m_companyId),
             QVJson::debugText(m_streetName), QVJson::debugText(m_postalCode), QVJson::debugText(m_city),
             QVJson::debugText(m_country));
}
