/*
 * Downloads one URL into a temporary file on the I/O thread and moves it to the place the
 * destination handler names once the reply is complete and successful. resume() posts a worker to
 * that thread, which sends the request, writes each piece as it arrives, judges redirects itself
 * and ends in done(), which hands the result to answer(). Progress and destination handlers run on
 * the I/O thread, while completion and error handlers are dispatched to the main thread, and just
 * the first answer counts. m_mutex guards the worker pointer, the running flag and the download
 * folder; the limits and the cancel flag are atomics, so they can be set from another thread. The
 * worker holds a shared reference to its task, and the task points back with a plain pointer that
 * is cleared before the worker goes.
 */
#include "platform/net/DownloadTask.h"

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/IoThread.h"
#include "platform/foundation/Timer.h"
#include "platform/net/RequestManager.h"
#include "platform/net/RequestOperation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTemporaryFile>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace platform::net {

namespace detail {

namespace {

// The mode a file created now gets: 0666 less the process's umask. The umask is read from the kernel's
// status file, since umask() can only be read by changing it; when it cannot be read, owner only.
mode_t newFileMode()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        // Read whole, because files in /proc report a size of zero and a loop that asks for the
        // end of the file would stop at once.
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            // The value is octal text after the six characters of "Umask:". A umask of 0022 gives
            // 0666 & ~0022 = 0644.
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return mode_t(0666 & ~mask);
        }
    }
    return 0600;
}

// A field of -1 means the figure could not be read. The two are treated differently: an unknown
// capacity still gives a reserve, an unknown available count is taken as no room.
struct FileSystemSpace {
    qint64 capacity = -1;
    qint64 available = -1; // to an unprivileged writer
};

FileSystemSpace spaceOf(const QString &folder)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0)
        return {};
    // f_bavail leaves out the blocks kept for root, so it can be less than the free space of the
    // file system. Both counts are in units of f_frsize and are widened before the product, which
    // could overflow 32 bits.
    return {qint64(st.f_blocks) * qint64(st.f_frsize), qint64(st.f_bavail) * qint64(st.f_frsize)};
}

// Maps the read and write bits alone; newFileMode() never yields an execute bit. 0644 becomes read
// and write for the owner, read for group and others.
QFileDevice::Permissions permissionsOf(mode_t mode)
{
    QFileDevice::Permissions p;
    if (mode & S_IRUSR) p |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & S_IWUSR) p |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & S_IRGRP) p |= QFileDevice::ReadGroup;
    if (mode & S_IWGRP) p |= QFileDevice::WriteGroup;
    if (mode & S_IROTH) p |= QFileDevice::ReadOther;
    if (mode & S_IWOTH) p |= QFileDevice::WriteOther;
    return p;
}

} // namespace

// Lives on the task's thread, from the request to the answer.
class DownloadWorker : public QObject {
public:
    explicit DownloadWorker(std::shared_ptr<DownloadTask> task, QObject *parent)
        : QObject(parent), m_task(std::move(task))
    {
    }
    // Also when the I/O thread stops with the download unanswered: the task then no longer points here.
    ~DownloadWorker() override
    {
        // done() has normally cleared the pointer already. The lock ends with this body, before
        // m_task is released, so the mutex still exists when it is unlocked even if this was the
        // last reference to the task.
        std::lock_guard lock(m_task->m_mutex);
        if (m_task->m_worker == this)
            m_task->m_worker = nullptr;
    }

    void start();
    void abort()
    {
        // With no reply in flight there is nothing to abort; a cancel that came before start() is
        // caught there by the flag.
        if (m_reply)
            m_reply->abort();
    }

private:
    static constexpr qint64 ChunkSize = 256 * 1024;

    void send(const QUrl &url);
    static QUrl redirectTarget(const QNetworkReply &reply);
    bool followRedirect(const QNetworkReply &reply);
    void readAvailable();
    void stop(Error reason);
    bool overCap(qint64 bytes) const;
    bool roomFor(qint64 bytes);
    void replyFinished();
    void done(std::optional<Error> error, QString path);
    std::optional<Error> moveIntoPlace(const QString &target);
    Error fileError(int code, const QString &text) const { return Error::urlError(code, text, m_task->m_url); }

    std::shared_ptr<DownloadTask> m_task;
    QNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr;
    std::unique_ptr<QTemporaryFile> m_file; // made on the task's thread
    QList<QSslError> m_sslErrors;
    // Counts bytes written to the file; redirect bodies are thrown away uncounted, so this is
    // still 0 when the final reply begins.
    qint64 m_received = 0;
    // Stays -1 while the length is unknown, and is handed to the progress handler as such.
    qint64 m_expected = -1;
    std::optional<Error> m_writeError; // why the transfer was stopped (a write, the deadline, the size cap)
    int m_redirects = 0;
    QString m_spoolFolder;   // bounded by its free space when set
    qint64 m_reserve = 0;
};

void DownloadWorker::start()
{
    // A cancel() made before this ran found no worker to abort, so the flag is what stops the
    // download here, before a file or a request is made.
    if (m_task->m_cancelled.load()) {
        done(Error::urlError(URLError::Cancelled, QStringLiteral("cancelled"), m_task->m_url), QString());
        return;
    }
    QString folder;
    {
        std::lock_guard lock(m_task->m_mutex);
        folder = m_task->m_downloadFolder;
    }
    if (!folder.isEmpty()) {
        // Spooling in the download folder lets the final rename stay within one file system when
        // the destination is there too. If the folder is missing the temporary folder is used,
        // still bounded by its free space.
        m_spoolFolder = QFileInfo(folder).isDir() ? folder : QDir::tempPath();
        m_reserve = DownloadTask::freeSpaceReserve(spaceOf(m_spoolFolder).capacity);
        m_file = std::make_unique<QTemporaryFile>(m_spoolFolder + QStringLiteral("/.download-XXXXXX"));
    } else {
        m_file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/download-XXXXXX"));
    }
    if (!m_file->open()) {
        done(fileError(URLError::CannotCreateFile,
                       QStringLiteral("Cannot create a temporary file: %1").arg(m_file->errorString())),
             QString());
        return;
    }
    m_manager = new QNetworkAccessManager(this);
    // Started once, before the first request, so the deadline covers the whole chain of redirects,
    // unlike the transfer timeout that send() sets anew for each request. The timer belongs to the
    // worker and ends with it.
    if (const qint64 deadline = m_task->m_deadlineMilliseconds.load(); deadline > 0) {
        singleShotOwnedBy(this, std::chrono::milliseconds(deadline), [this, deadline] {
            stop(Error::urlError(URLError::TimedOut,
                                 QStringLiteral("The request did not finish within %1 seconds.").arg(double(deadline) / 1000.0),
                                 m_task->m_url));
        });
    }
    send(m_task->m_url);
}

// Fails the transfer for the reason (the first one stays) and aborts it while it runs.
void DownloadWorker::stop(Error reason)
{
    // Without a reply there is no transfer to fail. A later reason is dropped, so the deadline
    // cannot overwrite a write error that came first.
    if (m_writeError || !m_reply)
        return;
    // Becomes 0 when no status line has arrived yet.
    reason.statusCode = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Recorded before abort(), because abort() makes the reply finish and replyFinished() reads
    // the reason from here. A caller must return after stop(): m_reply may be null by then.
    m_writeError = std::move(reason);
    if (m_reply->isRunning())
        m_reply->abort();
}

bool DownloadWorker::overCap(qint64 bytes) const
{
    const qint64 cap = m_task->m_maximumSize.load();
    // A cap of 0 is a real cap that lets just an empty reply through. An unknown length of -1
    // never exceeds a cap, so such replies are judged by the bytes read.
    return cap >= 0 && bytes > cap;
}

// Whether bytes more can be written and still leave the reserve free; stops the transfer when not.
bool DownloadWorker::roomFor(qint64 bytes)
{
    if (m_spoolFolder.isEmpty())
        return true;
    const qint64 available = spaceOf(m_spoolFolder).available;
    // With 100 bytes available and a reserve of 30, 70 more bytes pass and 71 do not. When the
    // free space cannot be read, available is -1 and the transfer is stopped.
    if (available >= 0 && bytes <= available - m_reserve)
        return true;
    stop(fileError(URLError::CannotWriteToFile,
                   QStringLiteral("Not enough free space in %1: %2 more bytes would leave less than %3 bytes free")
                       .arg(m_spoolFolder)
                       .arg(bytes)
                       .arg(m_reserve)));
    return false;
}

void DownloadWorker::send(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(m_task->m_timeoutMilliseconds.load());
    // Redirects are judged here (same origin only), never followed by the transport itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_manager->get(request);
    // Bounded buffering: the transport waits while a piece is being written.
    m_reply->setReadBufferSize(ChunkSize);
    connect(m_reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) { m_sslErrors += errors; });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
        // Checking the announced length here fails a hopeless download before its body is fetched.
        // readAvailable() still checks each piece, since the length may be absent and other
        // writers may use up the space meanwhile.
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        m_expected = length.isValid() ? length.toLongLong() : -1;
        // The body of a redirect is discarded, so its length says nothing about the download.
        if (!redirectTarget(*m_reply).isEmpty())
            return;
        if (overCap(m_expected))
            stop(Error::urlError(URLError::DataLengthExceedsMaximum,
                                 QStringLiteral("The reply is larger than %1 bytes.").arg(m_task->m_maximumSize.load()),
                                 m_reply->url()));
        else if (m_expected > 0)
            roomFor(m_expected);
    });
    connect(m_reply, &QNetworkReply::readyRead, this, &DownloadWorker::readAvailable);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadWorker::replyFinished);
}

QUrl DownloadWorker::redirectTarget(const QNetworkReply &reply)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Other 3xx codes, such as 304, are no redirect here and end as a bad server response in
    // replyFinished(). So does a listed code without a Location header.
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return {};
    const QByteArray location = reply.rawHeader("Location").trimmed();
    // A relative Location is resolved against the URL that sent it: "c" from a reply at /a/b leads
    // to /a/c.
    return location.isEmpty() ? QUrl() : reply.url().resolved(QUrl::fromEncoded(location));
}

// Follows a redirect reply within the origin; false when the reply is none.
bool DownloadWorker::followRedirect(const QNetworkReply &reply)
{
    const QUrl target = redirectTarget(reply);
    if (target.isEmpty())
        return false;
    // The check gets the first URL as well as the one that answered, so a chain is not judged by
    // its last hop alone.
    if (!mayFollowRedirect(m_task->m_url, reply.url(), target, m_task->m_redirectScope.load())) {
        done(Error::urlError(URLError::RedirectToNonExistentLocation,
                             QStringLiteral("A redirect to another server was refused: %1")
                                 .arg(target.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                                      QUrl::RemoveUserInfo)
                                          .toString()),
                             m_task->m_url),
             QString());
        // True means the reply has been dealt with, here by answering with an error;
        // replyFinished() must then do nothing more with it.
        return true;
    }
    // Counted before the test, so exactly MaximumRedirects hops are followed and the next one
    // fails.
    if (++m_redirects > RequestOperation::MaximumRedirects) {
        done(Error::urlError(URLError::HTTPTooManyRedirects, QStringLiteral("too many HTTP redirects"), m_task->m_url),
             QString());
        return true;
    }
    // What was gathered from the last hop must not colour the errors or the progress of the next
    // one.
    m_sslErrors.clear();
    m_expected = -1;
    send(target);
    return true;
}

void DownloadWorker::readAvailable()
{
    // Once the transfer has failed, data still buffered in the reply must not reach the file or
    // the progress handler.
    if (m_writeError)
        return;
    if (!redirectTarget(*m_reply).isEmpty()) {
        m_reply->readAll(); // the body of a redirect is not the download
        return;
    }
    qint64 written = 0;
    char buffer[64 * 1024];
    for (;;) {
        const qint64 n = m_reply->read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        // m_received is raised only after the loop, so the bytes of this call are added in: with
        // 100 received, 40 written and 20 just read, 160 is compared with the cap, before those 20
        // are written.
        if (overCap(m_received + written + n)) {
            stop(Error::urlError(URLError::DataLengthExceedsMaximum,
                                 QStringLiteral("The reply is larger than %1 bytes.").arg(m_task->m_maximumSize.load()),
                                 m_reply->url()));
            return;
        }
        if (!roomFor(n))
            return;
        if (m_file->write(buffer, n) != n) {
            m_writeError = fileError(URLError::CannotWriteToFile,
                                     QStringLiteral("Cannot write the download: %1").arg(m_file->errorString()));
            m_reply->abort();
            return;
        }
        written += n;
    }
    if (written == 0)
        return;
    m_received += written;
    // Called on the I/O thread, once per call of readAvailable() that wrote something, not once
    // per piece read.
    if (m_task->m_progress)
        m_task->m_progress(m_received, m_expected);
}

void DownloadWorker::replyFinished()
{
    // Cleared first, so that a late stop() or abort() finds no transfer to act on.
    QNetworkReply *reply = std::exchange(m_reply, nullptr);
    reply->deleteLater();
    if (!m_writeError && reply->error() == QNetworkReply::NoError) {
        // The last bytes may still sit in the reply. readAvailable() and stop() work on m_reply,
        // so it is put back while they are read; stop() then just records its reason, as the reply
        // no longer runs.
        m_reply = reply;
        readAvailable();
        m_reply = nullptr;
    }
    // Tested before the transport error: a transfer aborted by stop() also reports an error of its
    // own, which would hide the real reason.
    if (m_writeError) {
        done(m_writeError, QString());
        return;
    }
    if (!m_task->m_cancelled.load() && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
        followRedirect(*reply))
        return;
    if (std::optional<Error> error = transportError(*reply, m_task->m_cancelled.load(), m_sslErrors)) {
        done(std::move(error), QString());
        return;
    }
    // write() may only fill a buffer, so a full disk can show up as late as this. Without the
    // check a short file could be moved into place as a whole one.
    if (!m_file->flush()) {
        done(fileError(URLError::CannotWriteToFile,
                       QStringLiteral("Cannot write the download: %1").arg(m_file->errorString())),
             QString());
        return;
    }

    const Response response = responseFromReply(*reply);
    const QString scheme = response.url.scheme().toLower();
    const bool http = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    // Other schemes carry no HTTP status, so the range test would refuse them all. A 404 goes into
    // the branch below and reaches the error handler with its code and up to 64 KiB of its page.
    if (http && (response.statusCode < 200 || response.statusCode > 299)) {
        Error error = Error::urlError(URLError::BadServerResponse,
                                 QStringLiteral("Request failed: %1 (%2)")
                                     .arg(localizedStringForStatusCode(response.statusCode))
                                     .arg(response.statusCode),
                                 response.url);
        error.statusCode = response.statusCode;
        // The start of the error page, for diagnosis; the file itself is discarded.
        m_file->seek(0);
        error.body = m_file->read(64 * 1024);
        done(std::move(error), QString());
        return;
    }

    // Asked on the I/O thread and only for a successful reply, so a failed download never picks a
    // name. An empty answer, or no handler, fails the download.
    const QString target = m_task->m_destination ? m_task->m_destination(m_task->m_url, response) : QString();
    if (target.isEmpty()) {
        done(fileError(URLError::CannotCreateFile, QStringLiteral("The download has no destination")), QString());
        return;
    }
    if (std::optional<Error> error = moveIntoPlace(target)) {
        done(std::move(error), QString());
        return;
    }
    done(std::nullopt, target);
}

std::optional<Error> DownloadWorker::moveIntoPlace(const QString &target)
{
    // The name is taken while the file is open: on Linux, Qt may keep a temporary file without a
    // directory entry until fileName() is called, and the rename needs one.
    const QString source = m_file->fileName();
    m_file->close();
    // Files of the user's folders get the mode of any new file of the user (the umask's), not the
    // temporary file's owner-only one.
    const QFileDevice::Permissions mode = permissionsOf(newFileMode());
    m_file->setPermissions(mode);
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    // rename() replaces an existing file in one step.
    if (std::rename(from.constData(), to.constData()) == 0) {
        // The old name no longer belongs to this download. done() and the destructor would
        // otherwise remove whatever file had taken it since.
        m_file->setAutoRemove(false);
        return std::nullopt;
    }
    // Saved at once, since the calls that build the message may change errno.
    const int renameErrno = errno;
    if (renameErrno != EXDEV) {
        Error error = fileError(URLError::CannotMoveFile, QStringLiteral("Cannot move the download to %1: %2")
                                                              .arg(target, QString::fromLocal8Bit(std::strerror(renameErrno))));
        error.userInfo.insert(QStringLiteral("NSFilePath"), target);
        return error;
    }
    // Another file system: copy beside the target, then replace it in one step.
    QFile in(source);
    // QSaveFile writes to a temporary file in the target's folder and renames it on commit(), so
    // until then an existing target keeps its old content.
    QSaveFile out(target);
    bool ok = in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly);
    char buffer[64 * 1024];
    while (ok) {
        const qint64 n = in.read(buffer, sizeof buffer);
        // A read of 0 is the normal end and leaves ok true; a negative one is a failure and must
        // keep the partial copy from being committed.
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = out.write(buffer, n) == n;
    }
    if (ok) {
        // Set before commit(), so the target does not appear under its name with another mode
        // first.
        out.setPermissions(mode);
        ok = out.commit();
    } else {
        out.cancelWriting();
    }
    if (!ok) {
        Error error = fileError(URLError::CannotMoveFile,
                                QStringLiteral("Cannot move the download to %1: %2").arg(target, out.errorString()));
        error.userInfo.insert(QStringLiteral("NSFilePath"), target);
        return error;
    }
    return std::nullopt; // the temporary file is removed with m_file
}

// Every way out of the worker ends here. The pointer is cleared first, so a later cancel() finds
// no worker, and the lock is let go before answer(), which takes it again. Deletion is deferred
// because this can run inside a signal of the reply, which the worker's network manager owns.
void DownloadWorker::done(std::optional<Error> error, QString path)
{
    // A partial or copied temporary file goes before the answer, not when the thread ends.
    if (m_file && m_file->autoRemove())
        m_file->remove();
    {
        std::lock_guard lock(m_task->m_mutex);
        m_task->m_worker = nullptr;
    }
    m_task->answer(std::move(error), std::move(path));
    deleteLater();
}

} // namespace detail

// A string that is no URL still gives a task; the failure is reported by resume() as BadURL,
// through the error handler like other failures.
std::shared_ptr<DownloadTask> DownloadTask::create(const QString &urlString, ProgressHandler progress,
                                                   DestinationHandler destination, CompletionHandler completion,
                                                   ErrorHandler error)
{
    const std::optional<QUrl> url = urlWithString(urlString);
    return std::shared_ptr<DownloadTask>(new DownloadTask(url.value_or(QUrl()), url.has_value(), std::move(progress),
                                                          std::move(destination), std::move(completion),
                                                          std::move(error)));
}

std::shared_ptr<DownloadTask> DownloadTask::create(const QUrl &url, ProgressHandler progress,
                                                   DestinationHandler destination, CompletionHandler completion,
                                                   ErrorHandler error)
{
    return std::shared_ptr<DownloadTask>(new DownloadTask(url, url.isValid() && !url.isEmpty(), std::move(progress),
                                                          std::move(destination), std::move(completion),
                                                          std::move(error)));
}

DownloadTask::DownloadTask(QUrl url, bool urlValid, ProgressHandler progress, DestinationHandler destination,
                           CompletionHandler completion, ErrorHandler error)
    : m_url(std::move(url)), m_urlValid(urlValid), m_progress(std::move(progress)),
      m_destination(std::move(destination)), m_completion(std::move(completion)), m_error(std::move(error))
{
}

DownloadTask::~DownloadTask() = default;

void DownloadTask::setTimeoutInterval(double seconds)
{
    // Rounded to the nearest millisecond, so 2.5 gives 2500. Zero, a negative value or NaN gives
    // 60 seconds. send() reads it for each request, so a change during a download applies from the
    // next redirect.
    m_timeoutMilliseconds.store(seconds > 0 ? int(seconds * 1000.0 + 0.5) : 60000);
}

void DownloadTask::setDeadlineInterval(double seconds)
{
    // 0 stands for no deadline. start() reads this once, so a change made after that has no
    // effect.
    m_deadlineMilliseconds.store(seconds > 0 ? qint64(seconds * 1000.0 + 0.5) : 0);
}

void DownloadTask::setMaximumSize(qint64 bytes)
{
    // Read again at each check, so a new cap also binds a running download.
    m_maximumSize.store(bytes < 0 ? -1 : bytes);
}

void DownloadTask::setDownloadFolder(const QString &folder)
{
    // start() copies the folder under the same lock; a QString cannot be read while another thread
    // assigns it.
    std::lock_guard lock(m_mutex);
    m_downloadFolder = folder;
}

qint64 DownloadTask::freeSpaceReserve(qint64 capacity)
{
    // Small volumes keep back a share of their size instead of the fixed amount, which could
    // exceed all they hold. An unknown capacity gets the fixed amount.
    return capacity < 0 ? FreeSpaceReserve : std::min(FreeSpaceReserve, capacity / FreeSpaceReserveDivisor);
}

void DownloadTask::setRedirectScope(RedirectScope scope)
{
    m_redirectScope.store(scope);
}

bool DownloadTask::isTaskThread() const
{
    std::lock_guard lock(m_mutex);
    // m_running holds from resume() until the answer, so before and after that this is false even
    // on the I/O thread.
    return m_running && IoThread::isCurrent();
}

void DownloadTask::resume()
{
    // A task runs once; a second resume() does nothing, even after an answer.
    if (m_resumed.exchange(true))
        return;
    if (!m_urlValid) {
        answer(Error::urlError(URLError::BadURL, QStringLiteral("bad URL")), QString());
        return;
    }
    {
        // Set before the post, so isTaskThread() is already true when the worker starts.
        std::lock_guard lock(m_mutex);
        m_running = true;
    }
    // Without an application object, or once the I/O thread has stopped, nothing runs or answers.
    IoThread::post([self = shared_from_this()] {
        auto *worker = new detail::DownloadWorker(self, IoThread::context());
        {
            // Registered before start(), which may finish at once through done(). Set afterwards,
            // the pointer would name a worker already due for deletion.
            std::lock_guard lock(self->m_mutex);
            self->m_worker = worker;
        }
        worker->start();
    });
}

void DownloadTask::cancel()
{
    // Set before the post: if the worker does not exist yet, start() sees the flag and answers
    // with Cancelled. A task that is never resumed gets no answer from cancel() alone.
    m_cancelled.store(true);
    IoThread::post([self = shared_from_this()] {
        // The worker lives and goes on this thread; the lock is not held while it answers.
        detail::DownloadWorker *worker = nullptr;
        {
            std::lock_guard lock(self->m_mutex);
            worker = self->m_worker;
        }
        if (worker)
            worker->abort();
    });
}

void DownloadTask::answer(std::optional<Error> error, QString path)
{
    // Lets the first result through and drops the rest, so at most one of the two handlers is
    // called, once.
    if (m_answered.exchange(true))
        return;
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    if (!QCoreApplication::instance())
        return;
    dispatch::asyncMain([self = shared_from_this(), error = std::move(error), path = std::move(path)] {
        // Moved into locals so that the handlers and what they capture are freed after the call. A
        // handler that holds its own task would otherwise keep it alive for ever.
        CompletionHandler completion = std::move(self->m_completion);
        ErrorHandler onError = std::move(self->m_error);
        if (error) {
            if (onError)
                onError(*error);
        } else if (completion) {
            completion(path);
        }
    });
}

} // namespace platform::net
