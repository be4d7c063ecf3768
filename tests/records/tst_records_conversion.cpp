/*
 * Pins down how loosely typed JSON values are turned into integers, booleans, doubles, decimal
 * text, URLs and readable text, and which kinds decodeText accepts from an archive. Each table row
 * holds a value as JSON text, which json() parses before the conversion under test is called. The
 * conversions do not fail on odd input: they give zero, false, an empty text or URL, or undefined.
 * Strings are read from the front as far as they make sense, and the rows mark where that reading
 * stops.
 */
#include "API/Entities/QVJsonConversion.h"
#include "platform/foundation/KeyedArchiver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <cmath>
#include <limits>

namespace {

// One JSON value written as JSON text ("undefined" for none), so that table rows stay readable.
QJsonValue json(const char *text)
{
    // JSON has no word for undefined, so this one is handled before the parser, which would reject
    // it.
    if (qstrcmp(text, "undefined") == 0)
        return QJsonValue(QJsonValue::Undefined);
    // The array around the text allows bare values such as 42. The size check stops rows that hold
    // no value or several: 1,5 without quotes would parse as two items, and the second would be
    // lost unnoticed.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    if (!document.isArray() || document.array().size() != 1)
        qFatal("bad JSON in a test row: %s", text);
    return document.array().at(0);
}

// The ends of the 64-bit range, at which integerValue stops instead of wrapping round.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

} // namespace

// The slots are independent of each other; what they share is json() and the two limits above.
class TestConversion : public QObject {
    Q_OBJECT

private slots:
    void integerValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("number") << "42" << qint64(42);
        QTest::newRow("fraction cut off") << "42.9" << qint64(42);
        // Cutting off goes towards zero, so -42.9 gives -42; rounding down would give -43.
        QTest::newRow("negative fraction towards zero") << "-42.9" << qint64(-42);
        // This is 2^53 + 1, the first whole number a double cannot hold. A detour through double
        // would give 9007199254740992.
        QTest::newRow("integer beyond a double") << "9007199254740993" << qint64(9007199254740993LL);
        QTest::newRow("largest integer") << "9223372036854775807" << kMax;
        QTest::newRow("huge number saturates") << "1e300" << kMax;
        QTest::newRow("huge negative saturates") << "-1e300" << kMin;
        QTest::newRow("true") << "true" << qint64(1);
        QTest::newRow("false") << "false" << qint64(0);
        QTest::newRow("digits") << "\"42\"" << qint64(42);
        // White space is skipped, the sign is taken, then digits are read up to the first other
        // character: " \t\n -17abc" gives -17.
        QTest::newRow("white space and sign") << "\" \\t\\n -17abc\"" << qint64(-17);
        QTest::newRow("plus sign") << "\"+5\"" << qint64(5);
        QTest::newRow("leading zeros") << "\"007\"" << qint64(7);
        QTest::newRow("decimal string") << "\"42.9\"" << qint64(42);
        QTest::newRow("no digits") << "\"abc\"" << qint64(0);
        // The digits must follow the sign directly; the space after "-" ends the reading with
        // nothing found.
        QTest::newRow("sign without digits") << "\"- 5\"" << qint64(0);
        QTest::newRow("empty string") << "\"\"" << qint64(0);
        // Twenty digits are more than the largest value, 9223372036854775807, so the result stays
        // at that limit.
        QTest::newRow("overflowing digits") << "\"99999999999999999999\"" << kMax;
        QTest::newRow("overflowing negative digits") << "\"-99999999999999999999\"" << kMin;
        // Its digits without the sign are one more than kMax, so reading them as a positive number
        // and negating afterwards would miss this value.
        QTest::newRow("smallest integer") << "\"-9223372036854775808\"" << kMin;
        QTest::newRow("null") << "null" << qint64(0);
        QTest::newRow("nothing") << "undefined" << qint64(0);
        QTest::newRow("object") << "{\"a\":1}" << qint64(0);
        QTest::newRow("array") << "[1]" << qint64(0);
    }
    void integerValue()
    {
        QFETCH(QString, value);
        QFETCH(qint64, expected);
        // The QByteArray from toUtf8() lives until the end of the whole expression, so the pointer
        // from constData() stays valid during the call to json().
        QCOMPARE(QVJson::integerValue(json(value.toUtf8().constData())), expected);
    }

    void boolValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("false") << "false" << false;
        QTest::newRow("one") << "1" << true;
        QTest::newRow("zero") << "0" << false;
        // For a number anything but zero is true, without cutting it to an integer first. The
        // string "0.5" further down gives false.
        QTest::newRow("fraction") << "0.5" << true;
        QTest::newRow("negative") << "-2" << true;
        // In a string the first letter is enough: y or t, in either case, counts as true.
        QTest::newRow("yes") << "\"yes\"" << true;
        QTest::newRow("Y") << "\"Y\"" << true;
        QTest::newRow("true string") << "\"true\"" << true;
        QTest::newRow("T") << "\"T\"" << true;
        QTest::newRow("no") << "\"no\"" << false;
        QTest::newRow("false string") << "\"false\"" << false;
        QTest::newRow("zero string") << "\"0\"" << false;
        QTest::newRow("zeros") << "\"000\"" << false;
        QTest::newRow("signed zero") << "\"-0\"" << false;
        // Leading white space, one sign and zeros are passed over, and the next character decides.
        // In "  +007" that is 7, so the result is true.
        QTest::newRow("white space, sign, zeros, digit") << "\"  +007\"" << true;
        QTest::newRow("negative digit") << "\"-1\"" << true;
        QTest::newRow("nine") << "\"9\"" << true;
        // After the zero comes a point, which is neither a digit from 1 to 9 nor an accepted
        // letter, so the 5 is never looked at.
        QTest::newRow("decimal point after zero") << "\"0.5\"" << false;
        QTest::newRow("other letter") << "\"x\"" << false;
        QTest::newRow("empty string") << "\"\"" << false;
        QTest::newRow("null") << "null" << false;
        QTest::newRow("nothing") << "undefined" << false;
        QTest::newRow("object") << "{}" << false;
        // The content of an array does not count, even when it is a single true.
        QTest::newRow("array") << "[true]" << false;
    }
    void boolValue()
    {
        QFETCH(QString, value);
        QFETCH(bool, expected);
        QCOMPARE(QVJson::boolValue(json(value.toUtf8().constData())), expected);
    }

    void doubleValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<double>("expected");
        QTest::newRow("number") << "87.5" << 87.5;
        QTest::newRow("integer") << "50" << 50.0;
        QTest::newRow("true") << "true" << 1.0;
        QTest::newRow("numeric string") << "\"87.5\"" << 87.5;
        // -1.5 times 10 to the power 2 is -150; the x ends the number and is ignored.
        QTest::newRow("white space, sign, exponent, rest") << "\" -1.5e2x\"" << -150.0;
        QTest::newRow("leading point") << "\".5\"" << 0.5;
        QTest::newRow("trailing point") << "\"5.\"" << 5.0;
        // An exponent needs digits. Without them the "e" is left unread and the 1 before it
        // stands.
        QTest::newRow("exponent without digits") << "\"1e\"" << 1.0;
        // Reading stops at the comma, so the result is 1 and not 1.5, whatever the locale.
        QTest::newRow("decimal comma is not read") << "\"1,5\"" << 1.0;
        QTest::newRow("no number") << "\"abc\"" << 0.0;
        QTest::newRow("point alone") << "\".\"" << 0.0;
        QTest::newRow("words are not numbers") << "\"inf\"" << 0.0;
        // The 0 is read and the x ends the number, so this gives 0 and not 16.
        QTest::newRow("hexadecimal is not read") << "\"0x10\"" << 0.0;
        QTest::newRow("underflow") << "\"1e-400\"" << 0.0;
        QTest::newRow("null") << "null" << 0.0;
        QTest::newRow("nothing") << "undefined" << 0.0;
        QTest::newRow("object") << "{\"a\":1}" << 0.0;
    }
    void doubleValue()
    {
        QFETCH(QString, value);
        QFETCH(double, expected);
        // QCOMPARE allows doubles a small relative difference. Where 0.0 is expected that leaves
        // no room, so those rows must match exactly.
        QCOMPARE(QVJson::doubleValue(json(value.toUtf8().constData())), expected);
    }

    void overflowingTextGivesInfinity()
    {
        // Too large a text gives infinity with its sign, unlike integerValue, which stops at the
        // largest integer.
        QCOMPARE(QVJson::doubleValue(QJsonValue(QStringLiteral("1e400"))), std::numeric_limits<double>::infinity());
        QCOMPARE(QVJson::doubleValue(QJsonValue(QStringLiteral("-1e400"))), -std::numeric_limits<double>::infinity());
        // Beyond the float range (but inside the double range) a float is infinite, not undefined.
        QCOMPARE(QVJson::floatValue(QJsonValue(1e300)), std::numeric_limits<float>::infinity());
        QCOMPARE(QVJson::floatValue(QJsonValue(-1e300)), -std::numeric_limits<float>::infinity());
        // 87.5 has an exact binary form, so going through double to float loses nothing.
        QCOMPARE(QVJson::floatValue(QJsonValue(QStringLiteral("87.5"))), 87.5f);
    }

    void decimalText_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // as JSON text, "undefined" for nothing
        QTest::newRow("integer") << "10" << "\"10\"";
        QTest::newRow("fraction") << "10.5" << "\"10.5\"";
        QTest::newRow("negative") << "-3" << "\"-3\"";
        // 0.1 has no exact binary form; the text must be the shortest one that stands for it, not
        // a long row of digits.
        QTest::newRow("shortest form") << "0.1" << "\"0.1\"";
        // Booleans become "1" and "0" here, whereas displayText writes true as "true".
        QTest::newRow("true") << "true" << "\"1\"";
        QTest::newRow("false") << "false" << "\"0\"";
        QTest::newRow("string kept") << "\"10\"" << "\"10\"";
        QTest::newRow("other string kept") << "\"ten\"" << "\"ten\"";
        // A null turns into undefined, so a caller sees no difference between a null and a missing
        // value.
        QTest::newRow("null gives nothing") << "null" << "undefined";
        QTest::newRow("nothing") << "undefined" << "undefined";
        QTest::newRow("object kept") << "{\"a\":1}" << "{\"a\":1}";
    }
    void decimalText()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        // The expected text is parsed as well, so its quotes matter: "\"10\"" demands a string,
        // and a number 10 would fail.
        QCOMPARE(QVJson::decimalText(json(value.toUtf8().constData())), json(expected.toUtf8().constData()));
    }

    void urlValue_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected"); // empty: no URL
        QTest::newRow("https") << "\"https://x.test/a.png\"" << "https://x.test/a.png";
        // A relative reference is accepted; no scheme or host is required.
        QTest::newRow("relative") << "\"avatar.png\"" << "avatar.png";
        QTest::newRow("escaped") << "\"https://x.test/a%20b\"" << "https://x.test/a%20b";
        // Characters that are not allowed in a URL lead to refusal and are not escaped for the
        // caller. The same holds for the space in front, the non-ASCII letter and the braces
        // below.
        QTest::newRow("space") << "\"https://x.test/a b\"" << "";
        QTest::newRow("leading space") << "\" https://x.test/\"" << "";
        QTest::newRow("non-ASCII") << "\"https://x.test/\\u00e4\"" << "";
        QTest::newRow("bad escape") << "\"https://x.test/%zz\"" << "";
        QTest::newRow("braces") << "\"https://x.test/{a}\"" << "";
        QTest::newRow("empty") << "\"\"" << "";
        QTest::newRow("number") << "5" << "";
        QTest::newRow("null") << "null" << "";
        QTest::newRow("nothing") << "undefined" << "";
    }
    void urlValue()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        const QUrl url = QVJson::urlValue(json(value.toUtf8().constData()));
        // The fully encoded form keeps %20 as written. The default form of toString() would show
        // it as a space and the "escaped" row would not match.
        QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
        QCOMPARE(url.isEmpty(), expected.isEmpty());
    }

    void texts_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("debug");
        QTest::newRow("string") << "\"Main 1\"" << "Main 1" << "Main 1";
        QTest::newRow("empty string") << "\"\"" << "" << "";
        // In the display text a missing value and a null both vanish; the debug text tells them
        // apart as (null) and <null>.
        QTest::newRow("nothing") << "undefined" << "" << "(null)";
        QTest::newRow("null") << "null" << "" << "<null>";
        QTest::newRow("integer") << "5" << "5" << "5";
        QTest::newRow("fraction") << "2.5" << "2.5" << "2.5";
        QTest::newRow("boolean") << "true" << "true" << "true";
        QTest::newRow("object") << "{\"a\":1}" << "{\"a\":1}" << "{\"a\":1}";
        // Objects and arrays are written as compact JSON in both texts, and the null inside stays
        // "null".
        QTest::newRow("array") << "[1,\"x\",null]" << "[1,\"x\",null]" << "[1,\"x\",null]";
    }
    void texts()
    {
        QFETCH(QString, value);
        QFETCH(QString, display);
        QFETCH(QString, debug);
        const QJsonValue v = json(value.toUtf8().constData());
        QCOMPARE(QVJson::displayText(v), display);
        QCOMPARE(QVJson::debugText(v), debug);
    }

    void jsonTextQuotesStrings()
    {
        // Unlike displayText, this puts quotes round a string and escapes the ones inside: a"b
        // becomes "a\"b".
        QCOMPARE(QVJson::jsonText(QJsonValue(QStringLiteral("a\"b"))), QStringLiteral("\"a\\\"b\""));
        // Undefined has no JSON form, so the text is empty, while a null is written out.
        QCOMPARE(QVJson::jsonText(QJsonValue(QJsonValue::Undefined)), QString());
        QCOMPARE(QVJson::jsonText(QJsonValue(QJsonValue::Null)), QStringLiteral("null"));
    }

    void decodeTextKeepsJsonKindsOnly()
    {
        platform::KeyedArchiver archiver(QStringLiteral("X"));
        archiver.encodeJson(QStringLiteral("string"), QStringLiteral("s"));
        archiver.encodeJson(QStringLiteral("null"), QJsonValue(QJsonValue::Null));
        archiver.encodeJson(QStringLiteral("number"), 5);
        archiver.encodeJson(QStringLiteral("object"), QJsonObject{{QStringLiteral("a"), 1}});
        // Byte data and the URL in the next entry have kinds of their own in the archive that JSON
        // lacks. They are stored to see that decodeText turns them away instead of making a string
        // of them.
        archiver.encodeData(QStringLiteral("data"), QByteArray("\x01\x02", 2));
        archiver.encodeValue(QStringLiteral("url"), QCborValue(QUrl(QStringLiteral("https://x.test/"))));
        const auto coder = platform::KeyedUnarchiver::fromData(archiver.encodedData());
        QVERIFY(coder);
        QCOMPARE(QVJson::decodeText(*coder, QStringLiteral("string")), QJsonValue(QStringLiteral("s")));
        QVERIFY(QVJson::decodeText(*coder, QStringLiteral("null")).isNull());
        QCOMPARE(QVJson::decodeText(*coder, QStringLiteral("number")), QJsonValue(5));
        QCOMPARE(QVJson::decodeText(*coder, QStringLiteral("object")), QJsonValue(QJsonObject{{QStringLiteral("a"), 1}}));
        QVERIFY(QVJson::decodeText(*coder, QStringLiteral("data")).isUndefined());
        QVERIFY(QVJson::decodeText(*coder, QStringLiteral("url")).isUndefined());
        // A key that was never stored gives the same answer as one of a refused kind, so a caller
        // cannot tell the two apart by the result.
        QVERIFY(QVJson::decodeText(*coder, QStringLiteral("missing")).isUndefined());
    }
};

// The conversions need no window system, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestConversion)
#include "tst_records_conversion.moc"
