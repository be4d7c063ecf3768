// Pictures of the catalog list pane with the demo catalog, one of whose applications is installed in the
// fixture Applications folder, and of the details view of one application. Saved as
// <build dir>/screenshots/catalog-list.png and catalog-details.png.

#include "CatalogTestEnvironment.h"

#include "Controllers/QVMediaDetailsViewController.h"
#include "platform/foundation/Timer.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QtTest>
#include <cstdio>
#include <set>

using namespace catalogtest;

namespace {

bool save(QWidget *widget, const QString &name)
{
    const QImage image = widget->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    }
    if (colours.size() < 20)
        return false; // nearly blank
    const QString dir = qEnvironmentVariable("QV_BINARY_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!image.save(path, "PNG"))
        return false;
    std::printf("screenshot: %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
    std::fflush(stdout);
    return true;
}

} // namespace

class TestCatalogScreenshot : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    devserver::DevServer m_server;

private slots:
    void initTestCase()
    {
        platform::Timer::setManualClock(true); // no poll in the middle of a picture
        const QString service = QStringLiteral("com.quorvane.test.catalogshot.%1").arg(QCoreApplication::applicationPid());
        const QString error = setUpProcess(m_root, m_server, service);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(signIn(m_server), "no unlocked keyring: run inside scripts/testenv.sh");
    }

    void paneWithDemoCatalog()
    {
        QVERIFY(writeBundle(m_root, QStringLiteral("Typing Tutor.app"), QStringLiteral("com.quorvane.demo.typing"),
                            QStringLiteral("Typing Tutor")));
        auto host = std::make_shared<SceneHost>();
        auto pane = host->embed();
        host->view()->resize(kContentSize);
        host->view()->show();
        QVERIFY(QTest::qWaitFor([&] { return pane->indicatorBox->isHidden() && !pane->tableView->isHidden(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return pane->tableView->numberOfRows() == 5; }, 5000));
        bool installed = false;
        for (const auto &app : pane->allowedApps())
            installed = installed || app->status() == 2;
        QVERIFY(installed);
        QVERIFY(save(host->view(), QStringLiteral("catalog-list")));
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
        details->setMedia(QVApp::initWithCustomDictionary(item));
        details->view()->resize(kContentSize);
        details->view()->show();
        QVERIFY(!details->mediaIcon->pixmap().isNull());
        QVERIFY(save(details->view(), QStringLiteral("catalog-details")));
        details->view()->close();
    }
};

QTEST_MAIN(TestCatalogScreenshot)
#include "tst_catalog_screenshot.moc"
