/*
 * Checks how QVSettings and its client and teacher parts are read from JSON. A test turns a
 * snippet into a QJsonObject through object(), hands it to an initWithDictionary, and then
 * compares single getters or the list of keys whose flags came out true. Two tables pair the
 * server's keys with the getters; the list helpers and the rows of eachKey both come from them, so
 * a new flag has to be entered there to be covered. The tests share no mutable state and can run
 * in any order.
 */
#include "API/Entities/QVSettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <functional>

namespace {

// Ends the process when a literal is not a JSON object. Without that, a typing error would give an
// empty object, and the tests that expect false everywhere would pass without testing anything.
QJsonObject object(const QByteArray &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        qFatal("bad JSON object in a test: %s", json.constData());
    return document.object();
}

using ClientFlag = bool (QVSettingsClient::*)() const;
using TeacherFlag = bool (QVSettingsTeacher::*)() const;

// Key and getter are stored separately because their spellings differ in places: "allowOSUpdates"
// goes with allowOSUpdate, and "allowAppLock" goes with allowApplock on the teacher side.
struct NamedClientFlag {
    const char *key; // the server's key inside "client"
    ClientFlag get;
};
struct NamedTeacherFlag {
    const char *key; // the server's key inside "teacher"
    TeacherFlag get;
};

// The order matters: trueClientKeys returns keys in table order, and fullObject compares against a
// list written in that order.
const NamedClientFlag kClientFlags[] = {
    {"allowDeviceRefresh", &QVSettingsClient::allowDeviceRefresh},
    {"allowStrayhold", &QVSettingsClient::allowStrayhold},
    {"allowClearPasscode", &QVSettingsClient::allowClearPasscode},
    {"allowClearActivationLock", &QVSettingsClient::allowClearActivationLock},
    {"allowEraseDevice", &QVSettingsClient::allowEraseDevice},
    {"allowLogoff", &QVSettingsClient::allowLogoff},
    {"allowOSUpdates", &QVSettingsClient::allowOSUpdate},
    {"hideOtherDevices", &QVSettingsClient::hideOtherDevices},
};

// Holds the boolean settings of the teacher part. maximumRestrictionTime is text rather than a
// flag, so it cannot be listed here and is checked separately.
const NamedTeacherFlag kTeacherFlags[] = {
    {"allowLessons", &QVSettingsTeacher::allowLessons},
    {"allowAppLock", &QVSettingsTeacher::allowApplock},
    {"allowWeblock", &QVSettingsTeacher::allowWeblock},
    {"allowRestrictions", &QVSettingsTeacher::allowRestrictions},
    {"allowMessages", &QVSettingsTeacher::allowMessages},
    {"allowAttentionScreen", &QVSettingsTeacher::allowAttentionScreen},
    {"allowClearPasscode", &QVSettingsTeacher::allowClearPasscode},
    {"allowAirPlay", &QVSettingsTeacher::allowAirPlay},
    {"allowCustomGroups", &QVSettingsTeacher::allowCustomGroups},
    {"allowPhotoChange", &QVSettingsTeacher::allowPhotoChange},
    {"allowAppDistribution", &QVSettingsTeacher::allowAppDistribution},
    {"allowVppAppDistribution", &QVSettingsTeacher::allowVppAppDistribution},
    {"allowFreeAppDistribution", &QVSettingsTeacher::allowFreeAppDistribution},
    {"allowPaidAppDistribution", &QVSettingsTeacher::allowPaidAppDistribution},
};

// The keys whose flags are true, for comparing a whole record at once.
QStringList trueClientKeys(const QVSettingsClient &client)
{
    QStringList keys;
    // The inner parentheses in (client.*f.get)() are required, because a call binds tighter than
    // the .* operator.
    for (const auto &f : kClientFlags)
        if ((client.*f.get)())
            keys.append(QLatin1String(f.key));
    return keys;
}

// Walks the teacher table in the same way. It takes a reference, so a caller that is unsure of the
// pointer has to check it before dereferencing.
QStringList trueTeacherKeys(const QVSettingsTeacher &teacher)
{
    QStringList keys;
    for (const auto &f : kTeacherFlags)
        if ((teacher.*f.get)())
            keys.append(QLatin1String(f.key));
    return keys;
}

// A failed QVERIFY or QCOMPARE in here returns from this helper, not from the test that called it.
// The failure is still recorded, but the caller goes on with its next line.
void checkAllFalse(const QVSettings &settings)
{
    QVERIFY(!settings.isDemoKit());
    // Both pointers are checked before the lines below dereference them, so a part that was not
    // created is reported as a failure instead of crashing the run.
    QVERIFY(settings.client());
    QVERIFY(settings.teacher());
    QCOMPARE(trueClientKeys(*settings.client()), QStringList());
    QCOMPARE(trueTeacherKeys(*settings.teacher()), QStringList());
    // A time that is not given reads as the text "0", not as an empty string.
    QCOMPARE(settings.teacher()->maximumRestrictionTime(), QStringLiteral("0"));
    QVERIFY(!settings.client()->somethingEnabled());
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot without that ending, which then runs once for each row.
class TestSettingsRecords : public QObject {
    Q_OBJECT

private slots:
    // Whatever the object holds where a part expects its own object, every flag is false.
    void emptyOrDamaged_data()
    {
        // The column name and type have to match the QFETCH in the test function, which looks the
        // value up by that name at run time.
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty") << QByteArray("{}");
        QTest::newRow("parts null") << QByteArray(R"({"isDemoKit": null, "client": null, "teacher": null})");
        // The client text spells a real key, so a reader that searched the text for
        // "allowStrayhold" would be caught here.
        QTest::newRow("parts strings") << QByteArray(R"({"client": "allowStrayhold", "teacher": "yes"})");
        // The teacher array wraps an object with a true flag. It must not be unwrapped: an array
        // is not the object the part expects.
        QTest::newRow("parts arrays") << QByteArray(R"({"client": [true], "teacher": [{"allowLessons": true}]})");
        QTest::newRow("parts numbers") << QByteArray(R"({"client": 1, "teacher": 1})");
        QTest::newRow("parts empty") << QByteArray(R"({"client": {}, "teacher": {}})");
        // The keys are right but stand one level too high, so the flags stay false and the 9 does
        // not replace the default "0".
        QTest::newRow("flags at the top level")
            << QByteArray(R"({"allowStrayhold": true, "allowLessons": true, "maximumRestrictionTime": 9})");
        // Here the parts are proper objects and the values inside are null, which tests the
        // conversion of values rather than the lookup of the parts.
        QTest::newRow("values null")
            << QByteArray(R"({"client": {"allowStrayhold": null, "allowOSUpdates": null},
                              "teacher": {"allowLessons": null, "maximumRestrictionTime": null}})");
    }
    void emptyOrDamaged()
    {
        QFETCH(QByteArray, json);
        // The record returned by initWithDictionary is a temporary. It lives until the end of the
        // full statement, so the reference stays valid while checkAllFalse runs.
        checkAllFalse(*QVSettings::initWithDictionary(object(json)));
    }

    void noDictionary_data()
    {
        // The column holds QJsonValue because these inputs are not objects and could not pass
        // through object().
        QTest::addColumn<QJsonValue>("value");
        // Undefined is what QJsonObject::value gives for a key that is not there, so this is the
        // case of handing on a failed lookup.
        QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
        // The text happens to be valid JSON, but it is a string value and is not parsed a second
        // time.
        QTest::newRow("string") << QJsonValue(QStringLiteral("{}"));
        // The object inside the array would switch isDemoKit on if the first element were taken
        // for the settings.
        QTest::newRow("array") << QJsonValue(QJsonArray{QJsonObject{{QStringLiteral("isDemoKit"), true}}});
    }
    void noDictionary()
    {
        QFETCH(QJsonValue, value);
        checkAllFalse(*QVSettings::initWithDictionary(value));
        // The parts are also built directly from the bad value. They too give a record with
        // defaults rather than a null pointer, since the result is dereferenced at once.
        QVERIFY(!QVSettingsClient::initWithDictionary(value)->somethingEnabled());
        QCOMPARE(QVSettingsTeacher::initWithDictionary(value)->maximumRestrictionTime(), QStringLiteral("0"));
    }

    // Each server key of either part sets exactly its own field, and no other.
    void eachKey_data()
    {
        // Gives 22 rows, 8 for the client table and 14 for the teacher table.
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("key");
        for (const auto &f : kClientFlags)
            QTest::addRow("client %s", f.key) << QStringLiteral("client") << QString::fromLatin1(f.key);
        // The "client" or "teacher" prefix keeps the row names apart, as "allowClearPasscode"
        // stands in both tables.
        for (const auto &f : kTeacherFlags)
            QTest::addRow("teacher %s", f.key) << QStringLiteral("teacher") << QString::fromLatin1(f.key);
    }
    void eachKey()
    {
        QFETCH(QString, part);
        QFETCH(QString, key);
        const bool client = part == QLatin1String("client");
        // Sets one key in one part. The row "client allowLogoff" gives {"client": {"allowLogoff":
        // true}}, for which the client list must be exactly ["allowLogoff"] and the teacher list
        // empty.
        const QJsonObject json{{part, QJsonObject{{key, true}}}};
        const auto settings = QVSettings::initWithDictionary(json);
        // Comparing the whole list proves two things at once: the key reached its own getter, and
        // no other getter of the table reads the same key.
        QCOMPARE(trueClientKeys(*settings->client()), client ? QStringList{key} : QStringList());
        QCOMPARE(trueTeacherKeys(*settings->teacher()), client ? QStringList() : QStringList{key});
        QVERIFY(!settings->isDemoKit());
        // Every client flag but the display option counts as something enabled; no teacher flag does.
        QCOMPARE(settings->client()->somethingEnabled(), client && key != QLatin1String("hideOtherDevices"));
    }

    // Keys that look like the server's odd ones but are not, and keys of the wrong part, are ignored.
    void keysThatAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("json");
        // The getter is called allowOSUpdate, but the server's key ends in s. The getter's name
        // used as a key must have no effect.
        QTest::newRow("allowOSUpdate without s") << QByteArray(R"({"client": {"allowOSUpdate": true}})");
        QTest::newRow("allowApplock with small l") << QByteArray(R"({"teacher": {"allowApplock": true}})");
        QTest::newRow("client key in teacher")
            << QByteArray(R"({"teacher": {"allowStrayhold": true, "allowOSUpdates": true}})");
        QTest::newRow("teacher key in client")
            << QByteArray(R"({"client": {"allowLessons": true, "allowAppLock": true}})");
        QTest::newRow("maximumRestrictionTime in client")
            << QByteArray(R"({"client": {"maximumRestrictionTime": 30}})");
        // isDemoKit is read from the top level, so a copy inside either part does not count.
        QTest::newRow("isDemoKit inside a part")
            << QByteArray(R"({"client": {"isDemoKit": true}, "teacher": {"isDemoKit": true}})");
        // "Client" does not match "client", so that whole part is skipped and the correctly
        // spelled key inside it is not reached.
        QTest::newRow("case of keys") << QByteArray(R"({"IsDemoKit": true, "Client": {"allowStrayhold": true}})");
    }
    void keysThatAreIgnored()
    {
        QFETCH(QByteArray, json);
        checkAllFalse(*QVSettings::initWithDictionary(object(json)));
    }

    // "allowClearPasscode" is in both parts; each reads only its own.
    void clearPasscodeInBothParts()
    {
        const auto clientOnly = QVSettings::initWithDictionary(object(R"({"client": {"allowClearPasscode": true}})"));
        QVERIFY(clientOnly->client()->allowClearPasscode());
        QVERIFY(!clientOnly->teacher()->allowClearPasscode());

        const auto teacherOnly = QVSettings::initWithDictionary(object(R"({"teacher": {"allowClearPasscode": true}})"));
        QVERIFY(!teacherOnly->client()->allowClearPasscode());
        QVERIFY(teacherOnly->teacher()->allowClearPasscode());
        // The same key under "teacher" must not leak into the client's summary either.
        QVERIFY(!teacherOnly->client()->somethingEnabled());
    }

    // The parts take the whole settings object, not their inner object.
    void partsTakeTheWholeObject()
    {
        const QJsonObject whole = object(R"({"client": {"allowLogoff": true}, "teacher": {"allowMessages": true,
                                             "maximumRestrictionTime": 12}})");
        QVERIFY(QVSettingsClient::initWithDictionary(whole)->allowLogoff());
        QVERIFY(QVSettingsTeacher::initWithDictionary(whole)->allowMessages());
        // The number 12 comes out as the text "12", also when the part is built without
        // QVSettings.
        QCOMPARE(QVSettingsTeacher::initWithDictionary(whole)->maximumRestrictionTime(), QStringLiteral("12"));
        // Given the inner object, they find no "client" or "teacher" in it.
        QVERIFY(!QVSettingsClient::initWithDictionary(whole.value(QStringLiteral("client")))->allowLogoff());
        QVERIFY(!QVSettingsTeacher::initWithDictionary(whole.value(QStringLiteral("teacher")))->allowMessages());
    }

    void booleanConversion_data()
    {
        // The value column is raw JSON text, so the rows for strings carry their own quotation
        // marks. The text rows are decided by the start of the text, not by the whole word.
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("false") << QByteArray("false") << false;
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("-2") << QByteArray("-2") << true;
        // A fraction counts as true because it is not zero. It must not be cut to an integer
        // first, which would turn 0.5 into 0 and the flag into false.
        QTest::newRow("0.5") << QByteArray("0.5") << true;
        QTest::newRow("\"YES\"") << QByteArray("\"YES\"") << true;
        QTest::newRow("\"yes\"") << QByteArray("\"yes\"") << true;
        QTest::newRow("\"true\"") << QByteArray("\"true\"") << true;
        QTest::newRow("\"T\"") << QByteArray("\"T\"") << true;
        // Leading spaces, a sign and zeros are passed over, and the 7 that follows makes it true.
        // In "000" nothing is left after the zeros, so that row is false.
        QTest::newRow("\"  +007\"") << QByteArray("\"  +007\"") << true;
        QTest::newRow("\"000\"") << QByteArray("\"000\"") << false;
        QTest::newRow("\"no\"") << QByteArray("\"no\"") << false;
        QTest::newRow("\"false\"") << QByteArray("\"false\"") << false;
        QTest::newRow("\"\"") << QByteArray("\"\"") << false;
        // The digit comes after a letter that does not mean true, so it is not reached.
        QTest::newRow("\"x1\"") << QByteArray("\"x1\"") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("object") << QByteArray("{\"a\": true}") << false;
        QTest::newRow("array") << QByteArray("[true]") << false;
    }
    void booleanConversion()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, expected);
        // Puts the same value at the top level and into one flag of each part, to show that all
        // three places convert alike. The row "1" gives 1 for isDemoKit, allowEraseDevice and
        // allowAirPlay.
        const QJsonObject json = object("{\"isDemoKit\": " + value + ", \"client\": {\"allowEraseDevice\": " + value
                                        + "}, \"teacher\": {\"allowAirPlay\": " + value + "}}");
        const auto settings = QVSettings::initWithDictionary(json);
        QCOMPARE(settings->isDemoKit(), expected);
        QCOMPARE(settings->client()->allowEraseDevice(), expected);
        QCOMPARE(settings->teacher()->allowAirPlay(), expected);
    }

    void maximumRestrictionTime_data()
    {
        // Numbers lose their fraction, text is read as a leading integer, and what cannot be read
        // gives "0". The result is text in each case.
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("45") << QByteArray("45") << "45";
        QTest::newRow("45.7") << QByteArray("45.7") << "45";
        QTest::newRow("-5") << QByteArray("-5") << "-5";
        // Rounding down would give -6. The expected -5 shows that the fraction is dropped towards
        // zero.
        QTest::newRow("-5.9 towards zero") << QByteArray("-5.9") << "-5";
        QTest::newRow("0") << QByteArray("0") << "0";
        QTest::newRow("string 30") << QByteArray("\"30\"") << "30";
        // The text is turned into a number and back, so leading zeros disappear instead of being
        // passed through.
        QTest::newRow("string 007") << QByteArray("\"007\"") << "7";
        QTest::newRow("string with trailing text") << QByteArray("\"30 min\"") << "30";
        QTest::newRow("string with leading space and sign") << QByteArray("\" -12\"") << "-12";
        // Reading stops at the first letter, and the 30 behind it is not searched for. Compare "30
        // min", where the digits come first and give 30.
        QTest::newRow("string without digits") << QByteArray("\"min 30\"") << "0";
        QTest::newRow("empty string") << QByteArray("\"\"") << "0";
        // This is 2 to the power of 53 plus 1, which a double cannot hold: it would become
        // 9007199254740992. The value therefore has to stay a 64-bit integer all the way from the
        // JSON to the text.
        QTest::newRow("large integer") << QByteArray("9007199254740993") << "9007199254740993";
        QTest::newRow("true") << QByteArray("true") << "1";
        QTest::newRow("null") << QByteArray("null") << "0";
        QTest::newRow("object") << QByteArray("{}") << "0";
    }
    void maximumRestrictionTime()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        const auto settings =
            QVSettings::initWithDictionary(object("{\"teacher\": {\"maximumRestrictionTime\": " + value + "}}"));
        QCOMPARE(settings->teacher()->maximumRestrictionTime(), expected);
    }

    void somethingEnabled_data()
    {
        // Holds just the client object; the test wraps it in the outer settings object.
        QTest::addColumn<QByteArray>("client");
        QTest::addColumn<bool>("expected");
        QTest::newRow("nothing") << QByteArray("{}") << false;
        QTest::newRow("only hideOtherDevices") << QByteArray(R"({"hideOtherDevices": true})") << false;
        QTest::newRow("only allowStrayhold") << QByteArray(R"({"allowStrayhold": true})") << true;
        QTest::newRow("only allowOSUpdates") << QByteArray(R"({"allowOSUpdates": true})") << true;
        QTest::newRow("only allowOSUpdate (ignored)") << QByteArray(R"({"allowOSUpdate": true})") << false;
        // hideOtherDevices is left true on purpose, so the result must be false although one flag
        // of the part is set.
        QTest::newRow("all false") << QByteArray(R"({"allowDeviceRefresh": false, "allowStrayhold": false,
            "allowClearPasscode": false, "allowClearActivationLock": false, "allowEraseDevice": false,
            "allowLogoff": false, "allowOSUpdates": false, "hideOtherDevices": true})") << false;
        QTest::newRow("all true") << QByteArray(R"({"allowDeviceRefresh": true, "allowStrayhold": true,
            "allowClearPasscode": true, "allowClearActivationLock": true, "allowEraseDevice": true,
            "allowLogoff": true, "allowOSUpdates": true, "hideOtherDevices": true})") << true;
    }
    void somethingEnabled()
    {
        QFETCH(QByteArray, client);
        QFETCH(bool, expected);
        const auto settings = QVSettings::initWithDictionary(object("{\"client\": " + client + "}"));
        QCOMPARE(settings->client()->somethingEnabled(), expected);
    }

    // A full reply as the server sends it, with other keys around.
    void fullObject()
    {
        // Mixes true and false values so that swapped keys would show, and adds "version" and
        // "extra", which must be ignored without disturbing their neighbours.
        const auto settings = QVSettings::initWithDictionary(object(R"({
            "isDemoKit": true, "version": 3,
            "client": {"allowDeviceRefresh": true, "allowStrayhold": false, "allowClearPasscode": true,
                       "allowClearActivationLock": false, "allowEraseDevice": true, "allowLogoff": false,
                       "allowOSUpdates": true, "hideOtherDevices": true, "extra": true},
            "teacher": {"allowLessons": true, "allowAppLock": true, "allowWeblock": false,
                        "allowRestrictions": true, "allowMessages": false, "allowAttentionScreen": true,
                        "allowClearPasscode": false, "allowAirPlay": true, "allowCustomGroups": false,
                        "allowPhotoChange": true, "allowAppDistribution": false, "allowVppAppDistribution": true,
                        "allowFreeAppDistribution": false, "allowPaidAppDistribution": true,
                        "maximumRestrictionTime": 90, "extra": true}})"));
        QVERIFY(settings->isDemoKit());
        // The extra parentheses keep the commas of the list from being taken as separators between
        // the arguments of the QCOMPARE macro. The keys stand in table order.
        QCOMPARE(trueClientKeys(*settings->client()),
                 (QStringList{"allowDeviceRefresh", "allowClearPasscode", "allowEraseDevice", "allowOSUpdates",
                              "hideOtherDevices"}));
        QCOMPARE(trueTeacherKeys(*settings->teacher()),
                 (QStringList{"allowLessons", "allowAppLock", "allowRestrictions", "allowAttentionScreen", "allowAirPlay",
                              "allowPhotoChange", "allowVppAppDistribution", "allowPaidAppDistribution"}));
        QCOMPARE(settings->teacher()->maximumRestrictionTime(), QStringLiteral("90"));
        QVERIFY(settings->client()->somethingEnabled());
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The moc file is included
// after it because a Q_OBJECT class defined in a .cpp file needs its generated code in the same
// unit.
QTEST_GUILESS_MAIN(TestSettingsRecords)
#include "tst_settings_records.moc"
