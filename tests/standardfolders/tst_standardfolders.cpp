/*
 * Checks where the standard folders lie, which of them a download goes to by its extension, and
 * which file names and folders a download is refused. Extension mapping, file names and the home
 * folder check run inside the test process. The check of the environment starts the same
 * executable again as a child, which prints its folders as text that the parent parses and
 * compares with a fixture in a temporary home. main() therefore has two modes, and the printing
 * one has to be chosen before the test framework sees the arguments.
 */
#include "platform/system/StandardFolders.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>

using platform::StandardFolders;

namespace {

// Run as "tst_standardfolders --print-folders": prints what this process locates, one "name=path" a line.
// The test starts itself that way with a fixture environment, since the folders come from the environment
// the process starts with.
const char *const kPrintFlag = "--print-folders";

// The child's half of runChild(). The keys printed here are the ones foldersFollowTheEnvironment()
// looks up, so both must change together. The empty extension gives the key "download.", with
// nothing after the dot.
int printFolders()
{
    // Being local, the stream flushes what it still buffers when the function returns, before the
    // process ends.
    QTextStream out(stdout);
    out << "pictures=" << StandardFolders::pictures() << '\n'
        << "movies=" << StandardFolders::movies() << '\n'
        << "music=" << StandardFolders::music() << '\n'
        << "documents=" << StandardFolders::documents() << '\n'
        << "applicationSupport=" << StandardFolders::applicationSupport() << '\n';
    for (const char *ext : {"png", "mov", "m4a", "pdf", ""})
        out << "download." << ext << '=' << StandardFolders::downloadFolderForExtension(QString::fromLatin1(ext)) << '\n';
    return 0;
}

// Returns what the child printed as a map from key to path. A child that does not start, takes
// over 30 seconds, crashes or exits with a code other than 0 gives an empty map, which the caller
// treats as failure.
QMap<QString, QString> runChild(const QProcessEnvironment &env)
{
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kPrintFlag)});
    if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {};
    QMap<QString, QString> values;
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // Only the first '=' separates, so a path may contain one itself: "music=/tmp/a=b" gives
        // the key "music" and the value "/tmp/a=b".
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        values.insert(line.left(eq), line.mid(eq + 1));
    }
    return values;
}

} // namespace

// Qt Test runs each test slot once for every row of the slot with the same name plus "_data". The
// column names there must match the QFETCH names, and the column types must match too.
class TestStandardFolders : public QObject {
    Q_OBJECT

private slots:
    void downloadFolder_data();
    void downloadFolder();
    void foldersFollowTheEnvironment_data();
    void foldersFollowTheEnvironment();
    void acceptableFileNames_data();
    void acceptableFileNames();
    void homeFolderIsNoDownloadFolder_data();
    void homeFolderIsNoDownloadFolder();
};

// Image -> Pictures, movie -> Movies, audio -> Music, anything else -> Documents.
void TestStandardFolders::downloadFolder_data()
{
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("folder");
    // Upper and lower case spellings stand side by side to show that case does not matter. The
    // empty and the unknown extension cover the fallback to documents.
    const struct {
        const char *ext, *folder;
    } rows[] = {
        {"png", "pictures"}, {"JPG", "pictures"}, {"jpg", "pictures"}, {"heic", "pictures"}, {"gif", "pictures"},
        {"mov", "movies"},   {"mp4", "movies"},   {"MP4", "movies"},   {"mp3", "music"},     {"m4a", "music"},
        {"wav", "music"},    {"pdf", "documents"}, {"epub", "documents"}, {"docx", "documents"}, {"", "documents"},
        {"unknownext", "documents"},
    };
    for (const auto &row : rows)
        QTest::addRow("%s", *row.ext ? row.ext : "(none)") << QString::fromLatin1(row.ext) << QString::fromLatin1(row.folder);
}

void TestStandardFolders::downloadFolder()
{
    QFETCH(QString, extension);
    QFETCH(QString, folder);
    // These are the folders of whoever runs the test, since nothing is replaced in the environment
    // here. If two of them coincided, say music and documents, the set below would have 3 entries
    // and the test would stop there.
    const QMap<QString, QString> folders{{"pictures", StandardFolders::pictures()},
                                         {"movies", StandardFolders::movies()},
                                         {"music", StandardFolders::music()},
                                         {"documents", StandardFolders::documents()}};
    QCOMPARE(QSet<QString>(folders.cbegin(), folders.cend()).size(), 4); // else the mapping would not show
    QCOMPARE(StandardFolders::downloadFolderForExtension(extension), folders.value(folder));
}

// The folders come from HOME, the XDG user directories of $XDG_CONFIG_HOME and $XDG_DATA_HOME; none is created.
void TestStandardFolders::foldersFollowTheEnvironment_data()
{
    QTest::addColumn<QString>("userDirs");     // user-dirs.dirs, "" for none
    QTest::addColumn<bool>("dataHome");        // XDG_DATA_HOME set
    QTest::addColumn<QStringList>("expected"); // pictures, movies, music, documents, applicationSupport; @ = the home
    QTest::newRow("defaults") << QString() << false
                              << QStringList{"@/Pictures", "@/Videos", "@/Music", "@/Documents", "@/.local/share"};
    // "$HOME" goes into the file as it stands, for the code under test to expand, while "@" is
    // replaced by the real path beforehand, which gives an absolute entry. The comment line and
    // the apostrophe in "Video's" test the parsing.
    QTest::newRow("user dirs") << QStringLiteral("# written by xdg-user-dirs-update\n"
                                                 "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                                                 "XDG_VIDEOS_DIR=\"$HOME/Video's\"\n"
                                                 "XDG_MUSIC_DIR=\"@/elsewhere/Muziek\"\n"
                                                 "XDG_DOCUMENTS_DIR=\"$HOME/Documenten\"\n")
                               << true << QStringList{"@/Bilder", "@/Video's", "@/elsewhere/Muziek", "@/Documenten", "@/data"};
    QTest::newRow("some user dirs") << QStringLiteral("XDG_VIDEOS_DIR=\"$HOME/Films\"\n") << false
                                    << QStringList{"@/Pictures", "@/Films", "@/Music", "@/Documents", "@/.local/share"};
}

void TestStandardFolders::foldersFollowTheEnvironment()
{
    QFETCH(QString, userDirs);
    QFETCH(bool, dataHome);
    QFETCH(QStringList, expected);
    QTemporaryDir temp;
    // Paths are compared as text below, so links in the temporary path are resolved first.
    const QString home = QDir(temp.path()).canonicalPath();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Variables of the tester's own session would otherwise reach the child: an inherited
    // XDG_DATA_HOME, for example, would break the "defaults" row. keys() returns a separate list,
    // so removing entries does not disturb the loop.
    for (const QString &name : env.keys()) {
        if (name.startsWith(QLatin1String("XDG_")))
            env.remove(name);
    }
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    if (dataHome)
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    // Without user directories not even the config folder is made, so those rows also cover an
    // XDG_CONFIG_HOME that does not exist.
    if (!userDirs.isEmpty()) {
        QVERIFY(QDir().mkpath(home + QStringLiteral("/config")));
        QFile file(home + QStringLiteral("/config/user-dirs.dirs"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QString(userDirs).replace(QLatin1Char('@'), home).toUtf8());
        file.close();
    }
    // Taken after the fixture is written, so that "config" is in both lists. Hidden entries count
    // because a created "@/.local/share" would show up only as ".local".
    const QStringList before = QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    const QMap<QString, QString> got = runChild(env);
    QVERIFY2(!got.isEmpty(), "the child did not run");
    QStringList want = expected;
    want.replaceInStrings(QStringLiteral("@"), home);
    QCOMPARE(got.value("pictures"), want[0]);
    QCOMPARE(got.value("movies"), want[1]);
    QCOMPARE(got.value("music"), want[2]);
    QCOMPARE(got.value("documents"), want[3]);
    QCOMPARE(got.value("applicationSupport"), want[4]);
    // The download folders must follow the same environment: with "$HOME/Films" as the videos
    // directory, "mov" has to lead to "@/Films". The empty extension shares the documents folder
    // with "pdf".
    QCOMPARE(got.value("download.png"), want[0]);
    QCOMPARE(got.value("download.mov"), want[1]);
    QCOMPARE(got.value("download.m4a"), want[2]);
    QCOMPARE(got.value("download.pdf"), want[3]);
    QCOMPARE(got.value("download."), want[3]);
    QCOMPARE(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before); // located, not created
}

// Names that a download may save: a leading dot (a hidden file of the folder) or a control character
// is refused.
void TestStandardFolders::acceptableFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("acceptable");
    const struct {
        const char *row;
        QString name;
        bool acceptable;
    } rows[] = {
        {"plain", QStringLiteral("Plan.pdf"), true},
        {"no extension", QStringLiteral("README"), true},
        {"inner dots", QStringLiteral("v1.2.tar.gz"), true},
        {"trailing dot", QStringLiteral("Notes."), true},
        {"spaces and accents", QStringLiteral("Caf\u00e9 #2.png"), true},
        {"empty", QString(), false},
        {"dot", QStringLiteral("."), false},
        {"dot dot", QStringLiteral(".."), false},
        {"hidden file", QStringLiteral(".bashrc"), false},
        {"hidden with extension", QStringLiteral(".profile.pdf"), false},
        {"slash", QStringLiteral("a/b.pdf"), false},
        {"NUL", QStringLiteral("a") + QChar(0) + QStringLiteral(".pdf"), false},
        {"line feed", QStringLiteral("a\n.pdf"), false},
        {"tab", QStringLiteral("a\tb.pdf"), false},
        {"escape", QStringLiteral("\x1b[2J.pdf"), false},
        {"delete", QStringLiteral("a\x7f.pdf"), false},
        {"C1 control", QStringLiteral("a\u0085.pdf"), false},
        {"right-to-left override", QStringLiteral("invoice\u202Egpj.exe.pdf"), false},
        {"left-to-right isolate", QStringLiteral("a\u2066b.pdf"), false},
        {"right-to-left mark", QStringLiteral("a\u200Fb.pdf"), false},
        {"arabic letter mark", QStringLiteral("a\u061Cb.pdf"), false},
        {"zero-width space", QStringLiteral("a\u200Bb.pdf"), false},
        {"zero-width joiner", QStringLiteral("a\u200Db.pdf"), false},
        {"word joiner", QStringLiteral("a\u2060b.pdf"), false},
        {"byte-order mark first", QStringLiteral("\uFEFFreport.pdf"), false},
        {"soft hyphen", QStringLiteral("re\u00ADport.pdf"), false},
        {"tag character beyond the BMP", QStringLiteral("a") + QString::fromUcs4(U"\U000E0041") + QStringLiteral(".pdf"), false},
        {"lone high surrogate", QStringLiteral("a") + QChar(0xD83D) + QStringLiteral(".pdf"), false},
        {"lone low surrogate", QStringLiteral("a") + QChar(0xDE00) + QStringLiteral(".pdf"), false},
        {"emoji beyond the BMP", QStringLiteral("Plan ") + QString::fromUcs4(U"\U0001F4C4") + QStringLiteral(".pdf"), true},
        {"right-to-left letters", QStringLiteral("\u05E9\u05DC\u05D5\u05DD.pdf"), true},
    };
    // The emoji U+1F4C4 is stored as the pair D83D DCC4 and must pass, while D83D alone must not.
    // The tag character is a valid pair as well, yet refused, so a check has to look at whole code
    // points and not at single UTF-16 units.
    for (const auto &row : rows)
        QTest::newRow(row.row) << row.name << row.acceptable;
}

void TestStandardFolders::acceptableFileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, acceptable);
    QCOMPARE(StandardFolders::isAcceptableFileName(name), acceptable);
    // downloadPath() reports a refusal as an empty path. It also does so when the folder is the
    // home folder, so the accepted rows need a documents folder other than the home.
    QCOMPARE(StandardFolders::downloadPath(QStringLiteral("pdf"), name).isEmpty(), !acceptable);
}

// A user folder that the XDG user directories map to the home folder itself (it was removed) is no
// download folder, whatever the spelling or a link leading there.
void TestStandardFolders::homeFolderIsNoDownloadFolder_data()
{
    QTest::addColumn<QString>("documentsDir"); // XDG_DOCUMENTS_DIR; @ = the home
    QTest::addColumn<bool>("isHome");
    QTest::newRow("own folder") << "$HOME/Documents" << false;
    // Leads to a sibling of the home, outside it but still within the temporary folder.
    QTest::newRow("folder elsewhere") << "@/../elsewhere" << false;
    QTest::newRow("$HOME/") << "$HOME/" << true;
    QTest::newRow("$HOME") << "$HOME" << true;
    QTest::newRow("$HOME/.") << "$HOME/." << true;
    QTest::newRow("absolute home") << "@" << true;
    QTest::newRow("link to the home") << "$HOME/link" << true;
    QTest::newRow("through a folder and back") << "$HOME/Documents/.." << true;
}

void TestStandardFolders::homeFolderIsNoDownloadFolder()
{
    QFETCH(QString, documentsDir);
    QFETCH(bool, isHome);
    QTemporaryDir temp;
    // The home lies one level below the temporary folder to leave room for "elsewhere" beside it.
    const QString home = QDir(temp.path()).canonicalPath() + QStringLiteral("/home");
    QVERIFY(QDir().mkpath(home + QStringLiteral("/Documents")));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/config")));
    QVERIFY(QDir().mkpath(temp.path() + QStringLiteral("/elsewhere")));
    // The link sits inside the home and points back to it, so its path differs from the home's
    // although both are the same folder.
    QVERIFY(QFile::link(home, home + QStringLiteral("/link")));
    QFile file(home + QStringLiteral("/config/user-dirs.dirs"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("XDG_DOCUMENTS_DIR=\"" + QString(documentsDir).replace(QLatin1Char('@'), home).toUtf8() + "\"\n");
    file.close();
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    // A failing QCOMPARE or QVERIFY returns from the function at once, and the guard puts the
    // variables back in that case too. Declared after the temporary folder, it also runs before
    // that folder is deleted.
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    // No child is started here: the variables change within the running process, and with every
    // row. The rows can pass only if documents() looks them up anew instead of keeping the result
    // of an earlier call.
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/config")));

    const QString documents = StandardFolders::documents();
    QCOMPARE(StandardFolders::isHomeFolder(documents), isHome);
    const QString path = StandardFolders::downloadPath(QStringLiteral("pdf"), QStringLiteral("x.pdf"));
    // The file name is acceptable in every row, so an empty path can only be due to the folder.
    QCOMPARE(path.isEmpty(), isHome);
    if (!isHome)
        QCOMPARE(path, documents + QStringLiteral("/x.pdf"));
}

int main(int argc, char **argv)
{
    // Checked before qExec(), which would try to read the flag as an option of its own. Any other
    // arguments go on to the test framework.
    if (argc == 2 && std::strcmp(argv[1], kPrintFlag) == 0) {
        QCoreApplication app(argc, argv);
        return printFolders();
    }
    QCoreApplication app(argc, argv);
    TestStandardFolders test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_standardfolders.moc"
