/*
 * Exercises a response cache that keeps timed entries in memory and in a folder with one file per
 * key. The tests that store through it work in a temporary folder and on a clock moved by hand, so
 * expiry needs no waiting. Writes reach the folder later than the call that asks for them: a test
 * that looks at files first calls waitForPendingWrites or destroys the cache. A second cache on
 * the same folder and clock stands for a restart, and shows what really got to disk. The damage
 * tests change files behind the cache's back.
 */
#include "platform/foundation/Log.h"
#include "platform/net/ResponseCache.h"

#include <QCborArray>
#include <QCborMap>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using platform::net::ResponseCache;

namespace {

// A wall clock the test moves by hand.
struct ManualClock {
    // Held by shared pointer so that copies of the clock and the functions made by clock() see one
    // time. It is atomic because caches may ask for the time from several threads, as in
    // eightThreads.
    std::shared_ptr<std::atomic<qint64>> ms =
        std::make_shared<std::atomic<qint64>>(QDateTime(QDate(2030, 1, 1), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch());
    ResponseCache::Clock clock() const
    {
        // The function copies the pointer, not the time, so a cache built earlier notices a later
        // advance.
        return [ms = ms] { return QDateTime::fromMSecsSinceEpoch(ms->load(), Qt::UTC); };
    }
    // The conversion to qint64 cuts towards zero, so half a millisecond is added first to round to
    // the nearest. A product that lands just under 29999 still gives 29999, and -10.0 becomes
    // -10000.5 and then -10000.
    void advance(double seconds) { ms->fetch_add(qint64(seconds * 1000.0 + (seconds >= 0 ? 0.5 : -0.5))); }
};

// Takes only fixtures with an object or array at the top, since the result is read from a
// document. The null and undefined rows are therefore built directly as QJsonValue. A bad fixture
// aborts the run, so a typing slip cannot pass for a cache failure.
QJsonValue json(const char *text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture JSON: %s", text);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// Renders a value as text for a second comparison. Plain scalars all become "?", so for those only
// the direct comparison of values tells them apart.
QString compact(const QJsonValue &value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.isNull() ? QStringLiteral("null") : value.isUndefined() ? QStringLiteral("undefined") : QStringLiteral("?");
}

const QString kKey = QStringLiteral("selfservice/wallpapers?locale=en");

} // namespace

// QtTest runs a slot once for each row of the slot with the same name and the suffix _data.
// Folders and clocks are local to each test function, so no entry carries over from one row to the
// next.
class TestResponseCache : public QObject {
    Q_OBJECT

private slots:
    void jsonRoundTrip_data();
    void jsonRoundTrip();
    void timeout_data();
    void timeout();
    void expiredFileIsRemoved();
    void nonPositiveTimeoutStoresNothing_data();
    void nonPositiveTimeoutStoresNothing();
    void damagedFile_data();
    void damagedFile();
    void startupSweepRemovesStaleFiles();
    void oddKeys_data();
    void oddKeys();
    void fileNameCollisionIsAMiss();
    void replaceKeepsNewest();
    void removeAndRemoveAll();
    void memoryIsBounded();
    void folderPermissions();
    void unwritableFolderKeepsWorkingInMemory();
    void writeThenReadFromAnotherThread_data();
    void writeThenReadFromAnotherThread();
    void eightThreads();
    void defaultDirectory();
};

// Parsed JSON replies come back equal, from memory and from disk after a restart.
void TestResponseCache::jsonRoundTrip_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("object") << json(R"({"id":7,"name":"Wallpaper","url":"https://x.test/a.png"})");
    QTest::newRow("array") << json(R"([1,"two",3.5,true,false])");
    QTest::newRow("nulls kept") << json(R"({"a":null,"b":[null,{"c":null}],"d":{}})");
    QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    QTest::newRow("no object") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("empty object") << json("{}");
    QTest::newRow("empty array") << json("[]");
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: passing through one would give
    // 9007199254740992. -9223372036854775808 is the smallest 64-bit integer.
    QTest::newRow("numbers") << json(R"([0,-1,9007199254740993,-9223372036854775808,1e300,0.1,-2.5e-10])");
    QTest::newRow("text") << json(R"({"ü":"日本語 🙂","esc":"a\"b\\c\n\u0000d","":""})");
    QJsonArray big;
    for (int i = 0; i < 5000; ++i)
        big.append(QJsonObject{{"i", i}, {"s", QString(40, QChar('a' + i % 26))}, {"n", QJsonValue::Null}});
    QTest::newRow("large") << QJsonValue(big);
}

void TestResponseCache::jsonRoundTrip()
{
    QFETCH(QJsonValue, value);
    QTemporaryDir dir;
    ManualClock clock;
    {
        // The inner scope ends the first cache and with it its pending writes, so the read after
        // it depends on the file.
        ResponseCache cache(dir.path(), clock.clock());
        cache.setObject(kKey, ResponseCache::fromJson(value), 30.0);
        const auto read = cache.objectForKey(kKey);
        QVERIFY(read);
        QCOMPARE(ResponseCache::toJson(*read), value);
        QCOMPARE(compact(ResponseCache::toJson(*read)), compact(value));
    }
    ResponseCache restarted(dir.path(), clock.clock());
    const auto read = restarted.objectForKey(kKey);
    QVERIFY(read);
    QCOMPARE(ResponseCache::toJson(*read), value);
    QCOMPARE(compact(ResponseCache::toJson(*read)), compact(value));
    // A stored null or undefined is still a hit: read holds a value, and the two kinds must stay
    // distinct after the trip through the file.
    QCOMPARE(read->isUndefined(), value.isUndefined());
    QCOMPARE(read->isNull(), value.isNull());
}

// Live until the time-out has passed, in the same process and after a restart (absolute expiry).
void TestResponseCache::timeout_data()
{
    QTest::addColumn<double>("elapsed");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("live");
    // The entry is stored with a time-out of 30 s, so the rows close in on that limit: 29.999 s is
    // still live, and exactly 30.0 s is already expired.
    for (bool restart : {false, true}) {
        const char *how = restart ? "restart" : "same process";
        QTest::addRow("%s, at once", how) << 0.0 << restart << true;
        QTest::addRow("%s, 29.9 s", how) << 29.9 << restart << true;
        QTest::addRow("%s, 29.999 s", how) << 29.999 << restart << true;
        QTest::addRow("%s, 30.0 s", how) << 30.0 << restart << false;
        QTest::addRow("%s, 31 s", how) << 31.0 << restart << false;
        QTest::addRow("%s, a day", how) << 86400.0 << restart << false;
    }
}

void TestResponseCache::timeout()
{
    QFETCH(double, elapsed);
    QFETCH(bool, restart);
    QFETCH(bool, live);
    QTemporaryDir dir;
    ManualClock clock;
    const QCborValue value = ResponseCache::fromJson(json(R"({"wallpapers":[{"id":1}]})"));
    auto cache = std::make_unique<ResponseCache>(dir.path(), clock.clock());
    cache->setObject(kKey, value, 30.0);
    // The new cache is constructed while the old one still exists. The assignment then destroys
    // the old one, so its writes are finished by the time the reads below run.
    if (restart)
        cache = std::make_unique<ResponseCache>(dir.path(), clock.clock()); // the old one finishes its writes first
    clock.advance(elapsed);
    // Asked before the read, because reading an expired entry also removes it and would leave this
    // check nothing to judge.
    QCOMPARE(cache->containsLiveEntry(kKey), live);
    const auto read = cache->objectForKey(kKey);
    QCOMPARE(read.has_value(), live);
    if (live)
        QCOMPARE(*read, value);
}

void TestResponseCache::expiredFileIsRemoved()
{
    QTemporaryDir dir;
    ManualClock clock;
    ResponseCache cache(dir.path(), clock.clock());
    cache.setObject(kKey, QCborValue(1), 30.0);
    // Storing only queues the write, so without this wait the file might not exist yet.
    cache.waitForPendingWrites();
    QVERIFY(QFile::exists(cache.filePathForKey(kKey)));
    clock.advance(30.0);
    QVERIFY(!cache.objectForKey(kKey));
    // The miss above is what starts the removal of the file, and that too happens in the
    // background.
    cache.waitForPendingWrites();
    QVERIFY(!QFile::exists(cache.filePathForKey(kKey)));
    // Moving the clock back does not bring an expired entry back to life.
    clock.advance(-10.0);
    // At 08:00:20 the entry's expiry of 08:00:30 lies ahead again. A miss therefore means that the
    // read at 08:00:30 dropped the entry from memory as well as from disk, and did not just judge
    // it by the time.
    QVERIFY(!cache.objectForKey(kKey));
}

void TestResponseCache::nonPositiveTimeoutStoresNothing_data()
{
    QTest::addColumn<double>("timeout");
    QTest::newRow("zero") << 0.0;
    QTest::newRow("negative") << -5.0;
    // Comparisons such as timeout <= 0 are false for a NaN, so a plain test for non-positive
    // values would let this row through.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN();
}

void TestResponseCache::nonPositiveTimeoutStoresNothing()
{
    QFETCH(double, timeout);
    QTemporaryDir dir;
    ManualClock clock;
    ResponseCache cache(dir.path(), clock.clock());
    cache.setObject(kKey, QCborValue(1), 30.0);
    // A store that may not be kept still replaces: the value 1, which has 30 s to live, must not
    // answer for the key any more.
    cache.setObject(kKey, QCborValue(2), timeout);
    QVERIFY(!cache.objectForKey(kKey)); // the earlier entry is gone too
    cache.waitForPendingWrites();
    QVERIFY(!QFile::exists(cache.filePathForKey(kKey)));
}

// A damaged entry file reads as a miss, is removed, and the key can be stored again.
void TestResponseCache::damagedFile_data()
{
    QTest::addColumn<QString>("damage");
    for (const char *damage : {"empty", "half", "last byte cut", "first byte cut", "byte flipped in value",
                               "byte flipped at end", "trailing bytes", "garbage", "json text", "cbor not a map",
                               "wrong format", "value not cbor", "directory"})
        QTest::newRow(damage) << QString::fromLatin1(damage);
}

void TestResponseCache::damagedFile()
{
    QFETCH(QString, damage);
    QTemporaryDir dir;
    ManualClock clock;
    const QCborValue value = ResponseCache::fromJson(json(R"({"title":"A longer value so that a flip lands in it","n":[1,2,3]})"));
    {
        ResponseCache writer(dir.path(), clock.clock());
        writer.setObject(kKey, value, 30.0);
    }
    ResponseCache cache(dir.path(), clock.clock());
    cache.waitForPendingWrites(); // the start-up sweep is done: what follows tests the read itself
    const QString path = cache.filePathForKey(kKey);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    // Makes sure the file is long enough for the cuts and flips below to hit real content.
    QVERIFY(bytes.size() > 60);

    // Decodes the entry file, swaps one field and encodes it again. The other fields keep their
    // values, so a miss can be put down to the changed field alone.
    auto mapWith = [&](const QString &field, const QCborValue &replacement) {
        QCborMap map = QCborValue::fromCbor(bytes).toMap();
        map.insert(field, replacement);
        return map.toCborValue().toCbor();
    };
    // The flip in the value turns the n of "longer" into an o (0x6e ^ 0x01 = 0x6f), giving
    // "looger". Length and CBOR structure stay intact, so the damage shows only when the content
    // itself is checked. The cuts and the garbage, by contrast, break the structure.
    if (damage == "empty")
        bytes.clear();
    else if (damage == "half")
        bytes.truncate(bytes.size() / 2);
    else if (damage == "last byte cut")
        bytes.chop(1);
    else if (damage == "first byte cut")
        bytes.remove(0, 1);
    else if (damage == "byte flipped in value")
        bytes[bytes.indexOf("longer") + 2] = bytes.at(bytes.indexOf("longer") + 2) ^ 0x01;
    else if (damage == "byte flipped at end")
        bytes[bytes.size() - 1] = bytes.at(bytes.size() - 1) ^ 0x40;
    else if (damage == "trailing bytes")
        bytes.append("\x01\x02", 2);
    else if (damage == "garbage")
        bytes = QByteArray(200, '\xff');
    else if (damage == "json text")
        bytes = R"({"key":"x"})";
    else if (damage == "cbor not a map")
        bytes = QCborValue(QCborArray{1, 2, 3}).toCbor();
    else if (damage == "wrong format")
        bytes = mapWith(QStringLiteral("format"), 99);
    else if (damage == "value not cbor") {
        const QByteArray junk("\x5f\x41", 2); // an unfinished byte string
        QCborMap map = QCborValue::fromCbor(bytes).toMap();
        map.insert(QStringLiteral("value"), junk);
        // The digest is computed anew over the junk, so it matches and the read has to fail at
        // decoding the value, not at the digest.
        map.insert(QStringLiteral("digest"), QCryptographicHash::hash(junk, QCryptographicHash::Sha256));
        bytes = map.toCborValue().toCbor();
    }
    if (damage == "directory") {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        QVERIFY(!cache.objectForKey(kKey));
        cache.waitForPendingWrites();
        return; // nothing to remove safely; the miss without a crash is the point
    }
    // Overwrites the file in place. This cache has neither stored nor read the key so far, so the
    // checks below have to go to the damaged file.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();

    QVERIFY(!cache.containsLiveEntry(kKey));
    QVERIFY(!cache.objectForKey(kKey));
    cache.waitForPendingWrites();
    QVERIFY2(!QFile::exists(path), "a damaged entry file is removed");

    cache.setObject(kKey, value, 30.0);
    cache.waitForPendingWrites();
    // Reading through a fresh cache shows that the new value replaced the damaged file on disk and
    // was not just answered from memory.
    ResponseCache restarted(dir.path(), clock.clock());
    QCOMPARE(restarted.objectForKey(kKey), std::optional<QCborValue>(value));
}

void TestResponseCache::startupSweepRemovesStaleFiles()
{
    QTemporaryDir dir;
    ManualClock clock;
    QString livePath, expiredPath, damagedPath;
    {
        ResponseCache writer(dir.path(), clock.clock());
        writer.setObject(QStringLiteral("short"), QCborValue(1), 10.0);
        writer.setObject(QStringLiteral("long"), QCborValue(2), 60.0);
        writer.setObject(QStringLiteral("damaged"), QCborValue(3), 60.0);
        writer.waitForPendingWrites();
        livePath = writer.filePathForKey(QStringLiteral("long"));
        expiredPath = writer.filePathForKey(QStringLiteral("short"));
        damagedPath = writer.filePathForKey(QStringLiteral("damaged"));
    }
    QFile damaged(damagedPath);
    // Cut to five bytes, while its time-out of 60 s is not over after the 20 s below. Its removal
    // must therefore come from the damage and not from age.
    QVERIFY(damaged.resize(5));
    const QString unrelated = dir.filePath(QStringLiteral("notes.txt"));
    QFile other(unrelated);
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("not ours");
    other.close();

    const QString cutOff = livePath + QStringLiteral(".Ab12Cd"); // temporary file of an interrupted write
    // The copy is a complete entry that is still live, so its content gives no reason to remove
    // it. Only the extra suffix on the name marks it as a leftover.
    QVERIFY(QFile::copy(livePath, cutOff));

    // 20 s lies between the two time-outs: "short" ran out after 10 s, and "long" has 40 s left.
    clock.advance(20.0);
    ResponseCache cache(dir.path(), clock.clock());
    cache.waitForPendingWrites();
    QVERIFY(!QFile::exists(cutOff));
    QVERIFY(QFile::exists(livePath));
    QVERIFY(!QFile::exists(expiredPath));
    QVERIFY(!QFile::exists(damagedPath));
    QVERIFY(QFile::exists(unrelated));
    QCOMPARE(cache.objectForKey(QStringLiteral("long")), std::optional<QCborValue>(QCborValue(2)));
}

// Cache identifiers carry "/", "?", "&" and anything else; each maps to one file inside the folder.
void TestResponseCache::oddKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("empty") << QString();
    QTest::newRow("slash") << QStringLiteral("/");
    QTest::newRow("query") << QStringLiteral("selfservice/wallpapers?locale=en&page=1#x");
    QTest::newRow("climbing") << QStringLiteral("../../../../tmp/escape");
    QTest::newRow("dots") << QStringLiteral("..");
    QTest::newRow("control characters") << QStringLiteral("a\nb\tc\r\x01");
    QTest::newRow("nul") << QString(QChar(0)) + QStringLiteral("after");
    QTest::newRow("unicode") << QStringLiteral("ü/日本語/🙂");
    QTest::newRow("percent and spaces") << QStringLiteral("a b%2Fc %00");
    QTest::newRow("very long") << QString(20000, QLatin1Char('k'));
}

void TestResponseCache::oddKeys()
{
    QFETCH(QString, key);
    QTemporaryDir dir;
    ManualClock clock;
    const QCborValue value(key + QStringLiteral("|value"));
    {
        ResponseCache cache(dir.path(), clock.clock());
        cache.setObject(key, value, 30.0);
        // The two keys differ only in their last character. A cache that cut keys at a NUL or at
        // some length would put both in one file, and the comparisons or the count of two files
        // below would fail.
        cache.setObject(key + QStringLiteral("x"), QCborValue(0), 30.0); // a neighbour must not clash
        QCOMPARE(cache.objectForKey(key), std::optional<QCborValue>(value));
        const QFileInfo file(cache.filePathForKey(key));
        QCOMPARE(file.absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
        // The name has the same form and length for any key, so neither a separator, a ".." nor
        // 20,000 characters get into the path.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}\\.qvc$")).match(file.fileName()).hasMatch());
    }
    ResponseCache restarted(dir.path(), clock.clock());
    QCOMPARE(restarted.objectForKey(key), std::optional<QCborValue>(value));
    QCOMPARE(restarted.objectForKey(key + QStringLiteral("x")), std::optional<QCborValue>(QCborValue(0)));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

// The entry file names its key: a file found under another key's name reads as a miss.
void TestResponseCache::fileNameCollisionIsAMiss()
{
    QTemporaryDir dir;
    ManualClock clock;
    const QString a = QStringLiteral("a"), b = QStringLiteral("b");
    {
        ResponseCache writer(dir.path(), clock.clock());
        writer.setObject(b, QCborValue(2), 30.0);
    }
    ResponseCache cache(dir.path(), clock.clock());
    // Lets the start-up sweep finish before the copy appears, so the miss below is the work of the
    // read.
    cache.waitForPendingWrites();
    // The copy is whole and has not expired. The key stored inside it, "b", is all that tells it
    // apart from a proper entry for "a".
    QVERIFY(QFile::copy(cache.filePathForKey(b), cache.filePathForKey(a)));
    QVERIFY(!cache.objectForKey(a));
    QCOMPARE(cache.objectForKey(b), std::optional<QCborValue>(QCborValue(2)));
}

void TestResponseCache::replaceKeepsNewest()
{
    QTemporaryDir dir;
    ManualClock clock;
    {
        ResponseCache cache(dir.path(), clock.clock());
        for (int i = 0; i < 100; ++i)
            cache.setObject(kKey, QCborValue(i), 30.0);
        // The writes of 100 stores may still be queued here, and the read must give the last one,
        // not a value from an earlier write.
        QCOMPARE(cache.objectForKey(kKey), std::optional<QCborValue>(QCborValue(99)));
        clock.advance(20.0);
        cache.setObject(kKey, QCborValue(100), 30.0); // a new store starts a new time-out
        // The clock is now at 40 s. The value 99 would have ended at 30 s, but 100 was stored at
        // 20 s and lives until 50 s, so a hit shows that the expiry was renewed with the value.
        clock.advance(20.0);
        QCOMPARE(cache.objectForKey(kKey), std::optional<QCborValue>(QCborValue(100)));
    }
    ResponseCache restarted(dir.path(), clock.clock());
    QCOMPARE(restarted.objectForKey(kKey), std::optional<QCborValue>(QCborValue(100)));
}

void TestResponseCache::removeAndRemoveAll()
{
    QTemporaryDir dir;
    ManualClock clock;
    {
        ResponseCache cache(dir.path(), clock.clock());
        for (int i = 0; i < 20; ++i)
            cache.setObject(QString::number(i), QCborValue(i), 30.0);
        // Gets the 20 files onto disk, so that remove and removeAll have both memory and files to
        // deal with.
        cache.waitForPendingWrites();
        cache.remove(QStringLiteral("3"));
        QVERIFY(!cache.objectForKey(QStringLiteral("3"))); // at once, before the file is gone
        QCOMPARE(cache.objectForKey(QStringLiteral("4")), std::optional<QCborValue>(QCborValue(4)));
        cache.removeAll();
        for (int i = 0; i < 20; ++i)
            QVERIFY(!cache.objectForKey(QString::number(i)));
        cache.setObject(QStringLiteral("5"), QCborValue(55), 30.0); // stored after the clear: kept
        QCOMPARE(cache.objectForKey(QStringLiteral("5")), std::optional<QCborValue>(QCborValue(55)));
    }
    ResponseCache restarted(dir.path(), clock.clock());
    for (int i = 0; i < 20; ++i) {
        if (i != 5)
            QVERIFY(!restarted.objectForKey(QString::number(i)));
    }
    QCOMPARE(restarted.objectForKey(QStringLiteral("5")), std::optional<QCborValue>(QCborValue(55)));
    // One file is left, that of "5". The clear must not catch the store that came after it, even
    // when both were still waiting to be carried out.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

// The memory layer stays within its limits; what it drops is still read from disk (or the write queue).
void TestResponseCache::memoryIsBounded()
{
    QTemporaryDir dir;
    ManualClock clock;
    ResponseCache::Limits limits;
    limits.memoryEntries = 4;
    limits.memoryBytes = 4096;
    ResponseCache cache(dir.path(), clock.clock(), limits);
    // With room for four entries, at least 196 of these 200 values cannot be in memory when they
    // are read back below.
    for (int i = 0; i < 200; ++i)
        cache.setObject(QString::number(i), QCborValue(QString(100, QLatin1Char('a' + i % 26))), 30.0);
    const QCborValue huge(QString(100000, QLatin1Char('h'))); // larger than the whole memory layer
    cache.setObject(QStringLiteral("huge"), huge, 30.0);
    QCOMPARE(cache.objectForKey(QStringLiteral("huge")), std::optional<QCborValue>(huge));
    for (int i = 0; i < 200; ++i)
        QCOMPARE(cache.objectForKey(QString::number(i)), std::optional<QCborValue>(QCborValue(QString(100, QLatin1Char('a' + i % 26)))));
    cache.waitForPendingWrites();
    // The same read again with the write queue empty: the value is too large for the memory limit,
    // so it now has to come from its file.
    QCOMPARE(cache.objectForKey(QStringLiteral("huge")), std::optional<QCborValue>(huge));
}

// A folder the cache makes is private to the user; a folder that exists keeps its permissions.
void TestResponseCache::folderPermissions()
{
    QTemporaryDir dir;
    ManualClock clock;
    const QString made = dir.filePath(QStringLiteral("cache/quorvane/responses"));
    {
        ResponseCache cache(made, clock.clock());
        cache.setObject(kKey, QCborValue(1), 30.0);
    }
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    // Masks out the owner's bits and expects nothing to remain: no reading, writing or entering
    // for group and others.
    QCOMPARE(QFileInfo(made).permissions() & others, QFile::Permissions());
    QVERIFY(QFileInfo(made).isWritable());
    const QFile::Permissions shared = QFileInfo(dir.path()).permissions();
    {
        ResponseCache cache(dir.path(), clock.clock());
        cache.setObject(kKey, QCborValue(1), 30.0);
    }
    QCOMPARE(QFileInfo(dir.path()).permissions(), shared);
}

// When nothing can be written, the cache still answers from memory and says why in the log.
void TestResponseCache::unwritableFolderKeepsWorkingInMemory()
{
    QTemporaryDir dir;
    // A plain file stands where a parent folder is needed, so the folder below it cannot be made.
    // Unlike removed permissions, this also stops a test run as root.
    const QString blocked = dir.filePath(QStringLiteral("a-file"));
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    ManualClock clock;
    platform::LogCapture log;
    {
        ResponseCache cache(blocked + QStringLiteral("/responses"), clock.clock());
        cache.setObject(kKey, QCborValue(1), 30.0);
        QCOMPARE(cache.objectForKey(kKey), std::optional<QCborValue>(QCborValue(1)));
        cache.waitForPendingWrites();
        QCOMPARE(cache.objectForKey(kKey), std::optional<QCborValue>(QCborValue(1)));
    }
    // Counted after the cache is gone, so its writes have been tried and logged, and before the
    // next cache on the same path is built, so that one cannot add a line.
    QCOMPARE(log.linesStartingWith(QStringLiteral("Response cache: cannot write ")).size(), 1);
    ResponseCache restarted(blocked + QStringLiteral("/responses"), clock.clock());
    QVERIFY(!restarted.objectForKey(kKey));
}

// A value stored on one thread is seen at once by a read on another, also when memory holds nothing.
void TestResponseCache::writeThenReadFromAnotherThread_data()
{
    QTest::addColumn<int>("memoryEntries");
    QTest::newRow("with memory") << 256;
    // With no entry allowed in memory, the read has to find the value in the write queue or in the
    // file.
    QTest::newRow("memory off") << 0;
}

void TestResponseCache::writeThenReadFromAnotherThread()
{
    QFETCH(int, memoryEntries);
    QTemporaryDir dir;
    ManualClock clock;
    ResponseCache::Limits limits;
    limits.memoryEntries = memoryEntries;
    ResponseCache cache(dir.path(), clock.clock(), limits);
    for (int i = 0; i < 300; ++i) {
        // Seven keys for 300 rounds means that keys are soon reused: round 7 stores "v7" over the
        // "v0" of round 0 under "k0". A read that fell back on an older file would return the
        // wrong text.
        const QString key = QStringLiteral("k") + QString::number(i % 7);
        const QCborValue value(QStringLiteral("v") + QString::number(i));
        cache.setObject(key, value, 30.0);
        // launch::async forces a separate thread; the default policy could run the read on this
        // one inside get().
        auto read = std::async(std::launch::async, [&cache, key] { return cache.objectForKey(key); });
        QCOMPARE(read.get(), std::optional<QCborValue>(value));
        if (i % 50 == 0) {
            cache.remove(key);
            auto gone = std::async(std::launch::async, [&cache, key] { return cache.objectForKey(key); });
            QVERIFY(!gone.get());
        }
    }
}

// Eight threads storing, reading and removing at once: no crash, and every value read is whole.
void TestResponseCache::eightThreads()
{
    QTemporaryDir dir;
    ManualClock clock;
    ResponseCache::Limits limits;
    limits.memoryEntries = 16; // keep eviction and disk reads in play
    auto cache = std::make_unique<ResponseCache>(dir.path(), clock.clock(), limits);
    // The fields can be worked out from each other: thread 3 in round 45 gives check 300045 and a
    // text of 64 + 13 = 77 times "d". A mix of two values would break one of these relations.
    auto makeValue = [](int thread, int round) {
        QCborMap map;
        map.insert(QStringLiteral("thread"), thread);
        map.insert(QStringLiteral("round"), round);
        map.insert(QStringLiteral("text"), QString(64 + round % 32, QLatin1Char('a' + thread)));
        map.insert(QStringLiteral("check"), thread * 100000 + round);
        return QCborValue(map);
    };
    // Recomputes check and text from thread and round. The default of -1 turns down a value that
    // is not a map or lacks one of the two numbers.
    auto intact = [](const QCborValue &value) {
        const QCborMap map = value.toMap();
        const qint64 thread = map.value(QStringLiteral("thread")).toInteger(-1);
        const qint64 round = map.value(QStringLiteral("round")).toInteger(-1);
        return thread >= 0 && round >= 0 && map.value(QStringLiteral("check")).toInteger() == thread * 100000 + round
            && map.value(QStringLiteral("text")).toString() == QString(64 + round % 32, QLatin1Char('a' + char(thread)));
    };
    constexpr int kThreads = 8, kRounds = 400;
    // Worker threads count their failures and the main thread checks the sum after joining them,
    // because a QtTest macro inside the lambda would return from the lambda only.
    std::atomic<int> failures{0};
    std::atomic<int> clearsStarted{0}, clearsDone{0}; // a clear may drop another thread's value in between
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const QString own = QStringLiteral("own/%1/%2").arg(t).arg(r % 10);
                const QCborValue value = makeValue(t, r);
                // Finished clears are read before the store and started clears after the read. If
                // no clear overlapped, the two are equal. With one clear finished and a second
                // begun in between, they are 2 and 1, and a miss is allowed. A wrong value counts
                // as a failure in either case, since no other thread stores under this key.
                const int doneBefore = clearsDone.load();
                cache->setObject(own, value, 30.0);
                const auto read = cache->objectForKey(own);
                const bool clearedMeanwhile = clearsStarted.load() != doneBefore;
                if (read ? *read != value : !clearedMeanwhile)
                    ++failures;
                // All threads share these five keys, so a read may return another thread's value
                // or nothing. Only its wholeness can be checked.
                const QString common = QStringLiteral("common?%1").arg(r % 5);
                if (r % 3 == 0)
                    cache->setObject(common, value, 30.0);
                else if (r % 17 == 0)
                    cache->remove(common);
                if (auto read = cache->objectForKey(common); read && !intact(*read))
                    ++failures;
                // Clears in rounds 0, 97, 194, 291 and 388. The started counter goes up before the
                // call and the finished one after it, which the overlap test above depends on.
                if (t == 0 && r % 97 == 0) {
                    ++clearsStarted;
                    cache->removeAll();
                    ++clearsDone;
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);

    // Thread 0 cleared everything now and then; the others' last values survive a restart.
    cache.reset();
    ResponseCache restarted(dir.path(), clock.clock());
    for (int t = 1; t < kThreads; ++t) {
        for (int slot = 0; slot < 10; ++slot) {
            const auto read = restarted.objectForKey(QStringLiteral("own/%1/%2").arg(t).arg(slot));
            // An entry may rightly be missing: thread 0 can make its last clear after another
            // thread has done all its rounds. What is there must be whole and belong to this
            // thread and slot.
            if (read) {
                QVERIFY(intact(*read));
                QCOMPARE(read->toMap().value(QStringLiteral("thread")).toInteger(), t);
                QCOMPARE(read->toMap().value(QStringLiteral("round")).toInteger() % 10, slot);
            }
        }
    }
}

void TestResponseCache::defaultDirectory()
{
    const QByteArray savedCacheDir = qgetenv("QV_CACHE_DIR");
    const QByteArray savedXdg = qgetenv("XDG_CACHE_HOME");
    // This variable names the folder itself, so nothing is appended and just the trailing slash
    // goes. XDG_CACHE_HOME below names a parent, to which quorvane/responses is added.
    qputenv("QV_CACHE_DIR", "/tmp/qv-cache-test/");
    QCOMPARE(ResponseCache::defaultDirectory(), QStringLiteral("/tmp/qv-cache-test"));
    // Must be unset for the second case, or it would still decide the result.
    qunsetenv("QV_CACHE_DIR");
    qputenv("XDG_CACHE_HOME", "/tmp/qv-xdg-cache");
    QCOMPARE(ResponseCache::defaultDirectory(), QStringLiteral("/tmp/qv-xdg-cache/quorvane/responses"));
    // A null array means that the variable was not set, which differs from set but empty, so it is
    // unset again and not set to an empty string.
    auto restore = [](const char *name, const QByteArray &saved) {
        if (saved.isNull())
            qunsetenv(name);
        else
            qputenv(name, saved);
    };
    restore("QV_CACHE_DIR", savedCacheDir);
    restore("XDG_CACHE_HOME", savedXdg);
}

// Runs on a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestResponseCache)
#include "tst_responsecache.moc"
