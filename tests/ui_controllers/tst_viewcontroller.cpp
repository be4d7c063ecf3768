/*
 * Exercises how ViewController loads its view, reports appearance, holds child controllers and
 * presents others, along with the unflipped frame helpers and the main-thread rule. The
 * controllers are a subclass that appends each callback's name to a string list, and the animators
 * append to a list owned by the test, so expectations become comparisons of lists, sizes or last
 * entries. Each slot builds its own controllers and widgets, so no state passes from one to the
 * next. What needs the event loop is awaited with the QTRY_ macros; everything else is compared
 * right after the call. A slot ending in _data supplies the rows for the slot it is named after.
 */
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WindowController.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QtTest>
#include <atomic>

using namespace platform;

namespace {

// Records every lifecycle call in order.
class RecordingController : public ViewController {
public:
    // Grows for the controller's whole life and is not cleared, so tests compare the full list,
    // its size or its last entry.
    QStringList calls;
    // Becomes null when the label is destroyed with its view, so a test can ask whether the view's
    // contents survived without touching freed memory.
    QPointer<QLabel> label;

    // The view is created without a parent, so a test can show it as a window of its own. The
    // label is a child of the view and is deleted with it.
    void loadView() override
    {
        calls << QStringLiteral("loadView");
        auto *view = new QWidget;
        view->resize(200, 100);
        label = new QLabel(QStringLiteral("initial"), view);
        setView(view);
    }
    void viewDidLoad() override { calls << QStringLiteral("viewDidLoad"); }
    void viewWillAppear() override { calls << QStringLiteral("viewWillAppear"); }
    void viewDidAppear() override { calls << QStringLiteral("viewDidAppear"); }
    void viewWillDisappear() override { calls << QStringLiteral("viewWillDisappear"); }
    void viewDidDisappear() override { calls << QStringLiteral("viewDidDisappear"); }
};

// The raw pointers serve only to compare identity. They keep no controller alive, so recording a
// call doesn't change the lifetimes being tested.
struct AnimatorCall {
    QString what;
    ViewController *controller;
    ViewController *from;
};

// Lays the presented view over the presenting one, as an in-view presentation does.
class RecordingAnimator : public PresentationAnimator {
public:
    // The list is borrowed and must outlive the animator, which a presentation holds until its
    // dismissal. The tests therefore declare the list before the animator.
    explicit RecordingAnimator(QList<AnimatorCall> *calls) : m_calls(calls) {}
    void animatePresentationOfViewController(const std::shared_ptr<ViewController> &vc,
                                             const std::shared_ptr<ViewController> &from) override
    {
        m_calls->append({QStringLiteral("present"), vc.get(), from.get()});
        // QWidget::setParent() hides the widget, so show() has to come after it. From here on the
        // presenting view owns the presented one.
        vc->view()->setParent(from->view());
        vc->view()->show();
    }
    void animateDismissalOfViewController(const std::shared_ptr<ViewController> &vc,
                                          const std::shared_ptr<ViewController> &from) override
    {
        m_calls->append({QStringLiteral("dismiss"), vc.get(), from.get()});
        // Clearing the parent also hides the view, and the presenting view will no longer delete
        // it as one of its children.
        vc->view()->setParent(nullptr);
    }

private:
    QList<AnimatorCall> *m_calls;
};

// Nests only the widgets: addWidget() makes the child's view a child widget of the parent's view.
// The controller relation is separate and needs addChildViewController(). Call it once per parent,
// because a QWidget accepts only one layout.
void embed(ViewController &parent, ViewController &child)
{
    auto *layout = new QVBoxLayout(parent.view());
    layout->addWidget(child.view());
}

// Selects which kind of object holds the child's view when that object is destroyed.
enum class Host { ParentController, PlainWidget, Window };

} // namespace

// Lets a QVariant carry the enum, which addColumn<Host>() and QFETCH rely on. The macro
// specializes a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Host)

class TestViewController : public QObject {
    Q_OBJECT
private slots:
    // Neither construction nor isViewLoaded() may trigger loading. The first view() runs loadView
    // and then viewDidLoad; the second returns the same widget and adds no entry.
    void loadsItsViewOnceOnFirstUse()
    {
        auto controller = std::make_shared<RecordingController>();
        QVERIFY(!controller->isViewLoaded());
        QVERIFY(controller->calls.isEmpty());
        QWidget *view = controller->view();
        QVERIFY(view);
        QCOMPARE(controller->view(), view);
        QCOMPARE(controller->calls, (QStringList{"loadView", "viewDidLoad"}));
        QCOMPARE(ViewController::controllerOfView(view), controller.get());
    }

    // A view supplied before the first view() call counts as loaded, so the later call runs
    // neither loadView nor viewDidLoad.
    void setViewDirectlySkipsViewDidLoad()
    {
        auto controller = std::make_shared<RecordingController>();
        controller->setView(new QWidget);
        controller->view();
        QVERIFY(controller->calls.isEmpty());
    }

    void appearanceFollowsVisibility()
    {
        auto controller = std::make_shared<RecordingController>();
        controller->view()->show();
        // viewWillAppear is reported within show() itself, while viewDidAppear comes with event
        // processing and has to be awaited.
        QCOMPARE(controller->calls.last(), QStringLiteral("viewWillAppear"));
        QTRY_COMPARE(controller->calls.last(), QStringLiteral("viewDidAppear"));
        controller->view()->show(); // already shown: nothing new
        QCoreApplication::processEvents();
        controller->view()->hide();
        controller->view()->show();
        // Two entries for loading, then two each for appearing, disappearing and appearing again
        // make 8. An extra callback from the repeated show() would break the exact list below.
        QTRY_COMPARE(controller->calls.size(), 8);
        QCOMPARE(controller->calls,
                 (QStringList{"loadView", "viewDidLoad", "viewWillAppear", "viewDidAppear", "viewWillDisappear",
                              "viewDidDisappear", "viewWillAppear", "viewDidAppear"}));
    }

    // A view hidden because a presented view covers it stays on screen for its controller (a list keeps its
    // rows and timers); it disappears when its window hides meanwhile, and appears again with the window.
    void coveredViewsKeepTheirAppearance_data()
    {
        QTest::addColumn<bool>("windowHides");
        QTest::newRow("uncovered") << false;
        QTest::newRow("window hidden while covered") << true;
    }

    void coveredViewsKeepTheirAppearance()
    {
        QFETCH(bool, windowHides);
        QWidget window;
        auto *holder = new QWidget(&window);
        auto controller = std::make_shared<RecordingController>();
        controller->view()->setParent(holder);
        window.show();
        QTRY_COMPARE(controller->calls.last(), QStringLiteral("viewDidAppear"));
        // Holds four entries at this point: loadView, viewDidLoad, viewWillAppear and
        // viewDidAppear.
        const QStringList appeared = controller->calls;

        // The cover goes on the holder, an ancestor of the controller's view, so the view becomes
        // invisible through its parent. The list must stay as it was nevertheless.
        platform::setViewCovered(holder, true);
        QVERIFY(!controller->view()->isVisible());
        QCOMPARE(controller->calls, appeared);
        if (windowHides) {
            window.hide();
            QCOMPARE(controller->calls.last(), QStringLiteral("viewDidDisappear"));
            // The window returns while the holder is still covered, so viewDidAppear is awaited
            // only after the cover is lifted.
            window.show();
            platform::setViewCovered(holder, false);
            QTRY_COMPARE(controller->calls.last(), QStringLiteral("viewDidAppear"));
            // One disappearance and one reappearance add two entries each, so the list goes from 4
            // to 8.
            QCOMPARE(controller->calls.size(), appeared.size() + 4);
            return;
        }
        platform::setViewCovered(holder, false);
        QVERIFY(controller->view()->isVisible());
        QCoreApplication::processEvents();
        QCOMPARE(controller->calls, appeared);
        // Not covered any more: hiding is disappearing again.
        holder->hide();
        QCOMPARE(controller->calls.last(), QStringLiteral("viewDidDisappear"));
    }

    // Only the window is shown and closed. Both controllers must hear of it, the child through its
    // view's place inside the parent's view.
    void embeddedViewsAppearWithTheirWindow()
    {
        auto parent = std::make_shared<RecordingController>();
        auto child = std::make_shared<RecordingController>();
        parent->addChildViewController(child);
        embed(*parent, *child);
        auto window = std::make_shared<WindowController>();
        window->setContentViewController(parent);
        window->showWindow();
        QTRY_VERIFY(child->calls.contains("viewDidAppear") && parent->calls.contains("viewDidAppear"));
        window->close();
        QCOMPARE(parent->calls.last(), QStringLiteral("viewDidDisappear"));
        QCOMPARE(child->calls.last(), QStringLiteral("viewDidDisappear"));
    }

    // The hide comes before the event loop has run, so the pending viewDidAppear must be dropped.
    // The disappearance is still reported.
    void hidingBeforeTheShowIsProcessedSkipsViewDidAppear()
    {
        auto controller = std::make_shared<RecordingController>();
        controller->view()->show();
        controller->view()->hide();
        QCoreApplication::processEvents();
        QVERIFY(!controller->calls.contains("viewDidAppear"));
        QCOMPARE(controller->calls.last(), QStringLiteral("viewDidDisappear"));
    }

    void childControllersAreHeldByTheirParentInOrder()
    {
        auto parent = std::make_shared<RecordingController>();
        auto other = std::make_shared<RecordingController>();
        std::weak_ptr<ViewController> first;
        {
            // These locals end with the block, after which only the parent controllers hold the
            // two children.
            auto a = std::make_shared<RecordingController>();
            auto b = std::make_shared<RecordingController>();
            first = a;
            parent->addChildViewController(a);
            parent->addChildViewController(b);
            parent->addChildViewController(a); // already a child: unchanged
            QCOMPARE(parent->childViewControllers().size(), std::size_t(2));
            QCOMPARE(parent->childViewControllers()[0], std::shared_ptr<ViewController>(a));
            QCOMPARE(a->parentViewController(), std::shared_ptr<ViewController>(parent));
            // Adding a child to a second parent takes it from the first, so the parent's count
            // drops from 2 to 1.
            other->addChildViewController(b); // moves
            QCOMPARE(b->parentViewController(), std::shared_ptr<ViewController>(other));
        }
        QVERIFY(!first.expired());
        QCOMPARE(parent->childViewControllers().size(), std::size_t(1));
        // The temporary from lock() keeps the controller alive until this statement ends. With the
        // parent's reference gone too, it is destroyed before the next line.
        first.lock()->removeFromParentViewController();
        QVERIFY(first.expired());
        QVERIFY(parent->childViewControllers().empty());
        QCOMPARE(other->childViewControllers().size(), std::size_t(1));
        // Held weakly so that destroying the parent releases the last reference to its child.
        std::weak_ptr<ViewController> moved = other->childViewControllers()[0];
        other.reset();
        QVERIFY(moved.expired());
    }

    // A controller kept by someone else (a pending timer) keeps its view when the widget that held
    // it goes away: a parent controller, any other widget, or a window.
    void controllerOutlivingItsHostKeepsItsView_data()
    {
        QTest::addColumn<Host>("host");
        QTest::newRow("parent controller") << Host::ParentController;
        QTest::newRow("plain widget") << Host::PlainWidget;
        QTest::newRow("window") << Host::Window;
    }

    void controllerOutlivingItsHostKeepsItsView()
    {
        QFETCH(Host, host);
        auto child = std::make_shared<RecordingController>();
        auto *table = new TableView(child->view());
        // Watches the widget itself, so the test sees whether it was destroyed, both after the
        // host goes and after the controller goes.
        QPointer<QWidget> childView = child->view();

        if (host == Host::ParentController) {
            auto parent = std::make_shared<RecordingController>();
            parent->addChildViewController(child);
            embed(*parent, *child);
            parent->view()->show();
            QCOMPARE(childView->window(), parent->view());
            // Drops the only reference to the parent. The child remains through the test's own
            // pointer and must no longer report a parent.
            parent.reset();
            QVERIFY(!child->parentViewController());
        } else if (host == Host::PlainWidget) {
            auto *widget = new QWidget;
            auto *layout = new QVBoxLayout(widget);
            layout->addWidget(new QLabel(QStringLiteral("before")));
            layout->addWidget(child->view());
            widget->show();
            // Deleting a QWidget deletes its child widgets, so the checks below hold only if the
            // child's view has left the widget by then.
            delete widget;
        } else {
            auto *window = new Window;
            window->setContentView(child->view());
            window->show();
            delete window;
        }

        QVERIFY(childView);
        QCOMPARE(child->view(), childView.data());
        QVERIFY(!childView->parentWidget());
        QVERIFY(!childView->isVisible());
        QVERIFY(child->label);
        child->label->setText(QStringLiteral("still working"));
        QCOMPARE(child->label->text(), QStringLiteral("still working"));
        table->reloadData();
        // A count of 1 shows that the original view was kept, not loaded anew after the host went.
        QCOMPARE(child->calls.count("viewDidLoad"), 1);
        QCOMPARE(child->calls.last(), QStringLiteral("viewDidDisappear"));
        // The controller owns its view once no host does, so releasing the last reference deletes
        // the widget.
        child.reset();
        QVERIFY(!childView);
    }

    void pendingTimerKeepsAChildWorkingAfterItsParentWent()
    {
        auto parent = std::make_shared<RecordingController>();
        bool fired = false;
        QString seen;
        {
            auto child = std::make_shared<RecordingController>();
            auto *table = new TableView(child->view());
            parent->addChildViewController(child);
            embed(*parent, *child);
            parent->view()->show();
            // The lambda's copy of child keeps the controller alive, and with it the view that
            // owns table, so the raw pointer stays valid. fired and seen are captured by reference
            // and belong to the test, which waits for the callback. fired is set last and becomes
            // true only if the view has no parent widget, meaning the host really went first.
            Timer::scheduledTimer(0.05, false, [child, table, &fired, &seen](Timer &) {
                child->label->setText(QStringLiteral("polled"));
                table->reloadData();
                seen = child->label->text();
                fired = !child->view()->parentWidget();
            });
        }
        parent.reset(); // the popover closed: only the timer holds the child now
        QTRY_VERIFY(fired);
        QCOMPARE(seen, QStringLiteral("polled"));
    }

    void presentAndDismissGoThroughTheAnimator()
    {
        QList<AnimatorCall> calls;
        auto presenting = std::make_shared<RecordingController>();
        auto presented = std::make_shared<RecordingController>();
        std::weak_ptr<PresentationAnimator> animator;
        {
            auto recording = std::make_shared<RecordingAnimator>(&calls);
            animator = recording;
            // The local reference ends with the block, so afterwards the animator lives only if
            // the presentation holds it.
            presenting->presentViewController(presented, recording);
        }
        QVERIFY(!animator.expired()); // kept by the presentation for the dismissal
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].what, QStringLiteral("present"));
        QCOMPARE(calls[0].controller, presented.get());
        QCOMPARE(calls[0].from, presenting.get());
        QCOMPARE(presented->presentingViewController(), std::shared_ptr<ViewController>(presenting));
        QCOMPARE(presenting->presentedViewControllers().size(), std::size_t(1));
        QCOMPARE(presented->view()->parentWidget(), presenting->view());

        // Sent to the presented controller with itself as argument.
        presented->dismissViewController(presented);
        // The presented controller passes the request on to its presenter: the recorded call has
        // the same two controllers as the presentation.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[1].what, QStringLiteral("dismiss"));
        QCOMPARE(calls[1].controller, presented.get());
        QCOMPARE(calls[1].from, presenting.get());
        QVERIFY(!presented->presentingViewController());
        QVERIFY(presenting->presentedViewControllers().empty());
        // The dismissal releases the animator as well as both links between the controllers.
        QVERIFY(animator.expired());
    }

    void presentationMistakesAreCaught()
    {
        QList<AnimatorCall> calls;
        auto presenting = std::make_shared<RecordingController>();
        auto presented = std::make_shared<RecordingController>();
        presenting->presentViewController(presented, std::make_shared<RecordingAnimator>(&calls));
        // Caught by hand because the exception's name matters here, not only its type.
        try {
            presenting->presentViewController(presented, std::make_shared<RecordingAnimator>(&calls));
            QFAIL("presenting twice was accepted");
        } catch (const Exception &e) {
            QCOMPARE(e.name(), QString::fromLatin1(InternalInconsistencyException));
        }
        QVERIFY_THROWS_EXCEPTION(Exception, presenting->presentViewController(presented, nullptr));

        // Has to exist before the call whose log line it collects.
        LogCapture capture;
        auto stray = std::make_shared<RecordingController>();
        presenting->dismissViewController(stray);
        // The one entry is the first, accepted presentation. Dismissing a controller that was
        // never presented throws nothing and reaches no animator; it leaves one log line.
        QCOMPARE(calls.size(), 1);
        QCOMPARE(capture.linesStartingWith(QStringLiteral("dismissViewController:")).size(), 1);
    }

    void dismissingDismissesWhatThePresentedPresentsFirst()
    {
        QList<AnimatorCall> calls;
        auto root = std::make_shared<RecordingController>();
        auto middle = std::make_shared<RecordingController>();
        auto top = std::make_shared<RecordingController>();
        root->presentViewController(middle, std::make_shared<RecordingAnimator>(&calls));
        middle->presentViewController(top, std::make_shared<RecordingAnimator>(&calls));
        root->dismissViewController(middle);
        // Entries 0 and 1 are the presentations of middle and top. Dismissing middle then adds top
        // as entry 2 and middle as entry 3, so the innermost presentation ends first.
        QCOMPARE(calls.size(), 4);
        QCOMPARE(calls[2].controller, top.get());
        QCOMPARE(calls[2].from, middle.get());
        QCOMPARE(calls[3].controller, middle.get());
        QVERIFY(!top->presentingViewController());
    }

    void modalWindowPresentationClosesWithTheWindow()
    {
        auto presenting = std::make_shared<RecordingController>();
        auto presented = std::make_shared<RecordingController>();
        presented->setTitle(QStringLiteral("Details"));
        presenting->presentViewControllerAsModalWindow(presented);
        // The window is deleted after it closes, so it is watched through a QPointer.
        QPointer<Window> window = Window::of(presented->view());
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowModality(), Qt::ApplicationModal);
        QCOMPARE(window->windowTitle(), QStringLiteral("Details"));

        window->close(); // the user closes it: the controller is dismissed
        QVERIFY(!presented->presentingViewController());
        // The dismissal is complete when close() returns, but the window's deletion is awaited.
        // The presented view must have left the window by then, as it is still used below.
        QTRY_VERIFY(!window);
        QVERIFY(presented->isViewLoaded());
        QVERIFY(!presented->view()->parentWidget());
    }

    // Unflipped frames measure y upwards from the parent's bottom edge, Qt geometry downwards from
    // its top. The conversion is parent height - y - height: 200 - (-89) - 200 = 89 for the first
    // row, 200 - 0 - 40 = 160 for the bottom strip.
    void unflippedFramesConvertOnce_data()
    {
        QTest::addColumn<QRect>("unflipped");
        QTest::addColumn<QRect>("flipped");
        // Parent 300 x 200. Offsets of an in-view presentation: +65 across, -89 up.
        QTest::newRow("offset presentation") << QRect(65, -89, 300, 200) << QRect(65, 89, 300, 200);
        QTest::newRow("bottom strip") << QRect(0, 0, 300, 40) << QRect(0, 160, 300, 40);
        QTest::newRow("top strip") << QRect(0, 160, 300, 40) << QRect(0, 0, 300, 40);
    }

    // Checks both directions: setting the unflipped frame gives the expected Qt geometry, and
    // reading it back returns the original rectangle.
    void unflippedFramesConvertOnce()
    {
        QFETCH(QRect, unflipped);
        QFETCH(QRect, flipped);
        QWidget parent;
        parent.resize(300, 200);
        auto *child = new QWidget(&parent);
        setUnflippedFrame(child, unflipped);
        QCOMPARE(child->geometry(), flipped);
        QCOMPARE(unflippedFrame(child), unflipped);
    }

    void raisingTheBottomEdgeKeepsTheTop()
    {
        // "origin y grows by h, height shrinks by h": the bottom edge rises, the top stays.
        QWidget parent;
        parent.resize(300, 400);
        auto *container = new QWidget(&parent);
        container->setGeometry(65, 89, 235, 311);
        const QRect frame = unflippedFrame(container);
        // 400 - 89 - 311 = 0, so the container starts out touching the parent's bottom edge.
        QCOMPARE(frame, QRect(65, 0, 235, 311));
        const int h = 40;
        // The new frame has y 40 and height 271, which puts the Qt top at 400 - 40 - 271 = 89,
        // unchanged.
        setUnflippedFrame(container, QRect(frame.x(), frame.y() + h, frame.width(), frame.height() - h));
        QCOMPARE(container->geometry().top(), 89);
        // Adds y and height because QRect::bottom() is one less than that sum. Here 89 + 271 = 360
        // = 400 - 40.
        QCOMPARE(container->geometry().y() + container->geometry().height(), 400 - h);
    }

    void offTheMainThreadIsRefused_data()
    {
        QTest::addColumn<int>("which");
        // The numbers select the case in the switch of the test below, so the two must be kept in
        // step.
        QTest::newRow("view") << 0;
        QTest::newRow("present") << 1;
        QTest::newRow("table reload") << 2;
        QTest::newRow("segue") << 3;
    }

    void offTheMainThreadIsRefused()
    {
        QFETCH(int, which);
        auto controller = std::make_shared<RecordingController>();
        auto other = std::make_shared<RecordingController>();
        QList<AnimatorCall> calls;
        auto animator = std::make_shared<RecordingAnimator>(&calls);
        TableView table;
        // Written by the background block and read by the test's thread, hence atomic. 0 means not
        // finished, 1 that the call was accepted, 2 the expected exception and 3 a platform
        // exception with another name.
        std::atomic<int> outcome{0};
        // The block uses the test's locals by reference, so they must exist until it has stored an
        // outcome. It catches the exception itself, since one can't travel to the waiting thread
        // on its own.
        dispatch::asyncGlobal([&] {
            try {
                switch (which) {
                case 0:
                    controller->view();
                    break;
                case 1:
                    controller->presentViewController(other, animator);
                    break;
                case 2:
                    table.reloadData();
                    break;
                case 3:
                    controller->performSegueWithIdentifier(QStringLiteral("any"));
                    break;
                }
                outcome = 1;
            } catch (const Exception &e) {
                outcome = e.name() == QLatin1String(InternalInconsistencyException) ? 2 : 3;
            }
        });
        QTRY_VERIFY(outcome != 0);
        QCOMPARE(outcome.load(), 2);
        // The refusal must come before any effect: no view was loaded and no animator was called.
        QVERIFY(!controller->isViewLoaded());
        QVERIFY(calls.isEmpty());
    }
};

// Supplies a main() that creates the QApplication the widgets need. The moc output is included
// after it because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestViewController)
#include "tst_viewcontroller.moc"
