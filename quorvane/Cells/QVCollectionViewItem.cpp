/*
 * Draws a wallpaper picture with optional rounded corners and border, and builds the grid item
 * that shows it under a spinner. The setters store a value and ask for a repaint; the drawing
 * itself is all done in paintEvent() from those stored values.
 */
#include "Cells/QVCollectionViewItem.h"

#include "ui_QVCollectionViewItem.h"

#include <QPainter>
#include <QPainterPath>

QVWallpaperImageView::QVWallpaperImageView(QWidget *parent) : QLabel(parent)
{
    // The layout alone decides the size; the label's own size hint has no say.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void QVWallpaperImageView::setImage(const QImage &image)
{
    m_image = image;
    update();
}

void QVWallpaperImageView::setBorderWidth(double width)
{
    m_borderWidth = width;
    update();
}

void QVWallpaperImageView::setCornerRadius(double radius)
{
    m_cornerRadius = radius;
    update();
}

void QVWallpaperImageView::setBorderColor(const QColor &color)
{
    m_borderColor = color;
    update();
}

void QVWallpaperImageView::setMasksToBounds(bool masks)
{
    m_masksToBounds = masks;
    update();
}

void QVWallpaperImageView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF bounds = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, m_cornerRadius, m_cornerRadius);
    if (m_masksToBounds)
        painter.setClipPath(shape);
    if (m_image.isNull()) {
        painter.fillRect(bounds, QColor(0xe5, 0xe5, 0xea)); // where no picture could be loaded
    } else {
        // Fill the bounds, cutting off what does not fit, centred.
        const QSizeF scaled = QSizeF(m_image.size()).scaled(bounds.size(), Qt::KeepAspectRatioByExpanding);
        // The scaled picture covers the bounds and is centred on them. A 400 by 200 image in a 100
        // by 100 view becomes 200 by 100 and starts at x = 50 - 100 = -50, so 50 is cut off at
        // both sides.
        const QRectF target(bounds.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
        painter.drawImage(target, m_image);
    }
    if (m_borderWidth > 0) {
        // The clip follows the outer edge of the shape and would eat into the border's smoothed
        // outer pixels.
        painter.setClipping(false);
        QPen pen(m_borderColor);
        pen.setWidthF(m_borderWidth);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // A pen paints half its width on either side of the line. For a border of 4 and a corner
        // radius of 8, the line moves in by 2 and its radius becomes 6, so the outer edge still
        // meets the bounds.
        const double inset = m_borderWidth / 2;
        const QRectF line = bounds.adjusted(inset, inset, -inset, -inset);
        const double radius = qMax(0.0, m_cornerRadius - inset);
        painter.drawRoundedRect(line, radius, radius);
    }
}

QVCollectionViewItem::QVCollectionViewItem() = default;

QVCollectionViewItem::~QVCollectionViewItem() = default;

void QVCollectionViewItem::loadView()
{
    m_ui = std::make_unique<Ui::QVCollectionViewItem>();
    loadViewFromForm(*m_ui);
    m_imageView = m_ui->imageView;
    setImageView(m_ui->imageView);
    progressIndicator = m_ui->progressIndicator;
    progressIndicator->setColor(Qt::white);
    progressIndicator->setBackgroundColor(QColor(0, 0, 0, 110));
    // The spinner starts hidden; whoever fills the item shows it while the picture is busy.
    progressIndicator->hide();
}
