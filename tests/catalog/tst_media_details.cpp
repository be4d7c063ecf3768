// The application details view: what it shows of a catalog application, the null description it turns into
// empty text in the record, the icon that cannot be loaded, items that are no application, and the segue
// "open-media-details" that reaches its scene, with the list's hand-over of the selected application.

#include "CatalogTestEnvironment.h"

#include "Controllers/QVMediaDetailsViewController.h"
#include "platform/ui/Segue.h"
#include "platform/ui/WindowController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

using namespace catalogtest;

namespace {

// Builds an item in the shape of a catalog reply, with the bundle at the top and the rest under
// "media". An Undefined argument leaves its key out, while a Null one is stored as an explicit
// null, so tests can tell a missing value from a null one.
QJsonObject catalogApp(const QJsonValue &name, const QJsonValue &version, const QJsonValue &description,
                       const QJsonValue &icon)
{
    QJsonObject media{{QStringLiteral("id"), 42}};
    // The first entry spells out the pair type; the braces after it take theirs from it.
    for (const auto &[key, value] : {std::pair{"name", name}, {"version", version}, {"description", description},
                                      {"icon", icon}}) {
        if (!value.isUndefined())
            media.insert(QString::fromLatin1(key), value);
    }
    return QJsonObject{{QStringLiteral("bundle"), QStringLiteral("com.example.atlas")}, {QStringLiteral("media"), media}};
}

// Gives a new controller on each call, with its view not yet loaded. Tests set the media first and
// then call view(), which loads and fills the scene.
std::shared_ptr<QVMediaDetailsViewController> detailsScene()
{
    return platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
        ->instantiateControllerWithIdentifier<QVMediaDetailsViewController>(QVMediaDetailsViewController::sceneIdentifier);
}

// A source scene of the test's own with the segue of the same name to the details scene, as the main
// view has it.
class DetailsHost : public platform::ViewController {
public:
    void loadView() override { setView(new QWidget); }
    // Passes the sender on as the media, still wrapped in std::any, and does so before the
    // destination fills its view. That order is what gives the opened scene its title.
    void prepareForSegue(platform::Segue &segue, const std::any &sender) override
    {
        if (auto details = segue.destination<QVMediaDetailsViewController>())
            details->setMedia(sender);
        // Null when the destination is of another type, which the segue test detects before it
        // uses the pointer.
        opened = segue.destination<QVMediaDetailsViewController>();
    }
    // Shares ownership of the opened scene, so the test can inspect it and later dismiss it.
    std::shared_ptr<QVMediaDetailsViewController> opened;
};

} // namespace

// The identifier has to be the same in three places: here, as the source of the segue below, and
// where segueReachesTheScene instantiates the host.
QV_STORYBOARD_SCENE("Main", "catalogTestDetailsHost", DetailsHost);
// Shares its name with the program's own segue but starts from another scene. A segue is looked up
// by source and name together, so the two can stand side by side in "Main".
QV_STORYBOARD_SEGUE("Main", {"open-media-details", "catalogTestDetailsHost", "mediaDetailsViewController",
                             platform::SegueKind::Custom, "QVNoWindowSegue"});

// The server is started once in initTestCase and shared by the tests, so a test that changes its
// behaviour has to put it back.
class TestMediaDetails : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    devserver::DevServer m_server;

private slots:
    void initTestCase()
    {
        const QString service = QStringLiteral("com.quorvane.test.details.%1").arg(QCoreApplication::applicationPid());
        const QString error = setUpProcess(m_root, m_server, service);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void showsTheApplication_data()
    {
        QTest::addColumn<QJsonObject>("item");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("iconShown");
        // Undefined and Null stand for two different replies: the key left out, and the key
        // present with null.
        const QJsonValue none(QJsonValue::Undefined);
        const QJsonValue null(QJsonValue::Null);
        // Needs the running server. Qt Test calls the data functions after initTestCase, so the
        // address is known by now.
        const QString icon = m_server.fileUrl(QStringLiteral("icons/atlas.png")).toString();

        QTest::newRow("name, version and icon")
            << catalogApp(QStringLiteral("Atlas"), QStringLiteral("2.1"), QStringLiteral("Maps of the world."), icon)
            << "Atlas info" << "Atlas" << "v2.1" << "Maps of the world." << true;
        // Null and left out are expected to look the same on screen, an empty description and not
        // the word "null".
        QTest::newRow("null description")
            << catalogApp(QStringLiteral("Atlas"), QStringLiteral("2.1"), null, icon)
            << "Atlas info" << "Atlas" << "v2.1" << "" << true;
        QTest::newRow("no description")
            << catalogApp(QStringLiteral("Atlas"), QStringLiteral("2.1"), none, icon)
            << "Atlas info" << "Atlas" << "v2.1" << "" << true;
        // The address is well formed but the server has no such file, so this load starts and
        // fails; the next row gives text that is no address at all. Both must leave the labels
        // filled.
        QTest::newRow("icon that cannot be loaded")
            << catalogApp(QStringLiteral("Atlas"), QStringLiteral("2.1"), QStringLiteral("x"),
                          m_server.fileUrl(QStringLiteral("icons/missing.png")).toString())
            << "Atlas info" << "Atlas" << "v2.1" << "x" << false;
        QTest::newRow("icon that is no URL")
            << catalogApp(QStringLiteral("Atlas"), QStringLiteral("2.1"), QStringLiteral("x"), QStringLiteral("not a url"))
            << "Atlas info" << "Atlas" << "v2.1" << "x" << false;
        // The "v" prefix goes away together with the version: "2.1" shows as "v2.1", nothing shows
        // as "" and not as a lone "v".
        QTest::newRow("no version shows no line")
            << catalogApp(QStringLiteral("Atlas"), none, QStringLiteral("x"), icon)
            << "Atlas info" << "Atlas" << "" << "x" << true;
        QTest::newRow("null version shows no line")
            << catalogApp(QStringLiteral("Atlas"), null, QStringLiteral("x"), icon)
            << "Atlas info" << "Atlas" << "" << "x" << true;
        QTest::newRow("no name") << catalogApp(none, QStringLiteral("1"), QStringLiteral("x"), icon)
                                 << "unknown info" << "unknown" << "v1" << "x" << true;
    }

    void showsTheApplication()
    {
        QFETCH(QJsonObject, item);
        QFETCH(QString, title);
        QFETCH(QString, name);
        QFETCH(QString, version);
        QFETCH(QString, description);
        QFETCH(bool, iconShown);
        const auto app = QVApp::initWithCustomDictionary(item);
        // Read before the scene gets the record, because showing it replaces a null description in
        // that same record.
        const bool wasNull = app->applicationDescription().isNull();
        auto details = detailsScene();
        details->setMedia(app);
        details->view();
        QCOMPARE(details->app(), app);
        QCOMPARE(details->title(), title);
        QCOMPARE(details->mediaTitle->text(), name);
        QCOMPARE(details->mediaVersion->text(), version);
        QCOMPARE(details->mediaDescription->toPlainText(), description);
        // The icon is loaded in the background. Waiting for the end of the load, not for a
        // picture, lets the rows whose icon fails finish without running into the timeout.
        QVERIFY(QTest::qWaitFor([&] { return !details->isLoadingIcon(); }, 10000));
        QCOMPARE(!details->mediaIcon->pixmap().isNull(), iconShown);
        // A null description becomes empty text in the record itself, seen by the list too.
        if (wasNull) {
            // The type is checked apart from the text, since toString() gives an empty string for
            // a null value too.
            QVERIFY(app->applicationDescription().isString());
            QCOMPARE(app->applicationDescription().toString(), QString());
        }
        // Filled once: a later item changes nothing on screen.
        details->setMedia(QVApp::initWithCustomDictionary(catalogApp(QStringLiteral("Other"), QStringLiteral("9"),
                                                                     QStringLiteral("y"), QJsonValue())));
        QCOMPARE(details->mediaTitle->text(), name);
    }

    // An icon that the server holds back does not hold the view up: it shows once its load ends.
    void iconHeldBackByTheServer()
    {
        // The delay of 1500 ms is longer than the 1000 ms allowed to view() below, so a view that
        // waited for its icon would be caught.
        m_server.addFault(devserver::Fault::delay(QStringLiteral("files/icons/*"), 1500));
        // Runs on each way out, including a failed check that returns early; otherwise the delay
        // would slow the icons of later tests.
        const auto clearFaults = qScopeGuard([this] { m_server.clearFaults(); });
        auto details = detailsScene();
        details->setMedia(QVApp::initWithCustomDictionary(catalogApp(
            QStringLiteral("Atlas"), QStringLiteral("2.1"), QStringLiteral("x"), m_server.fileUrl(QStringLiteral("icons/atlas.png")).toString())));
        QElapsedTimer clock;
        clock.start();
        details->view();
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        // Shows that the icon really is still on its way, so the quick return above was not due to
        // a load already finished.
        QVERIFY(details->isLoadingIcon());
        QCOMPARE(details->mediaTitle->text(), QStringLiteral("Atlas"));
        QVERIFY(QTest::qWaitFor([&] { return !details->isLoadingIcon(); }, 20000));
        QVERIFY(!details->mediaIcon->pixmap().isNull());
    }

    void showsNothingButAnApplication_data()
    {
        // The column holds std::any, the type setMedia takes, so one test can pass records of
        // different types as well as none.
        QTest::addColumn<std::any>("media");
        QTest::newRow("profile") << std::any(QVProfile::initWithDictionary(QJsonObject{{QStringLiteral("name"), QStringLiteral("Wi-Fi")}}));
        QTest::newRow("document") << std::any(QVDocument::initWithDictionary(QJsonObject{{QStringLiteral("id"), 1}}));
        QTest::newRow("nothing") << std::any();
        // Here the wrapped type is the right one but the pointer is null, so a check of the type
        // alone would not be enough.
        QTest::newRow("empty application pointer") << std::any(std::shared_ptr<QVApp>());
    }

    void showsNothingButAnApplication()
    {
        QFETCH(std::any, media);
        auto details = detailsScene();
        details->setMedia(media);
        // Loading the view has to get through without any application to read from; the labels
        // then keep their empty text.
        details->view();
        QVERIFY(details->title().isEmpty());
        QVERIFY(!details->app());
        QVERIFY(details->mediaTitle->text().isEmpty());
        QVERIFY(details->mediaVersion->text().isEmpty());
        QVERIFY(details->mediaIcon->pixmap().isNull());
    }

    // Only setMedia leads to a filled view. The application given here is a complete one, so the
    // empty labels come from the way it was set and not from its content.
    void setAppAloneShowsNothing()
    {
        auto details = detailsScene();
        details->setApp(QVApp::initWithCustomDictionary(catalogApp(QStringLiteral("Atlas"), QStringLiteral("2.1"),
                                                                   QStringLiteral("x"), QJsonValue())));
        details->view();
        QVERIFY(details->title().isEmpty());
        QVERIFY(details->mediaTitle->text().isEmpty());
    }

    void segueReachesTheScene()
    {
        auto host = platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
                        ->instantiateControllerWithIdentifier<DetailsHost>(QStringLiteral("catalogTestDetailsHost"));
        host->view()->resize(kContentSize);
        host->view()->show();
        const auto app = QVApp::initWithCustomDictionary(catalogApp(QStringLiteral("Atlas"), QStringLiteral("2.1"),
                                                                    QStringLiteral("x"), QJsonValue()));
        // The application travels as the sender: it reaches the host's prepareForSegue, which
        // hands it to the details scene.
        host->performSegueWithIdentifier(QStringLiteral("open-media-details"), app);
        QVERIFY(host->opened);
        QCOMPARE(host->opened->app(), app);
        // The title is made when the view is filled, so this also shows that the media was set
        // before the view loaded.
        QCOMPARE(host->opened->title(), QStringLiteral("Atlas info"));
        QCOMPARE(host->presentedViewControllers().size(), size_t(1));
        // The program's own segue of that name leaves the main view's scene.
        QVERIFY(platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
                    ->segueDescription(QStringLiteral("viewController"), QStringLiteral("open-media-details")));
        // The presented scene is dismissed before the view of its host is closed.
        host->dismissViewController(host->opened);
        host->view()->close();
    }

    void listHandsTheSelectedApplicationOver_data()
    {
        QTest::addColumn<bool>("inWindow");
        QTest::newRow("window controller") << true;
        QTest::newRow("view controller") << false;
    }

    // The destination is either the details controller itself or a window controller around it; in
    // both cases the list has to find the details controller and give it the selected application.
    void listHandsTheSelectedApplicationOver()
    {
        QFETCH(bool, inWindow);
        auto pane = platform::Storyboard::storyboardWithName(QStringLiteral("Main"))
                        ->instantiateControllerWithIdentifier<QVContainerViewController>(QVContainerViewController::sceneIdentifier);
        const auto app = QVApp::initWithCustomDictionary(catalogApp(QStringLiteral("Atlas"), QStringLiteral("2.1"),
                                                                    QStringLiteral("x"), QJsonValue()));
        pane->setSelectedApp(app);
        auto details = detailsScene();
        // Typed as the common base, so the segue can be given either kind of destination.
        std::shared_ptr<platform::Controller> destination = details;
        if (inWindow) {
            auto window = std::make_shared<platform::WindowController>();
            window->setContentViewController(details);
            destination = window;
        }
        // The segue is built by hand and only prepared, never performed, so no scene is opened and
        // the hand-over is tested alone.
        auto segue = platform::Segue::segueWithIdentifier(QStringLiteral("open-media-details"), pane, destination, {});
        pane->prepareForSegue(*segue, {});
        // Compares pointers: the details scene gets the list's own record, not an equal copy.
        QCOMPARE(details->app(), app);
        // Another identifier hands nothing over.
        auto other = detailsScene();
        // The destination is again a details scene and the selection still stands, so the
        // identifier is the only thing that can stop the hand-over.
        auto otherSegue = platform::Segue::segueWithIdentifier(QStringLiteral("open-collectionView"), pane, other, {});
        pane->prepareForSegue(*otherSegue, {});
        QVERIFY(!other->app());
    }
};

QTEST_MAIN(TestMediaDetails)
#include "tst_media_details.moc"
