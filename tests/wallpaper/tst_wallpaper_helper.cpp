// The desktop picture setter against the stand-in server: the folder it keeps, the picture it downloads
// without the API's headers, the copy of the previous picture, the commands it runs through the shell (the
// program's osascript records them, or applies them on a GNOME desktop with its settings in a key file),
// and its one error result.

#include "WallpaperTestEnvironment.h"

#include "Entities/Wallpaper/QVWallpaper.h"
#include "Helpers/QVDesktopWallpaperHelper.h"
#include "platform/foundation/Log.h"
#include "platform/system/DesktopBackground.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>
#include <future>
#include <optional>
#include <set>

using namespace wallpapertest;
using devserver::Fault;

namespace {

// Runs the setter on a worker thread for a table of cases and for single scenarios, then judges it
// by what it leaves behind: the folder's entries, the recorded statements, the server's request
// log, the captured log lines and GNOME's picture setting. A test builds a record with
// wallpaper(), hands it to change() and reads the result as an optional error text, where no value
// means success. The tests share one environment with its server, folder and settings, so init()
// has to bring these back to a known state before a test or data row starts.
enum class Current { None, File, Folder, Missing, Pipe };

// One case of the change() test: what is set up before the change, and what has to be found after
// it.
struct ChangeRow {
    const char *name;
    // Tested through its first character and then handed to qputenv, so a row without a desktop
    // needs "" here and not a null pointer.
    const char *desktop;           // XDG_CURRENT_DESKTOP; empty: none known
    Current current;               // the desktop's picture before the change (GNOME only)
    // A JSON value and not a string, so that a row can also give a number, or Undefined for a
    // record that has no "name" key.
    QJsonValue wallpaperName;
    QString file;                  // served file below files/; empty: no "url"
    std::optional<Fault> fault;
    bool failsWithError;
    // A row that names a desktop and expects success must list an entry here: the check of the
    // picture setting takes front() of this list.
    QStringList folderAfter;       // the folder's entries after the change
    // The rows expect 2 where the desktop has a current picture that is not a folder, even one
    // that is gone or a pipe, and otherwise 1. A change that fails still expects its one run.
    int commandRuns;               // times the three statements were run
};

// Undefined leaves the key out altogether, which is a different case from an empty string: "no
// name" and "an empty name" are separate rows.
std::shared_ptr<QVWallpaper> wallpaper(const QJsonValue &name, const QJsonValue &url)
{
    QJsonObject item{{QStringLiteral("id"), 7}};
    if (!name.isUndefined())
        item.insert(QStringLiteral("name"), name);
    if (!url.isUndefined())
        item.insert(QStringLiteral("url"), url);
    return QVWallpaper::initWithDictionary(item);
}

const QString kGnome = QStringLiteral("org.gnome.desktop.background");

} // namespace

// Lets Qt Test carry a ChangeRow from addColumn to QFETCH. The macro has to stand outside any
// namespace, hence its place after the unnamed one.
Q_DECLARE_METATYPE(ChangeRow)

class TestWallpaperHelper : public QObject {
    Q_OBJECT

    Environment m_env;

    // Runs the change on a thread of its own, as the grid does, while this thread serves the main queue.
    std::optional<QString> change(QVDesktopWallpaperHelper &helper, const std::shared_ptr<QVWallpaper> &item)
    {
        // launch::async forces a real thread; the default policy could defer the call until get()
        // and run it on this thread, where the setter refuses to work. The record is captured by
        // value and stays alive with the thread, while helper is a reference and must outlive the
        // call.
        std::future<std::optional<QString>> done =
            std::async(std::launch::async, [&helper, item] { return helper.setDesktopWallpaper(item); });
        // Polls with a zero timeout so that qWaitFor can process events in between; blocking in
        // get() would stop this thread's event loop while the change may be waiting on it. A
        // timeout ends the process, because simply returning would block in the destructor of the
        // std::async future until the thread ends.
        if (!QTest::qWaitFor([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                             60000))
            qFatal("the change did not end");
        return done.get();
    }

    QString fileUrl(const QString &relative) const { return m_env.server.fileUrl(relative).toString(); }

private slots:
    // The process id keeps the keychain service of two runs at the same time apart. If this fails,
    // Qt Test runs none of the test functions.
    void initTestCase()
    {
        const QString error =
            m_env.setUp(QStringLiteral("com.quorvane.test.wallpaperhelper.%1").arg(QCoreApplication::applicationPid()));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Runs before each test function and also before each data row, so rows of one table do not
    // see each other's requests, files or settings.
    void init()
    {
        m_env.server.clearFaults();
        m_env.server.clearRequests();
        m_env.clearRecord();
        QDir(m_env.wallpaperFolder()).removeRecursively();
        // The key file holds the GSettings values; without its removal, the picture-uri of one
        // GNOME row would still be set in the next.
        QFile::remove(m_env.root.path() + QStringLiteral("/config/glib-2.0/settings/keyfile"));
        // change() sets the variable only for rows that name a desktop, so the rows with "" depend
        // on its being unset here.
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    void cleanupTestCase() { m_env.tearDown(); }

    // The default path has to lie inside the temporary root, because later tests let the helper
    // replace whatever stands at it.
    void folderPath()
    {
        QVDesktopWallpaperHelper helper;
        QCOMPARE(helper.wallpaperFolderPath(), m_env.wallpaperFolder());
    }

    void change_data()
    {
        QTest::addColumn<ChangeRow>("row");
        const QString dunes = QStringLiteral("wallpapers/dunes.png");
        const Fault missing = Fault::statusCode(QStringLiteral("files/wallpapers/dunes.png"), 404);
        const Fault dropped = Fault::dropConnection(QStringLiteral("files/wallpapers/dunes.png"));
        // The expected file name is the part after the last slash: "../../../escape/Dunes.png" is
        // saved as "Dunes.png", while "dunes/" leaves nothing and "a/.." leaves "..", so these two
        // expect an error. Names that begin with a dot or hold a control or invisible formatting
        // character are refused, not cleaned up. Spaces, quotes and "$(id)" are legal and must
        // arrive in the file name unchanged.
        const std::vector<ChangeRow> rows{
            {"no desktop known", "", Current::None, QStringLiteral("Dunes.png"), dunes, {}, false, {"Dunes.png"}, 1},
            {"a file as the picture", "GNOME", Current::File, QStringLiteral("Dunes.png"), dunes, {}, false, {"Dunes.png"}, 2},
            {"a folder as the picture", "GNOME", Current::Folder, QStringLiteral("Dunes.png"), dunes, {}, false, {"Dunes.png"}, 1},
            {"a picture that is gone", "GNOME", Current::Missing, QStringLiteral("Dunes.png"), dunes, {}, false, {"Dunes.png"}, 2},
            {"a pipe as the picture", "GNOME", Current::Pipe, QStringLiteral("Dunes.png"), dunes, {}, false, {"Dunes.png"}, 2},
            {"a name without extension", "", Current::None, QStringLiteral("Dunes"), dunes, {}, false, {"Dunes"}, 1},
            {"a name climbing out", "", Current::None, QStringLiteral("../../../escape/Dunes.png"), dunes, {}, false, {"Dunes.png"}, 1},
            {"a name with spaces and quotes", "GNOME", Current::File, QStringLiteral("It's a \"dune\" $(id).png"), dunes, {}, false,
             {"It's a \"dune\" $(id).png"}, 2},
            {"a name ending in a slash", "", Current::None, QStringLiteral("dunes/"), dunes, {}, true, {}, 1},
            {"an empty name", "", Current::None, QStringLiteral(""), dunes, {}, true, {}, 1},
            {"name .", "", Current::None, QStringLiteral("."), dunes, {}, true, {}, 1},
            {"name ..", "", Current::None, QStringLiteral("a/.."), dunes, {}, true, {}, 1},
            {"a hidden name", "", Current::None, QStringLiteral(".profile"), dunes, {}, true, {}, 1},
            {"a control character", "", Current::None, QStringLiteral("Dunes\n.png"), dunes, {}, true, {}, 1},
            {"a right-to-left override", "", Current::None, QStringLiteral("Dunes\u202Egnp.exe"), dunes, {}, true, {}, 1},
            {"a zero-width space", "", Current::None, QStringLiteral("Du\u200Bnes.png"), dunes, {}, true, {}, 1},
            {"no name", "", Current::None, QJsonValue(QJsonValue::Undefined), dunes, {}, true, {}, 1},
            {"a number as name", "", Current::None, QJsonValue(12), dunes, {}, true, {}, 1},
            {"no URL", "", Current::None, QStringLiteral("Dunes.png"), QString(), {}, true, {}, 1},
            {"the picture is not there", "", Current::None, QStringLiteral("Dunes.png"), dunes, missing, true, {}, 1},
            {"the connection drops", "", Current::None, QStringLiteral("Dunes.png"), dunes, dropped, true, {}, 1},
        };
        for (const ChangeRow &row : rows)
            QTest::newRow(row.name) << row;
    }

    // Qt Test runs this slot once for each row of change_data(). The overload with two parameters
    // stands outside the slots section, so it is a plain helper and not a test.
    void change()
    {
        QFETCH(ChangeRow, row);
        if (row.fault)
            m_env.server.addFault(*row.fault);
        if (*row.desktop)
            qputenv("XDG_CURRENT_DESKTOP", row.desktop);
        // Lies in the root and not in the wallpaper folder, which the change empties; the last
        // check relies on this file surviving.
        const QString previous = m_env.root.path() + QStringLiteral("/previous.png");
        QFile file(previous);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the previous picture");
        file.close();
        switch (row.current) {
        case Current::None: break;
        case Current::File:
            QVERIFY(gsettingsSet(kGnome, QStringLiteral("picture-uri"), QStringLiteral("'%1'").arg(QUrl::fromLocalFile(previous).toString())));
            break;
        case Current::Folder:
            QVERIFY(gsettingsSet(kGnome, QStringLiteral("picture-uri"), QStringLiteral("'%1'").arg(QUrl::fromLocalFile(m_env.root.path()).toString())));
            break;
        case Current::Missing:
            QVERIFY(gsettingsSet(kGnome, QStringLiteral("picture-uri"), QStringLiteral("'file:///nonexistent/gone.png'")));
            break;
        case Current::Pipe: {
            // Nobody ever writes to it: a copy would wait for ever.
            const QString pipe = m_env.root.path() + QStringLiteral("/pipe.png");
            // init() does not remove the pipe, and mkfifo fails when the path already exists.
            QFile::remove(pipe);
            QCOMPARE(run(QStringLiteral("mkfifo"), {pipe}).exitCode, 0);
            QVERIFY(gsettingsSet(kGnome, QStringLiteral("picture-uri"), QStringLiteral("'%1'").arg(QUrl::fromLocalFile(pipe).toString())));
            break;
        }
        }
        // Something of an earlier change in the folder goes.
        QVERIFY(QDir().mkpath(m_env.wallpaperFolder()));
        // No row lists Earlier.png in folderAfter, so a change that ends in an error must have
        // emptied the folder too.
        QFile old(m_env.wallpaperFolder() + QStringLiteral("/Earlier.png"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.close();

        platform::LogCapture log;
        QVDesktopWallpaperHelper helper;
        const QJsonValue url = row.file.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(fileUrl(row.file));
        const std::optional<QString> error = change(helper, wallpaper(row.wallpaperName, url));

        QCOMPARE(error.has_value(), row.failsWithError);
        QCOMPARE(m_env.folderEntries(), row.folderAfter);
        if (!row.folderAfter.isEmpty()) {
            QFile saved(m_env.wallpaperFolder() + QLatin1Char('/') + row.folderAfter.front());
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), Environment::servedFile(row.file));
        }
        // With commandRuns 2 the record must hold six lines: folder, rotation, interval, and the
        // same three again. The lists are compared whole, so a missing, extra or reordered
        // statement fails the row.
        QStringList statements;
        for (int i = 0; i < row.commandRuns; ++i)
            statements += kStatements;
        QCOMPARE(m_env.recorded(), statements);
        QCOMPARE(QFileInfo::exists(m_env.root.path() + QStringLiteral("/escape")), false);
        // Only the picture that is gone leaves a line, since isUrlDirectory() finds nothing at its
        // path. A file, a folder and a pipe all exist and are told apart without an error.
        QCOMPARE(log.linesStartingWith(QStringLiteral("Error: isUrlDirectory")).size(),
                 row.current == Current::Missing ? 1 : 0);
        QCOMPARE(log.linesStartingWith(QStringLiteral("Error: recreateWallpaperFolder")).size(), 0);

        // On a desktop that is known, its picture is now the one in the folder.
        if (*row.desktop && !row.failsWithError) {
            // Compared in encoded form, where the space in "Quorvane Wallpapers" is %20.
            // parseVariantString() first takes off the quotes that gsettings prints around the
            // value.
            const QString expected = QUrl::fromLocalFile(m_env.wallpaperFolder() + QLatin1Char('/') + row.folderAfter.front())
                                         .toString(QUrl::FullyEncoded);
            QCOMPARE(platform::DesktopBackground::parseVariantString(gsettingsGet(kGnome, QStringLiteral("picture-uri"))),
                     std::optional(expected));
        }
        // The previous picture itself stays where it was.
        QVERIFY(QFileInfo::exists(previous));
    }

    // Only http and https URLs are fetched; a local file or another scheme is never copied into the folder.
    void onlyWebUrlsAreDownloaded_data()
    {
        QTest::addColumn<QString>("url"); // @ = a readable local file
        QTest::newRow("file URL") << "@";
        QTest::newRow("file URL of a system file") << "file:///etc/passwd";
        QTest::newRow("file URL with a host") << "file://localhost/etc/passwd";
        QTest::newRow("upper-case scheme") << "FILE:///etc/passwd";
        QTest::newRow("data URL") << "data:image/png;base64,iVBORw0KGgo=";
        QTest::newRow("ftp") << "ftp://127.0.0.1/dunes.png";
        QTest::newRow("resource") << "qrc:/bundle/Resources/icon.svg";
    }
    void onlyWebUrlsAreDownloaded()
    {
        QFETCH(QString, url);
        // The file exists and can be read, so a missing source cannot be the reason for the error.
        // Leaving the block closes the file, which puts its content on disk before the change
        // starts.
        if (url == QLatin1String("@")) {
            const QString local = m_env.root.path() + QStringLiteral("/secret.png");
            QFile file(local);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not to be copied");
            url = QUrl::fromLocalFile(local).toString();
        }
        QVDesktopWallpaperHelper helper;
        const std::optional<QString> error = change(helper, wallpaper(QStringLiteral("Dunes.png"), url));
        QVERIFY(error.has_value());
        // None of the listed URLs contains "http", so the word has to come from the message
        // itself. That tells this refusal from another failure.
        QVERIFY2(error->contains(QStringLiteral("http")), qPrintable(*error));
        QCOMPARE(m_env.folderEntries(), QStringList());
    }

    // The picture is fetched as a plain request: no credentials, no API headers, no locale item.
    void plainDownload()
    {
        QVDesktopWallpaperHelper helper;
        QVERIFY(!change(helper, wallpaper(QStringLiteral("Lagoon.png"), fileUrl(QStringLiteral("wallpapers/lagoon.png")))));
        QList<devserver::RecordedRequest> downloads;
        // Only paths below /files/ count as downloads, so other requests to the same server do not
        // disturb the count of exactly one.
        for (const devserver::RecordedRequest &request : m_env.server.requests()) {
            if (request.path.startsWith(QStringLiteral("/files/")))
                downloads.append(request);
        }
        QCOMPARE(downloads.size(), 1);
        const devserver::RecordedRequest &request = downloads.front();
        QCOMPARE(request.path, QStringLiteral("/files/wallpapers/lagoon.png"));
        QCOMPARE(request.query, QString());
        // setUp() has signed in, so there is a token that the request could carry; its absence
        // here is a real result.
        for (const QByteArray &header : {QByteArrayLiteral("Authorization"), QByteArrayLiteral("X-Server-Token"),
                                        QByteArrayLiteral("X-Server-protocol-version")})
            QVERIFY2(!request.hasHeader(header), header.constData());
    }

    // While the picture downloads, the desktops already show the copy of the previous picture, which was
    // named "QVWallpaper-<0..999>-QV.jpg" in the folder.
    void copyOfPreviousPicture()
    {
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        const QString previous = m_env.root.path() + QStringLiteral("/before.png");
        QFile file(previous);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("before");
        file.close();
        QVERIFY(gsettingsSet(kGnome, QStringLiteral("picture-uri"), QStringLiteral("'%1'").arg(QUrl::fromLocalFile(previous).toString())));
        // Holds the download open for three seconds. Without the delay the new picture could
        // replace the copy before a poll sees it.
        m_env.server.addFault(Fault::delay(QStringLiteral("files/wallpapers/aurora.png"), 3000));

        QVDesktopWallpaperHelper helper;
        auto item = wallpaper(QStringLiteral("Aurora.png"), fileUrl(QStringLiteral("wallpapers/aurora.png")));
        // Started here and not through change(), which would return only after the copy is gone
        // again. helper is declared before the future, so it is still alive while the future's
        // destructor waits for the thread.
        std::future<std::optional<QString>> done =
            std::async(std::launch::async, [&helper, item] { return helper.setDesktopWallpaper(item); });
        const QRegularExpression copy(QStringLiteral("^'file://%1/QVWallpaper-([0-9]{1,3})-QV\\.jpg'$")
                                          .arg(QRegularExpression::escape(QUrl::fromLocalFile(m_env.wallpaperFolder()).path().replace(QLatin1Char(' '), QStringLiteral("%20")))));
        QString during;
        // Also stops when the change has ended, so a change that never showed the copy fails at
        // the next check and does not use up the full 30 seconds.
        QVERIFY(QTest::qWaitFor([&] {
            during = gsettingsGet(kGnome, QStringLiteral("picture-uri"));
            return copy.match(during).hasMatch() || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }, 30000));
        QVERIFY2(copy.match(during).hasMatch(), qPrintable(during));
        QVERIFY(QTest::qWaitFor([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
        QVERIFY(!done.get());
        QCOMPARE(m_env.folderEntries(), QStringList{QStringLiteral("Aurora.png")});
    }

    // A download that fails leaves the copy of the previous picture in the folder, and the desktops on it.
    void failedDownloadKeepsTheCopyOfThePreviousPicture()
    {
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        const QString previous = m_env.root.path() + QStringLiteral("/before.png");
        QFile file(previous);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("before");
        file.close();
        QVERIFY(gsettingsSet(kGnome, QStringLiteral("picture-uri"), QStringLiteral("'%1'").arg(QUrl::fromLocalFile(previous).toString())));
        m_env.server.addFault(Fault::statusCode(QStringLiteral("files/wallpapers/aurora.png"), 404));

        QVDesktopWallpaperHelper helper;
        // A returned error text makes the optional true, so this line demands a failure. The 404
        // row of change_data() ends with an empty folder because it has no desktop and so no
        // previous picture to copy.
        QVERIFY(change(helper, wallpaper(QStringLiteral("Aurora.png"), fileUrl(QStringLiteral("wallpapers/aurora.png")))));
        const QStringList entries = m_env.folderEntries();
        QCOMPARE(entries.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^QVWallpaper-[0-9]{1,3}-QV\\.jpg$")).match(entries.front()).hasMatch(),
                 qPrintable(entries.front()));
        const std::optional<QString> now = platform::DesktopBackground::parseVariantString(gsettingsGet(kGnome, QStringLiteral("picture-uri")));
        QVERIFY(now);
        // toLocalFile() decodes the %20 again, so the setting can be compared with a plain path.
        // The one file left in the folder must be the one on the desktop.
        QCOMPARE(QUrl(*now).toLocalFile(), m_env.wallpaperFolder() + QLatin1Char('/') + entries.front());
        QFile shown(QUrl(*now).toLocalFile());
        QVERIFY(shown.open(QIODevice::ReadOnly));
        // The copy has the same bytes as the source, although that was called before.png and the
        // copy ends in .jpg: nothing is converted.
        QCOMPARE(shown.readAll(), QByteArrayLiteral("before"));
    }

    void createFilePath()
    {
        QVDesktopWallpaperHelper helper;
        // Accepts 0 to 999 without leading zeros: "7" and "120" match, "007" and "1000" do not.
        const QRegularExpression pattern(QStringLiteral("^%1/QVWallpaper-(0|[1-9][0-9]{0,2})-QV\\.jpg$")
                                             .arg(QRegularExpression::escape(m_env.wallpaperFolder())));
        std::set<int> numbers;
        // If the numbers are drawn evenly, 300 draws from 1000 values give about 259 different
        // ones, so the limit of 100 leaves ample room for chance.
        for (int i = 0; i < 300; ++i) {
            const QString path = helper.createFilePath(QStringLiteral("QV"));
            const QRegularExpressionMatch match = pattern.match(path);
            QVERIFY2(match.hasMatch(), qPrintable(path));
            numbers.insert(match.captured(1).toInt());
        }
        QVERIFY(*numbers.rbegin() <= 999);
        QVERIFY(numbers.size() > 100); // random, not a counter or a constant
        // The method only puts a path together. init() removed the folder, and asking for names
        // must not bring it back.
        QVERIFY(!QFileInfo::exists(m_env.wallpaperFolder()));
    }

    // A folder that cannot be made is the result, and each failing re-creation is logged.
    void folderCannotBeCreated()
    {
        // A regular file as the parent makes creating the folder fail whatever rights the user
        // running the test has.
        const QString blocker = m_env.root.path() + QStringLiteral("/blocker");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVDesktopWallpaperHelper helper;
        helper.setWallpaperFolderPath(blocker + QStringLiteral("/Quorvane Wallpapers"));
        platform::LogCapture log;
        const std::optional<QString> error = change(helper, wallpaper(QStringLiteral("Dunes.png"), fileUrl(QStringLiteral("wallpapers/dunes.png"))));
        QVERIFY(error.has_value());
        // Two lines for one change: the first failure does not end it, a second re-creation is
        // tried, and the statements are still run once.
        QCOMPARE(log.linesStartingWith(QStringLiteral("Error: recreateWallpaperFolder ")).size(), 2);
        QCOMPARE(m_env.recorded(), kStatements);
    }

    // A plain file at the folder's path is no error; it gives way to an empty folder.
    void recreateReplacesAFile()
    {
        QFile file(m_env.wallpaperFolder());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVDesktopWallpaperHelper helper;
        QCOMPARE(helper.recreateWallpaperFolder(), std::nullopt);
        QVERIFY(QFileInfo(m_env.wallpaperFolder()).isDir());
        QVERIFY(m_env.folderEntries().isEmpty());
    }

    // A link in the folder's place is removed, never what it points at.
    void recreateRemovesALinkOnly()
    {
        const QString target = m_env.root.path() + QStringLiteral("/kept");
        QVERIFY(QDir().mkpath(target));
        QFile inside(target + QStringLiteral("/keep.txt"));
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.close();
        QVERIFY(QFile::link(target, m_env.wallpaperFolder()));
        QVDesktopWallpaperHelper helper;
        QCOMPARE(helper.recreateWallpaperFolder(), std::nullopt);
        // isDir() follows links and would be true with the link still in place, so isSymLink() has
        // to rule that out.
        QVERIFY(QFileInfo(m_env.wallpaperFolder()).isDir() && !QFileInfo(m_env.wallpaperFolder()).isSymLink());
        QVERIFY(QFileInfo::exists(target + QStringLiteral("/keep.txt")));
    }

    // A false result covers two situations that only the log separates: a file gives false
    // silently, while a missing path or a URL that is not a file URL gives false with one error
    // line.
    void isUrlDirectory_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("logged");
        QTest::newRow("a folder") << QUrl::fromLocalFile(QDir::tempPath()) << true << false;
        QTest::newRow("a file") << QUrl::fromLocalFile(qEnvironmentVariable("QV_SOURCE_DIR") + QStringLiteral("/CMakeLists.txt")) << false << false;
        QTest::newRow("nothing there") << QUrl::fromLocalFile(QStringLiteral("/nonexistent/x.png")) << false << true;
        QTest::newRow("not a file URL") << QUrl(QStringLiteral("https://example.test/x.png")) << false << true;
    }

    void isUrlDirectory()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, folder);
        QFETCH(bool, logged);
        platform::LogCapture log;
        QCOMPARE(QVDesktopWallpaperHelper().isUrlDirectory(url), folder);
        QCOMPARE(log.linesStartingWith(QStringLiteral("Error: isUrlDirectory ")).size(), logged ? 1 : 0);
    }

    // The change blocks for downloads and commands: on the main thread it refuses and does nothing.
    void refusedOnMainThread()
    {
        QVDesktopWallpaperHelper helper;
        // Called directly and not through change(), so it runs on the main thread. The error has
        // to come before the folder is made or a command is run, which the next two checks show.
        QVERIFY(helper.setDesktopWallpaper(wallpaper(QStringLiteral("Dunes.png"), fileUrl(QStringLiteral("wallpapers/dunes.png")))));
        QVERIFY(m_env.recorded().isEmpty());
        QVERIFY(!QFileInfo::exists(m_env.wallpaperFolder()));
    }

    void commandLines()
    {
        // These are the texts of kStatements inside osascript -e '...'. The single quotes keep the
        // shell from expanding the ~ or taking the inner double quotes, so a statement must not
        // contain a single quote itself.
        QCOMPARE(QVDesktopWallpaperHelper::desktopCommands(),
                 QStringList({QStringLiteral("osascript -e 'Tell application \"System Events\" to set pictures folder of every "
                                             "desktop to \"~/Library/Application Support/Quorvane Wallpapers\"'"),
                              QStringLiteral("osascript -e 'Tell application \"System Events\" to set picture rotation of every "
                                             "desktop to 1'"),
                              QStringLiteral("osascript -e 'Tell application \"System Events\" to set change interval of every "
                                             "desktop to 0.1'")}));
    }
};

// The setter needs no widgets, so a core application with its event loop is enough.
QTEST_GUILESS_MAIN(TestWallpaperHelper)
#include "tst_wallpaper_helper.moc"
