#pragma once

#include "platform/net/JsonResponse.h"
#include "platform/net/NetError.h"
#include "platform/net/RequestManager.h"

#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace platform::net {

namespace detail {
class DownloadWorker;
}

// A plain GET of one URL whose body is streamed into a temporary file and then moved into place.
// It sends no header of its own beyond the transport's defaults. Redirects are followed only within
// the URL's origin (scheme, host and port) unless setRedirectScope says otherwise (mayFollowRedirect);
// one that may not be followed fails with URLError::RedirectToNonExistentLocation before anything is
// asked of the other server.
//
// Each task runs on a thread of its own, which is also where `progress` and `destination` are
// called, one at a time and never on the main queue. Exactly one of `completion` and `error` is
// then called, once, on the main queue, after every progress call has been issued.
//
// - progress(received, expected): after each piece of the body is written; expected is -1 when the
//   reply gives no length.
// - destination(url, response): asked once, when the whole body has arrived with a status of 200 to
//   299; returns the path to save to. The file is moved there, replacing a file of that name.
// - completion(path): the file is in place at the path.
// - error(error): a transport failure, a status outside 200 to 299 (URLError::BadServerResponse,
//   nothing saved, an older file stays), a URL that is not one, a temporary file that cannot be
//   written, no destination, or a move that fails (URLError::CannotMoveFile, nothing saved); with a
//   deadline, a download still running when it passes (URLError::TimedOut); with a size cap, a body
//   announced or arriving larger than it (URLError::DataLengthExceedsMaximum, stopped at once).
class DownloadTask : public std::enable_shared_from_this<DownloadTask> {
public:
    using ProgressHandler = std::function<void(qint64 bytesReceived, qint64 bytesExpected)>;
    using DestinationHandler = std::function<QString(const QUrl &url, const Response &response)>;
    using CompletionHandler = std::function<void(const QString &filePath)>;
    using ErrorHandler = std::function<void(const Error &error)>;

    // Parses the text with urlWithString; a text that is not a URL fails at resume().
    static std::shared_ptr<DownloadTask> create(const QString &urlString, ProgressHandler progress,
                                                DestinationHandler destination, CompletionHandler completion,
                                                ErrorHandler error);
    static std::shared_ptr<DownloadTask> create(const QUrl &url, ProgressHandler progress,
                                                DestinationHandler destination, CompletionHandler completion,
                                                ErrorHandler error);
    ~DownloadTask();
    DownloadTask(const DownloadTask &) = delete;
    DownloadTask &operator=(const DownloadTask &) = delete;

    // Starts the download (once). The task keeps itself alive until it has answered.
    void resume();
    // From any thread: a running download fails with URLError::Cancelled (unless it is already
    // moving its file into place).
    void cancel();

    QUrl url() const { return m_url; }
    // The idle time-out, 60 seconds unless set before resume().
    void setTimeoutInterval(double seconds);
    // The wall-clock bound of the whole download, redirects included; none (the default) when <= 0.
    // Set before resume().
    void setDeadlineInterval(double seconds);
    // The largest body saved, in bytes; none (the default) when < 0. Set before resume().
    void setMaximumSize(qint64 bytes);
    // RedirectScope::AnyOrigin for a download that carries no credentials. Set before resume().
    void setRedirectScope(RedirectScope scope);
    // True on the task's own thread (inside progress and destination).
    bool isTaskThread() const;

private:
    friend class detail::DownloadWorker;
    DownloadTask(QUrl url, bool urlValid, ProgressHandler progress, DestinationHandler destination,
                 CompletionHandler completion, ErrorHandler error);
    void answer(std::optional<Error> error, QString path);

    const QUrl m_url;
    const bool m_urlValid;
    ProgressHandler m_progress;
    DestinationHandler m_destination;
    CompletionHandler m_completion;
    ErrorHandler m_error;
    std::atomic<bool> m_resumed{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_answered{false};
    std::atomic<int> m_timeoutMilliseconds{60000};
    std::atomic<qint64> m_deadlineMilliseconds{0};
    std::atomic<qint64> m_maximumSize{-1};
    std::atomic<RedirectScope> m_redirectScope{RedirectScope::SameOrigin};

    mutable std::mutex m_mutex;
    detail::DownloadWorker *m_worker = nullptr; // while running
    void *m_thread = nullptr;                   // the task's thread (detail::EventLoopThread), while running
};

} // namespace platform::net
