// The settings record: values taken as stored, the boolean reading of "playStrayholdSound" and the
// parsing of "baseUrl".
#include "QVManagedStrayhold.h"

#include <QTest>

// Feeds hand-made settings maps to QVManagedStrayhold::initWithUserDefaults and checks what the
// resulting record returns. Each slot ending in _data fills a table, and the slot of the same name
// runs once for each row. In the playLostSound and baseUrl tables an invalid QVariant stands for a
// missing key: the test then leaves the key out of the map instead of storing an invalid value.
// displayText is checked by itself, as a static function that takes one value and needs no record.
class TestManagedStrayhold : public QObject {
    Q_OBJECT

private slots:
    void playLostSound_data();
    void playLostSound();
    void baseUrl_data();
    void baseUrl();
    void valuesAsStored();
    void displayText_data();
    void displayText();
};

// The text rows fit a reading that passes over white space, one sign and zeros, then lets the next
// character decide. "  \t+y" reaches y and is true, "0007" reaches 7 and is true, while "+-1"
// stops at the second sign and is false.
void TestManagedStrayhold::playLostSound_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("on");

    QTest::newRow("absent") << QVariant() << false;
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("false") << QVariant(false) << false;
    QTest::newRow("integer 1") << QVariant(qint64(1)) << true;
    QTest::newRow("integer 0") << QVariant(qint64(0)) << false;
    QTest::newRow("integer -3") << QVariant(qint64(-3)) << true;
    QTest::newRow("real 0.0") << QVariant(0.0) << false;
    // Guards against going through an integer, where 0.25 would become 0 and read as false.
    QTest::newRow("real 0.25") << QVariant(0.25) << true;
    QTest::newRow("YES") << QVariant(QStringLiteral("YES")) << true;
    QTest::newRow("yes") << QVariant(QStringLiteral("yes")) << true;
    QTest::newRow("true text") << QVariant(QStringLiteral("true")) << true;
    QTest::newRow("True text") << QVariant(QStringLiteral("True")) << true;
    QTest::newRow("NO") << QVariant(QStringLiteral("NO")) << false;
    QTest::newRow("false text") << QVariant(QStringLiteral("false")) << false;
    QTest::newRow("1 text") << QVariant(QStringLiteral("1")) << true;
    QTest::newRow("0 text") << QVariant(QStringLiteral("0")) << false;
    QTest::newRow("leading zeros then 7") << QVariant(QStringLiteral("0007")) << true;
    QTest::newRow("only zeros") << QVariant(QStringLiteral("000")) << false;
    QTest::newRow("white space and sign") << QVariant(QStringLiteral("  \t+y")) << true;
    QTest::newRow("minus 5") << QVariant(QStringLiteral("-5")) << true;
    QTest::newRow("two signs") << QVariant(QStringLiteral("+-1")) << false;
    QTest::newRow("on") << QVariant(QStringLiteral("on")) << false;
    QTest::newRow("empty text") << QVariant(QString()) << false;
    QTest::newRow("zero then a letter") << QVariant(QStringLiteral("0y")) << true;
    // Containers and raw bytes are false whatever they hold: the bytes "1" are false here although
    // the text "1" is true.
    QTest::newRow("data") << QVariant(QByteArray("1")) << false;
    QTest::newRow("array") << QVariant(QVariantList{true}) << false;
    QTest::newRow("dictionary") << QVariant(QVariantMap{{QStringLiteral("a"), true}}) << false;
}

void TestManagedStrayhold::playLostSound()
{
    QFETCH(QVariant, value);
    QFETCH(bool, on);
    QVariantMap defaults{{QStringLiteral("enabled"), true}};
    if (value.isValid())
        defaults.insert(QStringLiteral("playStrayholdSound"), value);
    QCOMPARE(QVManagedStrayhold::initWithUserDefaults(defaults)->playLostSound(), on);
}

void TestManagedStrayhold::baseUrl_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("url"); // empty: none

    QTest::newRow("absent") << QVariant() << QString();
    QTest::newRow("https") << QVariant(QStringLiteral("https://mdm.example.org/api")) << QStringLiteral("https://mdm.example.org/api");
    QTest::newRow("trailing slash kept") << QVariant(QStringLiteral("https://h/api/")) << QStringLiteral("https://h/api/");
    // The space in the host makes this invalid as a URL, and the record must then give no URL at
    // all.
    QTest::newRow("not a URL") << QVariant(QStringLiteral("https://bad host/")) << QString();
    QTest::newRow("empty") << QVariant(QString()) << QString();
    // The number must not be turned into text first: "5" would parse as a relative URL, just as
    // "api/" does in the next row.
    QTest::newRow("a number") << QVariant(qint64(5)) << QString();
    QTest::newRow("relative text is a URL") << QVariant(QStringLiteral("api/")) << QStringLiteral("api/");
}

void TestManagedStrayhold::baseUrl()
{
    QFETCH(QVariant, value);
    QFETCH(QString, url);
    QVariantMap defaults;
    if (value.isValid())
        defaults.insert(QStringLiteral("baseUrl"), value);
    const auto record = QVManagedStrayhold::initWithUserDefaults(defaults);
    if (url.isEmpty()) {
        // Demands that there is no value, so a QUrl that is present but empty or invalid would
        // fail here.
        QVERIFY(!record->baseUrl());
    } else {
        QVERIFY(record->baseUrl());
        QCOMPARE(record->baseUrl()->toString(), url);
    }
}

// The record passes values on with the type they were stored with, so a token can be a number and
// a footnote a list. The footnote comes from "footNote" with a capital N; the lower-case key is a
// decoy that must not be picked up.
void TestManagedStrayhold::valuesAsStored()
{
    const QVariantMap defaults{
        {QStringLiteral("enabled"), false},
        {QStringLiteral("token"), qint64(12)},
        {QStringLiteral("message"), QStringLiteral("Lost")},
        {QStringLiteral("footNote"), QVariantList{QStringLiteral("x")}},
        {QStringLiteral("footnote"), QStringLiteral("not this key")},
        {QStringLiteral("phoneNumber"), 3.5},
    };
    const auto record = QVManagedStrayhold::initWithUserDefaults(defaults);
    QCOMPARE(record->token(), QVariant(qint64(12)));
    QCOMPARE(record->message(), QVariant(QStringLiteral("Lost")));
    QCOMPARE(record->footnote(), QVariant(QVariantList{QStringLiteral("x")}));
    QCOMPARE(record->phone(), QVariant(3.5));
    QVERIFY(!record->playLostSound());

    // An empty map still gives a usable record, whose missing values are invalid variants and not
    // empty strings.
    const auto empty = QVManagedStrayhold::initWithUserDefaults({});
    QVERIFY(!empty->token().isValid());
    QVERIFY(!empty->message().isValid());
    QVERIFY(!empty->baseUrl());
}

// Only text is displayable. QVariant's own conversion would turn the number 112 into "112", but
// displayText must give an empty string for it.
void TestManagedStrayhold::displayText_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << QVariant(QStringLiteral("Call 112")) << QStringLiteral("Call 112");
    QTest::newRow("absent") << QVariant() << QString();
    QTest::newRow("number") << QVariant(qint64(112)) << QString();
    QTest::newRow("bool") << QVariant(true) << QString();
    QTest::newRow("data") << QVariant(QByteArray("abc")) << QString();
}

void TestManagedStrayhold::displayText()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QCOMPARE(QVManagedStrayhold::displayText(value), text);
}

// No application object is made, so a slot added here cannot count on an event loop.
QTEST_APPLESS_MAIN(TestManagedStrayhold)
#include "tst_managedstrayhold.moc"
