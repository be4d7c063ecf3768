#pragma once

#include "platform/ui/CollectionView.h"
#include "platform/ui/ProgressIndicator.h"

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <memory>

namespace Ui {
class QVCollectionViewItem;
}

// The picture of a grid item, drawn like a layer: the image fills the bounds (cut to fit, centred),
// clipped to the rounded corners when masksToBounds is set, and a border drawn inside the bounds.
class QVWallpaperImageView : public QLabel {
    Q_OBJECT
    Q_PROPERTY(double borderWidth READ borderWidth WRITE setBorderWidth)
    Q_PROPERTY(double cornerRadius READ cornerRadius WRITE setCornerRadius)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)
    Q_PROPERTY(bool masksToBounds READ masksToBounds WRITE setMasksToBounds)
public:
    explicit QVWallpaperImageView(QWidget *parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage &image);

    double borderWidth() const { return m_borderWidth; }
    void setBorderWidth(double width);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);
    QColor borderColor() const { return m_borderColor; }
    void setBorderColor(const QColor &color);
    bool masksToBounds() const { return m_masksToBounds; }
    void setMasksToBounds(bool masks);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    double m_borderWidth = 0.0;
    double m_cornerRadius = 0.0;
    QColor m_borderColor;
    bool m_masksToBounds = false;
};

// One picture of the wallpaper grid (identifier "QVCollectionViewItem"): its image and a spinner
// shown over it while the picture is being set. Main thread only.
class QVCollectionViewItem : public platform::CollectionViewItem {
public:
    static inline const QString identifier = QStringLiteral("QVCollectionViewItem");

    QVCollectionViewItem();
    ~QVCollectionViewItem() override;

    void loadView() override;

    QVWallpaperImageView *wallpaperImageView() const { return m_imageView; }

    // Outlet.
    QPointer<platform::ProgressIndicator> progressIndicator;

    // The URL text of the picture the item shows now, so that a late image goes to the right item.
    QString imageUrl;

private:
    std::unique_ptr<Ui::QVCollectionViewItem> m_ui;
    QPointer<QVWallpaperImageView> m_imageView;
};
