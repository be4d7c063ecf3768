#pragma once

#include "API/QVApiRequest.h"
#include "platform/net/DownloadTask.h"
#include "platform/net/JsonResponse.h"
#include "platform/net/NetError.h"
#include "platform/net/RequestManager.h"

#include <QJsonValue>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace platform::net {
class ResponseCache;
}

// The error dictionary of a failed API call: its one key "error" holds the platform::net::Error.
using QVErrorDictionary = QVariantMap;
inline const QString QVErrorKey = QStringLiteral("error");

// {"error": error}
QVErrorDictionary QVMakeErrorDictionary(const platform::net::Error &error);
// The error held by an error dictionary (a default error when it holds none).
platform::net::Error QVErrorFromDictionary(const QVErrorDictionary &dictionary);
// Debug text of an error dictionary for log lines: {error = <error description>}.
QString QVDescribeErrorDictionary(const QVErrorDictionary &dictionary);

// The one door to the management server's REST API.
class QVAPI {
public:
    // The parsed reply: an object, an array, or undefined for no object.
    using SuccessBlock = std::function<void(const QJsonValue &responseObject)>;
    using ErrorBlock = std::function<void(const QVErrorDictionary &error)>;
    using Manager = std::shared_ptr<platform::net::RequestManager>;

    // Answers from the response cache (synchronously, on the caller's thread) or sends the request;
    // exactly one of the two blocks is called, once. Callable from any thread.
    static void execute(const std::shared_ptr<QVApiRequest> &request, const SuccessBlock &success,
                        const ErrorBlock &error);

    // The client manager for a version and token flag, made on first use (its base URL is "apiUrl" of the
    // user defaults, else the configuration's, taken then); the token header is set from the token store at
    // every lookup, read afresh each time (so a change made by another process is followed). The token is
    // read outside the manager table's lock, so an observer of the notification that a main-thread read
    // posts when it moves an old token may call the API itself.
    static Manager managerForVersion(const QString &version, bool includeToken);
    static Manager sharedManager();

    // Shortcut operations: one request each, handed to execute.
    static void GET(const QString &endpoint, const SuccessBlock &success, const ErrorBlock &failure);
    static void GET(const QString &endpoint, const SuccessBlock &success, const ErrorBlock &failure,
                    const QString &version);
    static void PUT(const QString &endpoint, const QVariantMap &parameters, const SuccessBlock &success,
                    const ErrorBlock &failure);
    static void DELETE(const QString &endpoint, const QVariantMap &parameters, const SuccessBlock &success,
                       const ErrorBlock &failure);
    static void POST(const QString &endpoint, const QVariantMap &parameters, const SuccessBlock &success,
                     const ErrorBlock &failure);
    static void POST(const QString &endpoint, const QVariantMap &parameters, const SuccessBlock &success,
                     const ErrorBlock &failure, const QString &version);

    // File downloads (no API headers, no locale item, no log line) of http and https URLs; any other text
    // reports an error. The file goes into the folder that the URL's extension chooses, under the last path
    // component of fileName. Progress (received / expected; negative when the length is unknown) runs on the
    // download's own queue; completion (the saved file's URL) or error, once, on the main queue. A reply
    // outside 200-299, a failed move or a name without a file part reports an error and leaves an older file
    // of the name as it was. A name with a leading "." or a control character, and a folder that is the home
    // folder itself, are refused with URLError::CannotCreateFile before anything is fetched. The file gets
    // the mode that the user's umask gives. The body is written in a temporary file in the destination
    // folder; one that would leave less than DownloadTask::freeSpaceReserve free there, by its announced
    // length or while it streams, fails with URLError::CannotWriteToFile. A failed download leaves no
    // partial file. The blocks are let go once the download has answered.
    using ProgressBlock = std::function<void(float fraction)>;
    using CompletionBlock = std::function<void(const QUrl &fileUrl)>;
    using DownloadErrorBlock = std::function<void(const platform::net::Error &error)>;
    std::shared_ptr<platform::net::DownloadTask> downloadFileFromUrl(const QString &url, const QString &fileName,
                                                                     const ProgressBlock &progress,
                                                                     const CompletionBlock &completion,
                                                                     const DownloadErrorBlock &onError);
    // A download fails when no byte has arrived for this long (URLError::TimedOut); tests shorten it, and
    // a value <= 0 sets the default back.
    static constexpr double DefaultDownloadIdleTimeout = 60.0;
    static void setDownloadIdleTimeout(double seconds);
    // Removes the file at a file URL when there is one; a failure is ignored.
    void removeFileAtPath(const QUrl &fileUrl);

    // The response cache that execute uses (the shared one); tests may set its clock.
    static platform::net::ResponseCache &responseCache();
};

// The client manager factory that nothing calls: base URL "bla", Basic credentials of the API account
// identifier and the second API password.
class QVAPIClientManager {
public:
    static QVAPI::Manager manager();
};

// A JSON reply reader that also reads the body of a failed reply: it posts "tokenExpired" or "timeLimits"
// (no object) for the server messages "InvalidToken" and "ParentTimeDisabled", and adds the parsed body to
// the error under JSONResponseSerializerWithDataKey. Reply readers run on the network thread, so the two
// notifications are posted there, not on the main thread.
inline const QString JSONResponseSerializerWithDataKey = QStringLiteral("JSONResponseSerializerWithDataKey");
class JSONResponseSerializerWithData : public platform::net::JSONResponseSerializer {
public:
    QJsonValue responseObjectForResponse(const platform::net::Response &response, const QByteArray &data,
                                         std::optional<platform::net::Error> &error) const override;
};
