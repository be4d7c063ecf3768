/*
 * Feeds JSON text to QVDevice::initWithDictionary and compares what the accessors give with
 * expected values, then sends devices through archivedData and unarchiveObjectWithData to see
 * which fields come back. Many tests are pairs of slots: the one ending in _data fills a table,
 * and Qt Test runs its partner once per row, with QFETCH reading the columns by name. The helpers
 * in the unnamed namespace build objects and single values from JSON, so a row can name kinds such
 * as null, undefined or a nested object. Tests build their own devices, so no state passes from
 * one to another.
 */
#include <cmath>
#include "API/Entities/QVDevice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Parses a fixture that must be a JSON object. Arrays and malformed text leave isObject() false,
// and qFatal then ends the whole run; going on would mean testing an empty object, which the rows
// about missing keys would accept.
QJsonObject object(const QString &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        qFatal("bad JSON object in a test: %s", qPrintable(json));
    return document.object();
}

QJsonValue value(const QString &json)
{
    // JSON has no spelling for undefined, so the tables use the bare word and it is handled before
    // parsing.
    if (json == QStringLiteral("undefined"))
        return QJsonValue(QJsonValue::Undefined);
    // QJsonDocument takes an object or array at the top level, so a lone value is wrapped in
    // brackets and read back as element 0. The text 10 becomes [10] and gives a number, while "10"
    // with its quotes gives a string.
    return QJsonDocument::fromJson("[" + json.toUtf8() + "]").array().at(0);
}

// Demands the same kind as well as equal content. Null and Undefined are separate kinds, so a null
// that was kept is told from a key that gave nothing.
bool same(const QJsonValue &a, const QJsonValue &b)
{
    return a == b && a.type() == b.type();
}

// The kinds are mixed: major is a number that reads back as the string "10", and storagePercentage
// is text that reads back as 12.25. isShared has to be true, or lastManagedUser would give
// nothing. 87.5 and 12.25 have exact binary forms, so float and double readings agree.
const char *kFullDevice = "{"
                          " \"UDID\": \"0A1B2C3D-0000-1111-2222-333344445555\", \"serialNumber\": \"C02XYZ\", \"name\": \"Ann's Mac\","
                          " \"operatingSystem\": {\"type\": \"macOS\", \"string\": \"10.15.7\", \"major\": 10},"
                          " \"model\": {\"name\": \"MacBook Pro\", \"product\": \"MacBookPro14,1\"},"
                          " \"strayholdEnabled\": true, \"isShared\": true, \"batteryPercentage\": 87.5, \"storagePercentage\": \"12.25\","
                          " \"lastOnline\": 90.5, \"capabilities\": {\"strayhold\": true}, \"lastManagedUser\": \"ann\""
                          " }";

} // namespace

// A test must be a private slot to be run, and its table slot must carry the same name plus _data.
// Since the class sits in a .cpp, its moc output has to be included at the end.
class TestDevice : public QObject {
    Q_OBJECT

private slots:
    // The largest finite float is about 3.4e38, so both inputs overflow, one to each side.
    void outOfRangePercentagesSurviveTheArchive()
    {
        // 1e40 is beyond a float: it reads as infinity, and the archive keeps it so.
        const auto device = QVDevice::initWithDictionary(
            QJsonObject{{QStringLiteral("batteryPercentage"), 1e40}, {QStringLiteral("storagePercentage"), -1e40}});
        // isinf holds for either sign, so the sign is checked apart.
        QVERIFY(std::isinf(device->batteryPercentage()) && device->batteryPercentage() > 0);
        const auto decoded = QVDevice::unarchiveObjectWithData(device->archivedData());
        // Decoding gives a null pointer on failure; stopping here keeps the lines below from
        // following it.
        QVERIFY(decoded);
        QCOMPARE(decoded->batteryPercentage(), device->batteryPercentage());
        QCOMPARE(decoded->storagePercentage(), device->storagePercentage());
    }

    // Traces how nested JSON becomes flat accessors: operatingSystem feeds osType, osVersion (from
    // "string") and osMajorVersion, while model feeds modelName and modelIdentifier (from
    // "product").
    void fullDevice()
    {
        const auto device = QVDevice::initWithDictionary(object(kFullDevice));
        QCOMPARE(device->UDID(), value("\"0A1B2C3D-0000-1111-2222-333344445555\""));
        QCOMPARE(device->serialNumber(), value("\"C02XYZ\""));
        QCOMPARE(device->name(), value("\"Ann's Mac\""));
        QCOMPARE(device->osType(), value("\"macOS\""));
        QCOMPARE(device->osVersion(), value("\"10.15.7\""));
        QCOMPARE(device->osMajorVersion(), value("\"10\""));
        QCOMPARE(device->modelName(), value("\"MacBook Pro\""));
        QCOMPARE(device->modelIdentifier(), value("\"MacBookPro14,1\""));
        QVERIFY(device->strayholdEnabled());
        QVERIFY(device->isShared());
        QCOMPARE(device->batteryPercentage(), 87.5f);
        QCOMPARE(device->storagePercentage(), 12.25f);
        // The raw seconds remain readable as a double, beside the date that lastOnline() makes
        // from them.
        QCOMPARE(device->lastOnlineTimeInterval(), std::optional<double>(90.5));
        QVERIFY(device->supportsStrayhold());
        QVERIFY(!device->supportsStrayholdSound());
        QCOMPARE(device->lastManagedUser(), value("\"ann\""));
        // The name is product, a dash, type and major, all in lower case: MacBookPro14,1 with
        // macOS and 10.
        QCOMPARE(device->getImageName(), QStringLiteral("macbookpro14,1-macos10"));
    }

    // lastOnline counts seconds since 1970 in UTC and keeps the fraction: 90.5 gives 00:01:30.500.
    // Missing, null and unreadable values count as 0, so they give the epoch itself and not an
    // empty date.
    void lastOnline_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QDateTime>("date");
        const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        QTest::newRow("fraction") << "{\"lastOnline\": 90.5}" << QDateTime(QDate(1970, 1, 1), QTime(0, 1, 30, 500), Qt::UTC);
        QTest::newRow("missing: the 1970 instant") << "{}" << epoch;
        QTest::newRow("null") << "{\"lastOnline\": null}" << epoch;
        QTest::newRow("numeric string") << "{\"lastOnline\": \"90.5\"}"
                                        << QDateTime(QDate(1970, 1, 1), QTime(0, 1, 30, 500), Qt::UTC);
        QTest::newRow("not a number") << "{\"lastOnline\": \"yesterday\"}" << epoch;
        QTest::newRow("recent") << "{\"lastOnline\": 1700000000}" << QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        // Negative seconds count back from the epoch: -1.25 s is -1250 ms, which is 23:59:58.750
        // on 31 December 1969.
        QTest::newRow("before 1970") << "{\"lastOnline\": -1.25}" << QDateTime::fromMSecsSinceEpoch(-1250, Qt::UTC);
    }
    void lastOnline()
    {
        QFETCH(QString, json);
        QFETCH(QDateTime, date);
        const auto device = QVDevice::initWithDictionary(object(json));
        // Checked first because reading an empty optional is undefined behaviour. A device built
        // from a dictionary has a date even when the key is missing; a decoded one does not, as
        // archiveRoundTrip shows.
        QVERIFY(device->lastOnline().has_value());
        // QDateTime equality compares instants, so the time zone in which the result is expressed
        // is not fixed here.
        QCOMPARE(*device->lastOnline(), date);
    }

    // These seconds lie far beyond the 64-bit milliseconds of a QDateTime, and -1e999 is beyond a
    // double too. No particular date is expected, only that one is present and that description()
    // still gives text.
    void farAwayDatesDoNotBreak()
    {
        const auto device = QVDevice::initWithDictionary(object("{\"lastOnline\": 1e300}"));
        QVERIFY(device->lastOnline().has_value());
        const auto infinite = QVDevice::initWithDictionary(object("{\"lastOnline\": \"-1e999\"}"));
        QVERIFY(infinite->lastOnline().has_value());
        QVERIFY(!infinite->description().isEmpty());
    }

    // Numbers and booleans turn into text, a string stays as it is and an object passes through
    // whole. Null gives undefined, unlike in lastManagedUser, which keeps a null.
    void osMajorVersion_data()
    {
        QTest::addColumn<QString>("major");
        QTest::addColumn<QString>("expected"); // JSON, "undefined" for nothing
        QTest::newRow("number") << "10" << "\"10\"";
        QTest::newRow("string stays") << "\"10\"" << "\"10\"";
        QTest::newRow("fraction") << "10.5" << "\"10.5\"";
        QTest::newRow("true") << "true" << "\"1\"";
        QTest::newRow("null gives nothing") << "null" << "undefined";
        QTest::newRow("object kept") << "{\"v\": 10}" << "{\"v\": 10}";
    }
    void osMajorVersion()
    {
        QFETCH(QString, major);
        QFETCH(QString, expected);
        // The row's raw JSON replaces %1, so a string needs quotes of its own: 10 gives {"major":
        // 10}, while "10" gives {"major": "10"}.
        const auto device = QVDevice::initWithDictionary(
            object(QStringLiteral("{\"operatingSystem\": {\"major\": %1}}").arg(major)));
        QVERIFY(same(device->osMajorVersion(), value(expected)));
    }

    // isShared is the gate: when it is false or absent, the result is undefined even if
    // lastManagedUser has a value. The flag is read loosely, so "yes" and 1 open it. Past the gate
    // the value is handed on unchanged, be it a null or the number 7.
    void lastManagedUser_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected"); // JSON, "undefined" for nothing
        QTest::newRow("not shared") << "{\"isShared\": false, \"lastManagedUser\": \"ann\"}" << "undefined";
        QTest::newRow("shared, no key") << "{\"isShared\": true}" << "undefined";
        QTest::newRow("shared, null kept") << "{\"isShared\": true, \"lastManagedUser\": null}" << "null";
        QTest::newRow("shared") << "{\"isShared\": true, \"lastManagedUser\": \"ann\"}" << "\"ann\"";
        QTest::newRow("shared as text") << "{\"isShared\": \"yes\", \"lastManagedUser\": \"ann\"}" << "\"ann\"";
        QTest::newRow("shared as number") << "{\"isShared\": 1, \"lastManagedUser\": 7}" << "7";
        QTest::newRow("no flag") << "{\"lastManagedUser\": \"ann\"}" << "undefined";
    }
    void lastManagedUser()
    {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        QVERIFY(same(QVDevice::initWithDictionary(object(json))->lastManagedUser(), value(expected)));
    }

    // UDID is set in each row to show that a bad inner object costs only the fields read from it,
    // not the rest of the device.
    void missingOrWrongInnerObjects_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("absent") << "{\"UDID\": \"U\"}";
        QTest::newRow("null") << "{\"UDID\": \"U\", \"operatingSystem\": null, \"model\": null, \"capabilities\": null}";
        QTest::newRow("strings") << "{\"UDID\": \"U\", \"operatingSystem\": \"macOS\", \"model\": \"Mac\", \"capabilities\": \"all\"}";
        // An array holding true must not pass for a set capability, because no strayhold key names
        // it.
        QTest::newRow("arrays") << "{\"UDID\": \"U\", \"operatingSystem\": [1], \"model\": [], \"capabilities\": [true]}";
    }
    void missingOrWrongInnerObjects()
    {
        QFETCH(QString, json);
        const auto device = QVDevice::initWithDictionary(object(json));
        QCOMPARE(device->UDID(), value("\"U\""));
        QVERIFY(device->osType().isUndefined());
        QVERIFY(device->osVersion().isUndefined());
        QVERIFY(device->osMajorVersion().isUndefined());
        QVERIFY(device->modelName().isUndefined());
        QVERIFY(device->modelIdentifier().isUndefined());
        QVERIFY(!device->supportsStrayhold());
        // Product, type and major are all empty, which leaves the dash alone.
        QCOMPARE(device->getImageName(), QStringLiteral("-"));
    }

    // Text is read as a number from its start, after leading spaces: " 33.5%" gives 33.5, and
    // "full" gives 0 because it starts with no number. Flags take non-zero numbers and words such
    // as "true" or "Y" as set, while "0" and "no" leave them clear.
    void conversions_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<float>("battery");
        QTest::addColumn<bool>("strayholdEnabled");
        QTest::addColumn<bool>("supportsStrayhold");
        QTest::newRow("battery as text") << "{\"batteryPercentage\": \"87.5\"}" << 87.5f << false << false;
        QTest::newRow("battery as integer") << "{\"batteryPercentage\": 50}" << 50.0f << false << false;
        QTest::newRow("battery with a rest") << "{\"batteryPercentage\": \" 33.5%\"}" << 33.5f << false << false;
        QTest::newRow("battery not a number") << "{\"batteryPercentage\": \"full\"}" << 0.0f << false << false;
        QTest::newRow("battery null") << "{\"batteryPercentage\": null}" << 0.0f << false << false;
        QTest::newRow("flags as numbers") << "{\"strayholdEnabled\": 1, \"capabilities\": {\"strayhold\": 2}}" << 0.0f
                                          << true << true;
        QTest::newRow("flags as text") << "{\"strayholdEnabled\": \"true\", \"capabilities\": {\"strayhold\": \"Y\"}}"
                                       << 0.0f << true << true;
        QTest::newRow("flags as zero text") << "{\"strayholdEnabled\": \"0\", \"capabilities\": {\"strayhold\": \"no\"}}"
                                            << 0.0f << false << false;
    }
    // All three results are compared for each row, so the battery rows also check that both flags
    // are false when their keys are missing.
    void conversions()
    {
        QFETCH(QString, json);
        QFETCH(float, battery);
        QFETCH(bool, strayholdEnabled);
        QFETCH(bool, supportsStrayhold);
        const auto device = QVDevice::initWithDictionary(object(json));
        QCOMPARE(device->batteryPercentage(), battery);
        QCOMPARE(device->strayholdEnabled(), strayholdEnabled);
        QCOMPARE(device->supportsStrayhold(), supportsStrayhold);
    }

    void imageName_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("mac") << "{\"model\": {\"product\": \"MacBookPro14,1\"}, \"operatingSystem\": {\"type\": \"macOS\", \"major\": 10}}"
                             << "macbookpro14,1-macos10";
        QTest::newRow("major as text") << "{\"model\": {\"product\": \"iPad8,1\"}, \"operatingSystem\": {\"type\": \"iOS\", \"major\": \"17\"}}"
                                       << "ipad8,1-ios17";
        // A null product or type adds nothing, but the dash and the major stay: empty, "-", empty,
        // "3".
        QTest::newRow("nulls as empty") << "{\"model\": {\"product\": null}, \"operatingSystem\": {\"type\": null, \"major\": 3}}"
                                        << "-3";
        // The expected text is made with QString::toLower(), so letters such as İ follow Qt's own
        // Unicode rules and not a spelling typed in here. With no major given, nothing follows the
        // type.
        QTest::newRow("non-ASCII lower-cased") << "{\"model\": {\"product\": \"ÉCOLE\"}, \"operatingSystem\": {\"type\": \"İOS\"}}"
                                               << QStringLiteral("ÉCOLE").toLower() + u'-' + QStringLiteral("İOS").toLower();
        QTest::newRow("number as JSON text") << "{\"model\": {\"product\": 5}, \"operatingSystem\": {\"type\": \"X\"}}" << "5-x";
    }
    void imageName()
    {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        QCOMPARE(QVDevice::initWithDictionary(object(json))->getImageName(), expected);
    }

    // The text holds the object's address, which differs between runs, so only the part before its
    // digits and the part after it are compared.
    void description()
    {
        const auto device = QVDevice::initWithDictionary(object(kFullDevice));
        const QString text = device->description();
        QVERIFY2(text.startsWith(QStringLiteral("<QVDevice: 0x")), qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral(
                     ", UDID: 0A1B2C3D-0000-1111-2222-333344445555, serialNumber: C02XYZ, name: Ann's Mac, "
                     "osVersion: 10.15.7, model: MacBook Pro (MacBookPro14,1), strayhold: enabled, isShared: YES, "
                     "batteryPercentage: 87.500000, storagePercentage: 12.250000>")),
                 qPrintable(text));
        // A null and a missing key print differently: name is null and shows as <null>, while the
        // absent UDID shows as (null).
        const QString bare = QVDevice::initWithDictionary(object("{\"name\": null}"))->description();
        QVERIFY2(bare.endsWith(QStringLiteral(
                     ", UDID: (null), serialNumber: (null), name: <null>, osVersion: (null), model: (null) ((null)), "
                     "strayhold: disabled, isShared: NO, batteryPercentage: 0.000000, storagePercentage: 0.000000>")),
                 qPrintable(bare));
    }

    void archiveRoundTrip_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<float>("battery");
        QTest::addColumn<float>("storage");
        QTest::newRow("full") << QString::fromUtf8(kFullDevice) << 87.5f << 12.25f;
        QTest::newRow("empty") << "{}" << 0.0f << 0.0f;
        // Fields hold kinds they would not normally have, to see that the archive keeps each kind.
        // The percentages -0.5 and 1e30 must come through as they are, so nothing limits them to
        // the range 0 to 100.
        QTest::newRow("nulls and other kinds") << "{\"UDID\": null, \"serialNumber\": 12, \"name\": {\"a\": [1]},"
                                                  " \"operatingSystem\": {\"type\": null, \"string\": true, \"major\": \"x\"},"
                                                  " \"model\": {\"name\": [], \"product\": null}, \"isShared\": true,"
                                                  " \"batteryPercentage\": -0.5, \"storagePercentage\": 1e30}"
                                               << -0.5f << 1e30f;
    }
    void archiveRoundTrip()
    {
        QFETCH(QString, json);
        QFETCH(float, battery);
        QFETCH(float, storage);
        const auto device = QVDevice::initWithDictionary(object(json));
        // Comparing the fresh device first tells a wrong reading of the JSON from a loss in the
        // archive.
        QCOMPARE(device->batteryPercentage(), battery);
        QCOMPARE(device->storagePercentage(), storage);
        const auto decoded = QVDevice::unarchiveObjectWithData(device->archivedData());
        QVERIFY(decoded);
        // QCOMPARE would not spell out the kind; same() makes sure that a null UDID returns as
        // null, and an undefined one as undefined.
        QVERIFY(same(decoded->UDID(), device->UDID()));
        QVERIFY(same(decoded->serialNumber(), device->serialNumber()));
        QVERIFY(same(decoded->name(), device->name()));
        QVERIFY(same(decoded->osType(), device->osType()));
        QVERIFY(same(decoded->osMajorVersion(), device->osMajorVersion()));
        QVERIFY(same(decoded->osVersion(), device->osVersion()));
        QVERIFY(same(decoded->modelIdentifier(), device->modelIdentifier()));
        QVERIFY(same(decoded->modelName(), device->modelName()));
        QCOMPARE(decoded->strayholdEnabled(), device->strayholdEnabled());
        QCOMPARE(decoded->isShared(), device->isShared());
        QCOMPARE(decoded->batteryPercentage(), battery);
        QCOMPARE(decoded->storagePercentage(), storage);
        // Not archived: gone after decoding, whatever the encoded device had.
        QVERIFY(decoded->lastManagedUser().isUndefined());
        // Empty here, whereas a device built from "{}" gives the 1970 instant: decoding does not
        // fall back to 0.
        QVERIFY(!decoded->lastOnline().has_value());
        QVERIFY(!decoded->supportsStrayhold());
        QVERIFY(!decoded->supportsStrayholdSound());
    }

    // Reads the archive through KeyedUnarchiver instead of QVDevice, which pins the stored names
    // themselves. A key renamed in both writing and reading would pass the round trip but fail
    // here.
    void archiveHoldsTheTwelveKeys()
    {
        const auto device = QVDevice::initWithDictionary(object(kFullDevice));
        const auto coder = platform::KeyedUnarchiver::fromData(device->archivedData());
        QVERIFY(coder);
        QCOMPARE(coder->className(), QStringLiteral("QVDevice"));
        const QStringList keys{"UDID", "serialNumber", "name", "osType", "osMajorVersion", "osVersion",
                               "modelIdentifier", "modelName", "strayholdEnabled", "isShared",
                               "batteryPercentage", "storagePercentage"};
        for (const QString &key : keys)
            QVERIFY2(coder->containsValue(key), qPrintable(key));
        for (const char *key : {"lastManagedUser", "lastOnline", "supportsStrayhold", "supportsStrayholdSound"})
            QVERIFY2(!coder->containsValue(QString::fromLatin1(key)), key);
        QCOMPARE(coder->decodeBool(QStringLiteral("strayholdEnabled")), std::optional<bool>(true));
        QCOMPARE(coder->decodeDouble(QStringLiteral("batteryPercentage")), std::optional<double>(87.5));
        QCOMPARE(coder->decodeDouble(QStringLiteral("storagePercentage")), std::optional<double>(12.25));
        // Goes below the unarchiver to the CBOR, where the root map keeps the fields under
        // "values". Equal sizes rule out a stored key that neither loop above names.
        const QCborMap raw = QCborValue::fromCbor(device->archivedData()).toMap().value(QStringLiteral("values")).toMap();
        QCOMPARE(raw.size(), keys.size());
    }

    void damagedArchiveIsRefused_data()
    {
        const QByteArray good = QVDevice::initWithDictionary(object(kFullDevice))->archivedData();
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        // Only the last byte is gone, so the reader has to notice the early end and not settle for
        // the fields it has read.
        QTest::newRow("truncated") << good.chopped(1);
        // Keeps bytes 0, 2, 4 and so on, so the lengths stated in the CBOR no longer fit what
        // follows them.
        QTest::newRow("every other byte") << [&] {
            QByteArray out;
            for (qsizetype i = 0; i < good.size(); i += 2)
                out.append(good[i]);
            return out;
        }();
        // This is well-formed CBOR with the expected class name, so the refusal has to come from a
        // check made after parsing.
        QTest::newRow("wrong version") << [] {
            QCborMap root;
            root.insert(QStringLiteral("$class"), QStringLiteral("QVDevice"));
            root.insert(QStringLiteral("$version"), 99);
            root.insert(QStringLiteral("values"), QCborMap());
            return root.toCborValue().toCbor();
        }();
    }
    void damagedArchiveIsRefused()
    {
        QFETCH(QByteArray, data);
        // Refusal means a null pointer; an exception would fail the test.
        QVERIFY(!QVDevice::unarchiveObjectWithData(data));
    }
};

// Runs the tests under a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestDevice)
#include "tst_records_device.moc"
