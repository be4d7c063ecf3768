// ConfinedDirectory: the folder below a base reached without links, read and removed relative to the open folder,
// also when its name is swapped for a link after it was opened.
#include "platform/system/ConfinedDirectory.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using platform::ConfinedDirectory;

namespace {

// Missing parent folders are created first, so a fixture needs no separate mkpath for them. A
// short write counts as failure, as does a file that cannot be opened.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The result holds relative paths and no contents, so two equal lists show that nothing was added,
// removed or renamed below root. A folder that is empty gives an empty list.
QStringList itemsBelow(const QString &root)
{
    QStringList items;
    // Hidden and System are needed to see dot files, pipes and links with no target.
    // FollowSymlinks is not passed, so a link is one item and the walk never enters its target:
    // base() lists "Linked" but not "Linked/secret".
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        items << QDir(root).relativeFilePath(it.next());
    // Directory order depends on the file system; sorting makes the lists comparable.
    items.sort();
    return items;
}

// Runs mount or umount; the output when it fails.
bool runMount(const QStringList &arguments, QString *output)
{
    QProcess process;
    // The reason for a refused mount is written to standard error; merging the channels brings it
    // into the one output text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(arguments.first(), arguments.mid(1));
    // This is also false when the program could not be started, so a machine without mount ends
    // here with errorString() rather than with an exit code.
    if (!process.waitForFinished(30000)) {
        *output = process.errorString();
        return false;
    }
    *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    // The exit code means something only after a normal exit, hence both tests.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// Qt Test runs init() before and cleanup() after each test function and each of its data rows, so
// a test may remove, rename or mount over the tree without harming the next one. The tree has two
// sibling folders: base(), which ConfinedDirectory is given, and outside(), which has to come
// through unchanged.
class TestConfinedDirectory : public QObject {
    Q_OBJECT

private slots:
    void init();
    void openRefuses_data();
    void openRefuses();
    void readFile_data();
    void readFile();
    void removesWithoutFollowingLinks();
    void nameSwappedForALinkAfterOpening();
    void bindMountIsNotEntered_data();
    void bindMountIsNotEntered();
    void cleanup();

private:
    // Mount points still to be undone, in the order they were mounted.
    QStringList m_mounts;
    // Held by pointer so that init() can make a fresh folder for each run and cleanup() can delete
    // it at a chosen moment, after the unmounting.
    std::unique_ptr<QTemporaryDir> m_root;
    QString base() const { return m_root->path() + QStringLiteral("/base"); }
    QString outside() const { return m_root->path() + QStringLiteral("/outside"); }
};

// Builds A.app with ordinary files, a nested folder, links to a folder and to a file in outside(),
// and a pipe. Beside it stand a plain file with a bundle's name and a link that leads out of
// base().
void TestConfinedDirectory::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    QVERIFY(writeFile(base() + QStringLiteral("/A.app/Contents/Info.plist"), "plist"));
    // The size matters to readFile_data(), which reads this file with bounds of 5000 and 4999
    // bytes.
    QVERIFY(writeFile(base() + QStringLiteral("/A.app/Contents/Big"), QByteArray(5000, 'x')));
    QVERIFY(writeFile(base() + QStringLiteral("/A.app/Contents/Deep/er/file"), "deep"));
    // A symbolic link needs no existing target, so the links can be made before outside() is
    // filled below.
    QVERIFY(QFile::link(outside(), base() + QStringLiteral("/A.app/Contents/OutLink")));
    QVERIFY(QFile::link(outside() + QStringLiteral("/secret"), base() + QStringLiteral("/A.app/Contents/FileLink")));
    QVERIFY(::mkfifo(QFile::encodeName(base() + QStringLiteral("/A.app/Contents/Pipe")).constData(), 0600) == 0);
    QVERIFY(writeFile(base() + QStringLiteral("/File.app"), "file"));
    QVERIFY(QFile::link(outside(), base() + QStringLiteral("/Linked")));
    QVERIFY(writeFile(outside() + QStringLiteral("/secret"), "secret"));
    QVERIFY(writeFile(outside() + QStringLiteral("/B.app/Contents/Info.plist"), "other"));
}

// Mounts go before the temporary folder does. Deleting the tree with outside() still mounted
// inside it would reach the mounted files, and the mount point itself could not be removed.
void TestConfinedDirectory::cleanup()
{
    QString output;
    while (!m_mounts.isEmpty()) {
        // The latest mount is undone first, as a mount lying on top of another requires.
        const QString point = m_mounts.takeLast();
        QVERIFY2(runMount({QStringLiteral("umount"), point}, &output), qPrintable(output));
    }
    m_root.reset();
}

// Each reason is a fragment of the message expected from open(), so a row passes only when the
// refusal has the intended cause and not just when it fails somehow.
void TestConfinedDirectory::openRefuses_data()
{
    QTest::addColumn<QStringList>("components");
    QTest::addColumn<QString>("reason");
    QTest::newRow("nothing below the base") << QStringList() << QStringLiteral("no folder below");
    // outside() really contains B.app, so this path would resolve if links were followed; the link
    // alone is the cause of the refusal.
    QTest::newRow("a link on the way") << QStringList{QStringLiteral("Linked"), QStringLiteral("B.app")}
                                       << QStringLiteral("is a symbolic link");
    QTest::newRow("a link at the end") << QStringList{QStringLiteral("Linked")} << QStringLiteral("is a symbolic link");
    QTest::newRow("a file") << QStringList{QStringLiteral("File.app")} << QStringLiteral("is not a folder");
    QTest::newRow("missing") << QStringList{QStringLiteral("Absent.app")} << QStringLiteral("No such file");
    // The path "../outside" exists next to base(), so the name has to be refused as such and not
    // because nothing is there.
    QTest::newRow("..") << QStringList{QStringLiteral(".."), QStringLiteral("outside")} << QStringLiteral("not a plain name");
    QTest::newRow(".") << QStringList{QStringLiteral("."), QStringLiteral("A.app")} << QStringLiteral("not a plain name");
    QTest::newRow("empty name") << QStringList{QString()} << QStringLiteral("not a plain name");
    QTest::newRow("name with a slash") << QStringList{QStringLiteral("../outside")} << QStringLiteral("not a plain name");
}

void TestConfinedDirectory::openRefuses()
{
    QFETCH(QStringList, components);
    QFETCH(QString, reason);
    QString why;
    QVERIFY(!ConfinedDirectory::open(base(), components, &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
}

// The paths start at the opened A.app, not at base(). A null contents value marks a refusal and
// then reason is checked; an expected file without bytes would have to be written as a QByteArray
// that is empty but not null.
void TestConfinedDirectory::readFile_data()
{
    QTest::addColumn<QStringList>("components");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QByteArray>("contents"); // null: refused
    QTest::addColumn<QString>("reason");
    const QString contents = QStringLiteral("Contents");
    QTest::newRow("regular file") << QStringList{contents, QStringLiteral("Info.plist")} << qint64(100) << QByteArray("plist") << QString();
    // The bound is inclusive: 5000 bytes pass with maxBytes 5000, and the next row refuses the
    // same file with 4999 rather than returning a shortened text.
    QTest::newRow("at the bound") << QStringList{contents, QStringLiteral("Big")} << qint64(5000) << QByteArray(5000, 'x') << QString();
    QTest::newRow("beyond the bound") << QStringList{contents, QStringLiteral("Big")} << qint64(4999) << QByteArray() << QStringLiteral("too large");
    QTest::newRow("a link to a file outside") << QStringList{contents, QStringLiteral("FileLink")} << qint64(100) << QByteArray()
                                              << QStringLiteral("symbolic link");
    QTest::newRow("through a link to outside") << QStringList{contents, QStringLiteral("OutLink"), QStringLiteral("secret")} << qint64(100)
                                               << QByteArray() << QStringLiteral("symbolic link");
    // Opening a pipe for reading normally waits for a writer, and none exists here, so this row
    // also shows that the call returns.
    QTest::newRow("a pipe") << QStringList{contents, QStringLiteral("Pipe")} << qint64(100) << QByteArray() << QStringLiteral("not a regular file");
    QTest::newRow("a folder") << QStringList{contents, QStringLiteral("Deep")} << qint64(100) << QByteArray() << QStringLiteral("not a regular file");
    QTest::newRow("..") << QStringList{QStringLiteral(".."), QStringLiteral("File.app")} << qint64(100) << QByteArray()
                        << QStringLiteral("not a plain name");
}

void TestConfinedDirectory::readFile()
{
    QFETCH(QStringList, components);
    QFETCH(qint64, maxBytes);
    QFETCH(QByteArray, contents);
    QFETCH(QString, reason);
    std::optional<ConfinedDirectory> folder = ConfinedDirectory::open(base(), {QStringLiteral("A.app")}, nullptr);
    QVERIFY(folder);
    QString why;
    const std::optional<QByteArray> read = folder->readFile(components, maxBytes, &why);
    if (contents.isNull()) {
        QVERIFY(!read);
        QVERIFY2(why.contains(reason), qPrintable(why));
    } else {
        // Checked before the dereference below, with the message of the failed read as the
        // explanation.
        QVERIFY2(read, qPrintable(why));
        QCOMPARE(*read, contents);
    }
}

// A.app contains OutLink and FileLink, so a removal that followed links would show up as missing
// items in outside().
void TestConfinedDirectory::removesWithoutFollowingLinks()
{
    const QStringList outsideBefore = itemsBelow(outside());
    std::optional<ConfinedDirectory> folder = ConfinedDirectory::open(base(), {QStringLiteral("A.app")}, nullptr);
    QVERIFY(folder);
    QString why;
    QVERIFY2(folder->removeRecursively(&why), qPrintable(why));
    // A.app itself is gone along with its links and pipe, while its neighbours stay.
    QCOMPARE(itemsBelow(base()), QStringList({QStringLiteral("File.app"), QStringLiteral("Linked")}));
    QCOMPARE(itemsBelow(outside()), outsideBefore);
}

void TestConfinedDirectory::nameSwappedForALinkAfterOpening()
{
    std::optional<ConfinedDirectory> folder = ConfinedDirectory::open(base(), {QStringLiteral("A.app")}, nullptr);
    QVERIFY(folder);
    // Between the check and the removal, the bundle is moved away and a link to outside takes its name.
    QVERIFY(QDir().rename(base() + QStringLiteral("/A.app"), base() + QStringLiteral("/Moved.app")));
    // From here the name A.app leads to outside(), while the object opened above still refers to
    // the folder now called Moved.app.
    QVERIFY(QFile::link(outside(), base() + QStringLiteral("/A.app")));
    const QStringList outsideBefore = itemsBelow(outside());

    // What is read is the folder that was opened.
    QCOMPARE(folder->readFile({QStringLiteral("Contents"), QStringLiteral("Info.plist")}, 100, nullptr), QByteArray("plist"));
    QString why;
    // Removal empties the opened folder first and then fails at its name, which no longer stands
    // for that folder. The result is therefore false although the contents are gone.
    QVERIFY(!folder->removeRecursively(&why));
    QVERIFY2(why.contains(QStringLiteral("replaced")), qPrintable(why));
    QCOMPARE(itemsBelow(outside()), outsideBefore);
    // The link that took the name must survive too, since it is not what was opened.
    QVERIFY(QFileInfo(base() + QStringLiteral("/A.app")).isSymLink());
    // Only the opened folder's own contents went; the moved folder itself is left, empty.
    QVERIFY(QFileInfo(base() + QStringLiteral("/Moved.app")).isDir());
    QCOMPARE(itemsBelow(base() + QStringLiteral("/Moved.app")), QStringList());
}

QTEST_GUILESS_MAIN(TestConfinedDirectory)
#include "tst_confineddirectory.moc"

void TestConfinedDirectory::bindMountIsNotEntered_data()
{
    // With opens true, the mount lies deeper than the opened folder, so open() succeeds and
    // reading and removing have to refuse. With false, the mount is at or above the opened folder
    // and open() itself refuses.
    QTest::addColumn<QString>("mountPoint"); // below base(); outside() is bind-mounted there
    QTest::addColumn<QString>("opened");     // the folder opened below base()
    QTest::addColumn<bool>("opens");
    QTest::newRow("a folder inside the bundle") << QStringLiteral("A.app/Contents/Deep") << QStringLiteral("A.app") << true;
    QTest::newRow("the bundle itself") << QStringLiteral("A.app") << QStringLiteral("A.app") << false;
    // Apps is not part of the init() tree; the test creates it. Once mounted, Apps/B.app exists
    // through outside(), so absence cannot be the cause of the refusal.
    QTest::newRow("a folder on the way") << QStringLiteral("Apps") << QStringLiteral("Apps/B.app") << false;
}

// A bind mount of a folder of the same file system has the same device number: the walk must still stop at it.
void TestConfinedDirectory::bindMountIsNotEntered()
{
    QFETCH(QString, mountPoint);
    QFETCH(QString, opened);
    QFETCH(bool, opens);
    const QString point = base() + QLatin1Char('/') + mountPoint;
    QVERIFY(QDir().mkpath(point));
    QString output;
    // Mounting usually needs privileges the test run may lack, so a failure here skips the row
    // instead of failing it.
    if (!runMount({QStringLiteral("mount"), QStringLiteral("--bind"), outside(), point}, &output))
        QSKIP(qPrintable(QStringLiteral("bind mounts are not permitted here (%1)").arg(output)));
    // Recorded only after a successful mount, and before the first check that can leave the
    // function, so cleanup() unmounts exactly what was mounted.
    m_mounts << point;
    const QStringList outsideBefore = itemsBelow(outside());
    // Guards the later comparison: an empty listing would equal another empty listing and prove
    // nothing.
    QVERIFY(outsideBefore.contains(QStringLiteral("secret")));

    QString why;
    std::optional<ConfinedDirectory> folder = ConfinedDirectory::open(base(), opened.split(QLatin1Char('/')), &why);
    QCOMPARE(bool(folder), opens);
    if (folder) {
        // The file is present at this path through the mount, so only stopping at the mount point
        // explains a failed read.
        QVERIFY(!folder->readFile({QStringLiteral("Contents"), QStringLiteral("Deep"), QStringLiteral("secret")}, 100, &why));
        QVERIFY(!folder->removeRecursively(&why));
    }
    // The text comes from the last call that failed: open() in the rows that do not open,
    // otherwise removeRecursively(), which was given the same string after the read.
    QVERIFY2(why.contains(QStringLiteral("mount point")), qPrintable(why));
    QCOMPARE(itemsBelow(outside()), outsideBefore);
}
