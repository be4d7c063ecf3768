// Quorvane's start-up on the offscreen platform: the API configuration built from the build settings and
// "apiUrl", the status item, the session test against the session's real keyring and the program's own
// user defaults (in a folder of the test's own), and what a refused configuration does.
#include "AppDelegate.h"
#include "Helpers/QVAlertHelper.h"
#include "Helpers/QVUserDefaultsHelper.h"

#include "API/QVFoundation.h"
#include "BuildSettings.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/StatusItem.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

using platform::Keychain;
using platform::UserDefaults;

namespace {

const QString kService = QStringLiteral("com.quorvane.macos.selfservice");

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

QString tokenItem(const QString &key)
{
    const std::optional<QByteArray> bytes = Keychain::read(kService, key);
    return bytes ? QString::fromUtf8(*bytes) : QStringLiteral("<none>");
}

// The delegate as the program has it, stopping the event loop once launching is over and noting what
// the launch left behind at that moment.
class LaunchProbe : public AppDelegate {
public:
    using AppDelegate::AppDelegate;

    void applicationDidFinishLaunching() override
    {
        AppDelegate::applicationDidFinishLaunching();
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && (!statusItem() || widget != statusItem()->buttonWindow()))
                openWindows.append(widget);
        // A refused launch has already ended the program with its own exit code.
        if (statusItem())
            platform::Application::shared()->terminate(0);
    }

    QList<QWidget *> openWindows;
};

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

    QTemporaryDir m_defaultsDir;
    std::unique_ptr<platform::Application> m_application;
    std::shared_ptr<LaunchProbe> m_launched; // the one successful launch of this process

    int launch(const std::shared_ptr<AppDelegate> &delegate) { return m_application->run(delegate); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_defaultsDir.isValid());
        qputenv("QV_DEFAULTS_DIR", m_defaultsDir.path().toLocal8Bit());
        // The program's own bundle is linked in.
        QCOMPARE(platform::Bundle::main().bundleIdentifier(), kService);
        QCOMPARE(defaults().domain(), kService);
        Keychain::Status status;
        Keychain::read(kService, QStringLiteral("probe"), &status);
        if (status == Keychain::Status::NotAvailable)
            QFAIL("no unlocked keyring: run inside scripts/testenv.sh");
        static int argc = 1;
        static char name[] = "tst_startup";
        static char *argv[] = {name, nullptr};
        m_application = std::make_unique<platform::Application>(argc, argv);
    }

    void init()
    {
        defaults().removeAll();
        Keychain::remove(kService, QStringLiteral("token"));
        Keychain::remove(kService, QStringLiteral("teacherToken"));
    }

    void cleanupTestCase()
    {
        init();
        m_launched.reset();
        m_application.reset();
    }

    // ---- the configuration handed to the API client ----

    void launchConfiguration_data()
    {
        QTest::addColumn<QVariant>("apiUrl"); // invalid: no key
        QTest::addColumn<QString>("baseUrl");
        const QString fallback = QString::fromUtf8(buildsettings::defaultApiUrl);
        QTest::newRow("no apiUrl: the build's default") << QVariant() << fallback;
        QTest::newRow("apiUrl string") << QVariant(QStringLiteral("http://127.0.0.1:8080/api/"))
                                       << QStringLiteral("http://127.0.0.1:8080/api/");
        QTest::newRow("empty apiUrl is taken as it is") << QVariant(QString(QLatin1String(""))) << QString(QLatin1String(""));
        QTest::newRow("apiUrl without the final slash is not mended") << QVariant(QStringLiteral("https://school.example/api"))
                                                                      << QStringLiteral("https://school.example/api");
        QTest::newRow("a number is no string") << QVariant(qint64(5)) << fallback;
        QTest::newRow("an array is no string") << QVariant(QVariantList{QStringLiteral("https://x.example/")}) << fallback;
    }
    void launchConfiguration()
    {
        QFETCH(QVariant, apiUrl);
        QFETCH(QString, baseUrl);
        if (apiUrl.isValid())
            QVERIFY(defaults().setObject(QStringLiteral("apiUrl"), apiUrl));
        const auto configuration = AppDelegate::launchConfiguration(AppDelegate::LaunchSettings::fromBuildSettings());
        QVERIFY(configuration);
        QCOMPARE(configuration->baseUrl(), QVText(baseUrl));
        QCOMPARE(configuration->apiCompanyId(), QVText(QString::fromUtf8(buildsettings::apiCompanyId)));
        QCOMPARE(configuration->apiKey(), QVText(QString::fromUtf8(buildsettings::apiKey)));
        QCOMPARE(configuration->apiAppIdentifier(), QVText(QStringLiteral("selfservice")));
        QCOMPARE(configuration->appName(), QVText(QStringLiteral("Quorvane")));
        QCOMPARE(configuration->bundleId(), QVText(kService));
        QCOMPARE(configuration->apiVersion(), QVText(QStringLiteral("3")));
        // Reading "apiUrl" writes nothing.
        QCOMPARE(defaults().object(QStringLiteral("apiUrl")), apiUrl);
    }

    // ---- launches ----

    // Build settings the API client refuses: the launch says why and ends the program with exit code 1
    // before anything is placed or reset.
    void refusedConfigurationEndsTheProgram_data()
    {
        QTest::addColumn<QString>("companyId");
        QTest::addColumn<QString>("apiKey");
        QTest::newRow("empty API key") << QStringLiteral("demo-company") << QString();
        QTest::newRow("empty account identifier") << QString() << QStringLiteral("demo-api-key");
    }
    void refusedConfigurationEndsTheProgram()
    {
        QFETCH(QString, companyId);
        QFETCH(QString, apiKey);
        platform::LogCapture log;
        auto delegate = std::make_shared<LaunchProbe>(
            AppDelegate::LaunchSettings{QString::fromUtf8(buildsettings::defaultApiUrl), companyId, apiKey});
        QCOMPARE(launch(delegate), 1);
        QVERIFY(!QVFoundation::currentConfiguration());
        QVERIFY(!delegate->statusItem());
        QVERIFY(!defaults().contains(QStringLiteral("UDID"))); // the session test did not run
        QCOMPARE(log.linesStartingWith(QStringLiteral("NSInternalInconsistencyException: ")).size(), 1);
        QCOMPARE(log.count(QStringLiteral("App will terminate.")), 1);
    }

    // A first start: no account keys at all, "apiUrl" set from outside, "isTeacher" and "action" left over.
    void firstStart()
    {
        QVERIFY(defaults().setString(QStringLiteral("apiUrl"), QStringLiteral("http://127.0.0.1:9/api/")));
        QVERIFY(defaults().setString(QStringLiteral("action"), QStringLiteral("configure")));
        QVERIFY(defaults().setBool(QStringLiteral("isTeacher"), true));

        int notifications = 0;
        platform::ScopedObserver observer(platform::UserDefaultsDidChangeNotification,
                                          [&](const platform::Notification &) { ++notifications; });
        platform::LogCapture log;

        m_launched = std::make_shared<LaunchProbe>();
        QCOMPARE(launch(m_launched), 0);

        // The API client got the configuration of this launch; nothing refused it.
        const auto configuration = QVFoundation::currentConfiguration();
        QVERIFY(configuration);
        QCOMPARE(configuration->baseUrl(), QVText(QStringLiteral("http://127.0.0.1:9/api/")));
        QCOMPARE(QVFoundation::getApiVersion(), QVText(QStringLiteral("3")));
        QCOMPARE(QVFoundation::getBundleId(), QVText(kService));
        QVERIFY(log.linesStartingWith(QStringLiteral("NSInternalInconsistencyException")).isEmpty());

        // The status item, with the program's "icon" as a template.
        platform::StatusItem *item = m_launched->statusItem();
        QVERIFY(item);
        QCOMPARE(item->length(), platform::StatusItem::VariableLength);
        QVERIFY(item->isTemplate());
        QVERIFY(!item->image().isNull());
        const QSize size(22, 22);
        QCOMPARE(item->image().pixmap(size).toImage(),
                 platform::ImageLoader::iconNamed(QStringLiteral("icon")).pixmap(size).toImage());
        QVERIFY(!item->displayedIcon().isNull());

        // The program's icon is set once, from the same image.
        QVERIFY(!QApplication::windowIcon().isNull());
        QCOMPARE(QApplication::windowIcon().pixmap(QSize(64, 64)).toImage(),
                 platform::ImageLoader::iconNamed(QStringLiteral("icon")).pixmap(QSize(64, 64)).toImage());

        // The session test failed and put the placeholders back; what outside writers set stays.
        QVERIFY(!m_launched->configured());
        QCOMPARE(defaults().object(QStringLiteral("username")), QVariant(QStringLiteral("Loading...")));
        QCOMPARE(defaults().object(QStringLiteral("displayName")), QVariant(QStringLiteral("Loading...")));
        QCOMPARE(defaults().object(QStringLiteral("email")), QVariant(QString(QLatin1String(""))));
        QCOMPARE(defaults().object(QStringLiteral("photo")), QVariant(QStringLiteral("avatar.png")));
        QCOMPARE(defaults().object(QStringLiteral("id")), QVariant(qint64(0)));
        QCOMPARE(defaults().object(QStringLiteral("UDID")), QVariant(QStringLiteral("UDID")));
        QCOMPARE(tokenItem(QStringLiteral("token")), QStringLiteral("token"));
        QCOMPARE(tokenItem(QStringLiteral("teacherToken")), QString(QLatin1String("")));
        QCOMPARE(defaults().object(QStringLiteral("apiUrl")), QVariant(QStringLiteral("http://127.0.0.1:9/api/")));
        QCOMPARE(defaults().object(QStringLiteral("action")), QVariant(QStringLiteral("configure")));
        QCOMPARE(defaults().object(QStringLiteral("isTeacher")), QVariant(true));
        // Open views hear of the reset.
        QVERIFY(notifications > 0);

        QCOMPARE(m_launched->darkModeOn(), platform::Appearance::isDarkMode());
        QVERIFY2(m_launched->openWindows.isEmpty(), "start-up opens no window");
        QCOMPARE(log.count(QStringLiteral("App will terminate.")), 1);
    }

    // "apiUrl" changed after launch: the API configuration keeps what launching read.
    void apiUrlChangedAfterLaunchIsNotTaken()
    {
        QVERIFY(m_launched);
        QVERIFY(defaults().setString(QStringLiteral("apiUrl"), QStringLiteral("http://127.0.0.1:10/other/")));
        QCOMPARE(QVFoundation::getBaseUrl(), QVText(QStringLiteral("http://127.0.0.1:9/api/")));
    }

    // A second launch in the same process cannot configure the API client again: it is logged and ends
    // the program, and the configuration of the first launch stays.
    void secondLaunchIsRefused()
    {
        QVERIFY(m_launched);
        const auto before = QVFoundation::currentConfiguration();
        platform::LogCapture log;
        auto second = std::make_shared<LaunchProbe>();
        QCOMPARE(launch(second), 1);
        QVERIFY(log.contains(QStringLiteral("NSInternalInconsistencyException: QVFoundation is already initialized.")));
        QVERIFY(!second->statusItem());
        QCOMPARE(QVFoundation::currentConfiguration(), before);
    }

    // The session test on its own and through the status item's action.
    void sessionTest_data()
    {
        QTest::addColumn<QString>("token"); // empty: no item
        QTest::addColumn<QString>("udid");  // empty: no key
        QTest::addColumn<bool>("configured");
        QTest::newRow("signed in") << QStringLiteral("tok-1") << QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3232") << true;
        QTest::newRow("placeholder token") << QStringLiteral("token") << QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3232") << false;
        QTest::newRow("placeholder UDID") << QStringLiteral("tok-1") << QStringLiteral("UDID") << false;
        QTest::newRow("no UDID") << QStringLiteral("tok-1") << QString() << false;
        QTest::newRow("nothing") << QString() << QString() << false;
    }
    void sessionTest()
    {
        QFETCH(QString, token);
        QFETCH(QString, udid);
        QFETCH(bool, configured);
        if (!token.isEmpty())
            QCOMPARE(Keychain::add(kService, QStringLiteral("token"), token.toUtf8()), Keychain::Status::Success);
        if (!udid.isEmpty())
            QVERIFY(defaults().setString(QStringLiteral("UDID"), udid));
        QVERIFY(defaults().setString(QStringLiteral("displayName"), QStringLiteral("Sam de Vries")));

        AppDelegate delegate;
        delegate.checkIfConfigured();
        QCOMPARE(delegate.configured(), configured);
        // Only a failed test resets the keys.
        QCOMPARE(defaults().object(QStringLiteral("displayName")),
                 QVariant(configured ? QStringLiteral("Sam de Vries") : QStringLiteral("Loading...")));
        if (!configured) {
            QCOMPARE(tokenItem(QStringLiteral("token")), QStringLiteral("token"));
            QCOMPARE(defaults().object(QStringLiteral("UDID")), QVariant(QStringLiteral("UDID")));
        }
    }

    // An alert without an image of its own shows the program's icon, not the platform's generic one.
    void alertWithoutImageShowsTheProgramIcon()
    {
        QVERIFY(m_launched);
        QImage shown;
        QImage expected;
        QImage generic;
        bool seen = false;
        QTimer::singleShot(0, [&] {
            (void)QTest::qWaitFor([] { return qobject_cast<QMessageBox *>(QApplication::activeModalWidget()); }, 10000);
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return; // "seen" stays false
            seen = true;
            const int extent = 2 * box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
            const qreal dpr = box->devicePixelRatioF();
            shown = box->iconPixmap().toImage();
            expected = QApplication::windowIcon().pixmap(QSize(extent, extent), dpr).toImage();
            generic = box->style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, box)
                          .pixmap(QSize(extent, extent), dpr).toImage();
            box->buttons().first()->click();
        });
        QVAlertHelper().runMessageAlert(QStringLiteral("Removed"), QImage());
        QVERIFY(seen);
        QVERIFY(!shown.isNull());
        QCOMPARE(shown, expected);
        QVERIFY(shown != generic);
    }

    // A click of the status item runs the session test again: a sign-in after launch is seen at the next
    // click, and so is a logout.
    void clickRunsTheSessionTest()
    {
        QVERIFY(m_launched && m_launched->statusItem());
        platform::StatusItem *item = m_launched->statusItem();
        QCOMPARE(Keychain::add(kService, QStringLiteral("token"), QByteArray("tok-2")), Keychain::Status::Success);
        QVERIFY(defaults().setString(QStringLiteral("UDID"), QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3232")));
        item->performClick();
        QVERIFY(m_launched->configured());
        QCOMPARE(tokenItem(QStringLiteral("token")), QStringLiteral("tok-2"));

        QVUserDefaultsHelper().resetUserDefaults();
        item->performClick();
        QVERIFY(!m_launched->configured());
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
