/*
 * Checks the property list reader by building lists in memory or on disk, as XML or binary, and
 * comparing what comes back with an expected dictionary or an expected refusal. Well-formed input
 * comes from a sample dictionary and from generators that take a number of levels; malformed
 * binary input is put together object by object or made by changing bytes of a finished list. Rows
 * of a data function feed the test function of the same name, and an empty optional from the
 * reader stands for a refusal. Several tests also time the read, since a refusal has to be quick
 * as well as correct. The tests share no state, so each can run alone.
 */
#include "platform/system/PropertyList.h"

#include "HostilePlist.h"
#include "plistfixture.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using platform::PropertyList;
using namespace plistfixture;

namespace {

// Integers are qint64 because the reader returns them as LongLong. The date has whole seconds
// because an XML date holds no fraction. The byte array is given its length, 6, since it starts
// with a zero byte and would otherwise end up empty.
QVariantMap sampleDictionary()
{
    return QVariantMap{
        {"CFBundleIdentifier", QStringLiteral("com.example.caf\u00e9")},
        {"escaped", QStringLiteral("a & b <c>")},
        {"empty", QString()},
        {"count", qint64(42)},
        {"negative", qint64(-5)},
        {"large", qint64(1) << 62},
        {"ratio", 2.5},
        {"yes", true},
        {"no", false},
        {"bytes", QByteArray("\x00\x01\xFFxyz", 6)},
        {"when", QDateTime(QDate(2020, 5, 17), QTime(10, 30, 15), Qt::UTC)},
        {"list", QVariantList{qint64(1), QStringLiteral("two"), QVariantList{}}},
        {"nested", QVariantMap{{"inner", QVariantMap{{"deep", QVariantList{true}}}}, {"none", QVariantMap{}}}},
    };
}

// A root dictionary whose key "a" holds `levels` arrays, one in the other, around one string.
QVariantMap nested(int levels)
{
    // Wraps from the inside out: nested(2) gives {"a": [["leaf"]]}, and nested(0) puts the string
    // directly under "a".
    QVariant value = QStringLiteral("leaf");
    for (int i = 0; i < levels; ++i)
        value = QVariantList{value};
    return QVariantMap{{"a", value}};
}

// Writes any root, not just a dictionary, so that the same value can be tried in both formats.
QByteArray encoded(const QString &format, const QVariant &root)
{
    if (format == "binary")
        return binaryOf(root);
    if (root.typeId() == QMetaType::QVariantMap)
        return xml(root.toMap());
    // xml() takes only a dictionary, so for another root the plist element is written around the
    // bare value here.
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + xmlValue(root) + "</plist>";
}

// Binary lists whose graph repeats one object: level i is an array holding level i+1 twice.
QByteArray doublingGraph(int levels)
{
    // add() returns an object's number, which containers use as a reference. With 2 levels the
    // objects are 0 "k", 1 the integer, 2 [1, 1], 3 [2, 2] and 4 the dictionary {0: 3}: five
    // objects that expand to four leaves. In general levels + 3 objects expand to 2^levels leaves,
    // so the file grows by one small object while the tree doubles.
    RawBinary raw;
    raw.add(RawBinary::ascii("k"));
    const int leaf = raw.add(RawBinary::integer(1));
    int below = leaf;
    for (int i = 0; i < levels; ++i)
        below = raw.add(RawBinary::container('A', {below, below}));
    // A dictionary's references are its keys followed by its values, so {0, below} is one entry:
    // key object 0, value object below.
    const int top = raw.add(RawBinary::container('D', {0, below}));
    return raw.finish(top);
}

} // namespace

// Qt Test runs a slot once for each row that its _data partner adds. The column names and types
// given to addColumn must match those in QFETCH, or the test stops at run time.
class TestPropertyList : public QObject {
    Q_OBJECT

private slots:
    void valuesOfEveryKind_data();
    void valuesOfEveryKind();
    void rootMustBeADictionary_data();
    void rootMustBeADictionary();
    void damagedInput_data();
    void damagedInput();
    void everyTruncationAndCorruption_data();
    void datesToTheMillisecond_data();
    void datesToTheMillisecond();
    void everyTruncationAndCorruption();
    void nestingBound_data();
    void nestingBound();
    void sharedObjectsCountEachUse_data();
    void sharedObjectsCountEachUse();
    void deepXmlRefusedBeforeParsing();
    void markupReadAsXml_data();
    void markupReadAsXml();
    void malformedGraphs_data();
    void malformedGraphs();
    void zeroCharacterInAValue();
    void files_data();
    void files();
};

void TestPropertyList::valuesOfEveryKind_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("xml") << "xml";
    QTest::newRow("binary") << "binary";
}

void TestPropertyList::valuesOfEveryKind()
{
    QFETCH(QString, format);
    const auto read = PropertyList::dictionaryFromData(encoded(format, sampleDictionary()));
    QVERIFY(read);
    const QVariantMap expected = sampleDictionary();
    // Comparing the keys first catches missing and extra entries, which the loop over the expected
    // ones could not both see.
    QCOMPARE(read->keys(), expected.keys());
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        QCOMPARE(read->value(it.key()), it.value());
    }
    // Variants holding different number types compare equal when their values do, so the loop
    // above would accept an int for a qint64. The stored type is therefore checked on its own.
    QCOMPARE(read->value("count").typeId(), int(QMetaType::LongLong));
    QCOMPARE(read->value("negative").toLongLong(), qint64(-5));
    QCOMPARE(read->value("ratio").typeId(), int(QMetaType::Double));
    QCOMPARE(read->value("bytes").typeId(), int(QMetaType::QByteArray));
    // Two QDateTime values are equal when they mean the same instant, so a date returned in local
    // time would pass the loop. This line insists on UTC.
    QCOMPARE(read->value("when").toDateTime().timeSpec(), Qt::UTC);
}

void TestPropertyList::rootMustBeADictionary_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QVariant>("root");
    for (const char *format : {"xml", "binary"}) {
        // The array holds a dictionary, so a reader that went looking for one below the root would
        // fail here.
        QTest::addRow("%s array", format) << format << QVariant(QVariantList{QVariantMap{}});
        QTest::addRow("%s string", format) << format << QVariant(QStringLiteral("text"));
        QTest::addRow("%s integer", format) << format << QVariant(qint64(7));
    }
}

void TestPropertyList::rootMustBeADictionary()
{
    QFETCH(QString, format);
    QFETCH(QVariant, root);
    QVERIFY(!PropertyList::dictionaryFromData(encoded(format, root)));
}

void TestPropertyList::damagedInput_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray good = xml(sampleDictionary());
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("hello, world");
    // The length is passed explicitly because a zero byte would end a C string.
    QTest::newRow("zero bytes") << QByteArray(64, '\0');
    QTest::newRow("json") << QByteArray(R"({"CFBundleName":"x"})");
    QTest::newRow("unclosed plist") << QByteArray("<plist version=\"1.0\"><dict><key>a</key>");
    QTest::newRow("half an xml list") << good.left(good.size() / 2);
    QTest::newRow("mismatched tags") << QByteArray("<plist><dict><key>a</key><string>b</array></dict></plist>");
    QTest::newRow("lone '<'") << QByteArray("<plist><dict><");
    // A zero character in a key would abort the process inside the parser.
    QTest::newRow("zero byte in a key") << QByteArray("<plist><dict><key>a\0b</key><string>x</string></dict></plist>", 60);
    QTest::newRow("reference to character 0") << QByteArray("<plist><dict><key>a&#0;</key><string>x</string></dict></plist>");
    // The leading zeros make the reference differ in text from the row before, though it still
    // means character 0, so the number has to be evaluated and not matched as text.
    QTest::newRow("hex reference to character 0") << QByteArray("<plist><dict><key>a&#x000;</key><true/></dict></plist>");
    // The last Unicode character is 0x10FFFF, so this is the first number beyond it.
    QTest::newRow("reference past the last character") << QByteArray("<plist><dict><key>a&#x110000;</key><true/></dict></plist>");
    // 4294967296 is 2^32: added up in 32 bits it would wrap to 0 and hide both its size and the
    // zero.
    QTest::newRow("reference of many digits") << QByteArray("<plist><dict><key>a&#4294967296;</key><true/></dict></plist>");
    // Eight bytes, too short to hold the 32-byte trailer that a binary list ends with.
    QTest::newRow("binary magic only") << QByteArray("bplist00");
    // 48 bytes leave room for a trailer, so here its fields are read: all zero in this row, all at
    // their maximum in the next, where sums and products of them can overflow.
    QTest::newRow("binary magic and zeros") << QByteArray("bplist00") + QByteArray(40, '\0');
    QTest::newRow("binary magic and ones") << QByteArray("bplist00") + QByteArray(40, '\xFF');
}

void TestPropertyList::damagedInput()
{
    QFETCH(QByteArray, data);
    QVERIFY(!PropertyList::dictionaryFromData(data));
}

// Every prefix of a list, and the list with each byte in turn replaced: never a crash, and a cut
// binary list (its trailer is at the end) is never taken for a dictionary.
void TestPropertyList::everyTruncationAndCorruption_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("xml") << "xml";
    QTest::newRow("binary") << "binary";
}

void TestPropertyList::everyTruncationAndCorruption()
{
    QFETCH(QString, format);
    const QByteArray whole = encoded(format, sampleDictionary());
    // The complete list is left out, as n stops one short of its size. For XML only survival is
    // checked, since a prefix that lacks nothing but the text after the root's end may still be
    // readable.
    for (qsizetype n = 0; n < whole.size(); ++n) {
        const auto read = PropertyList::dictionaryFromData(whole.left(n));
        if (format == "binary")
            QVERIFY2(!read, qPrintable(QStringLiteral("prefix of %1 bytes").arg(n)));
    }
    // What is accepted is a dictionary that a writer can write and the reader reads back the same: the
    // re-written bytes compare, so that a NaN read from a damaged real compares too.
    int accepted = 0;
    for (qsizetype i = 0; i < whole.size(); ++i) {
        for (const char replacement : {'\0', '\x0F', '\xFF'}) {
            // A fresh copy for every replacement, so that damage never adds up and a failure
            // message points to one byte.
            QByteArray damaged = whole;
            damaged[i] = replacement;
            const auto read = PropertyList::dictionaryFromData(damaged);
            // Refusing a damaged list is a correct outcome; only accepted ones have something more
            // to prove.
            if (!read)
                continue;
            ++accepted;
            const QByteArray written = binaryOf(*read);
            const auto again = PropertyList::dictionaryFromData(written);
            QVERIFY2(again, qPrintable(QStringLiteral("byte %1 replaced: accepted, but not read back").arg(i)));
            QVERIFY2(binaryOf(*again) == written, qPrintable(QStringLiteral("byte %1 replaced: read back differently").arg(i)));
        }
    }
    // Without this the test would also pass if the reader refused everything, as the checks in the
    // loop would never run.
    QVERIFY2(accepted > 0, "some replacements (inside strings) still give a dictionary");
}

// Binary dates are seconds from 2001 as a double; they read back to the millisecond on either side.
void TestPropertyList::datesToTheMillisecond_data()
{
    QTest::addColumn<QDateTime>("when");
    // This is 132884.607 seconds after the start of 2001. The nearest double may lie slightly
    // below, so a conversion that cut off the rest instead of rounding could return 606
    // milliseconds.
    QTest::newRow("after 2001, a fraction that a double cannot hold") << QDateTime(QDate(2001, 1, 2), QTime(12, 54, 44, 607), Qt::UTC);
    QTest::newRow("after 2001, whole seconds") << QDateTime(QDate(2024, 3, 1), QTime(8, 0, 0), Qt::UTC);
    // Times before 2001 are negative: this one is -50068799.75 seconds. Cutting that to whole
    // seconds leaves a fraction of -0.75, so code that expects a positive fraction gives a wrong
    // time.
    QTest::newRow("before 2001, with a fraction") << QDateTime(QDate(1999, 6, 1), QTime(12, 0, 0, 250), Qt::UTC);
    QTest::newRow("before 2001, whole seconds") << QDateTime(QDate(1990, 1, 1), QTime(0, 0, 1), Qt::UTC);
}

void TestPropertyList::datesToTheMillisecond()
{
    QFETCH(QDateTime, when);
    // Only the binary format is used, since XML dates stop at whole seconds.
    const auto read = PropertyList::dictionaryFromData(binary(QVariantMap{{"when", when}}));
    QVERIFY(read);
    QCOMPARE(read->value("when").toDateTime(), when);
}

void TestPropertyList::nestingBound_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("levels");
    QTest::addColumn<bool>("accepted");
    for (const char *format : {"xml", "binary"}) {
        // The leaf string sits levels + 2 deep (root dictionary, arrays, leaf).
        QTest::addRow("%s at the bound", format) << format << PropertyList::kMaxDepth - 2 << true;
        // With kMaxDepth - 1 arrays the leaf is at depth kMaxDepth + 1, the first that must be
        // refused. Together with the row before, this pins the bound exactly.
        QTest::addRow("%s one past the bound", format) << format << PropertyList::kMaxDepth - 1 << false;
        QTest::addRow("%s far past the bound", format) << format << 300 << false;
    }
}

void TestPropertyList::nestingBound()
{
    QFETCH(QString, format);
    QFETCH(int, levels);
    QFETCH(bool, accepted);
    const auto read = PropertyList::dictionaryFromData(encoded(format, nested(levels)));
    QCOMPARE(bool(read), accepted);
    if (read) {
        QVariant value = read->value("a");
        // Steps down one array per level. value(0) gives an invalid variant for an empty list, so
        // a tree that came back too shallow fails the comparison below instead of crashing.
        for (int i = 0; i < levels; ++i)
            value = value.toList().value(0);
        QCOMPARE(value.toString(), QStringLiteral("leaf"));
    }
}

// A binary list may refer to one object from many places; each use counts, so that a small file cannot
// expand into a huge tree.
void TestPropertyList::sharedObjectsCountEachUse_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("small graph") << 6 << true;                // 2^6 leaves
    // 22 objects in the file stand for 524,288 leaves, so a bound on the number of stored objects
    // would not catch this.
    QTest::newRow("expands past the node bound") << 19 << false; // 2^19 leaves > kMaxNodes
    // 43 objects, but expanding them could never finish, so counting has to stop at the bound and
    // not after the whole walk.
    QTest::newRow("expands to 2^40") << 40 << false;
}

void TestPropertyList::sharedObjectsCountEachUse()
{
    QFETCH(int, levels);
    QFETCH(bool, accepted);
    QElapsedTimer timer;
    timer.start();
    const auto read = PropertyList::dictionaryFromData(doublingGraph(levels));
    QCOMPARE(bool(read), accepted);
    QVERIFY2(timer.elapsed() < 2000, "a small file must not take long to turn away");
    if (read) {
        QVariant value = read->value("k");
        for (int i = 0; i < levels; ++i) {
            // Must come before at(1), which requires an index inside the list; a failed QCOMPARE
            // leaves the function.
            QCOMPARE(value.toList().size(), 2);
            // Follows the second of the two references, to show that a repeated object is filled
            // in again and not left empty after its first use.
            value = value.toList().at(1);
        }
        QCOMPARE(value.toLongLong(), qint64(1));
    }
}

// XML nested deeper than the parser itself survives is turned away before it parses.
void TestPropertyList::deepXmlRefusedBeforeParsing()
{
    const QByteArray deep = "<plist><dict><key>a</key>" + QByteArray("<array>").repeated(300000) +
                            QByteArray("</array>").repeated(300000) + "</dict></plist>";
    QVERIFY(!PropertyList::dictionaryFromData(deep));
    // Comments and CDATA do not count as nesting.
    const QByteArray commented = "<plist><dict><!-- " + QByteArray("<dict>").repeated(1000) + " --><key>a</key>"
                                 "<string><![CDATA[" + QByteArray("<array>").repeated(1000) + "]]></string></dict></plist>";
    // 1,000 levels would be far past the bound, as nestingBound refuses 300, so acceptance shows
    // that neither block was counted.
    const auto read = PropertyList::dictionaryFromData(commented);
    QVERIFY(read);
    QCOMPARE(read->value("a").toString(), QString::fromLatin1(QByteArray("<array>").repeated(1000)));
}

// An empty optional is not the same as an empty dictionary: {} as the second member means refused,
// while a list expected to be read as empty needs QVariantMap{}.
struct MarkupRow {
    QByteArray data;
    std::optional<QVariantMap> expected; // nothing: refused
};
// Lets the struct be a column type of the test table. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(MarkupRow)

// Nesting is counted as the parser will build it, whatever the markup around the elements: a file far
// deeper than the bound is turned away, never parsed (the parser's recursion would overflow the stack).
void TestPropertyList::markupReadAsXml_data()
{
    using hostileplist::nestedBinary;
    using hostileplist::nestedXml;
    QTest::addColumn<MarkupRow>("row");
    // Like nested(), but with a leaf of the caller's choice.
    const auto lists = [](int levels, const QVariant &leaf) {
        QVariant value = leaf;
        for (int i = 0; i < levels; ++i)
            value = QVariantList{value};
        return QVariantMap{{"a", value}};
    };
    // Two arrays around an empty one give three in all: {"a": [[[]]]}.
    const QVariantMap threeEmpty = lists(2, QVariantList{});
    // Stops right after the key, so a row has to put exactly one value between head and tail.
    const QByteArray head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>a</key>";
    const QByteArray tail = "</dict></plist>\n";

    // A scan that ended the tag at the first '>' would take <array x="/> for an empty element,
    // count no nesting at all and let 200,000 levels through to the parser.
    QTest::newRow("200,000 openings whose attribute looks like an empty element's end")
        << MarkupRow{nestedXml(200000, "<array x=\"/>\">"), {}};
    QTest::newRow("the same in single quotes") << MarkupRow{nestedXml(200000, "<array x='/>'>"), {}};
    QTest::newRow("200,000 openings with spaces and a second attribute")
        << MarkupRow{nestedXml(200000, "<array\n a = \"/\" b=\"/>\" >"), {}};
    // The same markup at a harmless depth must be read, so the row above is refused for its
    // nesting and not for its attribute.
    QTest::newRow("attribute like an end, three deep") << MarkupRow{nestedXml(3, "<array x=\"/>\">"), threeEmpty};
    QTest::newRow("attribute holding '>', three deep") << MarkupRow{nestedXml(3, "<array x=\"a>b\">"), threeEmpty};
    // XML allows '>' inside an attribute value but not '<', hence the different outcome from the
    // row before.
    QTest::newRow("attribute holding '<'") << MarkupRow{nestedXml(3, "<array x=\"<\">"), {}};
    QTest::newRow("single-quoted attribute holding '\"'") << MarkupRow{nestedXml(3, "<array x='\"'>"), {}};
    QTest::newRow("unquoted attribute") << MarkupRow{nestedXml(3, "<array x=a>"), {}};
    // A counter that went down at any end tag would never rise here. The names have to match as
    // well.
    QTest::newRow("200,000 openings closed by end tags of another name")
        << MarkupRow{head + QByteArray("<array></x>").repeated(200000) + tail, {}};
    // 200,000 elements, yet never more than three containers deep (dictionary, array, empty
    // array). Nesting is bounded by depth, not by the number of openings.
    QTest::newRow("200,000 empty elements side by side")
        << MarkupRow{head + "<array>" + QByteArray("<array/>").repeated(200000) + "</array>" + tail,
                     QVariantMap{{"a", QVariantList(200000, QVariantList{})}}};
    // Each opening also leaves a quote unclosed, so quotes inside a comment must be ignored along
    // with the tags.
    QTest::newRow("openings inside a comment")
        << MarkupRow{head + "<!-- " + QByteArray("<array x=\"").repeated(200000) + " --><true/>" + tail, QVariantMap{{"a", true}}};
    QTest::newRow("openings inside a processing instruction")
        << MarkupRow{head + "<?pi " + QByteArray("<array>").repeated(200000) + " ?><true/>" + tail, QVariantMap{{"a", true}}};
    QTest::newRow("openings inside CDATA of a string")
        << MarkupRow{head + "<string><![CDATA[" + QByteArray("<array>").repeated(1000) + "]]></string>" + tail,
                     QVariantMap{{"a", QString::fromLatin1(QByteArray("<array>").repeated(1000))}}};
    QTest::newRow("the usual document type")
        << MarkupRow{"<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict><key>a</key><true/>" + tail,
                     QVariantMap{{"a", true}}};
    // The quoted "]>" does not end the document type, and the <array> after it is entity text, not
    // an element.
    QTest::newRow("document type whose internal subset quotes ']>'")
        << MarkupRow{"<!DOCTYPE plist [ <!ENTITY x \"]><array>\"> ]><plist><dict><key>a</key><true/>" + tail, QVariantMap{{"a", true}}};
    QTest::newRow("document type whose internal subset hides a deep list in a comment")
        << MarkupRow{"<!DOCTYPE plist [ <!-- ]>" + nestedXml(200000) + " --> ]><plist><dict><key>a</key><true/>" + tail, {}};
    QTest::newRow("a second document type") << MarkupRow{"<!DOCTYPE plist><!DOCTYPE plist><plist><dict/></plist>", {}};
    QTest::newRow("another declaration") << MarkupRow{"<!ELEMENT plist ANY><plist><dict/></plist>", {}};
    // The quote never closes, so the rest of the file belongs to the attribute value and no
    // element is ever complete.
    QTest::newRow("unterminated attribute") << MarkupRow{"<plist version=\"1.0><dict/></plist>", {}};
    QTest::newRow("binary, 200,000 arrays deep") << MarkupRow{nestedBinary(200000), {}};
    QTest::newRow("binary, at the bound") << MarkupRow{nestedBinary(PropertyList::kMaxDepth - 2), lists(PropertyList::kMaxDepth - 2, qint64(1))};
    QTest::newRow("binary, one past the bound") << MarkupRow{nestedBinary(PropertyList::kMaxDepth - 1), {}};
}

void TestPropertyList::markupReadAsXml()
{
    QFETCH(MarkupRow, row);
    // Rules out the size bound as the reason for a refusal, so that each row tests its markup.
    QVERIFY(row.data.size() <= PropertyList::kMaxBytes);
    QElapsedTimer timer;
    timer.start();
    const auto read = PropertyList::dictionaryFromData(row.data);
    QVERIFY2(timer.elapsed() < 5000, "turning a file away must not take long");
    QCOMPARE(bool(read), bool(row.expected));
    if (read)
        QCOMPARE(*read, *row.expected);
}

void TestPropertyList::malformedGraphs_data()
{
    QTest::addColumn<QByteArray>("data");
    {
        RawBinary raw; // an array that holds itself
        raw.add(RawBinary::ascii("k"));
        // The array must name its own number before add() can return it. The key took 0, so the
        // array becomes 1 and the dictionary 2.
        const int self = 1;
        raw.add(RawBinary::container('A', {self}));
        raw.add(RawBinary::container('D', {0, self}));
        QTest::newRow("array holding itself") << raw.finish(2);
    }
    {
        RawBinary raw; // a dictionary whose value is the dictionary
        // A key, then a dictionary as object 1 that refers to object 1 as its value. Following it
        // without a bound would never end.
        raw.add(RawBinary::ascii("k"));
        raw.add(RawBinary::container('D', {0, 1}));
        QTest::newRow("dictionary holding itself") << raw.finish(1);
    }
    {
        RawBinary raw; // a key holding a zero character (the parser's key accessor would abort)
        // The length 3 keeps the zero and the "b", which a plain C string would drop.
        raw.add(RawBinary::ascii(QByteArray("a\0b", 3)));
        raw.add(RawBinary::integer(1));
        raw.add(RawBinary::container('D', {0, 1}));
        QTest::newRow("zero character in a key") << raw.finish(2);
    }
    {
        RawBinary raw; // a key that is no string
        raw.add(RawBinary::integer(7));
        raw.add(RawBinary::container('D', {0, 0}));
        QTest::newRow("integer key") << raw.finish(1);
    }
    {
        RawBinary raw; // a reference past the last object
        raw.add(RawBinary::ascii("k"));
        // Only objects 0 and 1 exist, so the value's reference, 9, has no entry in the offset
        // table.
        raw.add(RawBinary::container('D', {0, 9}));
        QTest::newRow("reference past the end") << raw.finish(1);
    }
    {
        RawBinary raw;
        raw.add(RawBinary::ascii("k"));
        // {0, 0} uses "k" as both key and value, a sound entry on its own. The fault lies only in
        // the top object, 5, where the last valid number is 1.
        raw.add(RawBinary::container('D', {0, 0}));
        QTest::newRow("top past the end") << raw.finish(5);
    }
    {
        RawBinary raw;
        raw.add(RawBinary::ascii("k"));
        raw.add(RawBinary::container('D', {0, 0}));
        QByteArray data = raw.finish(1);
        // The trailer is the last 32 bytes and its object count starts at byte 8, highest byte
        // first, so this one byte makes the count enormous. A size computed from it can overflow.
        data[data.size() - 32 + 8] = '\x7F'; // claims a vast number of objects
        QTest::newRow("vast object count") << data;
    }
    {
        RawBinary raw;
        raw.add(RawBinary::ascii("k"));
        raw.add(RawBinary::container('D', {0, 0}));
        QByteArray data = raw.finish(1);
        // The trailer's last 8 bytes give where the offset table starts. Setting the second lowest
        // to 0x7F moves it at least 32,512 bytes in, far beyond this small file.
        data[data.size() - 2] = '\x7F'; // offset table beyond the file
        QTest::newRow("offset table beyond the file") << data;
    }
    {
        RawBinary raw;
        raw.add(RawBinary::ascii("k"));
        QByteArray dict = RawBinary::container('D', {0, 0});
        // The upper half of the marker, D, still says dictionary. The lower half, F, says that the
        // count follows as an object of its own.
        dict[0] = char(0xDF); // a count given as an integer object that is cut off
        raw.add(dict);
        QTest::newRow("cut count") << raw.finish(1);
    }
    {
        RawBinary raw;
        raw.add(RawBinary::ascii("k"));
        // Each entry needs two references, so a size worked out from this count would overflow a
        // signed 64-bit integer and could pass a range check.
        raw.add(QByteArray("\xDF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)); // 2^63 entries
        QTest::newRow("huge count") << raw.finish(1);
    }
}

void TestPropertyList::malformedGraphs()
{
    QFETCH(QByteArray, data);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!PropertyList::dictionaryFromData(data));
    // A reader that trusted a count or followed a cycle could also fail by taking very long, which
    // the refusal alone would not show.
    QVERIFY(timer.elapsed() < 2000);
}

// In a value, a zero character does no harm: the parser keeps strings as C strings, so the text ends there.
void TestPropertyList::zeroCharacterInAValue()
{
    RawBinary raw;
    raw.add(RawBinary::ascii("k"));
    // The same text is refused as a key in malformedGraphs. Only its place in the dictionary
    // differs here.
    raw.add(RawBinary::ascii(QByteArray("a\0b", 3)));
    raw.add(RawBinary::container('D', {0, 1}));
    const auto read = PropertyList::dictionaryFromData(raw.finish(2));
    QVERIFY(read);
    QCOMPARE(read->value("k").toString(), QStringLiteral("a"));
}

void TestPropertyList::files_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("read");
    QTest::newRow("xml file") << "xml" << true;
    QTest::newRow("binary file") << "binary" << true;
    QTest::newRow("link to a file") << "link" << true;
    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("dangling link") << "dangling" << false;
    QTest::newRow("folder") << "folder" << false;
    QTest::newRow("empty file") << "empty" << false;
    QTest::newRow("pipe") << "pipe" << false;
    QTest::newRow("device") << "device" << false;
    QTest::newRow("larger than the bound") << "large" << false;
    QTest::newRow("empty path") << "none" << false;
}

// Each kind puts something different at the path, and "missing" puts nothing there. Content that
// must be read is a small valid list.
void TestPropertyList::files()
{
    QFETCH(QString, kind);
    QFETCH(bool, read);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath("Info.plist");
    const QString target = dir.filePath("target.plist");
    if (kind == "xml") {
        QVERIFY(writeFile(path, xml({{"CFBundleName", "X"}})));
    } else if (kind == "binary") {
        QVERIFY(writeFile(path, binary({{"CFBundleName", "X"}})));
    } else if (kind == "link") {
        QVERIFY(writeFile(target, binary({{"CFBundleName", "X"}})));
        QVERIFY(QFile::link(target, path));
    } else if (kind == "dangling") {
        // The target is never written, so the link exists but leads nowhere.
        QVERIFY(QFile::link(target, path));
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "empty") {
        QVERIFY(writeFile(path, QByteArray()));
    } else if (kind == "pipe") {
        // Opening a pipe for reading normally waits for a writer, and none ever comes, so a reader
        // that simply opened the path would hang.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "device") {
        // The device never reaches an end, so reading until the end of the file would not return.
        path = "/dev/zero";
    } else if (kind == "large") {
        QVERIFY(writeFile(path, xml({{"CFBundleName", "X"}})));
        QFile file(path);
        // One byte over the bound, the smallest size that must be refused.
        QVERIFY(file.resize(PropertyList::kMaxBytes + 1)); // sparse
    } else if (kind == "none") {
        path.clear();
    }
    // Started after the fixture is in place, so only the read is timed.
    QElapsedTimer timer;
    timer.start();
    const auto dictionary = PropertyList::dictionaryWithContentsOfFile(path);
    QVERIFY(timer.elapsed() < 2000);
    QCOMPARE(bool(dictionary), read);
    // Reached only if the outcome matched, so the optional holds a dictionary whenever read is
    // true.
    if (read)
        QCOMPARE(dictionary->value("CFBundleName").toString(), QStringLiteral("X"));
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc output is included
// after it because the class with Q_OBJECT is declared in a source file.
QTEST_GUILESS_MAIN(TestPropertyList)
#include "tst_propertylist.moc"
