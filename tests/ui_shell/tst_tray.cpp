// The status item in a real tray (Xvfb with trayer, from scripts/testenv.sh), clicked with xdotool,
// and the popover and an alert under it.
#include "platform/ui/Alert.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/Popover.h"
#include "platform/ui/StatusItem.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtTest>

using platform::Popover;
using platform::StatusItem;

namespace {

// Moves the pointer to a point of the screen and clicks the left button there.
bool xclick(const QPoint &global)
{
    // Waits for xdotool to end and is true for exit code 0; a program that cannot be started gives
    // a negative value and so false. The click itself reaches this process later through the event
    // loop, so callers have to wait for its effect.
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

void whenReady(std::function<bool()> ready, std::function<void()> step)
{
    auto *timer = new QTimer(qApp);
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        // The step also runs when ten seconds pass without the condition, so it must cope with a
        // missing box.
        if (!ready() && clock->elapsed() < 10000)
            return;
        // The timer stops before the step, because the step below waits in the event loop, where
        // another tick would run it again with a deleted clock.
        timer->stop();
        timer->deleteLater();
        delete clock;
        step();
    });
    timer->start(20);
}

struct Content {
    QPointer<QWidget> view;
    QPushButton *button = nullptr;
    Content()
    {
        view = new QWidget;
        view->resize(360, 260);
        button = new QPushButton(QStringLiteral("Remove"), view);
        button->setGeometry(20, 20, 140, 32);
    }
    // The view may already have been deleted through a parent; the guarded pointer is then null
    // and the delete does nothing.
    ~Content() { delete view; }
};

} // namespace

// The tests build on one another and rely on QtTest running them in the order of declaration: the
// click test opens the popover, the alert test uses it, and the next one closes it.
class TestTray : public QObject {
    Q_OBJECT
    std::unique_ptr<StatusItem> m_item;
    int m_clicks = 0;
    // Held weakly so that the fixture does not keep the popover or its content alive. A shown
    // popover keeps itself, and the last test reads its closing from these pointers expiring.
    std::weak_ptr<Popover> m_popover;
    std::weak_ptr<Content> m_content;

    // What a click of the item does here: a fresh popover under it.
    void openPopover(StatusItem &item)
    {
        auto content = std::make_shared<Content>();
        auto popover = Popover::create();
        popover->setContentView(content->view, content);
        // Both shared pointers end with this function. From then on the popover lives because it
        // is shown, and the content because the popover holds it.
        popover->show(item);
        m_popover = popover;
        m_content = content;
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips every test of the class, so on a machine without the
        // display or the two programs nothing is reported as failed.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (run inside scripts/testenv.sh)");
        if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("needs trayer and xdotool");
        platform::Alert::setResponder({});
        QTRY_VERIFY2_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), "the tray host is running", 15000);

        m_item = std::make_unique<StatusItem>(StatusItem::VariableLength);
        m_item->setTrayCheckInterval(200);
        m_item->setImage(platform::ImageLoader::iconNamed(QStringLiteral("icon")), true);
        m_item->setToolTip(QStringLiteral("Quorvane"));
        m_item->setAction([this](StatusItem &item) {
            ++m_clicks;
            openPopover(item);
        });
        QTRY_COMPARE_WITH_TIMEOUT(m_item->form(), StatusItem::Form::Tray, 10000);
        // The tray lays the icon out in steps: wait until it sits in its place at the top right.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // The result of the wait is not checked here. If the icon never settles, the first test
        // fails on its position and prints the geometry.
        QTest::qWaitFor([&] {
            const QRect g = m_item->geometry();
            return !g.isEmpty() && screen.contains(g) && g.top() < 40 && g.center().x() > screen.center().x();
        }, 10000);
    }

    // Pixels of the item's place on the screen that have the palette's text colour.
    int textColouredPixels(const QImage &shot, const QRect &g)
    {
        // This helper stands among the private slots, but QtTest does not run it as a test because
        // it takes parameters. The rectangle must lie inside the image, and screen and image
        // coordinates have to agree, which holds for a primary screen at the origin without
        // scaling.
        const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
        int matching = 0;
        for (int y = g.top(); y <= g.bottom(); ++y)
            for (int x = g.left(); x <= g.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // Each channel may differ by up to 15, so slightly blended pixels still count
                // while the panel's own colour does not, provided it is far enough from the text
                // colour.
                if (qAbs(c.red() - text.red()) < 16 && qAbs(c.green() - text.green()) < 16 && qAbs(c.blue() - text.blue()) < 16)
                    ++matching;
            }
        return matching;
    }

    void iconSitsInTheTrayAtTheTopRight()
    {
        const QRect g = m_item->geometry();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QVERIFY2(screen.contains(g), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())));
        QVERIFY(g.top() < 40);
        QVERIFY(g.center().x() > screen.center().x());
        QVERIFY(!m_item->buttonWindow());

        // The template is drawn: some pixels of the icon's place have the palette's text colour, once the
        // tray has laid the icon out and it has painted.
        QImage shot;
        int matching = 0;
        QTest::qWaitFor([&] {
            shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            // Asks for the geometry anew on each attempt, because the tray may still be moving the
            // icon between two screenshots.
            matching = textColouredPixels(shot, m_item->geometry());
            return matching > 20;
        }, 10000);
        const QString path = QDir(qEnvironmentVariable("QV_BINARY_DIR", QDir::tempPath())).filePath(QStringLiteral("tst_ui_tray.png"));
        // Saved before the checks, so that a failed run leaves a picture of what was on the
        // screen. Its path is part of the failure message.
        shot.save(path);
        QCOMPARE(m_item->geometry(), g);
        QVERIFY2(matching > 20, qPrintable(QStringLiteral("%1 pixels of the text colour; screenshot %2").arg(matching).arg(path)));
    }

    void clickOpensThePopoverUnderTheItem()
    {
        const QRect g = m_item->geometry();
        QVERIFY(xclick(g.center()));
        // Counts from the start of the run, so this must be the first click that the item
        // receives.
        QTRY_COMPARE_WITH_TIMEOUT(m_clicks, 1, 5000);
        QCOMPARE(m_item->anchorRect(), g);
        auto popover = m_popover.lock();
        QVERIFY(popover);
        QVERIFY(QTest::qWaitForWindowExposed(popover->window()));
        const QRect frame = popover->window()->frameGeometry();
        QVERIFY2(frame.top() > g.bottom(), "below the item");
        // Asks for the item's centre to lie between the popover's edges and not for exact
        // centring, as the popover is moved left when the item is close to the edge of the screen.
        QVERIFY(frame.left() <= g.center().x() && g.center().x() <= frame.right());
        QVERIFY(popover->screen()->availableGeometry().contains(frame));
    }

    void alertInsideThePopoverOnARealDisplay()
    {
        auto popover = m_popover.lock();
        QVERIFY(popover && popover->isShown());
        auto content = m_content.lock();
        QVERIFY(content);
        int answer = 0;
        bool stillOpen = false;
        bool overPopover = false;
        QObject::connect(content->button, &QPushButton::clicked, [&] {
            platform::Alert alert;
            alert.setMessageText(QStringLiteral("Remove the application?"));
            alert.addButtonWithTitle(QStringLiteral("Remove"));
            alert.addButtonWithTitle(QStringLiteral("Cancel"));
            answer = alert.runModal();
        });
        auto box = [] {
            if (auto *b = qobject_cast<QMessageBox *>(QApplication::activePopupWidget()))
                return b;
            return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        };
        // Set up before the button is clicked, since runModal then blocks the click's handler and
        // this timer goes on firing in the alert's own event loop.
        whenReady([&] { return box() && box()->isVisible(); }, [&] {
            QMessageBox *b = box();
            if (!b)
                return;
            overPopover = QApplication::activePopupWidget() == b && popover->isShown();
            // Gives the window system time to show the box and pass input to it. The next click
            // comes from a real pointer and would otherwise arrive before the alert is ready for
            // it.
            QTest::qWait(200);
            xclick(QPoint(100, 700)); // far outside both
            QTest::qWait(300);
            // Recorded instead of checked on the spot, because the step has to go on and press
            // Cancel, without which runModal would not return.
            stillOpen = b->isVisible() && popover->isShown();
            for (QAbstractButton *button : b->buttons())
                if (button->text() == QStringLiteral("Cancel"))
                    xclick(button->mapToGlobal(button->rect().center()));
        });
        const QPoint buttonCentre = content->button->mapToGlobal(content->button->rect().center());
        // The position has been taken, so the test gives up its share of the content and leaves
        // the popover to keep it alive during the alert.
        content.reset();
        QVERIFY(xclick(buttonCentre));
        // The click is delivered while this macro runs the event loop, so the alert opens, is
        // answered and returns inside this wait. Ten seconds cover the pauses in the step.
        QTRY_COMPARE_WITH_TIMEOUT(answer, platform::Alert::SecondButtonReturn, 10000);
        QVERIFY2(overPopover, "the alert opens over the open popover");
        QVERIFY2(stillOpen, "a click outside the alert changes nothing");
        QTest::qWait(200);
        QVERIFY2(popover->isShown(), "the popover stays open under the answered alert");
    }

    void clickOutsideClosesThePopover()
    {
        std::weak_ptr<Popover> weak = m_popover;
        QVERIFY(!weak.expired());
        QVERIFY(xclick(QPoint(100, 700)));
        // Expiry is stronger than being hidden: it shows that the popover took the outside click,
        // closed and let go of itself. The content follows and is checked next.
        QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 5000);
        QTRY_VERIFY(m_content.expired());
    }

    // Takes the item out of the tray while the application is still running. When initTestCase
    // skipped, the pointer is empty and the reset does nothing.
    void cleanupTestCase() { m_item.reset(); }
};

int main(int argc, char **argv)
{
    // Without a display the test has nothing to do: it skips.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform is chosen in this constructor, so the variable has to be set before it. With
    // the offscreen platform the name is not xcb, and initTestCase skips.
    QApplication app(argc, argv);
    TestTray test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray.moc"
