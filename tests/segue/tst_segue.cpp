// The in-view segue and its animator on the offscreen platform: where the presented view lies over the
// presenting one, what shows of it, the fades in both directions and when the view is taken away.
#include "CustomSegues/QVCustomAnimation.h"
#include "CustomSegues/QVNoWindowSegue.h"

#include "platform/ui/Popover.h"
#include "platform/ui/Storyboard.h"
#include "platform/ui/ViewController.h"

#include <QApplication>
#include <QAnimationDriver>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

using platform::SegueKind;
using platform::ViewController;

namespace {

const QColor kHostColour(200, 30, 30);

// The presenting side: a coloured view of a given size, like the popover's main view.
class HostController : public ViewController {
public:
    static inline QSize nextSize = QSize(560, 480);
    void loadView() override
    {
        auto *view = new QWidget;
        QPalette palette = view->palette();
        palette.setColor(QPalette::Window, kHostColour);
        view->setPalette(palette);
        view->setAutoFillBackground(true);
        view->resize(nextSize);
        setView(view);
    }
};

// The presented side: a plain view, as a form gives it before the animator has touched it.
class DetailController : public ViewController {
public:
    static inline int alive = 0;
    DetailController() { ++alive; }
    ~DetailController() override { --alive; }
};

// An animation clock that stands still until the test steps it.
class SteppedAnimationClock : public QAnimationDriver {
public:
    SteppedAnimationClock() { install(); }
    ~SteppedAnimationClock() override { uninstall(); }
    qint64 elapsed() const override { return m_elapsed; }
    void step(qint64 ms)
    {
        // Animations start their timers on later turns of the queue, and take the first tick after that
        // as their start: two turns and ticks at the present time first, then the step.
        for (int i = 0; i < 2; ++i) {
            QCoreApplication::processEvents();
            advance();
        }
        m_elapsed += ms;
        advance();
    }

private:
    qint64 m_elapsed = 0;
};

} // namespace

QV_STORYBOARD_SCENE("SegueFixture", "host", HostController);
QV_STORYBOARD_SCENE("SegueFixture", "detail", DetailController);
QV_STORYBOARD_SEGUE("SegueFixture", {"open-detail", "host", "detail", SegueKind::Custom, "QVNoWindowSegue"});

class TestSegue : public QObject {
    Q_OBJECT

    std::shared_ptr<HostController> m_host;
    std::shared_ptr<platform::Popover> m_popover;

    // A host shown as a window of its own, with the detail presented through the segue.
    std::shared_ptr<ViewController> present(const QSize &hostSize = QSize(560, 480))
    {
        HostController::nextSize = hostSize;
        m_host = platform::Storyboard::storyboardWithName(QStringLiteral("SegueFixture"))
                     ->instantiateControllerWithIdentifier<HostController>(QStringLiteral("host"));
        m_host->view()->show();
        if (!QTest::qWaitForWindowExposed(m_host->view()))
            return {};
        m_host->performSegueWithIdentifier(QStringLiteral("open-detail"));
        const auto presented = m_host->presentedViewControllers();
        return presented.size() == 1 ? presented.front() : nullptr;
    }

    static QPropertyAnimation *fade(const std::shared_ptr<ViewController> &controller)
    {
        return QVCustomAnimation::runningFade(controller->view());
    }

    // Moves the running fade of a view to a time (the end finishes it, as the clock would).
    static void fadeTo(const std::shared_ptr<ViewController> &controller, int ms)
    {
        QPropertyAnimation *running = fade(controller);
        QVERIFY(running);
        running->setCurrentTime(ms);
    }

    static double alpha(const std::shared_ptr<ViewController> &controller)
    {
        return QVCustomAnimation::alphaValue(controller->view());
    }

private slots:
    void cleanup()
    {
        if (m_popover)
            m_popover->close();
        m_popover.reset();
        if (m_host && m_host->isViewLoaded())
            m_host->view()->hide();
        m_host.reset();
        QTRY_COMPARE(DetailController::alive, 0);
    }

    void segueClassIsRegistered()
    {
        QVERIFY(platform::Segue::hasClass(QStringLiteral("QVNoWindowSegue")));
        auto segue = platform::Segue::makeSegue(QStringLiteral("QVNoWindowSegue"), QStringLiteral("x"), nullptr, nullptr);
        QVERIFY(std::dynamic_pointer_cast<QVNoWindowSegue>(segue));
    }

    // The presented view starts 65 points from the left and 89 below the top of the presenting view, has
    // its size, and is clipped by it: only the content area to the right of the tab column and below the
    // top bar shows it.
    void presentedViewLiesOverTheContentArea_data()
    {
        QTest::addColumn<QSize>("hostSize");
        QTest::newRow("popover size") << QSize(560, 480);
        QTest::newRow("small") << QSize(200, 150);
    }
    void presentedViewLiesOverTheContentArea()
    {
        QFETCH(QSize, hostSize);
        auto detail = present(hostSize);
        QVERIFY(detail);
        QWidget *view = detail->view();
        QWidget *host = m_host->view();
        QCOMPARE(view->parentWidget(), host);
        QCOMPARE(host->children().last(), view); // over everything else
        QVERIFY(view->isVisible());
        QCOMPARE(view->geometry(), QRect(QPoint(65, 89), hostSize));
        QCOMPARE(platform::unflippedFrame(view), QRect(QPoint(65, -89), hostSize));
        QCOMPARE(view->visibleRegion().boundingRect(), QRect(0, 0, hostSize.width() - 65, hostSize.height() - 89));

        fadeTo(detail, QVCustomAnimation::kFadeDurationMs);
        QTRY_VERIFY(!view->graphicsEffect());
        const QImage shot = host->grab().toImage();
        const int w = hostSize.width(), h = hostSize.height();
        const auto at = [&](int x, int y) { return shot.pixelColor(x * shot.width() / w, y * shot.height() / h); };
        QCOMPARE(at(64, h - 1), kHostColour);         // the tab column
        QCOMPARE(at(w - 1, 88), kHostColour);         // the top bar
        QCOMPARE(at(65, 89), QColor(Qt::white));      // the presented view, on white
        QCOMPARE(at(w - 1, h - 1), QColor(Qt::white)); // it runs to the edges and is cut there
    }

    // In the popover the offsets count from the popover's content view, not from the window around it.
    void insideThePopoverTheOffsetsCountFromTheContentView()
    {
        HostController::nextSize = QSize(560, 480);
        auto host = platform::Storyboard::storyboardWithName(QStringLiteral("SegueFixture"))
                        ->instantiateControllerWithIdentifier<HostController>(QStringLiteral("host"));
        m_popover = platform::Popover::create();
        const auto &popover = m_popover;
        popover->setContentView(host->view(), host);
        popover->show(QRect(900, 0, 24, 24));
        QVERIFY(popover->isShown());
        QVERIFY(QTest::qWaitForWindowExposed(popover->window()));
        QCOMPARE(host->view()->size(), QSize(560, 480));

        host->performSegueWithIdentifier(QStringLiteral("open-detail"));
        QCOMPARE(host->presentedViewControllers().size(), size_t(1));
        QWidget *view = host->presentedViewControllers().front()->view();
        QCOMPARE(view->parentWidget(), host->view());
        QCOMPARE(view->geometry(), QRect(65, 89, 560, 480));
        QCOMPARE(view->mapTo(popover->window(), QPoint(0, 0)), host->view()->mapTo(popover->window(), QPoint(65, 89)));

        host.reset(); // the popover owns it now; cleanup closes it
    }

    // A presented view with a layout keeps its controls in the part that shows, also when presented again.
    void layoutStaysInTheVisiblePart()
    {
        auto host = std::make_shared<HostController>();
        host->view()->resize(400, 520);
        auto detail = std::make_shared<ViewController>();
        auto *button = new QPushButton(QStringLiteral("Refresh"));
        auto *layout = new QVBoxLayout(detail->view());
        layout->setContentsMargins(4, 6, 8, 10);
        layout->addWidget(button, 0, Qt::AlignRight | Qt::AlignBottom);
        for (int round = 0; round < 2; ++round) {
            host->presentViewController(detail, std::make_shared<QVCustomAnimation>());
            QCOMPARE(detail->view()->geometry(), QRect(65, 89, 400, 520));
            layout->activate();
            const QRect shown = QRect(button->mapTo(host->view(), QPoint(0, 0)), button->size());
            QVERIFY2(host->view()->rect().contains(shown), qPrintable(QStringLiteral("round %1").arg(round)));
            QCOMPARE(shown.right(), 400 - 1 - 8);
            QCOMPARE(shown.bottom(), 520 - 1 - 10);
            host->dismissViewController(detail);
            QVERIFY(QTest::qWaitFor([&] { return host->presentedViewControllers().empty(); }, 5000));
        }
    }

    // Added invisible, then 0.5 s to full alpha.
    void fadeIn()
    {
        auto detail = present();
        QVERIFY(detail);
        QCOMPARE(alpha(detail), 0.0);
        QPropertyAnimation *running = fade(detail);
        QVERIFY(running);
        QCOMPARE(running->duration(), 500);
        QCOMPARE(running->propertyName(), QByteArray("opacity"));
        QCOMPARE(running->startValue().toDouble(), 0.0);
        QCOMPARE(running->endValue().toDouble(), 1.0);
        fadeTo(detail, 250);
        QVERIFY(qAbs(alpha(detail) - 0.5) < 0.01);
        fadeTo(detail, 500);
        QVERIFY(!fade(detail));
        QCOMPARE(alpha(detail), 1.0);
        QVERIFY(detail->view()->isVisible());
        // Fully shown, the view carries no effect of ours.
        QTRY_VERIFY(!detail->view()->graphicsEffect());
        QCOMPARE(alpha(detail), 1.0);
    }

    // The fades run on the animation clock: in, then out and away, half a second each. The clock is
    // the test's own and moves only when the test steps it.
    void fadesRunOnTheAnimationClock()
    {
        SteppedAnimationClock clock;
        // While no animation runs, Qt's animation timer reads the wall clock and takes the driver's
        // time only from when the driver starts: keep the driver running, so the fades see the
        // stepped time alone.
        QVariantAnimation keepDriverRunning;
        keepDriverRunning.setStartValue(0.0);
        keepDriverRunning.setEndValue(1.0);
        keepDriverRunning.setDuration(24 * 3600 * 1000);
        keepDriverRunning.start();
        clock.step(0);
        QVERIFY(clock.isRunning());
        auto detail = present();
        QVERIFY(detail);
        QVERIFY(fade(detail));
        clock.step(250);
        QVERIFY2(qAbs(alpha(detail) - 0.5) < 0.02, qPrintable(QString::number(alpha(detail))));
        clock.step(249);
        QVERIFY(fade(detail));
        QVERIFY(alpha(detail) < 1.0);
        clock.step(1);
        QVERIFY(!fade(detail));
        QCOMPARE(alpha(detail), 1.0);

        QWidget *view = detail->view();
        std::weak_ptr<ViewController> weak = detail;
        m_host->dismissViewController(detail);
        detail.reset();
        clock.step(250);
        QCOMPARE(view->parentWidget(), m_host->view()); // still there while it fades
        QVERIFY(view->isVisible());
        QVERIFY(!weak.expired());
        auto keep = weak.lock();
        QVERIFY2(qAbs(alpha(keep) - 0.5) < 0.02, qPrintable(QString::number(alpha(keep))));
        keep.reset();
        clock.step(249);
        QCOMPARE(view->parentWidget(), m_host->view());
        QVERIFY(!weak.expired());
        clock.step(1);
        QVERIFY(QTest::qWaitFor([&] { return weak.expired(); }, 5000));
    }

    // The dismissal fades out over 0.5 s; the view stays in the presenting view, and its controller alive,
    // until the fade has completed, and only then is taken out.
    void dismissalRemovesTheViewAfterTheFadeOut()
    {
        auto detail = present();
        QVERIFY(detail);
        fadeTo(detail, 500);
        QWidget *view = detail->view();
        QPointer<QWidget> guard(view);
        std::weak_ptr<ViewController> weak = detail;

        m_host->dismissViewController(detail);
        QVERIFY(m_host->presentedViewControllers().empty());
        QVERIFY(!detail->presentingViewController());
        detail.reset(); // the fade keeps it
        QVERIFY(!weak.expired());
        auto keep = weak.lock();
        QPropertyAnimation *running = fade(keep);
        keep.reset();
        QVERIFY(running);
        QCOMPARE(running->duration(), 500);
        QCOMPARE(running->endValue().toDouble(), 0.0);
        QCOMPARE(running->startValue().toDouble(), 1.0);

        running->setCurrentTime(499);
        QCOMPARE(view->parentWidget(), m_host->view());
        QVERIFY(view->isVisible());
        QVERIFY(!weak.expired());

        running->setCurrentTime(500);
        QVERIFY(guard);
        QVERIFY(!view->parentWidget());
        QVERIFY(!view->isVisible());
        QVERIFY(!m_host->view()->children().contains(view));
        // Then let go: the controller, and with it its view, are gone.
        QTRY_VERIFY(weak.expired());
        QVERIFY(!guard);
    }

    // Dismissed while it is still fading in: the fade-out starts from where the fade-in got to.
    void dismissalWhileFadingIn()
    {
        auto detail = present();
        QVERIFY(detail);
        fadeTo(detail, 200);
        const double reached = alpha(detail);
        QVERIFY(reached > 0.35 && reached < 0.45);
        QPointer<QWidget> view(detail->view());
        m_host->dismissViewController(detail);
        QPropertyAnimation *running = fade(detail);
        QVERIFY(running);
        QCOMPARE(running->endValue().toDouble(), 0.0);
        QVERIFY(qAbs(running->startValue().toDouble() - reached) < 0.01);
        running->setCurrentTime(500);
        QVERIFY(!view->parentWidget());
        QCOMPARE(alpha(detail), 0.0);
    }

    // Presented again while fading out: the fade-out stops, and its end no longer takes the view away.
    void presentedAgainWhileFadingOut()
    {
        auto detail = present();
        QVERIFY(detail);
        fadeTo(detail, 500);
        m_host->dismissViewController(detail);
        fadeTo(detail, 100);
        m_host->presentViewController(detail, std::make_shared<QVCustomAnimation>());
        QPropertyAnimation *running = fade(detail);
        QVERIFY(running);
        QCOMPARE(running->endValue().toDouble(), 1.0);
        running->setCurrentTime(500);
        QTest::qWait(50);
        QCOMPARE(detail->view()->parentWidget(), m_host->view());
        QVERIFY(detail->view()->isVisible());
        QCOMPARE(alpha(detail), 1.0);
        QCOMPARE(m_host->presentedViewControllers().size(), size_t(1));
    }

    // The presenting controller goes (the popover closed) while the presented view fades out: the fade
    // ends on the detached view, and then the controller is let go.
    void presenterGoesWhileFadingOut()
    {
        auto detail = present();
        QVERIFY(detail);
        fadeTo(detail, 500);
        m_host->dismissViewController(detail);
        std::weak_ptr<ViewController> weak = detail;
        QPropertyAnimation *running = fade(detail);
        QVERIFY(running);
        QPointer<QPropertyAnimation> runningGuard(running);
        detail.reset();
        m_host.reset(); // deletes the presenting view
        QVERIFY(!weak.expired());
        QVERIFY(runningGuard);
        running->setCurrentTime(500);
        QTRY_VERIFY(weak.expired());
    }
};

QTEST_MAIN(TestSegue)
#include "tst_segue.moc"
