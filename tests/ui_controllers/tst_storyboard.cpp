/*
 * Exercises storyboards: scenes and segues are registered by macros at file scope, then looked up
 * by name to create controllers and move between them. The fixture controllers, the window
 * controller and the custom segue record what happens to them, partly in members and partly in one
 * shared journal whose line order shows the order of calls. Loading a scene's view runs its embed
 * segues, and a performed segue calls prepareForSegue on its source before it presents anything.
 * The journal outlives a single test, so it is emptied before each one.
 */
#include "platform/foundation/Exception.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WindowController.h"

#include "ui_FixtureChild.h"
#include "ui_FixtureScene.h"

#include <QtTest>

using namespace platform;

namespace {

// A static inside the function is built on first use, and the reference lets the fixtures and the
// tests add to and clear the same list.
QStringList &journal()
{
    static QStringList lines;
    return lines;
}

// Payload sent along with a segue, to show that the sender arrives as the same type and value.
struct Record {
    QString name;
};

// Destination of most segues here. It writes to the journal when its view loads, which shows
// whether that came before or after the preparation.
class ChildController : public ViewController {
public:
    Ui::FixtureChild ui;
    void loadView() override { loadViewFromForm(ui); }
    void viewDidLoad() override { journal() << QStringLiteral("child viewDidLoad"); }
};

// Source of the segues under test. It keeps what prepareForSegue was given, so a test can look at
// the destination and the sender after the segue has run.
class SceneController : public ViewController {
public:
    Ui::FixtureScene ui;
    // -1 tells "viewDidLoad never ran" apart from "ran with no children".
    int childrenAtViewDidLoad = -1;
    QStringList prepared;
    // A strong reference: the destination stays alive for the checks even after it has been
    // dismissed. Each segue overwrites it, so it holds the latest one.
    std::shared_ptr<ChildController> destination;
    std::any sender;

    void loadView() override { loadViewFromForm(ui); }
    void viewDidLoad() override
    {
        childrenAtViewDidLoad = int(childViewControllers().size());
        journal() << QStringLiteral("scene viewDidLoad");
    }
    void prepareForSegue(Segue &segue, const std::any &senderObject) override
    {
        prepared << segue.identifier();
        // Both sides are brought to the same pointer type, as QCOMPARE needs. On failure the macro
        // returns from this method, so the destination stays unset.
        QCOMPARE(segue.sourceController().get(), static_cast<Controller *>(this));
        // Asks for the destination as its real class. The view is not touched here, because that
        // would load it and put the child's journal line before "prepare".
        destination = segue.destination<ChildController>();
        sender = senderObject;
        journal() << QStringLiteral("prepare %1").arg(segue.identifier());
    }
};

// Notes how often the window loads and whether the content is already in place at that moment.
class FixtureWindowController : public WindowController {
public:
    int loads = 0;
    QWidget *contentAtLoad = nullptr;
    void windowDidLoad() override
    {
        ++loads;
        // Calling window() from inside windowDidLoad must return the window being loaded and not
        // start a second load; the test's check that loads is 1 covers this.
        contentAtLoad = window()->contentView();
        // The level also serves as a mark by which shownWindowKeepsItsControllerUntilClosed finds
        // this window among the top-level widgets.
        window()->setLevel(1);
    }
};

// Lays the destination over the source, like an in-view segue.
class OverlayAnimator : public PresentationAnimator {
public:
    void animatePresentationOfViewController(const std::shared_ptr<ViewController> &vc,
                                             const std::shared_ptr<ViewController> &from) override
    {
        // The call to view() loads the destination's view if it is not loaded yet. Qt hides a
        // widget when its parent changes, so show() has to come afterwards.
        vc->view()->setParent(from->view());
        vc->view()->show();
    }
    void animateDismissalOfViewController(const std::shared_ptr<ViewController> &vc,
                                          const std::shared_ptr<ViewController> &) override
    {
        // Takes the view out of the source's view again without deleting it; the controller still
        // has it.
        vc->view()->setParent(nullptr);
    }
};

// A custom segue that presents its destination inside the source's view. The inherited
// constructors let it be built the same way as a plain Segue.
class RecordingSegue : public Segue {
public:
    using Segue::Segue;
    void perform() override
    {
        // Written before presenting, since presenting loads the child's view and adds that line to
        // the journal.
        journal() << QStringLiteral("perform %1").arg(identifier());
        auto source = this->source<ViewController>();
        source->presentViewController(destination<ViewController>(), std::make_shared<OverlayAnimator>());
    }
};

} // namespace

// Makes the class available under its name, which the custom segues below refer to as a string.
QV_SEGUE_CLASS(RecordingSegue);

QV_STORYBOARD_SCENE("Fixture", "scene", SceneController);
QV_STORYBOARD_SCENE("Fixture", "child", ChildController);
// The last argument names the scene that fills the window, here the one registered as "scene".
QV_STORYBOARD_WINDOW_SCENE("Fixture", "window", FixtureWindowController, "scene");
// "Other" gets no such entry, and initialControllerIsTheInitialScene relies on that.
QV_STORYBOARD_INITIAL_SCENE("Fixture", "window");
// The fields are the identifier, source scene, destination scene, kind, segue class, container
// widget and destination storyboard. Trailing fields may be left out.
QV_STORYBOARD_SEGUE("Fixture", {"embed-child", "scene", "child", SegueKind::Embed, {}, "containerView"});
QV_STORYBOARD_SEGUE("Fixture", {"open-custom", "scene", "child", SegueKind::Custom, "RecordingSegue"});
QV_STORYBOARD_SEGUE("Fixture", {"open-modal", "scene", "child", SegueKind::Modal});
QV_STORYBOARD_SEGUE("Fixture", {"open-window", "child", "window", SegueKind::Show});
// Leads to a scene of another storyboard, named in the last field.
QV_STORYBOARD_SEGUE("Fixture", {"open-elsewhere", "child", "other", SegueKind::Custom, "RecordingSegue", {}, "Other"});
// Registering a class name that does not exist raises no error; failuresAreClear expects it when
// the segue is performed.
QV_STORYBOARD_SEGUE("Fixture", {"open-unknown-class", "scene", "child", SegueKind::Custom, "NoSuchSegue"});
QV_STORYBOARD_SCENE("Other", "other", ChildController);

class TestStoryboard : public QObject {
    Q_OBJECT
private slots:
    void init() { journal().clear(); }

    void instantiatesScenesByNameAndIdentifier()
    {
        auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Fixture"));
        QCOMPARE(storyboard->name(), QStringLiteral("Fixture"));
        auto controller = storyboard->instantiateControllerWithIdentifier<SceneController>(QStringLiteral("scene"));
        QCOMPARE(controller->identifier(), QStringLiteral("scene"));
        QCOMPARE(controller->storyboard()->name(), QStringLiteral("Fixture"));
        // Creating a controller does not build its view. That waits for the first call to view().
        QVERIFY(!controller->isViewLoaded());

        // The form builds the view; its outlets are the form's widgets.
        QWidget *view = controller->view();
        QCOMPARE(view->size(), QSize(400, 300));
        QCOMPARE(controller->ui.labelTitle->text(), QStringLiteral("Fixture heading"));
        QCOMPARE(controller->ui.labelTitle->parentWidget(), view);

        // Each call makes a new controller. The first is still held, so the two addresses cannot
        // be equal by chance.
        auto again = storyboard->instantiateControllerWithIdentifier(QStringLiteral("scene"));
        QVERIFY(again.get() != controller.get());
    }

    void embedSeguesRunBeforeViewDidLoad()
    {
        auto controller = Storyboard::storyboardWithName(QStringLiteral("Fixture"))
                              ->instantiateControllerWithIdentifier<SceneController>(QStringLiteral("scene"));
        // This one call sets off the whole sequence: the form is built, the embed segue runs, and
        // viewDidLoad comes last.
        controller->view();
        QCOMPARE(controller->childrenAtViewDidLoad, 1);
        QCOMPARE(controller->prepared, QStringList{"embed-child"});
        // The destination is prepared before its view loads.
        QCOMPARE(journal(), (QStringList{"prepare embed-child", "child viewDidLoad", "scene viewDidLoad"}));
        // The children are held as their base type; the cast gives null if the scene made another
        // class.
        auto child = std::dynamic_pointer_cast<ChildController>(controller->childViewControllers().at(0));
        QVERIFY(child);
        QCOMPARE(child, controller->destination);
        QCOMPARE(child->view()->parentWidget(), controller->ui.containerView);
        QCOMPARE(child->identifier(), QStringLiteral("child"));
        // The child's form carries a table of the platform layer as a custom widget.
        QVERIFY(qobject_cast<TableView *>(child->ui.tableView));
        QCOMPARE(child->ui.tableView->rowHeight(), 60);
    }

    void customSeguePreparesThenPerforms()
    {
        auto controller = Storyboard::storyboardWithName(QStringLiteral("Fixture"))
                              ->instantiateControllerWithIdentifier<SceneController>(QStringLiteral("scene"));
        // The view is loaded first so that the embed segue is over. Otherwise it could run in the
        // middle of the custom one, add its own journal lines and overwrite the destination and
        // the sender.
        controller->view();
        journal().clear();
        auto record = std::make_shared<Record>(Record{QStringLiteral("Atlas")});
        controller->performSegueWithIdentifier(QStringLiteral("open-custom"), record);

        QCOMPARE(journal(), (QStringList{"prepare open-custom", "perform open-custom", "child viewDidLoad"}));
        // The pointer form of any_cast gives null instead of throwing when the type differs. The
        // type must match exactly, so a sender sent as shared_ptr has to be read as shared_ptr.
        auto sent = std::any_cast<std::shared_ptr<Record>>(&controller->sender);
        QVERIFY(sent);
        QCOMPARE((*sent)->name, QStringLiteral("Atlas"));
        auto destination = controller->destination;
        QVERIFY(destination);
        QCOMPARE(destination->presentingViewController(), std::shared_ptr<ViewController>(controller));
        QCOMPARE(destination->view()->parentWidget(), controller->view());
        // The segue makes its own "child" and does not reuse the one embedded from the same scene.
        QVERIFY(destination.get() != controller->childViewControllers().at(0).get());
    }

    void modalSeguePresentsInAWindow()
    {
        auto controller = Storyboard::storyboardWithName(QStringLiteral("Fixture"))
                              ->instantiateControllerWithIdentifier<SceneController>(QStringLiteral("scene"));
        controller->performSegueWithIdentifier(QStringLiteral("open-modal"));
        Window *window = Window::of(controller->destination->view());
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowModality(), Qt::ApplicationModal);
        // Dismissing takes the view out of the window. The controller's destination member keeps
        // the child alive, so its view can still be examined.
        controller->dismissViewController(controller->destination);
        QVERIFY(!controller->destination->view()->parentWidget());
    }

    void windowScenesLoadTheirContent()
    {
        int levelCalls = 0;
        // The handler is set for the Window class, not for one window, and it refers to a local
        // variable.
        Window::setLevelHandler([&](Window &, int) { ++levelCalls; });
        auto window = Storyboard::storyboardWithName(QStringLiteral("Fixture"))
                          ->instantiateControllerWithIdentifier<FixtureWindowController>(QStringLiteral("window"));
        auto content = std::dynamic_pointer_cast<SceneController>(window->contentViewController());
        QVERIFY(content);
        QCOMPARE(content->identifier(), QStringLiteral("scene"));
        // The content controller exists as soon as the window controller does, but neither the
        // window nor the content's view has been built.
        QVERIFY(!content->isViewLoaded());
        QCOMPARE(window->loads, 0);

        // The first call builds the window and runs windowDidLoad; the second returns the same
        // window, so loads stays at 1.
        Window *shown = window->window();
        QCOMPARE(window->window(), shown);
        QCOMPARE(window->loads, 1);
        QCOMPARE(window->contentAtLoad, content->view());
        QCOMPARE(shown->level(), 1);
        // The level can also be read as a dynamic property of the widget.
        QCOMPARE(shown->property("windowLevel").toInt(), 1);
        QCOMPARE(levelCalls, 1);
        // Drops the handler before the counter it refers to goes out of scope.
        Window::setLevelHandler({});
    }

    void initialControllerIsTheInitialScene()
    {
        auto initial = Storyboard::storyboardWithName(QStringLiteral("Fixture"))->instantiateInitialController();
        QVERIFY(std::dynamic_pointer_cast<FixtureWindowController>(initial));
        QVERIFY_THROWS_EXCEPTION(Exception,
                                 Storyboard::storyboardWithName(QStringLiteral("Other"))->instantiateInitialController());
    }

    void shownWindowKeepsItsControllerUntilClosed()
    {
        auto child = Storyboard::storyboardWithName(QStringLiteral("Fixture"))
                         ->instantiateControllerWithIdentifier<ChildController>(QStringLiteral("child"));
        // Counted relative to the start, as windows from earlier tests could still be open.
        const int before = WindowController::openWindowCount();
        child->performSegueWithIdentifier(QStringLiteral("open-window"));
        QCOMPARE(WindowController::openWindowCount(), before + 1);
        QTRY_VERIFY(QApplication::topLevelWidgets().size() > 0);
        Window *window = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *candidate = qobject_cast<Window *>(widget);
            // Level 1 is what FixtureWindowController sets in windowDidLoad.
            if (candidate && candidate->isVisible() && candidate->level() == 1)
                window = candidate;
        }
        QVERIFY(window);
        // A QPointer turns null when its widget is destroyed, so it can be tested after the window
        // is gone.
        QPointer<Window> watched = window;
        // Lets go of the controller that opened the window: the window must not depend on it.
        child.reset();
        QCoreApplication::processEvents();
        QVERIFY(watched); // still shown, still kept
        watched->close();
        // The destruction may wait for the event loop, so this retries while events are handled.
        QTRY_VERIFY(!watched); // the controller went, and its window with it
        QCOMPARE(WindowController::openWindowCount(), before);
    }

    void seguesAcrossStoryboards()
    {
        auto child = Storyboard::storyboardWithName(QStringLiteral("Fixture"))
                         ->instantiateControllerWithIdentifier<ChildController>(QStringLiteral("child"));
        child->performSegueWithIdentifier(QStringLiteral("open-elsewhere"));
        // RecordingSegue goes through presentViewController, so the source lists the new
        // controller among those it presents.
        auto presented = child->presentedViewControllers();
        QCOMPARE(presented.size(), std::size_t(1));
        // The destination reports the storyboard it came from, not that of its source.
        QCOMPARE(presented[0]->storyboard()->name(), QStringLiteral("Other"));
        QCOMPARE(presented[0]->identifier(), QStringLiteral("other"));
    }

    void failuresAreClear_data()
    {
        // which picks the case in the test's switch, name is the expected exception name, and
        // mention is text its reason must contain, so that the message points at the wrong name.
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mention");
        QTest::newRow("unknown storyboard") << 0 << QString::fromLatin1(InvalidArgumentException) << "Nowhere";
        QTest::newRow("unknown scene") << 1 << QString::fromLatin1(InvalidArgumentException) << "'missing'";
        QTest::newRow("unknown segue") << 2 << QString::fromLatin1(InvalidArgumentException) << "'open-nothing'";
        QTest::newRow("unknown segue class") << 3 << QString::fromLatin1(InvalidArgumentException) << "NoSuchSegue";
        QTest::newRow("scene of another class") << 4 << QString::fromLatin1(InvalidArgumentException) << "'child'";
        QTest::newRow("segue from a controller made in code") << 5 << QString::fromLatin1(InvalidArgumentException)
                                                               << "'open-custom'";
    }

    void failuresAreClear()
    {
        QFETCH(int, which);
        QFETCH(QString, name);
        QFETCH(QString, mention);
        // Looked up outside the try block, so a failure here is not taken for the expected
        // exception.
        auto fixture = Storyboard::storyboardWithName(QStringLiteral("Fixture"));
        try {
            switch (which) {
            case 0:
                Storyboard::storyboardWithName(QStringLiteral("Nowhere"));
                break;
            case 1:
                fixture->instantiateControllerWithIdentifier(QStringLiteral("missing"));
                break;
            case 2:
                fixture->instantiateControllerWithIdentifier(QStringLiteral("scene"))
                    ->performSegueWithIdentifier(QStringLiteral("open-nothing"));
                break;
            case 3:
                fixture->instantiateControllerWithIdentifier(QStringLiteral("scene"))
                    ->performSegueWithIdentifier(QStringLiteral("open-unknown-class"));
                break;
            case 4:
                // The scene exists but makes a ChildController. Asking for another class throws
                // instead of returning null.
                fixture->instantiateControllerWithIdentifier<SceneController>(QStringLiteral("child"));
                break;
            case 5:
                // The segue exists in "Fixture", but a controller made directly belongs to no
                // storyboard in which to look it up.
                std::make_shared<SceneController>()->performSegueWithIdentifier(QStringLiteral("open-custom"));
                break;
            }
            // Reached only when the chosen call returned normally.
            QFAIL("no exception");
        } catch (const Exception &e) {
            QCOMPARE(e.name(), name);
            QVERIFY2(e.reason().contains(mention), qPrintable(e.reason()));
        }
    }
};

QTEST_MAIN(TestStoryboard)
#include "tst_storyboard.moc"
