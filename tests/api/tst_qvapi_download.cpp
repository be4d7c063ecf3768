// File downloads of the API facade into the user's folders, over loopback from the stand-in server's served
// files (and, for a reply without a length, from a bare loopback server).

#include "ApiTestSupport.h"
#include "LoopbackServer.h"

#include "platform/net/DownloadTask.h"
#include "platform/system/ShellCommand.h"
#include "platform/system/StandardFolders.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QStorageInfo>
#include <atomic>
#include <sys/stat.h>

using apitest::waitFor;
using devserver::DevServer;
using devserver::Fault;
using devserver::RecordedRequest;
using platform::net::Error;
namespace URLError = platform::net::URLError;

#if defined(__SANITIZE_THREAD__)
// The test mounts a small file system from a process that already has threads; each child only execs (mount,
// umount), so ThreadSanitizer may let the process go on starting threads.
extern "C" const char *__tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace {

// A file that cannot be opened reads as empty, just like an empty file. The tests compare the
// result with contents that are not empty, so a missing file still fails them.
QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders as needed and replaces what the file held. A short write counts as a
// failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The name on the first line makes the contents differ between files, and the filler depends on
// its position, so swapped files or misplaced blocks fail a comparison. For "x.jpg" the first line
// takes 6 bytes, so the filler starts with 'A' + 6 = 'G'.
QByteArray servedBytes(const QString &name, int size = 4096)
{
    QByteArray bytes = name.toUtf8() + '\n';
    while (bytes.size() < size)
        bytes += char('A' + bytes.size() % 26);
    return bytes;
}

// What one download led to.
struct Download {
    // Guards the fractions and the two progress flags, which the progress block writes away from
    // the main thread. The fields set by the answer blocks are not covered by it.
    std::mutex mutex;
    QList<float> fractions;
    // Starts true and can only fall to false, so it also holds when no progress came at all; a
    // test that relies on it has to check that fractions is not empty.
    bool progressOffMain = true;
    bool progressAfterAnswer = false;
    // Atomic because the progress block reads both counters through answers() while the main
    // thread may be raising one of them.
    std::atomic<int> completions{0};
    std::atomic<int> errors{0};
    bool answersOnMain = true;
    // Set before the matching counter is raised, as the error is, so whoever sees answers() above
    // zero finds the result in place.
    QUrl fileUrl;
    Error error;
    std::shared_ptr<platform::net::DownloadTask> task;

    int answers() const { return completions + errors; }
};

// Starts a download and returns at once, with nothing awaited. The blocks share ownership of the
// record, so a late call still finds it after the test has returned. Record, task and blocks hold
// one another in a circle until the task lets its blocks go, which blocksAreLetGoOnceAnswered
// checks.
std::shared_ptr<Download> download(const QString &url, const QString &fileName)
{
    auto d = std::make_shared<Download>();
    // Goes out of scope on return while the download is still under way, so the download must not
    // depend on the facade object staying alive.
    QVAPI api;
    d->task = api.downloadFileFromUrl(
        url, fileName,
        [d](float fraction) {
            std::lock_guard lock(d->mutex);
            d->fractions.append(fraction);
            d->progressOffMain = d->progressOffMain && !platform::dispatch::isMainThread();
            d->progressAfterAnswer = d->progressAfterAnswer || d->answers() > 0;
        },
        [d](const QUrl &fileUrl) {
            d->answersOnMain = d->answersOnMain && platform::dispatch::isMainThread();
            d->fileUrl = fileUrl;
            ++d->completions;
        },
        [d](const Error &error) {
            d->answersOnMain = d->answersOnMain && platform::dispatch::isMainThread();
            d->error = error;
            ++d->errors;
        });
    return d;
}

// Returns after the first answer or after the timeout; the result of the wait is dropped, because
// a download that never answered shows as zero counts in the caller's checks. The settling time
// afterwards lets a wrong second answer be counted too.
std::shared_ptr<Download> finished(const QString &url, const QString &fileName)
{
    std::shared_ptr<Download> d = download(url, fileName);
    waitFor([&] { return d->answers() > 0; }, 20000);
    apitest::settle();
    return d;
}

} // namespace

// Runs downloads through the API facade into a throwaway HOME and checks where the file lands,
// what the blocks report and what is left on disk after a failure. initTestCase points the folder
// settings at the temporary root and starts the server, and init empties the folders, faults and
// recorded requests before every data row. Most tests call finished(), which waits for the answer,
// and then compare the record with the disk. Tests that change the folder settings, the umask or
// the idle timeout put them back through scope guards, since those outlive a single test.
class TestQVAPIDownload : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_home;
    DevServer m_server;
    QHash<QString, QByteArray> m_files; // served path below files/ -> contents

    QString folder(const QString &name) const { return m_home + QLatin1Char('/') + name; }
    QString served(const QString &relative) const { return m_server.fileUrl(relative).toString(); }

    // Every file below HOME and the temporary root, so that a test can tell that nothing else was written.
    QStringList filesUnderRoot() const
    {
        // Hidden and system files count too, so a forgotten temporary file shows up. The list is
        // sorted because the iterator promises no order and tests compare the lists from before
        // and after a download. The server's files and the configuration also lie below this root.
        QStringList out;
        QDirIterator it(m_root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        out.sort();
        return out;
    }

    void clearFolders()
    {
        // Removing and remaking the folders also brings back Documents after failedMoveIsReported
        // has deleted it. Files that lie directly in HOME are not touched.
        for (const QString &name : QStringList{"Pictures", "Movies", "Music", "Documents"}) {
            QDir(folder(name)).removeRecursively();
            QVERIFY(QDir().mkpath(folder(name)));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        apitest::isolateProcess(m_root, QStringLiteral("com.quorvane.test.qvapi-download"));
        m_home = m_root.path() + QStringLiteral("/home");
        const QString config = m_root.path() + QStringLiteral("/config");
        QVERIFY(QDir().mkpath(config));
        QVERIFY(writeFile(config + QStringLiteral("/user-dirs.dirs"),
                          "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_VIDEOS_DIR=\"$HOME/Movies\"\n"
                          "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"));
        // The folders are looked up through these variables, so they are set before the first
        // lookup below. The data folder lies beside HOME and not in it, which keeps it out of
        // checks that look below HOME.
        qputenv("HOME", m_home.toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        qputenv("XDG_DATA_HOME", (m_root.path() + QStringLiteral("/data-home")).toLocal8Bit());
        clearFolders();
        // Stops the run here if the folder lookup does not follow the test's own configuration;
        // otherwise the downloads could land in the real user's folders.
        QCOMPARE(platform::StandardFolders::movies(), folder(QStringLiteral("Movies")));
        QCOMPARE(platform::StandardFolders::documents(), folder(QStringLiteral("Documents")));

        // The demo data, with served files of every kind of extension beside it.
        const QString serverFiles = m_root.path() + QStringLiteral("/server/files");
        for (const QString &name : QStringList{"x.jpg", "x.png", "x.mov", "x.mp4", "x.mp3", "x.m4a", "x.pdf", "x.docx", "x.qqzz",
                                    "noext", "Photo.JPG", "archive.tar.gz"}) {
            m_files.insert(QStringLiteral("t/") + name, servedBytes(name));
        }
        // 3145745 bytes: big enough for progress to be reported more than once, and odd, so that
        // the last block is not a full one when blocks are an even size.
        m_files.insert(QStringLiteral("t/large.pdf"), servedBytes(QStringLiteral("large"), 3 * 1024 * 1024 + 17));
        // The files have to be on disk under the served folder before a test asks for them; the
        // same map later gives the expected contents.
        for (auto it = m_files.cbegin(); it != m_files.cend(); ++it)
            QVERIFY(writeFile(serverFiles + QLatin1Char('/') + it.key(), it.value()));
        QFile demo(QStringLiteral(":/devserver/demo.json"));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        QString error;
        QVERIFY2(m_server.loadData(QJsonDocument::fromJson(demo.readAll()).object(), serverFiles, &error),
                 qPrintable(error));
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
        apitest::configure(m_server);
    }

    // Qt Test calls this before each test function and again before each data row, so request
    // counts start from zero and no fault leaks into the next row.
    void init()
    {
        clearFolders();
        m_server.clearFaults();
        m_server.clearRequests();
    }

    // The extension of the URL picks the folder, and the last part of the file name picks the name
    // inside it. So "t/x.jpg" saved as "report.pdf" goes to Pictures/report.pdf, while
    // "../../../escape.pdf" loses its folder part and stays inside Documents. Letter case does not
    // matter for the folder but is kept in the name.
    void folderFollowsTheUrlExtension_data()
    {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("saved"); // relative to HOME

        QTest::newRow("jpg") << "t/x.jpg" << "x.jpg" << "Pictures/x.jpg";
        QTest::newRow("png") << "t/x.png" << "x.png" << "Pictures/x.png";
        QTest::newRow("upper-case JPG") << "t/Photo.JPG" << "Photo.JPG" << "Pictures/Photo.JPG";
        QTest::newRow("mov") << "t/x.mov" << "x.mov" << "Movies/x.mov";
        QTest::newRow("mp4") << "t/x.mp4" << "x.mp4" << "Movies/x.mp4";
        QTest::newRow("mp3") << "t/x.mp3" << "x.mp3" << "Music/x.mp3";
        QTest::newRow("m4a") << "t/x.m4a" << "x.m4a" << "Music/x.m4a";
        QTest::newRow("pdf") << "t/x.pdf" << "x.pdf" << "Documents/x.pdf";
        QTest::newRow("docx") << "t/x.docx" << "x.docx" << "Documents/x.docx";
        QTest::newRow("unknown extension") << "t/x.qqzz" << "x.qqzz" << "Documents/x.qqzz";
        QTest::newRow("no extension") << "t/noext" << "noext" << "Documents/noext";
        QTest::newRow("last extension counts") << "t/archive.tar.gz" << "archive.tar.gz" << "Documents/archive.tar.gz";
        QTest::newRow("URL jpg, name pdf") << "t/x.jpg" << "report.pdf" << "Pictures/report.pdf";
        QTest::newRow("URL pdf, name jpg") << "t/x.pdf" << "picture.jpg" << "Documents/picture.jpg";
        QTest::newRow("name with a folder part") << "t/x.pdf" << "a/b.pdf" << "Documents/b.pdf";
        QTest::newRow("name that climbs out") << "t/x.pdf" << "../../../escape.pdf" << "Documents/escape.pdf";
        QTest::newRow("absolute name") << "t/x.mp3" << "/tmp/elsewhere.mp3" << "Music/elsewhere.mp3";
        QTest::newRow("trailing slash") << "t/x.pdf" << "notes/" << "Documents/notes";
    }

    void folderFollowsTheUrlExtension()
    {
        QFETCH(QString, served);
        QFETCH(QString, fileName);
        QFETCH(QString, saved);

        // The fetched variable hides the method of the same name, so the method needs this-> in
        // front.
        const auto d = finished(this->served(served), fileName);
        QCOMPARE(d->errors.load(), 0);
        QCOMPARE(d->completions.load(), 1);
        QVERIFY(d->answersOnMain);
        const QString target = m_home + QLatin1Char('/') + saved;
        QCOMPARE(d->fileUrl, QUrl::fromLocalFile(target));
        QCOMPARE(contentsOf(target), m_files.value(served));
        // Filtered to HOME because the root also holds the server's files. The exact list catches
        // a second copy or a leftover temporary file as well as a wrong folder.
        QCOMPARE(filesUnderRoot().filter(m_home), QStringList{target}); // nothing anywhere else
    }

    void progressRunsOffTheMainQueueBeforeTheAnswer()
    {
        const auto d = finished(served(QStringLiteral("t/large.pdf")), QStringLiteral("large.pdf"));
        QCOMPARE(d->completions.load(), 1);
        // The answer has come, but the progress block writes this list from another thread, so
        // reading it still takes the lock.
        std::lock_guard lock(d->mutex);
        // More than one report shows that progress comes during the transfer and not just once at
        // its end. It also gives the two flags checked next something to rest on, as they hold
        // when nothing was reported.
        QVERIFY(d->fractions.size() > 1);
        QVERIFY(d->progressOffMain);
        QVERIFY(!d->progressAfterAnswer);
        for (qsizetype i = 0; i < d->fractions.size(); ++i) {
            QVERIFY(d->fractions.at(i) > 0.0f && d->fractions.at(i) <= 1.0f);
            // Equal neighbours are allowed, since two reports may round to the same float; going
            // backwards is not.
            if (i > 0)
                QVERIFY(d->fractions.at(i) >= d->fractions.at(i - 1));
        }
        QCOMPARE(d->fractions.last(), 1.0f);
    }

    void unknownLengthGivesNegativeFractions()
    {
        constexpr qint64 size = 400000;
        nettest::LoopbackServer server;
        server.setHandler([](const nettest::CapturedRequest &) {
            nettest::CannedReply reply;
            reply.headers = {{"Content-Type", "application/octet-stream"}};
            // Without a length the client cannot know the total, which is what this test is about.
            reply.sendContentLength = false;
            reply.generatedBodySize = size;
            return reply;
        });
        const auto d = finished(server.urlText(QStringLiteral("/files/stream.bin")), QStringLiteral("stream.bin"));
        QCOMPARE(d->completions.load(), 1);
        QCOMPARE(QFileInfo(folder(QStringLiteral("Documents/stream.bin"))).size(), size);
        std::lock_guard lock(d->mutex);
        QVERIFY(!d->fractions.isEmpty());
        for (const float f : std::as_const(d->fractions))
            QVERIFY2(f < 0.0f, qPrintable(QString::number(f)));
        // An unknown total counts as -1, so the fraction is the received byte count with its sign
        // turned: the last one is 400000 / -1 = -400000. Callers can tell from the sign that there
        // is no percentage to show.
        QCOMPARE(d->fractions.last(), float(double(size) / -1.0));
    }

    void existingFileIsReplaced()
    {
        const QString target = folder(QStringLiteral("Documents/x.pdf"));
        // The older file has over 10000 bytes and the new one 4096, so writing over it without
        // cutting it off would leave a tail of the old bytes.
        QVERIFY(writeFile(target, "an older copy that is longer than the new one would be if it were kept" +
                                      QByteArray(10000, 'o')));
        const auto d = finished(served(QStringLiteral("t/x.pdf")), QStringLiteral("x.pdf"));
        QCOMPARE(d->completions.load(), 1);
        QCOMPARE(contentsOf(target), m_files.value(QStringLiteral("t/x.pdf")));
        // The file must be replaced under its own name: neither a numbered second copy nor a
        // temporary file may remain.
        QCOMPARE(QDir(folder(QStringLiteral("Documents"))).entryList(QDir::Files | QDir::Hidden), QStringList{"x.pdf"});
    }

    void failedReplyKeepsTheOlderFile_data()
    {
        QTest::addColumn<bool>("older");
        QTest::addColumn<int>("status");
        QTest::newRow("404, older file") << true << 404;
        QTest::newRow("404, no older file") << false << 404;
        QTest::newRow("500, older file") << true << 500;
    }

    void failedReplyKeepsTheOlderFile()
    {
        QFETCH(bool, older);
        QFETCH(int, status);
        const QString target = folder(QStringLiteral("Documents/missing.pdf"));
        if (older)
            QVERIFY(writeFile(target, "the copy saved earlier"));
        // A status other than 404 has to be forced by a fault on the path, because the file is
        // missing on the server in every row.
        if (status != 404) // 404: the server has no such file
            m_server.addFault(Fault::statusCode(QStringLiteral("files/t/missing.pdf"), status));

        const auto d = finished(served(QStringLiteral("t/missing.pdf")), QStringLiteral("missing.pdf"));
        QCOMPARE(d->completions.load(), 0);
        QCOMPARE(d->errors.load(), 1);
        QVERIFY(d->answersOnMain);
        // Both statuses share one error code; the number the server sent is kept apart in
        // statusCode.
        QCOMPARE(d->error.code, URLError::BadServerResponse);
        QCOMPARE(d->error.statusCode, status);
        // The older copy must survive byte for byte, so the error page's body must never reach the
        // target name.
        if (older)
            QCOMPARE(contentsOf(target), QByteArray("the copy saved earlier"));
        else
            QVERIFY(!QFileInfo::exists(target));
    }

    void downloadCarriesNoApiConventions()
    {
        // The API managers exist and carry their headers; a download uses none of them.
        QVERIFY(QVAPI::managerForVersion(QStringLiteral("3"), false));
        const auto d = finished(served(QStringLiteral("t/x.pdf")), QStringLiteral("x.pdf"));
        QCOMPARE(d->completions.load(), 1);
        const QList<RecordedRequest> requests = m_server.requests();
        // Exactly one request: nothing is asked of the server ahead of the file itself.
        QCOMPARE(requests.size(), 1);
        const RecordedRequest &r = requests.first();
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.path, QStringLiteral("/files/t/x.pdf"));
        QCOMPARE(r.query, QString());
        QVERIFY(r.body.isEmpty());
        for (const char *header : {"Authorization", "X-Server-Token", "X-Server-protocol-version"})
            QVERIFY2(!r.hasHeader(header), header);
    }

    // Text that does not parse as a URL, the empty one included, gives BadURL. Text that parses
    // but has no scheme, or one that is not fetched over the network, gives UnsupportedURL, so a
    // download cannot be used to copy a local file. A closed loopback port stands for a server
    // that is down.
    void urlThatCannotBeFetched_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("code");

        QTest::newRow("not a URL") << "http://exa mple.test/x.pdf" << URLError::BadURL;
        QTest::newRow("empty") << "" << URLError::BadURL;
        QTest::newRow("bad escape") << "http://127.0.0.1/%zz.pdf" << URLError::BadURL;
        QTest::newRow("relative") << "files/t/x.pdf" << URLError::UnsupportedURL;
        QTest::newRow("local file") << "file:///etc/hostname" << URLError::UnsupportedURL;
        QTest::newRow("data URL") << "data:application/pdf,abc" << URLError::UnsupportedURL;
        QTest::newRow("nothing listens")
            << QStringLiteral("http://127.0.0.1:%1/x.pdf").arg(nettest::LoopbackServer::closedPort())
            << URLError::CannotConnectToHost;
    }

    void urlThatCannotBeFetched()
    {
        QFETCH(QString, url);
        QFETCH(int, code);
        const QStringList before = filesUnderRoot();
        // Uses download() and not finished(), because the answer count has to be read before the
        // main thread gets to run any callback.
        const auto d = download(url, QStringLiteral("x.pdf"));
        // Even a refused URL yields a task, so callers can keep or cancel it without a null check.
        QVERIFY(d->task);
        QCOMPARE(d->answers(), 0); // never inside the call
        QVERIFY(waitFor([&] { return d->answers() > 0; }));
        apitest::settle();
        QCOMPARE(d->completions.load(), 0);
        QCOMPARE(d->errors.load(), 1);
        QVERIFY(d->answersOnMain);
        QCOMPARE(d->error.code, code);
        QCOMPARE(filesUnderRoot(), before);
    }

    // Names that leave no usable last part. "a/.." ends in "..", and "/" has nothing before or
    // after the slash, unlike "notes/", which still gives "notes".
    void nameWithoutAFileFails_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::newRow("empty") << "";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("folder dot dot") << "a/..";
        QTest::newRow("slash") << "/";
    }

    void nameWithoutAFileFails()
    {
        QFETCH(QString, fileName);
        const QStringList before = filesUnderRoot();
        const auto d = finished(served(QStringLiteral("t/x.pdf")), fileName);
        QCOMPARE(d->completions.load(), 0);
        QCOMPARE(d->errors.load(), 1);
        QCOMPARE(filesUnderRoot(), before);
    }

    // Names that would show as another name are refused before anything is fetched, as hidden ones are.
    void namesThatDisplayAsAnotherAreRefused_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::newRow("hidden") << ".bashrc";
        // U+202E turns the text after it around on screen: this name would show as
        // "invoicefdp.exe.jpg", though it really ends in ".pdf".
        QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Egpj.exe.pdf");
        QTest::newRow("right-to-left override in the folder part only") << QStringLiteral("a\u202E/b\u202E.pdf");
        QTest::newRow("pop directional isolate") << QStringLiteral("plan\u2069.pdf");
        QTest::newRow("zero-width non-joiner") << QStringLiteral("pl\u200Can.pdf");
        QTest::newRow("byte-order mark") << QStringLiteral("\uFEFFplan.pdf");
    }
    void namesThatDisplayAsAnotherAreRefused()
    {
        QFETCH(QString, fileName);
        const QStringList before = filesUnderRoot();
        // Compared again after the answer: an equal count proves that the name was refused without
        // any request going out.
        const qsizetype requests = m_server.requests().size();
        const auto d = finished(served(QStringLiteral("t/x.pdf")), fileName);
        QCOMPARE(d->completions.load(), 0);
        QCOMPARE(d->errors.load(), 1);
        QCOMPARE(d->error.code, URLError::CannotCreateFile);
        QCOMPARE(filesUnderRoot(), before);
        QCOMPARE(m_server.requests().size(), requests);
    }

    void failedMoveIsReported()
    {
        const QString documents = folder(QStringLiteral("Documents"));
        // With the folder gone the finished file has nowhere to go. The download has to report
        // that and not create the folder, which the last check confirms.
        QVERIFY(QDir(documents).removeRecursively()); // located, never created
        const auto d = finished(served(QStringLiteral("t/x.pdf")), QStringLiteral("x.pdf"));
        QCOMPARE(d->completions.load(), 0);
        QCOMPARE(d->errors.load(), 1);
        QCOMPARE(d->error.code, URLError::CannotMoveFile);
        QVERIFY(!QFileInfo::exists(documents));
    }

    void cancelledDownloadReportsAnError()
    {
        // The held-back reply keeps the download unanswered until cancel() has run; without it a
        // fast loopback transfer could finish first.
        m_server.addFault(Fault::delay(QStringLiteral("files/t/x.pdf"), 2000));
        const auto d = download(served(QStringLiteral("t/x.pdf")), QStringLiteral("x.pdf"));
        d->task->cancel();
        QVERIFY(waitFor([&] { return d->answers() > 0; }));
        apitest::settle();
        QCOMPARE(d->errors.load(), 1);
        // Cancelling ends through the error block like other failures, so a caller waiting for one
        // of the two answers is not left hanging.
        QVERIFY(d->error.isCancelled());
        QVERIFY(!QFileInfo::exists(folder(QStringLiteral("Documents/x.pdf"))));
    }

    void blocksAreLetGoOnceAnswered_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("completion") << true;
        QTest::newRow("error") << false;
    }

    void blocksAreLetGoOnceAnswered()
    {
        // The caller keeps the task; what its blocks hold must not stay alive with it.
        QFETCH(bool, succeeds);
        // Each of the three blocks holds a copy of this pointer, and the weak one watches whether
        // any copy is left.
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = held;
        std::atomic<int> answers{0};
        QVAPI api;
        const std::shared_ptr<platform::net::DownloadTask> task = api.downloadFileFromUrl(
            served(succeeds ? QStringLiteral("t/x.pdf") : QStringLiteral("t/missing.pdf")), QStringLiteral("x.pdf"),
            [held](float) {}, [held, &answers](const QUrl &) { ++answers; },
            [held, &answers](const Error &) { ++answers; });
        held.reset();
        // With the test's own copy dropped, the blocks alone keep the value alive. Answers come on
        // the main thread, which has not been let go yet, so none can have run here.
        QVERIFY(!watch.expired());
        QVERIFY(waitFor([&] { return answers.load() > 0; }));
        apitest::settle();
        QCOMPARE(answers.load(), 1);
        QVERIFY(task);
        // The task is still held at this point, so the value can only be gone if the task dropped
        // all three blocks, the unused answer block and the progress block included.
        QVERIFY(watch.expired());
    }

    // The user-dirs file of the fixture: each folder where the test put it, unless named in `overrides`
    // ("DOCUMENTS" -> "$HOME/", as the desktop writes it for a removed folder).
    void writeUserDirs(const QMap<QString, QString> &overrides = {})
    {
        // The whole file is written anew each time, so a call without overrides puts the fixture's
        // folders back. With DOCUMENTS set to "$HOME/" the file gets XDG_DOCUMENTS_DIR="$HOME/"
        // and the other three keep their defaults.
        const QMap<QString, QString> defaults{{"PICTURES", "$HOME/Pictures"},
                                              {"VIDEOS", "$HOME/Movies"},
                                              {"MUSIC", "$HOME/Music"},
                                              {"DOCUMENTS", "$HOME/Documents"}};
        QByteArray text;
        for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
            text += "XDG_" + it.key().toUtf8() + "_DIR=\"" + overrides.value(it.key(), it.value()).toUtf8() + "\"\n";
        QVERIFY(writeFile(m_root.path() + QStringLiteral("/config/user-dirs.dirs"), text));
    }

    void refusedNameOrFolderLeavesTheHomeAlone_data()
    {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("removedFolder"); // the user-dirs entry that points at HOME itself; empty: none

        QTest::newRow("dot file name") << "t/x.pdf" << ".bashrc" << "";
        QTest::newRow("dot file after a folder part") << "t/x.pdf" << "docs/.bashrc" << "";
        QTest::newRow("URL and name end in the dot file") << "t/.bashrc" << ".bashrc" << "";
        QTest::newRow("dot file, Documents removed") << "t/x.pdf" << ".bashrc" << "DOCUMENTS";
        // Control characters are refused wherever they stand in the name: a line feed, a carriage
        // return at the end, an escape sequence, the delete character and U+0085.
        QTest::newRow("line feed") << "t/x.pdf" << "report\n.pdf" << "";
        QTest::newRow("carriage return") << "t/x.pdf" << "report\r" << "";
        QTest::newRow("escape sequence") << "t/x.pdf" << "\x1b[31mred.pdf" << "";
        QTest::newRow("delete character") << "t/x.pdf" << "x\x7f.pdf" << "";
        QTest::newRow("C1 control") << "t/x.pdf" << QString::fromUtf8("x\xc2\x85.pdf") << "";
        // From here on the names carry no dot, so it is the folder that causes the refusal: saving
        // into HOME itself could replace one of the user's own files.
        QTest::newRow("Documents removed") << "t/x.pdf" << "bashrc" << "DOCUMENTS";
        QTest::newRow("Pictures removed") << "t/x.png" << "profile" << "PICTURES";
        QTest::newRow("Music removed, no trailing slash") << "t/x.mp3" << "profile" << "MUSIC";
    }

    void refusedNameOrFolderLeavesTheHomeAlone()
    {
        QFETCH(QString, served);
        QFETCH(QString, fileName);
        QFETCH(QString, removedFolder);
        if (!removedFolder.isEmpty()) {
            // Both spellings of HOME are covered, with the trailing slash and without it.
            writeUserDirs({{removedFolder, removedFolder == QLatin1String("MUSIC") ? "$HOME" : "$HOME/"}});
            // Makes sure the changed entry is in force and the folder really is HOME; otherwise
            // the refusal below could have another cause.
            QCOMPARE(platform::StandardFolders::downloadFolderForExtension(
                         QFileInfo(served).suffix()),
                     m_home);
        }
        // A failed check returns from the middle of the test, so the entries are restored by a
        // guard. Left as they were, they would send later downloads to HOME.
        const auto restore = qScopeGuard([this] { writeUserDirs(); });
        // The user's own dot files, which a download must never replace.
        for (const QString &own : {QStringLiteral(".bashrc"), QStringLiteral("bashrc"), QStringLiteral("profile")})
            QVERIFY(writeFile(m_home + QLatin1Char('/') + own, "# the user's own\n"));
        const QStringList before = filesUnderRoot();

        const auto d = finished(this->served(served), fileName);
        QCOMPARE(d->completions.load(), 0);
        QCOMPARE(d->errors.load(), 1);
        QVERIFY(d->answersOnMain);
        QCOMPARE(d->error.code, URLError::CannotCreateFile);
        QVERIFY2(!d->error.localizedDescription.isEmpty(), "a clear error");
        QCOMPARE(filesUnderRoot(), before);
        QCOMPARE(contentsOf(m_home + QStringLiteral("/.bashrc")), QByteArray("# the user's own\n"));
        // init cleared the record, so zero here means that this download never reached the server.
        QCOMPARE(m_server.requests().size(), 0); // refused before anything is fetched
    }

    // The Documents folder on a small file system of its own (8 MiB). A body that would leave less than the
    // reserve free there fails, by its announced length or while it streams without one, and so does a
    // server that stops sending; each leaves the earlier file as it was and no partial file beside it.
    void boundedByTheFolderFreeSpace_data()
    {
        // The kind steers the server's reply and the extra checks at the end; the announced flag
        // decides whether the reply carries a length.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("bodySize");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<int>("code"); // 0: saved

        constexpr qint64 MiB = 1024 * 1024;
        QTest::newRow("fits, announced") << "fits" << 2 * MiB << true << 0;
        QTest::newRow("fits, no length") << "fits" << 2 * MiB << false << 0;
        QTest::newRow("announced larger than the free space") << "announced" << 1024 * MiB << true
                                                              << URLError::CannotWriteToFile;
        // -1: one byte more than the free space less the reserve, as the folder has it when the download starts.
        QTest::newRow("announced one byte over the free space less the reserve") << "announced" << qint64(-1) << true
                                                                                 << URLError::CannotWriteToFile;
        // Bounded at 64 MiB, so that a body written anywhere else than the folder cannot fill that disk.
        QTest::newRow("endless body without a length") << "endless" << 64 * MiB << false
                                                       << URLError::CannotWriteToFile;
        // 2 MiB would fit, as the first row shows, so here the failure comes from the silence
        // after the first 64 KiB and not from the space.
        QTest::newRow("server stops sending") << "stalls" << 2 * MiB << true << URLError::TimedOut;
    }

    void boundedByTheFolderFreeSpace()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, bodySize);
        QFETCH(bool, announced);
        QFETCH(int, code);

        const QString mount = m_root.path() + QStringLiteral("/small-fs");
        QVERIFY(QDir().mkpath(mount));
        // The mount's error output, or nothing once mounted.
        const auto mountIt = [&](const std::function<void()> &beforeStart) -> std::optional<QString> {
            QProcess mounting;
            beforeStart();
            mounting.start(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", mount});
            if (mounting.waitForFinished(30000) && mounting.exitStatus() == QProcess::NormalExit &&
                mounting.exitCode() == 0)
                return std::nullopt;
            return QString::fromLocal8Bit(mounting.readAllStandardError()).trimmed();
        };
        // Mounting needs rights that a normal user lacks, so a refusal skips the row and does not
        // fail it.
        if (const std::optional<QString> refused = platform::runChildProcessBlock(mountIt))
            QSKIP(qPrintable(
                QStringLiteral("a small tmpfs cannot be mounted here (needs root, as CI runs): %1").arg(*refused)));
        // Declared first among the guards and so run last: by then the folder entries are restored
        // and the server is gone. The next row mounts at the same path again.
        const auto unmount = qScopeGuard([mount] {
            platform::runChildProcessBlock([&](const std::function<void()> &beforeStart) {
                beforeStart();
                return QProcess::execute(QStringLiteral("umount"), {mount});
            });
        });
        writeUserDirs({{"DOCUMENTS", mount}});
        const auto restore = qScopeGuard([this] { writeUserDirs(); });
        QCOMPARE(platform::StandardFolders::documents(), mount);

        const QString target = mount + QStringLiteral("/big.pdf");
        // About 100 kB that already take up room on the small disk, so the free space has to be
        // measured after this write.
        const QByteArray earlier = "the copy saved earlier" + QByteArray(100000, 'e');
        QVERIFY(writeFile(target, earlier));
        if (bodySize < 0) {
            const QStorageInfo space(mount);
            // The smallest size that must be refused. If 8000000 bytes were available and the
            // reserve were 1000000, a body of 7000000 would just fit and this gives 7000001.
            bodySize = space.bytesAvailable() - platform::net::DownloadTask::freeSpaceReserve(space.bytesTotal()) + 1;
            QVERIFY(bodySize > 0);
        }

        nettest::LoopbackServer server;
        // Copies the row's values, so it has to be made after bodySize has got its final value.
        server.setHandler([=](const nettest::CapturedRequest &) {
            nettest::CannedReply reply;
            reply.headers = {{"Content-Type", "application/pdf"}};
            reply.sendContentLength = announced;
            reply.generatedBodySize = bodySize;
            if (kind == QLatin1String("stalls"))
                reply.stallAfterBytes = 64 * 1024;
            return reply;
        });
        // The timeout is shared by all downloads and not tied to one task, so the guard below sets
        // it back to 0.0. The short one lets the stalled row fail soon, well within the 20 seconds
        // finished() waits.
        QVAPI::setDownloadIdleTimeout(kind == QLatin1String("stalls") ? 1.0 : 0.0);
        const auto idle = qScopeGuard([] { QVAPI::setDownloadIdleTimeout(0.0); });

        // The mount lies below the root, so this list already contains big.pdf; a replaced file
        // keeps the list equal, and an extra file anywhere changes it.
        const QStringList beforeElsewhere = filesUnderRoot();
        const auto d = finished(server.urlText(QStringLiteral("/files/big.pdf")), QStringLiteral("big.pdf"));
        QCOMPARE(d->answers(), 1);
        QVERIFY(d->answersOnMain);
        // Nothing written outside the folder; inside it only the one file, with no partial file beside it.
        QCOMPARE(filesUnderRoot(), beforeElsewhere);
        QCOMPARE(QDir(mount).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"big.pdf"});
        if (code == 0) {
            QCOMPARE(d->completions.load(), 1);
            QCOMPARE(QFileInfo(target).size(), bodySize);
            return;
        }
        QCOMPARE(d->errors.load(), 1);
        QVERIFY2(d->error.code == code, qPrintable(d->error.description()));
        // The text has to name the cause, since the user can act on a full disk but not on a
        // silent server.
        QVERIFY2(d->error.localizedDescription.contains(code == URLError::TimedOut ? QStringLiteral("timed out")
                                                                                    : QStringLiteral("free space")),
                 qPrintable(d->error.localizedDescription));
        QCOMPARE(contentsOf(target), earlier);
        std::lock_guard lock(d->mutex);
        if (kind == QLatin1String("announced"))
            QVERIFY(d->fractions.isEmpty()); // refused at the headers, before a byte is written
        // Progress may have been reported before the space ran out. With no announced length those
        // fractions are negative, as in unknownLengthGivesNegativeFractions.
        if (kind == QLatin1String("endless") && !d->fractions.isEmpty())
            QVERIFY(d->fractions.last() < 0.0f);
    }

    // The expected mode is 0666 with the bits of the umask taken away: 027 leaves 0640 and 002
    // leaves 0664. The second row shows that a replaced file gives its old 0644 up and does not
    // pass it on.
    void savedFileFollowsTheUmask_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("replaces"); // an older file of the name, mode 0644, is there
        QTest::addColumn<int>("mode");
        QTest::newRow("umask 077") << 077 << false << 0600;
        QTest::newRow("umask 077 replacing a 0644 file") << 077 << true << 0600;
        QTest::newRow("umask 022") << 022 << false << 0644;
        QTest::newRow("umask 002") << 002 << false << 0664;
        QTest::newRow("umask 027") << 027 << false << 0640;
    }

    void savedFileFollowsTheUmask()
    {
        QFETCH(int, mask);
        QFETCH(bool, replaces);
        QFETCH(int, mode);
        const QString target = folder(QStringLiteral("Documents/x.pdf"));
        if (replaces) {
            QVERIFY(writeFile(target, "older"));
            // Set explicitly, so that the older file's mode does not depend on the umask the test
            // process was started with.
            QVERIFY(::chmod(QFile::encodeName(target).constData(), 0644) == 0);
        }
        // The umask belongs to the whole process, so it is changed after the older file is written
        // and put back on every way out.
        const mode_t old = ::umask(mode_t(mask));
        const auto restore = qScopeGuard([old] { ::umask(old); });
        const auto d = finished(served(QStringLiteral("t/x.pdf")), QStringLiteral("x.pdf"));
        QCOMPARE(d->completions.load(), 1);
        QCOMPARE(contentsOf(target), m_files.value(QStringLiteral("t/x.pdf")));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of
        // those would fail the comparison too.
        QCOMPARE(int(info.st_mode & 07777), mode);
    }

    void removeFileAtPath_data()
    {
        QTest::addColumn<int>("kind"); // 0 file, 1 nothing there, 2 folder, 3 link, 4 URL that is no file URL
        QTest::newRow("file") << 0;
        QTest::newRow("nothing there") << 1;
        QTest::newRow("folder stays") << 2;
        QTest::newRow("link, not its target") << 3;
        QTest::newRow("not a file URL") << 4;
    }

    void removeFileAtPath()
    {
        QFETCH(int, kind);
        const QString documents = folder(QStringLiteral("Documents"));
        const QString path = documents + QStringLiteral("/item.pdf");
        const QString other = documents + QStringLiteral("/other.pdf");
        QVERIFY(writeFile(other, "kept"));
        if (kind == 0)
            QVERIFY(writeFile(path, "bytes"));
        // The folder has a folder inside it, so anything that removes folders with their contents
        // would be noticed.
        if (kind == 2)
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        if (kind == 3)
            QVERIFY(QFile::link(other, path));

        QVAPI api;
        api.removeFileAtPath(kind == 4 ? QUrl(QStringLiteral("http://127.0.0.1/") + path) : QUrl::fromLocalFile(path));
        // Only the folder may still be there. exists() follows links and is false for a broken
        // one, so isSymLink() is asked as well.
        QCOMPARE(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), kind == 2);
        // For the link this shows that the link itself went and the file it points to stayed.
        QCOMPARE(contentsOf(other), QByteArray("kept"));
        if (kind == 4) {
            // Now a real file lies at the very path the http URL names. It must survive, which
            // shows that the scheme is checked and the path alone is not enough.
            QVERIFY(writeFile(path, "bytes"));
            api.removeFileAtPath(QUrl(QStringLiteral("http://127.0.0.1") + path));
            QVERIFY(QFileInfo::exists(path));
        }
    }
};

QTEST_GUILESS_MAIN(TestQVAPIDownload)
#include "tst_qvapi_download.moc"
