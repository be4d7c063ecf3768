#include "platform/ui/ImageLoader.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/net/RequestManager.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSvgRenderer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

using FetchDone = std::function<void(std::optional<QByteArray>)>;

// Image loads have a thread of their own, with one QNetworkAccessManager, started on first use and
// stopped when the application object goes.
std::mutex g_threadMutex;
QThread *g_thread = nullptr;
QObject *g_context = nullptr;
QNetworkAccessManager *g_manager = nullptr; // image thread only
std::mutex g_fetchesMutex;
std::vector<std::function<void()>> g_fetches; // fetches on their way to the image thread
bool g_imageThreadEnding = false;             // image thread only: nothing more starts there

void startQueuedFetches();

void stopImageThread()
{
    QThread *thread = nullptr;
    QObject *context = nullptr;
    {
        std::lock_guard lock(g_threadMutex);
        thread = std::exchange(g_thread, nullptr);
        context = std::exchange(g_context, nullptr);
    }
    if (!thread)
        return;
    // The last job on the image thread drops its network manager and ends the thread; the join orders
    // it before what follows here.
    {
        std::lock_guard lock(g_fetchesMutex);
        g_fetches.push_back([] {
            delete std::exchange(g_manager, nullptr);
            g_imageThreadEnding = true;
            QThread::currentThread()->quit();
        });
    }
    QMetaObject::invokeMethod(context, &startQueuedFetches, Qt::QueuedConnection);
    thread->wait();
    {
        // Fetches that never started finish with nothing as they go.
        std::vector<std::function<void()>> unstarted;
        std::lock_guard lock(g_fetchesMutex);
        unstarted.swap(g_fetches);
    }
    delete context;
    delete thread;
}

QObject *imageThreadContext()
{
    std::lock_guard lock(g_threadMutex);
    if (g_context)
        return g_context;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    g_imageThreadEnding = false; // an earlier image thread has been joined
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("images"));
    auto *context = new QObject;
    context->moveToThread(thread);
    thread->start();
    thread->moveToThread(app->thread());
    g_thread = thread;
    g_context = context;
    qAddPostRoutine(stopImageThread);
    return context;
}

bool isImageThread()
{
    std::lock_guard lock(g_threadMutex);
    return g_thread && QThread::currentThread() == g_thread;
}

QNetworkAccessManager *imageManager()
{
    if (!g_manager) {
        g_manager = new QNetworkAccessManager;
        g_manager->setAutoDeleteReplies(true);
    }
    return g_manager;
}

// Image thread only: sends the GET and calls `done` there with the body, or nothing on failure.
// One fetch's completion: called exactly once, with nothing when the fetch is dropped unfinished
// (the thread stops, the reply goes), so that no waiter is left waiting.
class PendingFetch {
public:
    explicit PendingFetch(FetchDone done) : m_done(std::move(done)) {}
    ~PendingFetch() { finish(std::nullopt); }
    PendingFetch(const PendingFetch &) = delete;
    PendingFetch &operator=(const PendingFetch &) = delete;
    // The completion is taken under a lock: a fetch may finish on the image thread while its last
    // owner lets it go on another.
    void finish(std::optional<QByteArray> data)
    {
        FetchDone d;
        {
            std::lock_guard lock(m_mutex);
            d = std::exchange(m_done, nullptr);
        }
        if (d)
            d(std::move(data));
    }

private:
    std::mutex m_mutex;
    FetchDone m_done;
};

bool isLoadable(const QUrl &url)
{
    if (!url.isValid() || url.isRelative())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           (url.isLocalFile() && url.host().isEmpty());
}

constexpr int kMaximumRedirects = 10;

std::atomic<int> g_mainThreadDeadlineMs{int(ImageLoader::DefaultMainThreadDeadline * 1000)};

// One fetch, over its redirects.
struct FetchState {
    QUrl origin;
    int timeoutMs = 0;
    qint64 deadline = 0; // steady-clock milliseconds, 0 for none
    int redirects = 0;
    std::shared_ptr<PendingFetch> pending;
};

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sendHop(const QUrl &url, const std::shared_ptr<FetchState> &state)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(state->timeoutMs);
    // Redirects are judged here, never followed by the transport itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = imageManager()->get(request);
    if (state->deadline > 0)
        QTimer::singleShot(std::max<qint64>(0, state->deadline - nowMs()), reply, [reply] { reply->abort(); });
    // Too large to be an image we show: stop as soon as the headers or the data say so.
    auto tooLarge = [reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if ((length.isValid() && length.toLongLong() > ImageLoader::MaximumSize) ||
            reply->bytesAvailable() > ImageLoader::MaximumSize)
            reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, tooLarge);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, tooLarge);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int code = status.toInt();
        const QByteArray location = reply->rawHeader("Location").trimmed();
        if (status.isValid() && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
            !location.isEmpty() && reply->error() != QNetworkReply::OperationCanceledError) {
            const QUrl target = reply->url().resolved(QUrl::fromEncoded(location));
            // Pictures carry no credentials: any http or https server may serve them, never https to http.
            if (++state->redirects <= kMaximumRedirects &&
                net::mayFollowRedirect(state->origin, reply->url(), target, net::RedirectScope::AnyOrigin))
                sendHop(target, state);
            else
                state->pending->finish(std::nullopt);
            return;
        }
        if (reply->error() != QNetworkReply::NoError || (status.isValid() && code >= 400)) {
            state->pending->finish(std::nullopt);
            return;
        }
        state->pending->finish(reply->readAll());
    });
}

// Image thread only: sends the GET and finishes the fetch there. `deadlineMs` > 0 ends the
// transfer after that long, however steadily data arrives.
void startFetch(const QUrl &url, int timeoutMs, int deadlineMs, const std::shared_ptr<PendingFetch> &pending)
{
    auto state = std::make_shared<FetchState>();
    state->origin = url;
    state->timeoutMs = timeoutMs;
    state->deadline = deadlineMs > 0 ? nowMs() + deadlineMs : 0;
    state->pending = pending;
    sendHop(url, state);
}

// Image thread only.
void startQueuedFetches()
{
    std::vector<std::function<void()>> fetches;
    {
        std::lock_guard lock(g_fetchesMutex);
        fetches.swap(g_fetches);
    }
    for (auto &start : fetches) {
        if (g_imageThreadEnding)
            break; // the rest finish with nothing as they go
        start();
    }
}

// Sends the fetch to the image thread; `done` runs there, or at once with nothing when there is no
// application object or the URL cannot be fetched.
void fetch(const QUrl &url, double timeoutSeconds, int deadlineMs, FetchDone done)
{
    auto pending = std::make_shared<PendingFetch>(std::move(done));
    if (!isLoadable(url))
        return; // `pending` finishes with nothing as it goes
    QObject *context = imageThreadContext();
    if (!context)
        return;
    const int timeoutMs = timeoutSeconds <= 0 ? 0 : qMax(1, int(timeoutSeconds * 1000.0 + 0.5));
    {
        // The fetch goes over through a queue of our own, whose lock orders it for every tool that
        // checks threads; Qt's event queue only wakes the image thread.
        std::lock_guard lock(g_fetchesMutex);
        g_fetches.push_back([url, timeoutMs, deadlineMs, pending = std::move(pending)] {
            startFetch(url, timeoutMs, deadlineMs, pending);
        });
    }
    QMetaObject::invokeMethod(context, &startQueuedFetches, Qt::QueuedConnection);
}

QImage decode(const QByteArray &data)
{
    if (data.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    return reader.read();
}

// An icon engine that draws its SVG afresh for every requested size.
class SvgIconEngine : public QIconEngine {
public:
    explicit SvgIconEngine(QByteArray svg) : m_svg(std::move(svg)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        QImage image = ImageLoader::renderSvg(m_svg, scaledToFit(size));
        if (image.isNull())
            return {};
        if (mode == QIcon::Disabled) {
            QPainter p(&image);
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            p.fillRect(image.rect(), QColor(0, 0, 0, 110));
        }
        return QPixmap::fromImage(std::move(image));
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return scaledToFit(size); }
    QIconEngine *clone() const override { return new SvgIconEngine(m_svg); }
    QString key() const override { return QStringLiteral("platform.svg"); }

private:
    QSize scaledToFit(const QSize &size) const
    {
        QSvgRenderer renderer(m_svg);
        const QSize own = renderer.defaultSize();
        if (own.isEmpty())
            return size;
        return own.scaled(size, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    }

    QByteArray m_svg;
};

std::mutex g_cacheMutex;
QHash<QString, QImage> g_namedImages;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void ImageLoader::setMainThreadDeadline(double seconds)
{
    g_mainThreadDeadlineMs.store(seconds > 0 ? qMax(1, int(seconds * 1000.0 + 0.5))
                                             : int(DefaultMainThreadDeadline * 1000));
}

double ImageLoader::mainThreadDeadline()
{
    return g_mainThreadDeadlineMs.load() / 1000.0;
}

QImage ImageLoader::imageWithContentsOfURL(const QUrl &url, double timeoutSeconds)
{
    if (isImageThread())
        return {};
    const bool onMain = dispatch::isMainThread();
    const int deadlineMs = onMain ? g_mainThreadDeadlineMs.load() : 0;
    auto promise = std::make_shared<std::promise<std::optional<QByteArray>>>();
    std::future<std::optional<QByteArray>> result = promise->get_future();
    fetch(url, timeoutSeconds, deadlineMs,
          [promise](std::optional<QByteArray> data) { promise->set_value(std::move(data)); });
    // The transfer is aborted at the deadline; the wait does not depend on the image thread doing so.
    if (deadlineMs > 0 && result.wait_for(std::chrono::milliseconds(deadlineMs)) != std::future_status::ready)
        return {};
    const std::optional<QByteArray> data = result.get();
    return data ? decode(*data) : QImage();
}

void ImageLoader::loadImage(const QUrl &url, std::function<void(const QImage &)> completion, const QObject *context,
                            double timeoutSeconds)
{
    const bool guarded = context != nullptr;
    QPointer<const QObject> guard(context);
    auto deliver = [completion = std::move(completion), guarded, guard](QImage image) mutable {
        dispatch::asyncMain([completion = std::move(completion), guarded, guard, image = std::move(image)] {
            if (guarded && !guard)
                return;
            if (completion)
                completion(image);
        });
    };
    fetch(url, timeoutSeconds, 0, [deliver = std::move(deliver)](std::optional<QByteArray> data) mutable {
        if (!data) {
            deliver(QImage());
            return;
        }
        // Decoding may be slow for large pictures: not on the image thread.
        dispatch::asyncGlobal([deliver = std::move(deliver), data = std::move(*data)]() mutable {
            deliver(decode(data));
        });
    });
}

QString ImageLoader::pathForImageNamed(const QString &name)
{
    if (name.isEmpty())
        return {};
    const Bundle &bundle = Bundle::main();
    QString path = bundle.pathForResource(name, QStringLiteral("svg"));
    if (path.isEmpty())
        path = bundle.pathForResource(name, QStringLiteral("png"));
    return path;
}

QImage ImageLoader::renderSvg(const QByteArray &svg, const QSize &size)
{
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return {};
    const QSize target = size.isEmpty() ? renderer.defaultSize() : size;
    if (target.isEmpty())
        return {};
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(target)));
    return image;
}

QImage ImageLoader::imageNamed(const QString &name, const QSize &size)
{
    const QString key = name + QLatin1Char('@') + QString::number(size.width()) + QLatin1Char('x') +
                        QString::number(size.height());
    {
        std::lock_guard lock(g_cacheMutex);
        const auto it = g_namedImages.constFind(key);
        if (it != g_namedImages.constEnd())
            return *it;
    }
    const QString path = pathForImageNamed(name);
    if (path.isEmpty())
        return {};
    QImage image;
    if (path.endsWith(QLatin1String(".svg"))) {
        image = renderSvg(readFile(path), size);
    } else {
        image = decode(readFile(path));
        if (!image.isNull() && !size.isEmpty() && image.size() != size)
            image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (!image.isNull()) {
        std::lock_guard lock(g_cacheMutex);
        g_namedImages.insert(key, image);
    }
    return image;
}

QIcon ImageLoader::iconNamed(const QString &name)
{
    const QString path = pathForImageNamed(name);
    if (path.isEmpty())
        return {};
    if (path.endsWith(QLatin1String(".svg"))) {
        QByteArray svg = readFile(path);
        if (!QSvgRenderer(svg).isValid())
            return {};
        return QIcon(new SvgIconEngine(std::move(svg)));
    }
    const QImage image = imageNamed(name);
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

} // namespace platform
