// Pictures of the catalog list pane with the demo catalog, one of whose applications is installed in the
// fixture Applications folder, of the rows in each look (installed, available, busy, a downloaded document),
// and of the details view of one application. Saved as <build dir>/screenshots/catalog-list.png,
// catalog-rows.png and catalog-details.png.

#include "CatalogTestEnvironment.h"

#include "API/Entities/QVJsonConversion.h"
#include "Controllers/QVMediaDetailsViewController.h"
#include "Cells/QVApplicationCellView.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Color.h"
#include "platform/ui/FlatButton.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QtTest>
#include <cstdio>
#include <set>

using namespace catalogtest;

namespace {

// Fails the calling test when the picture holds fewer than 20 distinct colours, so a view grabbed
// before it has painted leaves no misleading picture behind. The name is given without folder or
// extension; both are added here.
bool saveImage(const QImage &image, const QString &name)
{
    std::set<QRgb> colours;
    // Reads every third pixel in both directions, about a ninth of them: a 300x300 picture costs
    // 100 x 100 = 10,000 lookups.
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    }
    if (colours.size() < 20)
        return false; // nearly blank
    // With QV_BINARY_DIR unset the pictures land under the current directory. mkpath also succeeds
    // when the folder already exists, and a folder that cannot be made shows up as a failed save
    // below.
    const QString dir = qEnvironmentVariable("QV_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!image.save(path, "PNG"))
        return false;
    std::printf("screenshot: %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
    // Standard output is buffered when it goes to a pipe; the flush puts the path in the log even
    // if a later test crashes.
    std::fflush(stdout);
    return true;
}

bool save(QWidget *widget, const QString &name)
{
    return saveImage(widget->grab().toImage(), name);
}

// The icon URL of the row's own item.
QUrl ownIconUrl(QVContainerViewController &pane, int row)
{
    // Empty for a row that has no item, which then yields an empty URL.
    const std::optional<QVCatalogItem> item = pane.itemAtRow(row);
    if (!item)
        return {};
    // The item is a variant of record pointers. Applications keep their icon as a JSON value that
    // needs converting, documents already give a URL. Other records yield an empty URL, which
    // iconsShown can't accept because it rejects an empty shown URL first.
    return std::visit(
        [](const auto &record) {
            using Record = std::decay_t<decltype(*record)>;
            if constexpr (std::is_same_v<Record, QVApp>)
                return QVJson::urlValue(record->applicationIconPath());
            else if constexpr (std::is_same_v<Record, QVDocument>)
                return record->icon();
            else
                return QUrl();
        },
        *item);
}

// Every filled cell of the table shows the icon of its own row (icons arrive from the background, in any order).
bool iconsShown(QVContainerViewController &pane)
{
    // Lets icon deliveries that are already queued reach their cells before the cells are checked.
    QCoreApplication::processEvents();
    for (int row : pane.tableView->rowsWithViews()) {
        auto *cell = qobject_cast<QVApplicationCellView *>(pane.tableView->viewAtColumn(0, row, false));
        if (!cell || cell->imageView()->pixmap().isNull() || cell->shownImageUrl().isEmpty() ||
            cell->shownImageUrl() != ownIconUrl(pane, row))
            return false;
    }
    // With no filled rows the loop checks nothing, so an empty table must count as not ready;
    // otherwise the wait would end before the first cell appears.
    return !pane.tableView->rowsWithViews().empty();
}

// Searches only the rows that rowsWithViews reports, by the exact text shown. The result is
// nullptr for a name not among them, so callers check it before use.
QVApplicationCellView *cellOf(QVContainerViewController &pane, const QString &name)
{
    for (int row : pane.tableView->rowsWithViews()) {
        auto *cell = qobject_cast<QVApplicationCellView *>(pane.tableView->viewAtColumn(0, row, false));
        if (cell && cell->textField()->text() == name)
            return cell;
    }
    return nullptr;
}

} // namespace

// The picture tests share one root folder and one server, so fixtures written by one are still
// there for the next. Both list tests write the Typing Tutor bundle themselves, which lets each
// run alone.
class TestCatalogScreenshot : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    devserver::DevServer m_server;

private slots:
    void initTestCase()
    {
        platform::Timer::setManualClock(true); // no poll in the middle of a picture
        // The process id keeps test processes running side by side from sharing a service name.
        const QString service = QStringLiteral("com.quorvane.test.catalogshot.%1").arg(QCoreApplication::applicationPid());
        // An empty string means success. A failed check in initTestCase makes Qt Test skip the
        // picture tests altogether.
        const QString error = setUpProcess(m_root, m_server, service);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(signIn(m_server), "no unlocked keyring: run inside scripts/testenv.sh");
    }

    void paneWithDemoCatalog()
    {
        // Written before the pane is embedded, so the bundle is there whenever the pane looks for
        // installed applications.
        QVERIFY(writeBundle(m_root, QStringLiteral("Typing Tutor.app"), QStringLiteral("com.quorvane.demo.typing"),
                            QStringLiteral("Typing Tutor")));
        auto host = std::make_shared<SceneHost>();
        auto pane = host->embed();
        host->view()->resize(kContentSize);
        host->view()->show();
        QVERIFY(QTest::qWaitFor([&] { return pane->indicatorBox->isHidden() && !pane->tableView->isHidden(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return pane->tableView->numberOfRows() == 5; }, 5000));
        bool installed = false;
        // Status 2 is installed. Without this check the picture could be saved with the fixture
        // bundle unmatched and still look plausible.
        for (const auto &app : pane->allowedApps())
            installed = installed || app->status() == 2;
        QVERIFY(installed);
        QVERIFY(save(host->view(), QStringLiteral("catalog-list")));
        host->view()->close();
    }

    // The applications (one installed, one busy, the others available) over the documents, one of which is
    // downloaded, in one picture.
    void rowsInEachLook()
    {
        QVERIFY(writeBundle(m_root, QStringLiteral("Typing Tutor.app"), QStringLiteral("com.quorvane.demo.typing"),
                            QStringLiteral("Typing Tutor")));
        const QString documents = m_root.path() + QStringLiteral("/home/Documents");
        QVERIFY(QDir().mkpath(documents));
        // An empty file is enough to count as downloaded. Its name has underscores where the row's
        // text has spaces: Year_Plan_2024.pdf belongs to the row "Year Plan 2024".
        QFile downloaded(documents + QStringLiteral("/Year_Plan_2024.pdf"));
        QVERIFY(downloaded.open(QIODevice::WriteOnly));
        downloaded.close();

        auto host = std::make_shared<SceneHost>();
        auto pane = host->embed();
        host->view()->resize(kContentSize);
        host->view()->show();
        QVERIFY(QTest::qWaitFor([&] { return pane->indicatorBox->isHidden() && !pane->tableView->isHidden(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return pane->tableView->numberOfRows() == 5; }, 5000));
        for (const auto &app : pane->allowedApps()) {
            // Status 4 is the busy look. It is set by hand on the record the table uses, so
            // reloadData must follow for the cells to show it.
            if (app->bundleName().toString() == QStringLiteral("World Atlas"))
                app->setStatus(4);
        }
        pane->tableView->reloadData();
        QVERIFY(QTest::qWaitFor([&] { return iconsShown(*pane); }, 10000));
        QVApplicationCellView *installed = cellOf(*pane, QStringLiteral("Typing Tutor"));
        QVApplicationCellView *busy = cellOf(*pane, QStringLiteral("World Atlas"));
        QVApplicationCellView *available = cellOf(*pane, QStringLiteral("Calculator Pro"));
        // Must come before the pointers are used: a name that was not found is nullptr, and the
        // failed check leaves the function.
        QVERIFY(installed && busy && available);
        QCOMPARE(installed->flatButton()->normalTitleColor(), platform::redColor());
        QCOMPARE(available->flatButton()->normalTitleColor(), platform::colorWithRed(0.0, 122.0 / 255.0, 1.0, 1.0));
        QVERIFY(busy->progressIndicator()->isAnimating() && busy->buttonAction()->isHidden());
        // Grabbed before the switch, because the same table shows the documents afterwards.
        const QImage apps = host->view()->grab().toImage();

        pane->switchItem(QVContainerViewController::SegmentDocuments);
        // A hidden indicator alone could be the state before the load starts, so documents and
        // rows are required as well.
        QVERIFY(QTest::qWaitFor([&] {
            QCoreApplication::processEvents();
            return pane->indicatorBox->isHidden() && !pane->allowedDocuments().isEmpty() && pane->tableView->numberOfRows() > 0;
        }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return iconsShown(*pane); }, 10000));
        QVApplicationCellView *document = cellOf(*pane, QStringLiteral("Year Plan 2024"));
        QVERIFY(document);
        QCOMPARE(document->buttonAction()->text(), platform::localized(QStringLiteral("status.uninstall")));
        const QImage files = host->view()->grab().toImage();

        // Sized in device pixels, the unit of the two grabbed images.
        QImage both(apps.width(), apps.height() + files.height(), QImage::Format_ARGB32);
        // Set before the painter is created, so that it works in logical units. At ratio 2 a first
        // image 600 pixels high ends at y = 300, hence the division where the second one is drawn.
        both.setDevicePixelRatio(apps.devicePixelRatio());
        // A new QImage holds undefined pixels until it is filled.
        both.fill(Qt::white);
        QPainter painter(&both);
        painter.drawImage(QPoint(0, 0), apps);
        painter.drawImage(QPoint(0, int(apps.height() / apps.devicePixelRatio())), files);
        painter.end();
        QVERIFY(saveImage(both, QStringLiteral("catalog-rows")));
        host->view()->close();
    }

    void detailsOfOneApplication()
    {
        QJsonObject item{{QStringLiteral("bundle"), QStringLiteral("com.quorvane.demo.calculator")},
                         {QStringLiteral("media"),
                          QJsonObject{{QStringLiteral("id"), 42},
                                      {QStringLiteral("name"), QStringLiteral("Calculator Pro")},
                                      {QStringLiteral("version"), QStringLiteral("2.1.0")},
                                      {QStringLiteral("description"), QStringLiteral("A scientific calculator with a paper tape.")},
                                      {QStringLiteral("icon"), m_server.fileUrl(QStringLiteral("icons/calculator.png")).toString()}}}};
        auto details = platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
                           ->instantiateControllerWithIdentifier<QVMediaDetailsViewController>(
                               QVMediaDetailsViewController::sceneIdentifier);
        // The media has to be set before the first call of view(), which fills the labels once
        // from what is there.
        details->setMedia(QVApp::initWithCustomDictionary(item));
        details->view()->resize(kContentSize);
        details->view()->show();
        QVERIFY(!details->mediaIcon->pixmap().isNull());
        QVERIFY(save(details->view(), QStringLiteral("catalog-details")));
        details->view()->close();
    }
};

// The scenes are made of widgets, so the test needs the full QApplication that this macro creates.
QTEST_MAIN(TestCatalogScreenshot)
#include "tst_catalog_screenshot.moc"
