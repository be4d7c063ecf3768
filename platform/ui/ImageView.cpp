/*
 * Shows either an SVG, drawn live by its renderer, or a raster image, centred at its own size and
 * not scaled to the widget. Both setters start with clear(), so the two are not held together. The
 * animation setting outlives the picture and is applied again to each SVG loaded by name.
 */
#include "platform/ui/ImageView.h"

#include "platform/ui/ImageLoader.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace platform {

namespace {
constexpr int kFramesPerSecond = 12;
}

ImageView::ImageView(QWidget *parent) : QWidget(parent) {}

ImageView::~ImageView() = default;

void ImageView::setImageNamed(const QString &name)
{
    // Clearing comes before the lookup, so an unknown name leaves the view empty instead of
    // keeping the old picture.
    clear();
    const QString path = ImageLoader::pathForImageNamed(name);
    if (path.isEmpty())
        return;
    m_name = name;
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            auto renderer = std::make_unique<QSvgRenderer>(file.readAll());
            if (renderer->isValid()) {
                m_svg = std::move(renderer);
                // Each animation step repaints through this connection, which ends when clear()
                // destroys the renderer.
                connect(m_svg.get(), &QSvgRenderer::repaintNeeded, this, [this] { update(); });
            }
        }
    }
    if (!m_svg)
        m_image = ImageLoader::imageNamed(name);
    updateAnimation();
    updateGeometry();
    update();
}

void ImageView::setImage(const QImage &image)
{
    clear();
    m_image = image;
    updateGeometry();
    update();
}

void ImageView::clear()
{
    m_name.clear();
    m_image = QImage();
    m_svg.reset();
    // Counts paints of the current picture, not animation steps.
    m_frames = 0;
    update();
}

bool ImageView::hasImage() const
{
    return m_svg || !m_image.isNull();
}

void ImageView::setAnimates(bool animates)
{
    m_animates = animates;
    updateAnimation();
}

bool ImageView::isAnimating() const
{
    return m_animates && m_svg && m_svg->animated();
}

void ImageView::updateAnimation()
{
    if (!m_svg)
        return;
    // The renderer's timer runs only with a frame rate; 0 stops it.
    m_svg->setFramesPerSecond(isAnimating() ? kFramesPerSecond : 0);
    // Switching animation off rewinds to the first frame instead of freezing midway.
    if (!m_animates)
        m_svg->setCurrentFrame(0);
}

QSize ImageView::sizeHint() const
{
    if (m_svg)
        return m_svg->defaultSize();
    // Converts pixels to logical size: 32x32 at ratio 2 gives 16x16.
    if (!m_image.isNull())
        return m_image.size() / m_image.devicePixelRatio();
    return {16, 16};
}

void ImageView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_svg) {
        const QSize size = m_svg->defaultSize();
        // A 40-wide picture starts at x 30 in a 100-wide view, and at -10 in a 20-wide one,
        // cropped equally on both sides.
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        m_svg->render(&painter, target);
        ++m_frames;
    } else if (!m_image.isNull()) {
        const QSize size = m_image.size() / m_image.devicePixelRatio();
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.drawImage(target, m_image);
        ++m_frames;
    }
}

} // namespace platform
