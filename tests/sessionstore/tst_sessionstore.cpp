// The session store against the session's real keyring and the stand-in server over loopback.

#include "ApiTestEnvironment.h"

#include "API/Entities/QVDevice.h"
#include "API/QVTokenStore.h"
#include "API/SessionManager/QVSessionManager.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>
#include <future>

using devserver::Fault;
using platform::Keychain;
using platform::UserDefaults;

// QVariant can hold a Fault only once the type is declared here, and the data table of
// determineFailed passes its faults through QVariant.
Q_DECLARE_METATYPE(devserver::Fault)

namespace {

// Serves both as the path pattern of injected faults and as the filter on the requests the server
// recorded, so both sides of a test speak of the same endpoint.
const QString kSessionEndpoint = QStringLiteral("login/session/selfservice");
// The token inside the session object. It differs from the token the server issues and signInAs
// stores, which lets determineValid tell which of the two is sent.
const QString kSessionToken = QStringLiteral("session-token-7f3c9a");

// Records what a manager reports and takes no action of its own. Calls are kept in order of
// arrival, so calls[1] belongs to the second finished determination.
struct Delegate : QVSessionManagerDelegate {
    struct Call {
        QVSessionState state;
        std::shared_ptr<QVSettings> settings;
        // Taken inside the callback, because the thread it ran on cannot be found out afterwards.
        bool onMain;
    };
    int willDetermine = 0;
    QList<Call> calls;

    void willDetermineSessionState(QVSessionManager &) override { ++willDetermine; }
    void sessionManager(QVSessionManager &, QVSessionState state, const std::shared_ptr<QVSettings> &settings) override
    {
        calls.append({state, settings, platform::dispatch::isMainThread()});
    }
};

// Counts the posts of one notification.
struct Posts {
    // The callback captures this, so a Posts object has to stay where it was built. It counts from
    // its construction on, which is why tests create it right before the step they measure.
    explicit Posts(const QString &name)
        : observer(name, [this](const platform::Notification &) { ++count; })
    {
    }
    // Declared before the observer: it is set to 0 before a post can arrive, and on destruction
    // the observer goes first, while the counter it writes to still exists.
    int count = 0;
    platform::ScopedObserver observer;
};

// Builds a session with a user and token but without a device. Tests pass different ids, such as
// 501 and 502, to tell one session from another after a load or a replacement.
std::shared_ptr<QVSession> newSession(qint64 userId = 501)
{
    // The id goes in as a double because that is how QJsonValue takes numbers; ids of this size
    // stay exact.
    const auto user = QVUser::initWithDictionary(QJsonObject{{QStringLiteral("id"), double(userId)},
                                                             {QStringLiteral("email"), kStudent},
                                                             {QStringLiteral("firstName"), QStringLiteral("Sam")}});
    return QVSession::initWithToken(kSessionToken, user);
}

// Makes the server answer the session endpoint with the given body instead of its own data. A
// delay keeps the reply back long enough for a test to change or drop the manager while the
// request is out.
Fault sessionReply(const QByteArray &body, int delayMs = 0)
{
    Fault fault;
    fault.pathPattern = kSessionEndpoint;
    fault.body = body;
    fault.delayMs = delayMs;
    return fault;
}

// No list and an empty list both give an empty result. A device whose UDID is not a string adds an
// empty string instead of being skipped, so positions still match the reply.
QStringList udidsOf(const std::optional<QVDeviceList> &devices)
{
    QStringList udids;
    if (devices)
        for (const auto &device : *devices)
            udids.append(device->UDID().toString());
    return udids;
}

} // namespace

// Tests share one keychain service, one set of user defaults and one server, and init() resets
// them before each test function and data row. A test acts on a manager made by
// QVSessionManager::init(), then checks three places: the delegate's record, the persisted item
// and the requests the server saw. Making a second manager stands for a restart of the program,
// since that manager can know the session only from what was persisted.
class TestSessionStore : public QObject {
    Q_OBJECT

    ApiTestEnvironment m_env;
    // Asked of the server once; determineValid compares the session's UDID with it.
    QString m_machine;

    // Reads the keychain directly, past the manager, so a test sees what is really persisted. An
    // absent item gives nullopt, which differs from an item holding zero bytes.
    std::optional<QByteArray> item() const { return Keychain::read(m_env.service(), kSessionStore); }

    // Gets a fresh token from the server for the account and stores it under "token". That entry,
    // not the session's user, decides whose data the server sends back.
    void signInAs(const QString &email)
    {
        const QString token = m_env.server.issueToken(email);
        QVERIFY(!token.isEmpty());
        QVTokenStore::setString(token, QStringLiteral("token"));
    }

    // A manager with a delegate and a held session, its determination answered.
    void determineAndWait(QVSessionManager &manager, Delegate &delegate, int expectedCalls = 1)
    {
        // expectedCalls is the total since the delegate was made, not the number of new calls: a
        // second determination on the same delegate waits for 2. The wait keeps the event loop
        // running, which the reply needs to be delivered.
        manager.determineSessionState();
        QTRY_COMPARE_WITH_TIMEOUT(delegate.calls.size(), expectedCalls, 10000);
    }

private slots:
    // A failure here makes QTest skip the test functions. The keychain probe looks for the
    // ItemNotFound status, because a bare empty result would not tell a missing item from a
    // keyring that cannot be reached.
    void initTestCase()
    {
        QString error;
        // Has to come first: the keychain probe uses the environment's service name, and the UDID
        // query uses its server.
        QVERIFY2(m_env.setUp(QStringLiteral("sessionstore"), &error), qPrintable(error));
        Keychain::Status status;
        Keychain::read(m_env.service(), kSessionStore, &status);
        if (status != Keychain::Status::ItemNotFound)
            QFAIL("no unlocked keyring on the session bus: run the tests inside scripts/testenv.sh");
        m_machine = m_env.server.machineUdid();
        QVERIFY(!m_machine.isEmpty());
    }

    // QTest calls this before each test function and each data row. Emptying the request record
    // lets tests compare absolute request counts, and removing the session from both stores makes
    // a new manager start without one.
    void init()
    {
        m_env.server.clearFaults();
        m_env.server.clearRequests();
        UserDefaults::standard().removeAll();
        QVTokenStore::removeValueForKey(kSessionStore);
        signInAs(kStudent);
    }

    void cleanupTestCase()
    {
        // Both entries live in the keychain and would otherwise outlast the test process.
        for (const QString &key : {kSessionStore, QStringLiteral("token")})
            Keychain::remove(m_env.service(), key);
    }

    void sharedManager()
    {
        // The static shortcuts are compared with the shared instance rather than with fixed
        // values. The pointers must be equal, so a shortcut that returned an equal copy would
        // fail.
        const auto shared = QVSessionManager::sharedManager();
        QVERIFY(shared);
        QCOMPARE(QVSessionManager::sharedManager(), shared);
        QCOMPARE(QVSessionManager::sharedHasSession(), shared->hasSession());
        QCOMPARE(QVSessionManager::sharedCurrentSession(), shared->currentSession());
        QCOMPARE(QVSessionManager::sharedCurrentSettings(), shared->currentSettings());
    }

    // Without a delegate (or with one that has gone) a determination is a programming error.
    void withoutDelegate_data()
    {
        // The rows cover both entry points that need a delegate, each with a delegate that was
        // never set and one that has been destroyed.
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("goneDelegate");
        QTest::newRow("determine, none set") << false << false;
        QTest::newRow("determine, gone") << false << true;
        QTest::newRow("start updating, none set") << true << false;
        QTest::newRow("start updating, gone") << true << true;
    }

    void withoutDelegate()
    {
        QFETCH(bool, start);
        QFETCH(bool, goneDelegate);
        const auto manager = QVSessionManager::init();
        // With a session held, a determination would have something to send, so the empty request
        // list at the end shows that the exception came before the request.
        manager->storeSession(newSession());
        // The local pointer is the delegate's only owner outside the manager. Leaving this block
        // must destroy it, so the test also relies on the manager not keeping its delegate alive.
        if (goneDelegate) {
            auto delegate = std::make_shared<Delegate>();
            manager->setDelegate(delegate);
        }
        try {
            // The line after this one is reached only if the call returned normally, and it then
            // fails the test.
            start ? manager->startUpdatingSessionChanges() : manager->determineSessionState();
            QFAIL("no exception");
        } catch (const platform::Exception &e) {
            QCOMPARE(e.name(), QStringLiteral("NSInvalidArgumentException"));
            QCOMPARE(e.reason(), QStringLiteral("Please set the delegate first using the 'setDelegate:' method"));
        }
        // The exception has to come before updating is switched on; otherwise a failed start would
        // leave the manager observing changes.
        QVERIFY(!manager->isUpdatingSessionChanges());
        // Gives a request that was sent by mistake the time to reach the server before the record
        // is checked.
        QTest::qWait(100);
        QVERIFY(m_env.requestsTo(kSessionEndpoint).isEmpty());
    }

    // No session: state 0 with no settings before the call returns, and one notification; nothing is sent.
    void determineWithoutSession()
    {
        const auto manager = QVSessionManager::init();
        QVERIFY(!manager->hasSession());
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        Posts determined(kSessionStateDeterminedNotification);
        manager->determineSessionState();
        // No event loop has run since the call, so these values prove that the whole determination
        // took place inside it.
        QCOMPARE(delegate->willDetermine, 1);
        QCOMPARE(delegate->calls.size(), 1);
        QCOMPARE(delegate->calls[0].state, QVSessionStateNoSession);
        QVERIFY(!delegate->calls[0].settings);
        QCOMPARE(determined.count, 1);
        // Lets queued work run, so that a second, deferred post would show up in the count.
        QTest::qWait(100);
        QCOMPARE(determined.count, 1);
        QVERIFY(m_env.requestsTo(kSessionEndpoint).isEmpty());
    }

    // storeSession writes the archive to the keychain only, logs the session without its token and
    // posts once; a new manager loads it again.
    void storeAndLoad()
    {
        const auto manager = QVSessionManager::init();
        const auto session = newSession();
        // Gives the session a UDID before it is stored, so that the load further down has one to
        // bring back.
        session->updateDevice(QVDevice::initWithDictionary(QJsonObject{{QStringLiteral("UDID"), QStringLiteral("U-1")}}));
        platform::LogCapture log;
        Posts changed(kSessionStateChangedNotification);
        manager->storeSession(session);

        QCOMPARE(manager->currentSession(), session);
        QVERIFY(manager->hasSession());
        QCOMPARE(changed.count, 1);
        // Compares bytes, so archiving the same unchanged session twice has to give identical
        // data.
        QCOMPARE(item(), std::optional<QByteArray>(session->archivedData()));
        QVERIFY(!UserDefaults::standard().contains(kSessionStore));
        const QStringList lines = log.linesStartingWith(QStringLiteral("Storing new session: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].contains(QStringLiteral(", session in store: ")));
        QVERIFY(!lines[0].contains(kSessionToken));

        // The temporary manager is gone after this statement; the shared pointer keeps the loaded
        // session alive.
        const auto loaded = QVSessionManager::init()->currentSession();
        QVERIFY(loaded);
        QCOMPARE(loaded->token().toString(), kSessionToken);
        QCOMPARE(loaded->user()->userId(), qint64(501));
        QCOMPARE(loaded->UDID().toString(), QStringLiteral("U-1"));
        // The archive carries the UDID but not the device it came from. A loaded session therefore
        // has a UDID and no device, a state that replyDevice builds on purpose.
        QVERIFY(!loaded->device());

        // Storing no session leaves nothing persisted.
        manager->storeSession(nullptr);
        QVERIFY(!manager->hasSession());
        QVERIFY(!item());
        // The observer is still the one from the first store: one post for storing the session and
        // one for storing none.
        QCOMPARE(changed.count, 2);
        QVERIFY(!QVSessionManager::init()->hasSession());
    }

    // updateSession holds and persists a session just as storeSession does, but without the post
    // and the log line. Other tests use it to set up a manager without announcing a change.
    void updateWithoutNotification()
    {
        const auto manager = QVSessionManager::init();
        const auto session = newSession(600);
        platform::LogCapture log;
        Posts changed(kSessionStateChangedNotification);
        manager->updateSession(session);
        QCOMPARE(manager->currentSession(), session);
        QCOMPARE(item(), std::optional<QByteArray>(session->archivedData()));
        QCOMPARE(changed.count, 0);
        QVERIFY(log.linesStartingWith(QStringLiteral("Storing")).isEmpty());
        QCOMPARE(QVSessionManager::init()->currentSession()->user()->userId(), qint64(600));
    }

    // Data that is no session archive counts as no session and stays where it is.
    void unreadableArchive_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("not an archive") << QByteArray("\x01\x02garbage\xff", 11);
        // An item of zero bytes is still an item: it must read back as an empty array and not as
        // nullopt.
        QTest::newRow("empty") << QByteArray("");
        // The first 20 bytes of a real archive, so the data begins correctly and then ends too
        // early.
        QTest::newRow("cut off") << newSession()->archivedData().left(20);
        // This archive is intact but holds a user, so a loader has to check the decoded class as
        // well as whether decoding worked.
        QTest::newRow("another class") << QVUser::initWithDictionary(QJsonObject{{"id", 1}})->archivedData();
    }

    void unreadableArchive()
    {
        QFETCH(QByteArray, data);
        QVTokenStore::setData(data, kSessionStore);
        const auto manager = QVSessionManager::init();
        QVERIFY(!manager->hasSession());
        // Loading must not delete or rewrite what it could not read.
        QCOMPARE(item(), std::optional<QByteArray>(data));
    }

    // An archive that an earlier version left in the user defaults is loaded; a main-thread load moves it.
    void archiveInUserDefaults_data()
    {
        QTest::addColumn<bool>("onMain");
        QTest::newRow("main thread") << true;
        QTest::newRow("global queue") << false;
    }

    void archiveInUserDefaults()
    {
        QFETCH(bool, onMain);
        const QByteArray archive = newSession(777)->archivedData();
        // Only the user defaults hold the archive at this point, since init() removed the keychain
        // item. A session found below can have come from nowhere else.
        QVERIFY(UserDefaults::standard().setData(kSessionStore, archive));

        std::shared_ptr<QVSessionManager> manager;
        if (onMain) {
            manager = QVSessionManager::init();
        } else {
            std::promise<std::shared_ptr<QVSessionManager>> made;
            // The task uses the promise by reference. Blocking on the future keeps this scope, and
            // with it the promise, alive until the value has been set.
            platform::dispatch::asyncGlobal([&] { made.set_value(QVSessionManager::init()); });
            manager = made.get_future().get();
        }
        QVERIFY(manager->hasSession());
        QCOMPARE(manager->currentSession()->user()->userId(), qint64(777));
        QCOMPARE(manager->currentSession()->token().toString(), kSessionToken);
        // The archive sits in exactly one place afterwards: a load on the main thread leaves it in
        // the keychain alone, a load on another thread leaves it in the user defaults alone.
        if (onMain) {
            QCOMPARE(item(), std::optional<QByteArray>(archive));
            QVERIFY(!UserDefaults::standard().contains(kSessionStore));
        } else {
            QVERIFY(!item());
            QCOMPARE(UserDefaults::standard().data(kSessionStore), std::optional<QByteArray>(archive));
        }
    }

    // A valid determination against the server's own reply.
    void determineValid_data()
    {
        // The numbers are what the server holds for these accounts. Student and teacher share
        // company 1001, two owned devices and the demo kit and differ in role; the third account
        // differs in company, device count and demo kit.
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("teacher");
        QTest::addColumn<int>("ownedDevices");
        QTest::addColumn<bool>("demoKit");
        QTest::addColumn<qint64>("companyId");
        QTest::newRow("student") << kStudent << false << 2 << true << qint64(1001);
        QTest::newRow("teacher") << kTeacher << true << 2 << true << qint64(1001);
        QTest::newRow("other school") << kRiley << false << 1 << false << qint64(1002);
    }

    void determineValid()
    {
        QFETCH(QString, email);
        QFETCH(bool, teacher);
        QFETCH(int, ownedDevices);
        QFETCH(bool, demoKit);
        QFETCH(qint64, companyId);
        // Replaces the student token that init() stored.
        signInAs(email);
        const QString storedToken = *QVTokenStore::stringForKey(QStringLiteral("token"));

        const auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        // The session is for user 501 in all rows, whatever the account. The rows can still expect
        // different roles and companies because the reply follows the stored token.
        const auto session = newSession();
        manager->storeSession(session);
        Posts determined(kSessionStateDeterminedNotification);
        determineAndWait(*manager, *delegate);

        QCOMPARE(delegate->willDetermine, 1);
        const auto &call = delegate->calls[0];
        QCOMPARE(call.state, QVSessionStateValid);
        QVERIFY(call.onMain);
        QVERIFY(call.settings);
        // The delegate and both accessors hand out the same settings object.
        QCOMPARE(manager->settings(), call.settings);
        QCOMPARE(manager->currentSettings(), call.settings);
        QCOMPARE(call.settings->isDemoKit(), demoKit);
        QCOMPARE(determined.count, 1);

        // The reply is written into the session object the manager already held; no new session
        // takes its place, so the local pointer sees the new values.
        QCOMPARE(manager->currentSession(), session);
        QCOMPARE(session->user()->isTeacher(), teacher);
        QCOMPARE(session->user()->isStudent(), !teacher);
        QVERIFY(!session->user()->isParent());
        QVERIFY(session->device());
        QCOMPARE(session->UDID(), session->device()->UDID());
        // For the remaining account the test asks only that session and device agree on the UDID,
        // not that it is this machine's.
        if (email != kRiley)
            QCOMPARE(session->UDID().toString(), m_machine);
        QCOMPARE(session->ownedDevices()->size(), ownedDevices);
        QCOMPARE(session->companyId(), companyId);
        QCOMPARE(session->token().toString(), kSessionToken);

        // Persisted again, now with the UDID.
        QCOMPARE(item(), std::optional<QByteArray>(session->archivedData()));
        // A new manager sees the UDID too, so it reached the keychain and not just the session in
        // memory.
        QCOMPARE(QVSessionManager::init()->currentSession()->UDID(), session->UDID());

        // The request: GET, token header from the token store (not the session's token).
        const auto requests = m_env.requestsTo(kSessionEndpoint);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        // The stored token and kSessionToken differ, so this comparison would fail if the
        // session's own token were sent.
        QCOMPARE(requests[0].header("X-Server-Token"), storedToken.toUtf8());
        QCOMPARE(requests[0].header("X-Server-protocol-version"), QByteArray("3"));
        QVERIFY(requests[0].body.isEmpty());
    }

    // How the reply's "UDID" and "primaryDevice" reach the session's device.
    void replyDevice_data()
    {
        QTest::addColumn<QString>("kind"); // "new", "with UDID" (decoded with a UDID), "managed"
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QJsonValue>("udid");
        QTest::addColumn<bool>("hasDevice");

        // A fragment without outer braces, so that rows can put a "UDID" entry before it or leave
        // it out. It brings two owned devices and company 7.
        const QByteArray primary = R"("primaryDevice": {"UDID": "P-1", "name": "Primary"}, "ownedDevices": [{"UDID": "P-1"}, {"UDID": "O-2"}], "company": 7)";
        // An explicit null is not the same as a missing key: null keeps the primary device out of
        // the session, while the next row, without the key, takes it over and ends with P-1.
        QTest::newRow("UDID null") << "new" << (R"({"UDID": null, )" + primary + "}") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("UDID absent") << "new" << ("{" + primary + "}") << QJsonValue("P-1") << true;
        // The value X only permits the takeover. The session's UDID comes from the primary device,
        // so P-1 is expected and X appears nowhere.
        QTest::newRow("UDID given") << "new" << (R"({"UDID": "X", )" + primary + "}") << QJsonValue("P-1") << true;
        // A device is still set when the reply has no primary device, but it has no UDID, and X is
        // not used in its place.
        QTest::newRow("no primary device") << "new" << QByteArray(R"({"UDID": "X"})") << QJsonValue(QJsonValue::Undefined)
                                           << true;
        // A UDID the session already has wins: it stays KEEP and no device is set, although the
        // reply offers P-1.
        QTest::newRow("session has a UDID") << "with UDID" << (R"({"UDID": "X", )" + primary + "}") << QJsonValue("KEEP")
                                            << false;
        // A session from a managed configuration takes neither device nor UDID, although it starts
        // without both.
        QTest::newRow("managed configuration") << "managed" << (R"({"UDID": "X", )" + primary + "}")
                                               << QJsonValue(QJsonValue::Undefined) << false;
    }

    void replyDevice()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, body);
        QFETCH(QJsonValue, udid);
        QFETCH(bool, hasDevice);
        m_env.server.addFault(sessionReply(body));

        std::shared_ptr<QVSession> session = newSession();
        if (kind == QStringLiteral("with UDID")) {
            session->updateDevice(QVDevice::initWithDictionary(QJsonObject{{QStringLiteral("UDID"), QStringLiteral("KEEP")}}));
            // Setting the device alone would leave a session with a device. The trip through the
            // archive drops the device and keeps the UDID, which is the state this row needs.
            session = QVSession::unarchiveObjectWithData(session->archivedData());
        } else if (kind == QStringLiteral("managed")) {
            session = QVSession::initWithManagedConfiguration(QJsonObject{{QStringLiteral("token"), QStringLiteral("m")},
                                                                          {QStringLiteral("id"), 5}});
        }
        const auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        // The manager gets this very object, so the checks below can read the result from the
        // local pointer.
        manager->updateSession(session);
        determineAndWait(*manager, *delegate);

        QCOMPARE(delegate->calls[0].state, QVSessionStateValid);
        // Compared as JSON values, which keeps an undefined UDID apart from an empty string.
        QCOMPARE(session->UDID(), udid);
        QCOMPARE(bool(session->device()), hasDevice);
        const QJsonObject reply = QJsonDocument::fromJson(body).object();
        // Owned devices and company are taken over whatever happens to the device. Where the body
        // lacks these keys the expected values come out as 0; in the other rows they are 2 and 7.
        QCOMPARE(udidsOf(session->ownedDevices()).size(), reply.value(QStringLiteral("ownedDevices")).toArray().size());
        QCOMPARE(session->companyId(), qint64(reply.value(QStringLiteral("company")).toInt()));
    }

    // Roles and odd values of the reply.
    void replyValues_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("teacher");
        QTest::addColumn<bool>("parent");
        QTest::addColumn<QStringList>("owned");
        QTest::addColumn<qint64>("companyId");
        // The company arrives as a string here and must still become the number 1002.
        QTest::newRow("parent") << QByteArray(R"({"isParent": true, "company": "1002"})") << false << true << QStringList()
                                << qint64(1002);
        // The entry 5 is not an object, yet it keeps its place as a device without a UDID, which
        // udidsOf shows as the empty string between A and B.
        QTest::newRow("no flags: student") << QByteArray(R"({"ownedDevices": [{"UDID": "A"}, 5, {"UDID": "B"}]})")
                                           << false << false << QStringList{"A", "", "B"} << qint64(0);
        QTest::newRow("empty object") << QByteArray("{}") << false << false << QStringList() << qint64(0);
        // An empty body counts as a valid reply without values, just like an empty object, whereas
        // the body that is not JSON in determineFailed counts as a failure.
        QTest::newRow("empty body") << QByteArray("") << false << false << QStringList() << qint64(0);
        QTest::newRow("top-level list") << QByteArray("[1, 2]") << false << false << QStringList() << qint64(0);
    }

    void replyValues()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, teacher);
        QFETCH(bool, parent);
        QFETCH(QStringList, owned);
        QFETCH(qint64, companyId);
        m_env.server.addFault(sessionReply(body));
        const auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        const auto session = newSession();
        manager->updateSession(session);
        determineAndWait(*manager, *delegate);
        QCOMPARE(delegate->calls[0].state, QVSessionStateValid);
        // Settings exist after a valid reply even though none of these bodies contains any.
        QVERIFY(delegate->calls[0].settings);
        QCOMPARE(session->user()->isTeacher(), teacher);
        QCOMPARE(session->user()->isParent(), parent);
        // Student is the role left over when a reply sets neither of the other two.
        QCOMPARE(session->user()->isStudent(), !teacher && !parent);
        QCOMPARE(udidsOf(session->ownedDevices()), owned);
        QCOMPARE(session->companyId(), companyId);
    }

    // A failed request: state 1, and the session and settings stay as they were.
    void determineFailed_data()
    {
        // A refused token, a server error, an unreadable body and a lost connection must all end
        // alike; the delegate is not told which it was.
        QTest::addColumn<Fault>("fault");
        QTest::newRow("rejected token") << Fault::statusCode(kSessionEndpoint, 401);
        QTest::newRow("server error") << Fault::statusCode(kSessionEndpoint, 503);
        QTest::newRow("not JSON") << Fault::notJson(kSessionEndpoint);
        QTest::newRow("dropped connection") << Fault::dropConnection(kSessionEndpoint);
    }

    void determineFailed()
    {
        QFETCH(Fault, fault);
        const auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        const auto session = newSession();
        manager->updateSession(session);
        // This first determination uses the server's own reply and succeeds, which gives the
        // manager settings that the failure could wrongly discard.
        determineAndWait(*manager, *delegate);
        const auto settings = manager->settings();
        QVERIFY(settings);
        // Taken before the company is changed below, so the last check compares the keychain with
        // the state after the valid determination.
        const QByteArray archive = session->archivedData();

        // Added only now, because the determination above has to succeed.
        m_env.server.addFault(fault);
        Posts determined(kSessionStateDeterminedNotification);
        // The value 99 differs from the student's company 1001, so a failed determination that
        // touched the session would be noticed. The change is made in memory and not stored.
        session->updateCompanyId(99);
        determineAndWait(*manager, *delegate, 2);
        QCOMPARE(delegate->calls[1].state, QVSessionStateNotDetermined);
        // The delegate gets no settings for a failure, while the manager goes on holding the
        // earlier ones.
        QVERIFY(!delegate->calls[1].settings);
        QVERIFY(delegate->calls[1].onMain);
        QCOMPARE(determined.count, 1);
        QCOMPARE(manager->settings(), settings);
        QCOMPARE(manager->currentSession(), session);
        QCOMPARE(session->companyId(), qint64(99));
        QCOMPARE(item(), std::optional<QByteArray>(archive));
    }

    // After destroySession the settings of the last valid determination stay.
    void destroyKeepsSettings()
    {
        const auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        manager->storeSession(newSession());
        determineAndWait(*manager, *delegate);
        // Keeping the pointer lets the later check demand the same object, not just some settings.
        const auto settings = manager->currentSettings();
        QVERIFY(settings);

        Posts changed(kSessionStateChangedNotification);
        manager->destroySession();
        QCOMPARE(changed.count, 1);
        QVERIFY(!manager->hasSession());
        QVERIFY(!manager->currentSession());
        QVERIFY(!item());
        QCOMPARE(manager->currentSettings(), settings);
        QVERIFY(!QVSessionManager::init()->hasSession());
    }

    // With updating on, every change leads to one determination; stopping (or dropping the manager) ends it.
    void updatingSessionChanges()
    {
        auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        manager->startUpdatingSessionChanges();
        QVERIFY(manager->isUpdatingSessionChanges());

        manager->storeSession(newSession());
        // The count is 1 right after the store, which shows two things: switching updating on
        // determined nothing by itself, and the change started a determination at once.
        QCOMPARE(delegate->willDetermine, 1);
        QTRY_COMPARE_WITH_TIMEOUT(delegate->calls.size(), 1, 10000);
        QCOMPARE(delegate->calls[0].state, QVSessionStateValid);
        // A valid reply makes the manager persist the session again. If that posted a change, it
        // would start another determination, and the wait would reveal the second request.
        QTest::qWait(200);
        QCOMPARE(m_env.requestsTo(kSessionEndpoint).size(), 1);
        QCOMPARE(delegate->calls.size(), 1);

        // A destroyed session is determined inside destroySession.
        manager->destroySession();
        // With no session there is no reply to wait for, so the second call is already there when
        // destroySession returns.
        QCOMPARE(delegate->calls.size(), 2);
        QCOMPARE(delegate->calls[1].state, QVSessionStateNoSession);

        // A change posted by anyone counts.
        platform::NotificationCenter::defaultCenter().post(kSessionStateChangedNotification, this);
        // The sender is the test object, so the manager does not limit itself to its own posts. It
        // holds no session and therefore answers within the post.
        QCOMPARE(delegate->calls.size(), 3);

        manager->stopUpdatingSessionChanges();
        QVERIFY(!manager->isUpdatingSessionChanges());
        manager->storeSession(newSession());
        QTest::qWait(200);
        // The manager now holds a session again, but with updating off the change led to no
        // determination: still three calls and one request.
        QCOMPARE(delegate->calls.size(), 3);
        QCOMPARE(m_env.requestsTo(kSessionEndpoint).size(), 1);

        // A manager that is gone observes nothing any more.
        manager->startUpdatingSessionChanges();
        // Updating is on again when the only owner lets go, so here the end of the manager itself
        // has to end the observation.
        manager.reset();
        platform::NotificationCenter::defaultCenter().post(kSessionStateChangedNotification);
        QCOMPARE(delegate->calls.size(), 3);
    }

    // A delegate that goes away while updating is on makes no later change throw.
    void delegateGoneWhileUpdating()
    {
        const auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        manager->startUpdatingSessionChanges();
        // Calling determineSessionState directly in this state throws, as withoutDelegate shows. A
        // change that arrives through the notification must be passed over quietly instead.
        delegate.reset();
        manager->storeSession(newSession());
        // Together with the store above, this covers a change with a session held and one without.
        manager->destroySession();
        QTest::qWait(200);
        QVERIFY(m_env.requestsTo(kSessionEndpoint).isEmpty());
    }

    // A reply that arrives after the session was destroyed completes and persists nothing.
    void replyAfterDestroy()
    {
        const auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        const auto session = newSession();
        manager->storeSession(session);
        // The 400 ms delay puts destroySession before the reply. The body carries settings, a
        // company and a device, so that whatever part of it was applied would show in the checks.
        m_env.server.addFault(sessionReply(R"({"settings": {"isDemoKit": true}, "company": 5, "ownedDevices": [{"UDID": "A"}]})", 400));
        Posts determined(kSessionStateDeterminedNotification);
        manager->determineSessionState();
        manager->destroySession();
        QTRY_COMPARE_WITH_TIMEOUT(delegate->calls.size(), 1, 10000);

        // The state reflects the manager when the reply arrives, not when the request was sent.
        // Updating is off, so destroySession adds no determination of its own and one call is
        // expected.
        QCOMPARE(delegate->calls[0].state, QVSessionStateNoSession);
        QVERIFY(!delegate->calls[0].settings);
        QCOMPARE(determined.count, 1);
        QVERIFY(!manager->hasSession());
        QVERIFY(!manager->settings());
        QVERIFY(!item());
        QVERIFY(!QVSessionManager::init()->hasSession());
        // The test still owns the destroyed session, and even that object must not receive company
        // 5 from the late reply.
        QCOMPARE(session->companyId(), qint64(0));
    }

    // A reply about a session that was replaced meanwhile leaves the new one as it was.
    void replyAfterReplace()
    {
        const auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        manager->storeSession(newSession(501));
        m_env.server.addFault(sessionReply(R"({"company": 5, "ownedDevices": [{"UDID": "A"}]})", 400));
        manager->determineSessionState();
        const auto replacement = newSession(502);
        // Storing the replacement starts no second request because updating is off, so the single
        // call below belongs to the first session's request.
        manager->storeSession(replacement);
        QTRY_COMPARE_WITH_TIMEOUT(delegate->calls.size(), 1, 10000);

        // A session is held but the reply was not about it, so the state is not determined; in
        // replyAfterDestroy no session is left and the state says so.
        QCOMPARE(delegate->calls[0].state, QVSessionStateNotDetermined);
        QCOMPARE(manager->currentSession(), replacement);
        QCOMPARE(replacement->companyId(), qint64(0));
        QCOMPARE(replacement->ownedDevices()->size(), 0);
        // There has been no valid determination of the held session, so there are no settings
        // either.
        QVERIFY(!manager->settings());
        QCOMPARE(item(), std::optional<QByteArray>(replacement->archivedData()));
    }

    // A manager dropped while its request is out hears nothing and writes nothing.
    void managerGoneBeforeReply()
    {
        auto manager = QVSessionManager::init();
        auto delegate = std::make_shared<Delegate>();
        manager->setDelegate(delegate);
        manager->updateSession(newSession());
        // updateSession has just written the item, so there is a value to take. It is the
        // reference for the check that nothing was written later.
        const QByteArray archive = *item();
        m_env.server.addFault(sessionReply(R"({"company": 5})", 200));
        Posts determined(kSessionStateDeterminedNotification);
        manager->determineSessionState();
        manager.reset();
        // Proves that the request did go out although the manager was dropped right after starting
        // it; without this the checks below would hold for a request never sent.
        QTRY_COMPARE_WITH_TIMEOUT(m_env.requestsTo(kSessionEndpoint).size(), 1, 10000);
        // Outlasts the 200 ms delay of the reply, so silence means the reply was ignored and not
        // that it was still on its way.
        QTest::qWait(500);
        QCOMPARE(delegate->calls.size(), 0);
        QCOMPARE(determined.count, 0);
        QCOMPARE(item(), std::optional<QByteArray>(archive));
    }
};

// Runs the tests under a QCoreApplication, which provides the event loop the waits depend on and
// needs no display. The moc output is included after it because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestSessionStore)
#include "tst_sessionstore.moc"
