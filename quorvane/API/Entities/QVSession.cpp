#include "API/Entities/QVSession.h"

#include "API/Entities/QVJsonConversion.h"
#include "platform/foundation/Exception.h"

#include <QStringList>

namespace {

const QString kToken = QStringLiteral("token");
const QString kUser = QStringLiteral("user");
const QString kUDID = QStringLiteral("UDID");

QString debugText(const std::shared_ptr<QVUser> &user)
{
    // Null pointers are printed rather than followed; the overload for devices does the same for
    // null entries in the list of owned devices.
    return user ? user->description() : QStringLiteral("(null)");
}

QString debugText(const std::shared_ptr<QVDevice> &device)
{
    return device ? device->description() : QStringLiteral("(null)");
}

} // namespace

const QString &QVSession::className()
{
    static const QString name = QStringLiteral("QVSession");
    return name;
}

const QString &QVSession::tokenMask()
{
    static const QString mask = QStringLiteral("<hidden>");
    return mask;
}

std::shared_ptr<QVSession> QVSession::initWithToken(const QJsonValue &token, std::shared_ptr<QVUser> user)
{
    auto session = std::make_shared<QVSession>(Private());
    session->m_token = token;
    session->m_user = std::move(user);
    // Set explicitly because the member starts as nothing, which description() shows as "(null)"
    // instead of "()".
    session->m_ownedDevices = QVDeviceList();
    return session;
}

std::shared_ptr<QVSession> QVSession::initWithManagedConfiguration(const QJsonObject &configuration)
{
    const QString invalidArgument = QString::fromLatin1(platform::InvalidArgumentException);
    if (!configuration.contains(kToken))
        throw platform::Exception(invalidArgument, QStringLiteral("'token' missing"));
    if (!configuration.contains(QStringLiteral("id")))
        throw platform::Exception(invalidArgument, QStringLiteral("Incomplete user configuration"));

    auto session = std::make_shared<QVSession>(Private());
    session->m_token = configuration.value(kToken);
    // The dictionary is flat: the user's fields lie beside "token" and "company", so QVUser gets
    // all of it.
    session->m_user = QVUser::initWithDictionary(configuration);
    // A company given as text also works: "12" gives 12, and a missing or unreadable one gives 0.
    session->m_companyId = QVJson::integerValue(configuration.value(QStringLiteral("company")));
    const QJsonValue device = configuration.value(QStringLiteral("device"));
    // The test is for the key, not its value, so a null UDID is kept as null; a "device" that is
    // no object leaves the UDID undefined.
    if (device.isObject() && device.toObject().contains(kUDID))
        session->m_UDID = device.toObject().value(kUDID);
    session->m_isConfiguredUsingManagedConfiguration = true;
    session->m_ownedDevices = QVDeviceList();
    return session;
}

std::shared_ptr<QVSession> QVSession::initWithCoder(const platform::KeyedUnarchiver &coder)
{
    if (!isArchiveOf(coder))
        return nullptr;
    auto session = std::make_shared<QVSession>(Private());
    session->m_token = QVJson::decodeText(coder, kToken);
    if (const auto user = coder.decodeObject(kUser))
        session->m_user = QVUser::initWithCoder(*user);
    session->m_UDID = QVJson::decodeText(coder, kUDID);
    return session;
}

void QVSession::encodeWithCoder(platform::KeyedArchiver &coder) const
{
    coder.encodeJson(kToken, m_token);
    if (m_user)
        coder.encodeObject(kUser, m_user->archive());
    coder.encodeJson(kUDID, m_UDID);
}

std::shared_ptr<QVSession> QVSession::updateUser(std::shared_ptr<QVUser> user)
{
    m_user = std::move(user);
    return shared_from_this();
}

std::shared_ptr<QVSession> QVSession::updateToken(const QJsonValue &token)
{
    m_token = token;
    return shared_from_this();
}

std::shared_ptr<QVSession> QVSession::updateDevice(std::shared_ptr<QVDevice> device)
{
    // The UDID is read before the move, which leaves device null; in the other order it would come
    // out undefined for every device.
    m_UDID = device ? device->UDID() : QJsonValue(QJsonValue::Undefined);
    m_device = std::move(device);
    return shared_from_this();
}

std::shared_ptr<QVSession> QVSession::updateOwnedDevices(std::optional<QVDeviceList> ownedDevices)
{
    m_ownedDevices = std::move(ownedDevices);
    return shared_from_this();
}

std::shared_ptr<QVSession> QVSession::updateCompanyId(qint64 companyId)
{
    m_companyId = companyId;
    return shared_from_this();
}

QString QVSession::description() const
{
    QString owned = QStringLiteral("(null)");
    if (m_ownedDevices) {
        QStringList devices;
        devices.reserve(m_ownedDevices->size());
        for (const auto &device : *m_ownedDevices)
            devices.append(debugText(device));
        owned = u'(' + devices.join(QStringLiteral(", ")) + u')';
    }
    // The multi-argument arg() fills all places in one pass, so a "%1" inside a user or device
    // description is not taken for a place marker.
    return QStringLiteral("<%1: %2, token: %3, user: %4, companyId: %5, device: %6, ownedDevices: %7>")
        .arg(className(), QVJson::pointerText(this), tokenMask(), debugText(m_user), QString::number(m_companyId),
             debugText(m_device), owned);
}
