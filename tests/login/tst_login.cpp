// The login window and its sign-in form, driven through their controls against the stand-in server in
// this process (tokens in the session's keyring, under a keychain service of the test's own).

#include "LoginTestEnvironment.h"

#include "API/Entities/QVThrottleManager.h"
#include "API/QVTokenStore.h"
#include "Cells/QVCompanyCellView.h"
#include "Helpers/QVUserDefaultsHelper.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/ui/Application.h"
#include "platform/ui/WindowLevel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

// Drives the login window from outside, through the widgets a user would touch, and judges the
// outcome by three things: what the form shows, which requests the in-process server recorded, and
// what the user defaults and the token store hold. A test opens its windows with open(), types and
// clicks through the helpers, and then polls, because searches are debounced and replies arrive
// later through the event loop. Defaults, token, pending searches, recorded requests and faults
// belong to the whole process, so init() puts them back to the signed-out state and cleanup() lets
// pending searches run out before the next test starts. Fault is registered as a metatype so that
// it can be a column of test data.
Q_DECLARE_METATYPE(devserver::Fault)

using devserver::DevServer;
using devserver::Fault;
using devserver::RecordedRequest;
using namespace logintest;

namespace {

const QString kStudent = QStringLiteral("student@demo.quorvane.test");
const QString kStudentPassword = QStringLiteral("student-demo");
const QString kRiley = QStringLiteral("pupil@riverside.test");
const QString kRileyPassword = QStringLiteral("riverside-demo");
const QString kDemoSchool = QStringLiteral("Quorvane Demo School");
const QString kRiverside = QStringLiteral("Riverside Primary School");

// Looks the text up in the same table as the form, so that the comparisons hold in whatever
// language the tests run.
QString text(const char *key)
{
    return platform::localized(QString::fromLatin1(key));
}

platform::UserDefaults &defaults()
{
    return platform::UserDefaults::standard();
}

// Gives an absent key a text of its own, so that a check can tell it from a key stored as an empty
// string: isSignedOut() wants "email" to be present and empty.
QString storedString(const QString &key)
{
    return defaults().string(key).value_or(QStringLiteral("<absent>"));
}

} // namespace

class TestLogin : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // Declared between the folder and the windows on purpose: members are destroyed in reverse
    // order, so windows that are still held go first, then the server, and the folder with the
    // defaults last.
    DevServer m_server;
    // Owns the windows of the running test. Many tests keep only the raw pointer from
    // formOf(open()), which stays valid because the window is held here until cleanup() clears the
    // list.
    std::vector<std::shared_ptr<QVLoginWindowController>> m_windows;

    // A login window as the status item opens it: made from the storyboard and shown.
    std::shared_ptr<QVLoginWindowController> open()
    {
        auto window = instantiateLoginWindow();
        window->showWindow();
        m_windows.push_back(window);
        return window;
    }

    // Compares the whole path, so "login" counts sign-ins only and not the searches sent to
    // "login/companies". The order of the server's record is kept, which is what constFirst() and
    // constLast() in the tests rely on.
    QList<RecordedRequest> requestsTo(const QByteArray &method, const QString &endpoint) const
    {
        QList<RecordedRequest> found;
        const QString path = DevServer::apiBasePath() + endpoint;
        for (const RecordedRequest &request : m_server.requests()) {
            if (request.method == method && request.path == path)
                found.append(request);
        }
        return found;
    }
    // Counts from the last clearRequests(), which init() calls, so each test starts at 0.
    int searches() const { return int(requestsTo("POST", QStringLiteral("login/companies")).size()); }
    int signIns() const { return int(requestsTo("POST", QStringLiteral("login")).size()); }

    // Sends real key events, because only an edit by the user starts a search; setText() does not.
    // The keys add to what the field already holds: "Demo" followed by " School" gives "Demo
    // School".
    static void type(QLineEdit *field, const QString &typed)
    {
        field->setFocus();
        QTest::keyClicks(field, typed);
    }

    // Removes the whole text with one key press, so the form sees a single edit by the user and
    // searches for the empty text. QLineEdit::clear() would be a change by the program.
    static void clearByTyping(QLineEdit *field)
    {
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
    }

    // Types into the school field and waits until the search has gone out; its reply reaches the form
    // shortly after, on the main queue.
    bool search(QVLoginViewController *form, const QString &typed)
    {
        // Taken before typing, so that the helper also works for the second or third search of a
        // test.
        const int before = searches();
        type(form->textfieldSelectSchool, typed);
        // The second wait makes sure that no debounce timer is left running. True therefore means
        // that the request is out, not that its reply has been shown; callers still have to poll
        // for the list.
        return QTest::qWaitFor([&] { return searches() == before + 1; }, 5000) &&
               QTest::qWaitFor([&] { return QVThrottleManager::mappingsDictionary().isEmpty(); }, 5000);
    }

    static int rowOf(QVLoginViewController *form, const QString &name)
    {
        // No list (nothing searched yet, or the last search failed) and a list without the name
        // both give -1, so callers can poll with "rowOf(...) >= 0" from the start.
        if (!form->schools())
            return -1;
        for (int row = 0; row < form->schools()->size(); ++row) {
            if (form->schools()->at(row)->name().toString() == name)
                return row;
        }
        return -1;
    }

    static QString cellText(QVLoginViewController *form, int row)
    {
        // A missing cell, or one without a text field, yields an empty text, so the comparison in
        // the test fails instead of a null pointer being followed.
        auto *cell = qobject_cast<platform::TableCellView *>(form->tableView->viewAtColumn(0, row, true));
        return cell && cell->textField() ? cell->textField()->text() : QString();
    }

    // Clicks the row of the table, as the user chooses a school.
    static void clickRow(QVLoginViewController *form, int row)
    {
        // Scrolling has to come before the rectangle is taken: the click is sent to the viewport,
        // and a row further down would otherwise have a rectangle outside the visible part.
        form->tableView->scrollRowToVisible(row);
        const QRect rect = form->tableView->rectOfRow(row);
        QTest::mouseClick(form->tableView->viewport(), Qt::LeftButton, {}, rect.center());
    }

    // Searches for a school and chooses it in the table.
    bool choose(QVLoginViewController *form, const QString &typed, const QString &name)
    {
        if (!search(form, typed))
            return false;
        // search() returns before the reply is shown, so the row and the box are both awaited
        // here; a click on a hidden table would choose nothing.
        if (!QTest::qWaitFor([&] { return rowOf(form, name) >= 0 && form->boxTableView->isVisible(); }, 5000))
            return false;
        clickRow(form, rowOf(form, name));
        // The click is handled before mouseClick() returns, so the chosen name must already be in
        // the field.
        return form->textfieldSelectSchool->text() == name;
    }

    static void fillIn(QVLoginViewController *form, const QString &username, const QString &password)
    {
        // Emptied first because type() only adds text; a second call on the same form would
        // otherwise join the old and the new value. With an empty argument no key is sent and the
        // field simply stays empty.
        form->textFieldUsername->clear();
        form->textFieldPassword->clear();
        type(form->textFieldUsername, username);
        type(form->textFieldPassword, password);
    }

    static void pressSignIn(QVLoginViewController *form)
    {
        QTest::mouseClick(form->buttonSignIn, Qt::LeftButton);
    }

    // Signed out does not mean that the keys are missing: a reset leaves fixed values, such as the
    // text "token" under "token" and "UDID" under "UDID". A check for a real token therefore has
    // to compare with "token" and not just test for presence.
    static bool isSignedOut()
    {
        return storedString(QStringLiteral("username")) == QStringLiteral("Loading...") &&
               storedString(QStringLiteral("displayName")) == QStringLiteral("Loading...") &&
               storedString(QStringLiteral("email")).isEmpty() &&
               storedString(QStringLiteral("photo")) == QStringLiteral("avatar.png") &&
               defaults().integer(QStringLiteral("id")) == 0 &&
               QVTokenStore::stringForKey(QStringLiteral("token")) == QVText(QStringLiteral("token")) &&
               storedString(QStringLiteral("UDID")) == QStringLiteral("UDID");
    }

private slots:
    void initTestCase()
    {
        // The process id keeps runs apart. The name becomes the bundle identifier in
        // setUpProcess(), and cleanupTestCase() uses that identifier to find the keyring items
        // again.
        const QString service = QStringLiteral("com.quorvane.test.login.%1").arg(QCoreApplication::applicationPid());
        const QString error = setUpProcess(m_root, m_server, service);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        // Writes a token and reads it back, so that an unusable keyring ends the run here with a
        // clear message rather than as puzzling sign-in failures later.
        QVTokenStore::setString(QStringLiteral("probe"), QStringLiteral("token"));
        if (QVTokenStore::stringForKey(QStringLiteral("token")) != QVText(QStringLiteral("probe")))
            QFAIL("no unlocked keyring: run inside scripts/testenv.sh");
    }

    void init()
    {
        m_server.clearFaults();
        // Removes whatever the previous test signed in. The check that follows stops a test from
        // starting on a half-reset account.
        QVUserDefaultsHelper().resetUserDefaults();
        QVERIFY(isSignedOut());
        // Comes last, so that the counts start at zero even if the steps above led to a request.
        m_server.clearRequests();
    }

    void cleanup()
    {
        // No search of this test may go out during the next one.
        QTRY_VERIFY(QVThrottleManager::mappingsDictionary().isEmpty());
        m_server.clearFaults();
        // All windows are closed before the list lets go of them, and the count is then polled
        // until none is registered as open; twoWindowsBothClose() compares that count exactly.
        for (const auto &window : m_windows)
            window->close();
        m_windows.clear();
        QTRY_COMPARE(platform::WindowController::openWindowCount(), 0);
        // Runs the deletions queued with deleteLater() now, so that no widget of this test is
        // still alive to react to changes made by the next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void cleanupTestCase()
    {
        // Reset before the removals: the keyring outlives this process, and nothing may write a
        // token again once the items are gone.
        QVUserDefaultsHelper().resetUserDefaults();
        platform::Keychain::remove(platform::Bundle::main().bundleIdentifier(), QStringLiteral("token"));
        platform::Keychain::remove(platform::Bundle::main().bundleIdentifier(), QStringLiteral("teacherToken"));
    }

    // --- Set-up ----------------------------------------------------------------------------------

    void windowFromTheStoryboard()
    {
        auto window = open();
        QVERIFY(QTest::qWaitForWindowExposed(window->window()));
        QVERIFY(window->windowLogin);
        // The outlet filled from the storyboard and the controller's own window must be the same
        // object, since other tests reach the window through window().
        QCOMPARE(window->windowLogin.data(), window->window());
        QCOMPARE(window->windowLogin->level(), 1);
        QCOMPARE(platform::WindowLevel::level(window->windowLogin), 1);
        QCOMPARE(window->windowLogin->windowTitle(), text("title"));

        QVLoginViewController *form = formOf(window);
        QVERIFY(form);
        QCOMPARE(form->identifier(), QStringLiteral("loginViewController"));
        QCOMPARE(form->view()->window(), window->window());
    }

    void texts()
    {
        QVLoginViewController *form = formOf(open());
        QCOMPARE(form->textFieldTitle->text(), text("title"));
        QCOMPARE(form->textfieldSelectSchool->placeholderText(), text("select.school"));
        QCOMPARE(form->textFieldUsername->placeholderText(), text("username"));
        QCOMPARE(form->textFieldPassword->placeholderText(), text("password"));
        QCOMPARE(form->buttonSignIn->text(), text("signin"));
        QCOMPARE(form->buttonQuit->text(), text("quit"));
        QCOMPARE(form->textFieldPassword->echoMode(), QLineEdit::Password);
        QVERIFY(form->textFieldError->text().isEmpty());
        QVERIFY(form->boxTableView->isHidden());
        // No list at all, which differs from the empty list that a search without hits leaves
        // behind.
        QVERIFY(!form->schools());
    }

    // Every text of the form, in both string tables.
    void stringTables_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        const char *keys[] = {"title", "select.school", "username", "password", "signin", "quit",
                              "school.no.results", "error.select.school", "error.enter.username",
                              "error.enter.password", "error.login", "error.general", "error.not.owned"};
        for (const char *language : {"en", "nl"}) {
            // Gives 26 rows, 13 keys in each of 2 languages, named like "nl quit", so a missing
            // text is reported by language and key.
            for (const char *key : keys)
                QTest::addRow("%s %s", language, key) << QString::fromLatin1(language) << QString::fromLatin1(key);
        }
    }
    void stringTables()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        // Reads the table straight from the resources, because a lookup through localized() would
        // not show which language's table a text came from.
        QFile file(QStringLiteral(":/bundle/strings/%1.json").arg(language));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
        // A file that does not parse gives an empty object, so it fails here too, for each of its
        // keys.
        QVERIFY2(table.value(key).isString(), qPrintable(key));
        QVERIFY(!table.value(key).toString().trimmed().isEmpty());
    }

    void focusAndKeyViewLoop()
    {
        auto window = open();
        // Qt reports no focus widget while none of the application's windows is active, so the
        // focus checks are meaningless before this.
        QVERIFY(QTest::qWaitForWindowActive(window->window()));
        QVLoginViewController *form = formOf(window);
        QTRY_COMPARE(QApplication::focusWidget(), form->textfieldSelectSchool.data());

        const QList<QWidget *> loop = {form->textFieldUsername, form->textFieldPassword, form->buttonSignIn};
        // Each Tab goes to the widget that has the focus at that moment, so the loop walks the
        // real chain from the school field: user name, password, sign-in button.
        for (QWidget *next : loop) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
    }

    // --- School search ---------------------------------------------------------------------------

    void searchGoesOutAfterTheLastEdit()
    {
        QVLoginViewController *form = formOf(open());
        QVERIFY(QTest::qWaitForWindowExposed(form->view()->window()));
        QElapsedTimer gap;
        int quietGaps = 0; // gaps long enough to let a search out on their own
        const QString typed = QStringLiteral("Riv");
        // Each edit restarts the 300 ms timer. With edits at about 0, 120 and 240 ms, a single
        // search goes out at about 540 ms. On a slow machine a gap can reach 300 ms and let an
        // earlier search through; quietGaps counts those, so the test expects quietGaps + 1
        // instead of failing.
        for (int i = 0; i < typed.size(); ++i) {
            if (i > 0) {
                QTest::qWait(120);
                if (gap.elapsed() >= 300)
                    ++quietGaps;
            }
            type(form->textfieldSelectSchool, typed.mid(i, 1));
            // Started after the key was handled, so the gap is measured from the edit and not from
            // the start of the loop.
            gap.start();
        }
        const QDateTime lastEdit = QDateTime::currentDateTimeUtc();

        const auto &pending = QVThrottleManager::mappingsDictionary();
        QVERIFY(pending.contains(QVLoginViewController::searchIdentifier));
        // Checked right after the last key, while the timer must still be pending; once the search
        // has gone out, the entry is gone.
        QCOMPARE(pending.value(QVLoginViewController::searchIdentifier)->interval(), 300);
        QCOMPARE(searches(), quietGaps);

        QTRY_COMPARE(searches(), quietGaps + 1);
        const RecordedRequest request = requestsTo("POST", QStringLiteral("login/companies")).constLast();
        // The search carries the whole text "Riv", not just the last letter typed.
        QCOMPARE(field(request.body, QStringLiteral("filter")), typed);
        // The time was noted just after the key that started the timer, so the measured distance
        // can be slightly under 300 ms; 290 leaves room for that.
        QVERIFY2(lastEdit.msecsTo(request.receivedAt) >= 290, qPrintable(QString::number(lastEdit.msecsTo(request.receivedAt))));

        QTRY_VERIFY(form->schools().has_value());
        QCOMPARE(form->schools()->size(), 1);
        QCOMPARE(form->tableView->numberOfRows(), 1);
        QCOMPARE(cellText(form, 0), kRiverside);
        QCOMPARE(platform::viewIdentifier(form->tableView->viewAtColumn(0, 0, true)), QStringLiteral("CompanyCell"));
        QVERIFY(form->boxTableView->isVisible());
        // Right under the school field, as wide as it.
        const QPoint fieldBottomLeft = form->textfieldSelectSchool->mapTo(form->view(), QPoint(0, form->textfieldSelectSchool->height()));
        // Together with the next check this allows a gap of 0 to 8 pixels between the field's
        // lower edge and the box.
        QVERIFY(form->boxTableView->y() >= fieldBottomLeft.y());
        QVERIFY(form->boxTableView->y() - fieldBottomLeft.y() <= 8);
        QCOMPARE(form->boxTableView->x(), fieldBottomLeft.x());
        QCOMPARE(form->boxTableView->width(), form->textfieldSelectSchool->width());
        // The fields below move down out of its way, and the window grows to hold them all.
        QTRY_VERIFY(form->textFieldUsername->mapTo(form->view(), QPoint()).y() > form->boxTableView->geometry().bottom());
        // The button's lower edge must lie within the view, so the shifted fields are not cut off
        // at the bottom.
        QVERIFY(form->buttonSignIn->mapTo(form->view(), QPoint(0, form->buttonSignIn->height())).y() <= form->view()->height());
        QVERIFY(form->view()->window()->height() >= form->view()->sizeHint().height());
    }

    void searchResultsInReplyOrder()
    {
        QVLoginViewController *form = formOf(open());
        QVERIFY(search(form, QStringLiteral("School")));
        QTRY_VERIFY(form->schools() && form->schools()->size() >= 2);
        // Cast to int because QCOMPARE wants both sides to have the same type, and the size of the
        // list may be a wider one.
        QCOMPARE(form->tableView->numberOfRows(), int(form->schools()->size()));
        for (int row = 0; row < form->schools()->size(); ++row)
            QCOMPARE(cellText(form, row), form->schools()->at(row)->name().toString());
        QVERIFY(rowOf(form, kDemoSchool) >= 0);
        QVERIFY(rowOf(form, kRiverside) >= 0);
        QVERIFY(form->boxTableView->isVisible());
    }

    void searchWithoutResultHidesTheBox()
    {
        QVLoginViewController *form = formOf(open());
        QVERIFY(search(form, QStringLiteral("Demo")));
        QTRY_VERIFY(form->boxTableView->isVisible());

        // Cleared by the user: the empty text is searched too, and finds nothing.
        clearByTyping(form->textfieldSelectSchool);
        // One search for "Demo" and one for the emptied field.
        QTRY_COMPARE(searches(), 2);
        QCOMPARE(field(requestsTo("POST", QStringLiteral("login/companies")).constLast().body, QStringLiteral("filter")),
                 QString());
        QTRY_VERIFY(form->boxTableView->isHidden());
        // The list exists and is empty: finding nothing is a valid answer, so the error text stays
        // empty, unlike in failedSearch().
        QVERIFY(form->schools());
        QVERIFY(form->schools()->isEmpty());
        QCOMPARE(form->tableView->numberOfRows(), 0);
        QVERIFY(form->textFieldError->text().isEmpty());
    }

    void failedSearch()
    {
        QVLoginViewController *form = formOf(open());
        QVERIFY(search(form, QStringLiteral("Demo")));
        QTRY_VERIFY(form->boxTableView->isVisible());

        // Has no limit on its uses, so it would answer later searches with 500 as well, until
        // clearFaults() is called below.
        m_server.addFault(Fault::statusCode(QStringLiteral("login/companies"), 500));
        QVERIFY(search(form, QStringLiteral(" School")));
        QTRY_COMPARE(form->textFieldError->text(), text("school.no.results"));
        // A failure drops the earlier list altogether, so the schools found for "Demo" can no
        // longer be chosen.
        QVERIFY(!form->schools());
        QVERIFY(form->boxTableView->isHidden());
        QCOMPARE(form->tableView->numberOfRows(), 0);

        // The next successful search clears the error.
        m_server.clearFaults();
        // The field now holds "Demo Schoolx". What clears the error is that the request succeeds;
        // whether a school matches does not matter.
        QVERIFY(search(form, QStringLiteral("x")));
        QTRY_VERIFY(form->textFieldError->text().isEmpty());
    }

    // Of two overlapping searches, the reply that arrives last sets the list.
    void lastReplyWins()
    {
        QVLoginViewController *form = formOf(open());
        Fault slow = Fault::delay(QStringLiteral("login/companies"), 900);
        // Only the first search is delayed. It leaves after about 300 ms and is answered some 900
        // ms later, while the second one, sent in between, gets its reply at once.
        slow.remaining = 1;
        m_server.addFault(slow);
        type(form->textfieldSelectSchool, QStringLiteral("Demo"));
        // The first search must be on its way before the field is edited again; otherwise the new
        // edit would replace it and there would be no overlap.
        QTRY_COMPARE(searches(), 1);
        clearByTyping(form->textfieldSelectSchool);
        QVERIFY(search(form, QStringLiteral("Riverside")));
        // The quick reply for "Riverside" fills the list first, then the late one for "Demo"
        // replaces it. Both states are awaited in turn, which proves the order of arrival.
        QTRY_COMPARE(rowOf(form, kRiverside), 0);
        QTRY_COMPARE(rowOf(form, kDemoSchool), 0);
        QCOMPARE(form->schools()->size(), 1);
        // The late reply changes the list only; the text of the field stays as typed.
        QCOMPARE(form->textfieldSelectSchool->text(), QStringLiteral("Riverside"));
    }

    void choosingASchool()
    {
        QVLoginViewController *form = formOf(open());
        QVERIFY(search(form, QStringLiteral("School")));
        QTRY_VERIFY(rowOf(form, kRiverside) >= 0);
        const int row = rowOf(form, kRiverside);
        clickRow(form, row);
        QCOMPARE(form->tableView->selectedRow(), row);
        QCOMPARE(form->textfieldSelectSchool->text(), kRiverside);
        QVERIFY(form->boxTableView->isHidden());
        // A text set by the program starts no search.
        QTest::qWait(450);
        // 450 ms is longer than the 300 ms debounce, so a search started by the chosen name would
        // have been counted by now.
        QCOMPARE(searches(), 1);
        QVERIFY(QVThrottleManager::mappingsDictionary().isEmpty());

        // The same row of a later result can be chosen again.
        clearByTyping(form->textfieldSelectSchool);
        QVERIFY(search(form, QStringLiteral("School")));
        QTRY_VERIFY(form->boxTableView->isVisible());
        // A new result starts without a selection. If the old row stayed selected, clicking it
        // again would be no change of selection.
        QCOMPARE(form->tableView->selectedRow(), -1);
        clickRow(form, rowOf(form, kRiverside));
        QCOMPARE(form->textfieldSelectSchool->text(), kRiverside);
        QVERIFY(form->boxTableView->isHidden());
    }

    // --- Validation ------------------------------------------------------------------------------

    void validation_data()
    {
        QTest::addColumn<QString>("school");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        // Only the first missing field is reported, in the order school, user name, password; the
        // rows with several empty fields pin that order.
        QTest::newRow("all empty") << "" << "" << "" << "error.select.school";
        QTest::newRow("no school") << "" << "sam" << "pw" << "error.select.school";
        QTest::newRow("no user name") << "Demo" << "" << "pw" << "error.enter.username";
        QTest::newRow("no user name, no password") << "Demo" << "" << "" << "error.enter.username";
        QTest::newRow("no password") << "Demo" << "sam" << "" << "error.enter.password";
    }
    void validation()
    {
        QFETCH(QString, school);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, error);
        QVLoginViewController *form = formOf(open());
        // Set by the program, so no search starts and no school is chosen. Validation looks only
        // at the text, which is why the rows with "Demo" get past the school check.
        form->textfieldSelectSchool->setText(school);
        fillIn(form, username, password);
        pressSignIn(form);
        // Compared without polling: validation runs within the click itself, before any request.
        QCOMPARE(form->textFieldError->text(), platform::localized(error));
        // Gives a request that was sent in spite of the error time to reach the server before the
        // count is checked.
        QTest::qWait(200);
        QCOMPARE(signIns(), 0);
        QVERIFY(isSignedOut());
    }

    // Texts are taken as typed: spaces pass, and a school never chosen sends the school id 0.
    void spacesPassValidation()
    {
        QVLoginViewController *form = formOf(open());
        type(form->textfieldSelectSchool, QStringLiteral(" "));
        fillIn(form, QStringLiteral(" "), QStringLiteral(" "));
        pressSignIn(form);
        QTRY_COMPARE(signIns(), 1);
        const RecordedRequest request = requestsTo("POST", QStringLiteral("login")).constFirst();
        // field() turns "+" back into a space, so the comparison holds however the form encodes
        // it.
        QCOMPARE(field(request.body, QStringLiteral("email")), QStringLiteral(" "));
        QCOMPARE(field(request.body, QStringLiteral("password")), QStringLiteral(" "));
        QCOMPARE(field(request.body, QStringLiteral("companyId")), QStringLiteral("0"));
        QTRY_COMPARE(form->textFieldError->text(), text("error.login"));
        QVERIFY(isSignedOut());
    }

    // --- Sign-in ---------------------------------------------------------------------------------

    void rejectedPassword()
    {
        auto window = open();
        QVLoginViewController *form = formOf(window);
        QVERIFY(choose(form, QStringLiteral("Demo"), kDemoSchool));
        fillIn(form, kStudent, QStringLiteral("not-the-password"));
        pressSignIn(form);
        QTRY_COMPARE(form->textFieldError->text(), text("error.login"));
        QCOMPARE(signIns(), 1);
        QVERIFY(isSignedOut());
        // The list of devices is asked for only after the server has accepted the sign-in.
        QVERIFY(requestsTo("GET", QStringLiteral("selfservice/devices")).isEmpty());
        QVERIFY(window->window()->isVisible());

        // A press that passes validation leaves the error until its outcome replaces it.
        Fault slow = Fault::delay(QStringLiteral("login"), 600);
        // Holds back one reply only. At 200 ms the 600 ms delay is still running, so the old error
        // must be showing; after 700 ms more, 900 in all, the second rejection has arrived and
        // sets the same text.
        slow.remaining = 1;
        m_server.addFault(slow);
        pressSignIn(form);
        QTRY_COMPARE(signIns(), 2);
        QTest::qWait(200); // the reply is still held by the server
        QCOMPARE(form->textFieldError->text(), text("error.login"));
        QTest::qWait(700);
        QCOMPARE(form->textFieldError->text(), text("error.login"));

        // The next successful search clears it.
        QVERIFY(search(form, QStringLiteral(" ")));
        QTRY_VERIFY(form->textFieldError->text().isEmpty());
    }

    // A user one of whose devices is this machine: the window closes and the machine is stored as "UDID".
    void ownedDevice_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("student") << kStudent << kStudentPassword;
        QTest::newRow("teacher") << QStringLiteral("teacher@demo.quorvane.test") << QStringLiteral("teacher-demo");
    }
    void ownedDevice()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        auto window = open();
        QVERIFY(QTest::qWaitForWindowExposed(window->window()));
        QVLoginViewController *form = formOf(window);
        QVERIFY(choose(form, QStringLiteral("Demo"), kDemoSchool));
        // Editing after the choice keeps the chosen school.
        type(form->textfieldSelectSchool, QStringLiteral(" (edited)"));
        fillIn(form, email, password);
        pressSignIn(form);

        // Success shows only in the window closing by itself; the stored values are read after
        // that, when the device check is complete.
        QTRY_VERIFY(!window->window()->isVisible());
        QCOMPARE(storedString(QStringLiteral("UDID")), kMachineUuid);
        QVERIFY(QVUserDefaultsHelper().isSessionValid());
        QCOMPARE(storedString(QStringLiteral("email")), email);
        QVERIFY(defaults().integer(QStringLiteral("id")) != 0);
        QVERIFY(defaults().contains(QStringLiteral("isTeacher")));
        const QVText token = QVTokenStore::stringForKey(QStringLiteral("token"));
        // Being present is not enough, because the signed-out state also holds a text under this
        // key.
        QVERIFY(token && !token->isEmpty() && *token != QStringLiteral("token"));

        const QList<RecordedRequest> signIn = requestsTo("POST", QStringLiteral("login"));
        QCOMPARE(signIn.size(), 1);
        // The id of the chosen school is still sent although the field now reads "Quorvane Demo
        // School (edited)": the id comes from the choice, not from the text.
        QCOMPARE(field(signIn.first().body, QStringLiteral("companyId")), QStringLiteral("1001"));
        QCOMPARE(field(signIn.first().body, QStringLiteral("email")), email);
        QCOMPARE(field(signIn.first().body, QStringLiteral("product")), QStringLiteral("selfservice"));
        // The device request carries the new token.
        const QList<RecordedRequest> devices = requestsTo("GET", QStringLiteral("selfservice/devices"));
        QCOMPARE(devices.size(), 1);
        // Equal to the stored token, so the request was made with the token of this sign-in and
        // not with an earlier one.
        QCOMPARE(QString::fromUtf8(devices.first().header("X-Server-Token")), *token);
        QVERIFY(form->textFieldError->text().isEmpty());
        QTRY_COMPARE(platform::WindowController::openWindowCount(), 0);
    }

    // A user none of whose devices is this machine, or who has none at all.
    void deviceNotOwned_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("school");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("emptyList");
        QTest::newRow("other devices") << "Riverside" << kRiverside << kRiley << kRileyPassword << false;
        QTest::newRow("no devices") << "Demo" << kDemoSchool << kStudent << kStudentPassword << true;
    }
    void deviceNotOwned()
    {
        QFETCH(QString, search);
        QFETCH(QString, school);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(bool, emptyList);
        // This student does own the machine, as ownedDevice() shows, so the server's reply is
        // replaced by an empty array to get a user without devices.
        if (emptyList) {
            Fault none;
            none.pathPattern = QStringLiteral("selfservice/devices");
            none.body = QByteArray("[]");
            m_server.addFault(none);
        }
        auto window = open();
        QVLoginViewController *form = formOf(window);
        QVERIFY(choose(form, search, school));
        fillIn(form, email, password);
        pressSignIn(form);

        QTRY_COMPARE(form->textFieldError->text(), text("error.not.owned"));
        QCOMPARE(requestsTo("GET", QStringLiteral("selfservice/devices")).size(), 1);
        // The server gave a definite answer, so the account written during sign-in is taken back.
        // When the list cannot be fetched, it stays; see deviceListUnreachable().
        QVERIFY(isSignedOut());
        QVERIFY(!QVUserDefaultsHelper().isSessionValid());
        // Leaves time for a close that was merely delayed to become visible.
        QTest::qWait(100);
        QVERIFY(window->window()->isVisible());
    }

    void deviceListUnreachable_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("server error") << Fault::statusCode(QStringLiteral("selfservice/devices"), 503);
        QTest::newRow("dropped connection") << Fault::dropConnection(QStringLiteral("selfservice/devices"));
        QTest::newRow("not JSON") << Fault::notJson(QStringLiteral("selfservice/devices"));
    }
    // A 503, a dropped connection and a body that is not JSON must all end alike: a general error,
    // with the account and the token kept. The session is still not valid, because "UDID" is
    // written only once the machine is found among the devices.
    void deviceListUnreachable()
    {
        QFETCH(Fault, fault);
        m_server.addFault(fault);
        auto window = open();
        QVLoginViewController *form = formOf(window);
        QVERIFY(choose(form, QStringLiteral("Demo"), kDemoSchool));
        fillIn(form, kStudent, kStudentPassword);
        pressSignIn(form);

        QTRY_COMPARE(form->textFieldError->text(), text("error.general"));
        // The account stays as written, not verified.
        QCOMPARE(storedString(QStringLiteral("email")), kStudent);
        const QVText token = QVTokenStore::stringForKey(QStringLiteral("token"));
        QVERIFY(token && *token != QStringLiteral("token"));
        QCOMPARE(storedString(QStringLiteral("UDID")), QStringLiteral("UDID"));
        QVERIFY(!QVUserDefaultsHelper().isSessionValid());
        QVERIFY(window->window()->isVisible());
    }

    // A successful sign-in request whose reply is no object: an empty body, or text that does not decode.
    void signInWithoutReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("empty body") << QByteArray() << QByteArray();
        // The bytes FF and FE cannot occur in UTF-8, so the text does not decode although the JSON
        // around them is well formed.
        QTest::newRow("not valid UTF-8") << QByteArray("{\"token\":\"\xFF\xFE\"}") << QByteArray();
        // Five bytes are two and a half UTF-16 units: "{", "}" and the first half of a third. The
        // length is given because the literal contains zero bytes and would otherwise end after
        // the first character.
        QTest::newRow("cut off in its charset") << QByteArray("{\0}\0\"", 5) << QByteArray("application/json; charset=utf-16le");
    }
    void signInWithoutReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        Fault empty;
        // Has to match the sign-in request alone: choose() below still needs a genuine reply from
        // "login/companies".
        empty.pathPattern = QStringLiteral("login");
        empty.method = QStringLiteral("POST");
        empty.body = body;
        empty.contentType = contentType;
        m_server.addFault(empty);
        auto window = open();
        QVLoginViewController *form = formOf(window);
        QVERIFY(choose(form, QStringLiteral("Demo"), kDemoSchool));
        fillIn(form, kStudent, kStudentPassword);
        pressSignIn(form);
        QTRY_COMPARE(form->textFieldError->text(), text("error.general"));
        QVERIFY(isSignedOut());
        QVERIFY(requestsTo("GET", QStringLiteral("selfservice/devices")).isEmpty());
    }

    // --- Several windows -------------------------------------------------------------------------

    void twoWindowsBothClose()
    {
        auto first = open();
        auto second = open();
        QVERIFY(QTest::qWaitForWindowExposed(first->window()));
        QVERIFY(QTest::qWaitForWindowExposed(second->window()));
        QCOMPARE(platform::WindowController::openWindowCount(), 2);
        // Each window gets a form of its own from the storyboard, so choosing and typing in one
        // leaves the other untouched.
        QVERIFY(formOf(first) != formOf(second));

        QVLoginViewController *form = formOf(second);
        QVERIFY(choose(form, QStringLiteral("Demo"), kDemoSchool));
        fillIn(form, kStudent, kStudentPassword);
        pressSignIn(form);
        QTRY_VERIFY(!second->window()->isVisible());
        // Nobody touched the first window; it closes because the sign-in in the second one changed
        // the user defaults that both watch.
        QTRY_VERIFY(!first->window()->isVisible());
        QTRY_COMPARE(platform::WindowController::openWindowCount(), 0);
    }

    // The debounce identifier is one for the process: an edit in one window replaces the search still pending
    // for the other.
    void windowsShareTheSearch()
    {
        QVLoginViewController *first = formOf(open());
        QVLoginViewController *second = formOf(open());
        type(first->textfieldSelectSchool, QStringLiteral("Demo"));
        type(second->textfieldSelectSchool, QStringLiteral("Riverside"));
        QTRY_COMPARE(searches(), 1);
        QCOMPARE(field(requestsTo("POST", QStringLiteral("login/companies")).constFirst().body, QStringLiteral("filter")),
                 QStringLiteral("Riverside"));
        QTRY_VERIFY(second->schools().has_value());
        // Longer than the 300 ms debounce, so a search of the first window that had survived would
        // show up in the next count.
        QTest::qWait(400);
        QCOMPARE(searches(), 1);
        // The reply goes only to the form whose edit started the search.
        QVERIFY(!first->schools());
        QVERIFY(first->boxTableView->isHidden());
        QCOMPARE(rowOf(second, kRiverside), 0);
    }

    // Whoever changes the user defaults: every open window closes once the session test passes, and none
    // before.
    void outsideChangeClosesEveryWindow()
    {
        auto first = open();
        auto second = open();
        QVERIFY(QTest::qWaitForWindowExposed(second->window()));

        defaults().setString(QStringLiteral("action"), QStringLiteral("configure"));
        QVTokenStore::setString(m_server.issueToken(kStudent), QStringLiteral("token"));
        // A token and a name are now stored, but "UDID" still has its signed-out value, so the
        // session test fails and both windows have to stay open.
        defaults().setString(QStringLiteral("displayName"), QStringLiteral("Sam"));
        QTest::qWait(100);
        QVERIFY(first->window()->isVisible());
        QVERIFY(second->window()->isVisible());

        // The last missing piece. This single change makes the session test pass, and both windows
        // close without any use of their forms.
        defaults().setString(QStringLiteral("UDID"), kMachineUuid);
        QTRY_VERIFY(!first->window()->isVisible());
        QTRY_VERIFY(!second->window()->isVisible());
        // Set by this test alone, so it is removed here rather than left for the tests that
        // follow.
        defaults().remove(QStringLiteral("action"));
    }

    // --- Quit ------------------------------------------------------------------------------------

    void quit()
    {
        class Delegate : public platform::ApplicationDelegate {
        public:
            std::function<void()> launched;
            void applicationDidFinishLaunching() override { launched(); }
        };
        int argc = 1;
        char name[] = "tst_login";
        char *argv[] = {name, nullptr};
        platform::Application application(argc, argv);
        auto delegate = std::make_shared<Delegate>();
        QVLoginViewController *form = formOf(open());
        // The click waits until the application has launched, since quitting ends a running event
        // loop and would have no effect before run() starts one.
        delegate->launched = [form] { QTest::mouseClick(form->buttonQuit, Qt::LeftButton); };
        // Ends the loop in any case, so a failure cannot hang the run; the code 99 then differs
        // from the 0 of a normal quit.
        QTimer::singleShot(5000, [] { QCoreApplication::exit(99); }); // the quit button did nothing
        QCOMPARE(application.run(delegate), 0);
    }
};

// Creates a QApplication, which the widgets here need; the keychain tests get by with the variant
// that has no GUI.
QTEST_MAIN(TestLogin)
#include "tst_login.moc"
