// Rescans of the Applications folder by one helper, which reuses what it read from unchanged Info.plists
// and folders, compared with a first scan by a new helper after each kind of change.
#include "Helpers/QVAppHelper.h"

#include "platform/foundation/Log.h"
#include "plistfixture.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace plistfixture;

namespace {

QVariantMap info(const QString &identifier, const QString &name, const QString &iconFile = QString())
{
    QVariantMap map{{"CFBundleIdentifier", identifier}, {"CFBundleName", name}, {"CFBundleExecutable", name},
                    {"CFBundleShortVersionString", "1.0"}, {"LSApplicationCategoryType", "public.app-category.education"}};
    if (!iconFile.isEmpty())
        map.insert("CFBundleIconFile", iconFile);
    return map;
}

void bundle(const QString &path, const QVariantMap &dictionary, bool binaryList = false, const QStringList &resources = {})
{
    if (!writeFile(path + "/Contents/Info.plist", binaryList ? binary(dictionary) : xml(dictionary)))
        qFatal("cannot write %s", qPrintable(path));
    for (const QString &resource : resources)
        writeFile(path + "/Contents/Resources/" + resource, "icon");
}

// A clock far ahead of every file, so that everything counts as settled.
qint64 lateClock()
{
    return std::numeric_limits<qint64>::max() / 2;
}

struct timespec modifiedTime(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        qFatal("stat %s", qPrintable(path));
    return info.st_mtim;
}

void setModifiedTime(const QString &path, const struct timespec &when)
{
    const struct timespec times[2] = {when, when};
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        qFatal("utimensat %s", qPrintable(path));
}

// The later of the modification and change times of what is at path (links followed), in nanoseconds.
qint64 stampTime(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        qFatal("stat %s", qPrintable(path));
    return std::max(qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                    qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec);
}

// The folder and every folder below it (links not followed).
QStringList foldersOf(const QString &root)
{
    QStringList folders{root};
    QDirIterator it(root, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(it.next());
    return folders;
}

// A field as text that tells nothing, null and a value apart.
QString text(const QJsonValue &value)
{
    if (value.isUndefined())
        return QStringLiteral("<nothing>");
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// Every field of every record, in list order.
QStringList describe(const QVAppHelper::AppList &list)
{
    QStringList out;
    for (const auto &app : list) {
        out.append(QStringList{text(app->applicationFilePath()), text(app->bundleIdentifier()), text(app->bundleName()),
                               text(app->bundleVersion()), text(app->bundleExecutable()),
                               text(app->minimumSystemVersion()), text(app->applicationCategoryType()),
                               text(app->applicationIconName()), text(app->applicationIconPath()),
                               text(app->applicationCopyright()), text(app->applicationDescription()),
                               text(app->applicationVersion()), text(app->appInternalId()),
                               QString::number(app->status()), QString::number(app->isBusy())}
                       .join(QStringLiteral(" | ")));
    }
    return out;
}

struct Scan {
    QStringList records;
    QStringList notFound; // the "plist for ... was not found." lines, in order
};

Scan scanWith(QVAppHelper &helper)
{
    platform::LogCapture capture;
    helper.getAllInstalledApps();
    return {describe(helper.installedApps()), capture.lines().filter(QStringLiteral("plist for "))};
}

// A path of plain characters, so that its URL text is the path itself.
QString dirTemplate()
{
    return QDir::tempPath() + "/appscan-XXXXXX";
}

// The fixture: bundles at the top (one with a space in its name, one with a linked Info.plist), in a
// subfolder and inside a bundle there, a bundle without Info.plist, a file named like a bundle and a
// link at the top to a file.
void buildFixture(const QString &apps)
{
    bundle(apps + "/Alpha.app", info("com.example.alpha", "Alpha", "AppIcon"), false, {"AppIcon.icns", "Other.icns"});
    bundle(apps + "/Beta App.app", info("com.example.beta", "Beta", "Icon"), true);
    QDir().mkpath(apps + "/Missing.app/Contents/Resources");
    writeFile(apps + "/Notes.app", "a file named like a bundle");
    bundle(apps + "/Tools/Gamma.app", info("com.example.gamma", "Gamma"), true, {"Gamma.icns"});
    bundle(apps + "/Tools/Inner.app", info("com.example.inner", "Inner"));
    bundle(apps + "/Tools/Inner.app/Contents/Helpers/Delta.app", info("com.example.delta", "Delta"));
    writeFile(apps + "/../side/one.plist", xml(info("com.example.link1", "Linked")));
    writeFile(apps + "/../side/two.plist", xml(info("com.example.link2", "Linked")));
    QDir().mkpath(apps + "/Linked.app/Contents");
    QFile::link(apps + "/../side/one.plist", apps + "/Linked.app/Contents/Info.plist");
    writeFile(apps + "/../side/shelf", "a file for now");
    QFile::link(apps + "/../side/shelf", apps + "/Shelf");
}

// Rewrites a file in place with contents of the same size.
void rewrite(const QString &path, const QByteArray &from, const QByteArray &to)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("read %s", qPrintable(path));
    QByteArray contents = file.readAll();
    file.close();
    if (from.size() != to.size() || !contents.contains(from))
        qFatal("rewrite %s", qPrintable(path));
    contents.replace(from, to);
    if (!file.open(QIODevice::ReadWrite) || file.write(contents) != contents.size())
        qFatal("write %s", qPrintable(path));
}

struct Change {
    const char *name;
    std::function<void(const QString &apps)> apply;
    int reads;             // Info.plists the rescan reads again
    bool changesResult;    // whether the list differs from the one before the change
};

const QString kAlphaPlist = QStringLiteral("/Alpha.app/Contents/Info.plist");

const Change kChanges[] = {
    {"unchanged", [](const QString &) {}, 0, false},
    {"plist edited, same size, new mtime",
     [](const QString &apps) {
         const struct timespec before = modifiedTime(apps + kAlphaPlist);
         rewrite(apps + kAlphaPlist, "com.example.alpha", "com.example.omega");
         setModifiedTime(apps + kAlphaPlist, {before.tv_sec + 10, before.tv_nsec});
     },
     1, true},
    {"plist edited, same size and mtime",
     [](const QString &apps) {
         const struct timespec before = modifiedTime(apps + kAlphaPlist);
         rewrite(apps + kAlphaPlist, "com.example.alpha", "com.example.omega");
         setModifiedTime(apps + kAlphaPlist, before);
     },
     1, true},
    {"plist replaced by another file of same size and mtime",
     [](const QString &apps) {
         const struct timespec before = modifiedTime(apps + kAlphaPlist);
         const QString other = apps + "/Alpha.app/Contents/Info.new";
         QFile::copy(apps + kAlphaPlist, other);
         rewrite(other, "com.example.alpha", "com.example.omega");
         setModifiedTime(other, before);
         if (::rename(QFile::encodeName(other).constData(), QFile::encodeName(apps + kAlphaPlist).constData()) != 0)
             qFatal("rename");
     },
     1, true},
    {"plist replaced by a directory",
     [](const QString &apps) {
         QFile::remove(apps + kAlphaPlist);
         QDir().mkpath(apps + kAlphaPlist);
     },
     1, true},
    {"plist damaged",
     [](const QString &apps) { rewrite(apps + kAlphaPlist, "<dict>", "<dicx>"); }, 1, true},
    {"plist removed", [](const QString &apps) { QFile::remove(apps + kAlphaPlist); }, 0, true},
    {"missing plist written",
     [](const QString &apps) { bundle(apps + "/Missing.app", info("com.example.missing", "Missing")); }, 1, true},
    {"linked plist pointed at another file",
     [](const QString &apps) {
         const QString link = apps + "/Linked.app/Contents/Info.plist";
         setModifiedTime(apps + "/../side/two.plist", modifiedTime(apps + "/../side/one.plist"));
         QFile::remove(link);
         QFile::link(apps + "/../side/two.plist", link);
     },
     1, true},
    {"linked entry at the top made a folder of bundles",
     [](const QString &apps) {
         QFile::remove(apps + "/../side/shelf");
         bundle(apps + "/../side/shelf/Kappa.app", info("com.example.kappa", "Kappa"));
     },
     1, true},
    {"linked file edited",
     [](const QString &apps) { rewrite(apps + "/../side/one.plist", "link1", "link9"); }, 1, true},
    {"bundle added at the top",
     [](const QString &apps) { bundle(apps + "/Epsilon.app", info("com.example.epsilon", "Epsilon")); }, 1, true},
    {"bundle added in a subfolder",
     [](const QString &apps) { bundle(apps + "/Tools/Zeta.app", info("com.example.zeta", "Zeta")); }, 1, true},
    {"bundle added inside a bundle in a subfolder",
     [](const QString &apps) {
         bundle(apps + "/Tools/Inner.app/Contents/Helpers/Eta.app", info("com.example.eta", "Eta"));
     },
     1, true},
    {"bundle added in a new subfolder",
     [](const QString &apps) { bundle(apps + "/More/Deep/Theta.app", info("com.example.theta", "Theta")); }, 1, true},
    {"file named like a bundle made a bundle",
     [](const QString &apps) {
         QFile::remove(apps + "/Notes.app");
         bundle(apps + "/Notes.app", info("com.example.notes", "Notes"));
     },
     1, true},
    {"bundle removed", [](const QString &apps) { QDir(apps + "/Alpha.app").removeRecursively(); }, 0, true},
    {"bundle removed in a subfolder",
     [](const QString &apps) { QDir(apps + "/Tools/Inner.app/Contents/Helpers/Delta.app").removeRecursively(); }, 0,
     true},
    {"bundle renamed", [](const QString &apps) { QDir().rename(apps + "/Alpha.app", apps + "/Alpha 2.app"); }, 1, true},
    {"bundle renamed in a subfolder",
     [](const QString &apps) { QDir().rename(apps + "/Tools/Gamma.app", apps + "/Tools/Gamma2.app"); }, 1, true},
    {"bundle hidden", [](const QString &apps) { QDir().rename(apps + "/Alpha.app", apps + "/.Alpha.app"); }, 0, true},
    {"subfolder renamed", [](const QString &apps) { QDir().rename(apps + "/Tools", apps + "/Utilities"); }, 3, true},
    {"subfolder hidden", [](const QString &apps) { QDir().rename(apps + "/Tools", apps + "/.Tools"); }, 0, true},
    {"named icon removed",
     [](const QString &apps) { QFile::remove(apps + "/Alpha.app/Contents/Resources/AppIcon.icns"); }, 0, true},
    {"icon added", [](const QString &apps) { writeFile(apps + "/Beta App.app/Contents/Resources/Icon.icns", "i"); }, 0,
     true},
    {"top bundle of a nested bundle's name added",
     [](const QString &apps) { bundle(apps + "/Gamma.app", info("com.example.gamma2", "Gamma 2"), false, {"G.icns"}); },
     1, true},
};

} // namespace

class TestAppScanRescan : public QObject {
    Q_OBJECT

private slots:
    void rescanAfterChange_data();
    void rescanAfterChange();
    void unsettledFilesReadAgain_data();
    void unsettledFilesReadAgain();
    void overlappingRescans();
};

void TestAppScanRescan::rescanAfterChange_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(std::size(kChanges)); ++i)
        QTest::newRow(kChanges[i].name) << i;
}

// After each change, a rescan by the helper that scanned before gives exactly what a first scan gives,
// log lines included, and reads only the Info.plists that changed.
void TestAppScanRescan::rescanAfterChange()
{
    QFETCH(int, index);
    const Change &change = kChanges[index];
    QTemporaryDir dir(dirTemplate());
    QVERIFY(QRegularExpression("^[A-Za-z0-9/_.-]+$").match(dir.path()).hasMatch());
    const QString apps = dir.path() + "/Applications";
    buildFixture(apps);
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(apps));

    QVAppHelper helper(lateClock);
    const Scan before = scanWith(helper);
    QCOMPARE(before.records.size(), 6);
    QCOMPARE(before.notFound.size(), 2); // Missing.app and Notes.app
    const QVAppHelper::AppList earlier = helper.installedApps();
    const QStringList earlierRecords = describe(earlier);

    change.apply(apps);
    const qint64 readsBefore = helper.infoPlistReads();
    const Scan rescan = scanWith(helper);
    const qint64 reads = helper.infoPlistReads() - readsBefore;
    QVAppHelper fresh(lateClock);
    const Scan full = scanWith(fresh);
    qunsetenv("QV_APPLICATIONS_DIR");

    QCOMPARE(rescan.records, full.records);
    QCOMPARE(rescan.notFound, full.notFound); // a missing Info.plist is logged at every scan
    QCOMPARE(reads, qint64(change.reads));
    QCOMPARE(rescan.records != before.records, change.changesResult);
    // The list handed out before is as it was, and shares no record with the new one.
    QCOMPARE(describe(earlier), earlierRecords);
    for (const auto &app : helper.installedApps())
        QVERIFY(!earlier.contains(app));
}

void TestAppScanRescan::unsettledFilesReadAgain_data()
{
    QTest::addColumn<qint64>("clockAfterNewest");
    QTest::newRow("just written") << qint64(0);
    QTest::newRow("newest one nanosecond short of settled") << QVAppHelper::kSettleNs - 1;
    QTest::newRow("all settled") << QVAppHelper::kSettleNs;
}

// What was read from a file or folder whose times are within kSettleNs of the clock is read again, since a
// change in the same timestamp tick would leave its stamp as it was.
void TestAppScanRescan::unsettledFilesReadAgain()
{
    QFETCH(qint64, clockAfterNewest);
    QTemporaryDir dir(dirTemplate());
    const QString apps = dir.path() + "/Applications";
    buildFixture(apps);
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(apps));
    QVAppHelper probe;
    probe.getAllInstalledApps();
    QStringList plists;
    for (const auto &app : probe.installedApps())
        plists.append(app->applicationFilePath().toString() + "Contents/Info.plist");
    qint64 newest = 0;
    for (const QString &path : std::as_const(plists))
        newest = std::max(newest, stampTime(path));
    const qint64 now = newest + clockAfterNewest;
    const qint64 settledBefore = now - QVAppHelper::kSettleNs;
    qint64 unsettled = 0;
    for (const QString &path : std::as_const(plists))
        unsettled += stampTime(path) > settledBefore ? 1 : 0;
    QVERIFY(clockAfterNewest >= QVAppHelper::kSettleNs ? unsettled == 0 : unsettled > 0);

    QVAppHelper helper([now] { return now; });
    const Scan first = scanWith(helper);
    const qint64 firstReads = helper.infoPlistReads();
    QCOMPARE(firstReads, qint64(plists.size()));
    const Scan second = scanWith(helper);
    qunsetenv("QV_APPLICATIONS_DIR");
    QCOMPARE(second.records, first.records);
    QCOMPARE(helper.infoPlistReads() - firstReads, unsettled);

    // The same rule for folder listings: only settled folders are kept for the next walk.
    platform::DirectoryListings none;
    platform::DirectoryListings kept;
    int items = 0;
    platform::enumerateDirectory(apps + "/Tools", true, [&items](const platform::DirectoryItem &) { ++items; }, none,
                                 kept, settledBefore);
    QVERIFY(items > 0);
    qsizetype settledFolders = 0;
    for (const QString &folder : foldersOf(apps + "/Tools"))
        settledFolders += stampTime(folder) <= settledBefore ? 1 : 0;
    QCOMPARE(kept.size(), settledFolders);
}

// Scans from several threads at once through one helper, with the folder changed between rounds: every
// list read meanwhile is whole, and the last one is what a first scan gives.
void TestAppScanRescan::overlappingRescans()
{
    QTemporaryDir dir(dirTemplate());
    const QString apps = dir.path() + "/Applications";
    for (int i = 0; i < 30; ++i) {
        const QString name = QStringLiteral("App%1").arg(i, 2, 10, QLatin1Char('0'));
        bundle(apps + (i % 3 ? "/" : "/Sub/") + name + ".app", info("com.example." + name, name), i % 2, {"Icon.icns"});
    }
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(apps));
    QVAppHelper helper(lateClock);
    for (int round = 0; round < 3; ++round) {
        if (round == 1)
            QVERIFY(QDir(apps + "/App01.app").removeRecursively());
        if (round == 2)
            bundle(apps + "/Sub/New.app", info("com.example.new", "New"));
        const qsizetype whole = round == 1 ? 29 : 30;
        std::atomic<int> running{4};
        std::vector<std::thread> scanners;
        for (int t = 0; t < 4; ++t) {
            scanners.emplace_back([&] {
                for (int i = 0; i < 8; ++i)
                    helper.getAllInstalledApps();
                --running;
            });
        }
        bool allWhole = true;
        while (running > 0) {
            const qsizetype size = helper.installedApps().size();
            // Before the first scan of a round finishes, the list of the round before stands.
            allWhole = allWhole && (size == whole || size == 30 || size == 29 || (round == 0 && size == 0));
        }
        for (auto &thread : scanners)
            thread.join();
        QVERIFY(allWhole);
        QVAppHelper fresh(lateClock);
        fresh.getAllInstalledApps();
        QCOMPARE(describe(helper.installedApps()), describe(fresh.installedApps()));
        QCOMPARE(helper.installedApps().size(), whole);
    }
    qunsetenv("QV_APPLICATIONS_DIR");
}

QTEST_GUILESS_MAIN(TestAppScanRescan)
#include "tst_appscan_rescan.moc"
