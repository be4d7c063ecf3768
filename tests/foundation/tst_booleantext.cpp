#include "platform/foundation/BooleanText.h"

#include <QTest>
#include <cmath>
#include <limits>

using platform::BooleanText;

// The two text rules side by side: the rows where they part are the point of keeping both.
class TestBooleanText : public QObject {
    Q_OBJECT
private slots:
    void text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("firstCharacter");
        QTest::addColumn<bool>("wholeText");
        QTest::newRow("YES") << "YES" << true << true;
        QTest::newRow("true, any case") << "tRuE" << true << true;
        QTest::newRow("padded true") << "  true\n" << true << true;
        QTest::newRow("one") << "1" << true << true;
        QTest::newRow("no") << "no" << false << false;
        QTest::newRow("false") << "false" << false << false;
        QTest::newRow("zero") << "0" << false << false;
        QTest::newRow("zeros") << "000" << false << false;
        QTest::newRow("signed zero") << "-0" << false << false;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("white space only") << " \t " << false << false;
        // Where the rules part.
        QTest::newRow("word starting with y") << "yessir" << true << false;
        QTest::newRow("single T") << "T" << true << false;
        QTest::newRow("digit then letters") << "7up" << true << false;
        QTest::newRow("sign, zeros, digit") << "  +007" << true << true;
        QTest::newRow("fraction below one") << "0.5" << false << true;
        QTest::newRow("exponent") << "0e0" << false << false;
        QTest::newRow("small exponent") << "0.1e1" << false << true;
        QTest::newRow("negative fraction") << "-0.25" << false << true;
        // NaN reads as a number, and like a NaN value it is not zero.
        QTest::newRow("not a number") << "nan" << false << true;
        QTest::newRow("inner space") << "tr ue" << true << false;
    }
    void text()
    {
        QFETCH(QString, text);
        QFETCH(bool, firstCharacter);
        QFETCH(bool, wholeText);
        QCOMPARE(platform::booleanFromText(text, BooleanText::FirstCharacter), firstCharacter);
        QCOMPARE(platform::booleanFromText(text, BooleanText::WholeText), wholeText);
        // A string value follows the same rule as its text.
        QCOMPARE(platform::booleanFromValue(QVariant(text), BooleanText::FirstCharacter), firstCharacter);
        QCOMPARE(platform::booleanFromValue(QVariant(text), BooleanText::WholeText), wholeText);
    }

    // Non-text values read the same under either rule.
    void value_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("int") << QVariant(-3) << true;
        QTest::newRow("int zero") << QVariant(0) << false;
        QTest::newRow("64-bit") << QVariant(qint64(1) << 40) << true;
        QTest::newRow("unsigned max") << QVariant(std::numeric_limits<quint64>::max()) << true;
        QTest::newRow("real") << QVariant(0.001) << true;
        QTest::newRow("real zero") << QVariant(0.0) << false;
        QTest::newRow("negative zero") << QVariant(-0.0) << false;
        QTest::newRow("NaN") << QVariant(std::nan("")) << true;
        QTest::newRow("float") << QVariant(0.5f) << true;
        QTest::newRow("bytes") << QVariant(QByteArray("1")) << false;
        QTest::newRow("list") << QVariant(QVariantList{true}) << false;
        QTest::newRow("map") << QVariant(QVariantMap{{QStringLiteral("a"), true}}) << false;
        QTest::newRow("absent") << QVariant() << false;
    }
    void value()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, expected);
        QCOMPARE(platform::booleanFromValue(value, BooleanText::FirstCharacter), expected);
        QCOMPARE(platform::booleanFromValue(value, BooleanText::WholeText), expected);
    }
};

QTEST_GUILESS_MAIN(TestBooleanText)
#include "tst_booleantext.moc"
