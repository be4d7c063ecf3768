#pragma once

#include <QColor>
#include <QWidget>

namespace platform {

// A dark backdrop that lets what lies behind its window show through, blurred where the compositor
// offers blurring (KWin's _KDE_NET_WM_BLUR_BEHIND_REGION hint). Behind-window blending needs the
// window to be translucent (Qt::WA_TranslucentBackground before it is first shown; ScreenWindow does
// that). Without a compositor, and in a window that is not translucent, it is an opaque dark fill,
// which is how the translucent one looks over nothing.
class VisualEffectView : public QWidget {
    Q_OBJECT
public:
    // The values this program uses, numbered as the platform numbers them.
    enum class BlendingMode { BehindWindow = 0 };
    enum class Material { Dark = 2 };
    enum class State { Active = 1 };

    explicit VisualEffectView(QWidget *parent = nullptr);

    BlendingMode blendingMode() const { return m_blendingMode; }
    void setBlendingMode(BlendingMode mode);
    Material material() const { return m_material; }
    void setMaterial(Material material);
    State state() const { return m_state; }
    void setState(State state);

    // What is painted now: translucent when the window shows what lies behind it.
    QColor fillColor() const;
    // Whether the compositor was asked to blur behind the window.
    bool blurRequested() const { return m_blurRequested; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void updateBackdrop();

    BlendingMode m_blendingMode = BlendingMode::BehindWindow;
    Material m_material = Material::Dark;
    State m_state = State::Active;
    bool m_composited = false;
    bool m_blurRequested = false;
};

} // namespace platform
