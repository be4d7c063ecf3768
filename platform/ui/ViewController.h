#pragma once

#include "platform/ui/Controller.h"

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <any>
#include <memory>
#include <vector>

namespace platform {

namespace detail {
class ViewObserver;
}

class ViewController;

// Shows and hides a presented view controller for presentViewController(vc, animator). The
// presentation keeps the animator until the dismissal has been handed to it.
class PresentationAnimator {
public:
    virtual ~PresentationAnimator();
    virtual void animatePresentationOfViewController(const std::shared_ptr<ViewController> &viewController,
                                                     const std::shared_ptr<ViewController> &fromViewController) = 0;
    virtual void animateDismissalOfViewController(const std::shared_ptr<ViewController> &viewController,
                                                  const std::shared_ptr<ViewController> &fromViewController) = 0;
};

// Owns one view, a QWidget made on first use by loadView() (for a storyboard scene: from the
// scene's Qt Designer form), followed once by viewDidLoad(). The appearance calls follow the
// view's visibility: viewWillAppear when it is shown, viewDidAppear once the show has been
// processed (queued on the main loop), viewWillDisappear and viewDidDisappear when it is hidden.
//
// The view belongs to the controller: it is deleted with the controller and never by the widget
// it sits in. When that widget goes away first (a parent controller's view, a popover), the view
// is taken out of it and lives on as a hidden top-level widget, so a controller kept alive by
// someone else (a pending timer, a fading animation) keeps working with its view detached.
class ViewController : public Controller {
public:
    ViewController();
    ~ViewController() override;

    // The view, loaded on first call.
    QWidget *view();
    bool isViewLoaded() const { return !m_view.isNull(); }
    // Takes ownership. Setting a view directly does not run viewDidLoad.
    void setView(QWidget *view);

    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}
    virtual void viewWillDisappear() {}
    virtual void viewDidDisappear() {}

    QString title() const { return m_title; }
    void setTitle(const QString &title);

    const std::any &representedObject() const { return m_representedObject; }
    virtual void setRepresentedObject(const std::any &object) { m_representedObject = object; }

    // Child controllers are held strongly by their parent, in the order they were added.
    void addChildViewController(const std::shared_ptr<ViewController> &child);
    void removeFromParentViewController();
    const std::vector<std::shared_ptr<ViewController>> &childViewControllers() const { return m_children; }
    std::shared_ptr<ViewController> parentViewController() const { return m_parent.lock(); }

    // The presenting controller holds what it presents, and the animator, until the dismissal.
    // Throws platform::Exception ("NSInternalInconsistencyException") when vc is already presented.
    void presentViewController(const std::shared_ptr<ViewController> &viewController,
                               const std::shared_ptr<PresentationAnimator> &animator);
    // In a window of its own, modal to the application (not blocking) or not.
    void presentViewControllerAsModalWindow(const std::shared_ptr<ViewController> &viewController);
    void presentViewControllerAsWindow(const std::shared_ptr<ViewController> &viewController);
    // Dismisses a presented controller (what it presents first) with the animator that presented
    // it. May be sent to the presenting controller or to the presented one itself; a controller
    // that is not presented is logged and left alone.
    void dismissViewController(const std::shared_ptr<ViewController> &viewController);
    // Dismisses this controller from its presenter.
    void dismissController();
    std::shared_ptr<ViewController> presentingViewController() const { return m_presenting.lock(); }
    std::vector<std::shared_ptr<ViewController>> presentedViewControllers() const;

    // Builds the view from a uic form: `void loadView() override { loadViewFromForm(m_ui); }`.
    template <class Widget = QWidget, class Form> void loadViewFromForm(Form &form)
    {
        auto *widget = new Widget;
        form.setupUi(widget);
        setView(widget);
    }

    // The controller whose view this widget is, or none.
    static ViewController *controllerOfView(const QWidget *view);

private:
    friend class detail::ViewObserver;
    struct Presentation {
        std::shared_ptr<ViewController> controller;
        std::shared_ptr<PresentationAnimator> animator;
    };
    enum class Appearance { Disappeared, Appearing, Appeared };

    void attachView(QWidget *view);
    void performEmbedSegues();
    void viewShown();
    void viewHidden();

    QPointer<QWidget> m_view;
    std::unique_ptr<detail::ViewObserver> m_observer;
    bool m_loading = false;
    Appearance m_appearance = Appearance::Disappeared;
    QString m_title;
    std::any m_representedObject;
    std::vector<std::shared_ptr<ViewController>> m_children;
    std::weak_ptr<ViewController> m_parent;
    std::vector<Presentation> m_presented;
    std::weak_ptr<ViewController> m_presenting;
};

// Hides a view that a presented view covers wholly, so that the keyboard and assistive technology pass over it,
// or shows it again. The controllers of the views inside it do not disappear for it (their lists and timers
// stay), unless its window hides meanwhile.
void setViewCovered(QWidget *view, bool covered);

// Frames in the unflipped convention of the layouts (origin at the bottom left of the parent,
// y growing upwards), converted once here. A widget without a parent uses its own geometry.
QRect unflippedFrame(const QWidget *view);
void setUnflippedFrame(QWidget *view, const QRect &frame);

} // namespace platform
