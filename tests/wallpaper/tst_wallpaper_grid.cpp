// The wallpaper grid as the program makes it (storyboard "Main", scene "collectionView"), on the offscreen
// platform against the stand-in server: the list it fills from, the busy look of a clicked picture, the
// change through the setter and the program's osascript (recording what it is asked), the error alert
// (answered through the alert responder), changes one after another, and the account reset.

#include "WallpaperTestEnvironment.h"

#include "API/QVAPI.h"
#include "Cells/QVCollectionViewItem.h"
#include "Controllers/QVCollectionViewController.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/Log.h"
#include "platform/net/ResponseCache.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Storyboard.h"

#include <QApplication>
#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <atomic>
#include <cstdio>

using namespace wallpapertest;
using devserver::Fault;

namespace {

const QStringList kDemoNames{QStringLiteral("Dunes"), QStringLiteral("Lagoon"), QStringLiteral("Aurora"),
                             QStringLiteral("Meadow")};

struct ShownAlert {
    QString title;
    QString message;
    bool hasIcon = false;
    bool busyWhileShown = false;
};

} // namespace

class TestWallpaperGrid : public QObject {
    Q_OBJECT

    Environment m_env;
    std::shared_ptr<QVCollectionViewController> m_grid;
    std::vector<ShownAlert> m_alerts;
    std::shared_ptr<QVWallpaper> m_watched; // the record whose busy mark the responder notes
    std::atomic<qint64> m_clockOffset{0};     // seconds the response cache's clock is ahead

    std::shared_ptr<QVCollectionViewController> makeGrid()
    {
        auto grid = platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
                        ->instantiateControllerWithIdentifier<QVCollectionViewController>(
                            QVCollectionViewController::sceneIdentifier);
        QWidget *view = grid->view();
        view->resize(335, 411);
        view->show();
        return grid;
    }

    // A new grid with the demo list on screen and its pictures loaded.
    bool openGrid()
    {
        m_grid = makeGrid();
        if (!QTest::qWaitFor([&] { return m_grid->allowedWallpapers.size() == 4 && m_grid->progressIndicatorBox->isHidden(); },
                             30000))
            return false;
        return QTest::qWaitFor([&] {
            for (int i = 0; i < 4; ++i) {
                auto shown = item(i);
                if (!shown || shown->wallpaperImageView()->image().isNull())
                    return false;
            }
            return true;
        }, 30000);
    }

    std::shared_ptr<QVCollectionViewItem> item(int index) const
    {
        return std::dynamic_pointer_cast<QVCollectionViewItem>(m_grid->collectionView->itemAtIndexPath({0, index}));
    }

    bool looksBusy(int index) const
    {
        auto shown = item(index);
        return shown && shown->wallpaperImageView()->borderWidth() == 3.0 && shown->progressIndicator->isVisible() &&
               shown->progressIndicator->isAnimating();
    }

    bool looksIdle(int index) const
    {
        auto shown = item(index);
        return shown && shown->wallpaperImageView()->borderWidth() == 0.0 && shown->progressIndicator->isHidden() &&
               !shown->progressIndicator->isAnimating();
    }

    void click(int index)
    {
        const QRect frame = m_grid->collectionView->frameForItemAtIndexPath({0, index});
        QTest::mouseClick(m_grid->collectionView->viewport(), Qt::LeftButton, {}, frame.center());
    }

    int requestsTo(const QString &path) const
    {
        int count = 0;
        for (const devserver::RecordedRequest &request : m_env.server.requests())
            count += request.path == path ? 1 : 0;
        return count;
    }

    QString listPath() const
    {
        return devserver::DevServer::apiBasePath() + QStringLiteral("selfservice/catalog/%1/wallpapers").arg(kMachineUuid);
    }

    void saveScreenshot(const QString &name)
    {
        const QImage image = m_grid->view()->grab().toImage();
        const QString dir = qEnvironmentVariable("QV_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
        QVERIFY(image.save(path, "PNG"));
        std::printf("screenshot: %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
        std::fflush(stdout);
    }

    static QString alertText(const QString &name)
    {
        return platform::localized(QStringLiteral("alert.error.setWallpaper")).replace(QStringLiteral("%@"), name);
    }

private slots:
    void initTestCase()
    {
        const QString error =
            m_env.setUp(QStringLiteral("com.quorvane.test.wallpapergrid.%1").arg(QCoreApplication::applicationPid()));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVAPI::responseCache().setClock([this] { return QDateTime::currentDateTimeUtc().addSecs(m_clockOffset.load()); });
        platform::Alert::setResponder([this](const platform::Alert &alert) {
            m_alerts.push_back({alert.windowTitle(), alert.messageText(), !alert.icon().isNull(),
                                m_watched && m_watched->isBusy()});
            return platform::Alert::FirstButtonReturn;
        });
    }

    void init()
    {
        m_env.server.clearFaults();
        m_env.server.clearRequests();
        m_env.clearRecord();
        QVERIFY(m_env.signIn());
        QVAPI::responseCache().removeAll();
        QVAPI::responseCache().waitForPendingWrites();
        QDir(m_env.wallpaperFolder()).removeRecursively();
        m_alerts.clear();
        m_watched.reset();
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    void cleanup() { m_grid.reset(); }

    void cleanupTestCase()
    {
        platform::Alert::setResponder({});
        QVAPI::responseCache().setClock({});
        m_env.tearDown();
    }

    // The grid shows the server's list in its order, each picture with rounded corners and no border, and a
    // picture of it is kept.
    void fillsFromList()
    {
        QVERIFY(openGrid());
        QStringList names;
        for (const auto &wallpaper : m_grid->allowedWallpapers)
            names.append(wallpaper->name().toString());
        QCOMPARE(names, kDemoNames);
        QCOMPARE(m_grid->collectionView->numberOfItemsInSection(0), 4);
        QVERIFY(m_grid->overlayView->isHidden());
        QVERIFY(!m_grid->spinnerIndicator->isAnimating() || m_grid->progressIndicatorBox->isHidden());
        for (int i = 0; i < 4; ++i) {
            QVERIFY(looksIdle(i));
            QCOMPARE(item(i)->wallpaperImageView()->cornerRadius(), 8.0);
            QVERIFY(item(i)->wallpaperImageView()->masksToBounds());
            QCOMPARE(static_cast<platform::CollectionViewItem &>(*item(i)).identifier(), QStringLiteral("QVCollectionViewItem"));
        }
        saveScreenshot(QStringLiteral("wallpaper-grid"));
    }

    // Each picture is kept at the size an item draws it (the served ones are 1280 x 800): large enough to
    // cover the item, no larger.
    void picturesKeptAtTheSizeTheyAreDrawn()
    {
        QVERIFY(openGrid());
        const QSize drawn = m_grid->collectionView->itemSize() * m_grid->collectionView->devicePixelRatioF();
        QVERIFY(drawn.width() < 1280 && drawn.height() < 800);
        for (int i = 0; i < 4; ++i) {
            const QSize size = item(i)->wallpaperImageView()->image().size();
            QVERIFY2(size.width() >= drawn.width() && size.height() >= drawn.height(), qPrintable(QString::number(i)));
            QVERIFY2(size.width() == drawn.width() || size.height() == drawn.height(), qPrintable(QString::number(i)));
            QVERIFY(qAbs(double(size.width()) / size.height() - 1280.0 / 800.0) < 0.02);
        }
    }

    // A picture that failed to load is tried again at Refresh, and only then.
    void failedPictureTriedAgainOnRefresh()
    {
        const QString path = QStringLiteral("/files/wallpapers/dunes.png");
        Fault failure = Fault::statusCode(QStringLiteral("files/wallpapers/dunes.png"), 500);
        failure.remaining = 1;
        m_env.server.addFault(failure);
        m_grid = makeGrid();
        QVERIFY(QTest::qWaitFor([&] {
            return m_grid->allowedWallpapers.size() == 4 && item(1) && !item(1)->wallpaperImageView()->image().isNull() &&
                   item(3) && !item(3)->wallpaperImageView()->image().isNull();
        }, 30000));
        QVERIFY(QTest::qWaitFor([&] {
            for (const devserver::RecordedRequest &request : m_env.server.requests()) {
                if (request.path == path && request.status == 500)
                    return true;
            }
            return false;
        }, 30000));
        m_grid->collectionView->reloadData(); // a redraw is no retry
        QCOMPARE(requestsTo(path), 1);
        QVERIFY(item(0)->wallpaperImageView()->image().isNull());

        m_grid->buttonRefresh->click();
        QVERIFY(QTest::qWaitFor([&] { return item(0) && !item(0)->wallpaperImageView()->image().isNull(); }, 30000));
        QCOMPARE(requestsTo(path), 2);
    }

    // A picture changed at the same address shows after Refresh, also when the list itself comes from the cache.
    void changedPictureShowsOnRefresh()
    {
        QVERIFY(openGrid());
        const QColor before = item(0)->wallpaperImageView()->image().pixelColor(10, 10);
        QImage red(64, 40, QImage::Format_RGB32);
        red.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        red.save(&buffer, "PNG");
        Fault changed;
        changed.pathPattern = QStringLiteral("files/wallpapers/dunes.png");
        changed.body = bytes;
        changed.contentType = "image/png";
        m_env.server.addFault(changed);
        QVERIFY(before != QColor(Qt::red));
        const int lists = requestsTo(listPath());

        m_grid->buttonRefresh->click();
        QVERIFY(QTest::qWaitFor([&] {
            return item(0) && item(0)->wallpaperImageView()->image().pixelColor(10, 10) == QColor(Qt::red);
        }, 30000));
        QCOMPARE(requestsTo(listPath()), lists); // answered from the cache
        QVERIFY(item(1)->wallpaperImageView()->image().pixelColor(10, 10) != QColor(Qt::red));
    }

    // A click shows the busy look on that picture only, until the change has ended; then the folder holds
    // exactly that picture and the program's osascript was asked the three statements.
    void clickSetsWallpaper()
    {
        QVERIFY(openGrid());
        m_env.server.addFault(Fault::delay(QStringLiteral("files/wallpapers/dunes.png"), 2000));
        click(0);
        QVERIFY(QTest::qWaitFor([&] { return looksBusy(0); }, 10000));
        QVERIFY(m_grid->allowedWallpapers[0]->isBusy());
        for (int i = 1; i < 4; ++i)
            QVERIFY(looksIdle(i));
        QCOMPARE(item(0)->wallpaperImageView()->borderColor(), QColor(0, 122, 255));
        saveScreenshot(QStringLiteral("wallpaper-grid-busy"));

        QVERIFY(QTest::qWaitFor([&] { return !m_grid->allowedWallpapers[0]->isBusy(); }, 60000));
        QVERIFY(looksIdle(0));
        QCOMPARE(m_env.recorded(), kStatements);
        QCOMPARE(m_env.folderEntries(), QStringList{QStringLiteral("Dunes")});
        QFile saved(m_env.wallpaperFolder() + QStringLiteral("/Dunes"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), Environment::servedFile(QStringLiteral("wallpapers/dunes.png")));
        QVERIFY(m_alerts.empty());
    }

    // A failed change shows one alert naming the picture, with the picture as its image; the busy look ends
    // only after the alert has been answered.
    void failedChangeShowsAlert()
    {
        QVERIFY(openGrid());
        Fault missing = Fault::statusCode(QStringLiteral("files/wallpapers/lagoon.png"), 404);
        missing.remaining = 1; // the alert's own load of the picture gets it
        m_env.server.addFault(missing);
        m_watched = m_grid->allowedWallpapers[1];
        platform::LogCapture log;
        click(1);
        QVERIFY(QTest::qWaitFor([&] { return !m_watched->isBusy(); }, 60000));
        QCOMPARE(m_alerts.size(), std::size_t(1));
        QCOMPARE(m_alerts[0].message, alertText(QStringLiteral("Lagoon.png?v=2")));
        QCOMPARE(m_alerts[0].title, platform::localized(QStringLiteral("title")));
        QVERIFY(m_alerts[0].hasIcon);
        QVERIFY(m_alerts[0].busyWhileShown);
        QVERIFY(log.contains(QStringLiteral("Error: An error occured when trying to set the wallpaper.")));
        QVERIFY(looksIdle(1));
        QVERIFY(m_env.folderEntries().isEmpty());
    }

    // Pictures without a usable URL show no image and do not fail the grid; a click still runs the change,
    // which fails with the alert.
    void picturesWithoutUrl()
    {
        const QJsonArray list{
            QJsonObject{{QStringLiteral("id"), 1}, {QStringLiteral("name"), QStringLiteral("No address")}},
            QJsonObject{{QStringLiteral("id"), 2}, {QStringLiteral("name"), QStringLiteral("Bad")}, {QStringLiteral("url"), QStringLiteral("not a url")}},
            QJsonObject{{QStringLiteral("id"), 3}, {QStringLiteral("name"), QStringLiteral("Gone")},
                        {QStringLiteral("url"), m_env.server.fileUrl(QStringLiteral("wallpapers/none.png")).toString()}},
            QJsonValue(QStringLiteral("not an item")),
        };
        Fault reply;
        reply.pathPattern = QStringLiteral("selfservice/catalog/*/wallpapers");
        reply.body = QJsonDocument(list).toJson(QJsonDocument::Compact);
        m_env.server.addFault(reply);
        m_grid = makeGrid();
        QVERIFY(QTest::qWaitFor([&] { return m_grid->allowedWallpapers.size() == 4 && m_grid->progressIndicatorBox->isHidden(); }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return requestsTo(QStringLiteral("/files/wallpapers/none.png")) == 1; }, 30000));
        QCoreApplication::processEvents();
        for (int i = 0; i < 4; ++i)
            QVERIFY(item(i) && item(i)->wallpaperImageView()->image().isNull());
        m_watched = m_grid->allowedWallpapers[0];
        click(0);
        QVERIFY(QTest::qWaitFor([&] { return !m_watched->isBusy() && !m_alerts.empty(); }, 60000));
        QCOMPARE(m_alerts.size(), std::size_t(1));
        QCOMPARE(m_alerts[0].message, alertText(QStringLiteral("No address.")));
        QVERIFY(!m_alerts[0].hasIcon);
    }

    // Two changes started in quick succession run one after the other: the second picture is fetched only
    // once the first change has ended, and the folder ends with the second picture alone.
    void quickClicksRunInOrder()
    {
        QVERIFY(openGrid());
        constexpr int held = 1500;
        m_env.server.addFault(Fault::delay(QStringLiteral("files/wallpapers/dunes.png"), held));
        click(0);
        click(2);
        QVERIFY(m_grid->allowedWallpapers[0]->isBusy());
        QVERIFY(m_grid->allowedWallpapers[2]->isBusy());
        QVERIFY(QTest::qWaitFor([&] { return !m_grid->allowedWallpapers[0]->isBusy() && !m_grid->allowedWallpapers[2]->isBusy(); },
                                60000));
        QDateTime dunes, aurora;
        for (const devserver::RecordedRequest &request : m_env.server.requests()) {
            if (request.path == QStringLiteral("/files/wallpapers/dunes.png"))
                dunes = request.receivedAt;
            if (request.path == QStringLiteral("/files/wallpapers/aurora.png"))
                aurora = request.receivedAt;
        }
        QVERIFY(dunes.isValid() && aurora.isValid());
        // Side by side, the second request would come within milliseconds; the margin allows for the
        // server's timer firing a little early.
        QVERIFY2(dunes.msecsTo(aurora) >= held - 200, qPrintable(QString::number(dunes.msecsTo(aurora))));
        QCOMPARE(m_env.folderEntries(), QStringList{QStringLiteral("Aurora")});
        QCOMPARE(m_env.recorded(), kStatements + kStatements);
        QVERIFY(looksIdle(0) && looksIdle(2));
    }

    void emptyListShowsEmptyBox()
    {
        Fault reply;
        reply.pathPattern = QStringLiteral("selfservice/catalog/*/wallpapers");
        reply.body = QByteArrayLiteral("[]");
        m_env.server.addFault(reply);
        m_grid = makeGrid();
        QVERIFY(QTest::qWaitFor([&] { return m_grid->progressIndicatorBox->isHidden(); }, 30000));
        QVERIFY(m_grid->overlayView->isVisible());
        QCOMPARE(m_grid->collectionView->numberOfItemsInSection(0), 0);
        saveScreenshot(QStringLiteral("wallpaper-grid-empty"));
    }

    // A failed fetch leaves the loading box with its spinner; a refresh once the server is back shows the
    // list, and a refresh within 30 s of that reply is answered from the cache at once.
    void failedFetchThenRefresh_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("server error") << Fault::statusCode(QStringLiteral("selfservice/catalog/*/wallpapers"), 500);
        QTest::newRow("not JSON") << Fault::notJson(QStringLiteral("selfservice/catalog/*/wallpapers"));
        Fault object;
        object.pathPattern = QStringLiteral("selfservice/catalog/*/wallpapers");
        object.body = QByteArrayLiteral("{\"wallpapers\": []}");
        QTest::newRow("an object, not a list") << object;
        QTest::newRow("dropped") << Fault::dropConnection(QStringLiteral("selfservice/catalog/*/wallpapers"));
    }

    void failedFetchThenRefresh()
    {
        QFETCH(Fault, fault);
        m_env.server.addFault(fault);
        platform::LogCapture log;
        m_grid = makeGrid();
        QVERIFY(QTest::qWaitFor([&] { return !log.linesStartingWith(QStringLiteral("fetchAllowedWallpapers error: ")).isEmpty(); },
                                30000));
        QCoreApplication::processEvents();
        QVERIFY(m_grid->progressIndicatorBox->isVisible());
        QVERIFY(m_grid->spinnerIndicator->isAnimating());
        QVERIFY(m_grid->allowedWallpapers.empty());
        QVERIFY(m_alerts.empty());

        // A reply that was JSON stays cached for 30 s, also when it was not a list.
        m_clockOffset += 31;
        m_env.server.clearFaults();
        const int sent = requestsTo(listPath());
        m_grid->buttonRefresh->click();
        QVERIFY(QTest::qWaitFor([&] { return m_grid->allowedWallpapers.size() == 4 && m_grid->progressIndicatorBox->isHidden(); },
                                30000));
        QCOMPARE(requestsTo(listPath()), sent + 1);

        m_clockOffset += 29;
        m_grid->buttonRefresh->click();
        QVERIFY(m_grid->progressIndicatorBox->isHidden()); // answered inside the call
        QCOMPARE(m_grid->allowedWallpapers.size(), std::size_t(4));
        QCOMPARE(requestsTo(listPath()), sent + 1);
    }

    // Logging out while the grid shows empties it at once; a change of other keys leaves it.
    void accountResetEmpties()
    {
        QVERIFY(openGrid());
        platform::UserDefaults::standard().setString(QStringLiteral("displayName"), QStringLiteral("Someone"));
        QCOMPARE(m_grid->allowedWallpapers.size(), std::size_t(4));
        QVUserDefaultsHelper().resetUserDefaults();
        QVERIFY(QTest::qWaitFor([&] { return m_grid->allowedWallpapers.empty(); }, 10000));
        QCOMPARE(m_grid->collectionView->numberOfItemsInSection(0), 0);
        QVERIFY(QTest::qWaitFor([&] { return m_grid->collectionView->visibleItems().empty(); }, 10000));
    }

    void selectionWithoutItems()
    {
        QVERIFY(openGrid());
        platform::LogCapture log;
        m_grid->didSelectItemsAtIndexPaths(*m_grid->collectionView, {});
        QVERIFY(log.contains(QStringLiteral("Warning: didSelectItemsAtIndexPaths was triggered, but no selected items where found.")));
        for (const auto &wallpaper : m_grid->allowedWallpapers)
            QVERIFY(!wallpaper->isBusy());
        QVERIFY(m_env.recorded().isEmpty());
    }

    // The alert's text in both languages holds the one placeholder for the picture's name.
    void alertTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << QStringLiteral("en");
        QTest::newRow("Dutch") << QStringLiteral("nl");
    }

    void alertTexts()
    {
        QFETCH(QString, language);
        QFile file(QStringLiteral(":/bundle/strings/%1.json").arg(language));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(table.value(QStringLiteral("alert.error.setWallpaper")).toString().count(QStringLiteral("%@")), 1);
        for (const char *key : {"wallpapers.title", "wallpapers.empty", "wallpapers.loading", "wallpapers.refresh"})
            QVERIFY2(!table.value(QString::fromLatin1(key)).toString().isEmpty(), key);
    }
};

QTEST_MAIN(TestWallpaperGrid)
#include "tst_wallpaper_grid.moc"
