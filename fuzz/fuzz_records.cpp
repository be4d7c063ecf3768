// Feeds arbitrary bytes to the record initialisers of the API client, read as JSON (server replies and
// managed configurations) and as CBOR (keyed archives). The documented refusals are platform::Exception
// with known names and reasons; anything else escaping, or a broken invariant, aborts.
#include "API/Entities/QVCompany.h"
#include "API/Entities/QVDevice.h"
#include "API/Entities/QVJsonConversion.h"
#include "API/Entities/QVSession.h"
#include "API/Entities/QVUser.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/KeyedArchiver.h"

#include <QCborArray>
#include <QCborMap>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Aborting makes the fuzzer keep the input as a crash.
[[noreturn]] void fail(const char *what, const QString &detail = {})
{
    std::fprintf(stderr, "invariant broken: %s %s\n", what, qPrintable(detail));
    std::abort();
}

// The detail is built by the caller even when the condition holds, so a costly one slows down
// every run.
void check(bool condition, const char *what, const QString &detail = {})
{
    if (!condition)
        fail(what, detail);
}

// What a JSON value becomes after a trip through CBOR (strings travel as UTF-8).
QJsonValue throughCbor(const QJsonValue &value)
{
    // An absent field has to come back absent, not as null.
    if (value.isUndefined())
        return value;
    return QCborValue::fromCbor(QCborValue::fromJsonValue(value).toCbor()).toJsonValue();
}

void checkSameText(const QJsonValue &original, const QJsonValue &decoded, const char *field)
{
    // The original takes the same trip first, so a change that the encoding itself makes, such as
    // to an unpaired surrogate, does not count as a loss in the archive.
    const QJsonValue expected = throughCbor(original);
    check(expected == decoded && expected.type() == decoded.type(), field,
          QVJson::debugText(original) + QStringLiteral(" / ") + QVJson::debugText(decoded));
}

bool sameFloat(float a, float b)
{
    // Equal bytes accept a NaN, which == denies; == accepts 0.0 and -0.0, whose bytes differ.
    return std::memcmp(&a, &b, sizeof a) == 0 || a == b;
}

QString withoutAddresses(const QString &text)
{
    // Turns "0x7f3a" into "0x", so that the texts of two distinct objects can be compared. Only
    // lower-case digits match.
    static const QRegularExpression address(QStringLiteral("0x[0-9a-f]+"));
    return QString(text).replace(address, QStringLiteral("0x"));
}

// The getters whose results are dropped are called to show that they cope with whatever the input
// put into the fields; then the record is archived, read back and compared. The overloads below
// work in the same way.
void exercise(const std::shared_ptr<QVUser> &user)
{
    check(bool(user), "user made");
    (void)user->getFullName();
    check(user->getUserType() >= 0 && user->getUserType() <= 3, "user type");
    (void)user->getUserTypeString();
    (void)user->description();
    const auto decoded = QVUser::unarchiveObjectWithData(user->archivedData());
    check(bool(decoded), "user archive read back");
    check(decoded->userId() == user->userId(), "userId round trip");
    checkSameText(user->firstName(), decoded->firstName(), "firstName round trip");
    checkSameText(user->lastName(), decoded->lastName(), "lastName round trip");
    checkSameText(user->email(), decoded->email(), "email round trip");
    check(decoded->photo() == user->photo(), "photo round trip", user->photo().toString());
    check(decoded->isTeacher() == user->isTeacher() && decoded->isParent() == user->isParent()
              && decoded->isStudent() == user->isStudent(),
          "flags round trip");
}

void exercise(const std::shared_ptr<QVCompany> &company)
{
    // A null record would mean that the initialiser refused the input without an exception, so it
    // is ruled out before the first use.
    check(bool(company), "company made");
    (void)company->getAddress();
    (void)company->description();
    const auto decoded = QVCompany::unarchiveObjectWithData(company->archivedData());
    check(bool(decoded), "company archive read back");
    check(decoded->companyId() == company->companyId(), "companyId round trip");
    checkSameText(company->name(), decoded->name(), "name round trip");
    checkSameText(company->streetName(), decoded->streetName(), "streetName round trip");
    checkSameText(company->postalCode(), decoded->postalCode(), "postalCode round trip");
    checkSameText(company->city(), decoded->city(), "city round trip");
    checkSameText(company->country(), decoded->country(), "country round trip");
}

void exercise(const std::shared_ptr<QVDevice> &device)
{
    check(bool(device), "device made");
    (void)device->getImageName();
    (void)device->description();
    (void)device->lastOnline();
    const auto decoded = QVDevice::unarchiveObjectWithData(device->archivedData());
    check(bool(decoded), "device archive read back");
    checkSameText(device->UDID(), decoded->UDID(), "UDID round trip");
    checkSameText(device->serialNumber(), decoded->serialNumber(), "serialNumber round trip");
    checkSameText(device->name(), decoded->name(), "name round trip");
    checkSameText(device->osType(), decoded->osType(), "osType round trip");
    checkSameText(device->osVersion(), decoded->osVersion(), "osVersion round trip");
    checkSameText(device->osMajorVersion(), decoded->osMajorVersion(), "osMajorVersion round trip");
    checkSameText(device->modelIdentifier(), decoded->modelIdentifier(), "modelIdentifier round trip");
    checkSameText(device->modelName(), decoded->modelName(), "modelName round trip");
    check(decoded->strayholdEnabled() == device->strayholdEnabled() && decoded->isShared() == device->isShared(),
          "device flags round trip");
    // The percentages may hold a NaN, which a plain comparison would report as a change.
    check(sameFloat(decoded->batteryPercentage(), device->batteryPercentage())
              && sameFloat(decoded->storagePercentage(), device->storagePercentage()),
          "percentages round trip");
    // These three are left out of the archive, so the copy must have them empty even when the
    // original had them set.
    check(decoded->lastManagedUser().isUndefined() && !decoded->lastOnline() && !decoded->supportsStrayhold(),
          "fields that are not archived");
}

void exercise(const std::shared_ptr<QVSession> &session)
{
    check(bool(session), "session made");
    (void)session->description();
    const auto decoded = QVSession::unarchiveObjectWithData(session->archivedData());
    check(bool(decoded), "session archive read back");
    checkSameText(session->token(), decoded->token(), "token round trip");
    checkSameText(session->UDID(), decoded->UDID(), "session UDID round trip");
    // Only the presence of the user is compared here; the user's own fields have their round trip
    // in the overload for users.
    check(bool(decoded->user()) == bool(session->user()), "session user round trip");
    // The original may carry a company id, a device and a device list, as the one from
    // checkTokenHidden() does with id 7; the copy must show 0 and nulls.
    check(decoded->companyId() == 0 && !decoded->device() && !decoded->ownedDevices(), "session fields not archived");
    (void)decoded->description();
}

// The debug text does not depend on the token at all.
void checkTokenHidden(const QJsonValue &token, const std::shared_ptr<QVUser> &user,
                      const std::shared_ptr<QVDevice> &device)
{
    // The two sessions differ in nothing but the token, so any difference between their texts
    // comes from it.
    const auto withToken = QVSession::initWithToken(token, user);
    const auto without = QVSession::initWithToken(QJsonValue(QJsonValue::Undefined), user);
    // The null entry in the device list makes description() meet a gap as well.
    for (const auto &session : {withToken, without})
        session->updateDevice(device)->updateOwnedDevices(QVDeviceList{device, nullptr})->updateCompanyId(7);
    check(withoutAddresses(withToken->description()) == withoutAddresses(without->description()),
          "token in the debug text");
    exercise(withToken);
}

// Predicts from the JSON alone whether QVCompany must refuse the entry, and under which name. The
// order of the tests matters, since the first one that fails decides the name.
bool companyShouldBeRefused(const QJsonValue &entry, QString *expectedName)
{
    const QString typeError = QString::fromLatin1(platform::InvalidArgumentException);
    if (!entry.isObject()) {
        *expectedName = typeError;
        return true;
    }
    const QJsonObject object = entry.toObject();
    // Only the presence of the key counts here; {"id": null} passes and is refused by the type
    // test below.
    if (!object.contains(QStringLiteral("id"))) {
        *expectedName = QStringLiteral("InvalidArgumentException");
        return true;
    }
    const QJsonValue id = object.value(QStringLiteral("id"));
    *expectedName = typeError;
    // Numbers, texts and booleans will do as an id; null, arrays and objects will not.
    if (!id.isDouble() && !id.isString() && !id.isBool())
        return true;
    // The address may be missing, but not of another type: {"id": 1} is accepted, {"id": 1,
    // "address": null} is refused.
    return object.contains(QStringLiteral("address")) && !object.value(QStringLiteral("address")).isObject();
}

// Compares the prediction with what the initialiser does, in both directions: a wrong acceptance
// aborts just as a wrong refusal does.
void school(const QJsonValue &entry)
{
    QString expectedName;
    const bool refuse = companyShouldBeRefused(entry, &expectedName);
    try {
        const auto company = QVCompany::initWithDictionary(entry);
        check(!refuse, "school entry accepted", QVJson::jsonText(entry));
        // An exception from here also lands in the handler below, where refuse is false, so it
        // aborts too.
        exercise(company);
    } catch (const platform::Exception &error) {
        check(refuse, "school entry refused", QVJson::jsonText(entry));
        check(error.name() == expectedName, "refusal name", error.name());
        if (expectedName == QStringLiteral("InvalidArgumentException"))
            check(error.reason() == QStringLiteral("'id' is missing"), "refusal reason", error.reason());
    }
}

// Only missing keys justify a refusal. With {"token": null, "id": null} the session must still be
// made, whatever the types of the values.
void managedConfiguration(const QJsonObject &configuration)
{
    const bool noToken = !configuration.contains(QStringLiteral("token"));
    const bool noId = !configuration.contains(QStringLiteral("id"));
    try {
        const auto session = QVSession::initWithManagedConfiguration(configuration);
        check(!noToken && !noId, "managed configuration accepted");
        check(session->isConfiguredUsingManagedConfiguration() && !session->device(), "managed session fields");
        exercise(session);
    } catch (const platform::Exception &error) {
        check(noToken || noId, "managed configuration refused");
        check(error.name() == QStringLiteral("NSInvalidArgumentException"), "refusal name", error.name());
        // When both keys are missing, the token is the one that must be reported.
        check(error.reason()
                  == (noToken ? QStringLiteral("'token' missing") : QStringLiteral("Incomplete user configuration")),
              "refusal reason", error.reason());
    }
}

// Gives one object to the initialisers of all the records, whatever it was meant to describe, then
// goes down into its values.
void dictionary(const QJsonObject &object, int depth)
{
    const auto user = QVUser::initWithDictionary(object);
    // This holds for any content, so keys in the input must not be able to change the role.
    check(user->isTeacher() && !user->isParent() && !user->isStudent(), "a new user is a teacher");
    exercise(user);
    const auto device = QVDevice::initWithDictionary(object);
    // The object may well have no date, or be empty; the device must have one all the same.
    check(device->lastOnline().has_value(), "a device from JSON has a date");
    exercise(device);
    school(QJsonValue(object));
    managedConfiguration(object);
    // Without a "token" key the value is undefined, and both sessions are then made alike.
    checkTokenHidden(object.value(QStringLiteral("token")), user, device);

    // Objects at depths 0, 1 and 2 are exercised, but the values inside those at depth 2 are not.
    // This bounds the work on deeply nested input.
    if (depth >= 2)
        return;
    // Inner values as the sign-in and search replies hold them: "authenticatedAs", each of "result", ...
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonValue value = it.value();
        // The value can be of any JSON type, so the user initialiser has to make a user even from
        // a number or null.
        exercise(QVUser::initWithDictionary(value));
        if (value.isObject()) {
            dictionary(value.toObject(), depth + 1);
        } else if (value.isArray()) {
            const QJsonArray array = value.toArray();
            // The limit of 16 entries keeps long arrays from multiplying the work at each level.
            for (qsizetype i = 0; i < array.size() && i < 16; ++i) {
                school(array.at(i));
                if (array.at(i).isObject())
                    dictionary(array.at(i).toObject(), depth + 1);
            }
        } else {
            // A plain value is no object, so this call expects a refusal.
            school(value);
        }
    }
}

void fromJson(const QByteArray &data)
{
    QJsonParseError error;
    // Text that does not parse gives a null document, which is neither an object nor an array, so
    // nothing is run.
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (document.isObject()) {
        dictionary(document.object(), 0);
    } else if (document.isArray()) {
        const QJsonArray array = document.array();
        // Entries of a top-level array are tried as a school and as a user only, without going
        // down into them.
        for (qsizetype i = 0; i < array.size() && i < 16; ++i) {
            school(array.at(i));
            exercise(QVUser::initWithDictionary(array.at(i)));
        }
    }
}

template <typename Record>
void decodeAs(const platform::KeyedUnarchiver &coder)
{
    const auto record = Record::initWithCoder(coder);
    // The test works both ways: another class name must give null, and the right one must give a
    // record however odd the archived values are.
    check(bool(record) == (coder.className() == Record::className()), "class check of the archive");
    if (record)
        exercise(record);
}

void decodeAll(const platform::KeyedUnarchiver &coder)
{
    decodeAs<QVUser>(coder);
    decodeAs<QVCompany>(coder);
    decodeAs<QVDevice>(coder);
    decodeAs<QVSession>(coder);
}

// Uses the bytes twice: first as a complete archive, then as the values inside an archive built
// here.
void fromCbor(const QByteArray &data)
{
    // As archives of their own.
    if (const auto coder = platform::KeyedUnarchiver::fromData(data))
        decodeAll(*coder);
    // A user may be read only from data that the unarchiver itself accepts; the reverse need not
    // hold, as the archive may be of another class.
    check(!QVUser::unarchiveObjectWithData(data) || platform::KeyedUnarchiver::fromData(data), "refused data read");
    (void)QVCompany::unarchiveObjectWithData(data);
    (void)QVDevice::unarchiveObjectWithData(data);
    (void)QVSession::unarchiveObjectWithData(data);

    // As the values of an archive of each record, so that the values themselves get explored.
    // (What the CBOR reader gives back after an error is not to be used; the unarchiver refuses it too.)
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(data, &error);
    if (error.error != QCborError::NoError || !value.isMap())
        return;
    // Random bytes seldom form a valid envelope, so one is supplied with each class name in turn.
    // Each is offered to all four decoders, of which those for other classes must return null.
    for (const QString &name : {QVUser::className(), QVCompany::className(), QVDevice::className(),
                                QVSession::className()}) {
        QCborMap root;
        root.insert(QStringLiteral("$class"), name);
        root.insert(QStringLiteral("$version"), 1);
        root.insert(QStringLiteral("values"), value);
        const auto coder = platform::KeyedUnarchiver::fromCbor(root);
        // The envelope is well formed whatever the values hold, so a refusal here is a failure.
        check(coder.has_value(), "wrapped archive read");
        decodeAll(*coder);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // This does not copy: the array refers to the fuzzer's buffer, so nothing may keep it beyond
    // this call.
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), qsizetype(size));
    fromJson(data);
    fromCbor(data);
    return 0;
}
