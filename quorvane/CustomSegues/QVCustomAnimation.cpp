#include "CustomSegues/QVCustomAnimation.h"

#include "platform/foundation/Dispatch.h"
#include "platform/ui/ViewController.h"

#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QPalette>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>
#include <QWidget>

namespace {

// The view keeps the host's size, so it runs past the host's right and bottom edges, where it is clipped.
// Its layout, when it has one, is kept to the part that shows, so that no control sits out of sight; the
// margins the view came with are remembered for a later presentation.
void keepContentVisible(QWidget *view, const QWidget *host)
{
    QLayout *layout = view->layout();
    if (!layout)
        return;
    static const char *const kOwnMargins = "qvOwnContentMargins";
    QVariant own = view->property(kOwnMargins);
    if (!own.isValid()) {
        const QMargins m = layout->contentsMargins();
        own = QVariant::fromValue(QList<int>{m.left(), m.top(), m.right(), m.bottom()});
        view->setProperty(kOwnMargins, own);
    }
    const QList<int> m = own.value<QList<int>>();
    const QRect g = view->geometry();
    const int pastRight = qMax(0, g.right() - (host->width() - 1));
    const int pastBottom = qMax(0, g.bottom() - (host->height() - 1));
    layout->setContentsMargins(m.value(0), m.value(1), m.value(2) + pastRight, m.value(3) + pastBottom);
}

const QString kFadeName = QStringLiteral("QVCustomAnimation.fade");
const char *const kCoveredProperty = "qvCoveredViews";
const char *const kPresentedProperty = "qvPresentedView";

// The host's views that the opaque presented view covers wholly are hidden while it shows, so that the
// keyboard and assistive technology pass over them; they show again when the dismissal starts. Their controllers
// stay as they were (a list keeps its rows and selection).
void hideCovered(QWidget *view)
{
    QWidget *host = view->parentWidget();
    if (!host)
        return;
    const QRect shown = view->geometry() & host->rect();
    QList<QPointer<QWidget>> covered;
    for (QWidget *sibling : host->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (sibling == view || sibling->isWindow() || sibling->isHidden() || sibling->property(kPresentedProperty).toBool())
            continue;
        if (shown.contains(sibling->geometry())) {
            platform::setViewCovered(sibling, true);
            covered.append(sibling);
        }
    }
    view->setProperty(kCoveredProperty, QVariant::fromValue(covered));
}

void showCovered(QWidget *view)
{
    const QWidget *host = view->parentWidget();
    const auto covered = view->property(kCoveredProperty).value<QList<QPointer<QWidget>>>();
    view->setProperty(kCoveredProperty, QVariant());
    for (const QPointer<QWidget> &sibling : covered)
        if (sibling && host && sibling->parentWidget() == host)
            platform::setViewCovered(sibling, false);
}

// The alpha of a view is the opacity of an opacity effect on it; a view that has none is opaque.
QGraphicsOpacityEffect *opacityEffect(QWidget *view)
{
    if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(view->graphicsEffect()))
        return effect;
    auto *effect = new QGraphicsOpacityEffect;
    effect->setOpacity(1.0);
    view->setGraphicsEffect(effect); // the view owns it
    return effect;
}

// A fade that stops half-way leaves the view at the alpha it reached; the next fade starts from there.
void stopFade(QWidget *view)
{
    if (QPropertyAnimation *fade = QVCustomAnimation::runningFade(view)) {
        fade->setObjectName(QString());
        fade->stop();
    }
}

// Keeps a presented controller alive while its view fades out. It is let go on a later turn of the main
// queue, never from inside the animation's own teardown: the controller deletes its view, which holds the
// animation.
struct KeepAlive {
    std::shared_ptr<platform::ViewController> controller;
    explicit KeepAlive(std::shared_ptr<platform::ViewController> c) : controller(std::move(c)) {}
    KeepAlive(const KeepAlive &) = delete;
    KeepAlive &operator=(const KeepAlive &) = delete;
    ~KeepAlive() { release(); }
    void release()
    {
        if (controller)
            platform::dispatch::asyncMain([held = std::move(controller)] {});
        controller.reset();
    }
};

template <class Finished>
QPropertyAnimation *startFade(QWidget *view, QGraphicsOpacityEffect *effect, double alpha, Finished finished)
{
    auto *fade = new QPropertyAnimation(effect, "opacity", view);
    fade->setObjectName(kFadeName);
    fade->setDuration(QVCustomAnimation::kFadeDurationMs);
    fade->setStartValue(effect->opacity());
    fade->setEndValue(alpha);
    QObject::connect(fade, &QAbstractAnimation::finished, view, std::move(finished));
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    return fade;
}

} // namespace

QPropertyAnimation *QVCustomAnimation::runningFade(const QWidget *view)
{
    if (!view)
        return nullptr;
    // A fade that has ended lingers until it is deleted on the next turn of the event loop.
    for (QPropertyAnimation *fade : view->findChildren<QPropertyAnimation *>(kFadeName, Qt::FindDirectChildrenOnly))
        if (fade->state() == QAbstractAnimation::Running)
            return fade;
    return nullptr;
}

double QVCustomAnimation::alphaValue(const QWidget *view)
{
    if (!view)
        return 0.0;
    if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(view->graphicsEffect()))
        return effect->opacity();
    return 1.0;
}

void QVCustomAnimation::animatePresentationOfViewController(
    const std::shared_ptr<platform::ViewController> &viewController,
    const std::shared_ptr<platform::ViewController> &fromViewController)
{
    if (!viewController || !fromViewController)
        return;
    QWidget *view = viewController->view();
    QWidget *host = fromViewController->view();

    stopFade(view);
    QGraphicsOpacityEffect *effect = opacityEffect(view);
    effect->setOpacity(0.0);

    view->setParent(host);
    view->setProperty(kPresentedProperty, true);

    // The presenting view's frame in its superview. A window's content view (the popover's, a window's
    // own) sits at the origin, whatever border the window draws around it.
    const bool isContentOfWindow = host->isWindow() || !host->parentWidget() || host->parentWidget()->isWindow();
    QRect frame = isContentOfWindow ? QRect(QPoint(0, 0), host->size()) : platform::unflippedFrame(host);
    frame.translate(kOffsetX, kOffsetY);
    platform::setUnflippedFrame(view, frame);
    keepContentVisible(view, host);

    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, kBackgroundColour);
    view->setPalette(palette);
    view->setAutoFillBackground(true);

    view->raise();
    view->show();

    // Once the view is opaque the effect is taken away again, so that it costs nothing and leaves the
    // view's own effects working (Qt draws nested effects badly).
    QPointer<QGraphicsOpacityEffect> shown(effect);
    QPointer<QWidget> target(view);
    startFade(view, effect, 1.0, [shown, target] {
        if (target && target->isVisible() && QVCustomAnimation::alphaValue(target) >= 1.0)
            hideCovered(target);
        QTimer::singleShot(0, target, [shown, target] {
            if (target && shown && target->graphicsEffect() == shown && shown->opacity() >= 1.0 &&
                !runningFade(target))
                target->setGraphicsEffect(nullptr);
        });
    });
}

void QVCustomAnimation::animateDismissalOfViewController(
    const std::shared_ptr<platform::ViewController> &viewController,
    const std::shared_ptr<platform::ViewController> &)
{
    if (!viewController || !viewController->isViewLoaded())
        return;
    QWidget *view = viewController->view();

    stopFade(view);
    showCovered(view);
    QGraphicsOpacityEffect *effect = opacityEffect(view);

    auto keep = std::make_shared<KeepAlive>(viewController);
    QPointer<QWidget> target(view);
    startFade(view, effect, 0.0, [keep, target] {
        if (target) {
            target->hide();
            target->setProperty(kPresentedProperty, QVariant());
            target->setParent(nullptr);
        }
        keep->release();
    });
}
