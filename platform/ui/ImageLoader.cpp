#include "platform/ui/ImageLoader.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/IoThread.h"
#include "platform/foundation/Timer.h"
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

// Image fetches run on the I/O thread, with one QNetworkAccessManager of their own there, made on first use
// and gone when the thread stops.
QPointer<QNetworkAccessManager> g_manager; // I/O thread only

bool isImageThread()
{
    return IoThread::isCurrent();
}

QNetworkAccessManager *imageManager()
{
    if (!g_manager) {
        g_manager = new QNetworkAccessManager(IoThread::context());
        g_manager->setAutoDeleteReplies(true);
    }
    return g_manager;
}

// One fetch's completion: called exactly once, with nothing when the fetch is dropped unfinished
// (the I/O thread stops, the reply goes), so that no waiter is left waiting.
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
        singleShotOwnedBy(reply, std::chrono::milliseconds(std::max<qint64>(0, state->deadline - nowMs())),
                          [reply] { reply->abort(); });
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

// I/O thread only: sends the GET and finishes the fetch there. `deadlineMs` > 0 ends the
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

// Sends the fetch to the I/O thread; `done` runs there, or at once with nothing when there is no
// application object or the URL cannot be fetched.
void fetch(const QUrl &url, double timeoutSeconds, int deadlineMs, FetchDone done)
{
    auto pending = std::make_shared<PendingFetch>(std::move(done));
    if (!isLoadable(url))
        return; // `pending` finishes with nothing as it goes
    const int timeoutMs = timeoutSeconds <= 0 ? 0 : qMax(1, int(timeoutSeconds * 1000.0 + 0.5));
    // Refused (no application object, the thread has stopped): `pending` finishes with nothing at once.
    IoThread::post([url, timeoutMs, deadlineMs, pending = std::move(pending)] {
        startFetch(url, timeoutMs, deadlineMs, pending);
    });
}

// The size that fills `fill` with the proportions of `own`, when that is smaller than `own`; else `own`.
QSize shrunkToFill(const QSize &own, const QSize &fill)
{
    if (own.isEmpty() || fill.isEmpty())
        return own;
    const QSize scaled = own.scaled(fill, Qt::KeepAspectRatioByExpanding).expandedTo(QSize(1, 1));
    return scaled.width() <= own.width() && scaled.height() <= own.height() ? scaled : own;
}

QImage decode(const QByteArray &data, const QSize &fillSize = QSize())
{
    if (data.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QSize own = reader.size();
    if (!fillSize.isEmpty() && own.isValid() && shrunkToFill(own, fillSize) != own)
        reader.setScaledSize(shrunkToFill(own, fillSize));
    QImage image = reader.read();
    // A format that does not tell its size before it is read.
    const QSize fitted = shrunkToFill(image.size(), fillSize);
    if (!image.isNull() && fitted != image.size())
        image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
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
                            double timeoutSeconds, const QSize &fillSize)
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
    fetch(url, timeoutSeconds, 0, [deliver = std::move(deliver), fillSize](std::optional<QByteArray> data) mutable {
        if (!data) {
            deliver(QImage());
            return;
        }
        // Decoding may be slow for large pictures: not on the I/O thread.
        dispatch::asyncGlobal([deliver = std::move(deliver), data = std::move(*data), fillSize]() mutable {
            deliver(decode(data, fillSize));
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
