/*
 * Writes one sample archive with a value of each kind, reads it back, and then feeds the reader
 * damaged forms of it. An archive is a CBOR map with a class name, a version and a map of values,
 * and an object inside it is an archive of its own. The reader answers in two ways: fromData
 * refuses the whole archive when its frame is wrong, while a getter gives nothing for a single
 * value that is absent or of another kind.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <QtTest>

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

class TestKeyedArchiver : public QObject {
    Q_OBJECT

    static QByteArray sample()
    {
        KeyedArchiver inner(QStringLiteral("QVCompany"));
        inner.encodeString(QStringLiteral("name"), QStringLiteral("School"));
        KeyedArchiver a(QStringLiteral("QVUser"));
        a.encodeString(QStringLiteral("s"), QStringLiteral("tëxt"));
        // An empty optional writes no entry at all, so the key is absent on reading, unlike the
        // JSON null below, which is kept.
        a.encodeString(QStringLiteral("nothing"), std::nullopt);
        a.encodeInt(QStringLiteral("i"), -42);
        a.encodeBool(QStringLiteral("b"), true);
        a.encodeDouble(QStringLiteral("d"), 2.5);
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end.
        a.encodeData(QStringLiteral("data"), QByteArray("\0\1\2", 3));
        a.encodeJson(QStringLiteral("null"), QJsonValue(QJsonValue::Null));
        a.encodeJson(QStringLiteral("undef"), QJsonValue(QJsonValue::Undefined));
        a.encodeJson(QStringLiteral("obj"), QJsonObject{{QStringLiteral("x"), 1}});
        a.encodeObject(QStringLiteral("company"), inner);
        return a.encodedData();
    }

private slots:
    void roundTrip()
    {
        auto u = KeyedUnarchiver::fromData(sample());
        QVERIFY(u);
        QCOMPARE(u->className(), QStringLiteral("QVUser"));
        QCOMPARE(u->decodeString(QStringLiteral("s")), std::optional<QString>(QStringLiteral("tëxt")));
        QVERIFY(!u->containsValue(QStringLiteral("nothing")));
        QCOMPARE(u->decodeInt(QStringLiteral("i")), std::optional<qint64>(-42));
        QCOMPARE(u->decodeBool(QStringLiteral("b")), std::optional<bool>(true));
        QCOMPARE(u->decodeDouble(QStringLiteral("d")), std::optional<double>(2.5));
        // An integer also reads as a double, -42 as -42.0. A bool is stricter and does not accept
        // an integer.
        QCOMPARE(u->decodeDouble(QStringLiteral("i")), std::optional<double>(-42.0));
        QCOMPARE(u->decodeData(QStringLiteral("data")), std::optional<QByteArray>(QByteArray("\0\1\2", 3)));
        QVERIFY(u->decodeJson(QStringLiteral("null")).isNull());
        QVERIFY(u->decodeJson(QStringLiteral("undef")).isUndefined());
        QCOMPARE(u->decodeJson(QStringLiteral("obj")), QJsonValue(QJsonObject{{QStringLiteral("x"), 1}}));
        auto company = u->decodeObject(QStringLiteral("company"));
        QVERIFY(company);
        QCOMPARE(company->className(), QStringLiteral("QVCompany"));
        QCOMPARE(company->decodeString(QStringLiteral("name")), std::optional<QString>(QStringLiteral("School")));
    }

    void wrongKindsDecodeAsNothing()
    {
        // The values exist but are asked for as another kind: the getters neither convert nor
        // throw, they return an empty result.
        auto u = KeyedUnarchiver::fromData(sample());
        QVERIFY(!u->decodeString(QStringLiteral("i")));
        QVERIFY(!u->decodeInt(QStringLiteral("s")));
        QVERIFY(!u->decodeBool(QStringLiteral("i")));
        QVERIFY(!u->decodeData(QStringLiteral("s")));
        QVERIFY(!u->decodeObject(QStringLiteral("s")));
        QVERIFY(!u->decodeString(QStringLiteral("absent")));
        QVERIFY(u->decodeValue(QStringLiteral("absent")).isUndefined());
    }

    void damagedArchivesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("data");
        const QByteArray good = sample();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not CBOR") << QByteArray("hello world");
        QTest::newRow("truncated") << good.left(good.size() / 2);
        QTest::newRow("last byte cut") << good.left(good.size() - 1);
        // The sample itself is whole here; one byte after its end is enough to refuse it, so the
        // reader has to check that it used up all of its input.
        QTest::newRow("trailing bytes") << good + QByteArray("x");
        QTest::newRow("a CBOR array") << QCborValue(QCborArray{1, 2}).toCbor();
        // A valid class and version, but no "values" entry, so only the missing map can be the
        // reason for refusal.
        QCborMap noValues;
        noValues.insert(QStringLiteral("$class"), QStringLiteral("QVUser"));
        noValues.insert(QStringLiteral("$version"), 1);
        QTest::newRow("no values") << QCborValue(noValues).toCbor();
        QCborMap wrongVersion = noValues;
        // Adds the map missing above, so that this row differs from a good archive in its version
        // alone.
        wrongVersion.insert(QStringLiteral("values"), QCborMap());
        wrongVersion.insert(QStringLiteral("$version"), 99);
        QTest::newRow("unknown version") << QCborValue(wrongVersion).toCbor();
    }

    void damagedArchivesAreRefused()
    {
        QFETCH(QByteArray, data);
        QVERIFY(!KeyedUnarchiver::fromData(data));
    }

    void everyTruncationIsRefusedWithoutACrash()
    {
        const QByteArray good = sample();
        // Runs from no bytes at all to one byte short of the whole; the complete archive is left
        // out, as it must be accepted.
        for (int n = 0; n < good.size(); ++n)
            QVERIFY(!KeyedUnarchiver::fromData(good.left(n)));
        // A flipped byte may still give an archive: then it holds what the bytes hold, and archived again
        // it reads back the same.
        QByteArray flipped = good;
        int accepted = 0;
        for (int i = 0; i < flipped.size(); ++i) {
            // Turns over all eight bits of one byte.
            flipped[i] = char(flipped[i] ^ 0xff);
            if (const auto read = KeyedUnarchiver::fromData(flipped)) {
                ++accepted;
                // Parses the same bytes with Qt's own CBOR reader, which gives a reference
                // independent of the unarchiver under test.
                const QCborMap values = QCborValue::fromCbor(flipped).toMap().value(QStringLiteral("values")).toMap();
                KeyedArchiver again(read->className());
                for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
                    const QString key = it.key().toString();
                    QVERIFY2(read->decodeValue(key) == it.value(), qPrintable(QStringLiteral("byte %1, key %2").arg(i).arg(key)));
                    // Copies the raw value without naming its kind, since the flip may have
                    // changed the kind.
                    again.encodeValue(key, read->decodeValue(key));
                }
                const auto reread = KeyedUnarchiver::fromData(again.encodedData());
                QVERIFY2(reread, qPrintable(QStringLiteral("byte %1: accepted, but not read back").arg(i)));
                QCOMPARE(reread->className(), read->className());
                for (auto it = values.constBegin(); it != values.constEnd(); ++it)
                    QVERIFY2(reread->decodeValue(it.key().toString()) == it.value(), qPrintable(QStringLiteral("byte %1").arg(i)));
            }
            // Puts the byte back, so that each round damages exactly one byte.
            flipped[i] = good[i];
        }
        // Without this check the loop would also pass if the reader refused every flip and the
        // comparisons never ran.
        QVERIFY2(accepted > 0, "some flips (inside texts and data) still give an archive");
    }
};

QTEST_GUILESS_MAIN(TestKeyedArchiver)
#include "tst_keyedarchiver.moc"
