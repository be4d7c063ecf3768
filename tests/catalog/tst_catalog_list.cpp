// The catalog list pane, embedded as the main view embeds it, against the stand-in server in this process
// and a fixture Applications folder: the lists and their order, the installed match, the poll timers on a
// manual timer clock, the overlay, the search, the account reset and the pane that outlives its popover.

#include "CatalogTestEnvironment.h"

#include "platform/foundation/Timer.h"
#include "platform/ui/ImageLoader.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <vector>

using devserver::DevServer;
using devserver::Fault;
using platform::Timer;
using namespace catalogtest;

namespace {

// Resolves the key at run time, so expected texts are the localized strings and not wording fixed
// in the tests.
QString text(const char *key)
{
    return platform::localized(QString::fromLatin1(key));
}

// The bundle is a QJsonValue so that a caller can send three different shapes: a string, an
// explicit JSON null, or Undefined, which leaves the key out of the item.
QJsonObject appItem(qint64 id, const QJsonValue &bundle, const QString &name, bool busy = false)
{
    // Only 3 and 4 are sent for an application. A row that ends with status 2 therefore got it
    // from the match against the Applications folder, not from the reply.
    QJsonObject item{{QStringLiteral("isBusy"), busy},
                     {QStringLiteral("status"), busy ? 4 : 3},
                     {QStringLiteral("media"), QJsonObject{{QStringLiteral("id"), id},
                                                            {QStringLiteral("name"), name},
                                                            {QStringLiteral("version"), QStringLiteral("1.0")},
                                                            {QStringLiteral("description"), QStringLiteral("An app.")}}}};
    // Null passes this check and is sent as null; only Undefined drops the key.
    if (!bundle.isUndefined())
        item.insert(QStringLiteral("bundle"), bundle);
    return item;
}

// A profile reports its installed state in the reply itself, under other key names than a
// document: busy and installed here, isBusy and isInstalled there.
QJsonObject profileItem(qint64 id, const QString &name, bool busy, bool installed)
{
    // Busy outranks installed in the status: busy gives 4, else installed gives 2, else 3. With
    // both flags true the item carries status 4 beside installed true.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("description"), QStringLiteral("A profile.")},
                       {QStringLiteral("busy"), busy},
                       {QStringLiteral("installed"), installed},
                       {QStringLiteral("status"), busy ? 4 : installed ? 2 : 3}};
}

// The name sits under media as it does for an application, while the installed flag is at the top
// level as it is for a profile. The status follows the same ranking as in profileItem.
QJsonObject documentItem(qint64 id, const QString &name, bool busy, bool installed)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("isBusy"), busy},
                       {QStringLiteral("isInstalled"), installed},
                       {QStringLiteral("status"), busy ? 4 : installed ? 2 : 3},
                       {QStringLiteral("media"), QJsonObject{{QStringLiteral("name"), name},
                                                              {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:1/x.pdf")}}}};
}

// Each pattern serves two purposes: a fault uses it to pick the reply to replace, and requestsTo
// uses it to count the requests. Both refer to the path below the API base, which requestsTo puts
// in front.
const QString kAppsPath = QStringLiteral("selfservice/catalog/*/apps");
const QString kProfilesPath = QStringLiteral("selfservice/profile/*");
const QString kDocumentsPath = QStringLiteral("selfservice/catalog/*/documents");

// Every number other than 0 and 1 falls to the documents path. Callers pass 0 to 2; a segment
// without a list, such as 3 or -1, would be counted as documents here.
QString pathOf(int segment)
{
    return segment == 0 ? kAppsPath : segment == 1 ? kProfilesPath : kDocumentsPath;
}

// The list reply of a segment replaced by this body, until cleared.
Fault replyBody(const QString &pattern, const QJsonArray &body)
{
    Fault fault;
    fault.pathPattern = pattern;
    // Matches the same method that requestsTo counts, so a replaced reply always belongs to a
    // counted request.
    fault.method = QStringLiteral("GET");
    fault.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return fault;
}

// Reads the records directly, whereas rowNames goes through the row source. When the two are
// equal, the table is on the applications list and no search filters it.
QStringList appNames(const QVAppList &apps)
{
    QStringList names;
    for (const auto &app : apps)
        names.append(app->bundleName().toString());
    return names;
}

// The names of the rows the table shows, from the row source, as the table asks for them.
QStringList rowNames(QVContainerViewController &pane)
{
    QStringList names;
    // Asks the pane and not the table widget, so the result follows the present segment and
    // search. Whether the widget has reloaded is a separate question, which the tests put to
    // tableView->numberOfRows().
    const int rows = pane.numberOfRowsInTableView(*pane.tableView);
    for (int row = 0; row < rows; ++row) {
        const auto item = pane.itemAtRow(row);
        // A row without an item becomes a visible entry, so a row count that runs past the items
        // fails the comparison with a readable name instead of dereferencing an empty optional or
        // pointer.
        names.append(item ? QVCatalogItemName(*item) : QStringLiteral("<none>"));
    }
    return names;
}

// Both sides of an image comparison are converted to ARGB32, because QImage treats images of
// different formats as unequal even when they look the same.
QImage imageOf(const QLabel *label)
{
    return label->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The size is 72 logical pixels times the label's device pixel ratio, so at a ratio of 2 the image
// is loaded at 144 by 144. The comparison with the label's pixmap only holds when both have the
// same number of real pixels.
QImage overlayImage(const QString &name, const QLabel *label)
{
    const qreal ratio = label->devicePixelRatioF();
    QImage image = platform::ImageLoader::imageNamed(name, QSize(72, 72) * ratio);
    return image.convertToFormat(QImage::Format_ARGB32);
}

// One expected row of the applications list. In the rows below, status 2 means a matching bundle
// was found, 3 that none was, and 4 that the item is busy and not installed.
struct AppRow {
    QString name;
    qint64 status;
    QString path; // relative to the Applications folder; empty for the default path
};

} // namespace

// The expected column carries this list through a QVariant. The macro specializes a template of
// the global namespace, so it stands after the unnamed namespace has closed.
Q_DECLARE_METATYPE(QList<AppRow>)

class TestCatalogList : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // One server and one fixture folder serve all tests, so init and cleanup have to reset them
    // between rows. Members are destroyed in reverse order, which lets a host that is still there
    // go before the server it talks to.
    DevServer m_server;
    // The host that is open now, or null. Closing it does not end the pane while a test still
    // holds the shared pointer that open() returned.
    std::shared_ptr<SceneHost> m_host;

    // The count covers the server's log since it was last cleared, so callers note it before an
    // action and wait for it to grow. The converted wildcard is anchored at both ends, so a longer
    // path below the same prefix does not count.
    int requestsTo(const QString &pattern) const
    {
        // "*" stands for one path segment (the UDID).
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(DevServer::apiBasePath() + pattern));
        int count = 0;
        for (const auto &request : m_server.requests()) {
            if (request.method == "GET" && re.match(request.path).hasMatch())
                ++count;
        }
        return count;
    }

    // Requests to the API (the rows' icon loads fetch files beside it).
    int apiRequestCount() const
    {
        // Counts every method and every API path, which lets segmentWithoutList show that a switch
        // sent nothing at all and not just none of the three list requests.
        int count = 0;
        for (const auto &request : m_server.requests())
            count += request.path.startsWith(DevServer::apiBasePath()) ? 1 : 0;
        return count;
    }

    // The host shown with the pane embedded, as a popover opening shows the main view.
    std::shared_ptr<QVContainerViewController> open()
    {
        // Returns without waiting for the first applications request. completionAfterSwitch
        // depends on that to switch while the request is under way; the other tests go through
        // openAndLoad.
        m_host = std::make_shared<SceneHost>();
        auto pane = m_host->embed();
        m_host->view()->resize(kContentSize);
        m_host->view()->show();
        return pane;
    }

    // Does nothing without a host, so cleanup can call it after a test that has already closed its
    // own.
    void closeHost()
    {
        if (!m_host)
            return;
        m_host->view()->close();
        m_host.reset();
    }

    // Waits until the fetch of a segment that went out after `before` requests has completed: the list was
    // rebuilt (a new first record or a changed size), or the error overlay shows.
    bool waitForCompletion(QVContainerViewController &pane, int segment, int before, const void *oldFirst)
    {
        // Callers note the count and the first record before the action that starts the fetch.
        // Noted later, a quick reply could already be included and the wait would run out.
        if (!QTest::qWaitFor([&] { return requestsTo(pathOf(segment)) > before; }, 10000))
            return false;
        return QTest::qWaitFor(
            [&] {
                // The first record is compared by address: a rebuilt list holds newly made
                // records, so a reply with the same content still shows as a change. A failed
                // fetch leaves the list alone, hence the second condition.
                QCoreApplication::processEvents();
                return firstRecord(pane, segment) != oldFirst || errorShown(pane);
            },
            10000);
    }

    // Gives an identity to compare, never a pointer to read through. An empty list answers with
    // the pane's own address, which no record can have, so a change from empty to filled or back
    // is noticed. As in pathOf, any other number means documents.
    static const void *firstRecord(QVContainerViewController &pane, int segment)
    {
        switch (segment) {
        case 0:
            return pane.allowedApps().isEmpty() ? static_cast<const void *>(&pane) : pane.allowedApps().first().get();
        case 1:
            return pane.allowedProfiles().isEmpty() ? static_cast<const void *>(&pane) : pane.allowedProfiles().first().get();
        default:
            return pane.allowedDocuments().isEmpty() ? static_cast<const void *>(&pane) : pane.allowedDocuments().first().get();
        }
    }

    // The empty overlay uses the same box and label, so only the text tells the two apart.
    // isHidden looks at the widget's own flag and does not depend on whether its parents are on
    // screen.
    static bool errorShown(QVContainerViewController &pane)
    {
        return !pane.boxOverlay->isHidden() && pane.labelNoItems->text() == text("general.error");
    }

    // Runs the main queue until what the completion queued (overlay, reload) has run.
    static void settle()
    {
        // Several rounds are run because a handler may queue more work that only a later round
        // delivers. This covers queued work only; a reply from the server needs a qWaitFor.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents();
        }
    }

    // Opens the pane and waits for the first applications completion.
    std::shared_ptr<QVContainerViewController> openAndLoad()
    {
        // Noted before the pane opens, because the request may already be out when open() returns.
        const int before = requestsTo(kAppsPath);
        auto pane = open();
        // A timeout gives null, and each caller checks it with QVERIFY. The macro cannot stand
        // here, since on failure it returns without a value.
        if (!QTest::qWaitFor([&] { return requestsTo(kAppsPath) > before; }, 10000))
            return nullptr;
        // The loading box hides after a filled list, an empty list and a failure alike. A pane
        // returned from here has finished its first fetch, whatever came of it.
        if (!QTest::qWaitFor([&] { return pane->indicatorBox->isHidden(); }, 10000))
            return nullptr;
        settle();
        return pane;
    }

    // Switches like a tab does and waits for that segment's completion.
    bool switchAndLoad(QVContainerViewController &pane, int segment)
    {
        // Only for segments 0 to 2. A segment without a list sends no request, so the first wait
        // would run its full 10 seconds and give false.
        const int before = requestsTo(pathOf(segment));
        pane.switchItem(segment);
        // The request has to be seen first: a box still hidden from the load before would end the
        // second wait before this fetch had begun.
        if (!QTest::qWaitFor([&] { return requestsTo(pathOf(segment)) > before; }, 10000))
            return false;
        if (!QTest::qWaitFor([&] { return pane.indicatorBox->isHidden(); }, 10000))
            return false;
        settle();
        return true;
    }

    // Moves the timer clock on by the seconds; true when the segment's fetch went out then and completed.
    bool tick(QVContainerViewController &pane, int segment, double seconds)
    {
        // Needs an armed timer that falls due within the given seconds. Otherwise no request goes
        // out and the result is false after the 10 second wait.
        const int before = requestsTo(pathOf(segment));
        const void *first = firstRecord(pane, segment);
        // Only the platform timers follow this clock. The waits that come after it run in real
        // time, as the reply still has to travel.
        Timer::advanceClock(seconds);
        const bool done = waitForCompletion(pane, segment, before, first);
        settle();
        return done;
    }

    void typeSearch(QVContainerViewController &pane, const QString &typed)
    {
        // The text goes in as single key events, so the pane searches after each letter, as it
        // does for a user, and not once for the whole word.
        pane.searchBar->setFocus();
        QTest::keyClicks(pane.searchBar, typed);
    }

private slots:
    void initTestCase()
    {
        // Set before the first pane exists, so that poll timers move only when a test advances the
        // clock. On real time a busy item could be fetched again in the middle of a check.
        Timer::setManualClock(true);
        // The process id keeps the stored sign-in of test runs going on side by side apart.
        const QString service =
            QStringLiteral("com.quorvane.test.catalog.%1").arg(QCoreApplication::applicationPid());
        // An empty string means success; otherwise the text becomes the failure message.
        const QString error = setUpProcess(m_root, m_server, service);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(signIn(m_server), "no unlocked keyring: run inside scripts/testenv.sh");
    }

    // Qt Test runs this before every data row and not just once per function, so each row starts
    // with an empty Applications folder and the server's own replies.
    void init()
    {
        m_server.clearFaults();
        m_server.clearRequests();
        clearApplications(m_root);
        // Signing in for each row keeps a test that stopped half way through the account reset
        // from leaving the next one signed out.
        QVERIFY(signIn(m_server));
    }

    void cleanup()
    {
        // Taken before closeHost drops the host, and weak so that the wait below does not itself
        // keep the pane alive. If the test has already closed its host, the pointer is empty and
        // counts as expired at once.
        std::weak_ptr<QVContainerViewController> pane = m_host ? m_host->pane() : nullptr;
        closeHost();
        m_server.clearFaults();
        for (const char *kind : {"apps", "profiles", "documents"}) {
            // Ends what is left of a test's busy count. An item set busy for 10 fetches and
            // fetched twice would otherwise stay busy for 8 more, and the next test's first list
            // would arm a timer.
            for (qint64 id : {42, 43, 7, 8, 301})
                m_server.setBusyForFetches(QString::fromLatin1(kind), id, 0);
        }
        // Nothing of this test may poll into the next one: the pane goes once its fetches have answered.
        QVERIFY(QTest::qWaitFor([&] {
            QCoreApplication::processEvents();
            if (auto alive = pane.lock()) {
                // Repeated in every round of the wait, so a timer that turns up between two rounds
                // is stopped as well.
                for (int segment : {0, 1, 2})
                    alive->stopRefreshTimer(segment);
            }
            // processEvents does not deliver deferred deletes when no event loop is running, so
            // they are sent by hand. Without this, objects released with deleteLater would stay
            // and the wait could run out.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Both conditions matter: a timer still scheduled would fire when the next test
            // advances the clock and would add a request to its count.
            return pane.expired() && Timer::scheduledCount() == 0;
        }, 10000));
    }

    // --- Lists, order and the installed match ---------------------------------------------------

    void applications_data()
    {
        QTest::addColumn<QJsonArray>("reply");
        QTest::addColumn<QStringList>("installed"); // "relative/path.app=identifier"
        QTest::addColumn<QList<AppRow>>("expected");
        // Read from the pane's class, so the rows stay right if the identifier changes.
        const QString own = QVContainerViewController::ownBundleIdentifier;

        QTest::newRow("names in case-insensitive order")
            << QJsonArray{appItem(1, QStringLiteral("b"), QStringLiteral("beta")),
                          appItem(2, QStringLiteral("a"), QStringLiteral("Alpha")),
                          appItem(3, QStringLiteral("g"), QStringLiteral("gamma"))}
            << QStringList()
            << QList<AppRow>{{QStringLiteral("Alpha"), 3, {}}, {QStringLiteral("beta"), 3, {}}, {QStringLiteral("gamma"), 3, {}}};
        {
            // Folded texts compare by code unit; names equal but for case keep the server's order.
            const char *const names[] = {"Zebra", "\u00C9mile", "apple", "APPLE", "\u00C4pfel", "\u212Aelvin", "kelvin", "ab"};
            QJsonArray items;
            for (int i = 0; i < 8; ++i)
                items.append(appItem(i + 1, QStringLiteral("n%1").arg(i), QString::fromUtf8(names[i])));
            QList<AppRow> expected;
            // Indexes into names, in the expected order. The Kelvin sign folds to k, so entry 5
            // ties with entry 6; apple and APPLE tie as 2 and 3. Ties keep the server's order,
            // which takes a stable sort. The folded accented letters have codes above z, so Zebra
            // comes before them, and U+00E4 comes before U+00E9.
            for (int i : {7, 2, 3, 5, 6, 0, 4, 1})
                expected.append({QString::fromUtf8(names[i]), 3, {}});
            QTest::newRow("names beyond ASCII and names equal but for case") << items << QStringList() << expected;
        }
        QTest::newRow("own bundle identifier left out")
            << QJsonArray{appItem(1, own, QStringLiteral("Quorvane")), appItem(2, QStringLiteral("x"), QStringLiteral("Xylo"))}
            << QStringList()
            << QList<AppRow>{{QStringLiteral("Xylo"), 3, {}}};
        QTest::newRow("own identifier only in another case is listed")
            << QJsonArray{appItem(1, own.toUpper(), QStringLiteral("Quorvane upper"))}
            << QStringList()
            << QList<AppRow>{{QStringLiteral("Quorvane upper"), 3, {}}};
        // The folder name differs from the item's name on purpose. The path has to come from the
        // bundle found by identifier; built from the name it would end in Atlas.app.
        QTest::newRow("installed bundle gives status 2 and its path")
            << QJsonArray{appItem(1, QStringLiteral("com.example.atlas"), QStringLiteral("Atlas")),
                          appItem(2, QStringLiteral("com.example.paint"), QStringLiteral("Paint"))}
            << QStringList{QStringLiteral("Atlas Maps.app=com.example.atlas")}
            << QList<AppRow>{{QStringLiteral("Atlas"), 2, QStringLiteral("Atlas Maps.app")}, {QStringLiteral("Paint"), 3, {}}};
        // Atlas.app is scanned before the School folder, and the later bundle of the same
        // identifier wins. Both still count as installed, as the size check in applications()
        // expects two.
        QTest::newRow("two bundles of one identifier: the later in scan order")
            << QJsonArray{appItem(1, QStringLiteral("com.example.atlas"), QStringLiteral("Atlas"))}
            << QStringList{QStringLiteral("Atlas.app=com.example.atlas"),
                           QStringLiteral("School/Atlas Copy.app=com.example.atlas")}
            << QList<AppRow>{{QStringLiteral("Atlas"), 2, QStringLiteral("School/Atlas Copy.app")}};
        // A bundle called Atlas.app is in the folder, yet the item stays at status 3: the match
        // goes by identifier, and a fitting file name does not help.
        QTest::newRow("identifiers compare case-sensitively")
            << QJsonArray{appItem(1, QStringLiteral("com.example.Atlas"), QStringLiteral("Atlas"))}
            << QStringList{QStringLiteral("Atlas.app=com.example.atlas")}
            << QList<AppRow>{{QStringLiteral("Atlas"), 3, {}}};
        // The entry has nothing after the equals sign, so the bundle is written with an empty
        // identifier. An item whose identifier is missing or null must not pair with it just
        // because both sides are empty.
        QTest::newRow("no identifier matches nothing")
            << QJsonArray{appItem(1, QJsonValue(QJsonValue::Undefined), QStringLiteral("Loose")),
                          appItem(2, QJsonValue(QJsonValue::Null), QStringLiteral("Null"))}
            << QStringList{QStringLiteral("NoId.app=")}
            << QList<AppRow>{{QStringLiteral("Loose"), 3, {}}, {QStringLiteral("Null"), 3, {}}};
        // Atlas is sent with status 4 and ends at 2, because an installed bundle outranks busy in
        // the shown status. Paint has no bundle and keeps 4.
        QTest::newRow("busy and installed shows installed")
            << QJsonArray{appItem(1, QStringLiteral("com.example.atlas"), QStringLiteral("Atlas"), true),
                          appItem(2, QStringLiteral("com.example.paint"), QStringLiteral("Paint"), true)}
            << QStringList{QStringLiteral("Atlas.app=com.example.atlas")}
            << QList<AppRow>{{QStringLiteral("Atlas"), 2, QStringLiteral("Atlas.app")}, {QStringLiteral("Paint"), 4, {}}};
    }

    void applications()
    {
        QFETCH(QJsonArray, reply);
        QFETCH(QStringList, installed);
        QFETCH(QList<AppRow>, expected);
        for (const QString &entry : installed) {
            // For the entry School/Atlas Copy.app=com.example.atlas the parts are the path and the
            // identifier, and the section after the last slash gives Atlas Copy.app as the name.
            // An entry that ends in the equals sign still gives two parts, the second one empty.
            const QStringList parts = entry.split(QLatin1Char('='));
            QVERIFY(writeBundle(m_root, parts.at(0), parts.at(1), parts.at(0).section(QLatin1Char('/'), -1)));
        }
        // The bundles and the reply have to be in place before the pane opens, since opening
        // starts both the folder scan and the request.
        m_server.addFault(replyBody(kAppsPath, reply));

        auto pane = openAndLoad();
        QVERIFY(pane);
        // Shows that the scan found every bundle. Otherwise a status of 3 could just as well mean
        // that nothing had been scanned.
        QCOMPARE(pane->installedApps().size(), installed.size());
        QStringList names;
        for (const AppRow &row : expected)
            names.append(row.name);
        QCOMPARE(appNames(pane->allowedApps()), names);
        QCOMPARE(rowNames(*pane), names);
        // The third look at the same list: first the records, then the row source, and here the
        // rows the table itself has loaded.
        QCOMPARE(pane->tableView->numberOfRows(), int(expected.size()));
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const auto &app = pane->allowedApps().at(i);
            QCOMPARE(app->status(), expected.at(i).status);
            // The closing slash tells the two origins apart. An item without a bundle gets a path
            // built from its name, such as Paint.app with no slash; a matched one gets the scanned
            // path, such as Atlas Maps.app followed by a slash.
            const QString path = expected.at(i).path.isEmpty()
                                     ? applicationsFolder(m_root) + QLatin1Char('/') + expected.at(i).name + QStringLiteral(".app")
                                     : applicationsFolder(m_root) + QLatin1Char('/') + expected.at(i).path + QLatin1Char('/');
            QCOMPARE(app->applicationFilePath().toString(), path);
        }
        // The table shows, the overlay does not, and any busy item keeps the applications timer armed.
        QVERIFY(!pane->tableView->isHidden());
        QVERIFY(pane->boxOverlay->isHidden());
        QVERIFY(pane->indicatorBox->isHidden());
        // The loading box's spinner stops stepping with it.
        QVERIFY(pane->spinIndicator->isAnimating() && !pane->spinIndicator->isStepping());
        // Worked out from the pane's records and not from the test data. Only the last data row
        // has busy items, so that is where a timer is expected, at the first interval of 7
        // seconds.
        const bool anyBusy = std::any_of(pane->allowedApps().begin(), pane->allowedApps().end(),
                                         [](const auto &app) { return app->isBusy(); });
        QCOMPARE(bool(pane->refreshTimer(0)), anyBusy);
        if (anyBusy)
            QCOMPARE(pane->refreshTimer(0)->timeInterval(), 7.0);
    }

    // The applications' request goes out while the installed scan runs; a list that arrives before the scan
    // has ended waits for it and is matched against that scan's result, not the one before.
    void listArrivingBeforeTheInstalledScanEnds()
    {
        m_server.addFault(replyBody(kAppsPath, QJsonArray{appItem(1, QStringLiteral("com.example.atlas"), QStringLiteral("Atlas")),
                                                          appItem(2, QStringLiteral("com.example.paint"), QStringLiteral("Paint"))}));
        auto pane = openAndLoad();
        QVERIFY(pane);
        // Pins the state before the install, so that status 2 at the end can only come from the
        // second scan.
        QCOMPARE(pane->allowedApps().at(0)->status(), 3);

        // Atlas is installed now; the next scan reads its clock first, and the gate holds it there.
        QVERIFY(writeBundle(m_root, QStringLiteral("Atlas.app"), QStringLiteral("com.example.atlas"), QStringLiteral("Atlas")));
        // Shared by the test and the scan, which runs on another thread. One flag says that the
        // scan has begun, the other lets it go on. The clock callback holds the gate through a
        // shared pointer, since it may outlive the test function.
        struct Gate {
            std::mutex mutex;
            std::condition_variable changed;
            bool scanning = false;
            bool open = false;
        };
        auto gate = std::make_shared<Gate>();
        // The helper asks this callback for the time, in nanoseconds since the epoch. Holding it
        // up here stops the scan before it has read the folder.
        pane->setAppHelper(std::make_shared<QVAppHelper>([gate] {
            std::unique_lock lock(gate->mutex);
            gate->scanning = true;
            // Waiting gives up the mutex, so the test can read and set the flags meanwhile. The
            // predicate lets a gate that is already open pass at once and ignores a wake-up
            // without cause. The limit of 30 seconds keeps a forgotten gate from blocking the
            // thread for good.
            gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
            return qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
        }));
        // The flag changes under the mutex, so the scan cannot miss it between testing the flag
        // and going to sleep. Opening twice is harmless and does happen: once in the test and once
        // at its end.
        const auto openGate = [gate] {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
            gate->changed.notify_all();
        };
        // A failed QVERIFY returns from the test early. Without this guard the scan would then
        // stay blocked for up to 30 seconds, longer than the 10 that cleanup waits for the pane to
        // go.
        const auto openAtEnd = qScopeGuard(openGate);

        const int before = requestsTo(kAppsPath);
        const void *first = firstRecord(*pane, 0);
        pane->buttonRefresh->click();
        QVERIFY(QTest::qWaitFor([&] { return requestsTo(kAppsPath) > before; }, 10000));
        // The request alone does not show that the reply has arrived. This state does: the list is
        // here and is being held back for the scan.
        QVERIFY(QTest::qWaitFor([&] { return pane->listWaitsForInstalledScan(); }, 10000));
        {
            // The block ends the lock before openGate takes the same mutex, which a thread must
            // not lock twice.
            std::lock_guard lock(gate->mutex);
            QVERIFY(gate->scanning);
        }
        QCOMPARE(firstRecord(*pane, 0), first); // the earlier list still

        openGate();
        // The count and the first record date from before the click. The request has long been
        // seen, so this waits only for the list to be rebuilt.
        QVERIFY(waitForCompletion(*pane, 0, before, first));
        settle();
        QCOMPARE(appNames(pane->allowedApps()), (QStringList{QStringLiteral("Atlas"), QStringLiteral("Paint")}));
        QCOMPARE(pane->allowedApps().at(0)->status(), 2);
        QCOMPARE(pane->allowedApps().at(0)->applicationFilePath().toString(),
                 applicationsFolder(m_root) + QStringLiteral("/Atlas.app/"));
        QCOMPARE(pane->allowedApps().at(1)->status(), 3);
        QCOMPARE(rowNames(*pane), (QStringList{QStringLiteral("Atlas"), QStringLiteral("Paint")}));
    }

    void ownApplicationAloneShowsEmptyOverlay()
    {
        // The reply itself is not empty. The overlay has to be chosen from the list that remains
        // once the pane's own application is left out.
        m_server.addFault(replyBody(kAppsPath, QJsonArray{appItem(1, QVContainerViewController::ownBundleIdentifier,
                                                                  QStringLiteral("Quorvane"))}));
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(pane->allowedApps().isEmpty());
        QVERIFY(!pane->boxOverlay->isHidden());
        QCOMPARE(pane->labelNoItems->text(), text("apps.empty.info"));
        // Searches for the very item that was left out: the search runs over the filtered list, so
        // it finds nothing.
        typeSearch(*pane, QStringLiteral("Quor"));
        QVERIFY(pane->searchBarActive());
        QVERIFY(pane->searchResults().isEmpty());
        QCOMPARE(pane->tableView->numberOfRows(), 0);
    }

    void busyProfilesAndDocumentsShowInstalling_data()
    {
        QTest::addColumn<int>("segment");
        QTest::newRow("profiles") << 1;
        QTest::newRow("documents") << 2;
    }

    void busyProfilesAndDocumentsShowInstalling()
    {
        QFETCH(int, segment);
        // Busy items are installing whatever the server says they are; the others keep their status.
        const QJsonArray reply = segment == 1 ? QJsonArray{profileItem(7, QStringLiteral("Wi-Fi"), true, true),
                                                           profileItem(8, QStringLiteral("Filter"), false, true)}
                                              : QJsonArray{documentItem(301, QStringLiteral("Guide"), true, true),
                                                           documentItem(302, QStringLiteral("Plan"), false, false)};
        // The fault is set before the pane opens but comes into play at the switch, since the pane
        // opens on the applications.
        m_server.addFault(replyBody(pathOf(segment), reply));
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, segment));
        QList<qint64> statuses;
        if (segment == 1) {
            for (const auto &profile : pane->allowedProfiles())
                statuses.append(profile->status());
        } else {
            for (const auto &document : pane->allowedDocuments())
                statuses.append(document->status());
        }
        // The first item is the busy one in both replies. Wi-Fi, for example, is sent as installed
        // as well and must still be 4, while Filter, installed and not busy, must not be.
        QCOMPARE(statuses.first(), 4);
        QVERIFY(statuses.last() != 4);
        // The server's order stands.
        const QStringList order = segment == 1 ? QStringList{QStringLiteral("Wi-Fi"), QStringLiteral("Filter")}
                                               : QStringList{QStringLiteral("Guide"), QStringLiteral("Plan")};
        // Wi-Fi stands before Filter, which sorting by name would turn round. Profiles are
        // therefore not sorted the way applications are.
        QCOMPARE(rowNames(*pane), order);
        // One busy item among idle ones is enough to arm the segment's timer.
        QVERIFY(pane->refreshTimer(segment));
        QCOMPARE(pane->refreshTimer(segment)->timeInterval(), 7.0);
    }

    // --- Polling ---------------------------------------------------------------------------------

    void busyApplicationPolledUntilNothingIsBusy()
    {
        // Calculator Pro stays busy for three fetches: the first, and the refetches 7 and 10 s later; the
        // refetch 13 s after that finds it installed and ends the polling.
        m_server.setBusyForFetches(QStringLiteral("apps"), 42, 3);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QCOMPARE(requestsTo(kAppsPath), 1);
        // The count the next timer will be armed with. The timer already running was armed with 7,
        // and each tick adds 3 for the one after it.
        QCOMPARE(pane->secondsTime(), 7);
        // The count goes from 7 to 10, from 10 to 13 and from 13 to 16. The last round still
        // raises it, but the fetch finds nothing busy, so no timer is armed with 16.
        for (const double interval : {7.0, 10.0, 13.0}) {
            QVERIFY(pane->refreshTimer(0));
            QCOMPARE(pane->refreshTimer(0)->timeInterval(), interval);
            const int before = requestsTo(kAppsPath);
            // Not a moment before the interval ends.
            Timer::advanceClock(interval - 0.01);
            settle();
            QCOMPARE(requestsTo(kAppsPath), before);
            // The missing hundredth of a second completes the interval, and exactly one request
            // follows.
            QVERIFY(tick(*pane, 0, 0.01));
            QCOMPARE(requestsTo(kAppsPath), before + 1);
            QCOMPARE(pane->secondsTime(), qint64(interval) + 3);
        }
        QVERIFY(!pane->refreshTimer(0));
        QCOMPARE(Timer::scheduledCount(), 0);
        QCOMPARE(m_server.busyFetchesLeft(QStringLiteral("apps"), 42), 0);
        QVERIFY(std::none_of(pane->allowedApps().begin(), pane->allowedApps().end(),
                             [](const auto &app) { return app->isBusy(); }));
        // Nothing more goes out however long the pane stays open.
        const int after = requestsTo(kAppsPath);
        // Far beyond 16 seconds, the interval that would have come next.
        Timer::advanceClock(120);
        settle();
        QCOMPARE(requestsTo(kAppsPath), after);
    }

    void counterSharedBySegments()
    {
        // Ten busy fetches are more than this test makes, so neither item turns idle and every
        // completion arms its timer again.
        m_server.setBusyForFetches(QStringLiteral("apps"), 42, 10);
        m_server.setBusyForFetches(QStringLiteral("profiles"), 8, 10);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(tick(*pane, 0, 7)); // an applications tick: 10
        QCOMPARE(pane->secondsTime(), 10);
        QVERIFY(switchAndLoad(*pane, 1));
        // The switch stopped the applications timer; the profile timer starts at the shared count.
        QVERIFY(!pane->refreshTimer(0));
        QVERIFY(pane->refreshTimer(1));
        QCOMPARE(pane->refreshTimer(1)->timeInterval(), 10.0);
        QVERIFY(tick(*pane, 1, 10)); // a profile tick: 13
        QCOMPARE(pane->secondsTime(), 13);
        QCOMPARE(pane->refreshTimer(1)->timeInterval(), 13.0);
        // A timer armed from outside the fetches (a command) takes the count as it is.
        pane->armRefreshTimer(0);
        QCOMPARE(pane->refreshTimer(0)->timeInterval(), 13.0);
        pane->setSecondsTime(7);
        // The old timer is kept only to look at it after the replacement. Arming again has to
        // invalidate it, or both would fire and the segment would be fetched twice.
        auto previous = pane->refreshTimer(0);
        pane->armRefreshTimer(0);
        QVERIFY(!previous->isValid());
        QCOMPARE(pane->refreshTimer(0)->timeInterval(), 7.0);
        // These are the profiles timer at 13 seconds and the new applications timer at 7. The
        // replaced one no longer counts.
        QCOMPARE(Timer::scheduledCount(), 2);
        // A segment without a list stops every timer, as none of the three segments is on show any
        // more.
        pane->switchItem(3);
        QCOMPARE(Timer::scheduledCount(), 0);
    }

    void failedFetchEndsPollingUnderErrorOverlay()
    {
        m_server.setBusyForFetches(QStringLiteral("apps"), 42, 10);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(pane->refreshTimer(0));
        // Kept to show later that the failure has not touched the records.
        const QStringList listed = appNames(pane->allowedApps());
        m_server.addFault(Fault::statusCode(kAppsPath, 503));
        const int before = requestsTo(kAppsPath);
        Timer::advanceClock(7);
        QVERIFY(QTest::qWaitFor([&] { return requestsTo(kAppsPath) > before; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return errorShown(*pane); }, 10000));
        settle();
        QVERIFY(errorShown(*pane));
        QCOMPARE(imageOf(pane->imageNoItems), overlayImage(QStringLiteral("warning"), pane->imageNoItems));
        QVERIFY(pane->indicatorBox->isHidden());
        QVERIFY(!pane->refreshTimer(0));
        // The server would still call the item busy, but a failed fetch arms no timer, so polling
        // does not go on by itself.
        QCOMPARE(Timer::scheduledCount(), 0);
        // The list stays behind the overlay.
        QCOMPARE(appNames(pane->allowedApps()), listed);
        Timer::advanceClock(60);
        settle();
        // The one extra request is the failed fetch; the 60 seconds after it added none.
        QCOMPARE(requestsTo(kAppsPath), before + 1);
    }

    void replyThatIsNoListShowsErrorOverlay()
    {
        Fault fault;
        fault.pathPattern = kAppsPath;
        // Valid JSON, but an object where an array is expected. It has to count as a failure and
        // not as an empty list, which would show the other overlay.
        fault.body = QByteArrayLiteral("{\"not\": \"a list\"}");
        m_server.addFault(fault);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return errorShown(*pane); }, 5000));
        QVERIFY(pane->allowedApps().isEmpty());
    }

    // --- Overlay, segments and switches ----------------------------------------------------------

    void emptyOverlayPerSegment_data()
    {
        // The title keys do not follow the image names: profiles go with title.settings and
        // documents with title.files. Each row therefore spells out both.
        QTest::addColumn<int>("segment");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("textKey");
        QTest::addColumn<QString>("titleKey");
        QTest::newRow("applications") << 0 << "apps" << "apps.empty.info" << "title.apps";
        QTest::newRow("profiles") << 1 << "profiles" << "profiles.empty.info" << "title.settings";
        QTest::newRow("documents") << 2 << "documents" << "documents.empty.info" << "title.files";
    }

    void emptyOverlayPerSegment()
    {
        QFETCH(int, segment);
        QFETCH(QString, image);
        QFETCH(QString, textKey);
        QFETCH(QString, titleKey);
        m_server.addFault(replyBody(pathOf(segment), QJsonArray()));
        auto pane = openAndLoad();
        QVERIFY(pane);
        // The pane opens on segment 0, so openAndLoad has already seen the empty reply there.
        if (segment != 0)
            QVERIFY(switchAndLoad(*pane, segment));
        QCOMPARE(pane->labelTitle->text(), platform::localized(titleKey));
        QVERIFY(!pane->boxOverlay->isHidden());
        QCOMPARE(pane->labelNoItems->text(), platform::localized(textKey));
        QCOMPARE(imageOf(pane->imageNoItems), overlayImage(image, pane->imageNoItems));
        QVERIFY(pane->indicatorBox->isHidden());
        QCOMPARE(pane->tableView->numberOfRows(), 0);

        // A reply with items shows the table and hides the overlay.
        m_server.clearFaults();
        pane->buttonRefreshPress();
        // The press hides the table before any reply can arrive. A table that shows again after
        // this must come from the new completion.
        QVERIFY(pane->tableView->isHidden());
        QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return !pane->tableView->isHidden(); }, 10000));
        settle();
        QVERIFY(pane->boxOverlay->isHidden());
        QVERIFY(pane->tableView->numberOfRows() > 0);
    }

    void segmentWithoutList_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("searchEnabled");
        // Segment 3 is a known segment: it has a title and disables the search field. The numbers
        // outside the range get an empty title and leave the field enabled.
        QTest::newRow("wallpapers") << 3 << text("title.wallpapers") << false;
        QTest::newRow("past the last") << 4 << QString() << true;
        QTest::newRow("negative") << -1 << QString() << true;
    }

    void segmentWithoutList()
    {
        QFETCH(int, segment);
        QFETCH(QString, title);
        QFETCH(bool, searchEnabled);
        // A busy item gives the switch a running timer to stop; without one the timer checks would
        // pass without proving anything.
        m_server.setBusyForFetches(QStringLiteral("apps"), 42, 10);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(pane->refreshTimer(0));
        QVERIFY(!pane->allowedApps().isEmpty());
        // Kept to show that the switch leaves the overlay's text as it was.
        const QString overlayText = pane->labelNoItems->text();
        typeSearch(*pane, QStringLiteral("cal"));
        // Counted over the whole API, as no list path belongs to these segments.
        const int before = apiRequestCount();

        pane->switchItem(segment);
        settle();
        QCOMPARE(pane->selectedSegment(), segment);
        QCOMPARE(pane->labelTitle->text(), title);
        QCOMPARE(pane->searchBar->isEnabled(), searchEnabled);
        QVERIFY(pane->searchBar->text().isEmpty());
        QVERIFY(!pane->searchBarActive());
        QCOMPARE(Timer::scheduledCount(), 0);
        QVERIFY(!pane->refreshTimer(0));
        QCOMPARE(pane->numberOfRowsInTableView(*pane->tableView), 0);
        QCOMPARE(pane->tableView->numberOfRows(), 0);
        QVERIFY(!pane->indicatorBox->isHidden()); // the loading box is left shown
        QCOMPARE(pane->labelNoItems->text(), overlayText);
        QTest::qWait(200); // a fetch would have gone out at once
        QCOMPARE(apiRequestCount(), before);
        // Wallpapers empty all three lists; another value leaves them.
        QCOMPARE(pane->allowedApps().isEmpty(), segment == 3);
    }

    void switchStopsOtherTimersAndClearsSearch()
    {
        // With both items busy, each switch leaves a segment whose timer is really armed.
        m_server.setBusyForFetches(QStringLiteral("documents"), 301, 10);
        m_server.setBusyForFetches(QStringLiteral("apps"), 42, 10);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, 2));
        QVERIFY(pane->refreshTimer(2));
        QVERIFY(!pane->refreshTimer(0));
        typeSearch(*pane, QStringLiteral("plan"));
        QVERIFY(pane->searchBarActive());

        // The text typed over the documents must not carry on and filter the applications, so the
        // row count has to equal the whole list.
        QVERIFY(switchAndLoad(*pane, 0));
        QVERIFY(!pane->refreshTimer(2));
        QVERIFY(pane->refreshTimer(0));
        QVERIFY(pane->searchBar->text().isEmpty());
        QVERIFY(!pane->searchBarActive());
        QCOMPARE(pane->tableView->numberOfRows(), int(pane->allowedApps().size()));
        typeSearch(*pane, QStringLiteral("cal"));

        QVERIFY(switchAndLoad(*pane, 1));
        QVERIFY(!pane->refreshTimer(0));
        QVERIFY(pane->searchBar->text().isEmpty());
        QVERIFY(!pane->searchBarActive());
        QCOMPARE(rowNames(*pane).size(), pane->allowedProfiles().size());
    }

    void switchShowsTheNewSegmentsListUntilItsCompletion()
    {
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(switchAndLoad(*pane, 1));
        // Must not be empty, or a table wrongly left on the profiles might not be told from one
        // that shows nothing.
        const QStringList profiles = rowNames(*pane);
        QVERIFY(!profiles.isEmpty());
        // A slow applications reply: meanwhile the table shows the applications list as the last fetch
        // left it, never profiles.
        m_server.addFault(Fault::delay(kAppsPath, 400));
        // Uses switchItem and not switchAndLoad, because the checks belong in the 400 milliseconds
        // before the reply. Running the queue once through settle does not wait that long.
        pane->switchItem(0);
        settle();
        QVERIFY(!pane->indicatorBox->isHidden());
        QCOMPARE(pane->tableView->numberOfRows(), int(pane->allowedApps().size()));
        QCOMPARE(rowNames(*pane), appNames(pane->allowedApps()));
        QVERIFY(QTest::qWaitFor([&] { return pane->indicatorBox->isHidden(); }, 10000));
    }

    void completionAfterSwitch()
    {
        // The applications reply arrives after the switch to documents: it rebuilds its own list and arms its
        // own timer, but the table stays on documents and the documents completion settles the pane.
        m_server.addFault(Fault::delay(kAppsPath, 600));
        // With no documents, zero rows means the table is on the documents; any row would come
        // from the applications.
        m_server.addFault(replyBody(kDocumentsPath, QJsonArray()));
        m_server.setBusyForFetches(QStringLiteral("apps"), 42, 10);
        const int before = requestsTo(kAppsPath);
        auto pane = open();
        // The switch has to come after the request has gone out, so that its reply arrives while
        // another segment is selected.
        QVERIFY(QTest::qWaitFor([&] { return requestsTo(kAppsPath) > before; }, 10000));
        pane->switchItem(2);
        // The documents reply is not delayed, so it is the one that hides the loading box. The
        // applications reply follows later and is awaited through its list.
        QVERIFY(QTest::qWaitFor([&] { return pane->indicatorBox->isHidden(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { QCoreApplication::processEvents(); return !pane->allowedApps().isEmpty(); }, 10000));
        settle();
        QCOMPARE(pane->selectedSegment(), 2);
        QVERIFY(pane->refreshTimer(0)); // the late completion armed its own timer
        QCOMPARE(pane->tableView->numberOfRows(), 0);
        QVERIFY(rowNames(*pane).isEmpty());
        // Its choice follows its own list (table shown) but the overlay shows the selected segment's view.
        QVERIFY(!pane->tableView->isHidden());
        QCOMPARE(pane->labelNoItems->text(), text("documents.empty.info"));
    }

    // --- Search ----------------------------------------------------------------------------------

    void search_data()
    {
        // Matches are written in the order of the applications list, sorted without regard to
        // case. ABC Reader therefore comes before tablet, though the server sends tablet first.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("matches");
        QTest::newRow("two letters in any case") << "ab" << QStringList{"ABC Reader", "Crab Lab", "tablet"};
        QTest::newRow("upper case typed") << "AB" << QStringList{"ABC Reader", "Crab Lab", "tablet"};
        QTest::newRow("no match") << "zz" << QStringList();
        // Read as a wildcard, this text would also find ABC Reader. Only the name that holds the
        // asterisk itself may match.
        QTest::newRow("pattern characters are text") << "a*" << QStringList{"a*b"};
        QTest::newRow("predicate syntax is text") << "%@" << QStringList{"100%@home"};
        // The escapes stand for two typed characters, a quote and a backslash, which appear side
        // by side in the name.
        QTest::newRow("quote and backslash") << "\"\\" << QStringList{"say \"\\hi"};
        QTest::newRow("accents are not folded") << "cafe" << QStringList{"Cafe Menu"};
    }

    void search()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, matches);
        QJsonArray reply;
        int id = 1;
        for (const char *name : {"tablet", "Crab Lab", "ABC Reader", "Zebra", "a*b", "100%@home", "say \"\\hi",
                                 "Café Menu", "Cafe Menu"})
        {
            reply.append(appItem(id, QStringLiteral("com.example.%1").arg(id), QString::fromUtf8(name)));
            ++id;
        }
        m_server.addFault(replyBody(kAppsPath, reply));
        auto pane = openAndLoad();
        QVERIFY(pane);
        const QStringList all = appNames(pane->allowedApps());
        // All nine names are listed, so a name absent from the matches was filtered by the search
        // and not lost earlier.
        QCOMPARE(all.size(), 9);

        typeSearch(*pane, typed);
        QVERIFY(pane->searchBarActive());
        QCOMPARE(rowNames(*pane), matches);
        QCOMPARE(pane->tableView->numberOfRows(), int(matches.size())); // reloaded at once
        // Search results are the list's own records.
        for (const auto &item : pane->searchResults()) {
            const auto &app = std::get<std::shared_ptr<QVApp>>(item);
            // Shared pointers compare by address, so a copy of a record with the same name would
            // not pass.
            QVERIFY(std::find(pane->allowedApps().begin(), pane->allowedApps().end(), app) != pane->allowedApps().end());
        }
        // A search without a match shows an empty table, not the empty overlay.
        QVERIFY(pane->boxOverlay->isHidden());
        QVERIFY(!pane->tableView->isHidden());

        // Emptying the field shows the whole list again.
        pane->searchBar->selectAll();
        // Deletes the selected text with a key press, so the field becomes empty through the same
        // path as a user's edit.
        QTest::keyClick(pane->searchBar, Qt::Key_Backspace);
        QVERIFY(!pane->searchBarActive());
        QCOMPARE(rowNames(*pane), all);
    }

    // Characters outside ASCII that fold to ASCII letters, in the names and in the typed text.
    void searchBeyondAscii_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("matches");
        QTest::newRow("ASCII text, Kelvin sign in a name")
            << "kelvin" << QStringList{QString::fromUtf8("\u212Aelvin Scale")};
        // The long s folds to s, so the first name folds to master chef and is found by the same
        // four letters as Master Plan.
        QTest::newRow("ASCII text, long s in a name")
            << "mast" << QStringList{QString::fromUtf8("Ma\u017Fter Chef"), QStringLiteral("Master Plan")};
        // Folding works in both directions: the typed sign becomes k and finds the name that holds
        // the sign as well as the plain Kiln.
        QTest::newRow("Kelvin sign typed")
            << QString::fromUtf8("\u212A") << QStringList{QString::fromUtf8("\u212Aelvin Scale"), QStringLiteral("Kiln")};
        QTest::newRow("accented capital typed")
            << QString::fromUtf8("\u00C9cole") << QStringList{QString::fromUtf8("\u00C9COLE"), QString::fromUtf8("l'\u00E9cole")};
        // Case folding turns a capital accented e into a small accented one but never into a plain
        // e, so neither of the two names matches.
        QTest::newRow("ASCII text, no fold across accents") << "ecole" << QStringList();
    }

    void searchBeyondAscii()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, matches);
        QJsonArray reply;
        int id = 1;
        for (const char *name : {"\u212Aelvin Scale", "Kiln", "Ma\u017Fter Chef", "Master Plan", "\u00C9COLE",
                                 "l'\u00E9cole"})
        {
            reply.append(appItem(id, QStringLiteral("com.example.%1").arg(id), QString::fromUtf8(name)));
            ++id;
        }
        m_server.addFault(replyBody(kAppsPath, reply));
        auto pane = openAndLoad();
        QVERIFY(pane);
        QCOMPARE(pane->allowedApps().size(), 6);

        // Typed as key events that carry the text (keyClicks takes Latin-1 only).
        pane->searchBar->setFocus();
        // One event is sent for each UTF-16 unit, which is one whole character for all the texts
        // typed here.
        for (const QChar c : typed)
            QTest::sendKeyEvent(QTest::Click, pane->searchBar, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QVERIFY(pane->searchBarActive());
        QStringList shown = rowNames(*pane);
        // Both lists are sorted because this test asks only which names match; their order is
        // covered by the applications test.
        std::sort(shown.begin(), shown.end());
        std::sort(matches.begin(), matches.end());
        QCOMPARE(shown, matches);
    }

    void completionDuringSearchFiltersTheNewList()
    {
        m_server.addFault(replyBody(kAppsPath, QJsonArray{appItem(1, QStringLiteral("a"), QStringLiteral("Abacus")),
                                                          appItem(2, QStringLiteral("b"), QStringLiteral("Zebra")),
                                                          appItem(6, QStringLiteral("f"), QStringLiteral("Crab"))}));
        auto pane = openAndLoad();
        QVERIFY(pane);
        typeSearch(*pane, QStringLiteral("ab"));
        QCOMPARE(rowNames(*pane), (QStringList{QStringLiteral("Abacus"), QStringLiteral("Crab")}));
        // The first reply has to go before the second is added, since both are for the same path.
        m_server.clearFaults();
        // No item is shared with the first reply, so the rows checked below can only come from
        // filtering the new list: Cabin and Lab contain the typed letters, Drums does not.
        m_server.addFault(replyBody(kAppsPath, QJsonArray{appItem(3, QStringLiteral("c"), QStringLiteral("Cabin")),
                                                          appItem(4, QStringLiteral("d"), QStringLiteral("Drums")),
                                                          appItem(5, QStringLiteral("e"), QStringLiteral("Lab"))}));
        const int before = requestsTo(kAppsPath);
        const void *first = firstRecord(*pane, 0);
        pane->buttonRefreshPress();
        QVERIFY(waitForCompletion(*pane, 0, before, first));
        settle();
        QVERIFY(pane->searchBarActive());
        QCOMPARE(pane->searchBar->text(), QStringLiteral("ab"));
        QCOMPARE(rowNames(*pane), (QStringList{QStringLiteral("Cabin"), QStringLiteral("Lab")}));
        QCOMPARE(pane->tableView->numberOfRows(), 2);
    }

    void endOfSearch_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("clear button") << false;
        QTest::newRow("Escape") << true;
    }

    void endOfSearch()
    {
        QFETCH(bool, escape);
        auto pane = openAndLoad();
        QVERIFY(pane);
        const int all = int(pane->allowedApps().size());
        // With more than one application, the return to the whole list can be told from the single
        // match of the search.
        QVERIFY(all > 1);
        typeSearch(*pane, QStringLiteral("calc"));
        QCOMPARE(pane->tableView->numberOfRows(), 1);
        // Created after the typing, so it counts only the end of the search, which must be
        // signalled exactly once by either way out.
        QSignalSpy ended(pane->searchBar.data(), &platform::SearchField::searchDidEnd);
        if (escape) {
            QTest::keyClick(pane->searchBar, Qt::Key_Escape);
        } else {
            // The action is found by its object name, so that name has to stay the same in the
            // search field.
            QAction *clear = pane->searchBar->findChild<QAction *>(QStringLiteral("searchFieldClearAction"));
            QVERIFY(clear);
            QVERIFY(clear->isVisible());
            clear->trigger();
        }
        QCOMPARE(ended.size(), 1);
        QVERIFY(pane->searchBar->text().isEmpty());
        QVERIFY(!pane->searchBarActive());
        QCOMPARE(pane->tableView->numberOfRows(), all);
    }

    // --- Account reset and lifetime --------------------------------------------------------------

    void logoutEmptiesTheLists()
    {
        auto pane = openAndLoad();
        QVERIFY(pane);
        // A list is filled only by its own segment's fetch, so all three are visited before the
        // reset can show that it empties them all.
        QVERIFY(switchAndLoad(*pane, 1));
        QVERIFY(switchAndLoad(*pane, 2));
        QVERIFY(switchAndLoad(*pane, 0));
        QVERIFY(!pane->allowedApps().isEmpty());
        QVERIFY(!pane->allowedProfiles().isEmpty());
        QVERIFY(!pane->allowedDocuments().isEmpty());
        // A user-defaults change while signed in changes nothing.
        platform::UserDefaults::standard().setString(QStringLiteral("unrelated"), QStringLiteral("x"));
        settle();
        QVERIFY(!pane->allowedApps().isEmpty());

        QVUserDefaultsHelper().resetUserDefaults();
        // Checked before the event queue runs: the records have to be gone when the reset returns.
        // The table's own row count is looked at only after settle.
        QVERIFY(pane->allowedApps().isEmpty());
        QVERIFY(pane->allowedProfiles().isEmpty());
        QVERIFY(pane->allowedDocuments().isEmpty());
        settle();
        QCOMPARE(pane->tableView->numberOfRows(), 0);
        // The test has signed the account out, so it signs in again and leaves the state the
        // others start from.
        QVERIFY(signIn(m_server));
    }

    // A closed popover's list stops its timers and goes: with a poll timer pending, with a fetch still on
    // its way (whose busy answer arms nothing), and for every popover opened while an item is busy.
    void closedPopoverStopsPolling_data()
    {
        QTest::addColumn<bool>("fetchInFlight");
        QTest::addColumn<int>("opens");
        QTest::newRow("timer pending") << false << 1;
        QTest::newRow("fetch in flight") << true << 1;
        QTest::newRow("three popovers, timers pending") << false << 3;
    }

    void closedPopoverStopsPolling()
    {
        QFETCH(bool, fetchInFlight);
        QFETCH(int, opens);
        m_server.setBusyForFetches(QStringLiteral("apps"), 42, 10);
        // Weak pointers watch the panes without keeping them alive, and a QPointer turns null when
        // its widget is destroyed.
        std::vector<std::weak_ptr<QVContainerViewController>> closed;
        std::vector<QPointer<QWidget>> views;
        for (int i = 0; i < opens; ++i) {
            auto pane = openAndLoad();
            QVERIFY(pane);
            QVERIFY(pane->refreshTimer(0));
            QVERIFY(!pane->allowedApps().isEmpty());
            if (fetchInFlight) {
                // The delay keeps the reply on its way until after the popover has closed.
                m_server.addFault(Fault::delay(kAppsPath, 400));
                const int before = requestsTo(kAppsPath);
                pane->buttonRefreshPress();
                QVERIFY(QTest::qWaitFor([&] { return requestsTo(kAppsPath) > before; }, 10000));
            }
            closed.push_back(pane);
            views.push_back(pane->view());
            // The test's own pointer has to go first; as a strong one it would keep the pane alive
            // after the host has closed.
            pane.reset();
            closeHost(); // the popover closes and the main view goes
            // The pane may be gone by now or may live a little longer, for instance with a fetch
            // under way. If it lives, its timer must be stopped and its lists empty already.
            if (auto alive = closed.back().lock()) {
                QVERIFY(!alive->refreshTimer(0));
                QVERIFY(alive->allowedApps().isEmpty()); // the lists went with the popover
            }
        }
        QVERIFY(QTest::qWaitFor([&] {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return std::all_of(closed.begin(), closed.end(), [](const auto &weak) { return weak.expired(); });
        }, 10000));
        QCOMPARE(Timer::scheduledCount(), 0);
        for (const auto &view : views)
            QVERIFY(view.isNull());
        // Nothing is left to poll: the clock moving on sends nothing.
        const int before = requestsTo(kAppsPath);
        // Longer than any interval used here, and applied with all panes gone, so one request
        // would betray a timer left behind.
        Timer::advanceClock(60);
        settle();
        QCOMPARE(requestsTo(kAppsPath), before);
    }

    void overlappingFetchesEachHandleTheirOwnSegment()
    {
        // Busy in the first fetch only: two refreshes overlap, each completion rebuilds the list, and the
        // first that finds nothing busy stops the timer the first fetch armed.
        m_server.setBusyForFetches(QStringLiteral("apps"), 42, 1);
        auto pane = openAndLoad();
        QVERIFY(pane);
        QVERIFY(pane->refreshTimer(0));
        const int before = requestsTo(kAppsPath);
        pane->buttonRefreshPress();
        // No events run between the two presses, so the second fetch starts before the first reply
        // can be handled.
        pane->buttonRefreshPress();
        QVERIFY(QTest::qWaitFor([&] { return requestsTo(kAppsPath) >= before + 2; }, 10000));
        QVERIFY(QTest::qWaitFor([&] {
            // A refresh hides the table until it completes, and the timer goes only with a reply
            // that has nothing busy. Both together show that such a completion has run.
            QCoreApplication::processEvents();
            return !pane->refreshTimer(0) && !pane->tableView->isHidden();
        }, 10000));
        settle();
        QCOMPARE(rowNames(*pane), appNames(pane->allowedApps()));
        // Two completions have each rebuilt the list. Had the second added to the first, there
        // would be more than the five applications.
        QCOMPARE(pane->allowedApps().size(), 5);
        QCOMPARE(Timer::scheduledCount(), 0);
    }
};

// Provides the QApplication that the widgets need. The moc output is included after the class
// because a class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(TestCatalogList)
#include "tst_catalog_list.moc"
