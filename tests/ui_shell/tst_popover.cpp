// The popover: placement under a rectangle on its screen, closing on an outside click, letting go
// of its content owner and of itself when it closes, and alerts raised from inside it.
#include "OffscreenScreens.h"

#include "platform/ui/Alert.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Popover.h"
#include "platform/ui/ViewController.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QtTest>

using platform::Popover;
using Edge = platform::Popover::Edge;

// Puts Edge into the metatype system, so that addColumn, the data rows and QFETCH in placement can
// carry it as a QVariant.
Q_DECLARE_METATYPE(platform::Popover::Edge)

namespace {

// main lays the two offscreen screens out with these rectangles and the tests compare screen
// geometry with them, so one change moves both. This screen ends at x 1279, and the second starts
// at 1280 and covers y -200 to 999.
const QRect PrimaryScreen(0, 0, 1280, 800);
const QRect SecondScreen(1280, -200, 1920, 1200); // larger, and above the first one's top

// A stand-in for a view controller: owns its view and deletes it when it goes.
struct ContentOwner {
    // A guarded pointer, because a widget is also deleted along with a parent it has been placed
    // under. It then reads as null and the destructor's delete does nothing. The button is a child
    // of the view and dies with it, so it must not be used after the view is gone.
    QPointer<QWidget> view;
    QPushButton *button = nullptr;
    explicit ContentOwner(QSize size = QSize(300, 200))
    {
        view = new QWidget;
        view->resize(size);
        button = new QPushButton(QStringLiteral("Press"), view);
        button->setGeometry(10, 10, 120, 30);
    }
    ~ContentOwner() { delete view; }
};

QScreen *screenWithGeometry(const QRect &g)
{
    for (QScreen *s : QGuiApplication::screens())
        if (s->geometry() == g)
            return s;
    return nullptr;
}

// Runs `step` on the event loop as soon as `ready` holds (checked every 10 ms, for at most 5 s).
void whenReady(std::function<bool()> ready, std::function<void()> step)
{
    // The timer hangs on the application and fires from whichever event loop is running, including
    // the nested one of a modal alert. That is how a step can act while the code that raised the
    // alert is still blocked. The lambda copies both functions, but locals they capture by
    // reference must outlive the run.
    auto *timer = new QTimer(qApp);
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        // After five seconds the step runs even though the condition never held, so a step has to
        // check for itself that what it waited for exists.
        if (!ready() && clock->elapsed() < 5000)
            return;
        // Stopped before the step runs, since a step may spin the event loop with qWait and a
        // further tick would use the deleted clock. deleteLater is used because this code runs
        // inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        delete clock;
        step();
    });
    timer->start(10);
}

void clickAt(QWidget *window, const QPoint &localPos, Qt::MouseButton button = Qt::LeftButton)
{
    // The position counts from the window's top-left corner, and negative or too large values give
    // a press outside it. The window must have been shown, as the event goes to its native handle.
    QTest::mouseClick(window->windowHandle(), button, {}, localPos);
}

} // namespace

class TestPopover : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::screens().size(), 2);
        QVERIFY(screenWithGeometry(SecondScreen));
        // Clears any responder, because the alert test needs a real message box on the screen that
        // it can find and click.
        platform::Alert::setResponder({});
    }

    // QtTest calls this after each test function and each data row, including one that a failed
    // check left early with its popover still open.
    void cleanup()
    {
        // Nothing of one test may stay open into the next.
        while (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        QCoreApplication::sendPostedEvents();
    }

    void placement_data()
    {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<Edge>("edge");
        QTest::addColumn<QRect>("expected");
        // The expected rectangles follow from a gap of 4 pixels and centring on the anchor. For
        // the first row the centre is 600 + 12 = 612, so x is 612 - 150 = 462, and y is 0 + 24 + 4
        // = 28. At the right edge the centred x would be 1268 - 150 = 1118, which is pulled back
        // to 1280 - 300 = 980.
        const QRect topPanel(0, 24, 1280, 776); // a 24-pixel panel along the top
        const QSize s(300, 200);
        QTest::newRow("under an item in the middle of a top panel")
            << QRect(600, 0, 24, 24) << s << topPanel << Edge::Below << QRect(462, 28, 300, 200);
        QTest::newRow("item at the right edge: moved left to stay on screen")
            << QRect(1256, 0, 24, 24) << s << topPanel << Edge::Below << QRect(980, 28, 300, 200);
        QTest::newRow("item at the left edge: moved right")
            << QRect(0, 0, 24, 24) << s << topPanel << Edge::Below << QRect(0, 28, 300, 200);
        // Below the anchor nothing is left of the available area, which ends at y 776, so the
        // frame flips: 776 - 4 - 200 = 572.
        QTest::newRow("item in a bottom panel: above it, there is no room below")
            << QRect(1000, 776, 24, 24) << s << QRect(0, 0, 1280, 776) << Edge::Below << QRect(862, 572, 300, 200);
        QTest::newRow("item in a left panel: right of the panel")
            << QRect(0, 400, 24, 24) << s << QRect(24, 0, 1256, 800) << Edge::Below << QRect(24, 428, 300, 200);
        // The height is cut from 900 to 776. At y 28 the frame would still end at 804, past 800,
        // so it moves up to 24 and covers the anchor's gap.
        QTest::newRow("taller than the screen: shrunk to the available height")
            << QRect(600, 0, 24, 24) << QSize(300, 900) << topPanel << Edge::Below << QRect(462, 24, 300, 776);
        QTest::newRow("wider than the screen: shrunk to the available width")
            << QRect(600, 0, 24, 24) << QSize(1500, 200) << topPanel << Edge::Below << QRect(0, 28, 1280, 200);
        QTest::newRow("second screen, origin above the first's")
            << QRect(3000, -200, 24, 24) << s << SecondScreen << Edge::Below << QRect(2862, -172, 300, 200);
        QTest::newRow("second screen, item at its right edge")
            << QRect(3176, -200, 24, 24) << s << SecondScreen << Edge::Below << QRect(2900, -172, 300, 200);
        // A rectangle of one pixel works like any other anchor: there is no room below y 799, so
        // the top is 799 - 4 - 200 = 595, and x is held at 980.
        QTest::newRow("pointer in the bottom-right corner (tray without geometry)")
            << QRect(1279, 799, 1, 1) << s << PrimaryScreen << Edge::Below << QRect(980, 595, 300, 200);
        QTest::newRow("above, with room above")
            << QRect(600, 400, 24, 24) << s << PrimaryScreen << Edge::Above << QRect(462, 196, 300, 200);
        // Above would start at 50 - 4 - 200 = -154, so the frame goes below instead, at 50 + 24 +
        // 4 = 78.
        QTest::newRow("above, without room above: below")
            << QRect(600, 50, 24, 24) << s << PrimaryScreen << Edge::Above << QRect(462, 78, 300, 200);
        // 700 pixels fit neither below (800 - 324 = 476) nor above (300). Below is preferred and
        // also the larger side, and y 328 is moved up to 800 - 700 = 100.
        QTest::newRow("room on neither side: on the preferred side, moved up to stay inside")
            << QRect(600, 300, 24, 24) << QSize(300, 700) << PrimaryScreen << Edge::Below << QRect(462, 100, 300, 700);
        // Here 276 pixels are left below and 500 above, so the larger side wins over the preferred
        // one. The top would be 500 - 4 - 700 = -204 and is held at 0.
        QTest::newRow("room on neither side, more above: above, kept inside")
            << QRect(600, 500, 24, 24) << QSize(300, 700) << PrimaryScreen << Edge::Below << QRect(462, 0, 300, 700);
        // Sideways the gap applies to x, 100 + 24 + 4 = 128, and the centring to y, 112 - 100 =
        // 12. The next row wants the left, where x would be 100 - 4 - 300 = -204, and so ends at
        // the same place.
        QTest::newRow("right of the rectangle")
            << QRect(100, 100, 24, 24) << s << PrimaryScreen << Edge::Right << QRect(128, 12, 300, 200);
        QTest::newRow("left of the rectangle, no room: right")
            << QRect(100, 100, 24, 24) << s << PrimaryScreen << Edge::Left << QRect(128, 12, 300, 200);
    }

    void placement()
    {
        QFETCH(QRect, anchor);
        QFETCH(QSize, size);
        QFETCH(QRect, available);
        QFETCH(Edge, edge);
        QFETCH(QRect, expected);
        const QRect frame = Popover::frameFor(anchor, size, available, edge);
        QCOMPARE(frame, expected);
        // Whatever a row expects, the frame must lie within the available area. This also catches
        // a row whose expected rectangle was worked out wrongly.
        QVERIFY(available.contains(frame));
    }

    void screenForRectangle_data()
    {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QRect>("screen");
        QTest::newRow("on the first") << QRect(100, 100, 10, 10) << PrimaryScreen;
        QTest::newRow("on the second") << QRect(2000, -150, 10, 10) << SecondScreen;
        QTest::newRow("pointer on the second's last pixel") << QRect(3199, 999, 1, 1) << SecondScreen;
        // These last two rows lie on no screen. The rectangle at y 900 is about 100 pixels below
        // the first screen but nearly 1000 left of the second, so the distance decides.
        QTest::newRow("below the first: nearest is the first") << QRect(300, 900, 10, 10) << PrimaryScreen;
        QTest::newRow("right of everything: the second") << QRect(4000, 0, 10, 10) << SecondScreen;
    }

    void screenForRectangle()
    {
        QFETCH(QRect, rect);
        QFETCH(QRect, screen);
        // Checked first because the next line dereferences the result; a failed QVERIFY leaves the
        // function.
        QVERIFY(Popover::screenFor(rect));
        QCOMPARE(Popover::screenFor(rect)->geometry(), screen);
    }

    void showsWhollyOnTheRectanglesScreen_data()
    {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QRect>("screen");
        QTest::newRow("first screen, right edge") << QRect(1256, 0, 24, 24) << PrimaryScreen;
        QTest::newRow("second screen, top right") << QRect(3176, -200, 24, 24) << SecondScreen;
        // The anchor takes up the last 24 rows of the screen, y 976 to 999, so the popover has to
        // open above it.
        QTest::newRow("second screen, bottom left") << QRect(1280, 976, 24, 24) << SecondScreen;
    }

    void showsWhollyOnTheRectanglesScreen()
    {
        QFETCH(QRect, anchor);
        QFETCH(QRect, screen);
        auto owner = std::make_shared<ContentOwner>(QSize(320, 420));
        auto popover = Popover::create();
        // The view is handed over together with the shared pointer to its owner, which keeps the
        // owner, and so the view, alive for as long as the popover holds it.
        popover->setContentView(owner->view, owner);
        popover->show(anchor);
        QWidget *window = popover->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(popover->isShown());
        QCOMPARE(window->windowType(), Qt::Popup);
        QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(popover->screen()->geometry(), screen);
        QVERIFY2(screen.contains(window->frameGeometry()), "wholly inside the screen");
        QCOMPARE(window->screen()->geometry(), screen);
        // The content keeps the size it came with; the border is added around it and takes nothing
        // from it.
        QCOMPARE(owner->view->size(), QSize(320, 420));
        popover->close();
    }

    void lightLookOnADarkDesktop()
    {
        const QPalette original = QApplication::palette();
        QPalette dark = original;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
        // The dark palette is set for the whole application before the popover exists, so a
        // popover that simply inherited its colours would come out dark and fail the checks below.
        QApplication::setPalette(dark);
        auto owner = std::make_shared<ContentOwner>();
        auto popover = Popover::create();
        popover->setContentView(owner->view, owner);
        QCOMPARE(popover->appearance(), platform::Appearance::Name::Light);
        popover->show(QRect(600, 0, 24, 24));
        QVERIFY(!platform::Appearance::isDark(popover->window()->palette()));
        QVERIFY(!platform::Appearance::isDark(owner->view->palette()));
        // Lightness runs from 0 to 255. The dark palette's text has 240, so a value under 64 shows
        // that the text colour was replaced too and not just the background.
        QVERIFY(owner->view->palette().color(QPalette::WindowText).lightness() < 64);
        popover->close();
        QApplication::setPalette(original);
    }

    void contentSize()
    {
        auto popover = Popover::create();
        // Never resized, so the size comes from the layout: the 250 by 150 minimum of the inner
        // widget plus the layout's margins. Comparing with sizeHint avoids fixing the margins,
        // which depend on the style.
        QWidget *hinted = new QWidget; // no size given: its size hint
        auto *layout = new QVBoxLayout(hinted);
        auto *big = new QWidget;
        big->setMinimumSize(250, 150);
        layout->addWidget(big);
        popover->setContentView(hinted);
        QCOMPARE(popover->contentSize(), hinted->sizeHint());
        // An explicit size takes precedence over the hint from here on.
        popover->setContentSize(QSize(333, 222));
        QCOMPARE(popover->contentSize(), QSize(333, 222));
        popover->show(QRect(600, 0, 24, 24));
        QCOMPARE(popover->window()->size(), QSize(335, 224)); // with its one-pixel border
        popover->close();
    }

    void closesOnAClickOutside_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("closes");
        QTest::newRow("inside") << "inside" << false;
        QTest::newRow("outside, same screen") << "outside" << true;
        QTest::newRow("on another window") << "other window" << true;
    }

    void closesOnAClickOutside()
    {
        QFETCH(QString, where);
        QFETCH(bool, closes);
        QWidget other;
        // Placed from y 500 down, clear of the popover, which opens near the top of the screen, so
        // that a click on this window is a click outside the popover.
        other.setGeometry(50, 500, 200, 100);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));

        auto owner = std::make_shared<ContentOwner>();
        auto popover = Popover::create();
        int closed = 0;
        popover->setDidCloseHandler([&] { ++closed; });
        popover->setContentView(owner->view, owner);
        popover->show(QRect(600, 0, 24, 24));
        QWidget *window = popover->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(QApplication::activePopupWidget(), window);

        // The window is 302 by 202 with its border. (200, 150) is inside it but off the button,
        // which ends near x 130 and y 40, while (-100, 300) is left of it and below it.
        if (where == "inside")
            clickAt(window, QPoint(200, 150));
        else if (where == "outside")
            clickAt(window, QPoint(-100, 300)); // the popup sees every press while it is open
        else
            clickAt(&other, QPoint(20, 20));
        // Gives a late close time to happen, which matters for the inside row, where nothing may
        // change.
        QTest::qWait(50);
        QCOMPARE(!popover->isShown(), closes);
        QCOMPARE(closed, closes ? 1 : 0);
        // In the inside row this is the first close and raises the count to 1. In the other two
        // the popover is closed already, and a second close must not call the handler again.
        popover->close();
        QCOMPARE(closed, 1);
    }

    // Nobody else holds the popover or the owner: closing lets go of both.
    void closingReleasesTheContentOwnerAndItself()
    {
        // Weak pointers and a QPointer watch the objects without keeping them alive. They and the
        // counter stand outside the inner block because they are read after its shared pointers
        // are gone.
        std::weak_ptr<ContentOwner> weakOwner;
        std::weak_ptr<Popover> weakPopover;
        QPointer<QWidget> view;
        int closed = 0;
        {
            auto owner = std::make_shared<ContentOwner>();
            auto popover = Popover::create();
            popover->setDidCloseHandler([&] { ++closed; });
            popover->setContentView(owner->view, owner);
            popover->show(QRect(600, 0, 24, 24));
            weakOwner = owner;
            weakPopover = popover;
            view = owner->view;
        }
        // Lets the event loop run, so that a popover which failed to keep itself would be gone by
        // the next check.
        QTest::qWait(20);
        QVERIFY2(!weakPopover.expired(), "a shown popover keeps itself");
        QVERIFY(!weakOwner.expired());
        QVERIFY(view);

        clickAt(view->window(), QPoint(-50, -50));
        // The handler has run by the time the click returns, whereas the release may come later
        // from the event loop; hence the plain comparison here and the retrying checks after it.
        QCOMPARE(closed, 1);
        QTRY_VERIFY(weakOwner.expired());
        QTRY_VERIFY(weakPopover.expired());
        QVERIFY2(!view, "the owner deleted its view, which the popover no longer held");
        // Compared again after destruction, since tearing the popover down must not report a
        // second close.
        QCOMPARE(closed, 1);
    }

    // A view controller as content: its view shows on the background colour asked for, the popover holds the
    // controller while shown and lets go of it, and of its view, once closed.
    void viewControllerContentOnItsBackground()
    {
        std::weak_ptr<platform::ViewController> weakController;
        QPointer<QWidget> view;
        {
            auto controller = std::make_shared<platform::ViewController>();
            auto popover = Popover::create();
            popover->setContentViewController(controller);
            popover->setContentBackgroundColor(Qt::white);
            popover->setContentSize(QSize(120, 80));
            popover->show(QRect(600, 0, 24, 24));
            weakController = controller;
            view = controller->view();
            QCOMPARE(popover->contentViewController(), std::shared_ptr<platform::ViewController>(controller));
            QCOMPARE(popover->contentView(), view.data());
            // The controller's view is placed inside the popover's window and is no window of its
            // own. The click further down relies on this when it reaches the popover through
            // view->window().
            QCOMPARE(view->window(), popover->window());
            QVERIFY(view->autoFillBackground());
            QCOMPARE(view->palette().color(QPalette::Window), QColor(Qt::white));
            QCOMPARE(popover->contentBackgroundColor(), QColor(Qt::white));
            // Renders the window into an image and reads its middle pixel, well inside the border.
            // The palette checks above could pass while something else was painted over the
            // background.
            const QImage shot = popover->window()->grab().toImage();
            QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor(Qt::white));
        }
        QVERIFY2(!weakController.expired(), "a shown popover keeps its controller");
        clickAt(view->window(), QPoint(-50, -50));
        QVERIFY(QTest::qWaitFor([&] { return weakController.expired(); }, 5000));
        QVERIFY(!view);
    }

    // A controller kept elsewhere keeps its view, detached, after the popover is gone.
    void ownerThatOutlivesThePopoverKeepsItsView()
    {
        auto owner = std::make_shared<ContentOwner>();
        std::weak_ptr<Popover> weakPopover;
        {
            auto popover = Popover::create();
            popover->setContentView(owner->view, owner);
            popover->show(QRect(600, 0, 24, 24));
            weakPopover = popover;
        }
        // The temporary shared pointer from lock() ends with the statement, here and at the close
        // below, so the test does not itself prolong the popover's life.
        QWidget *window = weakPopover.lock()->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        weakPopover.lock()->close();
        QTRY_VERIFY(weakPopover.expired());
        // One reference is left, the local one, so the popover has dropped its own. The literal is
        // a long because use_count returns a long and QCOMPARE wants equal types.
        QCOMPARE(owner.use_count(), 1L);
        QVERIFY(owner->view);
        // Without a parent the view is no longer destroyed along with the popover's window, and
        // deleting it falls to the owner again.
        QCOMPARE(owner->view->parentWidget(), nullptr);
        QVERIFY(!owner->view->isVisible());
        owner->button->click(); // still works
    }

    // The content's own button closes the popover: the popover waits until the click is over.
    void closedFromInsideItsContent()
    {
        auto owner = std::make_shared<ContentOwner>();
        std::weak_ptr<ContentOwner> weakOwner = owner;
        auto popover = Popover::create();
        std::weak_ptr<Popover> weakPopover = popover;
        popover->setContentView(owner->view, owner);
        // The lambda holds the popover weakly. A shared pointer would close a ring of popover,
        // owner, button and connection, and none of them would ever be released.
        QObject::connect(owner->button, &QPushButton::clicked, [weakPopover] {
            if (auto p = weakPopover.lock())
                p->close();
        });
        popover->show(QRect(600, 0, 24, 24));
        QWidget *window = popover->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Worked out while the owner is still held here, because the pointer is given up before
        // the click.
        const QPoint buttonCentre = owner->button->mapTo(window, owner->button->rect().center());
        // With both local pointers gone, the popover holds itself and its content. Closing it from
        // the clicked signal could then destroy the button that is still emitting, which is why
        // the release has to wait.
        popover.reset();
        owner.reset();
        clickAt(window, buttonCentre);
        QTRY_VERIFY(weakPopover.expired());
        QTRY_VERIFY(weakOwner.expired());
    }

    // An alert raised from inside the popover opens over it, ignores clicks outside itself, and
    // leaves the popover open when it is answered.
    void alertFromInsideDoesNotCloseThePopover()
    {
        auto owner = std::make_shared<ContentOwner>();
        auto popover = Popover::create();
        int closed = 0;
        popover->setDidCloseHandler([&] { ++closed; });
        popover->setContentView(owner->view, owner);
        popover->show(QRect(600, 0, 24, 24));
        QWidget *window = popover->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // Both lambdas below write these by reference. The step records its findings instead of
        // checking them on the spot, because a failed check would leave the step before Cancel is
        // pressed and the alert would stay open.
        int answer = 0;
        bool popoverShownDuringAlert = false;
        bool alertOnTop = false;
        bool alertOverPopover = false;
        bool stillOpenAfterOutsideClicks = false;
        // runModal blocks inside the button's clicked signal until the alert is answered, so the
        // rest of the conversation has to come from the timer.
        QObject::connect(owner->button, &QPushButton::clicked, [&] {
            platform::Alert alert;
            alert.setMessageText(QStringLiteral("Remove it?"));
            alert.addButtonWithTitle(QStringLiteral("Remove"));
            alert.addButtonWithTitle(QStringLiteral("Cancel"));
            answer = alert.runModal();
        });

        // The alert's box, wherever it is (found also when it wrongly opened as a plain modal window).
        auto alertBox = [] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activePopupWidget()))
                return box;
            return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        };
        // Must be set up before the button is clicked below, as that click leads into runModal and
        // nothing after it runs until the box is answered.
        whenReady([&] { return alertBox() && alertBox()->isVisible(); }, [&] {
            QMessageBox *box = alertBox();
            if (!box)
                return;
            alertOnTop = QApplication::activePopupWidget() == box;
            popoverShownDuringAlert = popover->isShown();
            alertOverPopover = box->frameGeometry().intersects(window->frameGeometry()) &&
                               QGuiApplication::primaryScreen()->geometry().contains(box->frameGeometry());
            // Presses outside the alert: on the popover beside it, and far away.
            clickAt(window, QPoint(5, window->height() - 5));
            clickAt(box, QPoint(-300, -300));
            QTest::qWait(30);
            stillOpenAfterOutsideClicks = box->isVisible() && popover->isShown();
            QList<QPushButton *> buttons;
            // The button is looked up by its text, since the order in which the box lists its
            // buttons need not be the order in which they were added.
            for (QAbstractButton *b : box->buttons())
                buttons << qobject_cast<QPushButton *>(b);
            QPushButton *cancel = nullptr;
            for (QPushButton *b : buttons)
                if (b->text() == QStringLiteral("Cancel"))
                    cancel = b;
            if (cancel)
                clickAt(box, cancel->mapTo(box, cancel->rect().center()));
        });
        clickAt(window, owner->button->mapTo(window, owner->button->rect().center()));

        // Cancel was added second, so pressing it returns SecondButtonReturn. Before that, answer
        // is 0.
        QTRY_COMPARE(answer, platform::Alert::SecondButtonReturn);
        QVERIFY(alertOnTop);
        QVERIFY(popoverShownDuringAlert);
        QVERIFY(alertOverPopover);
        QVERIFY(stillOpenAfterOutsideClicks);
        QTest::qWait(30);
        QVERIFY2(popover->isShown(), "the popover stays open under an answered alert");
        // Once the box has gone, the popover must be the active popup again, otherwise it would
        // miss the outside press that follows.
        QCOMPARE(QApplication::activePopupWidget(), window);
        QCOMPARE(closed, 0);

        // And it is still transient afterwards.
        clickAt(window, QPoint(-40, -40));
        QVERIFY(!popover->isShown());
        QCOMPARE(closed, 1);
    }
};

int main(int argc, char **argv)
{
    // Has to run before QApplication is constructed, because the platform plugin is loaded and its
    // screens are created in that constructor.
    uitest::configureOffscreenScreens({PrimaryScreen, SecondScreen});
    QApplication app(argc, argv);
    TestPopover test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_popover.moc"
