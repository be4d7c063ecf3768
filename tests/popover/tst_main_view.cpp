// The main popover view against the stand-in server in this process and the session's keyring: the Logout
// item and "action", the avatar (initial or photo, no download for the placeholder), the teacher bar and
// its link, the tabs and the wallpaper grid, Logout with the overlay and one login window, and the
// details opened through the view.

#include "PopoverTestEnvironment.h"
#include "PrivatePage.h"

#include "Controllers/QVCollectionViewController.h"
#include "Controllers/QVContainerViewController.h"
#include "Controllers/QVMediaDetailsViewController.h"
#include "CustomSegues/QVFrontWindowSegue.h"
#include "Helpers/QVAvatarBackgroundHelper.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/system/Workspace.h"
#include "platform/ui/ViewController.h"

#include <QUrlQuery>

using devserver::DevServer;
using namespace catalogtest;
using namespace popovertest;

namespace {

const QString kService = QStringLiteral("com.quorvane.test.mainview");

// Counts the requests logged since the last clearRequests(). Only the end of each path is
// compared, so "/files/avatars/student.png" does not match a request for
// "/files/avatars/avatar.png/student.png".
int requestsTo(const DevServer &server, const QString &path)
{
    int count = 0;
    for (const auto &request : server.requests())
        if (request.path.endsWith(path))
            ++count;
    return count;
}

// Compares the pointers, not the types: a second wallpaper grid of the same class does not pass
// for the first one.
bool isPresented(const std::shared_ptr<platform::ViewController> &host, const std::shared_ptr<platform::ViewController> &vc)
{
    for (const auto &presented : host->presentedViewControllers())
        if (presented == vc)
            return true;
    return false;
}

} // namespace

// The tests share one process, so the defaults, the keyring, the launcher and the open login
// windows carry over from one to the next. Each test therefore writes its own state first, through
// signIn() or a reset, and only then makes the view. showMainView() gives null when no user
// appears within ten seconds, which is why its result is checked before it is used.
class TestMainView : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // One server for the whole class. Its request log keeps growing until it is cleared, in
    // cleanup() and again inside avatar().
    DevServer m_server;
    QList<QUrl> m_opened;

    // Replaces the process-wide launcher with one that starts nothing and reports success. The
    // lambda holds this, so it has to be taken out again before the test object goes. value(0)
    // gives an empty string for an empty argument list, where at(0) would assert.
    void recordOpenedUrls()
    {
        platform::Workspace::setLauncher([this](const QString &, const QStringList &arguments) {
            m_opened.append(QUrl(arguments.value(0)));
            return true;
        });
    }

private slots:
    // A failure here makes Qt Test skip the test functions. Signing in once at this point reports
    // an unusable keyring a single time, with a hint, instead of as a failure in test after test.
    // setUpProcess() comes first because signIn() takes its token from the server.
    void initTestCase()
    {
        const QString error = setUpProcess(m_root, m_server, kService);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(signIn(m_server, Account()), "no unlocked keyring: run inside scripts/testenv.sh");
        recordOpenedUrls();
    }

    // Runs after each test function and after each data row. A QVERIFY that fails inside
    // closeLoginWindows() returns from that helper only, so the lists below are still cleared for
    // the next row.
    void cleanup()
    {
        closeLoginWindows();
        m_opened.clear();
        m_server.clearRequests();
    }

    // The empty launcher drops the lambda that holds this, and the reset takes the test user's
    // sign-in out of the stored defaults.
    void cleanupTestCase()
    {
        platform::Workspace::setLauncher({});
        QVUserDefaultsHelper().resetUserDefaults();
    }

    // "configure" hides Logout; any other value, or none, shows it.
    void logoutItemFollowsAction_data()
    {
        // A QVariant rather than a QString, because signIn() tells two cases apart: an invalid
        // variant removes the key, while a variant holding an empty string is valid and is written
        // as an empty value.
        QTest::addColumn<QVariant>("action");
        QTest::addColumn<bool>("logoutVisible");
        QTest::newRow("configure") << QVariant(QStringLiteral("configure")) << false;
        QTest::newRow("no action") << QVariant() << true;
        QTest::newRow("empty") << QVariant(QString()) << true;
        QTest::newRow("other case") << QVariant(QStringLiteral("Configure")) << true;
        QTest::newRow("other value") << QVariant(QStringLiteral("enroll")) << true;
    }

    // The account is written before the view is made, so the item is judged from the first set-up
    // and not from a later change.
    void logoutItemFollowsAction()
    {
        QFETCH(QVariant, action);
        QFETCH(bool, logoutVisible);
        Account account;
        account.action = action;
        QVERIFY(signIn(m_server, account));
        auto main = showMainView();
        QVERIFY(main);
        QCOMPARE(main->menuItemLogout->isVisible(), logoutVisible);
        QVERIFY(main->menuItemQuit->isVisible());
        QCOMPARE(main->menuItemLogout->text(), platform::localized(QStringLiteral("logout")));
        QCOMPARE(main->menuItemQuit->text(), platform::localized(QStringLiteral("quit.quorvane")));
        // isHidden() reads the widget's own flag. isVisible() would also be false when merely a
        // parent is not on screen.
        QVERIFY(main->viewLoadingOverlay->isHidden());
        QVERIFY(loginWindows().isEmpty());
        QCOMPARE(main->textUsername->text(), account.displayName);
        QCOMPARE(main->textUserId->text(), account.email);
    }

    // The placeholder photo, in any URL, shows the initial and loads nothing; a real photo replaces the
    // initial; a photo that cannot be loaded leaves the coloured circle without initial.
    void avatar_data()
    {
        QTest::addColumn<QVariant>("photo");
        QTest::addColumn<bool>("initialShows");
        QTest::addColumn<bool>("imageShows");
        QTest::addColumn<QString>("requestedPath"); // on the server; empty: nothing is asked

        // The rows below write this URL in several ways. What makes a photo the placeholder is its
        // last path segment once the query, the final slashes and the escapes are gone.
        const QString avatarOnServer = m_server.fileUrl(QStringLiteral("avatars/avatar.png")).toString();
        QTest::newRow("placeholder") << QVariant(QStringLiteral("avatar.png")) << true << false << QString();
        QTest::newRow("placeholder on the server") << QVariant(avatarOnServer) << true << false << QString();
        QTest::newRow("placeholder with a query")
            << QVariant(avatarOnServer + QStringLiteral("?size=96")) << true << false << QString();
        QTest::newRow("placeholder with a final slash")
            << QVariant(avatarOnServer + QStringLiteral("/")) << true << false << QString();
        QTest::newRow("placeholder with final slashes and a query")
            << QVariant(avatarOnServer + QStringLiteral("//?size=96")) << true << false << QString();
        // %2E is the escape for a dot, so the decoded name is avatar.png again.
        QTest::newRow("placeholder written with an escape")
            << QVariant(m_server.fileUrl(QStringLiteral("avatars/avatar%2Epng")).toString()) << true << false << QString();
        // Here avatar.png is a folder and the last segment is student.png, so it counts as a real
        // photo: the server is asked, but no image comes of it. A search for the placeholder's
        // name anywhere in the URL would fail this row.
        QTest::newRow("a photo in a folder named like the placeholder")
            << QVariant(avatarOnServer + QStringLiteral("/student.png")) << false << false
            << QStringLiteral("/files/avatars/avatar.png/student.png");
        QTest::newRow("no photo") << QVariant() << true << false << QString();
        QTest::newRow("photo") << QVariant(m_server.fileUrl(QStringLiteral("avatars/student.png")).toString()) << false
                               << true << QStringLiteral("/files/avatars/student.png");
        QTest::newRow("photo missing on the server")
            << QVariant(m_server.fileUrl(QStringLiteral("avatars/nobody.png")).toString()) << false << false
            << QStringLiteral("/files/avatars/nobody.png");
        // Not the placeholder, so a load is started and the initial goes, yet the server sees no
        // request and no image results.
        QTest::newRow("data URL") << QVariant(QStringLiteral("data:image/png;base64,iVBORw0KGgo=")) << false << false
                                  << QString();
    }

    void avatar()
    {
        QFETCH(QVariant, photo);
        QFETCH(bool, initialShows);
        QFETCH(bool, imageShows);
        QFETCH(QString, requestedPath);
        Account account;
        account.photo = photo;
        QVERIFY(signIn(m_server, account));
        // Drops whatever was logged before the view exists, so that the counts below belong to
        // this view alone.
        m_server.clearRequests();

        auto main = showMainView();
        QVERIFY(main);
        // Equal counters mean that no load is pending. Zero and zero also pass at once, so a load
        // has to be counted as started by the time showMainView() returns; the comparison of
        // photoLoadsStarted() below catches one that is not.
        QVERIFY(QTest::qWaitFor([&] { return main->photoLoadsFinished() == main->photoLoadsStarted(); }, 10000));
        QCoreApplication::processEvents();
        // A load starts exactly in the rows where the initial is not shown, including those where
        // the load then fails.
        QCOMPARE(main->photoLoadsStarted() > 0, !initialShows);
        QCOMPARE(!main->textUsernameInitial->isHidden(), initialShows);
        // "Sam de Vries" gives "S". When a photo is set the text is emptied as well, not just
        // hidden.
        QCOMPARE(main->textUsernameInitial->text(), initialShows ? QStringLiteral("S") : QString());
        QCOMPARE(!main->avatarImage().isNull(), imageShows);
        // Half the width as radius turns a square into a circle: a width of 40 would need 20.
        QCOMPARE(main->avatarCornerRadius(), main->imageUserAvatar->width() / 2.0);
        // 501 is the default id of Account, which signIn() stored.
        QCOMPARE(main->avatarBackgroundColor(), QVAvatarBackgroundHelper().colorFromId(501));
        // The view may ask the server for other things, such as the lists, so only paths in the
        // avatar folder are ruled out.
        if (requestedPath.isEmpty()) {
            for (const auto &request : m_server.requests())
                QVERIFY2(!request.path.startsWith(QLatin1String("/files/avatars/")), qPrintable(request.path));
        } else {
            // Exactly one: neither a repeated set-up nor a refresh may load the same photo again.
            QCOMPARE(requestsTo(m_server, requestedPath), 1);
        }
        // The circle is drawn in the user's colour at the avatar's centre when no photo covers it.
        const QImage drawn = main->imageUserAvatar->pixmap().toImage();
        // A loaded photo covers the centre, so the colour can be checked only without one. The
        // initial does not disturb the pixel, since it is a widget of its own and not part of this
        // pixmap.
        if (!imageShows)
            QCOMPARE(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2), main->avatarBackgroundColor());
    }

    // After a reset the id is 0, which takes the colour of value 2.
    void userIdZeroTakesColourTwo()
    {
        QVERIFY(signIn(m_server, Account()));
        auto main = showMainView();
        QVERIFY(main);
        // Makes sure that the colour for 501 differs from that of value 2; otherwise the check
        // after the change would pass even if nothing had changed.
        QVERIFY(main->avatarBackgroundColor() != QVAvatarBackgroundHelper().colorFromValue(2));
        platform::UserDefaults::standard().setInteger(QStringLiteral("id"), 0);
        QCOMPARE(main->avatarBackgroundColor(), QVAvatarBackgroundHelper().colorFromValue(2));
        QCOMPARE(main->currentUser()->internalUserId(), 0);
    }

    // The bar shows for a teacher with a teacher token, and the list then ends above it.
    void teacherBar_data()
    {
        // All four combinations of the two conditions; neither one alone is enough to show the
        // bar.
        QTest::addColumn<bool>("isTeacher");
        QTest::addColumn<QString>("teacherToken");
        QTest::addColumn<bool>("barShows");
        QTest::newRow("student") << false << QString() << false;
        QTest::newRow("student with a teacher token") << false << QStringLiteral("tt-1") << false;
        QTest::newRow("teacher with a token") << true << QStringLiteral("tt-1") << true;
        QTest::newRow("teacher without a token") << true << QString() << false;
    }

    void teacherBar()
    {
        QFETCH(bool, isTeacher);
        QFETCH(QString, teacherToken);
        QFETCH(bool, barShows);
        Account account;
        account.isTeacher = isTeacher;
        account.teacherToken = teacherToken;
        QVERIFY(signIn(m_server, account));
        auto main = showMainView();
        QVERIFY(main);
        // What is left of the view to the right of the tab column and below the top bar.
        const QRect content(QVMainViewController::tabColumnWidth, QVMainViewController::topBarHeight,
                            main->view()->width() - QVMainViewController::tabColumnWidth,
                            main->view()->height() - QVMainViewController::topBarHeight);
        QCOMPARE(!main->boxTeacherOnline->isHidden(), barShows);
        QCOMPARE(main->buttonTeacherOnlineOutlet->text(), platform::localized(QStringLiteral("button.teacher.online")));
        if (barShows) {
            const QRect bar = main->boxTeacherOnline->geometry();
            QCOMPARE(bar.bottom(), content.bottom());
            // The list gives up exactly the bar's height at its lower edge: with a content height
            // of 500 and a bar of 40 it would be 460 high.
            QCOMPARE(main->containerView->geometry(), content.adjusted(0, 0, 0, -bar.height()));
        } else {
            QCOMPARE(main->containerView->geometry(), content);
        }
        // A refresh leaves the bar as the set-up decided it.
        platform::UserDefaults::standard().setBool(QStringLiteral("isTeacher"), !isTeacher);
        // Two rows make this check count. "teacher with a token" would lose its bar and "student
        // with a teacher token" would gain one if the refresh decided again. The rows without a
        // token stay hidden either way.
        QCOMPARE(!main->boxTeacherOnline->isHidden(), barShows);
    }

    // The token is one query value, whatever it holds.
    void teacherLink_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("plain") << QStringLiteral("tt-1");
        // Left unescaped, the value would end at "a", "b=c" would become a second query item and
        // "d" the fragment.
        QTest::newRow("query delimiters and fragment") << QStringLiteral("a&b=c#d");
        QTest::newRow("path and spaces") << QStringLiteral("../x y/?z");
        // %41 must come back as these three characters and not as "A", and %zz is no valid escape
        // at all, so each percent sign has to be escaped itself.
        QTest::newRow("percent") << QStringLiteral("%41%zz");
        QTest::newRow("plus") << QStringLiteral("a+b");
        // After a host name, an @ can turn the text before it into user info and the text after it
        // into the host. The checks of host() and userInfo() cover this.
        QTest::newRow("host change") << QStringLiteral("@evil.test/");
        QTest::newRow("non-ASCII") << QStringLiteral("tök€n");
    }

    // The link goes into a private page that the real opener is started with: no process started carries
    // the token in its arguments or environment, and the page sends the browser to the link.
    void teacherLink()
    {
        QFETCH(QString, token);
        Account account;
        account.isTeacher = true;
        account.teacherToken = token;
        QVERIFY(signIn(m_server, account));
        auto main = showMainView();
        QVERIFY(main);
        QVERIFY(!main->boxTeacherOnline->isHidden());

        // Without a launcher of its own, Workspace starts the real opener, which the recorder then
        // observes. The scope guard puts the recording launcher back even when a failed QVERIFY
        // leaves the function early.
        platform::Workspace::setLauncher({});
        const auto recordAgain = qScopeGuard([this] { recordOpenedUrls(); });
        qvtest::RecordingOpener opener;
        QVERIFY(opener.isReady());
        main->buttonTeacherOnlineOutlet->click();
        // The opener is a separate process, so its run has to be waited for after the click.
        const QList<qvtest::RecordingOpener::Run> runs = opener.waitForRuns(1);
        QCOMPARE(runs.size(), 1);
        const QString link = QVMainViewController::teacherLink(token).toString(QUrl::FullyEncoded);
        // The raw token alone would miss an escaped one, so the encoded link and the parameter
        // name "authtoken" are looked for too. The name turns up in any spelling of the link.
        for (const QByteArray &text : runs.front().arguments + runs.front().environment) {
            QVERIFY2(!text.contains(token.toUtf8()), text.constData());
            QVERIFY2(!text.contains(link.toUtf8()), text.constData());
            QVERIFY2(!text.contains("authtoken"), text.constData());
        }
        QCOMPARE(runs.front().arguments.size(), 2);
        const QString page = QFile::decodeName(runs.front().arguments.at(1));
        // 0600 and 0700 let only the owner read the page and enter its folder, which matters
        // because the page holds the token in plain text.
        QCOMPARE(qvtest::fileMode(page), 0600);
        QCOMPARE(qvtest::fileMode(QFileInfo(page).absolutePath()), 0700);
        QCOMPARE(qvtest::fileOwner(page), ::geteuid());
        const qvtest::PageTargets targets = qvtest::pageTargets(qvtest::fileContents(page));
        // The page names its target twice, as a refresh and in a script. Each must give this one
        // link and nothing else.
        QCOMPARE(targets.refresh, QStringList{link});
        QCOMPARE(targets.script, QStringList{link});

        // StrictMode rejects a malformed URL. The default tolerant mode would repair a stray
        // percent sign and so hide an encoding mistake.
        const QUrl opened(targets.refresh.front(), QUrl::StrictMode);
        const QUrl teacher(QString::fromUtf8(buildsettings::teacherUrl));
        QVERIFY2(opened.isValid(), qPrintable(opened.errorString()));
        QCOMPARE(opened.scheme(), teacher.scheme());
        QCOMPARE(opened.host(), teacher.host());
        QCOMPARE(opened.port(), teacher.port());
        QCOMPARE(opened.path(), teacher.path());
        QVERIFY(!opened.hasFragment());
        QVERIFY(opened.userInfo().isEmpty());
        const QUrlQuery query(opened);
        // For the token "a&b=c#d" this must be one item whose decoded value is the whole token.
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 1);
        QCOMPARE(query.queryItemValue(QStringLiteral("authtoken"), QUrl::FullyDecoded), token);
        QVERIFY(opened.toString(QUrl::FullyEncoded).startsWith(teacher.toString() + QStringLiteral("?authtoken=")));
    }

    // A token alone is enough for this view, though the session test also needs the device's UDID.
    void tokenWithoutUdidShowsTheUser()
    {
        QVERIFY(signIn(m_server, Account()));
        // The key's own name is the value that a reset leaves there, so it stands for a device
        // without a UDID. It is written after signIn(), which stores a real one.
        platform::UserDefaults::standard().setString(QStringLiteral("UDID"), QStringLiteral("UDID"));
        auto main = showMainView();
        QVERIFY(main);
        QVERIFY(main->viewLoadingOverlay->isHidden());
        QCOMPARE(main->textUsername->text(), Account().displayName);
        QVERIFY(loginWindows().isEmpty());
    }

    // The list is child view controller 0, in the content area; the tabs switch it and mark the pressed tab.
    void tabsSwitchTheEmbeddedList()
    {
        QVERIFY(signIn(m_server, Account()));
        auto main = showMainView();
        QVERIFY(main);
        QVERIFY(!main->childViewControllers().empty());
        // The cast gives null for a controller of another class, and the check below turns that
        // into a failure instead of a crash.
        auto list = std::dynamic_pointer_cast<QVContainerViewController>(main->childViewControllers().front());
        QVERIFY(list);
        QCOMPARE(list->view()->parentWidget(), main->containerView.data());
        QVERIFY(main->buttonApps->isChecked());

        // Apps is checked at the start, so it comes last: in this order each click has to change
        // the tab.
        const struct {
            QToolButton *button;
            qint64 segment;
        } tabs[] = {{main->buttonProfiles, 1}, {main->buttonDocuments, 2}, {main->buttonApps, 0}};
        for (const auto &tab : tabs) {
            tab.button->click();
            QCOMPARE(list->selectedSegment(), tab.segment);
            // Looks at all four buttons each time, so a tab that stays marked beside the pressed
            // one is noticed.
            for (QToolButton *b : {main->buttonApps.data(), main->buttonProfiles.data(), main->buttonDocuments.data(),
                                   main->buttonWallpapers.data()})
                QCOMPARE(b->isChecked(), b == tab.button);
        }
    }

    // The second press dismisses the first grid before the second opens; another tab closes it.
    void wallpapersTabTwice()
    {
        QVERIFY(signIn(m_server, Account()));
        auto main = showMainView();
        QVERIFY(main);
        auto list = std::dynamic_pointer_cast<QVContainerViewController>(main->childViewControllers().front());
        main->buttonWallpapers->click();
        // Holding this pointer keeps the first grid's memory in use, so the second cannot get the
        // same address and the comparison of the two is reliable.
        const auto first = main->collectionView();
        QVERIFY(first);
        QVERIFY(isPresented(main, first));
        // The embedded list also moves to segment 3, although the grid is a separate presented
        // controller.
        QCOMPARE(list->selectedSegment(), qint64(3));
        QVERIFY(main->buttonWallpapers->isChecked());

        main->buttonWallpapers->click();
        const auto second = main->collectionView();
        QVERIFY(second);
        QVERIFY(second != first);
        QVERIFY(!isPresented(main, first));
        QVERIFY(isPresented(main, second));
        // One entry shows that the grids replace each other and do not pile up.
        QCOMPARE(main->presentedViewControllers().size(), size_t(1));
        // Over the content area.
        QCOMPARE(second->view()->parentWidget(), main->view());
        QCOMPARE(second->view()->pos(), QPoint(QVMainViewController::tabColumnWidth, QVMainViewController::topBarHeight));

        main->buttonProfiles->click();
        QVERIFY(!main->collectionView());
        QVERIFY(!isPresented(main, second));
        QCOMPARE(list->selectedSegment(), qint64(1));
    }

    // Opens the details for an app built here from JSON, so the test does not depend on what the
    // lists have loaded.
    void openMediaDetails()
    {
        QVERIFY(signIn(m_server, Account()));
        auto main = showMainView();
        QVERIFY(main);
        auto app = QVApp::initWithDictionary(QJsonObject{
            {QStringLiteral("status"), 3},
            {QStringLiteral("media"), QJsonObject{{QStringLiteral("id"), 7}, {QStringLiteral("name"), QStringLiteral("Atlas")},
                                                  {QStringLiteral("version"), QStringLiteral("2.1")},
                                                  {QStringLiteral("description"), QStringLiteral("Maps.")}}}}
                                               .toVariantMap());
        QVERIFY(app);
        main->openMediaDetails(app);
        QCOMPARE(main->presentedViewControllers().size(), size_t(1));
        auto details = std::dynamic_pointer_cast<QVMediaDetailsViewController>(main->presentedViewControllers().front());
        QVERIFY(details);
        // The pointer form of any_cast gives null when the value has another type, where the
        // reference form would throw. Comparing the shared pointers then shows that the view got
        // this very object and not an equal one. The result points into the details controller,
        // which has to outlive it.
        const auto *media = std::any_cast<std::shared_ptr<QVApp>>(&details->media());
        QVERIFY(media && *media == app);
        QCOMPARE(details->view()->pos(), QPoint(QVMainViewController::tabColumnWidth, QVMainViewController::topBarHeight));
    }

    // Logout: placeholders, the overlay with its turning loader, and one login window however many change
    // notifications follow; brought to the front again at each. The teacher bar stays.
    void logout()
    {
        // A teacher with a token, so that there is a bar on screen that the logout could wrongly
        // remove.
        Account account;
        account.isTeacher = true;
        account.teacherToken = QStringLiteral("tt-1");
        QVERIFY(signIn(m_server, account));
        auto main = showMainView();
        QVERIFY(main);
        QVERIFY(!main->boxTeacherOnline->isHidden());
        QVERIFY(loginWindows().isEmpty());

        int notifications = 0;
        // Declared after the counter it refers to, so it is destroyed first and cannot write to a
        // variable that is gone.
        platform::ScopedObserver counter(platform::UserDefaultsDidChangeNotification,
                                         [&](const platform::Notification &) { ++notifications; });
        // The reset and the view's answers to it run within this call, so the checks below need no
        // waiting.
        main->menuItemLogout->trigger();

        QVERIFY(notifications > 1); // each write of the reset
        // A reset does not leave the key empty but holding its own name.
        QCOMPARE(QVTokenStore::stringForKey(QStringLiteral("token")), QVText(QStringLiteral("token")));
        QCOMPARE(platform::UserDefaults::standard().string(QStringLiteral("UDID")), QVText(QStringLiteral("UDID")));
        QVERIFY(!main->viewLoadingOverlay->isHidden());
        QCOMPARE(main->imageLoading->imageName(), QStringLiteral("loader"));
        QVERIFY(main->imageLoading->isAnimating());
        QCOMPARE(main->textUsername->text(), QStringLiteral("Loading..."));
        QCOMPARE(main->textUserId->text(), QString());
        // The initial follows the placeholder name: "Loading..." gives "L".
        QCOMPARE(main->textUsernameInitial->text(), QStringLiteral("L"));
        QVERIFY(!main->boxTeacherOnline->isHidden());
        QCOMPARE(loginWindows().size(), 1);
        // Finds the open window by the segue's identifier. This lookup is what lets later changes
        // reuse the window.
        auto login = QVFrontWindowSegue::openWindowController(QVMainViewController::loginSegue);
        QVERIFY(login);
        QCOMPARE(login->window(), loginWindows().front());

        // A later change from anywhere brings the same window to the front.
        platform::UserDefaults::standard().setString(QStringLiteral("email"), QStringLiteral("changed"));
        QCOMPARE(loginWindows().size(), 1);
        QCOMPARE(QVFrontWindowSegue::openWindowController(QVMainViewController::loginSegue), login);
        QCOMPARE(QApplication::topLevelWidgets().contains(login->window()), true);

        // Once it is closed, the next change opens a new one.
        closeLoginWindows();
        // A closed window is no longer found, which is the condition for opening a new one.
        QVERIFY(!QVFrontWindowSegue::openWindowController(QVMainViewController::loginSegue));
        platform::UserDefaults::standard().setString(QStringLiteral("username"), QStringLiteral("changed"));
        QCOMPARE(loginWindows().size(), 1);
        // login still holds the old controller, so a different pointer here really means a new
        // one.
        QVERIFY(QVFrontWindowSegue::openWindowController(QVMainViewController::loginSegue) != login);
    }

    // Signing in from the login window that the view opened: the overlay goes and the top bar fills.
    void signInAfterLogoutRefreshesTheView()
    {
        // Starts from a reset instead of a sign-in. showMainView() still succeeds, because the
        // view has a current user even when only placeholders are stored.
        QVUserDefaultsHelper().resetUserDefaults();
        auto main = showMainView();
        QVERIFY(main);
        QVERIFY(!main->viewLoadingOverlay->isHidden());
        QCOMPARE(loginWindows().size(), 1);
        // Nothing is called on the view itself: the writes of the sign-in reach it as change
        // notifications, and it is up to date when signIn() returns.
        QVERIFY(signIn(m_server, Account()));
        QVERIFY(main->viewLoadingOverlay->isHidden());
        QVERIFY(!main->imageLoading->isAnimating());
        QCOMPARE(main->textUsername->text(), Account().displayName);
        // The login window closed itself on the change.
        QVERIFY(QTest::qWaitFor([] { return loginWindows().isEmpty(); }, 5000));
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestMainView)
#include "tst_main_view.moc"
