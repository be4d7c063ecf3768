/*
 * Runs the application scan of QVAppHelper over folders made for the purpose and compares the
 * published list and the log with fixed tables. The environment variable QV_APPLICATIONS_DIR names
 * the folder, and it is set before a helper is created. initTestCase() scans the large fixture
 * once and keeps the list and log lines, which the table tests then only read. The remaining tests
 * build small folders of their own, point the variable at them and set it back afterwards.
 */
#include "Helpers/QVAppHelper.h"

#include "platform/foundation/Log.h"
#include "plistfixture.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <sys/stat.h>
#include <thread>

using namespace plistfixture;

namespace {

enum class Format { Xml, Binary };

// The executable gets the same text as the name. Without iconFile the key is left out altogether
// rather than written empty, which gives the scan a bundle that names no icon.
QVariantMap info(const QString &identifier, const QString &name, const QString &iconFile = QString())
{
    QVariantMap map{{"CFBundleIdentifier", identifier}, {"CFBundleName", name}, {"CFBundleExecutable", name},
                    {"CFBundleShortVersionString", "1.0"}, {"LSApplicationCategoryType", "public.app-category.education"}};
    if (!iconFile.isEmpty())
        map.insert("CFBundleIconFile", iconFile);
    return map;
}

// A missing Info.plist would quietly turn the bundle into a different test case, so failing to
// write it ends the run. The resources are placeholders: the tests compare icon paths, not image
// contents.
void bundle(const QString &path, Format format, const QVariantMap &dictionary, const QStringList &resources = {})
{
    const QByteArray plist = format == Format::Xml ? xml(dictionary) : binary(dictionary);
    if (!writeFile(path + "/Contents/Info.plist", plist))
        qFatal("cannot write %s", qPrintable(path));
    for (const QString &resource : resources)
        writeFile(path + "/Contents/Resources/" + resource, "icon");
}

// The fixture Applications folder: bundles at the top and in subfolders, bundles inside bundles,
// names with a space, a letter outside ASCII and "%", hidden items, XML and binary Info.plists, missing,
// damaged and unreadable ones, two bundles of one identifier, and a link that loops.
void buildFixture(const QString &apps)
{
    // The plist names "Bin" without an extension and Bin.icns is expected. Another.icns sorts
    // before it, so taking the first icon in the folder would be noticed.
    bundle(apps + "/Binary.app", Format::Binary, info("com.example.binary", "Binary", "Bin"), {"Bin.icns", "Another.icns"});
    // Has no Info.plist at all, so it belongs to the log table and not to the list.
    QDir().mkpath(apps + "/Broken.app/Contents/Resources");
    bundle(apps + "/Caf\u00e9.app", Format::Xml, info("com.example.cafe", "Cafe"), {"Icon.icns"});
    bundle(apps + "/100%.app", Format::Xml, info("com.example.percent", "Percent"), {"Icon.icns"});
    // The text breaks off inside a key. The file is there, so the bundle is still recorded,
    // without an identifier but with x.icns as its icon.
    writeFile(apps + "/Damaged.app/Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier");
    writeFile(apps + "/Damaged.app/Contents/Resources/x.icns", "icon");
    bundle(apps + "/Example.app", Format::Xml, info("com.example.app", "Example", "AppIcon"), {"AppIcon.icns", "Other.icns"});
    // Lies inside a top-level bundle and is in neither table: the scan is expected not to look for
    // applications there.
    bundle(apps + "/Example.app/Contents/Library/Plugin.app", Format::Xml, info("com.example.plugin", "Plugin"));
    // A folder in the place of the plist exists but cannot be read as a file, so a record without
    // values is expected and no log line.
    QDir().mkpath(apps + "/FolderPlist.app/Contents/Info.plist");
    bundle(apps + "/My App.app", Format::Binary, info("com.example.myapp", "My App", "Icon"), {"Icon.icns"});
    writeFile(apps + "/Notes.app", "a file named like a bundle");
    QDir().mkpath(apps + "/Pipe.app/Contents");
    // Reading a pipe that has no writer could wait forever, so this bundle also checks that the
    // scan comes to an end.
    if (::mkfifo(QFile::encodeName(apps + "/Pipe.app/Contents/Info.plist").constData(), 0600) != 0)
        qFatal("mkfifo");
    bundle(apps + "/Thing.App", Format::Xml, info("com.example.thing", "Thing"));
    // Expected in the list although Thing.App is not: with the capital A the outer folder is not
    // listed as a bundle, but it is searched like an ordinary subfolder.
    bundle(apps + "/Thing.App/Inside.app", Format::Xml, info("com.example.inside", "Inside"), {"Icon.icns"});
    // Shares its identifier, folder name and icon name with the top-level Example.app but holds
    // only Own.icns. The expected icon is the one in the top-level bundle.
    bundle(apps + "/Tools/Example.app", Format::Xml, info("com.example.app", "Example Copy", "AppIcon"), {"Own.icns"});
    // Below the top level a bundle's own icon is not expected: Helper.icns exists, yet the table
    // gives no icon. Unlike the plugin in Example.app, the Agent.app inside this bundle is listed.
    bundle(apps + "/Tools/Helper.app", Format::Binary, info("com.example.helper", "Helper"), {"Helper.icns"});
    bundle(apps + "/Tools/Helper.app/Contents/Helpers/Agent.app", Format::Xml, info("com.example.agent", "Agent"));
    bundle(apps + "/Tools/Helper.app/Contents/Helpers/.Hidden.app", Format::Xml, info("com.example.hidden4", "H4"));
    bundle(apps + "/Tools/More Apps/Deep.app", Format::Xml, info("com.example.deep", "Deep"));
    QDir().mkpath(apps + "/Tools/More Apps/Empty.app/Contents");
    bundle(apps + "/Tools/.Secret.app", Format::Xml, info("com.example.hidden1", "H1"));
    bundle(apps + "/.Hidden.app", Format::Xml, info("com.example.hidden2", "H2"));
    bundle(apps + "/.hiddenfolder/Deep.app", Format::Xml, info("com.example.hidden3", "H3"));
    // Following this link would lead back into Tools again and again; the table has each bundle
    // below Tools once.
    QFile::link(apps + "/Tools", apps + "/Tools/loop");
    writeFile(apps + "/readme.txt", "not a bundle");
}

// A row's position counts as well, since record() pairs it with the scanned entry of the same
// index.
struct Expected {
    const char *bundle;     // below the Applications folder
    const char *identifier; // "" for none
    const char *iconPath;   // below the Applications folder; "" for none
};

// The scan's list: top-level bundles in listing order, then the deeper ones folder after folder.
const Expected kExpected[] = {
    {"Binary.app", "com.example.binary", "Binary.app/Contents/Resources/Bin.icns"},
    {"Damaged.app", "", "Damaged.app/Contents/Resources/x.icns"},
    {"Example.app", "com.example.app", "Example.app/Contents/Resources/AppIcon.icns"},
    {"FolderPlist.app", "", ""},
    {"My App.app", "com.example.myapp", "My App.app/Contents/Resources/Icon.icns"},
    {"Pipe.app", "", ""},
    {"Thing.App/Inside.app", "com.example.inside", ""},
    {"Tools/Example.app", "com.example.app", "Example.app/Contents/Resources/AppIcon.icns"},
    {"Tools/Helper.app", "com.example.helper", ""},
    {"Tools/Helper.app/Contents/Helpers/Agent.app", "com.example.agent", ""},
    {"Tools/More Apps/Deep.app", "com.example.deep", ""},
};

// What is logged as not found, with the Info.plist paths as the scan writes them.
const char *const kNotFound[] = {
    "100%25.app//Contents/Info.plist",
    "Broken.app//Contents/Info.plist",
    "Caf%C3%A9.app//Contents/Info.plist",
    "Notes.app/Contents/Info.plist",
    "Tools/More%20Apps/Empty.app//Contents/Info.plist",
};

// A path of plain characters, so that its URL text is the path itself.
QString dirTemplate()
{
    return QDir::tempPath() + "/appscan-XXXXXX";
}

} // namespace

class TestAppScan : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir{dirTemplate()};
    // The main fixture folder, without a final "/".
    QString m_apps;
    // Filled once by initTestCase() and only read afterwards, like m_log.
    QVAppHelper::AppList m_scanned;
    QStringList m_log;

private slots:
    void initTestCase();
    void listInScanOrder();
    void record_data();
    void record();
    void missingInfoPlistsLogged();
    void emptyListWithoutFolder_data();
    void emptyListWithoutFolder();
    void rescanDropsRemovedBundle();
    void concurrentScansPublishWholeLists();
};

void TestAppScan::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Percent signs in logged paths must come from the fixture's own names, so a temporary folder
    // with unusual characters is ruled out before anything is built.
    QVERIFY(QRegularExpression("^[A-Za-z0-9/_.-]+$").match(m_dir.path()).hasMatch());
    m_apps = m_dir.path() + "/Applications";
    buildFixture(m_apps);
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(m_apps));
    QVAppHelper helper;
    // A new helper has no entries, so whatever is read after the scan was put there by the scan.
    QVERIFY(helper.installedApps().isEmpty());
    // The capture has to exist before the scan starts, and its lines are copied while it is still
    // alive.
    platform::LogCapture capture;
    helper.getAllInstalledApps();
    m_scanned = helper.installedApps();
    m_log = capture.lines();
}

void TestAppScan::listInScanOrder()
{
    QStringList actual;
    for (const auto &app : m_scanned)
        actual.append(app->applicationFilePath().toString());
    QStringList expected;
    for (const Expected &row : kExpected)
        expected.append(m_apps + '/' + QString::fromUtf8(row.bundle) + '/');
    // Compares the whole list at once, so a missing, extra or misplaced bundle fails even if the
    // individual records look right.
    QCOMPARE(actual, expected);
}

void TestAppScan::record_data()
{
    QTest::addColumn<int>("index");
    int index = 0;
    for (const Expected &row : kExpected)
        QTest::newRow(row.bundle) << index++;
}

void TestAppScan::record()
{
    QFETCH(int, index);
    // Checked first because at() must not be called with an index beyond the list, which could
    // happen after an incomplete scan.
    QVERIFY(index < m_scanned.size());
    const Expected &row = kExpected[index];
    const QVApp &app = *m_scanned.at(index);
    // The bundle path keeps its final "/" and its spaces.
    QCOMPARE(app.applicationFilePath().toString(), m_apps + '/' + QString::fromUtf8(row.bundle) + '/');
    if (*row.identifier) {
        QCOMPARE(app.bundleIdentifier().toString(), QString::fromUtf8(row.identifier));
        QCOMPARE(app.bundleVersion().toString(), QStringLiteral("1.0"));
        QCOMPARE(app.applicationCategoryType().toString(), QStringLiteral("public.app-category.education"));
    } else {
        // An Info.plist that cannot be read still gives a record, with nothing read from it.
        QVERIFY(app.bundleIdentifier().isUndefined());
        QVERIFY(app.bundleName().isUndefined());
    }
    QCOMPARE(app.applicationIconPath().toString(), *row.iconPath ? m_apps + '/' + QString::fromUtf8(row.iconPath) : QString());
    // No icon has to be a string without text, unlike the identifier of an unreadable plist, which
    // is undefined.
    QVERIFY(app.applicationIconPath().isString());
    QCOMPARE(app.status(), qint64(3));
}

// A folder's path already ends in "/", which gives "Broken.app//Contents"; Notes.app is a file and
// gets a single slash. Names appear percent-encoded, so "100%.app" is logged as "100%25.app".
void TestAppScan::missingInfoPlistsLogged()
{
    QStringList expected;
    for (const char *path : kNotFound)
        expected.append(QStringLiteral("plist for %1/%2 was not found.").arg(m_apps, QString::fromUtf8(path)));
    QStringList logged = m_log.filter(QStringLiteral("plist for "));
    // Both lists are sorted because only the set of messages matters here, not the order in which
    // the scan wrote them.
    logged.sort();
    expected.sort();
    QCOMPARE(logged, expected);
}

void TestAppScan::emptyListWithoutFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("empty folder") << "empty";
    QTest::newRow("missing folder") << "missing";
    QTest::newRow("a file") << "file";
    QTest::newRow("only hidden items") << "hidden";
}

// The kind "missing" matches no branch, so nothing is created at the path. In the other cases the
// folder, file or hidden bundle is made before the variable points to it.
void TestAppScan::emptyListWithoutFolder()
{
    QFETCH(QString, kind);
    QTemporaryDir dir(dirTemplate());
    const QString apps = dir.path() + "/Applications";
    if (kind == "empty")
        QDir().mkpath(apps);
    else if (kind == "file")
        writeFile(apps, "x");
    else if (kind == "hidden")
        bundle(apps + "/.Hidden.app", Format::Xml, info("com.example.hidden", "Hidden"));
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(apps));
    QVAppHelper helper;
    helper.setInstalledApps({QVApp::initWithDictionary(std::nullopt)}); // replaced by the scan's empty list
    platform::LogCapture capture;
    helper.getAllInstalledApps();
    // Set back before the checks, because a failing QVERIFY leaves the function at once.
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(m_apps));
    QVERIFY(helper.installedApps().isEmpty());
    // A folder that is absent or is really a file has to be passed over silently, and a hidden
    // bundle must not be reported either.
    QVERIFY(capture.lines().isEmpty());
}

// Every scan reads the folder again; a list handed out earlier stays as it was.
void TestAppScan::rescanDropsRemovedBundle()
{
    QTemporaryDir dir(dirTemplate());
    const QString apps = dir.path() + "/Applications";
    bundle(apps + "/One.app", Format::Xml, info("com.example.one", "One"));
    bundle(apps + "/Two.app", Format::Binary, info("com.example.two", "Two"));
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(apps));
    QVAppHelper helper;
    helper.getAllInstalledApps();
    // Kept across the second scan to show that publishing a new list changes neither the size nor
    // the records of one already taken.
    const QVAppHelper::AppList first = helper.installedApps();
    QCOMPARE(first.size(), 2);
    QVERIFY(QDir(apps + "/One.app").removeRecursively());
    helper.getAllInstalledApps();
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(m_apps));
    const QVAppHelper::AppList second = helper.installedApps();
    QCOMPARE(second.size(), 1);
    // One.app was removed, so the entry left over must be Two's and not a stale first record.
    QCOMPARE(second.at(0)->bundleIdentifier().toString(), QStringLiteral("com.example.two"));
    QCOMPARE(first.size(), 2);
    QCOMPARE(first.at(0)->bundleIdentifier().toString(), QStringLiteral("com.example.one"));
}

// Overlapping scans on several threads, read meanwhile: every read is one whole list.
void TestAppScan::concurrentScansPublishWholeLists()
{
    QTemporaryDir dir(dirTemplate());
    const QString apps = dir.path() + "/Applications";
    const qsizetype whole = 40;
    for (int i = 0; i < whole; ++i) {
        // The number is padded to two digits, giving App00 to App39.
        const QString name = QStringLiteral("App%1").arg(i, 2, 10, QLatin1Char('0'));
        // Every third bundle goes to Sub, 14 of the 40, and odd numbers are binary, so the scans
        // cover both folder levels and both formats.
        bundle(apps + (i % 3 ? "/" : "/Sub/") + name + ".app", i % 2 ? Format::Binary : Format::Xml,
               info("com.example." + name, name), {"Icon.icns"});
    }
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(apps));
    QVAppHelper helper;
    // Counts the scanners still at work; the reading loop below ends when it reaches zero.
    std::atomic<int> running{4};
    std::vector<std::thread> scanners;
    for (int t = 0; t < 4; ++t) {
        // The lambda captures helper and running by reference, so both must outlive the threads,
        // which the join below ensures.
        scanners.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                helper.getAllInstalledApps();
            --running;
        });
    }
    // Failures are collected here instead of using QVERIFY in the loop: that would return while
    // threads are still joinable, and destroying those ends the program.
    bool allWhole = true;
    int reads = 0;
    while (running > 0) {
        const QVAppHelper::AppList list = helper.installedApps();
        // An empty list is allowed because a read may come before the first scan has published. A
        // size between 1 and 39 would be a list seen half built.
        allWhole = allWhole && (list.isEmpty() || list.size() == whole);
        for (const auto &app : list)
            allWhole = allWhole && app && app->applicationFilePath().toString().startsWith(apps);
        ++reads;
    }
    for (auto &thread : scanners)
        thread.join();
    // Changed only after the join, when no scan is running any more.
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(m_apps));
    // Without a single read during the scans, allWhole would still have its starting value and
    // show nothing.
    QVERIFY(reads > 0);
    QVERIFY(allWhole);
    QCOMPARE(helper.installedApps().size(), whole);
}

QTEST_GUILESS_MAIN(TestAppScan)
#include "tst_appscan.moc"
