// Downloads of platform::net::DownloadTask over a loopback HTTP server: progress off the main
// thread, the destination asked once when the body is complete, the file moved into place, failures
// leaving older files alone, and a large body streamed to disk rather than held in memory.

#include "LoopbackServer.h"
#include "NetTestSupport.h"

#include "platform/foundation/Dispatch.h"
#include "platform/net/DownloadTask.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

using namespace platform::net;
using nettest::CannedReply;
using nettest::CapturedRequest;
using nettest::LoopbackServer;

namespace {

// What the handlers of one download saw. The progress and destination handlers write under the
// mutex. The completion and error handlers take no lock: they store the path or the error first
// and raise the atomic count last, so a test that has seen answers() above 0 may read both.
struct Record {
    std::mutex mutex;
    QList<QPair<qint64, qint64>> progress;
    int progressOffTaskThread = 0;
    int progressOnMain = 0;
    int destinationCalls = 0;
    bool destinationOnMain = false;
    bool destinationOnTaskThread = false;
    // Stays -1 until the destination is asked for, then holds the last count reported before that.
    qint64 receivedAtDestination = -1;
    QUrl destinationUrl;
    int responseStatus = 0;
    std::atomic<int> completions{0};
    std::atomic<int> errors{0};
    // Starts true and is and-ed with each answer, so one answer off the main thread leaves it
    // false for good.
    bool answerOnMain = true;
    QString path;
    std::optional<Error> error;
    qint64 lagBehindDisk = 0; // the most the file on disk trailed the bytes reported
    // Called with the mutex held, so it must not lock it again. Set it before resume(), since
    // progress arrives on another thread.
    std::function<void(qint64)> onProgress;

    int answers() const { return completions.load() + errors.load(); }
};

// Reads the highest resident size so far from a line such as "VmHWM:   51200 kB", which gives
// 51200. The result is -1 when the file cannot be read or has no such line.
qint64 peakResidentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The same reading for the current size, which can fall again, where the peak only rises until it
// is reset.
qint64 residentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resets the peak resident size to the current one.
bool resetPeakResident()
{
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// The size of the file this process has open below the folder (it may have no name yet).
qint64 openFileSizeIn(const QString &folder)
{
    // The links below /proc/self/fd show resolved paths, so the folder must be resolved too or the
    // prefix would not match. The slash at the end keeps a sibling whose name starts the same way
    // from matching.
    const QString prefix = QDir(folder).canonicalPath() + QLatin1Char('/');
    // System is needed to list links whose target has no name on disk, as with a file that was
    // opened unnamed or has been unlinked.
    for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files)) {
        // Asking through the descriptor's own entry reaches the open file even when its target
        // path leads nowhere. The first match is taken, so the answer is clear only with a single
        // open file below the folder.
        if (fd.symLinkTarget().startsWith(prefix))
            return QFileInfo(fd.absoluteFilePath()).size();
    }
    return 0;
}

// Whether this process has a file open below the folder, named or not.
bool hasOpenFileIn(const QString &folder)
{
    // Kept apart from openFileSizeIn(), whose 0 can mean an empty file as well as none at all.
    const QString prefix = QDir(folder).canonicalPath() + QLatin1Char('/');
    for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files)) {
        if (fd.symLinkTarget().startsWith(prefix))
            return true;
    }
    return false;
}

// Hashes the expected body in pieces of at most 1 MiB, so that checking a large download does not
// itself hold the body in memory. The pattern depends on the absolute offset, so the size of the
// pieces has no effect on the hash.
QByteArray patternHash(qint64 size)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QByteArray chunk;
    for (qint64 offset = 0; offset < size;) {
        const qint64 n = std::min<qint64>(1 << 20, size - offset);
        chunk.resize(n);
        for (qint64 i = 0; i < n; ++i)
            chunk[i] = CannedReply::patternByte(offset + i);
        hash.addData(chunk);
        offset += n;
    }
    return hash.result();
}

// Builds the whole expected body in memory, for the small downloads; patternHash() serves the
// large one.
QByteArray pattern(qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = CannedReply::patternByte(i);
    return out;
}

} // namespace

class TestDownloadTask : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<DownloadTask> makeTask(const QString &url, const std::shared_ptr<Record> &record,
                                           const QString &target)
    {
        // The handlers need the task, but they must be passed in before it exists. They share this
        // weak pointer, which is filled in after create() and before the task is handed out to be
        // resumed. Being weak, it does not keep the task alive through its own handlers.
        std::weak_ptr<DownloadTask> *self = new std::weak_ptr<DownloadTask>;
        auto task = DownloadTask::create(
            url,
            [record, self](qint64 received, qint64 expected) {
                std::lock_guard lock(record->mutex);
                record->progress.append({received, expected});
                auto task = self->lock();
                // A task that is already gone counts as the wrong thread too, so progress after
                // its end would show in the same counter.
                if (!task || !task->isTaskThread())
                    ++record->progressOffTaskThread;
                if (platform::dispatch::isMainThread())
                    ++record->progressOnMain;
                if (record->onProgress)
                    record->onProgress(received);
            },
            [record, self, target](const QUrl &url, const Response &response) {
                std::lock_guard lock(record->mutex);
                ++record->destinationCalls;
                record->destinationOnMain = platform::dispatch::isMainThread();
                auto task = self->lock();
                record->destinationOnTaskThread = task && task->isTaskThread();
                // Taken from the progress list, so it shows how much had been reported when the
                // destination was asked for; a complete body gives its full size.
                record->receivedAtDestination = record->progress.isEmpty() ? 0 : record->progress.last().first;
                record->destinationUrl = url;
                record->responseStatus = response.statusCode;
                return target;
            },
            [record](const QString &path) {
                record->answerOnMain = record->answerOnMain && platform::dispatch::isMainThread();
                record->path = path;
                // Raised last: the waiting test reads the path as soon as it sees the count.
                ++record->completions;
            },
            [record](const Error &error) {
                record->answerOnMain = record->answerOnMain && platform::dispatch::isMainThread();
                record->error = error;
                ++record->errors;
            });
        *self = task;
        // The handlers hold the bare pointer, so the weak pointer must outlive them. It stays here
        // until the test object goes, because a task may still be winding down after its test
        // function has returned.
        m_selves.emplace_back(self);
        return task;
    }

    bool waitForAnswer(const Record &record, int timeoutMs = 20000)
    {
        if (!QTest::qWaitFor([&] { return record.answers() > 0; }, timeoutMs))
            return false;
        // Leaves a moment for a wrong second answer to arrive, so that the later checks for
        // exactly one answer mean something.
        QTest::qWait(50);
        return true;
    }

    QStringList leftoverTemporaryFiles() const
    {
        // Lists files only, so the target folders that tests make inside the temporary folder do
        // not count as left over.
        return QDir(m_temporary.path()).entryList(QDir::Files | QDir::Hidden);
    }

    // The temporary file goes when the task's thread ends, a moment after the answer.
    bool noTemporaryFileLeft() const
    {
        if (QTest::qWaitFor([&] { return leftoverTemporaryFiles().isEmpty(); }, 20000))
            return true;
        qWarning("left over: %s", qPrintable(leftoverTemporaryFiles().join(QStringLiteral(", "))));
        return false;
    }

    std::unique_ptr<LoopbackServer> m_server;
    QTemporaryDir m_temporary; // the process's TMPDIR while the tests run
    std::unique_ptr<QTemporaryDir> m_folder;
    std::vector<std::unique_ptr<std::weak_ptr<DownloadTask>>> m_selves;

private slots:
    void initTestCase()
    {
        QVERIFY(m_temporary.isValid());
        // Set before the first download, so the files a task spools without a folder of its own
        // land where the tests can count them. The next line confirms that Qt uses it.
        qputenv("TMPDIR", QFile::encodeName(m_temporary.path()));
        QCOMPARE(QDir::tempPath(), QDir(m_temporary.path()).canonicalPath());
    }
    void init()
    {
        // A new server for every data row, so its list of requests starts empty and can be counted
        // exactly.
        m_server = std::make_unique<LoopbackServer>();
        m_folder = std::make_unique<QTemporaryDir>(QDir::homePath() + "/.cache/qv-net-test-XXXXXX");
        // Without a usable cache folder in the home folder the target goes below the temporary
        // folder instead.
        if (!m_folder->isValid())
            m_folder = std::make_unique<QTemporaryDir>();
    }
    void cleanup()
    {
        m_server.reset();
        m_folder.reset();
    }

    void downloadsIntoPlaceReplacingAnOlderFile_data()
    {
        // A rename works only within one file system, so the second row needs the body to reach
        // its place in another way. Both must end with the same result.
        QTest::addColumn<bool>("sameFileSystem");
        QTest::newRow("folder beside the temporary files") << true;
        QTest::newRow("folder elsewhere") << false;
    }
    void downloadsIntoPlaceReplacingAnOlderFile()
    {
        QFETCH(bool, sameFileSystem);
        const qint64 size = 700 * 1024;
        m_server->setHandler([size](const CapturedRequest &) {
            CannedReply reply;
            reply.headers = {{"Content-Type", "application/pdf"}};
            reply.generatedBodySize = size;
            return reply;
        });
        QTemporaryDir besideTemporary(m_temporary.path() + "/folder-XXXXXX");
        QTemporaryDir elsewhere(QStringLiteral("/dev/shm/qv-net-test-XXXXXX"));
        // Skips when both folders are on one device: the row would pass without having crossed
        // file systems.
        if (!sameFileSystem &&
            (!elsewhere.isValid() || QStorageInfo(elsewhere.path()).device() == QStorageInfo(m_temporary.path()).device()))
            QSKIP("no second file system at /dev/shm");
        const QString folder = sameFileSystem ? besideTemporary.path() : elsewhere.path();
        const QString target = folder + "/Handbook.pdf";
        {
            // The old text is shorter than the new body and differs from it, so the full
            // comparison below shows that the file was really replaced.
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("older file");
        }
        auto record = std::make_shared<Record>();
        auto task = makeTask(m_server->urlText("/docs/handbook.pdf"), record, target);
        task->resume();
        task.reset(); // the task keeps itself alive until it has answered
        QVERIFY(waitForAnswer(*record));

        QCOMPARE(record->errors.load(), 0);
        QCOMPARE(record->completions.load(), 1);
        QVERIFY(record->answerOnMain);
        QCOMPARE(record->path, target);
        QFile saved(target);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), pattern(size));
        // Temporary files are commonly made for their owner alone. The saved one must not keep
        // such a mode.
        QVERIFY(QFileInfo(target).permissions().testFlag(QFileDevice::ReadOther));

        std::lock_guard lock(record->mutex);
        QVERIFY(!record->progress.isEmpty());
        QCOMPARE(record->progressOnMain, 0);
        QCOMPARE(record->progressOffTaskThread, 0);
        qint64 previous = 0;
        for (const auto &[received, expected] : record->progress) {
            // Strictly greater: a report that repeats a count, or one of 0 bytes, fails here.
            // Together with the check after the loop, the counts must climb to exactly the full
            // size.
            QVERIFY(received > previous);
            QCOMPARE(expected, size);
            previous = received;
        }
        QCOMPARE(previous, size);
        QCOMPARE(record->destinationCalls, 1);
        QVERIFY(!record->destinationOnMain);
        QVERIFY(record->destinationOnTaskThread);
        // The last progress report came before the destination was asked for, and it covered the
        // whole body.
        QCOMPARE(record->receivedAtDestination, size);
        QCOMPARE(record->destinationUrl, m_server->url("/docs/handbook.pdf"));
        QCOMPARE(record->responseStatus, 200);
        QVERIFY(noTemporaryFileLeft());
    }

    // A download's deadline goes with its transfer: finished downloads leave no timer on the I/O thread.
    void endedDownloadsLeaveNoTimerBehind()
    {
        auto download = [&](int i) {
            auto record = std::make_shared<Record>();
            auto task = makeTask(m_server->urlText(QStringLiteral("/files/%1.png").arg(i)), record,
                                 m_folder->path() + QStringLiteral("/%1.png").arg(i));
            // Far longer than any of these downloads takes, so a timer that was left behind would
            // still be there when the objects are counted.
            task->setDeadlineInterval(120);
            task->resume();
            return waitForAnswer(*record) && record->completions.load() == 1;
        };
        // One download goes first, so that whatever the I/O thread sets up once is already part of
        // the count taken next.
        QVERIFY(download(0));
        const int before = nettest::ioDispatcherObjects();
        QVERIFY(before >= 0);
        for (int i = 1; i <= 10; ++i)
            QVERIFY(download(i));
        // One timer left per download would make this 10 more than before.
        QCOMPARE(nettest::ioDispatcherObjects(), before);
    }

    void sendsNoApiHeaders()
    {
        auto record = std::make_shared<Record>();
        auto task = makeTask(m_server->urlText("/files/a.png?x=1"), record, m_folder->path() + "/a.png");
        task->resume();
        QVERIFY(waitForAnswer(*record));
        QCOMPARE(record->completions.load(), 1);
        // A plain download must carry the URL's own query but none of the headers checked below,
        // since its URL may lead to any server.
        const CapturedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/files/a.png?x=1"));
        QVERIFY(!request.hasHeader("Authorization"));
        QVERIFY(!request.hasHeader("X-Server-Token"));
        QVERIFY(!request.hasHeader("X-Server-protocol-version"));
        QVERIFY(request.body.isEmpty());
    }

    void unknownLengthReportsMinusOne()
    {
        m_server->setHandler([](const CapturedRequest &) {
            CannedReply reply;
            // No length is sent, so the close of the connection marks the end of the body and the
            // total stays unknown to the task throughout.
            reply.sendContentLength = false;
            reply.body = pattern(100000);
            return reply;
        });
        auto record = std::make_shared<Record>();
        const QString target = m_folder->path() + "/stream.bin";
        auto task = makeTask(m_server->urlText("/stream"), record, target);
        task->resume();
        QVERIFY(waitForAnswer(*record));
        QCOMPARE(record->completions.load(), 1);
        QCOMPARE(QFileInfo(target).size(), 100000);
        std::lock_guard lock(record->mutex);
        QVERIFY(!record->progress.isEmpty());
        for (const auto &entry : record->progress)
            QCOMPARE(entry.second, qint64(-1));
        QCOMPARE(record->progress.last().first, qint64(100000));
    }

    void failedStatusKeepsTheOlderFile()
    {
        m_server->setHandler([](const CapturedRequest &) {
            CannedReply reply;
            reply.status = 404;
            reply.headers = {{"Content-Type", "text/html"}};
            reply.body = "<html>not here</html>";
            return reply;
        });
        const QString target = m_folder->path() + "/Report.pdf";
        {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("older file");
        }
        auto record = std::make_shared<Record>();
        auto task = makeTask(m_server->urlText("/missing.pdf"), record, target);
        task->resume();
        QVERIFY(waitForAnswer(*record));
        QCOMPARE(record->completions.load(), 0);
        QCOMPARE(record->errors.load(), 1);
        QVERIFY(record->answerOnMain);
        // The transfer itself succeeded; the status is what makes it fail. The error carries the
        // status and the body, so a caller can still read what the server said.
        QCOMPARE(record->error->code, URLError::BadServerResponse);
        QCOMPARE(record->error->statusCode, 404);
        QCOMPARE(record->error->body, QByteArray("<html>not here</html>"));
        QVERIFY(record->error->description().contains("Status=404"));
        // Since the handler is never asked for a place, a refused download has no path at which it
        // could touch the older file.
        QCOMPARE(record->destinationCalls, 0);
        QFile old(target);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("older file"));
        QVERIFY(noTemporaryFileLeft());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("not a URL") << "url" << URLError::BadURL;
        QTest::newRow("refused") << "refused" << URLError::CannotConnectToHost;
        QTest::newRow("dropped") << "drop" << URLError::NetworkConnectionLost;
        QTest::newRow("timed out") << "hang" << URLError::TimedOut;
        QTest::newRow("cancelled") << "cancel" << URLError::Cancelled;
        QTest::newRow("destination folder missing") << "folder" << URLError::CannotMoveFile;
        QTest::newRow("no destination") << "nodestination" << URLError::CannotCreateFile;
    }
    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        // One handler serves all rows. Rows other than the dropped, hanging and cancelled ones get
        // an ordinary reply, so what fails them lies in the URL or the destination.
        m_server->setHandler([kind](const CapturedRequest &) {
            CannedReply reply = CannedReply::json("{}");
            if (kind == "drop")
                reply.action = CannedReply::Action::Drop;
            if (kind == "hang" || kind == "cancel")
                reply.action = CannedReply::Action::Hang;
            return reply;
        });
        QString url = m_server->urlText("/f.txt");
        if (kind == "url")
            url = "not a url";
        if (kind == "refused")
            url = QStringLiteral("http://127.0.0.1:%1/f.txt").arg(LoopbackServer::closedPort());
        QString target = m_folder->path() + "/f.txt";
        if (kind == "folder")
            target = m_folder->path() + "/no-such-folder/f.txt";
        // The destination handler then answers with an empty path, which stands for no
        // destination.
        if (kind == "nodestination")
            target.clear();

        auto record = std::make_shared<Record>();
        auto task = makeTask(url, record, target);
        if (kind == "hang")
            task->setTimeoutInterval(0.3);
        task->resume();
        QCOMPARE(record->answers(), 0); // never before resume returns
        if (kind == "cancel") {
            // Waits until the request has reached the server, so cancel() meets a transfer under
            // way and not one that has yet to start. The wait also runs the event loop that the
            // server on this thread needs.
            QVERIFY(QTest::qWaitFor([&] { return !m_server->requests().isEmpty(); }, 5000));
            task->cancel();
        }
        QVERIFY(waitForAnswer(*record));
        QCOMPARE(record->completions.load(), 0);
        QCOMPARE(record->errors.load(), 1);
        QVERIFY(record->answerOnMain);
        QCOMPARE(record->error->domain, QString(URLErrorDomain));
        QCOMPARE(record->error->code, code);
        // In the two rows left out the server did answer, and the failure came only while saving.
        // In the others no response arrived, so there is no status to report.
        if (kind != "folder" && kind != "nodestination")
            QCOMPARE(record->error->statusCode, 0);
        QVERIFY(!QFile::exists(target) || target.isEmpty());
        QVERIFY(noTemporaryFileLeft());
    }

    // The deadline bounds the whole download however steadily bytes come; the size cap stops a body as soon as
    // it is announced or has arrived larger. Either fails once and saves nothing.
    void bounds_data()
    {
        QTest::addColumn<int>("trickleMs");       // > 0: one byte this far apart
        QTest::addColumn<qint64>("bodySize");
        QTest::addColumn<bool>("announced");      // Content-Length sent
        QTest::addColumn<double>("deadline");     // seconds; 0: none
        QTest::addColumn<qint64>("cap");          // -1: none
        QTest::addColumn<int>("code");            // 0: saved
        // 400 bytes 40 ms apart take 16 seconds, far beyond the deadline of 0.5, while no single
        // gap is long. Only a limit on the whole transfer can end this one with a time-out so
        // early.
        QTest::newRow("trickle past the deadline") << 40 << qint64(400) << true << 0.5 << qint64(-1) << URLError::TimedOut;
        QTest::newRow("within the deadline") << 0 << qint64(4000) << true << 30.0 << qint64(-1) << 0;
        QTest::newRow("announced over the cap") << 0 << qint64(300000) << true << 0.0 << qint64(100000)
                                                << URLError::DataLengthExceedsMaximum;
        // With no announced length the cap can only be noticed by counting the bytes that arrive.
        QTest::newRow("unannounced over the cap") << 0 << qint64(300000) << false << 0.0 << qint64(100000)
                                                  << URLError::DataLengthExceedsMaximum;
        // This row and the next one pin the edge: 100001 bytes are too many for a cap of 100000,
        // while exactly 100000 are saved.
        QTest::newRow("one byte over the cap, unannounced") << 0 << qint64(100001) << false << 0.0 << qint64(100000)
                                                            << URLError::DataLengthExceedsMaximum;
        QTest::newRow("exactly the cap") << 0 << qint64(100000) << true << 0.0 << qint64(100000) << 0;
        QTest::newRow("both bounds, within") << 0 << qint64(1000) << false << 30.0 << qint64(1000) << 0;
    }
    void bounds()
    {
        QFETCH(int, trickleMs);
        QFETCH(qint64, bodySize);
        QFETCH(bool, announced);
        QFETCH(double, deadline);
        QFETCH(qint64, cap);
        QFETCH(int, code);
        m_server->setHandler([=](const CapturedRequest &) {
            CannedReply reply;
            reply.sendContentLength = announced;
            reply.trickleIntervalMs = trickleMs;
            // The server trickles reply.body alone, so a slow reply needs real bytes there and not
            // a generated size.
            if (trickleMs > 0)
                reply.body = pattern(bodySize);
            else
                reply.generatedBodySize = bodySize;
            return reply;
        });
        const QString target = m_folder->path() + "/bounded.bin";
        auto record = std::make_shared<Record>();
        auto task = makeTask(m_server->urlText("/bounded.bin"), record, target);
        task->setDeadlineInterval(deadline);
        task->setMaximumSize(cap);
        task->resume();
        QVERIFY(waitForAnswer(*record));
        QCOMPARE(record->answers(), 1);
        if (code == 0) {
            QCOMPARE(record->completions.load(), 1);
            QCOMPARE(QFileInfo(target).size(), bodySize);
        } else {
            QCOMPARE(record->errors.load(), 1);
            QVERIFY2(record->error->code == code, qPrintable(record->error->description()));
            QCOMPARE(record->error->domain, QString(URLErrorDomain));
            // The headers had arrived before either bound struck, so the error keeps the status of
            // a good response.
            QCOMPARE(record->error->statusCode, 200);
            QCOMPARE(record->destinationCalls, 0);
            QVERIFY(!QFile::exists(target));
            std::lock_guard lock(record->mutex);
            // Bytes beyond the cap must not be reported as received. When the announced length is
            // already too large there may be no report at all.
            if (cap >= 0 && !record->progress.isEmpty())
                QVERIFY(record->progress.last().first <= cap);
        }
        QVERIFY(noTemporaryFileLeft());
    }

    // The time-out is one of idleness: a body that keeps coming, however slowly, is saved; one that stops
    // coming after its first bytes fails once the time-out has passed without a byte.
    void idleTimeout_data()
    {
        QTest::addColumn<int>("trickleMs");     // > 0: a 20-byte body, one byte this far apart
        QTest::addColumn<qint64>("stallAfter"); // >= 0: a generated body that stops after that many bytes
        QTest::addColumn<int>("code");          // 0: saved
        // 20 bytes 100 ms apart take about 2 seconds, more than the time-out of 0.8, but no gap
        // comes near it.
        QTest::newRow("slow but never idle for long") << 100 << qint64(-1) << 0;
        QTest::newRow("stops after some bytes") << 0 << qint64(64 * 1024) << URLError::TimedOut;
        // The reply announces 1 MiB and sends none of it, so the wait for the first byte of the
        // body must be bounded too.
        QTest::newRow("stops after the headers") << 0 << qint64(0) << URLError::TimedOut;
    }
    void idleTimeout()
    {
        QFETCH(int, trickleMs);
        QFETCH(qint64, stallAfter);
        QFETCH(int, code);
        constexpr double idleSeconds = 0.8;
        m_server->setHandler([=](const CapturedRequest &) {
            CannedReply reply;
            reply.trickleIntervalMs = trickleMs;
            if (trickleMs > 0) {
                reply.body = pattern(20);
            } else {
                reply.generatedBodySize = 1024 * 1024;
                reply.stallAfterBytes = stallAfter;
            }
            return reply;
        });
        const QString target = m_folder->path() + "/idle.bin";
        // Since the earlier file is empty, a size of 0 after a failure shows that nothing was
        // written over it.
        QVERIFY(QFile(target).open(QIODevice::WriteOnly)); // an earlier, empty file
        auto record = std::make_shared<Record>();
        // Set from the task's thread, hence atomic, and shared because the record that holds the
        // handler may outlive this function. It stays false when the server stops after the
        // headers, as no progress is reported then.
        auto spooledInFolder = std::make_shared<std::atomic<bool>>(false);
        record->onProgress = [spooledInFolder, folder = m_folder->path()](qint64) {
            if (hasOpenFileIn(folder))
                spooledInFolder->store(true);
        };
        auto task = makeTask(m_server->urlText("/idle.bin"), record, target);
        task->setTimeoutInterval(idleSeconds);
        // Has the body spooled in the target's own folder instead of the temporary one, which is
        // what the progress handler looks for.
        task->setDownloadFolder(m_folder->path());
        QElapsedTimer clock;
        clock.start();
        task->resume();
        QVERIFY(waitForAnswer(*record));
        QCOMPARE(record->answers(), 1);
        if (code == 0) {
            QCOMPARE(record->completions.load(), 1);
            QCOMPARE(QFileInfo(target).size(), qint64(20));
            // Proves that the row tests what it is meant to: a transfer faster than the time-out
            // would succeed under a limit on the total time as well.
            QVERIFY(clock.elapsed() > qint64(idleSeconds * 1000)); // longer in all than the time-out
        } else {
            QCOMPARE(record->errors.load(), 1);
            QVERIFY2(record->error->code == code, qPrintable(record->error->description()));
            QCOMPARE(record->destinationCalls, 0);
            QCOMPARE(QFileInfo(target).size(), qint64(0));
            std::lock_guard lock(record->mutex);
            // All the bytes sent before the stall were received and reported, 65536 or 0, so the
            // failure came from the silence after them.
            QCOMPARE(record->progress.isEmpty() ? 0 : record->progress.last().first, stallAfter);
        }
        // The body was written in the folder, and nothing of it stays there or in the temporary folder.
        QCOMPARE(spooledInFolder->load(), stallAfter != 0);
        QCOMPARE(QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"idle.bin"});
        QVERIFY(noTemporaryFileLeft());
    }

    // A redirect is followed within the URL's origin only; the other server is asked nothing.
    void redirects_data()
    {
        QTest::addColumn<QString>("target"); // "same", "port", "host", "name", "loop", "file"
        QTest::addColumn<bool>("anyOrigin"); // RedirectScope::AnyOrigin, for a download without credentials
        QTest::addColumn<int>("code");       // 0: saved
        QTest::newRow("same origin") << "same" << false << 0;
        QTest::newRow("other port") << "port" << false << URLError::RedirectToNonExistentLocation;
        QTest::newRow("other host 127.0.0.2") << "host" << false << URLError::RedirectToNonExistentLocation;
        // Both names lead to this server and port, but an origin is compared by its host name and
        // not by the address behind it.
        QTest::newRow("other host name, same server") << "name" << false << URLError::RedirectToNonExistentLocation;
        QTest::newRow("redirect loop") << "loop" << false << URLError::HTTPTooManyRedirects;
        QTest::newRow("any origin: same origin") << "same" << true << 0;
        QTest::newRow("any origin: other port") << "port" << true << 0;
        QTest::newRow("any origin: other host 127.0.0.2") << "host" << true << 0;
        QTest::newRow("any origin: redirect loop") << "loop" << true << URLError::HTTPTooManyRedirects;
        // Any origin still means a web origin: a server must not be able to turn a download into a
        // copy of a local file.
        QTest::newRow("any origin: local file") << "file" << true << URLError::RedirectToNonExistentLocation;
    }
    void redirects()
    {
        QFETCH(QString, target);
        QFETCH(bool, anyOrigin);
        QFETCH(int, code);
        // Made in every row, so that there is always a second server whose requests can be
        // counted, even if the expected count is 0.
        LoopbackServer otherPort;
        std::unique_ptr<LoopbackServer> otherHost;
        // Built only for the rows that need it, because a server that cannot listen on its address
        // ends the whole program.
        if (target == "host")
            otherHost = std::make_unique<LoopbackServer>(QHostAddress(QStringLiteral("127.0.0.2")));
        LoopbackServer &elsewhere = otherHost ? *otherHost : otherPort;
        QByteArray location = "/files/landed.pdf";
        if (target == "port" || target == "host")
            location = elsewhere.url("/files/landed.pdf").toEncoded();
        else if (target == "name")
            location = "http://localhost:" + QByteArray::number(m_server->port()) + "/files/landed.pdf";
        else if (target == "loop")
            location = "/files/start.pdf";
        else if (target == "file")
            location = "file:///etc/hostname";
        auto landed = [](const CapturedRequest &) {
            CannedReply reply;
            reply.body = "the document";
            return reply;
        };
        elsewhere.setHandler(landed);
        m_server->setHandler([location](const CapturedRequest &request) {
            CannedReply reply;
            if (request.path() == "/files/landed.pdf") {
                reply.body = "the document";
            } else {
                // In the loop row location is start.pdf. The request for start.pdf is sent to
                // again.pdf, and the one for again.pdf, which differs from location, is sent back
                // to start.pdf.
                reply.status = 302;
                // The loop goes round two addresses.
                reply.headers = {{"Location", request.path() == location ? QByteArray("/files/again.pdf") : location}};
            }
            return reply;
        });
        const QString file = m_folder->path() + "/d.pdf";
        auto record = std::make_shared<Record>();
        auto task = makeTask(m_server->urlText("/files/start.pdf"), record, file);
        if (anyOrigin)
            task->setRedirectScope(RedirectScope::AnyOrigin);
        task->resume();
        QVERIFY(waitForAnswer(*record));
        QCOMPARE(record->answers(), 1);
        if (code == 0) {
            QCOMPARE(record->completions.load(), 1);
            QFile saved(file);
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), QByteArray("the document"));
            // When the redirect leads away, each server sees one request. Otherwise this server
            // gets both, the first address and the one it points to.
            const bool away = target == "port" || target == "host";
            QCOMPARE(m_server->requests().size(), away ? 1 : 2);
            QCOMPARE(elsewhere.requests().size(), away ? 1 : 0);
        } else {
            QCOMPARE(record->errors.load(), 1);
            QVERIFY2(record->error->code == code, qPrintable(record->error->description() + " after " + QString::number(m_server->requests().size())));
            QVERIFY(!record->error->localizedDescription.isEmpty());
            QCOMPARE(record->destinationCalls, 0);
            QVERIFY(!QFile::exists(file));
            // The refusal must come before any contact: a request to the other server would
            // already have told it about the download.
            QCOMPARE(elsewhere.requests().size(), 0);
            // The loop is left out because it makes several requests before the task gives up; the
            // other refusals stop at the first reply.
            if (target != "loop")
                QCOMPARE(m_server->requests().size(), 1);
        }
        QVERIFY(noTemporaryFileLeft());
    }

    void largeBodyStreamsToDisk()
    {
        const qint64 size = 50LL * 1024 * 1024;
        m_server->setHandler([size](const CapturedRequest &) {
            CannedReply reply;
            reply.headers = {{"Content-Type", "application/octet-stream"}};
            reply.generatedBodySize = size;
            return reply;
        });
        const QString target = m_folder->path() + "/large.bin";
        auto record = std::make_shared<Record>();
        const QString temporaryFolder = m_temporary.path();
        // Captures the bare pointer on purpose: a shared one stored inside the record would make
        // it own itself and never be freed.
        record->onProgress = [record = record.get(), temporaryFolder](qint64 received) {
            // Keeps the largest gap seen. With 3000000 bytes reported and 2900000 in the open file
            // the gap is 100000. No download folder is set here, so the file is looked for in the
            // temporary one.
            record->lagBehindDisk = std::max(record->lagBehindDisk, received - openFileSizeIn(temporaryFolder));
        };
        auto task = makeTask(m_server->urlText("/large.bin"), record, target);

        const bool peakReset = resetPeakResident();
        // After a reset the peak starts again from the current size, so that is the base. Where
        // the reset is not possible the base is the old peak, and only growth beyond it is
        // measured.
        const qint64 before = peakReset ? residentKiB() : peakResidentKiB();
        task->resume();
        QVERIFY(waitForAnswer(*record, 120000));
        const qint64 growthKiB = peakResidentKiB() - before;

        QCOMPARE(record->errors.load(), 0);
        QCOMPARE(record->completions.load(), 1);
        QCOMPARE(QFileInfo(target).size(), size);
        {
            QFile saved(target);
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCryptographicHash hash(QCryptographicHash::Sha1);
            // Hashes the saved file from the device piece by piece, so the comparison needs no
            // copy of the body in memory.
            QVERIFY(hash.addData(&saved));
            QCOMPARE(hash.result(), patternHash(size));
        }
        std::lock_guard lock(record->mutex);
        // 50 MiB in 50 reports or fewer would mean pieces of 1 MiB or more on average.
        QVERIFY2(record->progress.size() > 50, qPrintable(QString::number(record->progress.size())));
        // Every reported piece was already on disk, give or take the file's write buffer.
        QVERIFY2(record->lagBehindDisk <= 1024 * 1024, qPrintable(QString::number(record->lagBehindDisk)));
        // Logged before the limit is checked, so the figure is seen when that check fails and also
        // in builds that leave it out.
        qInfo("peak resident size grew by %lld KiB for a %lld MiB body", growthKiB, size >> 20);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer holds freed memory in quarantine, so the peak says nothing here.
#else
        // The body never sits in memory as a whole (the server in this process included).
        QVERIFY2(growthKiB < 20 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(growthKiB)));
#endif
    }
};

// Runs the tests under a QCoreApplication, so the main thread has the event loop that the server
// and the answers depend on, with no display needed.
QTEST_GUILESS_MAIN(TestDownloadTask)
#include "tst_downloadtask.moc"
