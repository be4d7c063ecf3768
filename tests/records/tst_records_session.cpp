/*
 * Checks QVSession through its three ways in: a token and user from a sign-in, a managed
 * configuration in JSON, and a stored archive. The tests build a session, change it with the
 * chained update methods, and compare its accessors, its archive and its description. They
 * separate what a session holds from what it stores: token, user and UDID are archived, while
 * company id, device and owned devices are not. The token must also stay out of description(),
 * before and after decoding.
 */
#include "API/Entities/QVSession.h"
#include "platform/foundation/Exception.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// A fixture that is not a JSON object ends the run through qFatal. Otherwise a typo would act like
// "{}", which one of the refusal rows uses as real input.
QJsonObject object(const QString &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        qFatal("bad JSON object in a test: %s", qPrintable(json));
    return document.object();
}

// The token and UDID tests depend on telling null from undefined: a device whose UDID is null must
// not look like one without a UDID.
bool same(const QJsonValue &a, const QJsonValue &b)
{
    return a == b && a.type() == b.type();
}

// Distinctive enough that finding it in a description cannot be chance.
const QString kToken = QStringLiteral("tok-5f2a9c7e1b3d4a6f");

// Makes a new user on each call, so two calls give different pointers. A test that compares user()
// by pointer has to keep the one it passed in.
std::shared_ptr<QVUser> ann()
{
    return QVUser::initWithDictionary(object("{\"id\": 42, \"firstName\": \"Ann\", \"lastName\": \"Lee\","
                                             " \"email\": \"ann@x.test\", \"photo\": \"https://x.test/a.png\"}"));
}

// Builds the JSON object directly, not from text, so udid needs no escaping.
std::shared_ptr<QVDevice> device(const QString &udid)
{
    return QVDevice::initWithDictionary(QJsonObject{{QStringLiteral("UDID"), udid}});
}

} // namespace

// Qt Test runs the private slots; userIdOf stands under plain private, so it is not taken for a
// test.
class TestSession : public QObject {
    Q_OBJECT

private slots:
    // A session from a sign-in starts with company 0, no device and a list of owned devices that
    // is present but empty. An absent list is a separate state, which a decoded session has.
    void fromSignIn()
    {
        const auto user = ann();
        const auto session = QVSession::initWithToken(kToken, user);
        QCOMPARE(session->token(), QJsonValue(kToken));
        QCOMPARE(session->user(), user); // shared, not copied
        QCOMPARE(session->companyId(), 0);
        QVERIFY(session->UDID().isUndefined());
        QVERIFY(!session->device());
        QVERIFY(session->ownedDevices().has_value());
        QVERIFY(session->ownedDevices()->isEmpty());
        QVERIFY(!session->isConfiguredUsingManagedConfiguration());

        // Neither token nor user is required; both come back just as they were passed.
        const auto bare = QVSession::initWithToken(QJsonValue(QJsonValue::Undefined), nullptr);
        QVERIFY(bare->token().isUndefined());
        QVERIFY(!bare->user());
    }

    // The whole chain is compared with session by pointer, so the update methods must return the
    // session they changed and not a copy.
    void mutatorsChain()
    {
        const auto session = QVSession::initWithToken(kToken, nullptr);
        const auto user = ann();
        const auto mac = device(QStringLiteral("UDID-1"));
        const QVDeviceList owned{mac, device(QStringLiteral("UDID-2"))};
        QCOMPARE(session->updateUser(user)->updateCompanyId(42)->updateDevice(mac)->updateOwnedDevices(owned)
                     ->updateToken(QStringLiteral("other")),
                 session);
        QCOMPARE(session->user(), user);
        QCOMPARE(session->companyId(), 42);
        QCOMPARE(session->device(), mac);
        // Nothing here sets the UDID directly: updateDevice takes it from the device.
        QCOMPARE(session->UDID(), QJsonValue(QStringLiteral("UDID-1")));
        // The list holds shared pointers, so equality asks for the same device objects in the same
        // order, not just equal contents.
        QCOMPARE(session->ownedDevices(), std::optional<QVDeviceList>(owned));
        QCOMPARE(session->token(), QJsonValue(QStringLiteral("other")));
        // std::nullopt removes the list, which is not the same as storing an empty one.
        QCOMPARE(session->updateOwnedDevices(std::nullopt), session);
        QVERIFY(!session->ownedDevices().has_value());
    }

    // The session's UDID follows the device's in kind as well as value: null stays null, while a
    // missing key or no device gives undefined.
    void updateDevice_data()
    {
        QTest::addColumn<QString>("json"); // empty: no device
        QTest::addColumn<QJsonValue>("udid");
        QTest::newRow("device with UDID") << "{\"UDID\": \"ABC\"}" << QJsonValue(QStringLiteral("ABC"));
        QTest::newRow("device with null UDID") << "{\"UDID\": null}" << QJsonValue(QJsonValue::Null);
        QTest::newRow("device without UDID") << "{}" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("no device") << "" << QJsonValue(QJsonValue::Undefined);
    }
    void updateDevice()
    {
        QFETCH(QString, json);
        QFETCH(QJsonValue, udid);
        const auto session = QVSession::initWithToken(kToken, ann());
        // A device with UDID "OLD" goes in first, so a UDID left over from it would show when the
        // replacement has none.
        session->updateDevice(device(QStringLiteral("OLD")));
        const auto replacement = json.isEmpty() ? nullptr : QVDevice::initWithDictionary(object(json));
        session->updateDevice(replacement);
        QCOMPARE(session->device(), replacement);
        QVERIFY(same(session->UDID(), udid));
    }

    // The token is looked for before the id, so a configuration lacking both reports the token.
    // Only presence counts: a null token passes the first check, and the missing id then gives the
    // second reason.
    void managedConfigurationRefusals_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << "{}" << "'token' missing";
        QTest::newRow("both missing: token first") << "{\"firstName\": \"Ann\"}" << "'token' missing";
        QTest::newRow("only id") << "{\"id\": 1}" << "'token' missing";
        QTest::newRow("only token") << "{\"token\": \"t\"}" << "Incomplete user configuration";
        QTest::newRow("token null, no id") << "{\"token\": null}" << "Incomplete user configuration";
    }
    void managedConfigurationRefusals()
    {
        QFETCH(QString, json);
        QFETCH(QString, reason);
        try {
            QVSession::initWithManagedConfiguration(object(json));
            // Reached only when nothing was thrown; without it an accepted configuration would
            // pass the test in silence.
            QFAIL("the configuration was accepted");
        } catch (const platform::Exception &error) {
            // Both refusals share this name, so only the reason tells them apart.
            QCOMPARE(error.name(), QStringLiteral("NSInvalidArgumentException"));
            QCOMPARE(error.reason(), reason);
        }
    }

    // The company id is read leniently: " 42abc" gives 42, while null, an object or a missing key
    // gives 0. The UDID comes from the inner device object and is undefined when device is null, a
    // string or lacks the key.
    void managedConfiguration_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<qint64>("companyId");
        QTest::addColumn<QJsonValue>("udid");
        // The cast is needed because a cell must have exactly the type of its column, and a plain
        // 42 is an int.
        QTest::newRow("device with UDID") << "{\"token\": \"t\", \"id\": 7, \"company\": 42, \"device\": {\"UDID\": \"ABC\"}}"
                                          << qint64(42) << QJsonValue(QStringLiteral("ABC"));
        QTest::newRow("nulls count as present") << "{\"token\": null, \"id\": null}" << qint64(0)
                                                << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("company as text") << "{\"token\": \"t\", \"id\": 7, \"company\": \" 42abc\"}" << qint64(42)
                                         << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("company null") << "{\"token\": \"t\", \"id\": 7, \"company\": null}" << qint64(0)
                                      << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("company object") << "{\"token\": \"t\", \"id\": 7, \"company\": {\"id\": 3}}" << qint64(0)
                                        << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("device null") << "{\"token\": \"t\", \"id\": 7, \"device\": null}" << qint64(0)
                                     << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("device string") << "{\"token\": \"t\", \"id\": 7, \"device\": \"ABC\"}" << qint64(0)
                                       << QJsonValue(QJsonValue::Undefined);
        // JSON keys are case-sensitive, so "udid" does not count as "UDID".
        QTest::newRow("device without UDID") << "{\"token\": \"t\", \"id\": 7, \"device\": {\"udid\": \"ABC\"}}" << qint64(0)
                                             << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("device UDID null") << "{\"token\": \"t\", \"id\": 7, \"device\": {\"UDID\": null}}" << qint64(0)
                                          << QJsonValue(QJsonValue::Null);
    }
    void managedConfiguration()
    {
        QFETCH(QString, json);
        QFETCH(qint64, companyId);
        QFETCH(QJsonValue, udid);
        const QJsonObject configuration = object(json);
        const auto session = QVSession::initWithManagedConfiguration(configuration);
        // The token keeps its kind, so the row with nulls must give null and not undefined.
        QVERIFY(same(session->token(), configuration.value(QStringLiteral("token"))));
        QCOMPARE(session->companyId(), companyId);
        QVERIFY(same(session->UDID(), udid));
        // The device object in the configuration supplies only a UDID. No QVDevice is made from
        // it, so UDID() can hold a value while device() is null.
        QVERIFY(!session->device());
        QVERIFY(session->isConfiguredUsingManagedConfiguration());
        QVERIFY(session->ownedDevices().has_value());
        QVERIFY(session->ownedDevices()->isEmpty());
        QVERIFY(session->user());
        QCOMPARE(session->user()->userId(), userIdOf(configuration));
        // No row states a kind of user, yet a session from a managed configuration must have a
        // teacher.
        QVERIFY(session->user()->isTeacher());
    }

    // The configuration doubles as the user's dictionary: the object that holds the token also
    // holds the id, names, email and photo. An id given as the text "12" reads as the number 12.
    void managedConfigurationUser()
    {
        const auto session = QVSession::initWithManagedConfiguration(object(
            "{\"token\": \"t\", \"id\": \"12\", \"firstName\": \"Ann\", \"lastName\": \"Lee\", \"email\": \"e\", \"photo\": \"https://x.test/p\"}"));
        QCOMPARE(session->user()->userId(), 12);
        QCOMPARE(session->user()->getFullName(), QStringLiteral("Ann Lee"));
        QCOMPARE(session->user()->email(), QJsonValue(QStringLiteral("e")));
        QCOMPARE(session->user()->photo(), QUrl(QStringLiteral("https://x.test/p")));
    }

    // Null and undefined have rows of their own because the archive must keep them apart for both
    // token and UDID.
    void archiveRoundTrip_data()
    {
        QTest::addColumn<QJsonValue>("token");
        QTest::addColumn<bool>("withUser");
        QTest::addColumn<QJsonValue>("udid");
        QTest::newRow("token, user, UDID") << QJsonValue(kToken) << true << QJsonValue(QStringLiteral("UDID-1"));
        QTest::newRow("null token, no user") << QJsonValue(QJsonValue::Null) << false << QJsonValue(QJsonValue::Null);
        QTest::newRow("nothing") << QJsonValue(QJsonValue::Undefined) << false << QJsonValue(QJsonValue::Undefined);
    }
    void archiveRoundTrip()
    {
        QFETCH(QJsonValue, token);
        QFETCH(bool, withUser);
        QFETCH(QJsonValue, udid);
        const auto user = withUser ? ann() : nullptr;
        // These flags are not in the dictionary that ann() uses, so the user type checked after
        // decoding shows that they were stored with the user.
        if (user)
            user->updateIsParent(true, false);
        const auto session = QVSession::initWithToken(token, user);
        // Both are given values so that losing them can be seen: company 42 has to come back as 0,
        // and the list of one device as no list.
        session->updateCompanyId(42)->updateOwnedDevices(QVDeviceList{device(QStringLiteral("X"))});
        // The UDID reaches the session only through a device, so for an undefined one no device is
        // set at all.
        if (!udid.isUndefined())
            session->updateDevice(QVDevice::initWithDictionary(QJsonObject{{QStringLiteral("UDID"), udid}}));

        const auto decoded = QVSession::unarchiveObjectWithData(session->archivedData());
        QVERIFY(decoded);
        QVERIFY(same(decoded->token(), token));
        QVERIFY(same(decoded->UDID(), udid));
        // Comes before the checks on the user's fields, which would follow a null pointer if the
        // user had been lost.
        QCOMPARE(bool(decoded->user()), withUser);
        if (user) {
            QCOMPARE(decoded->user()->userId(), 42);
            QCOMPARE(decoded->user()->getFullName(), QStringLiteral("Ann Lee"));
            QCOMPARE(decoded->user()->email(), user->email());
            QCOMPARE(decoded->user()->photo(), user->photo());
            QCOMPARE(decoded->user()->getUserType(), 1); // the stored flags: a parent
        }
        // Not archived.
        QCOMPARE(decoded->companyId(), 0);
        QVERIFY(!decoded->device());
        // Absent, not empty: a decoded session does not claim to know that there are no owned
        // devices.
        QVERIFY(!decoded->ownedDevices().has_value());
        QVERIFY(!decoded->isConfiguredUsingManagedConfiguration());

        // Looks into the archive as well, because a field that is stored but ignored on decoding
        // would not show in the accessors.
        const auto coder = platform::KeyedUnarchiver::fromData(session->archivedData());
        QVERIFY(coder);
        QCOMPARE(coder->className(), QStringLiteral("QVSession"));
        const QCborMap raw = QCborValue::fromCbor(session->archivedData()).toMap().value(QStringLiteral("values")).toMap();
        // Fails on a key outside the three but not on a missing one, since a session without a
        // user has none to store.
        for (const QCborValue &key : raw.keys())
            QVERIFY2(QStringList({"token", "user", "UDID"}).contains(key.toString()), qPrintable(key.toString()));
        QCOMPARE(coder->decodeObject(QStringLiteral("user")).has_value(), withUser);
    }

    // A bad user entry costs the session its user and nothing else. The first entry is a proper
    // archive of another class, with a userId that could pass for a user's; the second is plain
    // text where a nested archive belongs.
    void nestedUserOfAnotherClassIsLeftOut()
    {
        platform::KeyedArchiver company(QStringLiteral("QVCompany"));
        company.encodeInt(QStringLiteral("userId"), 5);
        platform::KeyedArchiver archiver(QStringLiteral("QVSession"));
        archiver.encodeJson(QStringLiteral("token"), kToken);
        archiver.encodeObject(QStringLiteral("user"), company);
        const auto session = QVSession::unarchiveObjectWithData(archiver.encodedData());
        QVERIFY(session);
        QVERIFY(!session->user());
        QCOMPARE(session->token(), QJsonValue(kToken));

        platform::KeyedArchiver broken(QStringLiteral("QVSession"));
        // No token is stored here either, so a session also decodes without one.
        broken.encodeString(QStringLiteral("user"), QStringLiteral("not an archive"));
        const auto other = QVSession::unarchiveObjectWithData(broken.encodedData());
        QVERIFY(other);
        QVERIFY(!other->user());
    }

    void damagedArchiveIsRefused_data()
    {
        const auto session = QVSession::initWithToken(kToken, ann());
        session->updateDevice(device(QStringLiteral("UDID-1")));
        const QByteArray good = session->archivedData();
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        // The cuts leave 1 byte, 7 bytes, half of the data and all but the last byte. The cast to
        // qlonglong matches %lld whatever the width of qsizetype.
        for (const qsizetype cut : {qsizetype(1), qsizetype(7), good.size() / 2, good.size() - 1})
            QTest::addRow("truncated to %lld bytes", qlonglong(cut)) << good.left(cut);
        // Intact data of another class, so checking the format alone is not enough to refuse it.
        QTest::newRow("a user archive") << ann()->archivedData();
        QTest::newRow("text") << QByteArray("token=abc");
    }
    void damagedArchiveIsRefused()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!QVSession::unarchiveObjectWithData(data));
    }

    // The secret column holds the text that would appear if the token were printed: an inner value
    // for the object, and the usual placeholders for null and undefined, so not even the kind of
    // token may show.
    void descriptionNeverHoldsTheToken_data()
    {
        QTest::addColumn<QJsonValue>("token");
        QTest::addColumn<QString>("secret"); // what must not show
        QTest::newRow("string") << QJsonValue(kToken) << kToken;
        QTest::newRow("long string") << QJsonValue(QString(200, u'k')) << QString(200, u'k');
        QTest::newRow("number") << QJsonValue(987654321.0) << QStringLiteral("987654321");
        QTest::newRow("object") << QJsonValue(QJsonObject{{QStringLiteral("jwt"), QStringLiteral("zzz-secret")}})
                                << QStringLiteral("zzz-secret");
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QStringLiteral("<null>");
        // A missing device prints as (null) too, so the search text includes the ", user" that
        // would directly follow the token.
        QTest::newRow("nothing") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("(null), user");
    }
    void descriptionNeverHoldsTheToken()
    {
        QFETCH(QJsonValue, token);
        QFETCH(QString, secret);
        const auto session = QVSession::initWithToken(token, ann());
        // Taken before the updates, so the loop below checks both a nearly empty and a filled
        // session.
        const QString bare = session->description();
        // The list ends with a null pointer, which description() has to print as (null) without
        // following it.
        session->updateCompanyId(42)
            ->updateDevice(device(QStringLiteral("UDID-1")))
            ->updateOwnedDevices(QVDeviceList{device(QStringLiteral("UDID-1")), device(QStringLiteral("UDID-2")), nullptr});
        const QString full = session->description();
        for (const QString &text : {bare, full}) {
            QVERIFY2(!text.contains(secret), qPrintable(text));
            // Pins the mask between the two labels. A shortened token would get past the search
            // for the whole secret, but it fails here.
            QVERIFY2(text.contains(QStringLiteral(", token: ") + QVSession::tokenMask() + QStringLiteral(", user: <QVUser: ")),
                     qPrintable(text));
        }
        QVERIFY2(full.startsWith(QStringLiteral("<QVSession: 0x")), qPrintable(full));
        QVERIFY2(full.contains(QStringLiteral(", companyId: 42, device: <QVDevice: ")), qPrintable(full));
        QVERIFY2(full.contains(QStringLiteral("ownedDevices: (<QVDevice: ")), qPrintable(full));
        QVERIFY2(full.endsWith(QStringLiteral("storagePercentage: 0.000000>, (null))>")), qPrintable(full));
        // UDID-1 appears once for the device and once in the list, and UDID-2 once in the list. A
        // UDID line for the session itself would make it 4.
        QCOMPARE(full.count(QStringLiteral("UDID: UDID-")), 3);
        // An empty list prints as (), while the absent list of the decoded session below prints as
        // (null).
        QVERIFY2(bare.contains(QStringLiteral(", companyId: 0, device: (null), ownedDevices: ()>")), qPrintable(bare));

        // The token survives archiving, so it has to stay hidden in the decoded session as well.
        const auto decoded = QVSession::unarchiveObjectWithData(session->archivedData());
        QVERIFY(decoded);
        QVERIFY(!decoded->description().contains(secret));
        QVERIFY2(decoded->description().endsWith(QStringLiteral("ownedDevices: (null)>")), qPrintable(decoded->description()));
    }

private:
    // Gets the expected id from QVUser itself, so the table needs no column for it. A null id is
    // then expected to give whatever QVUser makes of it.
    static qint64 userIdOf(const QJsonObject &configuration)
    {
        return QVUser::initWithDictionary(configuration)->userId();
    }
};

// Defines main(), so this class is built as a test program of its own.
QTEST_GUILESS_MAIN(TestSession)
#include "tst_records_session.moc"
