#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <memory>

class QSvgRenderer;

namespace platform {

// Shows one image, centred at its own size (no scaling). A bundle image drawn from SVG can be animated:
// while animating is on, the SVG's own animation runs and the view redraws at each of its frames; off, the
// first frame stays. Main thread only.
class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget *parent = nullptr);
    ~ImageView() override;

    // The bundle image of that name (SVG preferred); an unknown name clears the view.
    void setImageNamed(const QString &name);
    void setImage(const QImage &image);
    void clear();
    // The name last set by setImageNamed (empty after setImage or clear).
    QString imageName() const { return m_name; }
    bool hasImage() const;

    void setAnimates(bool animates);
    bool animates() const { return m_animates; }
    // Whether an animation is running now: animating on, and an image that has one.
    bool isAnimating() const;
    // Frames drawn since the image was set (tests).
    int framesDrawn() const { return m_frames; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateAnimation();

    QString m_name;
    QImage m_image;
    std::unique_ptr<QSvgRenderer> m_svg;
    bool m_animates = false;
    int m_frames = 0;
};

} // namespace platform
