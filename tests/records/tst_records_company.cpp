/*
 * Checks how a company record is built from a JSON entry, changed through setters, described as
 * text, and written to and read from an archive. Most tests are table driven: a _data slot fills
 * rows of JSON text, and the slot of the same name runs once per row, turning the text into a
 * value with json(). The tables fix the difference between a missing key, which reads as
 * undefined, and a JSON null, which is kept as null. Bad entries must throw, whereas bad archives
 * must give a null result.
 */
#include "API/Entities/QVCompany.h"
#include "platform/foundation/Exception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The text is put in an array because QJsonDocument takes an object or an array at the top level,
// while some rows are a bare string, number or null. "7" becomes "[7]", and item 0 of that is the
// number 7.
QJsonValue json(const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson("[" + text.toUtf8() + "]");
    // A text that does not parse gives a null document, which is no array. The run is aborted,
    // since a typing error in a row could otherwise pass as a refused entry.
    if (!document.isArray())
        qFatal("bad JSON in a test: %s", qPrintable(text));
    return document.array().at(0);
}

// The expected value for a key that is absent from the entry. It differs from json("null"), which
// is a present null.
QJsonValue none()
{
    return QJsonValue(QJsonValue::Undefined);
}

} // namespace

// Each test builds its own company from JSON text, so the slots share no state and can run alone
// or in another order.
class TestCompany : public QObject {
    Q_OBJECT

private slots:
    void entryWithoutAddress()
    {
        const auto company = QVCompany::initWithDictionary(json("{\"id\": 7, \"name\": \"Lyceum\"}"));
        QCOMPARE(company->companyId(), 7);
        QCOMPARE(company->name(), QJsonValue(QStringLiteral("Lyceum")));
        QVERIFY(company->streetName().isUndefined());
        QVERIFY(company->postalCode().isUndefined());
        QVERIFY(company->city().isUndefined());
        QVERIFY(company->country().isUndefined());
        // No address part at all gives an empty string, with no stray separators.
        QCOMPARE(company->getAddress(), QString());
    }

    void fields_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<qint64>("companyId");
        QTest::addColumn<QJsonValue>("name");
        QTest::addColumn<QJsonValue>("streetName");
        QTest::addColumn<QJsonValue>("postalCode");
        QTest::addColumn<QJsonValue>("city");
        QTest::addColumn<QJsonValue>("country");
        // Keys inside "address" differ from the accessor names: "address" is read by streetName()
        // and "postal" by postalCode(). The extra key "other" must not disturb the result.
        QTest::newRow("full") << "{\"id\": 12, \"name\": \"Lyceum\", \"address\": {\"address\": \"Main 1\", \"postal\": \"1234 AB\","
                                 " \"city\": \"Delft\", \"country\": \"NL\"}, \"other\": 1}"
                              << qint64(12) << json("\"Lyceum\"") << json("\"Main 1\"") << json("\"1234 AB\"")
                              << json("\"Delft\"") << json("\"NL\"");
        QTest::newRow("id as digits") << "{\"id\": \"42\"}" << qint64(42) << none() << none() << none() << none()
                                      << none();
        // The fraction is cut off and not rounded: 42.9 gives 42.
        QTest::newRow("id with fraction") << "{\"id\": 42.9}" << qint64(42) << none() << none() << none() << none()
                                          << none();
        // Text without digits is accepted as id 0; an id that is null, an object or an array is
        // refused, as the refusals table shows.
        QTest::newRow("id not digits") << "{\"id\": \"abc\"}" << qint64(0) << none() << none() << none() << none()
                                       << none();
        QTest::newRow("name as number kept") << "{\"id\": 1, \"name\": 5}" << qint64(1) << json("5") << none()
                                             << none() << none() << none();
        // "postal" is left out on purpose between two nulls: it must read as undefined while its
        // neighbours read as null.
        QTest::newRow("nulls kept") << "{\"id\": 1, \"name\": null, \"address\": {\"address\": null, \"city\": null}}"
                                    << qint64(1) << json("null") << json("null") << none() << json("null")
                                    << none();
        // An empty object is a valid address, unlike the empty array in the refusals table.
        QTest::newRow("empty address") << "{\"id\": 1, \"address\": {}}" << qint64(1) << none() << none() << none()
                                       << none() << none();
    }
    void fields()
    {
        QFETCH(QString, entry);
        QFETCH(qint64, companyId);
        QFETCH(QJsonValue, name);
        QFETCH(QJsonValue, streetName);
        QFETCH(QJsonValue, postalCode);
        QFETCH(QJsonValue, city);
        QFETCH(QJsonValue, country);
        const auto company = QVCompany::initWithDictionary(json(entry));
        QCOMPARE(company->companyId(), companyId);
        QCOMPARE(company->name(), name);
        // The kind is checked next to the value for this field and those below, so a null in place
        // of a missing value shows up as such.
        QCOMPARE(company->name().type(), name.type());
        QCOMPARE(company->streetName(), streetName);
        QCOMPARE(company->streetName().type(), streetName.type());
        QCOMPARE(company->postalCode(), postalCode);
        QCOMPARE(company->postalCode().type(), postalCode.type());
        QCOMPARE(company->city(), city);
        QCOMPARE(company->city().type(), city.type());
        QCOMPARE(company->country(), country);
        QCOMPARE(company->country().type(), country.type());
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason"); // empty: any reason
        const QString missing = QStringLiteral("InvalidArgumentException");
        const QString typeError = QString::fromLatin1(platform::InvalidArgumentException);
        // The reason is compared word for word in the rows that give one. Rows with an empty
        // reason require that the text is not the one for a missing id.
        QTest::newRow("no id") << "{\"name\": \"Lyceum\"}" << missing << "'id' is missing";
        // The address is of a wrong kind here as well, so this row fixes the order of the checks:
        // the id comes first.
        QTest::newRow("no id is tested first") << "{\"address\": \"Main 1\"}" << missing << "'id' is missing";
        // A null id counts as present. It must fail for its kind and not be reported as missing.
        QTest::newRow("id null") << "{\"id\": null}" << typeError << "";
        QTest::newRow("id object") << "{\"id\": {\"n\": 1}}" << typeError << "";
        QTest::newRow("id array") << "{\"id\": [1]}" << typeError << "";
        QTest::newRow("address string") << "{\"id\": 1, \"address\": \"Main 1\"}" << typeError << "";
        // An address that is null is refused, although leaving the key out is accepted.
        QTest::newRow("address null") << "{\"id\": 1, \"address\": null}" << typeError << "";
        QTest::newRow("address array") << "{\"id\": 1, \"address\": []}" << typeError << "";
        QTest::newRow("entry string") << "\"school\"" << typeError << "";
        QTest::newRow("entry number") << "7" << typeError << "";
        QTest::newRow("entry null") << "null" << typeError << "";
        // The object inside is valid by itself; it is the array around it that must be refused.
        QTest::newRow("entry array") << "[{\"id\": 1}]" << typeError << "";
    }
    void refusals()
    {
        QFETCH(QString, entry);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        // Just platform::Exception is caught, so another kind of exception is not mistaken for a
        // refusal.
        try {
            QVCompany::initWithDictionary(json(entry));
            QFAIL("the entry was accepted");
        } catch (const platform::Exception &error) {
            QCOMPARE(error.name(), name);
            if (!reason.isEmpty())
                QCOMPARE(error.reason(), reason);
            else
                QVERIFY(error.reason() != QStringLiteral("'id' is missing"));
        }
    }

    void idFromTheBooleanNumberKinds()
    {
        // JSON true is accepted as an id and counts as the number 1.
        QCOMPARE(QVCompany::initWithDictionary(json("{\"id\": true}"))->companyId(), 1);
    }

    void address_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("expected");
        // An empty part is dropped together with its separator: "Main 1", "" and "NL" give "Main
        // 1, NL", not "Main 1, , NL".
        QTest::newRow("empty city skipped") << "{\"address\": \"Main 1\", \"city\": \"\", \"country\": \"NL\"}"
                                            << "Main 1, NL";
        QTest::newRow("all three") << "{\"address\": \"Main 1\", \"postal\": \"1234\", \"city\": \"Delft\", \"country\": \"NL\"}"
                                   << "Main 1, Delft, NL";
        // The postal code never shows in the joined address, so an address with nothing else gives
        // an empty text.
        QTest::newRow("postal code alone") << "{\"postal\": \"1234 AB\"}" << "";
        QTest::newRow("city only") << "{\"city\": \"Delft\"}" << "Delft";
        // Only strings are joined. city() would still return the number 5, as the fields table
        // shows for a name.
        QTest::newRow("null and number skipped") << "{\"address\": null, \"city\": 5, \"country\": \"NL\"}" << "NL";
        QTest::newRow("nothing") << "{}" << "";
    }
    void address()
    {
        QFETCH(QString, address);
        QFETCH(QString, expected);
        // Each row holds just the address object, which is set into an entry with a fixed id:
        // {"city": "Delft"} becomes {"id": 1, "address": {"city": "Delft"}}.
        const auto company = QVCompany::initWithDictionary(json(QStringLiteral("{\"id\": 1, \"address\": %1}").arg(address)));
        QCOMPARE(company->getAddress(), expected);
    }

    void setters()
    {
        // Starts with an id alone, so each address part seen afterwards comes from a setter.
        const auto company = QVCompany::initWithDictionary(json("{\"id\": 1}"));
        company->setCompanyId(9);
        company->setName(QStringLiteral("N"));
        company->setStreetName(QStringLiteral("S"));
        company->setPostalCode(QStringLiteral("P"));
        company->setCity(QStringLiteral("C"));
        company->setCountry(QStringLiteral("K"));
        QCOMPARE(company->companyId(), 9);
        // Street, city and country in that order; the postal code "P" was set but is left out.
        QCOMPARE(company->getAddress(), QStringLiteral("S, C, K"));
        QCOMPARE(company->postalCode(), QJsonValue(QStringLiteral("P")));
        QCOMPARE(company->name(), QJsonValue(QStringLiteral("N")));
    }

    void description()
    {
        // The entry brings together a string, a null, a number and a missing country, because the
        // description writes a null as <null> and a missing value as (null).
        const auto company = QVCompany::initWithDictionary(
            json("{\"id\": 12, \"name\": \"Lyceum\", \"address\": {\"address\": \"Main 1\", \"postal\": null, \"city\": 5}}"));
        const QString text = company->description();
        // The hexadecimal number after the class name may differ from run to run, so just the text
        // before and after it is compared.
        QVERIFY2(text.startsWith(QStringLiteral("<QVCompany: 0x")), qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral(
                     ", name: Lyceum, id: 12, streetName: Main 1, postalCode: <null>, city: 5, country: (null)>")),
                 qPrintable(text));
    }

    void archiveRoundTrip_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("full") << "{\"id\": 12, \"name\": \"Lyceum\", \"address\": {\"address\": \"Main 1\", \"postal\": \"1234\","
                                 " \"city\": \"Delft\", \"country\": \"NL\"}}";
        // A negative id must survive, and so must five undefined fields.
        QTest::newRow("nothing but id") << "{\"id\": -3}";
        // Fields may hold any JSON kind, so an object, a number and an array have to come back
        // unchanged too.
        QTest::newRow("nulls and other kinds") << "{\"id\": 1, \"name\": {\"nl\": \"School\"}, \"address\": {\"address\": null,"
                                                  " \"postal\": 1234, \"city\": [true]}}";
    }
    void archiveRoundTrip()
    {
        QFETCH(QString, entry);
        const auto company = QVCompany::initWithDictionary(json(entry));
        const auto decoded = QVCompany::unarchiveObjectWithData(company->archivedData());
        // Returns on a null result, before the pointer is used below.
        QVERIFY(decoded);
        QCOMPARE(decoded->companyId(), company->companyId());
        const auto same = [](const QJsonValue &a, const QJsonValue &b) { return a == b && a.type() == b.type(); };
        QVERIFY(same(decoded->name(), company->name()));
        QVERIFY(same(decoded->streetName(), company->streetName()));
        QVERIFY(same(decoded->postalCode(), company->postalCode()));
        QVERIFY(same(decoded->city(), company->city()));
        QVERIFY(same(decoded->country(), company->country()));

        // Opens the same archive without QVCompany, to check the stored keys themselves. Renaming
        // one of these keys would make existing archives unreadable for this test.
        const auto coder = platform::KeyedUnarchiver::fromData(company->archivedData());
        QVERIFY(coder);
        QCOMPARE(coder->decodeInt(QStringLiteral("companyId")), std::optional<qint64>(company->companyId()));
        for (const char *key : {"name", "streetName", "postalCode", "city", "country"}) {
            const QString k = QString::fromLatin1(key);
            // A key that is present but decodes to undefined makes the two sides differ, so an
            // undefined field must not leave such an entry behind.
            QCOMPARE(coder->containsValue(k), !coder->decodeJson(k).isUndefined());
        }
    }

    void damagedArchiveIsRefused_data()
    {
        // The damaged rows are cut from a real archive, so they follow the format if it changes.
        const QByteArray good = QVCompany::initWithDictionary(json("{\"id\": 12, \"name\": \"Lyceum\"}"))->archivedData();
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated") << good.left(good.size() - 3);
        QTest::newRow("first byte only") << good.left(1);
        QTest::newRow("garbage") << QByteArray("\x9f\x9f\x9f\x9f", 4);
        // A well-formed archive with an id under the right key, but made for the name "QVUser".
        // Since a company with nothing but an id is readable, it is the name that must lead to the
        // refusal.
        QTest::newRow("a user archive") << [] {
            platform::KeyedArchiver archiver(QStringLiteral("QVUser"));
            archiver.encodeInt(QStringLiteral("companyId"), 1);
            return archiver.encodedData();
        }();
    }
    void damagedArchiveIsRefused()
    {
        QFETCH(QByteArray, data);
        // A refusal is a null pointer here, not an exception as with a bad JSON entry.
        QVERIFY(!QVCompany::unarchiveObjectWithData(data));
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCompany)
#include "tst_records_company.moc"
