/*
 * Exercises the UserDefaults store and its command-line tool against real files, each test in
 * temporary folders of its own. init() points two environment variables at fresh folders before a
 * test asks for a store, so the store, the tool's processes and the checks all work on the same
 * paths. Results are checked both in the live store and from disk: freshRead() loads a copy of the
 * file into another store, and same() compares kinds as well as values. Changes made by other
 * processes reach a running store when the test handles events or calls synchronize(), so the
 * order of waiting, recording and changing matters in those tests.
 */
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::UserDefaults;

namespace {

// The name serves as the tool's DOMAIN argument and, with ".json" added, as the file name in both
// the user's and the managed folder. It holds no character that storeLocation() shows being
// replaced, so storeFile() can build the path by plain joining.
const QString kDomain = QStringLiteral("com.quorvane.macos.selfservice");

// Same kind and same value, all the way down (QVariant's own == lets "3", 3 and 3.0 pass as equal).
bool same(const QVariant &a, const QVariant &b)
{
    // Comparing type ids first keeps the default branch from converting. It also sets int apart
    // from qint64: QVariant(int(3)) does not match a stored qint64(3), which is why expected
    // integers in this document are spelled qint64(...).
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    // NaN is unequal to itself, so a pair of NaNs has to be accepted explicitly or a stored NaN
    // could never pass. Infinities of the same sign are equal under the plain comparison.
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case QMetaType::QVariantList: {
        const QVariantList l = a.toList(), m = b.toList();
        // The sizes must agree before the loop, since it indexes both lists with the same i. Two
        // empty lists pass without entering it.
        if (l.size() != m.size())
            return false;
        for (qsizetype i = 0; i < l.size(); ++i)
            if (!same(l[i], m[i]))
                return false;
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap l = a.toMap(), m = b.toMap();
        // QMap hands out its keys in sorted order, so equal key lists mean equal key sets. After
        // this check m.value() below finds each key and never returns a default that stands for a
        // missing one.
        if (l.keys() != m.keys())
            return false;
        for (auto it = l.begin(); it != l.end(); ++it)
            if (!same(it.value(), m.value(it.key())))
                return false;
        return true;
    }
    // Strings, integers, booleans and byte arrays end here, already known to share a type, so no
    // conversion takes place. Two invalid variants also count as equal; the tests use that to say
    // "the key is absent", by comparing object() with QVariant().
    default:
        return a == b;
    }
}

QString describe(const QVariant &v)
{
    // name() is null for an invalid variant, hence the fallback text. A qint64 of 3 comes out as
    // "qlonglong(QVariant(qlonglong, 3))", which makes a mismatch of kind visible in a failure
    // message. Both parts are filled in by one arg() call, so a "%1" inside the value is left as
    // it is.
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(v.metaType().name() ? v.metaType().name() : "invalid"),
                                       QDebug::toString(v));
}

// Counts the change notifications of one store and remembers the thread of the last one.
struct Recorder {
    // The callback holds a pointer to this object, so a Recorder has to stay where it was built;
    // the mutex member already rules out copying and moving. Create it after the preparing writes,
    // because it counts from its construction on.
    explicit Recorder(UserDefaults &store)
        : observer(platform::UserDefaultsDidChangeNotification,
                   [this](const platform::Notification &n) {
                       // The callback runs on whatever thread posts, which in
                       // notificationOnWritingThread() is a worker, so the three fields are
                       // written and read under the mutex.
                       std::lock_guard lock(mutex);
                       ++count;
                       thread = QThread::currentThread();
                       // Kept as a bare address for comparison with &store; it is never
                       // dereferenced.
                       object = n.object;
                   },
                   &store)
    {
    }
    int posts() const
    {
        std::lock_guard lock(mutex);
        return count;
    }
    // The returned pointer is good for comparing only. A std::thread gets a QThread object from Qt
    // for as long as it runs, and that object may be gone once the thread has been joined.
    QThread *lastThread() const
    {
        std::lock_guard lock(mutex);
        return thread;
    }
    const void *lastObject() const
    {
        std::lock_guard lock(mutex);
        return object;
    }
    // Mutable so that the const readers above can lock it.
    mutable std::mutex mutex;
    int count = 0;
    // Stays null until the first notification, so a test that compares it with a real thread fails
    // when nothing was posted.
    QThread *thread = nullptr;
    const void *object = nullptr;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the
    // callback cannot run before the mutex and the fields exist, and it is unregistered before
    // they go.
    platform::ScopedObserver observer;
};

// What one run of the tool left behind. The exit code stays -1, which differs from the 0, 1 and 2
// the tests expect, when the tool did not start, did not end in time or died from a signal; out
// and err are then empty.
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

// Qt Test runs each private slot as a test, feeds it the rows of the slot with the same name plus
// "_data", and calls init() and cleanup() around each row. Rows therefore share no folder and may
// run alone or in any selection.
class TestUserDefaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void dictionaryRepresentationKeepsKindsApart();
    void typedReads_data();
    void typedReads();
    void refusedKinds_data();
    void refusedKinds();

    void notificationOnlyWhenSomethingChanged_data();
    void notificationOnlyWhenSomethingChanged();
    void notificationOnWritingThread_data();
    void notificationOnWritingThread();

    void damagedFileAtStartReadsEmptyUntilAWrite_data();
    void damagedFileAtStartReadsEmptyUntilAWrite();
    void damagedWhileRunningKeepsTheLastGoodContents_data();
    void damagedWhileRunningKeepsTheLastGoodContents();
    void unknownKindsAreSkippedAndKept();
    void unsavableStoreKeepsChangeInMemory();
    void lockHeldByAnotherProcess();
    void staleLockOfACrashedWriter();
    void unreadableStorePath();
    void specialFileInPlaceOfTheStore_data();
    void specialFileInPlaceOfTheStore();

    void storeLocation();
    void standardDomain();

    void twoProcessesLoseNoKey();
    void outsideChangeReachesRunningProcess_data();
    void outsideChangeReachesRunningProcess();
    void outsideBurstPostsOnce();
    void outsideChangeSeenOnSynchronize();

    void toolCommands_data();
    void toolCommands();
    void toolWritesTypedValues_data();
    void toolWritesTypedValues();
    void toolReadsStringFromStandardInput_data();
    void toolReadsStringFromStandardInput();
    void toolRefusesValuesThatAreNotPlainText_data();
    void toolRefusesValuesThatAreNotPlainText();

    void managedLayerOnlyFromTheAdministrator_data();
    void managedLayerOnlyFromTheAdministrator();
    void managedKeysTakePrecedence();
    void managedChangeReachesRunningProcess_data();
    void managedChangeReachesRunningProcess();
    void managedToolWritesTheAdministratorsFile();
    void managedFolderVariableOnlyForRoot();

private:
    // Looks the store up again on each call, following QV_DEFAULTS_DIR as it is at that moment.
    // While the variable is unchanged, repeated calls give the same object, so a reference taken
    // once and a later store() mean the same store.
    UserDefaults &store() { return UserDefaults::forDomain(kDomain); }
    QString storeFile() const { return m_dir->path() + QLatin1Char('/') + kDomain + QStringLiteral(".json"); }
    QProcess *startTool(const QStringList &args, const QString &dir = QString());
    ToolRun runTool(const QStringList &args, const QString &dir = QString(), const QByteArray &input = QByteArray());
    // The managed folder of the test (root's, 0755), named to the stores through QV_MANAGED_DEFAULTS_DIR.
    QString managedDir() const { return m_managed->path() + QStringLiteral("/managed"); }
    // The managed file has the same name as the user's file and differs only in its folder.
    QString managedFile() const { return managedDir() + QLatin1Char('/') + kDomain + QStringLiteral(".json"); }
    void writeManaged(const QVariantMap &values);
    // The domain as a new process would read it: the file copied to a folder no store has seen yet.
    QVariantMap freshRead();
    // Replaces the contents in place: the file is truncated and rewritten, not renamed into
    // position. Tests use it both to prepare files and to act as an outside editor of a file a
    // store is watching.
    void writeFile(const QString &path, const QByteArray &bytes);

    QString m_tool;
    // Holds the user's store files. Tests also list this folder to prove that no lock, temporary
    // or set-aside file was left in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QTemporaryDir> m_managed;
    // Folders made by freshRead(), held until cleanup() because the stores opened on them may
    // still refer to them after the values have been returned.
    std::vector<std::unique_ptr<QTemporaryDir>> m_extraDirs;
};

void TestUserDefaults::initTestCase()
{
    // An unset variable gives an empty path, which is not executable, so the check below fails.
    // When initTestCase() fails, Qt Test runs none of the tests, which spares a long list of
    // failures with the same cause.
    m_tool = qEnvironmentVariable("QVDEFAULTS_TOOL");
    QVERIFY2(QFileInfo(m_tool).isExecutable(), "QVDEFAULTS_TOOL must name the built qvdefaults tool");
}

void TestUserDefaults::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Has to be set before the test's first store() call, because the folder is taken from the
    // variable. It also reaches the child processes that inherit this environment.
    qputenv("QV_DEFAULTS_DIR", m_dir->path().toLocal8Bit());
    // Each test has a managed folder of its own (absent until a test makes it), so no store of an
    // earlier test is reused and the machine's own folder plays no part.
    m_managed = std::make_unique<QTemporaryDir>();
    QVERIFY(m_managed->isValid());
    // Names a "managed" folder inside the temporary one without creating it. A test thus starts
    // with no managed layer, and managedChangeReachesRunningProcess() can watch the folder appear
    // later.
    qputenv("QV_MANAGED_DEFAULTS_DIR", managedDir().toLocal8Bit());
}

void TestUserDefaults::cleanup()
{
    // Destroying a QTemporaryDir deletes the folder with its contents, so this also removes the
    // copies made by freshRead().
    m_extraDirs.clear();
    m_dir.reset();
    m_managed.reset();
}

// Puts a managed file in place the way a careful writer would: build it under another name in the
// same folder, give it its mode, then rename it. A store that is watching sees the whole file or
// none of it. A file from an earlier call is replaced.
void TestUserDefaults::writeManaged(const QVariantMap &values)
{
    QVERIFY(QDir().mkpath(managedDir()));
    // Set explicitly because mkpath() is subject to the umask. The mode matters:
    // managedLayerOnlyFromTheAdministrator() shows that a folder writable by group or others makes
    // the store ignore the layer.
    QVERIFY(::chmod(QFile::encodeName(managedDir()).constData(), 0755) == 0);
    const QString tmp = managedFile() + QStringLiteral(".new");
    QJsonObject o;
    // The file format of the stores, written by hand as an administrator might.
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QVariant &v = it.value();
        // Picks the tag by the variant's type, and whatever is not a string, boolean or double is
        // tagged as an integer. Callers therefore pass only these four kinds; {"forced":
        // qint64(1)} is written as {"forced": {"integer": 1}}.
        const char *tag = v.typeId() == QMetaType::QString ? "string"
                          : v.typeId() == QMetaType::Bool  ? "boolean"
                          : v.typeId() == QMetaType::Double ? "real"
                                                            : "integer";
        o.insert(it.key(), QJsonObject{{QLatin1String(tag), QJsonValue::fromVariant(v)}});
    }
    writeFile(tmp, QJsonDocument(o).toJson());
    // The mode is changed before the rename, so the file never stands under its final name with
    // permissions that would get it ignored.
    QVERIFY(::chmod(QFile::encodeName(tmp).constData(), 0644) == 0);
    QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(managedFile()).constData()) == 0);
}

// Starts the tool and returns at once, so several can run side by side. The test object is the
// parent, but the callers put the pointer into a unique_ptr; deleting a QProcess takes it off its
// parent's list, so it is not deleted twice.
QProcess *TestUserDefaults::startTool(const QStringList &args, const QString &dir)
{
    auto *p = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the user's folder is set here. QV_MANAGED_DEFAULTS_DIR comes along with the environment
    // of this process, where init() put it.
    env.insert(QStringLiteral("QV_DEFAULTS_DIR"), dir.isEmpty() ? m_dir->path() : dir);
    p->setProcessEnvironment(env);
    p->start(m_tool, args);
    return p;
}

// Runs the tool to its end and collects its output. The waits used here do not run this thread's
// event loop, so a store in this process has not been told of the tool's change when this returns;
// tests follow up with synchronize() or an event-handling wait.
ToolRun TestUserDefaults::runTool(const QStringList &args, const QString &dir, const QByteArray &input)
{
    std::unique_ptr<QProcess> p(startTool(args, dir));
    ToolRun r;
    if (!p->waitForStarted(30000))
        return r;
    if (!input.isEmpty())
        p->write(input);
    // Closed even when there is no input, so that a tool reading standard input sees its end and
    // does not wait for the time limit. Data written before is still delivered first.
    p->closeWriteChannel();
    // After a signal the exit code has no meaning, so the run is reported as -1 like one that
    // timed out.
    if (!p->waitForFinished(30000) || p->exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p->exitCode();
    r.out = QString::fromUtf8(p->readAllStandardOutput());
    r.err = QString::fromUtf8(p->readAllStandardError());
    return r;
}

// Reads the file without help from the live store's memory: it copies the file to a new folder,
// points QV_DEFAULTS_DIR there and asks for the domain, which yields another store object. The
// managed folder is not switched and dictionaryRepresentation() merges managed keys in, so the
// callers are tests that make no managed file.
QVariantMap TestUserDefaults::freshRead()
{
    auto dir = std::make_unique<QTemporaryDir>();
    // With no store file the new folder stays empty and the result is an empty map.
    if (QFile::exists(storeFile()))
        QFile::copy(storeFile(), dir->path() + QLatin1Char('/') + kDomain + QStringLiteral(".json"));
    const QByteArray saved = qgetenv("QV_DEFAULTS_DIR");
    qputenv("QV_DEFAULTS_DIR", dir->path().toLocal8Bit());
    const QVariantMap values = UserDefaults::forDomain(kDomain).dictionaryRepresentation();
    // Put back before returning, since otherwise the next store() call in the test would reach the
    // store of the copy and not the one under test.
    qputenv("QV_DEFAULTS_DIR", saved);
    // Ownership passes to the fixture; as a local the folder would be deleted here, beneath the
    // store that has just been opened on it.
    m_extraDirs.push_back(std::move(dir));
    return values;
}

void TestUserDefaults::writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Checks that all bytes were accepted. They are flushed when f closes at the end of the
    // function, so the new contents are in the file when the caller goes on.
    QCOMPARE(f.write(bytes), bytes.size());
}

// ---- values ----

void TestUserDefaults::roundTrip_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("expected"); // as stored: one of the seven kinds

    // A row states what is written and what must come back. They differ only where the store turns
    // an accepted type into one of its own kinds, such as int into a 64-bit integer.
    const auto row = [](const char *name, const QVariant &value, const QVariant &expected) {
        QTest::newRow(name) << value << expected;
    };
    // For values that are already of a stored kind, which must come back untouched.
    const auto kept = [&row](const char *name, const QVariant &value) { row(name, value, value); };
    kept("string", QStringLiteral("hello"));
    kept("string of digits", QStringLiteral("3"));
    kept("string that reads as true", QStringLiteral("true"));
    kept("empty string", QString(""));
    kept("unicode string", QStringLiteral("Zoë ✓ 日本 😀"));
    kept("string with quotes and breaks", QStringLiteral("a\"b\\c\nd\t{}"));
    kept("integer", QVariant(qint64(3)));
    kept("negative integer", QVariant(qint64(-17)));
    // 9223372036854775807 has no exact double; the nearest is 9223372036854775808. The row fails
    // if the number passes through a double anywhere between memory and file.
    kept("largest integer", QVariant(std::numeric_limits<qint64>::max()));
    kept("smallest integer", QVariant(std::numeric_limits<qint64>::min()));
    // Must not return as the integer 3, although both could be written as the same JSON number.
    kept("real with integral value", QVariant(3.0));
    kept("real fraction", QVariant(0.1));
    kept("tiny real", QVariant(1e-300));
    kept("huge real", QVariant(1.7976931348623157e308));
    // JSON numbers have no NaN and no infinities, so these three rows check that the file carries
    // them in some form that reads back as a real.
    kept("real nan", QVariant(std::numeric_limits<double>::quiet_NaN()));
    kept("real infinity", QVariant(std::numeric_limits<double>::infinity()));
    kept("real minus infinity", QVariant(-std::numeric_limits<double>::infinity()));
    kept("bool true", QVariant(true));
    kept("bool false", QVariant(false));
    // The length is given because the first byte is zero and a plain C string would end there. The
    // five bytes are 00, 01, ff, a line feed and a quotation mark.
    kept("data", QVariant(QByteArray("\x00\x01\xff\n\"", 5)));
    kept("empty data", QVariant(QByteArray("")));
    kept("empty array", QVariant(QVariantList{}));
    kept("empty dictionary", QVariant(QVariantMap{}));
    // Places the string "3", the integer 3 and the real 3.0 next to each other in one list, so
    // that losing the kind of a nested element shows up.
    kept("nested array",
         QVariant(QVariantList{QStringLiteral("3"), qint64(3), 3.0, true, QByteArray("x"), QVariantList{qint64(1)},
                               QVariantMap{{QStringLiteral("a"), false}}}));
    // An empty key is accepted inside a dictionary value, and empty containers must survive at
    // depth too.
    kept("nested dictionary",
         QVariant(QVariantMap{{QStringLiteral("s"), QStringLiteral("3")},
                              {QStringLiteral("i"), qint64(3)},
                              {QStringLiteral(""), QStringLiteral("empty key")},
                              {QStringLiteral("inner"),
                               QVariantMap{{QStringLiteral("list"), QVariantList{QVariantMap{}, QVariantList{}}}}}}));
    row("int becomes integer", QVariant(int(3)), QVariant(qint64(3)));
    // 4000000000 is above the 32-bit signed limit of 2147483647; passing through an int would turn
    // it into -294967296.
    row("uint becomes integer", QVariant(uint(4000000000u)), QVariant(qint64(4000000000LL)));
    row("unsigned 64 bits that fits", QVariant(quint64(42)), QVariant(qint64(42)));
    row("float becomes real", QVariant(0.5f), QVariant(0.5));
    row("string list becomes array", QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")}),
        QVariant(QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
    row("hash becomes dictionary", QVariant(QVariantHash{{QStringLiteral("x"), int(1)}}),
        QVariant(QVariantMap{{QStringLiteral("x"), qint64(1)}}));
    // The conversion has to reach into nested lists as well: both the int and the short one level
    // down become 64-bit integers.
    row("ints inside an array", QVariant(QVariantList{int(1), QVariantList{short(2)}}),
        QVariant(QVariantList{qint64(1), QVariantList{qint64(2)}}));
}

void TestUserDefaults::roundTrip()
{
    QFETCH(QVariant, value);
    QFETCH(QVariant, expected);
    // The value is checked twice, first in the live store and then through freshRead(). The first
    // check alone would pass on what memory holds even if the file were wrong.
    QVERIFY(store().setObject(QStringLiteral("k"), value));
    QVERIFY2(same(store().object(QStringLiteral("k")), expected), qPrintable(describe(store().object(QStringLiteral("k")))));
    const QVariantMap fresh = freshRead();
    // Exactly one key may be in the file, so anything extra written beside it is noticed.
    QCOMPARE(fresh.keys(), QStringList{QStringLiteral("k")});
    QVERIFY2(same(fresh.value(QStringLiteral("k")), expected), qPrintable(describe(fresh.value(QStringLiteral("k")))));
}

void TestUserDefaults::dictionaryRepresentationKeepsKindsApart()
{
    // Values of the same text under different keys keep their own kinds, in memory and in the file.
    UserDefaults &s = store();
    QVERIFY(s.setString(QStringLiteral("string"), QStringLiteral("3")));
    QVERIFY(s.setInteger(QStringLiteral("integer"), 3));
    QVERIFY(s.setReal(QStringLiteral("real"), 3.0));
    QVERIFY(s.setBool(QStringLiteral("bool"), true));
    QVERIFY(s.setData(QStringLiteral("data"), QByteArray("3")));
    QVERIFY(s.setObject(QStringLiteral("array"), QVariantList{QStringLiteral("3"), qint64(3)}));
    QVERIFY(s.setObject(QStringLiteral("dictionary"), QVariantMap{{QStringLiteral("3"), 3.0}}));
    const QVariantMap expected{
        {QStringLiteral("string"), QStringLiteral("3")},
        {QStringLiteral("integer"), qint64(3)},
        {QStringLiteral("real"), 3.0},
        {QStringLiteral("bool"), true},
        {QStringLiteral("data"), QByteArray("3")},
        {QStringLiteral("array"), QVariantList{QStringLiteral("3"), qint64(3)}},
        {QStringLiteral("dictionary"), QVariantMap{{QStringLiteral("3"), 3.0}}},
    };
    QVERIFY2(same(s.dictionaryRepresentation(), expected), qPrintable(describe(s.dictionaryRepresentation())));
    // The seven kinds are compared again from the file, where only the tag beside each value keeps
    // "3", 3 and 3.0 apart.
    QVERIFY(same(freshRead(), expected));

    // The file stays readable for people: indented JSON with the kind beside each value.
    QFile f(storeFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // Here "integer" appears twice with different roles: outside it is the key chosen by this
    // test, inside it is the tag for the kind. The spacing is matched byte for byte, so a switch
    // to compact JSON fails here.
    QVERIFY(text.contains("\n    \"integer\": {\n        \"integer\": 3\n    }"));
    QVERIFY(text.contains("\"string\": \"3\""));
}

void TestUserDefaults::typedReads_data()
{
    QTest::addColumn<QVariant>("value"); // invalid: the key is absent
    QTest::addColumn<QVariant>("asString"); // invalid: no string
    QTest::addColumn<qint64>("asInteger");
    QTest::addColumn<double>("asReal");
    QTest::addColumn<bool>("asBool");

    // Text that is a number converts for each typed read: "42" gives 42, 42.0 and true. In the
    // next row "2.5" gives the integer 2, with the fraction cut off.
    QTest::newRow("numeric string") << QVariant(QStringLiteral("42")) << QVariant(QStringLiteral("42")) << qint64(42) << 42.0 << true;
    QTest::newRow("fraction string") << QVariant(QStringLiteral("2.5")) << QVariant(QStringLiteral("2.5")) << qint64(2) << 2.5 << true;
    // Words such as YES count for boolean() alone; integer() and real() give 0 for them.
    QTest::newRow("YES") << QVariant(QStringLiteral("YES")) << QVariant(QStringLiteral("YES")) << qint64(0) << 0.0 << true;
    QTest::newRow("true") << QVariant(QStringLiteral("true")) << QVariant(QStringLiteral("true")) << qint64(0) << 0.0 << true;
    QTest::newRow("no") << QVariant(QStringLiteral("no")) << QVariant(QStringLiteral("no")) << qint64(0) << 0.0 << false;
    QTest::newRow("zero string") << QVariant(QStringLiteral("0")) << QVariant(QStringLiteral("0")) << qint64(0) << 0.0 << false;
    QTest::newRow("integer") << QVariant(qint64(7)) << QVariant(QStringLiteral("7")) << qint64(7) << 7.0 << true;
    QTest::newRow("zero") << QVariant(qint64(0)) << QVariant(QStringLiteral("0")) << qint64(0) << 0.0 << false;
    QTest::newRow("real") << QVariant(3.75) << QVariant(QStringLiteral("3.75")) << qint64(3) << 3.75 << true;
    // string() gives "3" for the real 3.0, whereas the tool prints the same value as "3.0" in
    // toolCommands_data().
    QTest::newRow("integral real") << QVariant(3.0) << QVariant(QStringLiteral("3")) << qint64(3) << 3.0 << true;
    // The conversions are not symmetrical: a boolean reads as 1 and 1.0 but offers no string.
    QTest::newRow("bool") << QVariant(true) << QVariant() << qint64(1) << 1.0 << true;
    // Data is not interpreted as text. Although its byte is the character 1, each scalar read
    // gives its default: no string, 0, 0.0 and false.
    QTest::newRow("data") << QVariant(QByteArray("1")) << QVariant() << qint64(0) << 0.0 << false;
    QTest::newRow("array") << QVariant(QVariantList{qint64(1)}) << QVariant() << qint64(0) << 0.0 << false;
    QTest::newRow("absent") << QVariant() << QVariant() << qint64(0) << 0.0 << false;
}

void TestUserDefaults::typedReads()
{
    QFETCH(QVariant, value);
    QFETCH(QVariant, asString);
    QFETCH(qint64, asInteger);
    QFETCH(double, asReal);
    QFETCH(bool, asBool);
    UserDefaults &s = store();
    const QString k = QStringLiteral("k");
    // For the "absent" row nothing is written, so the reads below run against a key that has never
    // existed and must give the defaults.
    if (value.isValid())
        QVERIFY(s.setObject(k, value));
    QCOMPARE(s.contains(k), value.isValid());
    // string() returns an optional, which tells "no string" from an empty one. The value is taken
    // out on the next line only when the row expects one.
    QCOMPARE(s.string(k).has_value(), asString.isValid());
    if (asString.isValid())
        QCOMPARE(*s.string(k), asString.toString());
    QCOMPARE(s.integer(k), asInteger);
    QCOMPARE(s.real(k), asReal);
    QCOMPARE(s.boolean(k), asBool);
    // data, array and dictionary answer only for their own kind.
    QCOMPARE(s.data(k).has_value(), value.typeId() == QMetaType::QByteArray);
    QCOMPARE(s.array(k).has_value(), value.typeId() == QMetaType::QVariantList);
    QCOMPARE(s.dictionary(k).has_value(), value.typeId() == QMetaType::QVariantMap);
}

void TestUserDefaults::refusedKinds_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("date") << QVariant(QDateTime::currentDateTimeUtc());
    QTest::newRow("url") << QVariant(QUrl(QStringLiteral("https://example.org/")));
    QTest::newRow("point") << QVariant(QPoint(1, 2));
    QTest::newRow("null pointer") << QVariant::fromValue(nullptr);
    // 18446744073709551615 does not fit a signed 64-bit integer and is refused rather than wrapped
    // to a negative number, whereas the quint64 42 in roundTrip_data() is accepted.
    QTest::newRow("unsigned too large") << QVariant(quint64(std::numeric_limits<quint64>::max()));
    // One unsuitable element makes the whole value invalid; the "ok" beside it is not stored on
    // its own. The next row shows the same for a dictionary.
    QTest::newRow("date inside an array") << QVariant(QVariantList{QStringLiteral("ok"), QDateTime::currentDateTimeUtc()});
    QTest::newRow("url inside a dictionary")
        << QVariant(QVariantMap{{QStringLiteral("u"), QUrl(QStringLiteral("https://example.org/"))}});
}

void TestUserDefaults::refusedKinds()
{
    QFETCH(QVariant, value);
    UserDefaults &s = store();
    // Written before the recorder and the log capture exist, so that its notification is not
    // counted against the refused write.
    QVERIFY(s.setString(QStringLiteral("k"), QStringLiteral("old")));
    Recorder recorder(s);
    platform::LogCapture capture;
    QVERIFY(!UserDefaults::isValidValue(value));
    QVERIFY(!s.setObject(QStringLiteral("k"), value));
    QCOMPARE(s.string(QStringLiteral("k")), std::optional<QString>(QStringLiteral("old")));
    // Covers both calls above: isValidValue() and setObject() together log one line, so asking in
    // advance adds nothing to the log.
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY(capture.lines().first().startsWith(QLatin1String("UserDefaults: refused")));
    QCOMPARE(recorder.posts(), 0);
    // The refused write must leave the file as it was too, not just the value in memory.
    QCOMPARE(freshRead().value(QStringLiteral("k")).toString(), QStringLiteral("old"));
}

// ---- change notification ----

void TestUserDefaults::notificationOnlyWhenSomethingChanged_data()
{
    QTest::addColumn<QVariant>("before"); // invalid: the key is absent
    QTest::addColumn<QVariant>("written"); // invalid: the key is removed
    QTest::addColumn<bool>("posts");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const QVariantMap map{{QStringLiteral("a"), QVariantList{qint64(1), 0.5}}};

    QTest::newRow("new key") << QVariant() << QVariant(QStringLiteral("x")) << true;
    QTest::newRow("same string") << QVariant(QStringLiteral("x")) << QVariant(QStringLiteral("x")) << false;
    QTest::newRow("other string") << QVariant(QStringLiteral("x")) << QVariant(QStringLiteral("y")) << true;
    // The next rows hold pairs that a loose QVariant comparison would call equal. A change of kind
    // alone counts as a change and has to be posted.
    QTest::newRow("string to integer of the same text") << QVariant(QStringLiteral("3")) << QVariant(qint64(3)) << true;
    QTest::newRow("integer to real of the same value") << QVariant(qint64(3)) << QVariant(3.0) << true;
    QTest::newRow("integer one to true") << QVariant(qint64(1)) << QVariant(true) << true;
    QTest::newRow("data to string of the same bytes") << QVariant(QByteArray("x")) << QVariant(QStringLiteral("x")) << true;
    // The int is turned into a 64-bit integer before it is compared with the stored 5; comparing
    // the raw types would report a change that is none.
    QTest::newRow("same integer given as int") << QVariant(qint64(5)) << QVariant(int(5)) << false;
    QTest::newRow("same real") << QVariant(0.1) << QVariant(0.1) << false;
    // Needs a comparison that treats NaN as equal to NaN. With a plain == each repeated write of
    // NaN would post.
    QTest::newRow("same nan") << QVariant(nan) << QVariant(nan) << false;
    QTest::newRow("same nested dictionary") << QVariant(map) << QVariant(map) << false;
    QTest::newRow("nested change") << QVariant(map)
                                   << QVariant(QVariantMap{{QStringLiteral("a"), QVariantList{qint64(1), 0.25}}}) << true;
    QTest::newRow("remove present key") << QVariant(QStringLiteral("x")) << QVariant() << true;
    QTest::newRow("remove absent key") << QVariant() << QVariant() << false;
}

void TestUserDefaults::notificationOnlyWhenSomethingChanged()
{
    QFETCH(QVariant, before);
    QFETCH(QVariant, written);
    QFETCH(bool, posts);
    UserDefaults &s = store();
    // Done before the recorder is made; in the rows that set a starting value, that write is
    // itself a change and would post.
    if (before.isValid())
        QVERIFY(s.setObject(QStringLiteral("k"), before));
    Recorder recorder(s);
    // An invalid variant removes the key, so this one call covers both writing and removing. It
    // succeeds even for a key that is not there.
    QVERIFY(s.setObject(QStringLiteral("k"), written));
    QCOMPARE(recorder.posts(), posts ? 1 : 0);
}

void TestUserDefaults::notificationOnWritingThread_data()
{
    QTest::addColumn<bool>("fromWorker");
    QTest::newRow("main thread") << false;
    QTest::newRow("worker thread") << true;
}

void TestUserDefaults::notificationOnWritingThread()
{
    // Both rows make the same writes. Only the thread differs, and the notification is expected on
    // the one that wrote.
    QFETCH(bool, fromWorker);
    UserDefaults &s = store();
    Recorder recorder(s);
    QThread *writer = nullptr;
    int postsSeenByWriter = -1;
    // Takes the locals by reference. That holds for the worker because it is joined before any of
    // them is read again.
    auto write = [&] {
        writer = QThread::currentThread();
        s.setString(QStringLiteral("apiUrl"), QStringLiteral("https://school.example/api/"));
        // Delivery is synchronous: the observer has run when the write returns.
        postsSeenByWriter = recorder.posts();
        s.setString(QStringLiteral("apiUrl"), QStringLiteral("https://school.example/api/")); // no change
        s.remove(QStringLiteral("absent"));                                                   // no change
    };
    if (fromWorker) {
        // A std::thread runs no Qt event loop, so a notification that was queued for this thread
        // would never arrive and postsSeenByWriter would stay 0.
        std::thread t(write);
        t.join();
    } else {
        write();
    }
    QCOMPARE(postsSeenByWriter, 1);
    QCOMPARE(recorder.posts(), 1);
    QCOMPARE(recorder.lastThread(), writer);
    QCOMPARE(recorder.lastObject(), static_cast<const void *>(&s));
    // Guards the test itself: if the worker row wrote from the main thread by mistake, the thread
    // comparison above would pass without proving anything.
    QCOMPARE(writer == QThread::currentThread(), !fromWorker);

    // The watcher sees our own save too; it must not post a second time.
    QTest::qWait(300);
    QCOMPARE(recorder.posts(), 1);
}

// ---- damaged files ----

void TestUserDefaults::damagedFileAtStartReadsEmptyUntilAWrite_data()
{
    // Both text that is not JSON and JSON of the wrong shape are listed. The top must be an
    // object, and each entry must be an object with exactly one tag; a well-formed entry with an
    // unknown tag is a different case, shown in unknownKindsAreSkippedAndKept().
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("not JSON") << QByteArray("{\"apiUrl\": {\"string\": \"https://x/\"");
    QTest::newRow("binary garbage") << QByteArray("\x00\xff\xfe garbage \x01", 14);
    QTest::newRow("array at the top") << QByteArray("[1, 2, 3]");
    QTest::newRow("string at the top") << QByteArray("\"apiUrl\"");
    QTest::newRow("untagged entry") << QByteArray("{\"apiUrl\": \"https://x/\"}");
    QTest::newRow("entry with two tags") << QByteArray("{\"a\": {\"string\": \"x\", \"integer\": 1}}");
    QTest::newRow("entry with no tag") << QByteArray("{\"a\": {}}");
}

void TestUserDefaults::damagedFileAtStartReadsEmptyUntilAWrite()
{
    QFETCH(QByteArray, contents);
    // Written before the first store() call, so the store meets the damage when it opens the file
    // and has no good contents to fall back on.
    writeFile(storeFile(), contents);
    // The capture has to exist before the store is opened as well, or the one line about the
    // damage would be missed.
    platform::LogCapture capture;

    // A reader: the domain reads as empty, the file stays as it is, the problem is told once.
    UserDefaults &s = store();
    QVERIFY(s.dictionaryRepresentation().isEmpty());
    // The domain has been read once and told once. The two synchronize() calls below meet the same
    // bad file and must add no line.
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().contains(storeFile()), qPrintable(capture.lines().first()));
    s.synchronize();
    s.synchronize();
    QCOMPARE(capture.lines().size(), 1);
    QFile kept(storeFile());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), contents);
    kept.close();
    // Reading alone must not set the file aside; the copy may appear only when a write is about to
    // replace the contents.
    QCOMPARE(QDir(m_dir->path()).entryList({kDomain + QStringLiteral(".json.damaged-*")}, QDir::Files).size(), 0);

    // A write replaces the file: the damaged one stands aside, whole, under the name the log line gives.
    QVERIFY(s.setString(QStringLiteral("apiUrl"), QStringLiteral("https://x/")));
    const QStringList lines = capture.lines();
    // The first line is the one from reading, the second comes from the write and names the file
    // that was set aside.
    QCOMPARE(lines.size(), 2);
    // The pattern leaves the end of the name open, so the test depends on the prefix only and
    // takes the actual name from the folder.
    const QStringList aside = QDir(m_dir->path()).entryList({kDomain + QStringLiteral(".json.damaged-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QVERIFY2(lines.last().contains(aside.first()), qPrintable(lines.last()));
    QFile moved(m_dir->path() + QLatin1Char('/') + aside.first());
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), contents);

    // The new file is good; reading again logs nothing more.
    QCOMPARE(freshRead().value(QStringLiteral("apiUrl")).toString(), QStringLiteral("https://x/"));
    s.synchronize();
    // Gives the watcher time to react to the store's own replacement of the file, which must not
    // be reported as new damage.
    QTest::qWait(150);
    QCOMPARE(capture.lines().size(), 2);
    QCOMPARE(s.string(QStringLiteral("apiUrl")), std::optional<QString>(QStringLiteral("https://x/")));
}

// As Strayhold reads its settings: another process damages the file in place while the program runs.
// The program keeps what it had, the file is not touched, and the next good write is seen.
void TestUserDefaults::damagedWhileRunningKeepsTheLastGoodContents_data()
{
    // In contrast to damage at the start, here the store has read good contents before, and each
    // row expects those to stay. An emptied file counts as damage too, not as a domain without
    // keys.
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("garbage") << QByteArray("\x01\x02 not settings at all \xff");
    QTest::newRow("half-written edit") << QByteArray("{\"enabled\": {\"boolean\": tr");
    QTest::newRow("truncated to nothing") << QByteArray();
    QTest::newRow("untagged entry") << QByteArray("{\"enabled\": true}");
}

void TestUserDefaults::damagedWhileRunningKeepsTheLastGoodContents()
{
    QFETCH(QByteArray, contents);
    // The starting contents come from the tool, so the store under test only reads and has never
    // written the file itself.
    QCOMPARE(runTool({QStringLiteral("write"), kDomain, QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")}).exitCode, 0);
    QCOMPARE(runTool({QStringLiteral("write"), kDomain, QStringLiteral("message"), QStringLiteral("-string"), QStringLiteral("Lost")}).exitCode, 0);
    UserDefaults &s = store();
    QVERIFY(s.contains(QStringLiteral("enabled")));
    QTest::qWait(150); // the watcher's first look is behind us
    Recorder recorder(s);
    platform::LogCapture capture;

    // Another process writes in place (same file, no rename).
    QProcess writer;
    // With sh -c the argument after the script becomes $0, so the path needs no quoting of its
    // own. The redirection truncates and refills the existing file, which keeps its identity on
    // disk.
    writer.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat > \"$0\""), storeFile()});
    QVERIFY(writer.waitForStarted());
    writer.write(contents);
    // cat ends when its input does. In the row without bytes this is all it receives, and the file
    // is left empty.
    writer.closeWriteChannel();
    QVERIFY(writer.waitForFinished());
    QCOMPARE(writer.exitCode(), 0);

    // qWaitFor() handles events while it waits, which the watcher needs in order to act;
    // waitForFinished() above does not do that for this thread.
    QVERIFY2(QTest::qWaitFor([&] { return !capture.linesStartingWith(QStringLiteral("UserDefaults: ")).isEmpty(); }, 5000),
             "the damaged file was not noticed");
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().contains(QStringLiteral("the last good contents stay in use")),
             qPrintable(capture.lines().first()));
    QVERIFY(s.contains(QStringLiteral("enabled")));
    QCOMPARE(s.string(QStringLiteral("message")), std::optional<QString>(QStringLiteral("Lost")));
    // The readable contents did not change, so observers must not be told of a change.
    QCOMPARE(recorder.posts(), 0);
    // The reader renamed nothing and wrote nothing.
    QFile same(storeFile());
    // From here to the end of the function this name hides the same() helper, so the values below
    // are compared with QCOMPARE.
    QVERIFY(same.open(QIODevice::ReadOnly));
    QCOMPARE(same.readAll(), contents);
    same.close();
    // The pattern also matches ".lock", ".damaged-" and similar names, and hidden files are
    // included. Finding the store file alone shows that the reader left nothing behind.
    QCOMPARE(QDir(m_dir->path()).entryList({kDomain + QStringLiteral(".json*")}, QDir::Files | QDir::Hidden),
             QStringList{kDomain + QStringLiteral(".json")});

    // The next good write is seen; told once, so nothing more is logged.
    writeFile(storeFile(), R"({"enabled": {"boolean": false}, "message": {"string": "Found"}})");
    // The store has to go on watching after the damage: a later good file replaces the contents it
    // kept, and this time observers are told.
    QVERIFY(QTest::qWaitFor([&] { return recorder.posts() > 0; }, 5000));
    QCOMPARE(s.string(QStringLiteral("message")), std::optional<QString>(QStringLiteral("Found")));
    QVERIFY(s.contains(QStringLiteral("enabled")));
    QCOMPARE(capture.lines().size(), 1);

    // A second damage is told again: each one once.
    writeFile(storeFile(), "{");
    QVERIFY(QTest::qWaitFor([&] { return capture.lines().size() == 2; }, 5000));
    QCOMPARE(s.string(QStringLiteral("message")), std::optional<QString>(QStringLiteral("Found")));
}

void TestUserDefaults::unknownKindsAreSkippedAndKept()
{
    // Entries this version cannot read are skipped, not dropped: a write keeps them in the file.
    writeFile(storeFile(), R"({
        "good": {"string": "kept"},
        "future": {"date": "2031-01-01T00:00:00Z"},
        "deep": {"array": [{"string": "a"}, {"colour": "red"}]},
        "badInteger": {"integer": 2.5},
        "badData": {"data": "not base64 !"}
    })");
    platform::LogCapture capture;
    UserDefaults &s = store();
    // Only "good" can be read. In "deep" the first element is fine, but the unknown tag beside it
    // takes the whole entry out; 2.5 is no integer and the last text is not base64.
    QVERIFY(same(s.dictionaryRepresentation(), QVariantMap{{QStringLiteral("good"), QStringLiteral("kept")}}));
    QVERIFY(QFile::exists(storeFile()));
    // Entries that are skipped do not make the file damaged, so it must not be reported or set
    // aside as such.
    QCOMPARE(capture.linesStartingWith(QStringLiteral("UserDefaults: damaged")).size(), 0);

    QVERIFY(s.setInteger(QStringLiteral("added"), 1));
    QFile f(storeFile());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Looks at the raw JSON because the store shows no trace of what it skipped; only the file can
    // prove that the write carried those entries along.
    const QJsonObject raw = QJsonDocument::fromJson(f.readAll()).object();
    QCOMPARE(raw.value(QStringLiteral("future")).toObject().value(QStringLiteral("date")).toString(),
             QStringLiteral("2031-01-01T00:00:00Z"));
    QVERIFY(raw.contains(QStringLiteral("deep")));
    QVERIFY(raw.contains(QStringLiteral("badInteger")));
    QCOMPARE(s.dictionaryRepresentation().keys(), (QStringList{QStringLiteral("added"), QStringLiteral("good")}));
}

void TestUserDefaults::unsavableStoreKeepsChangeInMemory()
{
    // The store folder cannot be made (a file stands in the way): writes say so, once each, and fail.
    const QString blocker = m_dir->path() + QStringLiteral("/blocker");
    // A plain file where a folder is needed stops mkpath() for root too, whereas taking away
    // permissions would not stop root.
    writeFile(blocker, "not a folder");
    const QString dir = blocker + QStringLiteral("/defaults");
    qputenv("QV_DEFAULTS_DIR", dir.toLocal8Bit());
    UserDefaults &s = UserDefaults::forDomain(kDomain);
    Recorder recorder(s);
    platform::LogCapture capture;
    QVERIFY(!s.setString(QStringLiteral("k"), QStringLiteral("v")));
    // Restored as soon as the write is done. The reference s stays with the store of the blocked
    // folder, so the checks below still look at that one.
    qputenv("QV_DEFAULTS_DIR", m_dir->path().toLocal8Bit());
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().contains(QLatin1String("kept in memory only")), qPrintable(capture.lines().first()));
    QCOMPARE(s.string(QStringLiteral("k")), std::optional<QString>(QStringLiteral("v")));
    // The value in memory did change, so observers are told even though setString() returned false
    // for the failed save.
    QCOMPARE(recorder.posts(), 1);

    const ToolRun r = runTool({QStringLiteral("write"), kDomain, QStringLiteral("k"), QStringLiteral("-string"), QStringLiteral("v")}, dir);
    // For the tool a change kept in memory is worth nothing, since it ends with the process; the
    // failed save therefore becomes exit code 1.
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QLatin1String("qvdefaults: could not save the domain")), qPrintable(r.err));
}

// A writer waits while another process holds the lock, and saves once it is let go: nothing is lost.
void TestUserDefaults::lockHeldByAnotherProcess()
{
    QVERIFY(store().setString(QStringLiteral("before"), QStringLiteral("kept")));
    QProcess holder;
    // The lock file is the store file's path with ".lock" added, the name on which all writers of
    // the domain have to agree. The holder also gets the key it should look for in the store file.
    holder.start(QStringLiteral(QV_LOCK_HOLDER), {storeFile() + QStringLiteral(".lock"), storeFile(), QStringLiteral("during")});
    QVERIFY(holder.waitForStarted(10000));
    // Also ends when the holder has stopped, so a failed start is noticed by the next check
    // without waiting out the time limit.
    QVERIFY(QTest::qWaitFor([&] { return holder.canReadLine() || holder.state() != QProcess::Running; }, 20000));
    QCOMPARE(holder.readLine(), QByteArray("locked\n"));

    // -1 means the write has not returned, 0 that it failed and 1 that it was saved. It is atomic
    // because the writer thread sets it while this thread polls it.
    std::atomic<int> result{-1};
    // A jthread joins when it is destroyed. It is declared after result, so the thread is over
    // before result goes, even when a failing check leaves the function early.
    std::jthread writer([&] { result = store().setString(QStringLiteral("during"), QStringLiteral("v")) ? 1 : 0; });
    // Let go: the holder first looks whether the file was written behind its back.
    holder.write("go\n");
    QVERIFY(QTest::qWaitFor([&] { return holder.state() == QProcess::NotRunning; }, 20000));
    QCOMPARE(holder.exitCode(), 0);
    // The holder looks before it lets go of the lock; "held" says that the key "during" was not in
    // the store file at that moment.
    QCOMPARE(holder.readAll(), QByteArray("held\n"));
    QVERIFY(QTest::qWaitFor([&] { return result != -1; }, 20000));
    QCOMPARE(result.load(), 1);
    // Both keys must be in the file: the write that had to wait adds to the contents and does not
    // replace them.
    const QVariantMap values = freshRead();
    QCOMPARE(values.value(QStringLiteral("during")), QVariant(QStringLiteral("v")));
    QCOMPARE(values.value(QStringLiteral("before")), QVariant(QStringLiteral("kept")));
}

// A writer killed while it held the lock leaves the lock file behind: the next writer takes it over at
// once rather than giving up.
void TestUserDefaults::staleLockOfACrashedWriter()
{
    QProcess holder;
    holder.start(QStringLiteral(QV_LOCK_HOLDER), {storeFile() + QStringLiteral(".lock"), storeFile(), QStringLiteral("k")});
    QVERIFY(holder.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&] { return holder.canReadLine() || holder.state() != QProcess::Running; }, 20000));
    QCOMPARE(holder.readLine(), QByteArray("locked\n"));
    // kill() gives the holder no chance to run its unlock or any destructor, so the lock file
    // stays on disk. The check on its existence below makes sure the test really starts from that
    // state.
    holder.kill();
    QVERIFY(QTest::qWaitFor([&] { return holder.state() == QProcess::NotRunning; }, 20000));
    QVERIFY(QFile::exists(storeFile() + QStringLiteral(".lock")));

    platform::LogCapture capture;
    // QLockFile records the process id of the holder in the lock file, so a later taker can find
    // out that this process is gone and need not wait for the lock to age.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(store().setString(QStringLiteral("k"), QStringLiteral("v")));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed()))); // not the full wait
    // Taking over such a lock is ordinary business and must leave no line in the log.
    QVERIFY2(capture.lines().isEmpty(), qPrintable(capture.lines().join(u'\n')));
    QCOMPARE(freshRead().value(QStringLiteral("k")), QVariant(QStringLiteral("v")));
}

// A store path that cannot be read (a folder in the file's place, which also holds for root): the write
// says so and is kept in memory, and the folder is neither moved nor replaced.
void TestUserDefaults::unreadableStorePath()
{
    // Creates a folder under the store file's own name. The file put inside keeps it from being
    // empty, so it can be checked afterwards that the folder was not swapped for a new one.
    QVERIFY(QDir().mkpath(storeFile()));
    writeFile(storeFile() + QStringLiteral("/inside"), "x");
    UserDefaults &s = store();
    Recorder recorder(s);
    platform::LogCapture capture;
    QVERIFY(!s.setString(QStringLiteral("k"), QStringLiteral("v")));
    QCOMPARE(s.string(QStringLiteral("k")), std::optional<QString>(QStringLiteral("v")));
    QCOMPARE(recorder.posts(), 1);
    // Checked on its own first, because first() must not be called on an empty list.
    QVERIFY(!capture.lines().isEmpty());
    QVERIFY2(capture.lines().first().contains(storeFile()) && capture.lines().first().contains(QLatin1String("kept in memory only")),
             qPrintable(capture.lines().first()));
    QVERIFY(QFileInfo(storeFile()).isDir());
    QVERIFY(QFile::exists(storeFile() + QStringLiteral("/inside")));
    // Lists everything in the folder, hidden names included: after the failed write there must be
    // no lock, temporary or set-aside file beside the folder.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{kDomain + QStringLiteral(".json")});
}

// A pipe or a device where the file belongs reads as damaged, logged once, and blocks no reader: not this
// process, not the tool.
void TestUserDefaults::specialFileInPlaceOfTheStore_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("pipe") << QStringLiteral("pipe");
    QTest::newRow("link to an endless device") << QStringLiteral("device");
}

void TestUserDefaults::specialFileInPlaceOfTheStore()
{
    QFETCH(QString, kind);
    // Opening a pipe for reading normally blocks until somebody opens it for writing, and
    // /dev/zero never comes to an end. A reader that simply opened the path and read it all would
    // hang in either row.
    if (kind == QLatin1String("pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(storeFile()).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), storeFile()));

    // The tool goes first because runTool() has a time limit: a hang shows up as exit code -1
    // here, not as a test program that stands still.
    const ToolRun r = runTool({QStringLiteral("read"), kDomain});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(storeFile()) && r.err.contains(QLatin1String("not a regular file")), qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("the domain \"%1\" does not exist").arg(kDomain)), qPrintable(r.err));

    platform::LogCapture capture;
    UserDefaults &s = store();
    QVERIFY(s.dictionaryRepresentation().isEmpty());
    s.synchronize();
    s.synchronize();
    // One line for three looks at the file: the first read and the two synchronize() calls.
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().contains(QStringLiteral("damaged file %1 (not a regular file)").arg(storeFile())),
             qPrintable(capture.lines().first()));
}

// ---- where the stores are ----

void TestUserDefaults::storeLocation()
{
    QCOMPARE(UserDefaults::storeDirectory(), QDir::cleanPath(m_dir->path()));
    QCOMPARE(store().filePath(), storeFile());
    QCOMPARE(store().domain(), kDomain);

    // A domain never leads out of the folder.
    UserDefaults &odd = UserDefaults::forDomain(QStringLiteral("../../etc/x"));
    // The slashes and dots of the name must not work as a path: the file lies directly in the
    // store folder.
    QCOMPARE(QFileInfo(odd.filePath()).absolutePath(), m_dir->path());
    QVERIFY(odd.setString(QStringLiteral("k"), QStringLiteral("v")));
    QVERIFY(QFile::exists(odd.filePath()));
    // A leading dot is replaced by something that starts with '%', so a domain cannot end up as a
    // hidden file.
    QCOMPARE(QFileInfo(UserDefaults::forDomain(QStringLiteral(".hidden")).filePath()).fileName().front(), QLatin1Char('%'));
    // Asking for the same odd name again gives the same object, so the replacement of characters
    // does not split one domain into two stores.
    QVERIFY(&UserDefaults::forDomain(QStringLiteral("../../etc/x")) == &odd);

    // A new file is for its owner only.
    QVERIFY(store().setBool(QStringLiteral("k"), true));
    // Keeps the four group and other bits and expects none of them. With the common umask of 022
    // an ordinary new file would be 0644 and fail here, so the mode has to be set on purpose.
    QCOMPARE(QFileInfo(storeFile()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                     QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());

    // Without the variable the folder comes from the user's configuration location. The value is
    // put back after the check; should the check fail, init() sets it again for the next test.
    qunsetenv("QV_DEFAULTS_DIR");
    QCOMPARE(UserDefaults::storeDirectory(),
             QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/quorvane/defaults"));
    qputenv("QV_DEFAULTS_DIR", m_dir->path().toLocal8Bit());
}

void TestUserDefaults::standardDomain()
{
    // Bundle::main() is one object for the whole process, so this setting outlasts the call. The
    // test replaces it with an empty one further down.
    platform::Bundle::main().setInfo(QJsonObject{{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.quorvane.macos.strayhold")}});
    // standard() follows the bundle's present information on each call, which is why the two
    // settings in this test lead to two different domains.
    QCOMPARE(UserDefaults::standard().domain(), QStringLiteral("com.quorvane.macos.strayhold"));
    QVERIFY(&UserDefaults::standard() == &UserDefaults::forDomain(QStringLiteral("com.quorvane.macos.strayhold")));

    // Without a bundle identifier the application name stands in, said once in the log.
    platform::Bundle::main().setInfo(QJsonObject());
    platform::LogCapture capture;
    QCOMPARE(UserDefaults::standard().domain(), QCoreApplication::applicationName());
    UserDefaults::standard();
    // standard() has been called twice since the capture began, and the second call must stay
    // silent.
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY(capture.lines().first().contains(QCoreApplication::applicationName()));
}

// ---- other processes ----

void TestUserDefaults::twoProcessesLoseNoKey()
{
    // Many tool processes, this process's main thread and a worker write different keys at the same time.
    constexpr int tools = 24, own = 40;
    std::vector<std::unique_ptr<QProcess>> processes;
    // All tools are started before any is waited for, so that their writes compete with each other
    // and with the two threads below.
    for (int i = 0; i < tools; ++i)
        processes.emplace_back(startTool({QStringLiteral("write"), kDomain, QStringLiteral("tool-%1").arg(i),
                                          QStringLiteral("-int"), QString::number(i)}));
    UserDefaults &s = store();
    std::thread worker([&s] {
        for (int i = 0; i < own; ++i)
            s.setString(QStringLiteral("thread-%1").arg(i), QString::number(i));
    });
    for (int i = 0; i < own; ++i)
        s.setReal(QStringLiteral("main-%1").arg(i), i + 0.5);
    // The worker has to finish before its keys are expected in the file; the tools are waited for
    // one by one after it.
    worker.join();
    for (auto &p : processes) {
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
    }

    QVariantMap expected;
    for (int i = 0; i < tools; ++i)
        expected.insert(QStringLiteral("tool-%1").arg(i), qint64(i));
    for (int i = 0; i < own; ++i) {
        expected.insert(QStringLiteral("thread-%1").arg(i), QString::number(i));
        expected.insert(QStringLiteral("main-%1").arg(i), i + 0.5);
    }
    // The file is checked first, as the state all writers agree on. synchronize() then brings the
    // tools' keys into the live store, without relying on the watcher having run.
    const QVariantMap fresh = freshRead();
    QCOMPARE(fresh.size(), expected.size());
    QVERIFY(same(fresh, expected));
    s.synchronize();
    QVERIFY(same(s.dictionaryRepresentation(), expected));
}

void TestUserDefaults::outsideChangeReachesRunningProcess_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariant>("apiUrl"); // what the store holds afterwards; invalid: absent
    // The action decides which branch of the test runs and apiUrl what the store must hold
    // afterwards. Between them the rows cover a changed file, a file rewritten in place and a file
    // that is gone.
    QTest::newRow("tool writes a key") << QStringLiteral("tool write") << QVariant(QStringLiteral("https://new.example/api/"));
    QTest::newRow("tool deletes the key") << QStringLiteral("tool delete key") << QVariant();
    QTest::newRow("tool deletes the domain") << QStringLiteral("tool delete domain") << QVariant();
    QTest::newRow("file rewritten in place") << QStringLiteral("in place") << QVariant(QStringLiteral("https://edited.example/"));
    QTest::newRow("file removed") << QStringLiteral("remove") << QVariant();
}

void TestUserDefaults::outsideChangeReachesRunningProcess()
{
    QFETCH(QString, action);
    QFETCH(QVariant, apiUrl);
    UserDefaults &s = store();
    QVERIFY(s.setString(QStringLiteral("apiUrl"), QStringLiteral("https://old.example/api/")));
    QVERIFY(s.setString(QStringLiteral("action"), QStringLiteral("configure")));
    QTest::qWait(150); // our own saves are behind us
    Recorder recorder(s);

    if (action == QLatin1String("tool write")) {
        const ToolRun r = runTool({QStringLiteral("write"), kDomain, QStringLiteral("apiUrl"), QStringLiteral("-string"),
                                   QStringLiteral("https://new.example/api/")});
        QCOMPARE(r.exitCode, 0);
    } else if (action == QLatin1String("tool delete key")) {
        QCOMPARE(runTool({QStringLiteral("delete"), kDomain, QStringLiteral("apiUrl")}).exitCode, 0);
    } else if (action == QLatin1String("tool delete domain")) {
        QCOMPARE(runTool({QStringLiteral("delete"), kDomain}).exitCode, 0);
    } else if (action == QLatin1String("in place")) {
        writeFile(storeFile(), R"({"apiUrl": {"string": "https://edited.example/"}, "action": {"string": "configure"}})");
    } else if (action == QLatin1String("remove")) {
        QVERIFY(QFile::remove(storeFile()));
    }
    // Started after the outside change is complete, so it measures only how long the store needs
    // to notice, not how long the tool ran.
    QElapsedTimer sinceWrite;
    sinceWrite.start();

    // Handles events while it waits. The change is expected within a second, and the clock above
    // checks the same limit.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.posts() > 0, 1000);
    QVERIFY2(sinceWrite.elapsed() < 1000, qPrintable(QString::number(sinceWrite.elapsed())));
    // Unlike the store's own writes, which post on the writing thread, an outside change is posted
    // on the main thread.
    QCOMPARE(recorder.lastThread(), QThread::currentThread()); // the main thread
    QCOMPARE(recorder.lastObject(), static_cast<const void *>(&s));
    QVERIFY2(same(s.object(QStringLiteral("apiUrl")), apiUrl), qPrintable(describe(s.object(QStringLiteral("apiUrl")))));

    // Afterwards the store writes on top of what the other process left.
    QVERIFY(s.setInteger(QStringLiteral("later"), 1));
    // The later write must not bring back the old address: in the rows where the key or the file
    // was deleted, apiUrl has to stay absent in the file too.
    QVERIFY(same(freshRead().value(QStringLiteral("apiUrl")), apiUrl));
}

void TestUserDefaults::outsideBurstPostsOnce()
{
    UserDefaults &s = store();
    // -1 is not among the values the tool writes, so already the first of the five runs is a real
    // change.
    QVERIFY(s.setInteger(QStringLiteral("n"), -1));
    QTest::qWait(150);
    Recorder recorder(s);
    // The main thread handles no events while the tool runs, so the burst arrives at once.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(runTool({QStringLiteral("write"), kDomain, QStringLiteral("n"), QStringLiteral("-int"), QString::number(i)}).exitCode, 0);
    // The last value written, 4, is the one that must arrive. The steps in between may be skipped,
    // and the single notification below requires that they are not posted one by one.
    QTRY_COMPARE_WITH_TIMEOUT(s.integer(QStringLiteral("n")), qint64(4), 1000);
    QTest::qWait(300);
    QCOMPARE(recorder.posts(), 1);
}

void TestUserDefaults::outsideChangeSeenOnSynchronize()
{
    UserDefaults &s = store();
    QVERIFY(s.setString(QStringLiteral("token"), QStringLiteral("a")));
    QTest::qWait(150);
    Recorder recorder(s);
    // The tool has finished, yet this thread has handled no events since, so the store still holds
    // the old value. The next check makes that starting point certain.
    QCOMPARE(runTool({QStringLiteral("write"), kDomain, QStringLiteral("token"), QStringLiteral("-string"), QStringLiteral("b")}).exitCode, 0);
    // No event has been handled yet: synchronize() reads the change and posts it here and now.
    QCOMPARE(s.string(QStringLiteral("token")), std::optional<QString>(QStringLiteral("a")));
    s.synchronize();
    QCOMPARE(s.string(QStringLiteral("token")), std::optional<QString>(QStringLiteral("b")));
    QCOMPARE(recorder.posts(), 1);
    // The watcher then finds nothing new.
    QTest::qWait(300);
    QCOMPARE(recorder.posts(), 1);
    s.synchronize();
    QCOMPARE(recorder.posts(), 1);
}

// ---- the tool ----

void TestUserDefaults::toolCommands_data()
{
    QTest::addColumn<QVariantMap>("prepared"); // written into the domain first
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");   // exact standard output; null: not checked
    QTest::addColumn<QString>("errHas"); // part of standard error; empty: standard error stays empty
    QTest::addColumn<QVariant>("after"); // the domain afterwards; invalid: not checked

    const QString D = kDomain;
    const QVariantMap none;
    const QVariantMap two{{QStringLiteral("a"), QStringLiteral("x")}, {QStringLiteral("n"), qint64(1)}};
    // A null string and QString("") mean different things in the "out" column: null leaves
    // standard output unchecked, the empty string demands that nothing is printed.
    const QString null;

    QTest::newRow("help") << none << QStringList{QStringLiteral("--help")} << 0 << null << QString() << QVariant();
    // The exit codes follow one pattern through this table: 0 for success, 1 when the domain or
    // key does not exist, 2 for wrong usage or a value that cannot be accepted.
    QTest::newRow("no arguments") << none << QStringList{} << 2 << QString("") << QStringLiteral("Usage:") << QVariant();
    QTest::newRow("managed without a command") << none << QStringList{QStringLiteral("--managed")} << 2 << QString("")
                                               << QStringLiteral("no command given") << QVariant();
    QTest::newRow("unknown command") << none << QStringList{QStringLiteral("frobnicate")} << 2 << QString("")
                                     << QStringLiteral("unknown command \"frobnicate\"") << QVariant();
    QTest::newRow("read without domain") << none << QStringList{QStringLiteral("read")} << 2 << QString("")
                                         << QStringLiteral("Usage:") << QVariant();
    QTest::newRow("read with too many arguments") << two << QStringList{QStringLiteral("read"), D, QStringLiteral("a"), QStringLiteral("b")}
                                                  << 2 << QString("") << QStringLiteral("Usage:") << QVariant();
    QTest::newRow("read missing domain") << none << QStringList{QStringLiteral("read"), D} << 1 << QString("")
                                         << QStringLiteral("the domain \"%1\" does not exist").arg(D) << QVariant();
    QTest::newRow("read key of missing domain") << none << QStringList{QStringLiteral("read"), D, QStringLiteral("a")} << 1
                                                << QString("") << QStringLiteral("does not exist") << QVariant();
    QTest::newRow("read missing key") << two << QStringList{QStringLiteral("read"), D, QStringLiteral("b")} << 1 << QString("")
                                      << QStringLiteral("the key \"b\" does not exist in the domain \"%1\"").arg(D) << QVariant();
    QTest::newRow("read string") << QVariantMap{{QStringLiteral("apiUrl"), QStringLiteral("https://x.example/api/")}}
                                 << QStringList{QStringLiteral("read"), D, QStringLiteral("apiUrl")} << 0
                                 << QStringLiteral("https://x.example/api/\n") << QString() << QVariant();
    QTest::newRow("read integer") << QVariantMap{{QStringLiteral("n"), qint64(42)}}
                                  << QStringList{QStringLiteral("read"), D, QStringLiteral("n")} << 0 << QStringLiteral("42\n")
                                  << QString() << QVariant();
    // Printed with its ".0", so that a real of integral value can be told from an integer in the
    // output.
    QTest::newRow("read real") << QVariantMap{{QStringLiteral("r"), 3.0}} << QStringList{QStringLiteral("read"), D, QStringLiteral("r")}
                               << 0 << QStringLiteral("3.0\n") << QString() << QVariant();
    QTest::newRow("read bool") << QVariantMap{{QStringLiteral("b"), true}} << QStringList{QStringLiteral("read"), D, QStringLiteral("b")}
                               << 0 << QStringLiteral("true\n") << QString() << QVariant();
    // Pins the printed form of a whole domain: keys in sorted order whatever order they were
    // written in, quotes escaped, data as hexadecimal bytes in angle brackets, and four more
    // spaces for each level.
    QTest::newRow("read domain")
        << QVariantMap{{QStringLiteral("a"), QStringLiteral("x \"q\"")},
                       {QStringLiteral("n"), qint64(1)},
                       {QStringLiteral("d"), QByteArray("\x01\xff", 2)},
                       {QStringLiteral("l"), QVariantList{qint64(1), QVariantMap{{QStringLiteral("k"), false}}}}}
        << QStringList{QStringLiteral("read"), D} << 0
        << QStringLiteral("{\n"
                          "    \"a\" = \"x \\\"q\\\"\";\n"
                          "    \"d\" = <01ff>;\n"
                          "    \"l\" = (\n"
                          "        1,\n"
                          "        {\n"
                          "            \"k\" = false;\n"
                          "        }\n"
                          "    );\n"
                          "    \"n\" = 1;\n"
                          "}\n")
        << QString() << QVariant();
    QTest::newRow("write string") << none << QStringList{QStringLiteral("write"), D, QStringLiteral("k"), QStringLiteral("-string"), QStringLiteral("v w")}
                                  << 0 << QString("") << QString() << QVariant(QVariantMap{{QStringLiteral("k"), QStringLiteral("v w")}});
    QTest::newRow("write keeps other keys") << two << QStringList{QStringLiteral("write"), D, QStringLiteral("a"), QStringLiteral("-bool"), QStringLiteral("no")}
                                            << 0 << QString("") << QString()
                                            << QVariant(QVariantMap{{QStringLiteral("a"), false}, {QStringLiteral("n"), qint64(1)}});
    // "after" repeats the prepared contents, so the row also proves that a refused write leaves
    // the existing value alone. "12abc" is rejected as a whole rather than read as 12.
    QTest::newRow("write bad integer") << two << QStringList{QStringLiteral("write"), D, QStringLiteral("n"), QStringLiteral("-int"), QStringLiteral("12abc")}
                                       << 2 << QString("") << QStringLiteral("\"12abc\" is not an integer") << QVariant(two);
    QTest::newRow("write fraction as integer") << two << QStringList{QStringLiteral("write"), D, QStringLiteral("n"), QStringLiteral("-int"), QStringLiteral("1.5")}
                                               << 2 << QString("") << QStringLiteral("is not an integer") << QVariant(two);
    // One more than the largest signed 64-bit integer, 9223372036854775807; it has to be refused,
    // not wrapped or cut down to the limit.
    QTest::newRow("write integer too large") << none << QStringList{QStringLiteral("write"), D, QStringLiteral("n"), QStringLiteral("-int"), QStringLiteral("9223372036854775808")}
                                             << 2 << QString("") << QStringLiteral("is not an integer") << QVariant(QVariantMap{});
    QTest::newRow("write bad real") << none << QStringList{QStringLiteral("write"), D, QStringLiteral("r"), QStringLiteral("-float"), QStringLiteral("abc")}
                                    << 2 << QString("") << QStringLiteral("\"abc\" is not a number") << QVariant(QVariantMap{});
    // 1e999 is beyond the largest double, about 1.8e308. It is refused and not stored as infinity,
    // although the store itself can hold an infinity.
    QTest::newRow("write real out of range") << none << QStringList{QStringLiteral("write"), D, QStringLiteral("r"), QStringLiteral("-float"), QStringLiteral("1e999")}
                                             << 2 << QString("") << QStringLiteral("is not a number") << QVariant(QVariantMap{});
    QTest::newRow("write bad bool") << none << QStringList{QStringLiteral("write"), D, QStringLiteral("b"), QStringLiteral("-bool"), QStringLiteral("maybe")}
                                    << 2 << QString("") << QStringLiteral("\"maybe\" is not a boolean") << QVariant(QVariantMap{});
    QTest::newRow("write unknown kind") << none << QStringList{QStringLiteral("write"), D, QStringLiteral("k"), QStringLiteral("-date"), QStringLiteral("x")}
                                        << 2 << QString("") << QStringLiteral("unknown kind \"-date\"") << QVariant(QVariantMap{});
    QTest::newRow("write without value") << none << QStringList{QStringLiteral("write"), D, QStringLiteral("k"), QStringLiteral("-string")}
                                         << 2 << QString("") << QStringLiteral("Usage:") << QVariant(QVariantMap{});
    QTest::newRow("write without kind") << none << QStringList{QStringLiteral("write"), D, QStringLiteral("k"), QStringLiteral("v")}
                                        << 2 << QString("") << QStringLiteral("Usage:") << QVariant(QVariantMap{});
    // The tool is stricter than the library here: forDomain() turns such a name into a harmless
    // file name, while the tool refuses it.
    QTest::newRow("write to a path") << none << QStringList{QStringLiteral("write"), QStringLiteral("../x"), QStringLiteral("k"), QStringLiteral("-string"), QStringLiteral("v")}
                                     << 2 << QString("") << QStringLiteral("is not a domain name") << QVariant();
    QTest::newRow("write empty key") << none << QStringList{QStringLiteral("write"), D, QString(""), QStringLiteral("-string"), QStringLiteral("v")}
                                     << 2 << QString("") << QStringLiteral("the key must not be empty") << QVariant(QVariantMap{});
    QTest::newRow("delete key") << two << QStringList{QStringLiteral("delete"), D, QStringLiteral("a")} << 0 << QString("") << QString()
                                << QVariant(QVariantMap{{QStringLiteral("n"), qint64(1)}});
    QTest::newRow("delete missing key") << two << QStringList{QStringLiteral("delete"), D, QStringLiteral("zz")} << 1 << QString("")
                                        << QStringLiteral("the key \"zz\" does not exist") << QVariant(two);
    QTest::newRow("delete domain") << two << QStringList{QStringLiteral("delete"), D} << 0 << QString("") << QString()
                                   << QVariant(QVariantMap{});
    QTest::newRow("delete missing domain") << none << QStringList{QStringLiteral("delete"), D} << 1 << QString("")
                                           << QStringLiteral("the domain \"%1\" does not exist").arg(D) << QVariant();
}

void TestUserDefaults::toolCommands()
{
    QFETCH(QVariantMap, prepared);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, errHas);
    QFETCH(QVariant, after);
    UserDefaults &s = store();
    // Each setObject() has saved to the file when it returns, so the tool started below already
    // finds the prepared contents.
    for (auto it = prepared.begin(); it != prepared.end(); ++it)
        QVERIFY(s.setObject(it.key(), it.value()));

    const ToolRun r = runTool(args);
    QCOMPARE(r.exitCode, exitCode);
    if (!out.isNull())
        QCOMPARE(r.out, out);
    // An empty expectation is a demand as well: a run that should succeed quietly must print
    // nothing to standard error.
    if (errHas.isEmpty())
        QCOMPARE(r.err, QString());
    else
        QVERIFY2(r.err.contains(errHas), qPrintable(r.err));
    if (args.value(0) == QLatin1String("--help")) {
        QVERIFY(r.out.contains(QLatin1String("qvdefaults [--managed] write DOMAIN KEY -string|-int|-bool|-float VALUE")));
        QVERIFY(r.out.contains(QLatin1String("With -string -, the value is read from standard input")));
    }
    if (after.isValid()) {
        // The store was opened before the tool ran and would still show the prepared contents;
        // this makes it read what the tool left.
        s.synchronize();
        QVERIFY2(same(s.dictionaryRepresentation(), after), qPrintable(describe(s.dictionaryRepresentation())));
    }
}

void TestUserDefaults::toolWritesTypedValues_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("expected");
    // Digits given with -string stay a string. The option decides the kind, not the look of the
    // text.
    QTest::newRow("string of digits") << QStringLiteral("-string") << QStringLiteral("3") << QVariant(QStringLiteral("3"));
    QTest::newRow("empty string") << QStringLiteral("-string") << QStringLiteral("") << QVariant(QString(""));
    QTest::newRow("unicode string") << QStringLiteral("-string") << QStringLiteral("Zoë ✓") << QVariant(QStringLiteral("Zoë ✓"));
    QTest::newRow("integer") << QStringLiteral("-int") << QStringLiteral("3") << QVariant(qint64(3));
    QTest::newRow("negative integer") << QStringLiteral("-int") << QStringLiteral("-42") << QVariant(qint64(-42));
    // Its magnitude, 9223372036854775808, is too large for a positive 64-bit integer, so reading
    // the digits first and negating them afterwards would fail on this row.
    QTest::newRow("smallest integer") << QStringLiteral("-int") << QStringLiteral("-9223372036854775808") << QVariant(std::numeric_limits<qint64>::min());
    QTest::newRow("integral real") << QStringLiteral("-float") << QStringLiteral("3") << QVariant(3.0);
    // Starts with a dash but stands in the value's place, so it must be taken as the number -2500
    // and not as an option.
    QTest::newRow("real with exponent") << QStringLiteral("-float") << QStringLiteral("-2.5e3") << QVariant(-2500.0);
    QTest::newRow("true") << QStringLiteral("-bool") << QStringLiteral("true") << QVariant(true);
    QTest::newRow("TRUE") << QStringLiteral("-bool") << QStringLiteral("TRUE") << QVariant(true);
    QTest::newRow("yes") << QStringLiteral("-bool") << QStringLiteral("yes") << QVariant(true);
    QTest::newRow("1") << QStringLiteral("-bool") << QStringLiteral("1") << QVariant(true);
    QTest::newRow("False") << QStringLiteral("-bool") << QStringLiteral("False") << QVariant(false);
    QTest::newRow("no") << QStringLiteral("-bool") << QStringLiteral("no") << QVariant(false);
    QTest::newRow("0") << QStringLiteral("-bool") << QStringLiteral("0") << QVariant(false);
}

void TestUserDefaults::toolWritesTypedValues()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QVariant, expected);
    const ToolRun r = runTool({QStringLiteral("write"), kDomain, QStringLiteral("k"), kind, text});
    QCOMPARE(r.exitCode, 0);
    // A successful write is silent, so scripts can treat any text on standard error as trouble.
    QCOMPARE(r.err, QString());
    UserDefaults &s = store();
    s.synchronize();
    QVERIFY2(same(s.object(QStringLiteral("k")), expected), qPrintable(describe(s.object(QStringLiteral("k")))));
}

void TestUserDefaults::toolReadsStringFromStandardInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QVariant>("expected"); // invalid: the key stays absent
    QTest::newRow("token with a newline") << QByteArray("s3cr3t-token\n") << 0 << QVariant(QStringLiteral("s3cr3t-token"));
    QTest::newRow("without a newline") << QByteArray("s3cr3t") << 0 << QVariant(QStringLiteral("s3cr3t"));
    // Exactly one line ending is taken off: "two\n\n" is stored as "two\n". In the next row the
    // pair \r\n goes as one ending.
    QTest::newRow("only one newline removed") << QByteArray("two\n\n") << 0 << QVariant(QStringLiteral("two\n"));
    QTest::newRow("CRLF") << QByteArray("dos\r\n") << 0 << QVariant(QStringLiteral("dos"));
    QTest::newRow("inner lines kept") << QByteArray("a\nb\n") << 0 << QVariant(QStringLiteral("a\nb"));
    QTest::newRow("spaces kept") << QByteArray("  x  \n") << 0 << QVariant(QStringLiteral("  x  "));
    // No input at all is a valid, empty string. The key then exists, which differs from the
    // refused rows, where it stays absent.
    QTest::newRow("empty input") << QByteArray() << 0 << QVariant(QString(""));
    // The dash has its special meaning only as an argument. Read from the input it is ordinary
    // text.
    QTest::newRow("a dash") << QByteArray("-\n") << 0 << QVariant(QStringLiteral("-"));
    QTest::newRow("UTF-8") << QByteArray("Zo\xc3\xab\n") << 0 << QVariant(QStringLiteral("Zo\u00eb"));
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\n") << 2 << QVariant();
    // The length is given so that the zero byte in the middle and the letter after it belong to
    // the input.
    QTest::newRow("NUL byte") << QByteArray("a\0b", 3) << 2 << QVariant();
}

void TestUserDefaults::toolReadsStringFromStandardInput()
{
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QVariant, expected);
    const ToolRun r = runTool({QStringLiteral("write"), kDomain, QStringLiteral("token"), QStringLiteral("-string"), QStringLiteral("-")},
                              QString(), input);
    QCOMPARE(r.exitCode, exitCode);
    // There is a message exactly when the run failed.
    QCOMPARE(r.err.isEmpty(), exitCode == 0);
    UserDefaults &s = store();
    s.synchronize();
    // In the refused rows both sides are invalid variants, which same() treats as equal, so this
    // also proves that nothing was stored.
    QVERIFY2(same(s.object(QStringLiteral("token")), expected), qPrintable(describe(s.object(QStringLiteral("token")))));
}

// Text that is not exactly UTF-8, or too long, is refused whole with a reason, never stored in part.
void TestUserDefaults::toolRefusesValuesThatAreNotPlainText_data()
{
    QTest::addColumn<QString>("source"); // "input", "endless input" (a device), "argument"
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    const QString input = QStringLiteral("input");
    // The bytes e2 82 begin a three-byte UTF-8 sequence whose last byte is missing. In the next
    // row a newline follows, so the check must not depend on the cut being at the very end of the
    // input.
    QTest::newRow("sequence cut off at the end") << input << QByteArray("ab\xe2\x82") << QStringLiteral("is not UTF-8 text");
    QTest::newRow("sequence cut off before the newline") << input << QByteArray("ab\xe2\x82\n") << QStringLiteral("is not UTF-8 text");
    // The literal is split in two because a hexadecimal escape takes all hexadecimal digits that
    // follow, so "\xbfab" would be read as one oversized escape.
    QTest::newRow("byte-order mark") << input << QByteArray("\xef\xbb\xbf" "ab\n") << QStringLiteral("starts with a byte-order mark");
    // c0 af carries the value 2f, a slash, in two bytes where one is enough. UTF-8 forbids such
    // forms, and a lenient decoder would let the slash through.
    QTest::newRow("overlong encoding of '/'") << input << QByteArray("\xc0\xaf") << QStringLiteral("is not UTF-8 text");
    // 1024 * 1024 + 1 is 1048577 bytes, one more than the limit named in the message.
    QTest::newRow("one byte past 1 MiB") << input << QByteArray(1024 * 1024 + 1, 'a') << QStringLiteral("is longer than 1048576 bytes");
    // The device never reports an end, so the tool has to stop by itself once the limit is passed.
    // The bytes column is not used in this row.
    QTest::newRow("zeros without end") << QStringLiteral("endless input") << QByteArray() << QStringLiteral("is longer than 1048576 bytes");
    // Arguments are counted from one after the program name: write, the domain, token, -string,
    // and the value as number 5.
    QTest::newRow("argument not UTF-8") << QStringLiteral("argument") << QByteArray("\xff") << QStringLiteral("argument 5 is not UTF-8 text");
    QTest::newRow("argument cut off") << QStringLiteral("argument") << QByteArray("ab\xe2\x82") << QStringLiteral("argument 5 is not UTF-8 text");
}

void TestUserDefaults::toolRefusesValuesThatAreNotPlainText()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    // Built here and not with runTool(), because these cases need a shell around the tool or a
    // device as its standard input.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_DEFAULTS_DIR"), m_dir->path());
    p.setProcessEnvironment(env);
    if (source == QLatin1String("argument")) {
        // The bytes reach the tool unchanged only through a shell's printf.
        QString octal;
        // Turns each byte into a three-digit octal escape for printf, so ff becomes \377. The cast
        // to uchar comes first because a negative char would otherwise widen into a huge number.
        for (const char c : std::as_const(bytes))
            octal += QStringLiteral("\\%1").arg(uint(uchar(c)), 3, 8, QLatin1Char('0'));
        // $0 is the tool and $1 the domain. exec replaces the shell, so the exit code and the
        // messages checked below come from the tool itself.
        p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" write \"$1\" token -string \"$(printf '%1')\"").arg(octal),
                                            m_tool, kDomain});
    } else {
        // The input file has to be set before start(). Standard input then belongs to the device,
        // so there is nothing to write and no channel to close further down.
        if (source == QLatin1String("endless input"))
            p.setStandardInputFile(QStringLiteral("/dev/zero"));
        p.start(m_tool, {QStringLiteral("write"), kDomain, QStringLiteral("token"), QStringLiteral("-string"), QStringLiteral("-")});
    }
    QVERIFY(p.waitForStarted(30000));
    if (source == QLatin1String("input"))
        p.write(bytes);
    if (source != QLatin1String("endless input"))
        p.closeWriteChannel();
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    // Standard error is read once into a local because reading empties the buffer, and the text is
    // needed for two checks and the failure message.
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.startsWith(QStringLiteral("qvdefaults: ")) && err.contains(message), qPrintable(err));
    UserDefaults &s = store();
    s.synchronize();
    QVERIFY(!s.object(QStringLiteral("token")).isValid());
    // Not even an empty store file may appear: the value is refused before anything is saved.
    QVERIFY(!QFile::exists(storeFile()));
}

// ---- the managed layer ----

// The layer counts only when the folder and the file are root's and nobody else can write them. The
// tests run as root, so the refused cases are made with chown and chmod.
void TestUserDefaults::managedLayerOnlyFromTheAdministrator_data()
{
    QTest::addColumn<uint>("folderUid");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<uint>("fileUid");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<QString>("fileKind"); // "file", "link" (to a root 0644 file), "folder", "fifo"
    QTest::addColumn<bool>("used");
    constexpr uint other = 65534;
    // The first three rows differ in who may read but agree in the rule: root owns both the folder
    // and the file, and neither group nor others can write. The rows after them break one
    // condition at a time, apart from the one that changes both owners.
    QTest::newRow("root 0755, root 0644") << 0u << 0755 << 0u << 0644 << "file" << true;
    QTest::newRow("root 0700, root 0600") << 0u << 0700 << 0u << 0600 << "file" << true;
    QTest::newRow("root 0555, root 0444") << 0u << 0555 << 0u << 0444 << "file" << true;
    QTest::newRow("folder writable by group") << 0u << 0775 << 0u << 0644 << "file" << false;
    QTest::newRow("folder writable by others") << 0u << 0757 << 0u << 0644 << "file" << false;
    // The sticky bit stops users from deleting each other's files, but others can still create
    // files in such a folder, so it does not count as protected.
    QTest::newRow("folder like /tmp") << 0u << 01777 << 0u << 0644 << "file" << false;
    QTest::newRow("file writable by group") << 0u << 0755 << 0u << 0664 << "file" << false;
    QTest::newRow("file writable by others") << 0u << 0755 << 0u << 0646 << "file" << false;
    QTest::newRow("folder owned by another user") << other << 0755 << 0u << 0644 << "file" << false;
    QTest::newRow("file owned by another user") << 0u << 0755 << other << 0644 << "file" << false;
    QTest::newRow("both owned by another user") << other << 0755 << other << 0644 << "file" << false;
    // The file the link leads to would meet all conditions; the link itself is the reason to
    // ignore it.
    QTest::newRow("file is a link") << 0u << 0755 << 0u << 0644 << "link" << false;
    QTest::newRow("a folder in its place") << 0u << 0755 << 0u << 0755 << "folder" << false;
    QTest::newRow("a pipe in its place") << 0u << 0755 << 0u << 0644 << "fifo" << false;
}

void TestUserDefaults::managedLayerOnlyFromTheAdministrator()
{
    QFETCH(uint, folderUid);
    QFETCH(int, folderMode);
    QFETCH(uint, fileUid);
    QFETCH(int, fileMode);
    QFETCH(QString, fileKind);
    QFETCH(bool, used);
    if (::geteuid() != 0)
        QSKIP("only root can make the administrator's files");
    // The user's own value for the same key. Which of the two strings comes back later tells
    // directly whether the managed layer was used.
    QVERIFY(runTool({QStringLiteral("write"), kDomain, QStringLiteral("enabled"), QStringLiteral("-string"), QStringLiteral("user")}).exitCode == 0);

    // Starts from a layer that would be accepted and then spoils it as the row says, so a refusal
    // can only come from the row's one difference.
    writeManaged({{QStringLiteral("enabled"), QStringLiteral("managed")}, {QStringLiteral("forced"), qint64(1)}});
    if (fileKind == QLatin1String("link")) {
        const QString real = m_managed->path() + QStringLiteral("/real.json");
        QVERIFY(QFile::rename(managedFile(), real));
        QVERIFY(QFile::link(real, managedFile()));
    } else if (fileKind == QLatin1String("folder")) {
        QVERIFY(QFile::remove(managedFile()));
        QVERIFY(QDir().mkdir(managedFile()));
    } else if (fileKind == QLatin1String("fifo")) {
        QVERIFY(QFile::remove(managedFile()));
        QVERIFY(::mkfifo(QFile::encodeName(managedFile()).constData(), mode_t(fileMode)) == 0);
    }
    const QByteArray file = QFile::encodeName(managedFile());
    const QByteArray folder = QFile::encodeName(managedDir());
    // chown() and chmod() follow links and would change the file behind it, which already has the
    // right owner and mode.
    if (fileKind != QLatin1String("link")) {
        QVERIFY(::chown(file.constData(), fileUid, 0) == 0);
        QVERIFY(::chmod(file.constData(), mode_t(fileMode)) == 0);
    }
    QVERIFY(::chown(folder.constData(), folderUid, 0) == 0);
    QVERIFY(::chmod(folder.constData(), mode_t(folderMode)) == 0);

    // Set up before store(), because the managed file is examined when the store is opened and the
    // line about ignoring it comes at that time.
    platform::LogCapture capture;
    UserDefaults &s = store();
    QCOMPARE(s.string(QStringLiteral("enabled")), std::optional<QString>(used ? QStringLiteral("managed") : QStringLiteral("user")));
    QCOMPARE(s.contains(QStringLiteral("forced")), used);
    // isManaged() must agree with the value that is served: an ignored file does not make a key
    // count as forced.
    QCOMPARE(s.isManaged(QStringLiteral("enabled")), used);
    QCOMPARE(s.managedFilePath(), managedFile());
    const QStringList told = capture.linesStartingWith(QStringLiteral("UserDefaults: the managed file"));
    // A usable file is not mentioned in the log, and an ignored one is told once, even though
    // several reads have taken place by now.
    QCOMPARE(told.size(), used ? 0 : 1);
    if (!used)
        QVERIFY2(told.first().contains(QStringLiteral("is ignored")), qPrintable(told.first()));
    // Before the temporary folder goes, make it root's own again.
    QVERIFY(::chmod(folder.constData(), 0755) == 0);
}

void TestUserDefaults::managedKeysTakePrecedence()
{
    if (::geteuid() != 0)
        QSKIP("only root can make the administrator's files");
    QCOMPARE(runTool({QStringLiteral("write"), kDomain, QStringLiteral("apiUrl"), QStringLiteral("-string"), QStringLiteral("https://user.example/")}).exitCode, 0);
    QCOMPARE(runTool({QStringLiteral("write"), kDomain, QStringLiteral("action"), QStringLiteral("-string"), QStringLiteral("user")}).exitCode, 0);
    // apiUrl is present in both files, action only in the user's and n only in the managed one, so
    // each way of merging has a key that shows it.
    writeManaged({{QStringLiteral("apiUrl"), QStringLiteral("https://school.example/")}, {QStringLiteral("n"), qint64(7)}});
    UserDefaults &s = store();

    QCOMPARE(s.string(QStringLiteral("apiUrl")), std::optional<QString>(QStringLiteral("https://school.example/")));
    QCOMPARE(s.string(QStringLiteral("action")), std::optional<QString>(QStringLiteral("user")));
    QCOMPARE(s.integer(QStringLiteral("n")), qint64(7));
    QVERIFY(same(s.dictionaryRepresentation(), QVariantMap{{QStringLiteral("apiUrl"), QStringLiteral("https://school.example/")},
                                                            {QStringLiteral("action"), QStringLiteral("user")},
                                                            {QStringLiteral("n"), qint64(7)}}));
    // fileDictionary() shows the user's layer without the forced value on top, and
    // managedDictionary() below shows the other layer alone. dictionaryRepresentation() above is
    // the two combined.
    QVERIFY(same(s.fileDictionary(), QVariantMap{{QStringLiteral("apiUrl"), QStringLiteral("https://user.example/")},
                                                  {QStringLiteral("action"), QStringLiteral("user")}}));
    QVERIFY(same(s.managedDictionary(), QVariantMap{{QStringLiteral("apiUrl"), QStringLiteral("https://school.example/")},
                                                     {QStringLiteral("n"), qint64(7)}}));

    // The user's writes and removals reach the user's file only; the forced value stays.
    QVERIFY(s.setString(QStringLiteral("apiUrl"), QStringLiteral("https://other.example/")));
    // The write succeeded and went into the user's file, but reading still gives the forced value.
    // A true result from a setter thus does not mean that the key now reads as written.
    QCOMPARE(s.string(QStringLiteral("apiUrl")), std::optional<QString>(QStringLiteral("https://school.example/")));
    // n does not exist in the user's file, and removing it succeeds all the same. The read after
    // removeAll() shows that the forced 7 is still there.
    QVERIFY(s.remove(QStringLiteral("n")));
    QVERIFY(s.removeAll());
    QCOMPARE(s.integer(QStringLiteral("n")), qint64(7));
    QVERIFY(s.fileDictionary().isEmpty());
    QVERIFY(QFile::exists(managedFile()));
    // Removing the user's file leaves the forced keys.
    QVERIFY(QFile::remove(storeFile()));
    s.synchronize();
    QCOMPARE(s.string(QStringLiteral("apiUrl")), std::optional<QString>(QStringLiteral("https://school.example/")));
    // The tool reads and deletes the user's own file and says when the managed layer overrides a write.
    const ToolRun w = runTool({QStringLiteral("write"), kDomain, QStringLiteral("apiUrl"), QStringLiteral("-string"), QStringLiteral("https://u/")});
    QCOMPARE(w.exitCode, 0);
    QVERIFY2(w.err.contains(QStringLiteral("take precedence")), qPrintable(w.err));
    const ToolRun r = runTool({QStringLiteral("read"), kDomain, QStringLiteral("n")});
    // n is present in the managed file only, so a read without --managed does not find it.
    QCOMPARE(r.exitCode, 1);
}

void TestUserDefaults::managedChangeReachesRunningProcess_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariant>("enabled"); // what the store holds afterwards; invalid: absent
    QTest::addColumn<bool>("posts");
    QTest::newRow("managed folder made later") << "make" << QVariant(QStringLiteral("managed")) << true;
    QTest::newRow("tool writes the managed key") << "tool write" << QVariant(QStringLiteral("again")) << true;
    QTest::newRow("tool deletes the managed key") << "tool delete" << QVariant() << true;
    QTest::newRow("managed file removed") << "remove" << QVariant() << true;
    // The contents stay the same here; losing the protected mode is enough for the store to drop
    // the forced keys while it runs.
    QTest::newRow("managed file made writable by others") << "chmod" << QVariant() << true;
    // Damage is treated differently from removal: the last good forced value stays in use and
    // nothing is posted, whereas a removed or unprotected file takes its keys away.
    QTest::newRow("managed file damaged in place") << "damage" << QVariant(QStringLiteral("managed")) << false;
}

void TestUserDefaults::managedChangeReachesRunningProcess()
{
    QFETCH(QString, action);
    QFETCH(QVariant, enabled);
    QFETCH(bool, posts);
    if (::geteuid() != 0)
        QSKIP("only root can make the administrator's files");
    if (action != QLatin1String("make"))
        writeManaged({{QStringLiteral("enabled"), QStringLiteral("managed")}});
    UserDefaults &s = store();
    // Confirms the starting point: except in the row that makes the folder later, the forced key
    // is in force before anything is changed.
    QCOMPARE(s.contains(QStringLiteral("enabled")), action != QLatin1String("make"));
    QTest::qWait(150); // the watcher's first look is behind us
    Recorder recorder(s);
    platform::LogCapture capture;

    if (action == QLatin1String("make")) {
        writeManaged({{QStringLiteral("enabled"), QStringLiteral("managed")}});
    } else if (action == QLatin1String("tool write")) {
        QCOMPARE(runTool({QStringLiteral("--managed"), QStringLiteral("write"), kDomain, QStringLiteral("enabled"),
                          QStringLiteral("-string"), QStringLiteral("again")}).exitCode, 0);
    } else if (action == QLatin1String("tool delete")) {
        QCOMPARE(runTool({QStringLiteral("--managed"), QStringLiteral("delete"), kDomain, QStringLiteral("enabled")}).exitCode, 0);
    } else if (action == QLatin1String("remove")) {
        QVERIFY(QFile::remove(managedFile()));
    } else if (action == QLatin1String("chmod")) {
        // Adds write permission for group and others without touching the bytes, so the store has
        // to notice a change of mode and not only of contents.
        QVERIFY(::chmod(QFile::encodeName(managedFile()).constData(), 0666) == 0);
    } else if (action == QLatin1String("damage")) {
        // Rewriting in place keeps the owner and the mode, so the file still passes those
        // conditions and only its JSON is bad.
        writeFile(managedFile(), "{\"enabled\": ");
    }
    QElapsedTimer sinceChange;
    sinceChange.start();
    if (posts) {
        QVERIFY(QTest::qWaitFor([&] { return recorder.posts() > 0; }, 5000));
        QVERIFY2(sinceChange.elapsed() < 1000, qPrintable(QString::number(sinceChange.elapsed())));
        QCOMPARE(recorder.lastThread(), QThread::currentThread());
        QCOMPARE(recorder.lastObject(), static_cast<const void *>(&s));
    } else {
        // No notification is expected in this row, so the log line shows that the store has looked
        // at the damaged file. Checking for zero posts any earlier would prove nothing.
        QVERIFY(QTest::qWaitFor([&] { return !capture.lines().isEmpty(); }, 5000));
        QCOMPARE(recorder.posts(), 0);
    }
    QVERIFY2(same(s.object(QStringLiteral("enabled")), enabled), qPrintable(describe(s.object(QStringLiteral("enabled")))));
}

void TestUserDefaults::managedToolWritesTheAdministratorsFile()
{
    if (::geteuid() != 0)
        QSKIP("only root can make the administrator's files");
    // The folder does not exist yet: the tool makes it, readable by everyone, under a root umask of 077.
    const mode_t old = ::umask(077);
    // Puts the umask back on every way out, including a failing check that returns early. The
    // umask belongs to the whole process and would otherwise affect the tests that follow.
    const auto restore = qScopeGuard([old] { ::umask(old); });
    const ToolRun w = runTool({QStringLiteral("--managed"), QStringLiteral("write"), kDomain, QStringLiteral("enabled"),
                               QStringLiteral("-bool"), QStringLiteral("true")});
    QCOMPARE(w.exitCode, 0);
    QCOMPARE(w.err, QString());
    // The value arrives through standard input, and the newline at its end is dropped, as the
    // reads below confirm.
    QCOMPARE(runTool({QStringLiteral("--managed"), QStringLiteral("write"), kDomain, QStringLiteral("token"),
                      QStringLiteral("-string"), QStringLiteral("-")}, QString(), "managed-secret\n").exitCode, 0);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(managedDir()).constData(), &info), 0);
    // The mask removes the file type and keeps the permission and special bits. Under the umask of
    // 077 a plain creation would give at most 0700 for the folder and 0600 for the file, so 0755
    // and 0644 show that the tool sets the modes itself.
    QCOMPARE(int(info.st_mode & 07777), 0755);
    QCOMPARE(::stat(QFile::encodeName(managedFile()).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), 0644);
    QCOMPARE(int(info.st_uid), 0);
    // The user's file is not touched; a store reads the forced keys.
    QVERIFY(!QFile::exists(storeFile()));
    UserDefaults &s = store();
    QVERIFY(s.boolean(QStringLiteral("enabled")));
    QCOMPARE(s.string(QStringLiteral("token")), std::optional<QString>(QStringLiteral("managed-secret")));
    const ToolRun r = runTool({QStringLiteral("--managed"), QStringLiteral("read"), kDomain, QStringLiteral("token")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QStringLiteral("managed-secret\n"));
    QCOMPARE(runTool({QStringLiteral("read"), kDomain}).exitCode, 1); // the user's own domain is empty
}

// A user's session cannot steer the programs away from the administrator's folder: the variable that
// names another one counts for root's processes only.
void TestUserDefaults::managedFolderVariableOnlyForRoot()
{
    if (::geteuid() != 0)
        QSKIP("only root can make the administrator's files");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("needs setpriv to run the tool as another user");
    writeManaged({{QStringLiteral("enabled"), true}});
    // Readable by everyone, so that only the rule tells the two runs apart.
    QVERIFY(::chmod(QFile::encodeName(m_managed->path()).constData(), 0755) == 0);
    // Used unchanged for both runs, so the user id is what differs between them.
    const QStringList read{QStringLiteral("--managed"), QStringLiteral("read"), kDomain, QStringLiteral("enabled")};
    // The control run: as root the variable is obeyed and the key is found. Without it, the "does
    // not exist" further down could simply mean that the file was never readable.
    QCOMPARE(runTool(read).out, QStringLiteral("true\n"));

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_DEFAULTS_DIR"), m_dir->path());
    p.setProcessEnvironment(env);
    // setpriv changes the user and group, drops the extra groups and then runs the tool with the
    // same environment. QV_MANAGED_DEFAULTS_DIR is therefore still set and has to be disregarded
    // by the tool.
    p.start(setpriv, QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), m_tool} + read);
    QVERIFY(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // The other user gets the ordinary answer for something absent, and the forced value does not
    // appear on standard output either.
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(err.contains(QStringLiteral("does not exist")), qPrintable(err));
    QVERIFY(p.readAllStandardOutput().isEmpty());
}

// Creates a QCoreApplication, which supplies the event loop the watcher tests need without
// requiring a display. The .moc include that follows is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUserDefaults)
#include "tst_userdefaults.moc"
