/*
 * Runs the media helper against a temporary home folder, so that what it finds and deletes are
 * fixtures and not the user's own files. The setup points HOME and XDG_CONFIG_HOME there and
 * creates the four standard folders before any lookup. Most tests then hand the helper a name or
 * URL, and check its answer against those folders and the file system itself. The status texts
 * depend on the process-wide default locale instead, which is set back after every test row.
 */
#include "Helpers/QVMediaHelper.h"

#include "platform/system/Workspace.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Gives true only if all five bytes of "saved" were accepted; a failed write returns -1. The
// parent folder must exist, as opening a file does not create it.
bool writeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("saved") == 5;
}

} // namespace

class TestMediaHelper : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Built before initTestCase changes HOME and used by every row, so the tests hold only if the
    // helper looks up the folders at each call and does not keep them from its construction.
    QVMediaHelper m_helper;
    // The data rows name a folder by its key here. A misspelt key would give an empty path, not an
    // error.
    QMap<QString, QString> m_folders; // pictures, movies, music, documents

private slots:
    void initTestCase();
    void cleanup();
    void statusTextAndBusyTransition_data();
    void statusTextAndBusyTransition();
    void folderPerExtension_data();
    void folderPerExtension();
    void directoryForUrl_data();
    void directoryForUrl();
    void existsAndDelete_data();
    void existsAndDelete();
    void folderAtThePathIsKept();
    void namesOfTheFolderItself_data();
    void namesOfTheFolderItself();
    void linkRemovedNotItsTarget();
    void refusedNamesAndHomeFolder_data();
    void refusedNamesAndHomeFolder();
    void openItemDoesNothing();
};

// The user's standard folders are those of a fixture home (the XDG defaults below it).
void TestMediaHelper::initTestCase()
{
    // Checked first, since an invalid temporary folder would leave the paths below without their
    // base.
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // The user-dirs.dirs file is looked up here; an inherited value would bring in the real user's
    // folder settings.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + "/.config"));
    // The movies folder is called Videos on disk, which is its XDG default name.
    m_folders = {{"pictures", m_home.path() + "/Pictures"},
                 {"movies", m_home.path() + "/Videos"},
                 {"music", m_home.path() + "/Music"},
                 {"documents", m_home.path() + "/Documents"}};
    // The files are written straight into these folders, so they have to be there first.
    for (const QString &folder : std::as_const(m_folders))
        QVERIFY(QDir().mkpath(folder));
}

// The default locale belongs to the process, so a Dutch row would otherwise carry over into later
// tests.
void TestMediaHelper::cleanup()
{
    QLocale::setDefault(QLocale::c());
}

void TestMediaHelper::statusTextAndBusyTransition_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("status");
    QTest::addColumn<QString>("text");
    // The status an item gets once its action has begun: 2 becomes 5, 3 becomes 4, and any other
    // value becomes 1.
    QTest::addColumn<qint64>("busy");
    QTest::addColumn<QString>("busyText");
    const QString unknown = QStringLiteral("Unknown"); // never localised
    // The text names the action on offer, not the state, so an installed item reads "Uninstall".
    QTest::newRow("en installed") << "en" << qint64(2) << "Uninstall" << qint64(5) << "Removing…";
    QTest::newRow("en available") << "en" << qint64(3) << "Install" << qint64(4) << "Installing…";
    // An item already busy has no further busy status: it gives 1, whose text is the unknown one.
    QTest::newRow("en installing") << "en" << qint64(4) << "Installing…" << qint64(1) << unknown;
    QTest::newRow("en removing") << "en" << qint64(5) << "Removing…" << qint64(1) << unknown;
    QTest::newRow("en 0") << "en" << qint64(0) << unknown << qint64(1) << unknown;
    QTest::newRow("en 1") << "en" << qint64(1) << unknown << qint64(1) << unknown;
    QTest::newRow("en 6") << "en" << qint64(6) << unknown << qint64(1) << unknown;
    QTest::newRow("en -1") << "en" << qint64(-1) << unknown << qint64(1) << unknown;
    // The value is 4294967299. Cut down to 32 bits it would be 3 and read "Install", so this row
    // fails if the status is narrowed on the way.
    QTest::newRow("en beyond 32 bits") << "en" << (qint64(1) << 32 | 3) << unknown << qint64(1) << unknown;
    QTest::newRow("nl installed") << "nl" << qint64(2) << "Verwijderen" << qint64(5) << "Bezig met verwijderen…";
    QTest::newRow("nl available") << "nl" << qint64(3) << "Installeren" << qint64(4) << "Bezig met installeren…";
    QTest::newRow("nl 0") << "nl" << qint64(0) << unknown << qint64(1) << unknown;
}

void TestMediaHelper::statusTextAndBusyTransition()
{
    QFETCH(QString, language);
    QFETCH(qint64, status);
    QFETCH(QString, text);
    QFETCH(qint64, busy);
    QFETCH(QString, busyText);
    // Set before the calls because the texts follow the default locale; any language but "nl"
    // means English here.
    QLocale::setDefault(QLocale(language == "nl" ? QLocale::Dutch : QLocale::English));
    QCOMPARE(m_helper.getMediaStatusText(status), text);
    QCOMPARE(m_helper.setItemBusy(status), busy);
    // Feeds the busy status back in, as a caller would to show progress.
    QCOMPARE(m_helper.getMediaStatusText(m_helper.setItemBusy(status)), busyText);
}

void TestMediaHelper::folderPerExtension_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("folder");
    // Differs from fileName only where the name has a folder part, which is dropped.
    QTest::addColumn<QString>("savedAs");
    QTest::newRow("png") << "Photo.png" << "pictures" << "Photo.png";
    // The extension is matched regardless of case, but the name on disk keeps its own.
    QTest::newRow("jpg upper case") << "Photo.JPG" << "pictures" << "Photo.JPG";
    QTest::newRow("mov") << "Clip.mov" << "movies" << "Clip.mov";
    QTest::newRow("mp4") << "Clip.mp4" << "movies" << "Clip.mp4";
    QTest::newRow("mp3") << "Song.mp3" << "music" << "Song.mp3";
    QTest::newRow("m4a") << "Song.m4a" << "music" << "Song.m4a";
    QTest::newRow("pdf") << "Year_Plan_2020.pdf" << "documents" << "Year_Plan_2020.pdf";
    QTest::newRow("docx") << "Letter.docx" << "documents" << "Letter.docx";
    QTest::newRow("unknown extension") << "Data.qvx" << "documents" << "Data.qvx";
    // The dot at the end leaves an empty extension, and the dot stays in the saved name.
    QTest::newRow("no extension") << "Year_Plan_2020." << "documents" << "Year_Plan_2020.";
    QTest::newRow("no dot") << "README" << "documents" << "README";
    // Only "zip" is looked at, so the inner ".png" does not send the file to the pictures.
    QTest::newRow("last extension counts") << "archive.png.zip" << "documents" << "archive.png.zip";
    QTest::newRow("folder part left out") << "a/b.mp3" << "music" << "b.mp3";
    QTest::newRow("letters outside ASCII") << "Caf\u00e9_men\u00fc.png" << "pictures" << "Caf\u00e9_men\u00fc.png";
    // Read as a URL, this name would be cut at '#' or '?'. It has to be taken as plain text.
    QTest::newRow("characters a URL escapes") << "100% #1?.pdf" << "documents" << "100% #1?.pdf";
    // Decoding %20 would turn this into "a b.mp4" and miss the saved file.
    QTest::newRow("escape-like text kept") << "a%20b.mp4" << "movies" << "a%20b.mp4";
}

void TestMediaHelper::folderPerExtension()
{
    QFETCH(QString, fileName);
    QFETCH(QString, folder);
    QFETCH(QString, savedAs);
    // Two URLs are compared, so a slash at the end of one of them would count as a difference.
    QCOMPARE(m_helper.directoryForType(fileName), QUrl::fromLocalFile(m_folders.value(folder)));
    const QString path = m_folders.value(folder) + '/' + savedAs;
    QCOMPARE(m_helper.formatItemPath(fileName), path);
    // The same name finds the file that a download saved there.
    QVERIFY(!m_helper.itemExists(fileName));
    QVERIFY(writeFile(path));
    QVERIFY(m_helper.itemExists(fileName));
    // Removed by the test itself, so that the name is absent again for whatever runs next.
    QVERIFY(QFile::remove(path));
}

void TestMediaHelper::directoryForUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("folder");
    // The extension has to come from the path alone; with the query included it would be
    // "jpg?size=2".
    QTest::newRow("image URL with query") << "https://files.example.com/a/photo.jpg?size=2" << "pictures";
    QTest::newRow("movie URL") << "https://files.example.com/clip.mov" << "movies";
    QTest::newRow("audio file URL") << "file:///tmp/song.mp3" << "music";
    QTest::newRow("escaped extension") << "https://files.example.com/My%20Song.m4a" << "music";
    // Without an extension the folder is documents, just as for plain file names, and an empty URL
    // gives the same.
    QTest::newRow("no extension") << "https://files.example.com/download" << "documents";
    QTest::newRow("empty URL") << "" << "documents";
}

void TestMediaHelper::directoryForUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, folder);
    QCOMPARE(m_helper.directoryForType(QUrl(url)), QUrl::fromLocalFile(m_folders.value(folder)));
}

void TestMediaHelper::existsAndDelete_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("folder");
    QTest::newRow("document") << "Plan.pdf" << "documents";
    QTest::newRow("picture") << "Caf\u00e9 #2.png" << "pictures";
    QTest::newRow("no extension") << "Notes." << "documents";
}

// A saved file is found and deleted; a second deletion, of a missing file, gives false.
void TestMediaHelper::existsAndDelete()
{
    QFETCH(QString, fileName);
    QFETCH(QString, folder);
    const QString path = m_folders.value(folder) + '/' + fileName;
    QVERIFY(!m_helper.itemExists(fileName));
    // Deleting before the file exists must report false, not success for having nothing to do.
    QVERIFY(!m_helper.deleteItem(fileName));
    QVERIFY(writeFile(path));
    QVERIFY(m_helper.itemExists(fileName));
    QVERIFY(m_helper.deleteItem(fileName));
    // Asks the file system directly, so that the helper's own answer is not the only evidence.
    QVERIFY(!QFile::exists(path));
    QVERIFY(!m_helper.itemExists(fileName));
    QVERIFY(!m_helper.deleteItem(fileName));
}

// A folder at the path counts as there, but deleting a document never removes a folder tree.
void TestMediaHelper::folderAtThePathIsKept()
{
    const QString path = m_folders.value("documents") + "/Projects.pdf";
    // Creates "Projects.pdf" as a folder together with its subfolder, so the path has the look of
    // a document but is a tree with content.
    QVERIFY(QDir().mkpath(path + "/inside"));
    QVERIFY(writeFile(path + "/inside/work.txt"));
    QVERIFY(m_helper.itemExists("Projects.pdf"));
    QVERIFY(!m_helper.deleteItem("Projects.pdf"));
    QVERIFY(QFile::exists(path + "/inside/work.txt"));
    // The helper refuses to remove the folder, so the test clears it away.
    QVERIFY(QDir(path).removeRecursively());
}

// Names whose last component is empty, "." or ".." would stand for a user folder itself.
void TestMediaHelper::namesOfTheFolderItself_data()
{
    // The folder parts before the last slash are dropped, so "a/.." comes down to ".." and "/" to
    // an empty name.
    QTest::addColumn<QString>("fileName");
    QTest::newRow("empty") << "";
    QTest::newRow("dot") << ".";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("folder part and dot") << "a/.";
    QTest::newRow("folder part and dot dot") << "a/..";
    QTest::newRow("root") << "/";
}

void TestMediaHelper::namesOfTheFolderItself()
{
    QFETCH(QString, fileName);
    // These names have no media extension and so lead to the documents folder; this file would be
    // lost if that folder were deleted.
    QVERIFY(writeFile(m_folders.value("documents") + "/keep.txt"));
    QVERIFY(!m_helper.itemExists(fileName));
    QVERIFY(!m_helper.deleteItem(fileName));
    QVERIFY(QFile::exists(m_folders.value("documents") + "/keep.txt"));
    // From the documents folder, ".." is the home folder, so that has to survive too.
    QVERIFY(QFileInfo(m_home.path()).isDir());
}

void TestMediaHelper::linkRemovedNotItsTarget()
{
    // Lies outside the documents folder, so the helper can reach it only through the link.
    const QString target = m_home.path() + "/target.pdf";
    QVERIFY(writeFile(target));
    QVERIFY(QFile::link(target, m_folders.value("documents") + "/Linked.pdf"));
    QVERIFY(m_helper.itemExists("Linked.pdf"));
    QVERIFY(m_helper.deleteItem("Linked.pdf"));
    QVERIFY(!m_helper.itemExists("Linked.pdf"));
    // Deletion must act on the link itself; following it would remove a file elsewhere.
    QVERIFY(QFile::exists(target));
}

// Names no download saves, and a user folder that the desktop maps to the home folder itself (it was
// removed): the helper neither finds nor deletes the user's own files there.
void TestMediaHelper::refusedNamesAndHomeFolder_data()
{
    QTest::addColumn<QString>("fileName");
    // The file is really there, so a false from the helper means the name was refused and not that
    // nothing was found.
    QTest::addColumn<QString>("existing"); // the file that stands where the name would lead, relative to HOME
    QTest::addColumn<bool>("documentsAtHome");
    QTest::newRow("dot file") << ".bashrc" << "Documents/.bashrc" << false;
    QTest::newRow("dot file with a folder part") << "x/.profile" << "Documents/.profile" << false;
    QTest::newRow("control character") << "a\tb.pdf" << "Documents/a\tb.pdf" << false;
    // The name is an ordinary one. It is refused only because the documents folder is the home
    // folder itself.
    QTest::newRow("Documents at home") << "notes.txt" << "notes.txt" << true;
    QTest::newRow("dot file, Documents at home") << ".bashrc" << ".bashrc" << true;
}

void TestMediaHelper::refusedNamesAndHomeFolder()
{
    QFETCH(QString, fileName);
    QFETCH(QString, existing);
    QFETCH(bool, documentsAtHome);
    const QString userDirs = m_home.path() + "/.config/user-dirs.dirs";
    // The file is closed at the end of this block, so the mapping is on disk before the helper
    // asks for the folder.
    if (documentsAtHome) {
        QVERIFY(QDir().mkpath(m_home.path() + "/.config"));
        QFile f(userDirs);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
    }
    // Runs on an early return from a failed check as well; a mapping left behind would send later
    // tests' documents to the home folder. Where no mapping was written there is nothing to
    // remove.
    const auto restore = qScopeGuard([&] { QFile::remove(userDirs); });
    const QString path = m_home.path() + '/' + existing;
    QVERIFY(writeFile(path));
    // An empty path is how the helper refuses a name, so a caller must test for it before using
    // the result.
    QCOMPARE(m_helper.formatItemPath(fileName), QString());
    QVERIFY(!m_helper.itemExists(fileName));
    QVERIFY(!m_helper.deleteItem(fileName));
    QVERIFY(QFile::exists(path));
    QVERIFY(QFile::remove(path));
}

void TestMediaHelper::openItemDoesNothing()
{
    QStringList opened;
    // Stands in for starting a program: it notes the arguments and reports success, so nothing
    // opens on the desktop.
    platform::Workspace::setLauncher([&](const QString &, const QStringList &arguments) {
        opened += arguments;
        return true;
    });
    const QString path = m_folders.value("documents") + "/Open.pdf";
    QVERIFY(writeFile(path));
    m_helper.openItem("Open.pdf");
    // Put back before the checks, because the launcher refers to the local list and a failed check
    // would leave the function at once.
    platform::Workspace::setLauncher({});
    QVERIFY(opened.isEmpty());
    // The file is really there, so the empty list is not due to a missing item.
    QVERIFY(QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestMediaHelper)
#include "tst_mediahelper.moc"
