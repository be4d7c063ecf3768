// The status item without a tray (the offscreen platform has none): the button window in the
// top-right corner of the primary screen, clicks, template images and the appearance.
#include "OffscreenScreens.h"

#include "platform/ui/Appearance.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/StatusItem.h"

#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QtTest>

namespace {

// main configures the offscreen platform with both rectangles, and initTestCase checks that this
// one really became the primary screen.
const QRect PrimaryScreen(0, 0, 1280, 800);
const QRect SecondScreen(1280, -200, 1920, 1200);

// Every pixel that is not (nearly) transparent has the colour; returns the first that has not, or
// none. Edge pixels of little alpha lose their colour's precision in premultiplied form.
std::optional<QPoint> firstPixelNotOf(const QImage &image, const QColor &colour)
{
    // Converted to a format that is not premultiplied, so that a half-transparent pixel can be
    // compared by its plain colour.
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // At alpha 64 one step of a premultiplied channel is worth about 255 / 64, or 4
            // levels, so rounding can shift a colour by about 2, the tolerance used below. Fainter
            // pixels would be further off and are skipped.
            if (c.alpha() < 64)
                continue;
            if (qAbs(c.red() - colour.red()) > 2 || qAbs(c.green() - colour.green()) > 2 ||
                qAbs(c.blue() - colour.blue()) > 2)
                return QPoint(x, y);
        }
    }
    // An empty or wholly transparent image also ends here, so this result alone does not prove
    // that anything was drawn. The template test checks the alpha of single pixels as well.
    return std::nullopt;
}

QPalette paletteWith(const QColor &window, const QColor &text)
{
    // Starts from the palette in force and replaces two roles in all colour groups, so active,
    // inactive and disabled widgets get the same colours.
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    return p;
}

} // namespace

class TestStatusItem : public QObject {
    Q_OBJECT
    QPalette m_original;

private slots:
    void initTestCase()
    {
        // The whole class tests the fallback button, which depends on there being no tray. If one
        // of these checks fails, QtTest runs none of the tests.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QCOMPARE(QGuiApplication::screens().size(), 2);
        QCOMPARE(QGuiApplication::primaryScreen()->geometry(), PrimaryScreen);
        m_original = QApplication::palette();
    }

    // Runs after each test and data row, also after a failed one, so a palette set by one test
    // does not colour the next.
    void cleanup() { QApplication::setPalette(m_original); }

    void fallsBackToAnAlwaysOnTopButtonInThePrimaryScreensCorner()
    {
        platform::StatusItem item;
        item.setImage(platform::ImageLoader::iconNamed(QStringLiteral("icon")), true);
        QCOMPARE(item.form(), platform::StatusItem::Form::Button);
        QWidget *button = item.buttonWindow();
        QVERIFY(button);
        QVERIFY(QTest::qWaitForWindowExposed(button));
        QVERIFY(button->isWindow());
        const Qt::WindowFlags flags = button->windowFlags();
        QVERIFY(flags & Qt::WindowStaysOnTopHint);
        QVERIFY(flags & Qt::FramelessWindowHint);
        // The window type is a value spread over several bits, and Qt::Tool shares bits with other
        // types. It has to be masked out and compared as a whole, unlike the two hints above,
        // which are single bits.
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);

        const QRect frame = button->frameGeometry();
        const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY2(avail.contains(frame), "wholly on the primary screen");
        // Both right edges are inclusive, so the difference is the number of free pixels beside
        // the button. At most 8 are allowed here and above it, while the containment check rules
        // out negative values.
        QVERIFY(avail.right() - frame.right() <= 8);
        QVERIFY(frame.top() - avail.top() <= 8);
        QCOMPARE(item.geometry(), frame);
        // The rectangle under which a popover would open is the button's own frame when there is
        // no tray.
        QCOMPARE(item.anchorRect(), frame);
        QCOMPARE(item.screen(), QGuiApplication::primaryScreen());
    }

    void buttonClicksGoToTheAction()
    {
        platform::StatusItem item;
        int calls = 0;
        platform::StatusItem *sender = nullptr;
        item.setAction([&](platform::StatusItem &s) {
            ++calls;
            sender = &s;
        });
        // A click is reported in two ways, by the action and by this signal. The test counts both
        // to see that neither is missed or doubled.
        QSignalSpy clicked(&item, &platform::StatusItem::clicked);
        auto *button = qobject_cast<QToolButton *>(item.buttonWindow());
        QVERIFY(button);
        QVERIFY(QTest::qWaitForWindowExposed(button));
        QTest::mouseClick(button->windowHandle(), Qt::LeftButton, {}, button->rect().center());
        QTRY_COMPARE(calls, 1);
        QCOMPARE(sender, &item);
        QCOMPARE(clicked.count(), 1);
        // A right click is no click of the item.
        QTest::mouseClick(button->windowHandle(), Qt::RightButton, {}, button->rect().center());
        // Something that must not happen cannot be waited for, so the test allows 50 ms for a
        // wrong call to arrive before it compares the count.
        QTest::qWait(50);
        QCOMPARE(calls, 1);
    }

    void hiddenItemHidesItsButton()
    {
        platform::StatusItem item;
        // The button is already on the screen although no image has been set and setVisible has
        // not been called: a new item starts out visible.
        QVERIFY(QTest::qWaitForWindowExposed(item.buttonWindow()));
        item.setVisible(false);
        QVERIFY(!item.buttonWindow()->isVisible());
        item.setVisible(true);
        QVERIFY(item.buttonWindow()->isVisible());
    }

    void variableLengthFollowsTheImage_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<double>("length");
        QTest::addColumn<bool>("wider");
        QTest::newRow("square image") << "icon" << platform::StatusItem::VariableLength << false;
        QTest::newRow("wide image") << "wide" << platform::StatusItem::VariableLength << true;
        // With the square length even the wide image must not stretch the button, whereas the row
        // above lets the same image widen it.
        QTest::newRow("square length, wide image") << "wide" << platform::StatusItem::SquareLength << false;
    }

    void variableLengthFollowsTheImage()
    {
        QFETCH(QString, image);
        QFETCH(double, length);
        QFETCH(bool, wider);
        platform::StatusItem item(length);
        item.setImage(platform::ImageLoader::iconNamed(image), true);
        const QSize size = item.buttonWindow()->size();
        QCOMPARE(size.width() > size.height(), wider);
        // Still in the corner after growing.
        const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
        // The button stands at the right edge, so extra width has to go to the left. Growing to
        // the right would push it off the screen and fail here.
        QVERIFY(avail.contains(item.buttonWindow()->frameGeometry()));
    }

    void templateImageIsDrawnInThePanelsTextColour()
    {
        QApplication::setPalette(paletteWith(QColor(240, 240, 240), QColor(20, 30, 40)));
        platform::StatusItem item;
        const QIcon source = platform::ImageLoader::iconNamed(QStringLiteral("icon"));
        QVERIFY(!source.isNull());

        item.setImage(source, false);
        QImage plain = item.displayedIcon().pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
        // Passed as an ordinary image, the icon keeps its own red at this point in its opaque top
        // half. This shows that the new colour below comes from the template flag and not from the
        // file.
        QCOMPARE(plain.pixelColor(16, 4), QColor(255, 0, 0));

        item.setImage(source, true);
        QImage templ = item.displayedIcon().pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(templ.size(), QSize(32, 32));
        // The colour must match everywhere the image is visible, not just at sample points. The
        // alpha checks below then cover the shape, which this search ignores.
        const auto stray = firstPixelNotOf(templ, QColor(20, 30, 40));
        QVERIFY2(!stray, "every visible pixel has the text colour");
        // The shape is kept: opaque top half, half-transparent circle, transparent elsewhere.
        QCOMPARE(templ.pixelColor(16, 4).alpha(), 255);
        QVERIFY(qAbs(templ.pixelColor(16, 24).alpha() - 128) <= 3);
        QCOMPARE(templ.pixelColor(2, 30).alpha(), 0);
        // The button shows the drawn icon.
        auto *button = qobject_cast<QToolButton *>(item.buttonWindow());
        // Asks the button itself, at another size than before, so the recolouring has to hold for
        // 16 pixels as well as for 32.
        QVERIFY(!firstPixelNotOf(button->icon().pixmap(QSize(16, 16)).toImage(), QColor(20, 30, 40)));
    }

    void templateFollowsASwitchToDark()
    {
        QApplication::setPalette(paletteWith(QColor(240, 240, 240), QColor(0, 0, 0)));
        platform::Appearance *appearance = platform::Appearance::shared();
        QVERIFY(appearance);
        // The starting point has to be light, or the palette change below would be no switch and
        // the signal would never come.
        QVERIFY(!platform::Appearance::isDarkMode());
        QSignalSpy switched(appearance, &platform::Appearance::darkModeChanged);
        platform::StatusItem item;
        item.setImage(platform::ImageLoader::iconNamed(QStringLiteral("icon")), true);

        // The image is not set again after this. The item has to redraw its template by itself
        // when the application's palette changes.
        QApplication::setPalette(paletteWith(QColor(40, 40, 40), QColor(250, 250, 250)));
        QTRY_COMPARE(switched.count(), 1);
        QCOMPARE(switched.at(0).at(0).toBool(), true);
        QVERIFY(platform::Appearance::isDarkMode());
        QCOMPARE(platform::Appearance::current(), platform::Appearance::Name::Dark);
        // Read after the signal has arrived, when the icon must already be in the new text colour.
        const QImage img = item.displayedIcon().pixmap(QSize(24, 24)).toImage();
        QVERIFY(!firstPixelNotOf(img, QColor(250, 250, 250)));

        // A change of colours that stays dark is no switch.
        QApplication::setPalette(paletteWith(QColor(30, 30, 60), QColor(250, 250, 250)));
        // Gives a wrong second signal time to arrive. The window colour changes here from one dark
        // shade to another, so the count must stay at 1.
        QTest::qWait(20);
        QCOMPARE(switched.count(), 1);
    }

    void darkStyleFromTheWindowColour_data()
    {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<bool>("dark");
        QTest::newRow("white") << QColor(Qt::white) << false;
        QTest::newRow("usual light grey") << QColor(239, 239, 239) << false;
        // Together with the next row this fixes the limit: a grey of 128 is still light and 126 is
        // dark. The exact behaviour at 127 is left open.
        QTest::newRow("middle grey") << QColor(128, 128, 128) << false;
        QTest::newRow("just below middle") << QColor(126, 126, 126) << true;
        QTest::newRow("usual dark grey") << QColor(53, 53, 53) << true;
        QTest::newRow("black") << QColor(Qt::black) << true;
        QTest::newRow("dark blue") << QColor(20, 30, 90) << true;
    }

    void darkStyleFromTheWindowColour()
    {
        QFETCH(QColor, window);
        QFETCH(bool, dark);
        QCOMPARE(platform::Appearance::isDark(window), dark);
    }

    void lightPaletteIsLight()
    {
        const QPalette p = platform::Appearance::lightPalette();
        QVERIFY(!platform::Appearance::isDark(p));
        // A light window alone would not be enough, since light text on it could not be read, so
        // the text must be in the darkest quarter of the scale from 0 to 255.
        QVERIFY(p.color(QPalette::WindowText).lightness() < 64);
        QCOMPARE(p.color(QPalette::Base), QColor(Qt::white));
    }
};

int main(int argc, char **argv)
{
    uitest::configureOffscreenScreens({PrimaryScreen, SecondScreen});
    QApplication app(argc, argv);
    TestStatusItem test;
    // qExec returns the number of failed tests, which becomes the exit code, so zero means
    // success.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_statusitem.moc"
