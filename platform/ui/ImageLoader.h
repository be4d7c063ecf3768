#pragma once

#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>
#include <QUrl>
#include <functional>

class QObject;

namespace platform {

// Images from URLs and from the bundle.
//
// URL loads are plain GET requests of http, https and local file URLs (no credentials; at most ten
// redirects, to any http or https server but never from https to http), sent on a thread of their
// own. A load gives no image when the URL is not valid or of another scheme (data:, qrc:, ...), a
// redirect may not be followed, the transfer fails or stalls for longer than the time-out, the server answers
// with an error status, the body is larger than MaximumSize, or the data is not an image. Images
// are QImage, so loads may run on any thread.
class ImageLoader {
public:
    // Idle time-out of a transfer, in seconds: it fails when no data arrives for that long.
    static constexpr double DefaultTimeoutInterval = 60.0;
    static constexpr qint64 MaximumSize = 64LL * 1024 * 1024;

    // Wall-clock limit of a synchronous load on the main thread, so that a slow server cannot freeze
    // the interface: the load gives no image once it is over.
    static constexpr double DefaultMainThreadDeadline = 3.0;
    static void setMainThreadDeadline(double seconds); // <= 0 restores the default
    static double mainThreadDeadline();

    // Loads synchronously: the calling thread waits for the transfer (on the main thread, at most
    // mainThreadDeadline()). From any thread.
    static QImage imageWithContentsOfURL(const QUrl &url, double timeoutSeconds = DefaultTimeoutInterval);

    // Loads in the background and calls `completion` once on the main queue with the image (null
    // on failure). With a `context`, the call is dropped when the context has been destroyed.
    static void loadImage(const QUrl &url, std::function<void(const QImage &)> completion,
                          const QObject *context = nullptr, double timeoutSeconds = DefaultTimeoutInterval);

    // The bundle image ":/bundle/Resources/<name>.svg" (preferred) or ".png"; null when there is none.
    // SVG images are drawn at `size`, or at their own size when it is empty. Cached by name and size.
    static QImage imageNamed(const QString &name, const QSize &size = QSize());
    // The bundle image as an icon that draws an SVG sharply at every size; null when there is none.
    static QIcon iconNamed(const QString &name);
    // Path of the bundle image (SVG preferred); empty when there is none.
    static QString pathForImageNamed(const QString &name);

    // Draws SVG data at `size` (its own size when empty); null for data that is not SVG.
    static QImage renderSvg(const QByteArray &svg, const QSize &size = QSize());
};

} // namespace platform
