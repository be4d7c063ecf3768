/*
 * Runs the operations of the app, profile, document, wallpaper and device models against a
 * DevServer in this process and checks both ends: the requests the server recorded and what the
 * callbacks got. snapshotWithUdid() makes the user, start() launches an operation by name and
 * returns an Outcome, and waitFor() runs the event loop until the callback has filled it.
 * initTestCase() must first set up directories, machine fixture, server, configuration and token.
 * The server, response cache and user defaults are shared, so init() clears faults, recorded
 * requests and cache before each row.
 */
#include "Entities/User/QVCurrentUser.h"
#include "Models/Apps/QVAppModel.h"
#include "Models/Devices/QVDevicesModel.h"
#include "Models/Documents/QVDocumentModel.h"
#include "Models/Profiles/QVProfileModel.h"
#include "Models/QVModelRequest.h"
#include "Models/Wallpapers/QVWallpaperModel.h"

#include "API/QVAPI.h"
#include "API/QVConfiguration.h"
#include "API/QVFoundation.h"
#include "API/QVTokenStore.h"
#include "BuildSettings.h"
#include "DevServer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/ResponseCache.h"
#include "platform/security/Keychain.h"
#include "platform/system/PlatformExpert.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <memory>

using devserver::DevServer;
using devserver::Fault;
using devserver::RecordedRequest;

namespace {

// initTestCase() writes this into the machine fixture, and the server must report it as its
// machine UDID. The tests that need real replies use it, because the demo device is found under
// it.
const QString kMachineUuid = QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3232");
const QString kStudent = QStringLiteral("student@demo.quorvane.test");

// What one model call gave.
struct Outcome {
    // A count and not a flag, so that waitFor() can notice a callback that runs twice.
    int calls = 0;
    bool success = false;
    // Stays undefined for the operations whose callback passes no JSON, and is expected to be
    // undefined after a failure.
    QJsonValue reply{QJsonValue::Undefined};
    QVText uuid;
    // Empty after a failure, but an existing list with no entries after a success without devices.
    std::optional<QVDeviceList> devices;
    // Starts as true, so it says something only once calls is above 0; waitFor() checks the two in
    // that order.
    bool onMainThread = true;
    bool insideCall = false;   // the callback ran before the call returned
    // Stays -1 when start() was given no log, which cannot be mistaken for a count of 0.
    int errorLinesAtCallback = -1;
};

// The device operation words its log line differently from the others, which use the operation's
// name.
QString errorPrefix(const QString &operation)
{
    return operation == QLatin1String("getDevicesWithBlock") ? QStringLiteral("Get devices with block error: ")
                                                             : operation + QStringLiteral(" error: ");
}

} // namespace

// Every request of the catalog and device models, against the stand-in server in this process.
class TestRequestModels : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_service;
    // Kept to compare with the token header of the requests, and to check that no error line shows
    // it.
    QString m_token;
    DevServer m_server;
    // The time the response cache sees. It moves only when a test moves it, so expiry can be
    // tested without waiting.
    QDateTime m_now = QDateTime::currentDateTimeUtc();

    platform::UserDefaults &defaults() { return platform::UserDefaults::standard(); }

    // The UDID reaches the user by way of the defaults, so it has to be written there before
    // init(). An empty value removes the key instead, which covers a Mac with no UDID. A user made
    // earlier is expected to keep its own UDID when this is called again; wallpaperCache() depends
    // on that.
    std::shared_ptr<QVCurrentUser> snapshotWithUdid(const QVText &udid)
    {
        if (udid)
            defaults().setString(QStringLiteral("UDID"), *udid);
        else
            defaults().remove(QStringLiteral("UDID"));
        return QVCurrentUser::init();
    }

    // Starts one operation; the outcome fills in when its callback runs.
    std::shared_ptr<Outcome> start(const QString &operation, const std::shared_ptr<QVCurrentUser> &user,
                                   const QString &action = QString(), const QString &id = QString(),
                                   platform::LogCapture *log = nullptr)
    {
        // Shared with the callbacks, so a late callback still has somewhere to write after a test
        // has ended early.
        auto outcome = std::make_shared<Outcome>();
        // Set by the calling thread, read by the callback on the main thread: atomic, since a call from the
        // global queue can call back before it returns.
        auto returned = std::make_shared<std::atomic<bool>>(false);
        const QString prefix = errorPrefix(operation);
        // Common part of the callbacks below. It captures by value because it runs after start()
        // has returned in the usual case; only the log is a plain pointer, so the LogCapture must
        // outlive the callback.
        auto note = [outcome, returned, log, prefix](bool success) {
            ++outcome->calls;
            outcome->success = success;
            outcome->onMainThread = platform::dispatch::isMainThread();
            outcome->insideCall = !returned->load();
            // Counted at this moment, and not later by the test, to prove that the error line was
            // written before the callback ran.
            if (log)
                outcome->errorLinesAtCallback = int(log->linesStartingWith(prefix).size());
        };
        auto listBlock = [outcome, note](bool success, const QJsonValue &reply) {
            note(success);
            outcome->reply = reply;
        };
        // The models here are temporaries that are gone at the end of the statement, while the
        // request is still under way. An operation must therefore not depend on its model object
        // staying alive.
        if (operation == QLatin1String("fetchAllowedApps")) {
            QVAppModel().fetchAllowedApps(user, listBlock);
        } else if (operation == QLatin1String("performAction")) {
            // The id is set directly as text, since rows use values such as "4/2#a+b&c" that no
            // number could carry.
            auto app = QVApp::initWithCustomDictionary(QJsonObject());
            app->setAppInternalId(id);
            QVAppModel().performAction(action, user, app, [outcome, note](bool success, const QVText &uuid) {
                note(success);
                outcome->uuid = uuid;
            });
        } else if (operation == QLatin1String("fetchAllowedProfiles")) {
            QVProfileModel().fetchAllowedProfiles(user, listBlock);
        } else if (operation == QLatin1String("sendProfileCommand")) {
            // Here the id is a number: toInt() turns text that is not a number into 0, so rows for
            // profiles and documents need plain digits.
            QVProfileModel().sendProfileCommand(
                user, action, QVProfile::initWithDictionary(QJsonObject{{QStringLiteral("id"), id.toInt()}}), listBlock);
        } else if (operation == QLatin1String("fetchAllowedDocuments")) {
            QVDocumentModel().fetchAllowedDocuments(user, listBlock);
        } else if (operation == QLatin1String("sendDocumentCommand")) {
            QVDocumentModel().sendDocumentCommand(
                user, action, QVDocument::initWithDictionary(QJsonObject{{QStringLiteral("id"), id.toInt()}}), listBlock);
        } else if (operation == QLatin1String("fetchAllowedWallpapers")) {
            QVWallpaperModel().fetchAllowedWallpapers(user, listBlock);
        } else if (operation == QLatin1String("getDevicesWithBlock")) {
            // Takes no user, so the user passed to start() has no effect on this operation.
            QVDevicesModel().getDevicesWithBlock([outcome, note](bool success, const std::optional<QVDeviceList> &devices) {
                note(success);
                outcome->devices = devices;
            });
        } else {
            // Stops the run on a misspelled name; otherwise the test would wait for a callback
            // that cannot come.
            qFatal("unknown operation");
        }
        *returned = true;
        return outcome;
    }

    // Follows a start() whose callback may still be pending. It returns at once from the first
    // wait if the callback has already run, and also enforces the two rules that hold for each
    // operation: one callback, on the main thread.
    static void waitFor(const std::shared_ptr<Outcome> &outcome)
    {
        // The macro keeps processing events while it waits. A blocking wait would hold up the main
        // thread, on which the callback has to run.
        QTRY_VERIFY_WITH_TIMEOUT(outcome->calls > 0, 10000);
        QTest::qWait(50); // a second callback would show here
        QCOMPARE(outcome->calls, 1);
        QVERIFY(outcome->onMainThread);
    }

    QList<RecordedRequest> wire() const { return m_server.requests(); }

    // The names start() understands; failures_data() makes its rows from them, so a new operation
    // belongs in both places.
    static QStringList operations()
    {
        return {QStringLiteral("fetchAllowedApps"),       QStringLiteral("performAction"),
                QStringLiteral("fetchAllowedProfiles"),   QStringLiteral("sendProfileCommand"),
                QStringLiteral("fetchAllowedDocuments"),  QStringLiteral("sendDocumentCommand"),
                QStringLiteral("fetchAllowedWallpapers"), QStringLiteral("getDevicesWithBlock")};
    }

private slots:
    // The order matters: the directories and the machine fixture have to be in place before the
    // server and the API code read them, and the server must be running before its address goes
    // into the configuration.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        for (const char *dir : {"defaults", "cache", "home", "machine/sys/class/dmi/id"})
            QVERIFY(QDir(m_root.path()).mkpath(QString::fromLatin1(dir)));
        // Points defaults, cache and home into the temporary directory, so a run neither reads nor
        // changes the data of the person running it.
        qputenv("QV_DEFAULTS_DIR", (m_root.path() + QStringLiteral("/defaults")).toLocal8Bit());
        qputenv("QV_CACHE_DIR", (m_root.path() + QStringLiteral("/cache")).toLocal8Bit());
        qputenv("HOME", (m_root.path() + QStringLiteral("/home")).toLocal8Bit());
        QFile uuid(m_root.path() + QStringLiteral("/machine/sys/class/dmi/id/product_uuid"));
        QVERIFY(uuid.open(QIODevice::WriteOnly));
        // The line break imitates a system file that ends with one; the UDID compared further down
        // must come back without it.
        uuid.write(kMachineUuid.toLatin1() + '\n');
        uuid.close();
        platform::PlatformExpert::setFixtureRoot(m_root.path() + QStringLiteral("/machine"));

        // The process id gives each run its own identifier, so that two runs at the same time do
        // not share one.
        m_service = QStringLiteral("com.quorvane.test.requestmodels.%1").arg(QCoreApplication::applicationPid());
        platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), m_service}});

        QString error;
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
        QCOMPARE(m_server.machineUdid(), kMachineUuid);
        m_server.setBusyDuration(std::chrono::milliseconds(100));
        // Asked of the running server instead of being written down here, so the configuration
        // follows wherever it listens.
        const QString baseUrl = m_server.baseUrl().toString();
        QVFoundation::initializeWithConfiguration(QVConfiguration::configurationWithBlock([&](QVMutableConfiguration &c) {
            c.setApiCompanyId(QString::fromUtf8(buildsettings::apiCompanyId));
            c.setApiKey(QString::fromUtf8(buildsettings::apiKey));
            c.setBaseUrl(baseUrl);
            c.setApiAppIdentifier(QStringLiteral("selfservice"));
            c.setAppName(QStringLiteral("Quorvane"));
            c.setBundleId(m_service);
            // requests() expects this value in the protocol version header.
            c.setApiVersion(QStringLiteral("3"));
        }));

        m_token = m_server.issueToken(kStudent);
        QVERIFY(!m_token.isEmpty());
        QVTokenStore::setString(m_token, QStringLiteral("token"));
        // Read back at once, because without a usable keyring the token would be lost silently and
        // the later tests would fail for reasons hard to trace. A failure in initTestCase() keeps
        // the other tests from running.
        if (QVTokenStore::stringForKey(QStringLiteral("token")) != m_token)
            QFAIL("no unlocked keyring: run inside scripts/testenv.sh");

        // The function uses this object, so cleanupTestCase() has to take it out of the shared
        // cache again.
        QVAPI::responseCache().setClock([this] { return m_now; });
    }

    // Qt Test calls this before each test function and before each row of a table. It does not
    // clear the server's command records; successes() does that for itself.
    void init()
    {
        m_server.clearFaults();
        m_server.clearRequests();
        QVAPI::responseCache().removeAll();
        // Waits for writes still queued, so that none of them can touch the cache while the next
        // test is running.
        QVAPI::responseCache().waitForPendingWrites();
    }

    // Undoes what would outlast this object: the clock that refers to it, the token in the
    // keyring, which does not go away with the temporary directory, and the fixture root.
    void cleanupTestCase()
    {
        QVAPI::responseCache().setClock({});
        QVTokenStore::removeValueForKey(QStringLiteral("token"));
        platform::PlatformExpert::setFixtureRoot(QString());
    }

    // ---- the requests on the wire ----

    void requests_data()
    {
        QTest::addColumn<QString>("operation");
        // An optional text, so that a row can stand for no UDID at all and not just for an empty
        // one.
        QTest::addColumn<QVText>("udid");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("endpoint");
        const QVText abc(QStringLiteral("ABC"));
        const QString none;
        // Fills the columns in the order in which they are declared above. The endpoint is given
        // without the API base path, which requests() puts in front.
        auto row = [](const char *name, const QString &op, const QVText &udid, const QString &action, const QString &id,
                      const char *method, const QString &endpoint) {
            QTest::newRow(name) << op << udid << action << id << QByteArray(method) << endpoint;
        };
        row("apps", QStringLiteral("fetchAllowedApps"), abc, none, none, "GET", QStringLiteral("selfservice/catalog/ABC/apps"));
        row("app command", QStringLiteral("performAction"), abc, QStringLiteral("install"), QStringLiteral("42"), "POST",
            QStringLiteral("selfservice/catalog/ABC/install/42"));
        row("profiles", QStringLiteral("fetchAllowedProfiles"), abc, none, none, "GET", QStringLiteral("selfservice/profile/ABC"));
        row("profile command", QStringLiteral("sendProfileCommand"), abc, QStringLiteral("remove"), QStringLiteral("7"), "POST",
            QStringLiteral("selfservice/profile/ABC/remove/7"));
        row("documents", QStringLiteral("fetchAllowedDocuments"), abc, none, none, "GET",
            QStringLiteral("selfservice/catalog/ABC/documents"));
        row("document command", QStringLiteral("sendDocumentCommand"), abc, QStringLiteral("remove"), QStringLiteral("7"), "POST",
            QStringLiteral("selfservice/catalog/ABC/remove/7"));
        row("wallpapers", QStringLiteral("fetchAllowedWallpapers"), abc, none, none, "GET",
            QStringLiteral("selfservice/catalog/ABC/wallpapers"));
        // The device list belongs to the account, so its path holds no UDID.
        row("devices", QStringLiteral("getDevicesWithBlock"), abc, none, none, "GET", QStringLiteral("selfservice/devices"));
        // The models do not check the UDID: a reset's placeholder goes out as it is.
        row("placeholder UDID", QStringLiteral("fetchAllowedApps"), QVText(QStringLiteral("UDID")), none, none, "GET",
            QStringLiteral("selfservice/catalog/UDID/apps"));
        // A missing UDID does not stop the request: it goes out as the text (null) with its
        // parentheses encoded.
        row("no UDID", QStringLiteral("fetchAllowedProfiles"), QVText(), none, none, "GET",
            QStringLiteral("selfservice/profile/%28null%29"));
        // Hyphen, underscore, dot and tilde are the unreserved marks of a URL and must not be
        // encoded.
        row("unreserved characters stay", QStringLiteral("performAction"), QVText(QStringLiteral("a-b_c.d~e")),
            QStringLiteral("install"), QStringLiteral("x.1"), "POST", QStringLiteral("selfservice/catalog/a-b_c.d~e/install/x.1"));
        // Values from outside stay one path segment each.
        row("UDID with slash", QStringLiteral("fetchAllowedApps"), QVText(QStringLiteral("a/b")), none, none, "GET",
            QStringLiteral("selfservice/catalog/a%2Fb/apps"));
        row("UDID with query and fragment", QStringLiteral("fetchAllowedDocuments"), QVText(QStringLiteral("x?y#z")), none,
            none, "GET", QStringLiteral("selfservice/catalog/x%3Fy%23z/documents"));
        row("UDID with spaces", QStringLiteral("fetchAllowedWallpapers"), QVText(QStringLiteral("my mac")), none, none,
            "GET", QStringLiteral("selfservice/catalog/my%20mac/wallpapers"));
        // The percent sign itself is encoded, to %25. Decoding once then gives back 50%2F; if it
        // were sent unchanged, the server would read it as 50 and a slash.
        row("UDID with percent", QStringLiteral("fetchAllowedProfiles"), QVText(QStringLiteral("50%2F")), none, none, "GET",
            QStringLiteral("selfservice/profile/50%252F"));
        // With the slashes encoded, the dots are only part of a longer segment and cannot move up
        // the path, so this request may go out. A UDID that consists of just the two dots is
        // handled in dotSegments().
        row("UDID climbing up", QStringLiteral("fetchAllowedApps"), QVText(QStringLiteral("../../devices")), none, none,
            "GET", QStringLiteral("selfservice/catalog/..%2F..%2Fdevices/apps"));
        // Encoded byte by byte as UTF-8: Ü becomes C3 9C and ï becomes C3 AF, while n stays.
        row("UDID not ASCII", QStringLiteral("fetchAllowedApps"), QVText(QStringLiteral("Ünï")), none, none, "GET",
            QStringLiteral("selfservice/catalog/%C3%9Cn%C3%AF/apps"));
        // Without encoding, the slash would add a segment and the question mark would turn the
        // rest, the id included, into a query.
        row("action with slash and query", QStringLiteral("sendProfileCommand"), abc, QStringLiteral("remove/7?x=1"),
            QStringLiteral("8"), "POST", QStringLiteral("selfservice/profile/ABC/remove%2F7%3Fx%3D1/8"));
        row("action with space", QStringLiteral("sendDocumentCommand"), abc, QStringLiteral("in stall"), QStringLiteral("9"),
            "POST", QStringLiteral("selfservice/catalog/ABC/in%20stall/9"));
        // The plus and the ampersand are encoded too, though a path would permit them.
        row("application id with slash, hash, plus", QStringLiteral("performAction"), abc, QStringLiteral("install"),
            QStringLiteral("4/2#a+b&c"), "POST", QStringLiteral("selfservice/catalog/ABC/install/4%2F2%23a%2Bb%26c"));
        // Inserted values are not searched for placeholders again. If they were, the %@ in the
        // UDID would swallow the action and shift the rest.
        row("placeholder text in a value", QStringLiteral("performAction"), QVText(QStringLiteral("%@%1")),
            QStringLiteral("%@"), QStringLiteral("%d"), "POST", QStringLiteral("selfservice/catalog/%25%40%251/%25%40/%25d"));
    }
    void requests()
    {
        QFETCH(QString, operation);
        QFETCH(QVText, udid);
        QFETCH(QString, action);
        QFETCH(QString, id);
        QFETCH(QByteArray, method);
        QFETCH(QString, endpoint);

        const auto outcome = start(operation, snapshotWithUdid(udid), action, id);
        waitFor(outcome);
        const QList<RecordedRequest> sent = wire();
        // Checked before first() is used, and also proves that one call sends one request.
        QCOMPARE(sent.size(), 1);
        const RecordedRequest &request = sent.first();
        QCOMPARE(request.method, method);
        // The recorded path is still encoded; a decoded one could not tell %2F from a real slash.
        QCOMPARE(request.path, DevServer::apiBasePath() + endpoint);
        // Only the start is compared, so the test does not depend on the locale of the machine it
        // runs on.
        QVERIFY2(request.query.startsWith(QStringLiteral("locale=")), qPrintable(request.query));
        QCOMPARE(request.header("X-Server-protocol-version"), QByteArray("3"));
        QCOMPARE(request.header("X-Server-Token"), m_token.toUtf8());
        QVERIFY(request.header("Authorization").startsWith("Basic "));
        QVERIFY(request.body.isEmpty()); // no parameters, also for the commands
    }

    // "." and ".." cannot stand as a path segment (a URL reads them as steps): no request goes out, and the
    // call fails like any other, on the main queue, with its one log line.
    void dotSegments_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("udid");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("id");
        QTest::newRow("UDID ..") << QStringLiteral("fetchAllowedApps") << QStringLiteral("..") << QString() << QString();
        QTest::newRow("UDID .") << QStringLiteral("fetchAllowedWallpapers") << QStringLiteral(".") << QString() << QString();
        QTest::newRow("action ..") << QStringLiteral("sendProfileCommand") << QStringLiteral("ABC") << QStringLiteral("..")
                                   << QStringLiteral("7");
        QTest::newRow("application id ..") << QStringLiteral("performAction") << QStringLiteral("ABC")
                                           << QStringLiteral("install") << QStringLiteral("..");
    }
    void dotSegments()
    {
        QFETCH(QString, operation);
        QFETCH(QString, udid);
        QFETCH(QString, action);
        QFETCH(QString, id);
        platform::LogCapture log;
        const auto outcome = start(operation, snapshotWithUdid(udid), action, id, &log);
        // Nothing has to be sent here, so the model could fail at once. It must still call back
        // after returning, so that callers meet the same order as with a real request.
        QVERIFY(!outcome->insideCall);
        waitFor(outcome);
        QVERIFY(!outcome->success);
        QVERIFY(outcome->reply.isUndefined());
        QVERIFY(!outcome->uuid);
        // With the count at 1 when the callback ran, the list read below has a first line.
        QCOMPARE(outcome->errorLinesAtCallback, 1);
        QVERIFY(log.linesStartingWith(errorPrefix(operation)).first().contains(QStringLiteral("Code=-1000")));
        QVERIFY(wire().isEmpty());
    }

    // An empty QVText as the result means that the value cannot be used as a segment, which is
    // what makes the calls in dotSegments() fail.
    void pathSegment_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QVText>("segment");
        QTest::newRow("ordinary") << QStringLiteral("5C2A8E61-0F7B") << QVText(QStringLiteral("5C2A8E61-0F7B"));
        // Empty text is a valid, empty segment. It must not be confused with the missing result
        // for the dot names below.
        QTest::newRow("empty") << QString(QLatin1String("")) << QVText(QString(QLatin1String("")));
        // Only one or two dots have a special meaning in a path.
        QTest::newRow("three dots are a name") << QStringLiteral("...") << QVText(QStringLiteral("..."));
        QTest::newRow("..") << QStringLiteral("..") << QVText();
        QTest::newRow(".") << QStringLiteral(".") << QVText();
        // The delimiters a URL reserves are all encoded, even those that would be legal inside a
        // path segment.
        QTest::newRow("reserved") << QStringLiteral(":/?#[]@!$&'()*+,;=") 
                                  << QVText(QStringLiteral("%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"));
    }
    void pathSegment()
    {
        QFETCH(QString, value);
        QFETCH(QVText, segment);
        QCOMPARE(QVEndpointPath::segment(value), segment);
    }

    // Each %@ takes the next value, encoded as one segment. The number of placeholders and values
    // must agree: one too few or one too many gives no path at all, instead of a wrong one.
    void endpointFormat()
    {
        // The second value is itself a placeholder and comes out as %25%40, which shows that
        // replaced text is not scanned again.
        QCOMPARE(QVEndpointPath::format(QStringLiteral("a/%@/b/%@"), {QStringLiteral("x/y"), QStringLiteral("%@")}),
                 QVText(QStringLiteral("a/x%2Fy/b/%25%40")));
        QCOMPARE(QVEndpointPath::format(QStringLiteral("selfservice/devices"), {}), QVText(QStringLiteral("selfservice/devices")));
        QCOMPARE(QVEndpointPath::format(QStringLiteral("a/%@"), {}), QVText());
        QCOMPARE(QVEndpointPath::format(QStringLiteral("a"), {QStringLiteral("x")}), QVText());
    }

    // ---- replies ----

    // Against the demo device of the signed-in student: every list and command succeeds.
    void successes()
    {
        // The UDID of the demo device; the replies below depend on it matching.
        const auto user = snapshotWithUdid(kMachineUuid);
        for (const QString &operation : {QStringLiteral("fetchAllowedApps"), QStringLiteral("fetchAllowedProfiles"),
                                         QStringLiteral("fetchAllowedDocuments"), QStringLiteral("fetchAllowedWallpapers")}) {
            const auto outcome = start(operation, user);
            waitFor(outcome);
            QVERIFY2(outcome->success, qPrintable(operation));
            QVERIFY2(outcome->reply.isArray() && !outcome->reply.toArray().isEmpty(), qPrintable(operation));
        }

        // Earlier tests send commands as well, and init() leaves their records in place, which
        // would upset the count and positions below.
        m_server.clearCommands();
        const auto app = start(QStringLiteral("performAction"), user, QStringLiteral("install"), QStringLiteral("42"));
        waitFor(app);
        QVERIFY(app->success);
        QVERIFY(app->uuid && !app->uuid->isEmpty());
        const auto profile = start(QStringLiteral("sendProfileCommand"), user, QStringLiteral("install"), QStringLiteral("8"));
        waitFor(profile);
        QVERIFY(profile->success);
        QVERIFY(profile->reply.toObject().contains(QStringLiteral("UUID")));
        const auto document = start(QStringLiteral("sendDocumentCommand"), user, QStringLiteral("install"), QStringLiteral("301"));
        waitFor(document);
        QVERIFY(document->success);
        QVERIFY(document->reply.toObject().contains(QStringLiteral("UUID")));

        const QList<devserver::CommandRecord> commands = m_server.commands();
        // Each command was waited for before the next was sent, so the records are in the order
        // app, profile, document.
        QCOMPARE(commands.size(), 3);
        QCOMPARE(commands.at(0).kind, QStringLiteral("app"));
        QCOMPARE(commands.at(0).action, QStringLiteral("install"));
        QCOMPARE(commands.at(0).itemId, 42);
        QCOMPARE(commands.at(0).deviceUdid, kMachineUuid);
        // The UUID given to the callback has to be the one the server filed, since it is what ties
        // the caller to this command.
        QCOMPARE(commands.at(0).commandUuid, *app->uuid);
        QCOMPARE(commands.at(1).kind, QStringLiteral("profile"));
        QCOMPARE(commands.at(1).itemId, 8);
        QCOMPARE(commands.at(2).kind, QStringLiteral("document"));
        QCOMPARE(commands.at(2).itemId, 301);

        const auto devices = start(QStringLiteral("getDevicesWithBlock"), user);
        waitFor(devices);
        QVERIFY(devices->success);
        QVERIFY(devices->devices);
        QStringList udids;
        for (const auto &device : *devices->devices)
            udids.append(device->UDID().toString());
        QVERIFY2(udids.contains(kMachineUuid), qPrintable(udids.join(u',')));
    }

    // Replies of other shapes than the server's count as success; what is passed on for them.
    void replyShapes_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVText>("uuid");          // application command
        QTest::addColumn<QStringList>("udids");    // device list: the devices' UDIDs ("-" for none)
        QTest::addColumn<QJsonValue>("reply");     // other operations
        const QVText noUuid;
        const QJsonValue undefined(QJsonValue::Undefined);
        QTest::newRow("command without UUID") << QStringLiteral("performAction") << QStringLiteral("selfservice/catalog/*")
                                              << QByteArray("{\"status\": 4}") << noUuid << QStringList() << undefined;
        // A number is passed on as its decimal text.
        QTest::newRow("command with number UUID") << QStringLiteral("performAction") << QStringLiteral("selfservice/catalog/*")
                                                  << QByteArray("{\"UUID\": 123}") << QVText(QStringLiteral("123"))
                                                  << QStringList() << undefined;
        // The UUID is looked for only in an object, not inside an array's elements.
        QTest::newRow("command with array reply") << QStringLiteral("performAction") << QStringLiteral("selfservice/catalog/*")
                                                  << QByteArray("[{\"UUID\": \"x\"}]") << noUuid << QStringList() << undefined;
        QTest::newRow("empty device list") << QStringLiteral("getDevicesWithBlock") << QStringLiteral("selfservice/devices")
                                           << QByteArray("[]") << noUuid << QStringList() << undefined;
        // Entries without a UDID, even one that is no object, still become devices. The list
        // therefore keeps the length and order of the reply: four entries give B, A and two
        // without a UDID.
        QTest::newRow("devices in reply order") << QStringLiteral("getDevicesWithBlock") << QStringLiteral("selfservice/devices")
                                                << QByteArray("[{\"UDID\": \"B\"}, {\"UDID\": \"A\"}, 7, {}]") << noUuid
                                                << QStringList{QStringLiteral("B"), QStringLiteral("A"), QStringLiteral("-"),
                                                               QStringLiteral("-")}
                                                << undefined;
        // A single object is not taken for a list of one; the result is an empty list.
        QTest::newRow("device reply that is no array") << QStringLiteral("getDevicesWithBlock")
                                                       << QStringLiteral("selfservice/devices") << QByteArray("{\"UDID\": \"A\"}")
                                                       << noUuid << QStringList() << undefined;
        // The list operations do not check for an array, so their callers have to.
        QTest::newRow("list reply passed on unchanged") << QStringLiteral("fetchAllowedProfiles")
                                                        << QStringLiteral("selfservice/profile/*")
                                                        << QByteArray("{\"not\": \"a list\"}") << noUuid << QStringList()
                                                        << QJsonValue(QJsonObject{{QStringLiteral("not"), QStringLiteral("a list")}});
        QTest::newRow("empty list") << QStringLiteral("fetchAllowedDocuments") << QStringLiteral("selfservice/catalog/*")
                                    << QByteArray("[]") << noUuid << QStringList() << QJsonValue(QJsonArray());
    }
    void replyShapes()
    {
        QFETCH(QString, operation);
        QFETCH(QString, pattern);
        QFETCH(QByteArray, body);
        QFETCH(QVText, uuid);
        QFETCH(QStringList, udids);
        QFETCH(QJsonValue, reply);
        Fault fault;
        fault.pathPattern = pattern;
        fault.body = body;
        // Added before the call, as the server decides how to answer when the request arrives.
        m_server.addFault(fault);
        const auto outcome = start(operation, snapshotWithUdid(kMachineUuid), QStringLiteral("install"), QStringLiteral("42"));
        waitFor(outcome);
        QVERIFY(outcome->success);
        if (operation == QLatin1String("performAction")) {
            QCOMPARE(outcome->uuid, uuid);
        } else if (operation == QLatin1String("getDevicesWithBlock")) {
            // Even for the empty rows a list must be there: a missing one is how a failure looks.
            QVERIFY(outcome->devices);
            QStringList got;
            for (const auto &device : *outcome->devices)
                got.append(device->UDID().isString() ? device->UDID().toString() : QStringLiteral("-"));
            QCOMPARE(got, udids);
        } else {
            QCOMPARE(outcome->reply, reply);
        }
    }

    // Each failure writes exactly one log line, with the facade's error dictionary, before its one callback
    // (false, nothing).
    void failures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("kind"); // 0 status 500, 1 dropped connection, 2 body that is no JSON, 3 status 401
        for (const QString &operation : operations()) {
            for (int kind = 0; kind < 4; ++kind) {
                static const char *const kinds[] = {"status 500", "dropped", "not JSON", "status 401"};
                QTest::addRow("%s, %s", qPrintable(operation), kinds[kind]) << operation << kind;
            }
        }
    }
    void failures()
    {
        QFETCH(QString, operation);
        QFETCH(int, kind);
        // The pattern matches any path, so one fault serves whichever operation the row names.
        Fault fault = kind == 0 ? Fault::statusCode(QStringLiteral("*"), 500)
                    : kind == 1 ? Fault::dropConnection(QStringLiteral("*"))
                    : kind == 2 ? Fault::notJson(QStringLiteral("*"))
                                : Fault::statusCode(QStringLiteral("*"), 401);
        m_server.addFault(fault);
        // Has to exist before the call, to catch its lines, and until the callback has run,
        // because start() hands a pointer to it to the callback.
        platform::LogCapture log;
        const auto outcome = start(operation, snapshotWithUdid(kMachineUuid), QStringLiteral("install"),
                                   QStringLiteral("42"), &log);
        waitFor(outcome);
        QVERIFY(!outcome->success);
        QVERIFY(outcome->reply.isUndefined());
        QVERIFY(!outcome->uuid);
        QVERIFY(!outcome->devices);
        QCOMPARE(outcome->errorLinesAtCallback, 1);
        // Counted again after the wait. One line at the callback and one line now means that none
        // was added later.
        const QStringList lines = log.linesStartingWith(errorPrefix(operation));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(errorPrefix(operation) + QStringLiteral("{error = Error Domain=")),
                 qPrintable(lines.first()));
        // The message is fixed text and does not print the line, as that would put the token into
        // the test output.
        QVERIFY2(!lines.first().contains(m_token), "a log line shows the token");
        // The model retries nothing. (A connection dropped before any reply may be resent once by the HTTP
        // stack itself, below the model.)
        if (kind == 1)
            QVERIFY(!wire().isEmpty() && wire().size() <= 2);
        else
            QCOMPARE(wire().size(), 1);
    }

    // ---- the wallpaper list's response cache ----

    void wallpaperCache()
    {
        const auto user = snapshotWithUdid(kMachineUuid);
        const auto first = start(QStringLiteral("fetchAllowedWallpapers"), user);
        QVERIFY(!first->insideCall);
        waitFor(first);
        QVERIFY(first->success);
        QCOMPARE(wire().size(), 1);
        // The entry is written in the background; without this wait the next call could come too
        // early and miss it.
        QVAPI::responseCache().waitForPendingWrites();

        // 29 s later: answered inside the call, with the same reply, and nothing sent.
        m_now = m_now.addSecs(29);
        const auto second = start(QStringLiteral("fetchAllowedWallpapers"), user);
        // No waitFor() here: a cached answer has to be complete when the call returns.
        QCOMPARE(second->calls, 1);
        QVERIFY(second->insideCall);
        QVERIFY(second->success);
        QCOMPARE(second->reply, first->reply);
        // Gives a second callback or a delayed request the time to show up before both are counted
        // again.
        QTest::qWait(50);
        QCOMPARE(second->calls, 1);
        QCOMPARE(wire().size(), 1);

        // Another device has a path of its own and misses the entry.
        const auto other = start(QStringLiteral("fetchAllowedWallpapers"), snapshotWithUdid(QStringLiteral("ABC")));
        QVERIFY(!other->insideCall);
        waitFor(other);
        QCOMPARE(wire().size(), 2);
        QCOMPARE(wire().last().path, DevServer::apiBasePath() + QStringLiteral("selfservice/catalog/ABC/wallpapers"));

        // 31 s after the reply the entry is gone: a new request goes out.
        m_now = m_now.addSecs(2);
        // This user must still carry the machine's UDID. With ABC, the entry stored only 2 s ago
        // would answer and no third request would go out.
        const auto third = start(QStringLiteral("fetchAllowedWallpapers"), user);
        QVERIFY(!third->insideCall);
        waitFor(third);
        QVERIFY(third->success);
        QCOMPARE(wire().size(), 3);
    }

    // A failed list is not cached: the next call asks the server again. The other lists never use the cache.
    void noCachingOfFailuresOrOtherLists()
    {
        const auto user = snapshotWithUdid(kMachineUuid);
        Fault fault = Fault::statusCode(QStringLiteral("selfservice/catalog/*/wallpapers"), 503);
        // The fault is used up by one request, so the second call gets the server's normal answer.
        fault.remaining = 1;
        m_server.addFault(fault);
        const auto failed = start(QStringLiteral("fetchAllowedWallpapers"), user);
        waitFor(failed);
        QVERIFY(!failed->success);
        const auto retried = start(QStringLiteral("fetchAllowedWallpapers"), user);
        QVERIFY(!retried->insideCall);
        waitFor(retried);
        QVERIFY(retried->success);
        // One failed and one repeated request; a cached failure would leave it at one.
        QCOMPARE(wire().size(), 2);

        // Two equal calls in a row have to reach the server both times, taking the count from 2 to
        // 4. A cached app list would stop it at 3.
        for (int i = 0; i < 2; ++i) {
            const auto apps = start(QStringLiteral("fetchAllowedApps"), user);
            QVERIFY(!apps->insideCall);
            waitFor(apps);
        }
        QCOMPARE(wire().size(), 4);
    }

    // The catalog list calls the list fetches from a global queue; the callback still runs on the main queue.
    void calledFromGlobalQueue()
    {
        const auto user = snapshotWithUdid(kMachineUuid);
        std::shared_ptr<Outcome> outcome;
        // Set after outcome is assigned. The atomic store and load order the two threads, so once
        // the main thread reads true it also sees the finished pointer.
        std::atomic<bool> started{false};
        platform::dispatch::asyncGlobal([&] {
            outcome = start(QStringLiteral("fetchAllowedApps"), user);
            started = true;
        });
        // Also keeps this function's locals alive while the block, which captures them by
        // reference, is using them.
        QTRY_VERIFY(started.load());
        // Includes the check this test is about, that the callback ran on the main thread.
        waitFor(outcome);
        QVERIFY(outcome->success);
    }
};

// Runs the slots on the main thread with an application object, whose event loop the waits above
// need for delivering callbacks.
QTEST_MAIN(TestRequestModels)
#include "tst_requestmodels.moc"
