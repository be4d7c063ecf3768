// The cell "appCell" of the catalog list as its form builds it, the title colour of its flat button as drawn,
// and its picture loaded from a loopback server whose replies end out of order.
#include "PngFixture.h"
#include "Cells/QVApplicationCellView.h"
#include "LoopbackServer.h"

#include "platform/ui/Color.h"
#include "platform/ui/FlatButton.h"
#include "platform/ui/TableView.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const QColor kBlue = platform::colorWithRed(0.0, 122.0 / 255.0, 1.0, 1.0);

// The pixels of the image within the rectangle that are close to the colour: the strokes of text drawn in it.
int pixelsNear(const QImage &image, const QRect &area, const QColor &color)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - color.red()) <= 40 && std::abs(pixel.green() - color.green()) <= 40 &&
                std::abs(pixel.blue() - color.blue()) <= 40)
                ++count;
        }
    }
    return count;
}

// The colour the cell's picture shows; invalid for none.
QColor shownColour(const QVApplicationCellView &cell)
{
    const QPixmap pixmap = cell.imageView()->pixmap();
    return pixmap.isNull() ? QColor() : pixmap.toImage().pixelColor(8, 8);
}

// Pictures by path: "/slow/<colour>.png" answers after a while, "/fast/<colour>.png" at once, "/missing.png" 404
// after a while.
class PictureServer {
public:
    static constexpr int kSlowMs = 1200;

    PictureServer()
    {
        m_server.setHandler([](const nettest::CapturedRequest &request) {
            const QByteArray path = request.path();
            nettest::CannedReply reply;
            if (path == "/missing.png") {
                reply.status = 404;
                reply.delayMs = kSlowMs;
                return reply;
            }
            const QList<QByteArray> parts = path.split('/');
            if (parts.size() != 3 || !parts[2].endsWith(".png")) {
                reply.status = 404;
                return reply;
            }
            reply.headers = {{"Content-Type", "image/png"}};
            reply.body = qvtest::pngBytes(QSize(16, 16), QColor(QString::fromLatin1(parts[2].chopped(4))));
            reply.delayMs = parts[1] == "slow" ? kSlowMs : 0;
            return reply;
        });
    }
    // "slow/red", "fast/blue", "missing"; empty: no URL.
    QUrl url(const QString &name) const
    {
        return name.isEmpty() ? QUrl() : m_server.url(QLatin1Char('/') + name + QStringLiteral(".png"));
    }

private:
    nettest::LoopbackServer m_server;
};

class TableSource : public platform::TableViewDataSource, public platform::TableViewDelegate {
public:
    int numberOfRowsInTableView(platform::TableView &) override { return 3; }
    QWidget *viewForRow(platform::TableView &table, int) override
    {
        return table.makeViewWithIdentifier(QVApplicationCellView::identifier, this);
    }
};

} // namespace

class TestApplicationCell : public QObject {
    Q_OBJECT

private slots:
    void formOutlets();
    void titleColourDrawn_data();
    void titleColourDrawn();
    void resizeKeepsTheButtonRight();
    void textsReachTheButtonsTitle_data();
    void textsReachTheButtonsTitle();
    void keyboardFocusRing();
    void templateForTheTable();
    void pictureOfTheLatestRow_data();
    void pictureOfTheLatestRow();
    void reusedCellKeepsItsPictureUntilTheLoadEnds();
};

void TestApplicationCell::formOutlets()
{
    QVApplicationCellView cell;
    QCOMPARE(QVApplicationCellView::identifier, QStringLiteral("appCell"));
    QCOMPARE(platform::viewIdentifier(&cell), QStringLiteral("appCell"));
    QCOMPARE(cell.height(), QVApplicationCellView::kHeight);

    // Every outlet is the widget of that name in the form, a child of the cell.
    const std::pair<const char *, QWidget *> outlets[] = {
        {"textField", cell.textField()},         {"imageView", cell.imageView()},
        {"textCategory", cell.textCategory()},   {"buttonAction", cell.buttonAction()},
        {"progressIndicator", cell.progressIndicator()},
    };
    for (const auto &[name, widget] : outlets) {
        QVERIFY2(widget, name);
        QCOMPARE(widget->objectName(), QString::fromLatin1(name));
        QCOMPARE(cell.findChild<QWidget *>(QString::fromLatin1(name)), widget);
        QCOMPARE(widget->parentWidget(), &cell);
    }
    // The command button is one flat control, reached through both outlets.
    QVERIFY(cell.flatButton());
    QCOMPARE(static_cast<QPushButton *>(cell.flatButton()), cell.buttonAction());
    QVERIFY(cell.flatButton()->isFlat());

    // The name field of a two-line cell: 17 high, its bottom 29 up from the cell's bottom.
    const QRect name = cell.textField()->geometry();
    QCOMPARE(name.height(), 17);
    QCOMPARE(cell.height() - (name.top() + name.height()), 29);
    // The second line lies under it, beside the icon; the icon is on the left, the button on the right.
    QVERIFY(cell.textCategory()->geometry().top() >= name.bottom());
    QVERIFY(cell.imageView()->geometry().right() < name.left());
    QVERIFY(cell.buttonAction()->geometry().left() > name.right());
    QVERIFY(cell.buttonAction()->geometry().intersects(cell.progressIndicator()->geometry()));
    // The spinner is the catalog's spinner control, still and not drawn until the list starts it.
    QVERIFY(qobject_cast<platform::ProgressIndicator *>(cell.progressIndicator()));
    QVERIFY(!cell.progressIndicator()->isAnimating());
    QVERIFY(!cell.progressIndicator()->isDisplayedWhenStopped());
}

void TestApplicationCell::titleColourDrawn_data()
{
    QTest::addColumn<QColor>("color");
    QTest::addColumn<QColor>("other");
    QTest::newRow("blue") << kBlue << platform::redColor();
    QTest::newRow("red") << platform::redColor() << kBlue;
}

void TestApplicationCell::titleColourDrawn()
{
    QFETCH(QColor, color);
    QFETCH(QColor, other);
    QCOMPARE(kBlue, QColor(0, 122, 255));
    QCOMPARE(platform::redColor(), QColor(255, 0, 0));

    QWidget window;
    window.setAutoFillBackground(true);
    QPalette white = window.palette();
    white.setColor(QPalette::Window, Qt::white);
    window.setPalette(white);
    auto *cell = new QVApplicationCellView(&window);
    window.resize(cell->size());
    cell->buttonAction()->setText(QStringLiteral("INSTALL"));
    cell->flatButton()->setNormalTitleColor(other);
    cell->flatButton()->setNormalTitleColor(color);
    QCOMPARE(cell->flatButton()->normalTitleColor(), color);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QImage image = window.grab().toImage();
    const QRect button = cell->buttonAction()->geometry();
    QVERIFY2(pixelsNear(image, button, color) >= 10, "the title is not drawn in the colour set");
    QCOMPARE(pixelsNear(image, button, other), 0);
    // A flat button draws no bezel: everything else in its frame is the background.
    QCOMPARE(pixelsNear(image, QRect(button.left(), button.top(), button.width(), 2), Qt::white), button.width() * 2);
}

void TestApplicationCell::resizeKeepsTheButtonRight()
{
    QVApplicationCellView cell;
    const int nameTop = cell.textField()->geometry().top();
    cell.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cell));
    cell.resize(500, QVApplicationCellView::kHeight);
    QCOMPARE(cell.buttonAction()->geometry().right(), 500 - 10 - 1);
    QCOMPARE(cell.progressIndicator()->geometry().center().x(), cell.buttonAction()->geometry().center().x());
    QVERIFY(cell.textField()->geometry().right() < cell.buttonAction()->geometry().left());
    QVERIFY(cell.textField()->width() > 152);
    QCOMPARE(cell.textField()->geometry().top(), nameTop);
}

// The button is as wide as its title, at the right edge: the name and the second line take the room up to it,
// also when the title changes in a cell that shows.
void TestApplicationCell::textsReachTheButtonsTitle_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("title");
    QTest::newRow("install") << QString() << QStringLiteral("Install");
    QTest::newRow("uninstall after install") << QStringLiteral("Install") << QStringLiteral("Uninstall");
    QTest::newRow("install after a long title") << QStringLiteral("Installing now, please wait") << QStringLiteral("Install");
    QTest::newRow("no title") << QStringLiteral("Install") << QString();
}

void TestApplicationCell::textsReachTheButtonsTitle()
{
    QFETCH(QString, first);
    QFETCH(QString, title);
    QVApplicationCellView cell;
    cell.buttonAction()->setText(first);
    cell.resize(320, QVApplicationCellView::kHeight);
    cell.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cell));
    cell.buttonAction()->setText(title);

    QPushButton *button = cell.buttonAction();
    const int titleWidth = button->fontMetrics().horizontalAdvance(title);
    // Laid out on the next turn of the event loop, as the button asks for it.
    QVERIFY(QTest::qWaitFor([&] { return button->width() <= std::max(titleWidth + 24, 40); }, 5000));
    QCOMPARE(button->geometry().right(), 320 - 10 - 1);
    QVERIFY2(button->width() >= titleWidth, "the title fits its button");
    QVERIFY(button->width() <= 90);
    QCOMPARE(cell.progressIndicator()->geometry().center().x(), button->geometry().center().x());
    QVERIFY(button->geometry().contains(cell.progressIndicator()->geometry()));
    for (QLabel *text : {cell.textField(), cell.textCategory()}) {
        QVERIFY(text->geometry().right() < button->geometry().left());
        QCOMPARE(button->geometry().left() - text->geometry().right() - 1, 8);
    }
    // A description that the fixed width of 152 cut shows whole in a short title's cell.
    if (title == QLatin1String("Install")) {
        QString description = QStringLiteral("Wi-Fi");
        while (cell.textCategory()->fontMetrics().horizontalAdvance(description) <= 160)
            description += QStringLiteral(" network");
        cell.textCategory()->setText(description);
        QVERIFY(cell.textCategory()->fontMetrics().horizontalAdvance(description) <= cell.textCategory()->width());
    }
}

// Reached with the keyboard, the flat button draws its focus ring; a click gives it none.
void TestApplicationCell::keyboardFocusRing()
{
    const QColor ring = platform::FlatButton::focusRingColor(); // its contrast: tst_a11y_contrast

    QWidget window;
    window.setAutoFillBackground(true);
    QPalette white = window.palette();
    white.setColor(QPalette::Window, Qt::white);
    window.setPalette(white);
    auto *other = new QPushButton(QStringLiteral("other"), &window);
    auto *cell = new QVApplicationCellView(&window);
    cell->move(0, 30);
    window.resize(cell->width(), cell->height() + 30);
    cell->buttonAction()->setText(QStringLiteral("Install"));
    cell->flatButton()->setNormalTitleColor(platform::redColor());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    const auto edge = [&] {
        const QImage image = cell->grab().toImage();
        const QRect button = cell->buttonAction()->geometry();
        return pixelsNear(image, QRect(button.left(), button.top(), button.width(), 2), ring);
    };
    QCOMPARE(edge(), 0);
    cell->buttonAction()->setFocus(Qt::TabFocusReason);
    QVERIFY(cell->buttonAction()->hasFocus());
    QVERIFY2(edge() >= cell->buttonAction()->width() / 2, "the ring runs along the button's top edge");
    other->setFocus(Qt::TabFocusReason);
    QCOMPARE(edge(), 0);
    cell->buttonAction()->setFocus(Qt::MouseFocusReason);
    QCOMPARE(edge(), 0);
}

void TestApplicationCell::templateForTheTable()
{
    platform::TableView table;
    table.setRowHeight(QVApplicationCellView::kHeight);
    table.resize(320, 400);
    auto source = std::make_shared<TableSource>();
    QVApplicationCellView::registerTemplate(table);
    table.setDataSource(source);
    table.setDelegate(source);
    table.show();
    table.reloadData();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    for (int row = 0; row < 3; ++row) {
        auto *cell = qobject_cast<QVApplicationCellView *>(table.viewAtColumn(0, row, false));
        QVERIFY(cell);
        QCOMPARE(platform::viewIdentifier(cell), QStringLiteral("appCell"));
    }
}

// A cell filled for one row after another while the pictures of the earlier rows are still on their way ends
// with the picture of the row it shows last, whatever order the loads end in.
void TestApplicationCell::pictureOfTheLatestRow_data()
{
    QTest::addColumn<QStringList>("fills");  // picture URLs in fill order; "profile" sets a picture at hand
    QTest::addColumn<QColor>("shown");       // invalid: no picture
    QTest::addColumn<QString>("shownUrl");   // the URL whose picture remains; empty: none

    QTest::newRow("reused while the first loads") << QStringList{"slow/red", "fast/blue"} << QColor(Qt::blue)
                                                  << QStringLiteral("fast/blue");
    QTest::newRow("reused and back to the first row") << QStringList{"slow/red", "fast/blue", "fast/red"}
                                                      << QColor(Qt::red) << QStringLiteral("fast/red");
    QTest::newRow("the same picture again: the later load stays") << QStringList{"slow/red", "fast/red"}
                                                                  << QColor(Qt::red) << QStringLiteral("fast/red");
    QTest::newRow("a profile after an application") << QStringList{"slow/red", "profile"} << QColor(Qt::green)
                                                    << QString();
    QTest::newRow("a row without a picture") << QStringList{"slow/red", ""} << QColor() << QString();
    QTest::newRow("the row's own load fails") << QStringList{"fast/blue", "missing"} << QColor()
                                              << QStringLiteral("missing");
    QTest::newRow("a failed load of an earlier row") << QStringList{"missing", "fast/blue"} << QColor(Qt::blue)
                                                     << QStringLiteral("fast/blue");
}

void TestApplicationCell::pictureOfTheLatestRow()
{
    QFETCH(QStringList, fills);
    QFETCH(QColor, shown);
    QFETCH(QString, shownUrl);
    PictureServer server;
    QVApplicationCellView cell;
    for (const QString &fill : fills) {
        if (fill == QStringLiteral("profile")) {
            QImage green(16, 16, QImage::Format_RGB32);
            green.fill(Qt::green);
            cell.setImage(green);
        } else {
            cell.loadImage(server.url(fill));
        }
    }
    QVERIFY(QTest::qWaitFor([&] { return cell.pendingImageLoads() == 0; }, 30000));
    QCOMPARE(shownColour(cell), shown);
    QCOMPARE(cell.shownImageUrl(), server.url(shownUrl));
    QCOMPARE(cell.imageUrl(), fills.last() == QStringLiteral("profile") ? QUrl() : server.url(fills.last()));
}

// Until its own picture arrives, a reused cell shows the one it had.
void TestApplicationCell::reusedCellKeepsItsPictureUntilTheLoadEnds()
{
    PictureServer server;
    QVApplicationCellView cell;
    cell.loadImage(server.url(QStringLiteral("fast/blue")));
    QVERIFY(QTest::qWaitFor([&] { return cell.pendingImageLoads() == 0; }, 30000));
    QCOMPARE(shownColour(cell), QColor(Qt::blue));

    cell.loadImage(server.url(QStringLiteral("slow/red")));
    QCOMPARE(cell.imageUrl(), server.url(QStringLiteral("slow/red")));
    QCOMPARE(cell.shownImageUrl(), server.url(QStringLiteral("fast/blue")));
    QVERIFY(QTest::qWaitFor([&] { return cell.pendingImageLoads() == 0 || shownColour(cell) != QColor(Qt::blue); }, 30000));
    QCOMPARE(cell.pendingImageLoads(), 0); // blue until the load ended
    QCOMPARE(shownColour(cell), QColor(Qt::red));
    QCOMPARE(cell.shownImageUrl(), server.url(QStringLiteral("slow/red")));
}

QTEST_MAIN(TestApplicationCell)
#include "tst_applicationcell.moc"
