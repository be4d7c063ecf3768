/*
 * Checks how a QVUser is filled from JSON, how its role flags turn into a type, and how it
 * survives being archived and read back. Each test slot with a _data partner runs once per row,
 * and the column names there must match the QFETCH names in the slot. JSON text from a row goes
 * through object() into QVUser::initWithDictionary, while userArchive() builds archives by hand
 * for flag combinations that JSON cannot give. The tests share no state, so their order does not
 * matter.
 */
#include "API/Entities/QVUser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Stops the whole run on text that is not a JSON object. Without that, a typo in a row would yield
// an empty object and could pass for a test of missing fields.
QJsonObject object(const char *json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        qFatal("bad JSON object in a test: %s", json);
    return document.object();
}

// Writes a key only for a flag that holds a value, so a row can tell a stored false from a flag
// that is absent. It also allows combinations that updateIsParent does not give, such as teacher
// and student together.
QByteArray userArchive(std::optional<bool> teacher, std::optional<bool> parent, std::optional<bool> student)
{
    // The class name has to be the one QVUser expects: damagedArchiveIsRefused shows an archive
    // with another name being turned down.
    platform::KeyedArchiver archiver(QStringLiteral("QVUser"));
    if (teacher)
        archiver.encodeBool(QStringLiteral("isTeacher"), *teacher);
    if (parent)
        archiver.encodeBool(QStringLiteral("isParent"), *parent);
    if (student)
        archiver.encodeBool(QStringLiteral("isStudent"), *student);
    return archiver.encodedData();
}

} // namespace

class TestUser : public QObject {
    Q_OBJECT

private slots:
    // An id may come as a number or as decimal text. Anything else ends as 0, so a caller cannot
    // tell an unreadable id from a real 0.
    void userId_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<qint64>("userId");
        QTest::newRow("number") << "{\"id\": 42}" << qint64(42);
        QTest::newRow("decimal string") << "{\"id\": \"42\"}" << qint64(42);
        // Tells cutting off from rounding, which would give 43.
        QTest::newRow("fraction") << "{\"id\": 42.9}" << qint64(42);
        QTest::newRow("missing") << "{}" << qint64(0);
        QTest::newRow("null") << "{\"id\": null}" << qint64(0);
        QTest::newRow("not digits") << "{\"id\": \"x42\"}" << qint64(0);
        QTest::newRow("object") << "{\"id\": {\"a\": 1}}" << qint64(0);
    }
    void userId()
    {
        QFETCH(QString, json);
        QFETCH(qint64, userId);
        // The temporary byte array from toUtf8() lives until the end of the full statement, so the
        // pointer stays valid while object() parses it.
        QCOMPARE(QVUser::initWithDictionary(object(json.toUtf8().constData()))->userId(), userId);
    }

    // A photo is taken only from a string that parses as a URL. One raw space makes the whole
    // value count as no photo; it is not repaired to %20.
    void photo_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("photo"); // empty: no photo
        QTest::newRow("URL") << "{\"photo\": \"https://x.test/p/1.png\"}" << "https://x.test/p/1.png";
        QTest::newRow("space") << "{\"photo\": \"https://x.test/p/1 2.png\"}" << "";
        QTest::newRow("missing") << "{}" << "";
        QTest::newRow("null") << "{\"photo\": null}" << "";
        QTest::newRow("number") << "{\"photo\": 7}" << "";
    }
    void photo()
    {
        QFETCH(QString, json);
        QFETCH(QString, photo);
        const auto user = QVUser::initWithDictionary(object(json.toUtf8().constData()));
        QCOMPARE(user->photo().toString(), photo);
        // QUrl gives an empty string for an invalid URL as well as for an empty one, so the text
        // comparison alone would not show that the photo is really unset.
        QCOMPARE(user->photo().isEmpty(), photo.isEmpty());
    }

    // The getters hand out the JSON value itself, with no conversion to text. That keeps null, a
    // number and a missing key apart, and getFullName and the archive both build on it.
    void textFieldsKeepTheirKind()
    {
        const auto user = QVUser::initWithDictionary(
            object("{\"firstName\": null, \"lastName\": 5, \"email\": \"a@b.test\", \"username\": \"ignored\"}"));
        QVERIFY(user->firstName().isNull());
        QCOMPARE(user->lastName(), QJsonValue(5));
        QCOMPARE(user->email(), QJsonValue(QStringLiteral("a@b.test")));
        QVERIFY(user->username().isUndefined()); // no operation sets it
        // A missing key reads as undefined, not as null like the firstName above.
        const auto empty = QVUser::initWithDictionary(QJsonObject());
        QVERIFY(empty->firstName().isUndefined());
        QVERIFY(empty->lastName().isUndefined());
        QVERIFY(empty->email().isUndefined());
    }

    // The role does not come from the dictionary: a new user is a teacher until updateIsParent or
    // an archive says otherwise. Input that is no object still gives a user, not a null pointer.
    void startsAsTeacherWhateverItGets_data()
    {
        QTest::addColumn<QJsonValue>("dictionary");
        QTest::newRow("empty object") << QJsonValue(QJsonObject());
        QTest::newRow("flags in the object are ignored")
            << QJsonValue(object("{\"isTeacher\": false, \"isParent\": true, \"isStudent\": true}"));
        QTest::newRow("nothing") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
        QTest::newRow("string") << QJsonValue(QStringLiteral("user"));
        QTest::newRow("array") << QJsonValue(QJsonArray{1, 2});
    }
    void startsAsTeacherWhateverItGets()
    {
        QFETCH(QJsonValue, dictionary);
        const auto user = QVUser::initWithDictionary(dictionary);
        QVERIFY(user);
        QVERIFY(user->isTeacher());
        QVERIFY(!user->isParent());
        QVERIFY(!user->isStudent());
        QCOMPARE(user->getUserType(), 0);
        QCOMPARE(user->getUserTypeString(), QStringLiteral("teacher"));
    }

    // The student flag is derived: it is true only when parent and teacher are both false. With
    // both true, both flags stay set, but the type is decided by teacher first, so the result is 0
    // and not 1.
    void updateRoleFlags_data()
    {
        QTest::addColumn<bool>("isParent");
        QTest::addColumn<bool>("isTeacher");
        QTest::addColumn<bool>("isStudent");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("typeString");
        QTest::newRow("neither: student") << false << false << true << 2 << "student";
        QTest::newRow("parent") << true << false << false << 1 << "parent";
        QTest::newRow("teacher") << false << true << false << 0 << "teacher";
        QTest::newRow("both: teacher first") << true << true << false << 0 << "teacher";
    }
    void updateRoleFlags()
    {
        QFETCH(bool, isParent);
        QFETCH(bool, isTeacher);
        QFETCH(bool, isStudent);
        QFETCH(int, type);
        QFETCH(QString, typeString);
        // A new user starts as a teacher, so the rows with isTeacher false also show that the old
        // flag is cleared.
        const auto user = QVUser::initWithDictionary(QJsonObject());
        QCOMPARE(user->updateIsParent(isParent, isTeacher), user); // the same user, for chaining
        QCOMPARE(user->isParent(), isParent);
        QCOMPARE(user->isTeacher(), isTeacher);
        QCOMPARE(user->isStudent(), isStudent);
        QCOMPARE(user->getUserType(), type);
        QCOMPARE(user->getUserTypeString(), typeString);
    }

    // Decoding does not derive the student flag again, so here the flags can contradict each
    // other. The rows show the order of choice: student beats teacher, teacher beats parent, and
    // no flag at all gives 3, "unknown", where updateIsParent would have made a student.
    void decodedFlagsAreTakenAsStored_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("typeString");
        QTest::newRow("all false") << userArchive(false, false, false) << 3 << "unknown";
        // Each {} is an empty optional, so the archive holds no flag keys; a missing flag reads as
        // false, and this user is no teacher either.
        QTest::newRow("none stored") << userArchive({}, {}, {}) << 3 << "unknown";
        QTest::newRow("student and teacher") << userArchive(true, false, true) << 2 << "student";
        QTest::newRow("parent only") << userArchive(false, true, false) << 1 << "parent";
        QTest::newRow("parent and teacher") << userArchive(true, true, false) << 0 << "teacher";
    }
    void decodedFlagsAreTakenAsStored()
    {
        QFETCH(QByteArray, archive);
        QFETCH(int, type);
        QFETCH(QString, typeString);
        const auto user = QVUser::unarchiveObjectWithData(archive);
        QVERIFY(user);
        QCOMPARE(user->getUserType(), type);
        QCOMPARE(user->getUserTypeString(), typeString);
    }

    // The name is first and last name joined by one space, with spaces and tabs then trimmed from
    // both ends. Trimming is what removes the joining space when one part is empty, null or
    // missing.
    void fullName_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("fullName");
        QTest::newRow("both") << "{\"firstName\": \"F\", \"lastName\": \"L\"}" << "F L";
        QTest::newRow("empty first name") << "{\"firstName\": \"\", \"lastName\": \"L\"}" << "L";
        QTest::newRow("no last name") << "{\"firstName\": \"F\"}" << "F";
        QTest::newRow("outer spaces") << "{\"firstName\": \"  F\", \"lastName\": \"L  \"}" << "F L";
        // Two spaces after F, the joining one and two before L make five.
        QTest::newRow("inner spaces stay") << "{\"firstName\": \"F  \", \"lastName\": \"  L\"}" << "F     L";
        // The doubled backslash leaves a \t escape in the JSON text, which the parser turns into a
        // tab; JSON does not allow a raw tab inside a string.
        QTest::newRow("tabs") << "{\"firstName\": \"\\tF\", \"lastName\": \"L\\t\"}" << "F L";
        // Only spaces and tabs are trimmed, so an ordinary trim of all white space would break
        // this row.
        QTest::newRow("line breaks stay") << "{\"firstName\": \"\\nF\", \"lastName\": \"L\\n\"}" << "\nF L\n";
        QTest::newRow("null first name") << "{\"firstName\": null, \"lastName\": \"L\"}" << "L";
        QTest::newRow("number as JSON text") << "{\"firstName\": 5, \"lastName\": \"L\"}" << "5 L";
        QTest::newRow("nothing") << "{}" << "";
    }
    void fullName()
    {
        QFETCH(QString, json);
        QFETCH(QString, fullName);
        QCOMPARE(QVUser::initWithDictionary(object(json.toUtf8().constData()))->getFullName(), fullName);
    }

    void description()
    {
        const auto user = QVUser::initWithDictionary(
            object("{\"id\": 42, \"firstName\": \"Ann\", \"lastName\": \"Lee\", \"photo\": \"https://x.test/a.png\"}"));
        const QString text = user->description();
        // The object's address differs from run to run, so the text is checked only before and
        // after it.
        QVERIFY2(text.startsWith(QStringLiteral("<QVUser: 0x")), qPrintable(text));
        QVERIFY2(text.endsWith(
                     QStringLiteral(", id: 42, name: Ann Lee, photo: https://x.test/a.png, type: teacher>")),
                 qPrintable(text));
        const auto bare = QVUser::initWithDictionary(QJsonObject());
        // An empty name leaves nothing between its label and the comma, while a missing photo is
        // spelled out as (null).
        QVERIFY2(bare->description().endsWith(QStringLiteral(", id: 0, name: , photo: (null), type: teacher>")),
                 qPrintable(bare->description()));
        // A name that looks like a placeholder is printed as it is.
        const auto odd = QVUser::initWithDictionary(object("{\"firstName\": \"%1 %3\"}"));
        // If the text were built with chained arg() calls, the %3 inside the name could be
        // replaced by a value inserted after it.
        QVERIFY2(odd->description().contains(QStringLiteral("name: %1 %3,")), qPrintable(odd->description()));
    }

    // The rows pair JSON fields with the flags for updateIsParent, so that each role is archived
    // at least once together with odd field values: a negative id, null, a nested array and a
    // fraction.
    void archiveRoundTrip_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("isParent");
        QTest::addColumn<bool>("isTeacher");
        QTest::newRow("full") << "{\"id\": 42, \"firstName\": \"Ann\", \"lastName\": \"Lee\", \"email\": \"ann@x.test\","
                                 " \"photo\": \"https://x.test/a.png?s=1\"}"
                              << false << true;
        QTest::newRow("nulls and other kinds") << "{\"id\": -7, \"firstName\": null, \"lastName\": [1, {\"a\": null}],"
                                                  " \"email\": 3.5}"
                                               << true << false;
        QTest::newRow("nothing, as a student") << "{}" << false << false;
        // This is the largest qint64. A double has 53 bits of precision and could not hold it
        // exactly. The test compares against the id the first user read, so it proves that the
        // archive keeps that id, not how the JSON was parsed.
        QTest::newRow("largest id") << "{\"id\": 9223372036854775807}" << true << true;
    }
    void archiveRoundTrip()
    {
        QFETCH(QString, json);
        QFETCH(bool, isParent);
        QFETCH(bool, isTeacher);
        const auto user = QVUser::initWithDictionary(object(json.toUtf8().constData()));
        // Done before archiving, because a new user is a teacher and the other roles would
        // otherwise not be covered.
        user->updateIsParent(isParent, isTeacher);
        const auto decoded = QVUser::unarchiveObjectWithData(user->archivedData());
        QVERIFY(decoded);
        QCOMPARE(decoded->userId(), user->userId());
        QCOMPARE(decoded->firstName(), user->firstName());
        QCOMPARE(decoded->firstName().type(), user->firstName().type()); // null stays apart from nothing
        QCOMPARE(decoded->lastName(), user->lastName());
        QCOMPARE(decoded->lastName().type(), user->lastName().type());
        QCOMPARE(decoded->email(), user->email());
        QCOMPARE(decoded->email().type(), user->email().type());
        QCOMPARE(decoded->photo(), user->photo());
        QCOMPARE(decoded->isTeacher(), user->isTeacher());
        QCOMPARE(decoded->isParent(), user->isParent());
        QCOMPARE(decoded->isStudent(), user->isStudent());
        // The user name is not part of the archive, so it is undefined after decoding as well.
        QVERIFY(decoded->username().isUndefined());
    }

    // Reads the archive without QVUser, to pin the key names and stored kinds. A key renamed in
    // both the encoder and the decoder would still pass archiveRoundTrip, yet archives written
    // earlier would lose that field.
    void archiveKeys()
    {
        const auto user = QVUser::initWithDictionary(
            object("{\"id\": 3, \"firstName\": \"A\", \"lastName\": \"B\", \"email\": \"e\", \"photo\": \"https://x.test/p\"}"));
        const auto coder = platform::KeyedUnarchiver::fromData(user->archivedData());
        QVERIFY(coder);
        QCOMPARE(coder->className(), QStringLiteral("QVUser"));
        QCOMPARE(coder->decodeInt(QStringLiteral("userId")), std::optional<qint64>(3));
        QCOMPARE(coder->decodeString(QStringLiteral("firstName")), std::optional<QString>(QStringLiteral("A")));
        QCOMPARE(coder->decodeString(QStringLiteral("lastName")), std::optional<QString>(QStringLiteral("B")));
        QCOMPARE(coder->decodeString(QStringLiteral("email")), std::optional<QString>(QStringLiteral("e")));
        // The photo has to be stored as a URL value: valuesOfTheWrongKindDecodeAsNothing shows
        // that a plain string under this key is not read back.
        QVERIFY(coder->decodeValue(QStringLiteral("photo")).isUrl());
        QCOMPARE(coder->decodeBool(QStringLiteral("isTeacher")), std::optional<bool>(true));
        QCOMPARE(coder->decodeBool(QStringLiteral("isParent")), std::optional<bool>(false));
        QCOMPARE(coder->decodeBool(QStringLiteral("isStudent")), std::optional<bool>(false));
        QVERIFY(!coder->containsValue(QStringLiteral("username")));
    }

    // A value of the wrong kind does not make the archive fail; only that field falls back to its
    // empty state. Decoding is stricter than JSON here: the text "42" is accepted as an id by
    // userId(), but gives 0 from an archive.
    void valuesOfTheWrongKindDecodeAsNothing()
    {
        platform::KeyedArchiver archiver(QStringLiteral("QVUser"));
        archiver.encodeString(QStringLiteral("userId"), QStringLiteral("42"));
        archiver.encodeString(QStringLiteral("photo"), QStringLiteral("https://x.test/p"));
        // An integer 1 is not taken for true, so the user ends up without the teacher role.
        archiver.encodeInt(QStringLiteral("isTeacher"), 1);
        archiver.encodeData(QStringLiteral("firstName"), QByteArray("raw"));
        const auto user = QVUser::unarchiveObjectWithData(archiver.encodedData());
        QVERIFY(user);
        QCOMPARE(user->userId(), 0);
        QVERIFY(user->photo().isEmpty());
        QVERIFY(!user->isTeacher());
        QVERIFY(user->firstName().isUndefined());
    }

    // The damaged rows start from one good archive, so the damage alone is the reason for the
    // refusal. Unlike a single field of the wrong kind, these cases give no user at all.
    void damagedArchiveIsRefused_data()
    {
        const QJsonObject json = object("{\"id\": 42, \"firstName\": \"Ann\", \"photo\": \"https://x.test/a.png\"}");
        const QByteArray good = QVUser::initWithDictionary(json)->archivedData();
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated by one") << good.left(good.size() - 1);
        QTest::newRow("half") << good.left(good.size() / 2);
        // One byte after a complete archive is enough to refuse it. The length is passed because
        // the byte is a zero, which would otherwise end the string.
        QTest::newRow("trailing bytes") << good + QByteArray("\x00", 1);
        // The length is needed because of the zero in the middle: 3 bytes, 9 characters and the
        // literal's closing zero make 13.
        QTest::newRow("garbage") << QByteArray("\xff\xfe\x00 not cbor", 13);
        QTest::newRow("JSON instead") << QByteArray("{\"id\": 42}");
        // A well-formed archive that differs only in its class name.
        QTest::newRow("another class") << [] {
            platform::KeyedArchiver archiver(QStringLiteral("QVCompany"));
            archiver.encodeInt(QStringLiteral("userId"), 1);
            return archiver.encodedData();
        }();
        // Valid CBOR, but its outermost value is an array instead of a map.
        QTest::newRow("not an archive map") << QCborValue(QCborArray{1, 2}).toCbor();
    }
    void damagedArchiveIsRefused()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!QVUser::unarchiveObjectWithData(data));
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The .moc include must follow
// the class, since Q_OBJECT is used in a source file.
QTEST_GUILESS_MAIN(TestUser)
#include "tst_records_user.moc"
