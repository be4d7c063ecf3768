/*
 * Turns a JSON object into the checked data a server answers from, and keeps passwords and tokens
 * as digests. DemoData::fromJson reads default settings before schools, schools before users and
 * users before devices, since the later steps look up or copy what the earlier ones stored. The
 * first problem ends the read with a message that names the place, and the caller gets no partial
 * data. The finished object is queried by linear lookups that return pointers into its own lists,
 * so a pointer holds while the object and that list stay unchanged. Password checks and token
 * lookups both end in constantTimeEquals.
 */
#include "DemoData.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace devserver {

namespace {

// Bytes of derived key that make() stores. matches() goes by the size of the stored hash instead,
// so a record read with another length can still match.
constexpr int kHashLength = 32;
// The most fromJson accepts. It bounds the work of one password check and keeps the value inside
// an int for the cast there.
constexpr int kMaxIterations = 10'000'000;

// Accepts a number without a fraction and of at most 9.0e15 in magnitude, just under 2^53 (about
// 9.007e15), up to which a double holds each whole number exactly. 7.0 gives 7; 7.5, the text "7"
// and a missing key give nullopt.
std::optional<qint64> integerOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return static_cast<qint64>(number);
}

// Reads the errors of one section as "section[index]: what".
struct Reader {
    // May be null; the caller then learns of the failure from the return value alone.
    QString *error;
    // Returns false so that a bool reader can report and leave in one statement.
    bool fail(const QString &where, const QString &what) const
    {
        if (error)
            *error = where + QStringLiteral(": ") + what;
        return false;
    }
};

// Checks that each element is an object, so that the later loops can call toObject() without a
// test of their own. A missing or null section counts as empty and succeeds.
bool readArray(const QJsonObject &json, const QString &key, QJsonArray *out, const Reader &r)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull()) {
        *out = {};
        return true;
    }
    if (!value.isArray())
        return r.fail(key, QStringLiteral("must be an array"));
    *out = value.toArray();
    // A number as the third element of "users" is reported as "users[2]: must be an object".
    for (qsizetype i = 0; i < out->size(); ++i) {
        if (!out->at(i).isObject())
            return r.fail(QStringLiteral("%1[%2]").arg(key).arg(i), QStringLiteral("must be an object"));
    }
    return true;
}

// A missing or null value gives an empty list and succeeds. On failure the list keeps the ids read
// before the bad element, [3, 4, "x"] leaving 3 and 4, so a caller has to discard it.
bool readIdList(const QJsonValue &value, QList<qint64> *out)
{
    out->clear();
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isArray())
        return false;
    for (const QJsonValue &element : value.toArray()) {
        const auto id = integerOf(element);
        if (!id)
            return false;
        out->append(*id);
    }
    return true;
}

// Appends one section to out and its ids to the caller's set; passing the same set for two
// sections makes ids unique across both. idInMedia says whether the id sits in the nested "media"
// object or at the top level. Entries read before a bad one stay in out and ids, which is fine
// because fromJson then gives up the whole data.
bool readCatalog(const QJsonArray &array, const QString &section, bool idInMedia, QList<CatalogItem> *out,
                 QSet<qint64> *ids, const Reader &r)
{
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("%1[%2]").arg(section).arg(i);
        QJsonObject wire = array.at(i).toObject();
        const QJsonValue media = wire.value(QStringLiteral("media"));
        if (!media.isUndefined() && !media.isObject())
            return r.fail(where, QStringLiteral("\"media\" must be an object"));
        // A missing "media" reads as an empty object here, so an application without one is
        // refused by the id test below.
        const auto id = integerOf(idInMedia ? media.toObject().value(QStringLiteral("id")) : wire.value(QStringLiteral("id")));
        if (!id)
            return r.fail(where, idInMedia ? QStringLiteral("needs an integer \"media.id\"") : QStringLiteral("needs an integer \"id\""));
        if (ids->contains(*id))
            return r.fail(where, QStringLiteral("id %1 is used twice").arg(*id));
        ids->insert(*id);
        // take() removes the key from wire, so the start state is kept in CatalogItem alone. A
        // missing flag counts as false.
        const QJsonValue installed = wire.take(QStringLiteral("installed"));
        if (!installed.isUndefined() && !installed.isBool())
            return r.fail(where, QStringLiteral("\"installed\" must be true or false"));
        out->append(CatalogItem{*id, installed.toBool(), wire});
    }
    return true;
}

} // namespace

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // Compare digests of both sides so that the time does not depend on where they differ or on their lengths.
    const QByteArray da = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    // Both digests are 32 bytes whatever the inputs' sizes, which lets the loop index both by the
    // size of one. A differing byte sets a bit in diff that the later OR steps cannot clear.
    const QByteArray db = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < da.size(); ++i)
        diff |= static_cast<unsigned char>(da.at(i) ^ db.at(i));
    return diff == 0;
}

// Gives 64 lower-case hex digits, the form in which the devices' token hashes are stored, so the
// two can be compared byte by byte.
QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Derives a key from the given password with the stored salt and iteration count, then compares it
// with the stored hash. A default-made record, with zero iterations and no hash, matches no
// password.
bool PasswordRecord::matches(const QString &password) const
{
    if (iterations <= 0 || hash.isEmpty())
        return false;
    const QByteArray derived = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                                                  iterations, quint64(hash.size()));
    return constantTimeEquals(derived, hash);
}

// Draws a new salt on each call, so two records of one password differ in salt and hash. The
// iteration count is used as given; a record meant for a data file needs 1 to 10000000, the range
// fromJson accepts.
PasswordRecord PasswordRecord::make(const QString &password, int iterations)
{
    PasswordRecord record;
    record.iterations = iterations;
    // The size is set first because generate() fills the range it is given and does not grow it.
    record.salt.resize(16);
    QRandomGenerator::system()->generate(record.salt.begin(), record.salt.end());
    record.hash = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), record.salt,
                                                     iterations, kHashLength);
    return record;
}

// Reads the form toJson() writes. A record that comes back has 1 to 10000000 iterations and a
// non-empty salt and hash.
std::optional<PasswordRecord> PasswordRecord::fromJson(const QJsonObject &json, QString *error)
{
    auto fail = [error](const QString &what) {
        if (error)
            *error = what;
        return std::nullopt;
    };
    // A missing algorithm reads as an empty text and is refused here, and so is the empty object
    // that DemoData::fromJson passes on for a user without a password.
    if (json.value(QStringLiteral("algorithm")).toString() != QStringLiteral("pbkdf2-sha256"))
        return fail(QStringLiteral("\"password.algorithm\" must be \"pbkdf2-sha256\""));
    const auto iterations = integerOf(json.value(QStringLiteral("iterations")));
    if (!iterations || *iterations < 1 || *iterations > kMaxIterations)
        return fail(QStringLiteral("\"password.iterations\" must be an integer from 1 to %1").arg(kMaxIterations));
    // With this option a stray character fails the decoding. The default would skip it and give
    // other bytes, and the right password would then fail to match with no hint of the cause.
    const auto salt = QByteArray::fromBase64Encoding(json.value(QStringLiteral("salt")).toString().toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    const auto hash = QByteArray::fromBase64Encoding(json.value(QStringLiteral("hash")).toString().toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    // Emptiness needs its own test, since a missing key reads as an empty text, which decodes to
    // no bytes without an error.
    if (!salt || salt.decoded.isEmpty() || !hash || hash.decoded.isEmpty())
        return fail(QStringLiteral("\"password.salt\" and \"password.hash\" must be non-empty base64 texts"));
    return PasswordRecord{int(*iterations), salt.decoded, hash.decoded};
}

QJsonObject PasswordRecord::toJson() const
{
    return QJsonObject{{QStringLiteral("algorithm"), QStringLiteral("pbkdf2-sha256")},
                       {QStringLiteral("iterations"), iterations},
                       {QStringLiteral("salt"), QString::fromLatin1(salt.toBase64())},
                       {QStringLiteral("hash"), QString::fromLatin1(hash.toBase64())}};
}

// Compared with the whole UDID text in fromJson; a UDID that has other text around the placeholder
// is left as it is.
QString DemoData::machinePlaceholder()
{
    return QStringLiteral("${PLATFORM_UUID}");
}

// With an empty machineUdid, a device written with the placeholder keeps it as its UDID. A new
// section that refers to another must be read after that one, because school(), user() and
// device() find just what has been appended so far.
std::optional<DemoData> DemoData::fromJson(const QJsonObject &json, const QString &machineUdid, QString *error)
{
    const Reader r{error};
    DemoData data;
    data.machineUdid = machineUdid;

    QJsonArray schools, users, devices, apps, profiles, documents, wallpapers;
    if (!readArray(json, QStringLiteral("schools"), &schools, r) || !readArray(json, QStringLiteral("users"), &users, r)
        || !readArray(json, QStringLiteral("devices"), &devices, r) || !readArray(json, QStringLiteral("apps"), &apps, r)
        || !readArray(json, QStringLiteral("profiles"), &profiles, r)
        || !readArray(json, QStringLiteral("documents"), &documents, r)
        || !readArray(json, QStringLiteral("wallpapers"), &wallpapers, r))
        return std::nullopt;

    const QJsonValue defaults = json.value(QStringLiteral("defaultSettings"));
    if (!defaults.isUndefined() && !defaults.isObject()) {
        r.fail(QStringLiteral("defaultSettings"), QStringLiteral("must be an object"));
        return std::nullopt;
    }
    // A missing object gives an empty one. This has to come before the schools, which copy it when
    // they have no settings of their own.
    data.defaultSettings = defaults.toObject();

    for (qsizetype i = 0; i < schools.size(); ++i) {
        const QString where = QStringLiteral("schools[%1]").arg(i);
        QJsonObject wire = schools.at(i).toObject();
        const auto id = integerOf(wire.value(QStringLiteral("id")));
        if (!id) {
            r.fail(where, QStringLiteral("needs an integer \"id\""));
            return std::nullopt;
        }
        if (data.school(*id)) {
            r.fail(where, QStringLiteral("id %1 is used twice").arg(*id));
            return std::nullopt;
        }
        if (!wire.value(QStringLiteral("name")).isString()) {
            r.fail(where, QStringLiteral("needs a \"name\" text"));
            return std::nullopt;
        }
        // Splits the settings off from the element the school search lists. An explicit null is
        // refused; leaving the key out is the way to get the defaults.
        const QJsonValue settings = wire.take(QStringLiteral("settings"));
        if (!settings.isUndefined() && !settings.isObject()) {
            r.fail(where, QStringLiteral("\"settings\" must be an object"));
            return std::nullopt;
        }
        // A school's settings replace the defaults as a whole and are not merged: with defaults
        // {a, b} and settings {a}, the school has no b.
        data.schools.append(School{*id, wire, settings.isObject() ? settings.toObject() : data.defaultSettings});
    }

    for (qsizetype i = 0; i < users.size(); ++i) {
        const QString where = QStringLiteral("users[%1]").arg(i);
        const QJsonObject source = users.at(i).toObject();
        User user;
        const auto id = integerOf(source.value(QStringLiteral("id")));
        const auto school = integerOf(source.value(QStringLiteral("school")));
        user.email = source.value(QStringLiteral("email")).toString();
        user.role = source.value(QStringLiteral("role")).toString();
        if (!id || data.user(*id)) {
            r.fail(where, QStringLiteral("needs an integer \"id\" of its own"));
            return std::nullopt;
        }
        if (!school || !data.school(*school)) {
            r.fail(where, QStringLiteral("\"school\" must name a school of the data"));
            return std::nullopt;
        }
        // userByEmail() ignores case, so two emails that differ only in case count as the same and
        // the second is refused.
        if (user.email.isEmpty() || data.userByEmail(user.email)) {
            r.fail(where, QStringLiteral("needs an \"email\" of its own"));
            return std::nullopt;
        }
        if (user.role != QStringLiteral("student") && user.role != QStringLiteral("teacher")
            && user.role != QStringLiteral("parent")) {
            r.fail(where, QStringLiteral("\"role\" must be \"student\", \"teacher\" or \"parent\""));
            return std::nullopt;
        }
        // PasswordRecord::fromJson gives a message without a place; collecting it apart lets
        // fail() put "users[i]" in front.
        QString passwordError;
        const auto password = PasswordRecord::fromJson(source.value(QStringLiteral("password")).toObject(), &passwordError);
        if (!password) {
            r.fail(where, passwordError);
            return std::nullopt;
        }
        user.id = *id;
        user.school = *school;
        user.password = *password;
        // Copies a fixed list of keys, so the password object, the role and the school stay out of
        // wire. A key absent from the source stays absent and does not become null.
        for (const char *key : {"username", "name", "firstName", "lastName", "email", "photo"}) {
            const QString k = QString::fromLatin1(key);
            if (source.contains(k))
                user.wire.insert(k, source.value(k));
        }
        user.wire.insert(QStringLiteral("id"), double(user.id));
        data.users.append(user);
    }

    for (qsizetype i = 0; i < devices.size(); ++i) {
        const QString where = QStringLiteral("devices[%1]").arg(i);
        QJsonObject wire = devices.at(i).toObject();
        Device device;
        device.udid = wire.value(QStringLiteral("UDID")).toString();
        // The placeholder is replaced before the duplicate test, so two devices that both stand
        // for this machine are caught even if one spells out its UDID.
        if (device.udid == machinePlaceholder() && !machineUdid.isEmpty())
            device.udid = machineUdid;
        if (device.udid.isEmpty() || data.device(device.udid)) {
            r.fail(where, QStringLiteral("needs a \"UDID\" of its own"));
            return std::nullopt;
        }
        // Puts the resolved UDID back, so that wire and device.udid agree.
        wire.insert(QStringLiteral("UDID"), device.udid);
        if (!readIdList(wire.take(QStringLiteral("owners")), &device.owners)
            || !readIdList(wire.take(QStringLiteral("primaryFor")), &device.primaryFor)) {
            r.fail(where, QStringLiteral("\"owners\" and \"primaryFor\" must be arrays of user ids"));
            return std::nullopt;
        }
        for (qint64 owner : std::as_const(device.owners)) {
            if (!data.user(owner)) {
                r.fail(where, QStringLiteral("owner %1 is not a user of the data").arg(owner));
                return std::nullopt;
            }
        }
        const QJsonValue tokenHash = wire.take(QStringLiteral("strayholdTokenSha256"));
        // Without the key the hash stays empty, which marks a device without a token. With it, 64
        // digits are required; a value that is not a text reads as empty and fails on its size, as
        // all_of is true for no characters.
        if (!tokenHash.isUndefined()) {
            device.strayholdTokenHash = tokenHash.toString().toLatin1().toLower();
            const bool hex = std::all_of(device.strayholdTokenHash.cbegin(), device.strayholdTokenHash.cend(),
                                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
            if (device.strayholdTokenHash.size() != 64 || !hex) {
                r.fail(where, QStringLiteral("\"strayholdTokenSha256\" must be 64 hex digits"));
                return std::nullopt;
            }
            // Distinct hashes let a token name one device. Devices without a token have an empty
            // hash, which cannot equal the 64 digits at hand.
            for (const Device &other : std::as_const(data.devices)) {
                if (other.strayholdTokenHash == device.strayholdTokenHash) {
                    r.fail(where, QStringLiteral("shares its Strayhold token with %1").arg(other.udid));
                    return std::nullopt;
                }
            }
        }
        device.wire = wire;
        data.devices.append(device);
    }

    QSet<qint64> catalogIds; // applications and documents share the command path, so they share one id space
    QSet<qint64> profileIds;
    // A document with an application's id is refused because both calls get catalogIds; a profile
    // may reuse that id, being tested against profileIds.
    if (!readCatalog(apps, QStringLiteral("apps"), true, &data.apps, &catalogIds, r)
        || !readCatalog(documents, QStringLiteral("documents"), false, &data.documents, &catalogIds, r)
        || !readCatalog(profiles, QStringLiteral("profiles"), false, &data.profiles, &profileIds, r))
        return std::nullopt;

    for (const QJsonValue &wallpaper : std::as_const(wallpapers))
        data.wallpapers.append(wallpaper.toObject());
    return data;
}

// Null when no school has the id. The pointer is into the list, so appending may invalidate it;
// fromJson uses the result as a test and does not keep it.
const School *DemoData::school(qint64 id) const
{
    for (const School &s : schools)
        if (s.id == id)
            return &s;
    return nullptr;
}

const User *DemoData::user(qint64 id) const
{
    for (const User &u : users)
        if (u.id == id)
            return &u;
    return nullptr;
}

// Ignores case like the uniqueness test in fromJson, so in loaded data at most one user fits.
const User *DemoData::userByEmail(const QString &email) const
{
    for (const User &u : users)
        if (u.email.compare(email, Qt::CaseInsensitive) == 0)
            return &u;
    return nullptr;
}

const Device *DemoData::device(const QString &udid) const
{
    for (const Device &d : devices)
        if (d.udid == udid)
            return &d;
    return nullptr;
}

// Hashes the given token and compares it with the stored hashes; null when the token is empty or
// no device has it.
const Device *DemoData::deviceByStrayholdToken(const QString &token) const
{
    if (token.isEmpty())
        return nullptr;
    const QByteArray hash = sha256Hex(token.toUtf8());
    const Device *found = nullptr;
    // The loop goes on after a match, so that the time taken does not depend on the device's
    // position. fromJson refuses shared hashes, so a later device cannot replace the one found.
    for (const Device &d : devices)
        if (!d.strayholdTokenHash.isEmpty() && constantTimeEquals(d.strayholdTokenHash, hash))
            found = &d;
    return found;
}

} // namespace devserver
