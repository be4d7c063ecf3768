#include "API/QVAPI.h"

#include "API/QVFoundation.h"
#include "API/QVTokenStore.h"
#include "BuildSettings.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/FormEncoding.h"
#include "platform/net/ResponseCache.h"
#include "platform/system/StandardFolders.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <deque>
#include <mutex>

using platform::net::Error;
using platform::net::Request;
using platform::net::RequestManager;
using platform::net::ResponseCache;
namespace URLError = platform::net::URLError;

namespace {

const QString kTokenKey = QStringLiteral("token");
const QString kTokenHeader = QStringLiteral("X-Server-Token");
const QString kVersionHeader = QStringLiteral("X-Server-protocol-version");
constexpr double kCacheTimeoutSeconds = 30.0;

// The client managers by "<version><YES|NO>". One mutex covers the table, the header fields that
// lookups change, the building of a request and the taking of its token header, so that a request
// always carries the token of its own lookup. Nothing slow runs under it: the token is read and a new manager
// made (reading "apiUrl") before it is taken, since a keychain read goes over D-Bus and a main-thread
// read may move an old token, which posts the user-defaults change notification to observers that may
// call the API themselves. Never destroyed: managers live as long as the process.
struct ManagerTable {
    std::mutex mutex;
    QHash<QString, QVAPI::Manager> managers;
};

ManagerTable &managerTable()
{
    static ManagerTable *table = new ManagerTable;
    return *table;
}

QString managerKey(const QString &version, bool includeToken)
{
    return (version.isNull() ? QStringLiteral("(null)") : version) +
           (includeToken ? QStringLiteral("YES") : QStringLiteral("NO"));
}

QVAPI::Manager makeManager(const QString &version)
{
    // "apiUrl" is read only when a manager is made: it keeps its base URL for the life of the process.
    const std::optional<QString> stored = QVStoredApiUrl();
    const QString baseText = stored ? *stored : QVFoundation::getBaseUrl().value_or(QString());
    QVAPI::Manager manager = RequestManager::create(baseText);
    manager->setAuthorizationHeaderField(QVFoundation::getApiCompanyId().value_or(QString()),
                                         QVFoundation::getApiKey().value_or(QString()));
    if (version.isNull())
        manager->removeValue(kVersionHeader);
    else
        manager->setValue(version, kVersionHeader);
    return manager;
}

// What a lookup needs before it takes the table's lock: the account token and the manager, made
// when the table has none yet. Called without the lock.
struct LookupInput {
    QString version;
    QString key;
    std::optional<QString> token;
    QVAPI::Manager fresh; // set when the table had no manager under the key
};

LookupInput prepareLookup(ManagerTable &table, const QString &version, bool includeToken,
                          std::optional<QString> token)
{
    LookupInput input;
    input.version = version;
    input.key = managerKey(version, includeToken);
    if (includeToken)
        input.token = std::move(token);
    bool known = false;
    {
        std::lock_guard lock(table.mutex);
        known = table.managers.contains(input.key);
    }
    if (!known)
        input.fresh = makeManager(version);
    return input;
}

// ---- the account token ----------------------------------------------------------------------------
//
// The token store keeps the token in memory under its change mark: the store's writes, the keyring's
// change signals, its service restarting and user-defaults changes all move the mark. A request that
// finds no token in memory waits, with every request handed in after it, for a read on the global queue
// (bounded by the keychain's time-outs); so requests leave in the order they were handed in, and no
// keyring call runs on the caller's thread.

using SendBlock = std::function<void(const std::optional<QString> &token)>;

struct TokenCache {
    std::mutex mutex;
    std::deque<SendBlock> waiting; // in the order handed in
    bool busy = false;             // a read or a hand-out of `waiting` is under way
};

TokenCache &tokenCache()
{
    static TokenCache *cache = new TokenCache; // never destroyed, like the manager table
    return *cache;
}

// The token in memory, when it is still good. Never blocks.
std::optional<std::optional<QString>> keptToken()
{
    return QVTokenStore::keptString(kTokenKey);
}

// The token from memory or, when it has moved, from the keychain (blocking). Called without the cache's
// mutex: a main-thread read may move an old token, which posts a notification whose observers may call
// the API.
std::optional<QString> readToken()
{
    return QVTokenStore::stringForKey(kTokenKey);
}

// For a lookup: the token in memory without waiting, else read.
std::optional<QString> currentToken()
{
    if (std::optional<std::optional<QString>> kept = keptToken())
        return *kept;
    return readToken();
}

// Hands out the waiting requests on the global queue: the first ones with a fresh read, those handed in
// meanwhile with the token in memory, or a new read when it was dropped again.
void handOutWaiting()
{
    TokenCache &cache = tokenCache();
    std::optional<QString> token = readToken();
    bool fresh = true;
    for (;;) {
        std::deque<SendBlock> batch;
        std::optional<std::optional<QString>> kept;
        {
            std::lock_guard lock(cache.mutex);
            if (cache.waiting.empty()) {
                cache.busy = false;
                return;
            }
            batch.swap(cache.waiting);
            kept = keptToken();
        }
        if (!fresh)
            token = kept ? *kept : readToken();
        fresh = false;
        for (const SendBlock &send : batch)
            send(token);
    }
}

// Sends at once when no earlier request waits and the token is not needed or in memory; otherwise
// queues the request behind the waiting ones.
void sendInOrder(bool includeToken, SendBlock send)
{
    TokenCache &cache = tokenCache();
    {
        std::unique_lock lock(cache.mutex);
        if (!cache.busy) {
            std::optional<std::optional<QString>> kept;
            if (includeToken)
                kept = keptToken();
            if (!includeToken || kept) {
                lock.unlock();
                send(kept ? *kept : std::nullopt);
                return;
            }
        }
        cache.waiting.push_back(std::move(send));
        if (cache.busy)
            return;
        cache.busy = true;
    }
    platform::dispatch::asyncGlobal(&handOutWaiting);
}

// Caller holds the table's mutex. A manager made meanwhile by another lookup wins over `fresh`
// (entries are never removed, so a key once seen is still there).
// Sets the manager's token header; no token removes it.
void setTokenHeaderLocked(RequestManager &manager, const std::optional<QString> &token)
{
    if (token)
        manager.setValue(*token, kTokenHeader);
    else
        manager.removeValue(kTokenHeader);
}

QVAPI::Manager lookupLocked(ManagerTable &table, const LookupInput &input, bool setToken)
{
    QVAPI::Manager &slot = table.managers[input.key];
    if (!slot)
        slot = input.fresh ? input.fresh : makeManager(input.version);
    if (setToken)
        setTokenHeaderLocked(*slot, input.token);
    return slot;
}

// Puts the token into a request built earlier, as a lookup of its manager at this moment would: the
// manager's header is set, and the request takes the header's value from it (in the same place).
void applyToken(const QVAPI::Manager &manager, Request &request, const std::optional<QString> &token)
{
    QString value;
    {
        ManagerTable &table = managerTable();
        std::lock_guard lock(table.mutex);
        setTokenHeaderLocked(*manager, token);
        value = manager->valueForHTTPHeaderField(kTokenHeader);
    }
    const QByteArray name = kTokenHeader.toLatin1();
    qsizetype at = -1;
    for (qsizetype i = request.headers.size() - 1; i >= 0; --i) {
        if (request.headers.at(i).first.compare(name, Qt::CaseInsensitive) == 0) {
            if (at >= 0)
                request.headers.removeAt(at);
            at = i;
        }
    }
    if (!token) {
        if (at >= 0)
            request.headers.removeAt(at);
    } else if (at >= 0) {
        request.headers[at].second = value.toUtf8();
    } else {
        request.headers.append({name, value.toUtf8()});
    }
}

// A reply object as debug text; no object reads "(null)".
QString describeObject(const QJsonValue &object)
{
    if (object.isObject())
        return QString::fromUtf8(QJsonDocument(object.toObject()).toJson(QJsonDocument::Compact));
    if (object.isArray())
        return QString::fromUtf8(QJsonDocument(object.toArray()).toJson(QJsonDocument::Compact));
    return QStringLiteral("(null)");
}

bool isReplyObject(const QJsonValue &value)
{
    return value.isObject() || value.isArray() || value.isUndefined();
}

// Cache entries as execute last answered with them: the stored value, the reply object read from it and
// the log line. Reading a stored value back into a reply object and describing it costs far more than a
// hit otherwise does; an entry is reused only while the cache gives back an equal value. Any thread.
class AnsweredEntries {
public:
    struct Answer {
        QJsonValue object;
        QString logLine;
    };

    // The answer for a live value of the cache; nothing when the value is not a reply object.
    std::optional<Answer> answerFor(const QString &key, const QCborValue &stored)
    {
        {
            std::lock_guard lock(m_mutex);
            const auto found = m_entries.constFind(key);
            if (found != m_entries.cend() && found->stored == stored)
                return found->answer;
        }
        QJsonValue object = ResponseCache::toJson(stored);
        if (!isReplyObject(object))
            return std::nullopt;
        Answer answer{std::move(object), QString()};
        answer.logLine = QStringLiteral("Returning cached response: %1").arg(describeObject(answer.object));
        std::lock_guard lock(m_mutex);
        if (m_entries.size() >= kMaxEntries)
            m_entries.clear();
        m_entries.insert(key, Entry{stored, answer});
        return answer;
    }

private:
    static constexpr qsizetype kMaxEntries = 32;
    struct Entry {
        QCborValue stored;
        Answer answer;
    };
    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

AnsweredEntries &answeredEntries()
{
    static AnsweredEntries *entries = new AnsweredEntries;
    return *entries;
}

// The request factory: every API call but an upload is built here. Caller holds the table's mutex.
std::optional<Request> buildRequest(const RequestManager &manager, const QVApiRequest &request, Error *error)
{
    QString path = request.endpoint().value_or(QString());
    path += path.contains(QLatin1Char('?')) ? QStringLiteral("&locale=") : QStringLiteral("?locale=");
    path += platform::Locale::currentLanguageCode();

    // The manager resolves the text against its base URL (RFC 3986); the line names the URL it resolved to.
    const QString method = request.getMethodString();
    const QVariantMap parameters = request.parameters().value_or(QVariantMap());
    std::optional<Request> built = manager.requestWithMethod(method, path, parameters, error);
    // Parameters of a DELETE went into the query; the line shows the URL without them.
    const bool parametersInQuery = !parameters.isEmpty() && (method == QLatin1String("GET") ||
                                                             method == QLatin1String("DELETE"));
    const QUrl url = built && !parametersInQuery ? built->url : manager.URLForPath(path);
    const QString urlText = url.isValid() ? url.toString(QUrl::FullyEncoded) : QString();
    platform::log(QStringLiteral("Calling URL: %1, with parameters: %2")
                      .arg(urlText.isEmpty() ? QStringLiteral("(null)") : urlText,
                           QVApiRequest::describeParameters(request.parameters())));
    return built;
}

std::optional<Request> buildUpload(const RequestManager &manager, const QVApiRequest &request, Error *error)
{
    const QByteArray data = *request.fileData();
    const QString field = *request.fileName();
    const QString mimeType = *request.fileMimeType();
    return manager.multipartFormRequestWithMethod(
        QStringLiteral("POST"), request.endpoint().value_or(QString()), request.parameters().value_or(QVariantMap()),
        [&](platform::net::MultipartFormData &form) {
            form.appendPart(data, field, QStringLiteral("photo.png"), mimeType);
        },
        error);
}

// The last path component of a file name, as a name that stays inside its folder: trailing "/" are
// ignored; nothing when no usable name is left ("", ".", "..").
QString safeLastPathComponent(const QString &fileName)
{
    QString name = fileName;
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0)))
        return QString();
    return name;
}

QString pathExtension(const QUrl &url)
{
    const QString path = url.path();
    const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 ? QString() : last.mid(dot + 1);
}

} // namespace

// ---- error dictionaries -------------------------------------------------------------------------

QVErrorDictionary QVMakeErrorDictionary(const Error &error)
{
    return {{QVErrorKey, QVariant::fromValue(error)}};
}

Error QVErrorFromDictionary(const QVErrorDictionary &dictionary)
{
    const QVariant value = dictionary.value(QVErrorKey);
    return value.canConvert<Error>() ? value.value<Error>() : Error();
}

QString QVDescribeErrorDictionary(const QVErrorDictionary &dictionary)
{
    const QVariant value = dictionary.value(QVErrorKey);
    const QString text = value.canConvert<Error>() ? value.value<Error>().description() : value.toString();
    return QStringLiteral("{error = %1}").arg(text);
}

// ---- QVAPI --------------------------------------------------------------------------------------

ResponseCache &QVAPI::responseCache()
{
    return ResponseCache::shared();
}

QVAPI::Manager QVAPI::managerForVersion(const QString &version, bool includeToken)
{
    ManagerTable &table = managerTable();
    const LookupInput input =
        prepareLookup(table, version, includeToken, includeToken ? currentToken() : std::nullopt);
    std::lock_guard lock(table.mutex);
    return lookupLocked(table, input, includeToken);
}

QVAPI::Manager QVAPI::sharedManager()
{
    return managerForVersion(QVFoundation::getApiVersion().value_or(QString()), true);
}

void QVAPI::execute(const std::shared_ptr<QVApiRequest> &request, const SuccessBlock &success, const ErrorBlock &error)
{
    if (!request) {
        throw platform::Exception(QString::fromLatin1(platform::InvalidArgumentException),
                                  QStringLiteral("execute needs a request"));
    }

    // A live cache entry answers here, on the caller's thread. An entry that cannot be read back as a
    // reply object is a miss.
    const bool caching = request->enableCaching();
    const QString cacheKey = request->cacheIdentifier();
    if (caching) {
        if (const std::optional<QCborValue> cached = responseCache().objectForKey(cacheKey)) {
            if (const std::optional<AnsweredEntries::Answer> answer = answeredEntries().answerFor(cacheKey, *cached)) {
                platform::log(answer->logLine);
                if (success)
                    success(answer->object);
                return;
            }
        }
    }

    RequestManager::SuccessHandler onSuccess = [success, caching, cacheKey](const QJsonValue &object) {
        if (success)
            success(object);
        if (caching)
            responseCache().setObject(cacheKey, ResponseCache::fromJson(object), kCacheTimeoutSeconds);
    };
    RequestManager::FailureHandler onFailure = [error](const Error &failure) {
        if (error)
            error(QVMakeErrorDictionary(failure));
    };
    const bool upload = request->fileData() && request->fileName() && request->fileMimeType();
    if (upload) {
        // Uploads are never cached.
        onSuccess = [success](const QJsonValue &object) {
            if (success)
                success(object);
        };
    }

    // The request is built (and its line logged) here; the token goes in when it is known.
    const bool includeToken = request->includeToken();
    Manager manager;
    std::optional<Request> built;
    Error buildError;
    {
        ManagerTable &table = managerTable();
        const LookupInput input =
            prepareLookup(table, request->version().value_or(QString()), includeToken, std::nullopt);
        std::lock_guard lock(table.mutex);
        manager = lookupLocked(table, input, false);
        built = upload ? buildUpload(*manager, *request, &buildError) : buildRequest(*manager, *request, &buildError);
    }
    if (!built) {
        platform::dispatch::asyncMain([onFailure = std::move(onFailure), buildError] { onFailure(buildError); });
        return;
    }
    sendInOrder(includeToken, [manager = std::move(manager), built = std::move(*built), includeToken,
                               onSuccess = std::move(onSuccess),
                               onFailure = std::move(onFailure)](const std::optional<QString> &token) mutable {
        if (includeToken)
            applyToken(manager, built, token);
        manager->operationQueue().addOperation(
            manager->HTTPRequestOperation(built, std::move(onSuccess), std::move(onFailure)));
    });
}

void QVAPI::GET(const QString &endpoint, const SuccessBlock &success, const ErrorBlock &failure)
{
    execute(QVApiRequest::build([&](QVApiRequestBuilder &b) { b.setEndpoint(endpoint); }), success, failure);
}

void QVAPI::GET(const QString &endpoint, const SuccessBlock &success, const ErrorBlock &failure, const QString &version)
{
    execute(QVApiRequest::build([&](QVApiRequestBuilder &b) {
                b.setEndpoint(endpoint);
                b.setVersion(version);
            }),
            success, failure);
}

void QVAPI::PUT(const QString &endpoint, const QVariantMap &parameters, const SuccessBlock &success,
                const ErrorBlock &failure)
{
    execute(QVApiRequest::build([&](QVApiRequestBuilder &b) {
                b.setMethod(QVApiRequestMethodPUT);
                b.setEndpoint(endpoint);
                b.setParameters(parameters);
            }),
            success, failure);
}

void QVAPI::DELETE(const QString &endpoint, const QVariantMap &parameters, const SuccessBlock &success,
                   const ErrorBlock &failure)
{
    execute(QVApiRequest::build([&](QVApiRequestBuilder &b) {
                b.setMethod(QVApiRequestMethodDELETE);
                b.setEndpoint(endpoint);
                b.setParameters(parameters);
            }),
            success, failure);
}

void QVAPI::POST(const QString &endpoint, const QVariantMap &parameters, const SuccessBlock &success,
                 const ErrorBlock &failure)
{
    execute(QVApiRequest::build([&](QVApiRequestBuilder &b) {
                b.setMethod(QVApiRequestMethodPOST);
                b.setEndpoint(endpoint);
                b.setParameters(parameters);
            }),
            success, failure);
}

void QVAPI::POST(const QString &endpoint, const QVariantMap &parameters, const SuccessBlock &success,
                 const ErrorBlock &failure, const QString &version)
{
    execute(QVApiRequest::build([&](QVApiRequestBuilder &b) {
                b.setMethod(QVApiRequestMethodPOST);
                b.setEndpoint(endpoint);
                b.setParameters(parameters);
                b.setVersion(version);
            }),
            success, failure);
}

// ---- downloads ----------------------------------------------------------------------------------

namespace {

std::atomic<double> &downloadIdleTimeout()
{
    static std::atomic<double> seconds{QVAPI::DefaultDownloadIdleTimeout};
    return seconds;
}

} // namespace

void QVAPI::setDownloadIdleTimeout(double seconds)
{
    downloadIdleTimeout().store(seconds > 0 ? seconds : DefaultDownloadIdleTimeout);
}

std::shared_ptr<platform::net::DownloadTask> QVAPI::downloadFileFromUrl(const QString &url, const QString &fileName,
                                                                        const ProgressBlock &progress,
                                                                        const CompletionBlock &completion,
                                                                        const DownloadErrorBlock &onError)
{
    using platform::net::DownloadTask;

    // Only web URLs are fetched: a catalog link of another scheme (file:, data:, qrc:) reports an error
    // instead of copying something local into the user's folders.
    const std::optional<QUrl> parsed = platform::net::urlWithString(url);
    std::optional<Error> refused;
    if (parsed) {
        const QString scheme = parsed->scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            refused = Error::urlError(URLError::UnsupportedURL, QStringLiteral("unsupported URL"), *parsed);
            refused->userInfo.insert(QStringLiteral("NSErrorFailingURLStringKey"), url);
        }
    }

    // A name that would be a hidden file (".bashrc") or holds control characters, and a folder that is
    // the home folder itself (a removed Documents folder, say), are refused before anything is fetched,
    // so that a download cannot replace the user's own dot files.
    const QString name = safeLastPathComponent(fileName);
    const QString folder =
        parsed ? platform::StandardFolders::downloadFolderForExtension(pathExtension(*parsed)) : QString();
    if (!refused && parsed && !name.isEmpty()) {
        if (!platform::StandardFolders::isAcceptableFileName(name)) {
            refused = Error::urlError(URLError::CannotCreateFile,
                                      QStringLiteral("The file name is not accepted (it starts with a dot or "
                                                     "holds a control character)"),
                                      *parsed);
        } else if (platform::StandardFolders::isHomeFolder(folder)) {
            refused = Error::urlError(URLError::CannotCreateFile,
                                      QStringLiteral("The download folder %1 is the home folder itself; the "
                                                     "file is not saved")
                                          .arg(folder),
                                      *parsed);
        }
    }

    // The caller's blocks are let go once the download has answered, so that a caller that keeps the task
    // where its blocks reach does not keep both alive for good.
    struct Blocks {
        std::mutex mutex;
        ProgressBlock progress;
        CompletionBlock completion;
        DownloadErrorBlock onError;

        void clearLocked()
        {
            progress = nullptr;
            completion = nullptr;
            onError = nullptr;
        }
    };
    auto blocks = std::make_shared<Blocks>();
    blocks->progress = progress;
    blocks->completion = completion;
    blocks->onError = onError;

    DownloadTask::ProgressHandler onProgress = [blocks](qint64 received, qint64 expected) {
        ProgressBlock block;
        {
            std::lock_guard lock(blocks->mutex);
            block = blocks->progress;
        }
        if (block)
            block(float(double(received) / double(expected)));
    };
    // The folder follows the download URL's extension; the name is the last component of the given one.
    // The platform moves the file into place in one step, replacing an older one only once the new one is
    // complete, so the older file is not removed beforehand. The folder is looked up again here (the
    // user's folders may have changed meanwhile), with the same refusals.
    DownloadTask::DestinationHandler destination = [name](const QUrl &from, const platform::net::Response &) {
        return platform::StandardFolders::downloadPath(pathExtension(from), name);
    };
    DownloadTask::CompletionHandler onCompletion = [blocks](const QString &path) {
        CompletionBlock block;
        {
            std::lock_guard lock(blocks->mutex);
            block = std::move(blocks->completion);
            blocks->clearLocked();
        }
        if (block)
            block(QUrl::fromLocalFile(path));
    };
    DownloadTask::ErrorHandler onFailure = [blocks, refused](const Error &error) {
        DownloadErrorBlock block;
        {
            std::lock_guard lock(blocks->mutex);
            block = std::move(blocks->onError);
            blocks->clearLocked();
        }
        if (block)
            block(refused ? *refused : error);
    };

    std::shared_ptr<DownloadTask> task =
        refused ? DownloadTask::create(QUrl(), std::move(onProgress), std::move(destination), std::move(onCompletion),
                                       std::move(onFailure))
                : DownloadTask::create(url, std::move(onProgress), std::move(destination), std::move(onCompletion),
                                       std::move(onFailure));
    // The body is written beside its destination and bounded by that folder's free space.
    if (!refused)
        task->setDownloadFolder(folder);
    task->setTimeoutInterval(downloadIdleTimeout().load());
    task->resume();
    return task;
}

void QVAPI::removeFileAtPath(const QUrl &fileUrl)
{
    if (!fileUrl.isLocalFile())
        return;
    const QString path = fileUrl.toLocalFile();
    const QFileInfo info(path);
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        QFile::remove(path); // a failure is ignored
}

// ---- the client manager factory -----------------------------------------------------------------

QVAPI::Manager QVAPIClientManager::manager()
{
    QVAPI::Manager manager = RequestManager::create(QStringLiteral("bla"));
    manager->setAuthorizationHeaderField(QString::fromUtf8(buildsettings::apiCompanyId),
                                         QString::fromUtf8(buildsettings::secondApiPassword));
    return manager;
}

// ---- the error-body reader ----------------------------------------------------------------------

QJsonValue JSONResponseSerializerWithData::responseObjectForResponse(const platform::net::Response &response,
                                                                     const QByteArray &data,
                                                                     std::optional<Error> &error) const
{
    const QJsonValue object = JSONResponseSerializer::responseObjectForResponse(response, data, error);
    if (!error)
        return object;

    QJsonParseError parseError;
    const QJsonDocument body = QJsonDocument::fromJson(data, &parseError);
    const bool parsed = parseError.error == QJsonParseError::NoError && (body.isObject() || body.isArray());
    if (parsed && body.isObject()) {
        const QJsonObject json = body.object();
        if (json.contains(QStringLiteral("message"))) {
            // Posted on the thread that reads the reply (the network thread), not on the main queue.
            const QJsonValue message = json.value(QStringLiteral("message"));
            if (message == QJsonValue(QStringLiteral("InvalidToken"))) {
                platform::log(QStringLiteral("Token expired! Posting tokenExpired message.."));
                platform::NotificationCenter::defaultCenter().post(QStringLiteral("tokenExpired"));
            } else if (message == QJsonValue(QStringLiteral("ParentTimeDisabled"))) {
                platform::NotificationCenter::defaultCenter().post(QStringLiteral("timeLimits"));
            }
        }
    }
    Error replaced = *error;
    if (parsed) {
        replaced.userInfo.insert(JSONResponseSerializerWithDataKey,
                                 body.isObject() ? QVariant(QJsonValue(body.object())) : QVariant(QJsonValue(body.array())));
    }
    error = std::move(replaced);
    return object;
}
