// The API facade against the stand-in server over loopback: what goes on the wire, the client managers and
// their token header, the response cache, uploads, the shortcut operations and the error-body reader.
// Needs the session's keyring (the token store).

#include "ApiTestSupport.h"
#include "SecretTool.h"
#include "Gzip.h"

#include "API/QVTokenStore.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/ResponseCache.h"
#include "platform/security/Keychain.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

using apitest::call;
using apitest::Outcome;
using apitest::start;
using apitest::waitFor;
using devserver::DevServer;
using devserver::Fault;
using nettest::gzip;
using nettest::gzipOfZeros;
using devserver::RecordedRequest;
using platform::net::Error;
using platform::net::ResponseCache;
namespace URLError = platform::net::URLError;

namespace {

// The demo account: initTestCase asks the server for a token under this address, and
// passwordIsMaskedInTheLogLine signs in with both values. That test also spells the password out
// in its check of the request body, so the two have to change together.
const QString kStudent = QStringLiteral("student@demo.quorvane.test");
const QString kStudentPassword = QStringLiteral("student-demo");
const QString kTokenKey = QStringLiteral("token");
const QByteArray kFormType = "application/x-www-form-urlencoded";

// The fields left alone in a test give a GET in version 3 with token and caching on. An unset
// parameters and an empty map are different inputs: the first hands the builder no dictionary, the
// second a dictionary with nothing in it. Tests that expect a request on the wire for a repeated
// call turn caching off.
struct RequestSpec {
    int method = QVApiRequestMethodGET;
    QString endpoint;
    std::optional<QVariantMap> parameters;
    bool includeToken = true;
    bool caching = true;
    QString version = QStringLiteral("3");
};

// Each call builds a new request object, so two calls with an equal spec show that a cache hit
// depends on what the request says and not on which object is passed.
std::shared_ptr<QVApiRequest> makeRequest(const RequestSpec &spec)
{
    return QVApiRequest::build([&](QVApiRequestBuilder &b) {
        b.setMethod(spec.method);
        b.setEndpoint(spec.endpoint);
        b.setParameters(spec.parameters);
        b.setIncludeToken(spec.includeToken);
        b.setEnableCaching(spec.caching);
        b.setVersion(spec.version);
    });
}

// Whatever is not an array goes through toObject(), which gives an empty object for text, numbers
// and undefined values, so those come out as "{}". The log text of a reply without an object,
// "(null)", is therefore written out in the test that needs it.
QString compactJson(const QJsonValue &value)
{
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// Records the named notifications, from whatever thread posts them.
class NotificationRecorder {
public:
    // Both flags are taken inside the observer, because the posting thread and the notification's
    // object can only be seen while the notification is being delivered.
    struct Seen {
        QString name;
        bool withoutObject = false;
        bool onMainThread = false;
    };
    // The observers capture this, so a recorder has to stay where it was built; the mutex member
    // already rules out copying and moving it.
    explicit NotificationRecorder(const QStringList &names)
    {
        for (const QString &name : names) {
            m_observers.emplace_back(name, [this](const platform::Notification &n) {
                std::lock_guard lock(m_mutex);
                m_seen.append({n.name, n.object == nullptr, platform::dispatch::isMainThread()});
            });
        }
    }
    // Hands out a copy made under the lock, so a test can go through the list while another thread
    // may still be posting.
    QList<Seen> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    mutable std::mutex m_mutex;
    QList<Seen> m_seen;
    // Declared last on purpose of order: members are destroyed in reverse, so the observers go
    // before the list and the mutex that their callbacks use.
    std::vector<platform::ScopedObserver> m_observers;
};

} // namespace

// Runs the facade as one process with one configuration. The managers that QVAPI hands out outlive
// a single test: version 3 stays bound to m_server for the whole run, while
// apiUrlIsReadWhenAManagerIsMade uses 6, 8 and 9, which no other test touches. A new test that
// needs a manager made under its own settings has to pick a version not used yet. Token, faults,
// recorded requests and response cache are put back by init.
class TestQVAPI : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    DevServer m_server;
    DevServer m_other; // a second server, for "apiUrl"
    // A token the server really issued, fetched once in initTestCase. Tests overwrite the stored
    // token freely, and init writes this one back.
    QString m_token;
    QString m_language;

    // A copy of what m_server has recorded since init or the last clearRequests. Requests that
    // went to m_other are not in it, which the "apiUrl" test relies on.
    QList<RecordedRequest> wire() const { return m_server.requests(); }

    // nullopt removes the stored item, which is how a test gets a request without the token
    // header; a given string is written as it is.
    static void setToken(const std::optional<QString> &token)
    {
        if (token)
            QVTokenStore::setString(*token, kTokenKey);
        else
            QVTokenStore::removeValueForKey(kTokenKey);
    }

private slots:
    // The order matters: private folders and bundle identifier first, then the keyring check, the
    // servers, the configuration that needs the server's address, and last the token and the
    // managers that need all of these. When a check fails here, Qt Test runs none of the test
    // functions.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // The process id in the bundle identifier gives each running test process its own keychain
        // service, so parallel runs do not overwrite each other's token.
        apitest::isolateProcess(m_root, QStringLiteral("com.quorvane.test.qvapi.%1").arg(QCoreApplication::applicationPid()));
        platform::Keychain::Status status;
        // A probe for an item that should not exist yet under this process's service name. A
        // working, unlocked keyring answers ItemNotFound; every other status, a found item
        // included, ends the run with the message below.
        platform::Keychain::read(platform::Bundle::main().bundleIdentifier(), kTokenKey, &status);
        if (status != platform::Keychain::Status::ItemNotFound)
            QFAIL("no unlocked keyring on the session bus: run the tests inside scripts/testenv.sh");

        QString error;
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
        QVERIFY2(m_other.start(0, &error), qPrintable(error));
        apitest::configure(m_server);
        m_token = m_server.issueToken(kStudent);
        QVERIFY(!m_token.isEmpty());
        m_language = platform::Locale::currentLanguageCode();
        QCOMPARE(m_language, QStringLiteral("nl")); // set by the test's environment, so that it is not a default

        // The two managers of version 3 exist before any "apiUrl" is written.
        setToken(m_token);
        QVERIFY(QVAPI::managerForVersion(QStringLiteral("3"), true));
        QVERIFY(QVAPI::managerForVersion(QStringLiteral("3"), false));
    }

    // The keyring item lies outside the temporary folder and would stay behind after the run, so
    // it is removed by hand. The wait lets the cache finish its files before m_root deletes the
    // folder they are written to.
    void cleanupTestCase()
    {
        QVTokenStore::removeValueForKey(kTokenKey);
        QVAPI::responseCache().waitForPendingWrites();
    }

    // Qt Test calls this before each test function and before each data row, so every row starts
    // with the valid token, an unfaulted server and an empty cache, and wire() counts from zero.
    void init()
    {
        setToken(m_token);
        m_server.clearFaults();
        m_server.clearRequests();
        m_other.clearRequests();
        // cachedReplyIsAnsweredInsideTheCall installs a clock that refers to its own local
        // variables. It is replaced here before the cache is used again, so this line has to stay
        // ahead of removeAll.
        QVAPI::responseCache().setClock({});
        QVAPI::responseCache().removeAll();
    }

    // --- the wire ------------------------------------------------------------------------------------------

    void requestOnTheWire_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<bool>("withParameters");
        QTest::addColumn<bool>("includeToken");
        QTest::addColumn<QByteArray>("wireMethod");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType"); // empty: no Content-Type
        QTest::addColumn<QString>("loggedQuery");     // the query of the URL in the log line; "=" for the wire's

        // Built from the current language, which initTestCase has already checked to be "nl", so
        // the rows expect "locale=nl".
        const QString locale = QStringLiteral("locale=") + platform::Locale::currentLanguageCode();
        const QVariantMap none;
        // configure() takes the trailing slash off the base, so this row shows that
        // "selfservice/devices" is still joined below "/api/" and does not replace its last
        // segment.
        QTest::newRow("GET below a base path without trailing slash")
            << int(QVApiRequestMethodGET) << "selfservice/devices" << none << false << true << QByteArray("GET")
            << "/api/selfservice/devices" << locale << QByteArray() << QByteArray() << "=";
        // The endpoint's own query stays in front and the locale item is joined with "&": "page=2"
        // becomes "page=2&locale=nl".
        QTest::newRow("endpoint that holds a query")
            << int(QVApiRequestMethodGET) << "selfservice/devices?page=2" << none << false << true << QByteArray("GET")
            << "/api/selfservice/devices" << "page=2&" + locale << QByteArray() << QByteArray() << "=";
        // A DELETE carries its parameters in the query. They come out in key order, a before b,
        // because QVariantMap is sorted, and the space becomes %20. The logged URL stops at
        // "page=2&locale=nl", as the parameters have a place of their own in the log line.
        QTest::newRow("DELETE parameters after the locale item")
            << int(QVApiRequestMethodDELETE) << "selfservice/devices?page=2"
            << QVariantMap{{"b", "x y"}, {"a", 1}} << true << true << QByteArray("DELETE")
            << "/api/selfservice/devices" << "page=2&" + locale + "&a=1&b=x%20y" << QByteArray() << QByteArray() << "page=2&" + locale;
        QTest::newRow("DELETE parameters without an endpoint query")
            << int(QVApiRequestMethodDELETE) << "selfservice/devices" << QVariantMap{{"id", "7"}} << true << true
            << QByteArray("DELETE") << "/api/selfservice/devices" << locale + "&id=7" << QByteArray() << QByteArray() << locale;
        // This row and the next differ only in withParameters: here the request has no dictionary,
        // there an empty one. Both must give an empty body that is still labelled as a form.
        QTest::newRow("POST without parameters")
            << int(QVApiRequestMethodPOST) << "login/companies" << none << false << false << QByteArray("POST")
            << "/api/login/companies" << locale << QByteArray() << kFormType << "=";
        QTest::newRow("POST with an empty dictionary")
            << int(QVApiRequestMethodPOST) << "login/companies" << none << true << false << QByteArray("POST")
            << "/api/login/companies" << locale << QByteArray() << kFormType << "=";
        // Shows how nested values are flattened: the list repeats the key as ids[]=1 and ids[]=2,
        // the inner map becomes nested[k]. The brackets in the keys are percent-encoded as %5B and
        // %5D, while "/" and "?" stay as they are in a value.
        QTest::newRow("POST form body")
            << int(QVApiRequestMethodPOST) << "login/companies"
            << QVariantMap{{"filter", "Demo School"}, {"ids", QVariantList{1, 2}}, {"nested", QVariantMap{{"k", "v/?"}}}}
            << true << false << QByteArray("POST") << "/api/login/companies" << locale
            << QByteArray("filter=Demo%20School&ids%5B%5D=1&ids%5B%5D=2&nested%5Bk%5D=v/?") << kFormType << "=";
        // The letter ë is two bytes in UTF-8 and so becomes %C3%AB. The "&" inside the value has
        // to become %26, or the server would read it as the start of another field.
        QTest::newRow("PUT form body in UTF-8")
            << int(QVApiRequestMethodPUT) << "selfservice/devices" << QVariantMap{{"name", QStringLiteral("Zoë & co")}}
            << true << true << QByteArray("PUT") << "/api/selfservice/devices" << locale
            << QByteArray("name=Zo%C3%AB%20%26%20co") << kFormType << "=";
        // A leading slash makes the endpoint an absolute path, so the "/api" of the base is
        // dropped, as usual when a URL reference is resolved.
        QTest::newRow("endpoint with a leading slash resolves against the host")
            << int(QVApiRequestMethodGET) << "/selfservice/devices" << none << false << true << QByteArray("GET")
            << "/selfservice/devices" << locale << QByteArray() << QByteArray() << "=";
        // "./x/../selfservice/devices" loses the "x" again through "..", so the server sees the
        // same path as in the first row.
        QTest::newRow("dot segments are resolved")
            << int(QVApiRequestMethodGET) << "./x/../selfservice/devices" << none << false << true << QByteArray("GET")
            << "/api/selfservice/devices" << locale << QByteArray() << QByteArray() << "=";
    }

    // Sends one request per row and checks it from three sides: the log line, the way the callback
    // arrived, and what the server recorded. Comparing the number of requests with 1 also catches
    // a request that is sent twice.
    void requestOnTheWire()
    {
        QFETCH(int, method);
        QFETCH(QString, endpoint);
        QFETCH(QVariantMap, parameters);
        QFETCH(bool, withParameters);
        QFETCH(bool, includeToken);
        QFETCH(QByteArray, wireMethod);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, loggedQuery);

        RequestSpec spec;
        spec.method = method;
        spec.endpoint = endpoint;
        // Left unset when the row says so, since an empty map would be a given dictionary.
        if (withParameters)
            spec.parameters = parameters;
        spec.includeToken = includeToken;
        spec.caching = false;
        platform::LogCapture log;
        const auto outcome = call(makeRequest(spec));
        QCOMPARE(outcome->calls(), 1);
        // The expected line is put together from the server's origin, the path and either the
        // wire's query or the row's shorter one. The parameter text comes from describeParameters
        // itself, so this comparison does not check how that text is laid out.
        QCOMPARE(log.linesStartingWith(QStringLiteral("Calling URL: ")),
                 QStringList{QStringLiteral("Calling URL: %1%2?%3, with parameters: %4")
                                 .arg(m_server.origin().toString(), path, loggedQuery == QLatin1String("=") ? query : loggedQuery,
                                      QVApiRequest::describeParameters(spec.parameters))});
        QVERIFY(!outcome->answeredBeforeReturn);
        QVERIFY(outcome->allOnMainThread);

        const QList<RecordedRequest> requests = wire();
        QCOMPARE(requests.size(), 1);
        const RecordedRequest &r = requests.first();
        QCOMPARE(r.method, wireMethod);
        QCOMPARE(r.path, path);
        QCOMPARE(r.query, query);
        QCOMPARE(r.body, body);
        // For GET and DELETE the row holds an empty value, so a form type on a request without a
        // body would fail here.
        QCOMPARE(r.header("Content-Type"), contentType);
        QCOMPARE(r.header("Authorization"), apitest::expectedAuthorization());
        QCOMPARE(r.header("X-Server-protocol-version"), QByteArray("3"));
        // Presence is checked apart from the value, because a missing header and an empty one can
        // look alike when only values are compared.
        QCOMPARE(r.hasHeader("X-Server-Token"), includeToken);
        if (includeToken)
            QCOMPARE(r.header("X-Server-Token"), m_token.toUtf8());
        QVERIFY(r.header("Accept-Language").startsWith("nl"));
        QVERIFY(r.header("User-Agent").contains("(Mac OS X "));
    }

    // The space in the endpoint keeps a URL from being built. The caller must still get its error
    // the way other failures arrive: after execute has returned, on the main thread and once.
    void unbuildableEndpointFailsAsynchronously()
    {
        RequestSpec spec;
        spec.endpoint = QStringLiteral("selfservice/de vices");
        spec.caching = false;
        platform::LogCapture log;
        const auto outcome = start(makeRequest(spec));
        QVERIFY(!outcome->answeredBeforeReturn);
        QVERIFY(waitFor([&] { return outcome->calls() > 0; }));
        // waitFor stops at the first callback; the extra turn of the event loop gives a second one
        // time to show up in the counts below.
        apitest::settle();
        QCOMPARE(outcome->errors, 1);
        QCOMPARE(outcome->successes, 0);
        QVERIFY(outcome->allOnMainThread);
        QCOMPARE(outcome->netError().code, URLError::BadURL);
        QCOMPARE(wire().size(), 0);
        // The log line is written even though no request goes out.
        QCOMPARE(log.linesStartingWith(QStringLiteral("Calling URL: ")).size(), 1);
    }

    // --- client managers and the token header ------------------------------------------------------------------

    void managersPerVersionAndTokenFlag()
    {
        const QVAPI::Manager withToken = QVAPI::managerForVersion(QStringLiteral("3"), true);
        const QVAPI::Manager withoutToken = QVAPI::managerForVersion(QStringLiteral("3"), false);
        QVERIFY(withToken && withoutToken);
        // Managers are compared by pointer, so these checks are about identity: one manager per
        // pair of version and token flag, handed out again at the next lookup. sharedManager is
        // the version 3 manager with the token.
        QVERIFY(withToken != withoutToken);
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true), withToken);
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), false), withoutToken);
        QCOMPARE(QVAPI::sharedManager(), withToken);
        QVERIFY(QVAPI::managerForVersion(QStringLiteral("4"), true) != withToken);

        // The base URL got its trailing "/"; credentials and version are set once.
        QCOMPARE(withToken->baseUrl(), m_server.baseUrl());
        QCOMPARE(withToken->valueForHTTPHeaderField(QStringLiteral("Authorization")).toUtf8(),
                 apitest::expectedAuthorization());
        QCOMPARE(withoutToken->valueForHTTPHeaderField(QStringLiteral("X-Server-protocol-version")), QStringLiteral("3"));
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("4"), false)
                     ->valueForHTTPHeaderField(QStringLiteral("X-Server-protocol-version")),
                 QStringLiteral("4"));

        // The token is taken again at every lookup, into the same manager; the manager without the flag never
        // carries it.
        setToken(QStringLiteral("first"));
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true)->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")),
                 QStringLiteral("first"));
        setToken(QStringLiteral("second"));
        // This lookup is what carries "second" into the manager. The next line reads it through
        // the pointer fetched at the top of the test, so whoever holds an older pointer sees the
        // new token as well.
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true), withToken);
        QCOMPARE(withToken->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")), QStringLiteral("second"));
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), false)->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")),
                 QString());
    }

    void tokenHeader_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("token"); // "*" stands for the valid token of the demo student
        QTest::addColumn<int>("status");

        QTest::newRow("signed in") << true << "*" << 200;
        // Any stored text is sent, even a word the server does not accept; the client does not
        // filter it, and the 401 comes from the server.
        QTest::newRow("placeholder after a reset is sent unchanged") << true << "token" << 401;
        QTest::newRow("no stored token: no header") << false << QString() << 401;
    }

    void tokenHeader()
    {
        QFETCH(bool, stored);
        QFETCH(QString, token);
        QFETCH(int, status);
        const QString value = token == QLatin1String("*") ? m_token : token;
        // Without a stored token the item is removed instead of set to empty text, so the header
        // must be missing from the request altogether.
        setToken(stored ? std::optional<QString>(value) : std::nullopt);

        // The sign-in (token off) and the device list (token on), one after the other.
        RequestSpec signIn;
        signIn.method = QVApiRequestMethodPOST;
        signIn.endpoint = QStringLiteral("login/companies");
        signIn.parameters = QVariantMap{{"filter", "Demo"}};
        signIn.includeToken = false;
        signIn.caching = false;
        RequestSpec devices;
        devices.endpoint = QStringLiteral("selfservice/devices");
        devices.caching = false;
        // call() waits for the reply before the second request starts, so the sign-in is at index
        // 0 of the recorded requests and the device list at index 1.
        const auto first = call(makeRequest(signIn));
        const auto second = call(makeRequest(devices));
        QCOMPARE(first->successes, 1);
        QCOMPARE(second->calls(), 1);

        const QList<RecordedRequest> requests = wire();
        QCOMPARE(requests.size(), 2);
        QVERIFY(!requests.at(0).hasHeader("X-Server-Token"));
        QCOMPARE(requests.at(1).hasHeader("X-Server-Token"), stored);
        if (stored)
            QCOMPARE(requests.at(1).header("X-Server-Token"), value.toUtf8());
        QCOMPARE(requests.at(1).status, status);
        QCOMPARE(second->successes, status == 200 ? 1 : 0);
    }

    // Both calls use version 3 with the token flag and so the same manager. The first is refused
    // with the placeholder and the second accepted, which shows that the header is refreshed at
    // each lookup and not fixed when the manager is made.
    void newTokenNeedsNoNewManager()
    {
        RequestSpec devices;
        devices.endpoint = QStringLiteral("selfservice/devices");
        devices.caching = false;
        setToken(QStringLiteral("token"));
        QCOMPARE(call(makeRequest(devices))->errors, 1);
        setToken(m_token); // a sign-in writes the new token; the next lookup sends it
        QCOMPARE(call(makeRequest(devices))->successes, 1);
        const QList<RecordedRequest> requests = wire();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).header("X-Server-Token"), QByteArray("token"));
        QCOMPARE(requests.at(1).header("X-Server-Token"), m_token.toUtf8());
    }

    void tokenLeftInTheUserDefaultsIsSent()
    {
        // A value an earlier version left in the user defaults is the token, also after the store was read.
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true)->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")),
                 m_token);
        // The keychain still holds m_token at this point, so the next lookup finds two values, and
        // the one in the user defaults has to win.
        platform::UserDefaults::standard().setString(kTokenKey, QStringLiteral("left-by-an-earlier-version"));
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true)->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")),
                 QStringLiteral("left-by-an-earlier-version"));
        // That main-thread read moved it into the keychain; it stays the token.
        QVERIFY(!platform::UserDefaults::standard().contains(kTokenKey));
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true)->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")),
                 QStringLiteral("left-by-an-earlier-version"));
        QCOMPARE(QVTokenStore::stringForKey(kTokenKey), std::optional<QString>(QStringLiteral("left-by-an-earlier-version")));
    }

    // Moving an old token posts the user-defaults change notification on the spot; an observer that calls the
    // API from it must not find the manager table locked by the lookup that is moving the token.
    void observerMayCallTheApiWhileATokenIsMoved()
    {
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        // A deadlock would block the main thread, where waitFor and the checks run, so no timeout
        // there could end the test. This thread aborts the process instead when the test has not
        // finished after 60 seconds.
        std::thread watchdog([&] {
            std::unique_lock lock(doneMutex);
            if (!doneChanged.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
                qCritical("the API deadlocked inside the notification of a token move");
                std::abort();
            }
        });
        // The QVERIFY and QCOMPARE macros return from the function when they fail, so the thread
        // is ended by a guard. Without the join, destroying a thread that is still joinable would
        // terminate the program.
        auto finishWatchdog = qScopeGuard([&] {
            {
                // The flag is set under the mutex so that the change cannot fall between the
                // watchdog's test of the condition and its going to sleep, which would lose the
                // wake-up.
                std::lock_guard lock(doneMutex);
                done = true;
            }
            doneChanged.notify_all();
            watchdog.join();
        });

        QString seenInside;
        std::shared_ptr<Outcome> calledInside;
        // Stays false while the test itself writes to the user defaults, so that the observer acts
        // on the notification of the move and not on the one from the set-up.
        bool armed = false;
        platform::ScopedObserver observer(platform::UserDefaultsDidChangeNotification, [&](const platform::Notification &) {
            // Once the inner call has been made, later notifications are ignored, which keeps it
            // to one request.
            if (!armed || calledInside)
                return;
            seenInside = QVAPI::managerForVersion(QStringLiteral("3"), true)->valueForHTTPHeaderField(QStringLiteral("X-Server-Token"));
            RequestSpec spec;
            spec.endpoint = QStringLiteral("selfservice/devices");
            spec.caching = false;
            calledInside = start(makeRequest(spec));
        });
        platform::UserDefaults::standard().setString(kTokenKey, m_token); // as an earlier version left it
        armed = true;
        // The outer lookup. It finds the old value, moves it, and the notification runs the
        // observer above before this lookup returns; the observer then asks for the same manager
        // again.
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true)->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")),
                 m_token);
        QVERIFY(!platform::UserDefaults::standard().contains(kTokenKey)); // it was moved, with the notification
        // Set without any turn of the event loop since the lookup, so the observer ran inside it
        // and did not merely get queued.
        QVERIFY(calledInside);
        QCOMPARE(seenInside, m_token);
        QVERIFY(waitFor([&] { return calledInside->calls() > 0; }));
        QCOMPARE(calledInside->successes, 1);
        QCOMPARE(wire().constLast().header("X-Server-Token"), m_token.toUtf8());
    }

    // The keyring item is read at every lookup: a token that another process stores is the next one sent.
    void tokenChangedByAnotherProcessIsFollowed()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow the fork that starts the other process");
#endif
        const QString service = platform::Bundle::main().bundleIdentifier();
        // Writes the keyring item through a separate process, so this process's token store gets
        // no call that could tell it of the change.
        auto storeElsewhere = [&](const QByteArray &value) { return qvtest::storeFromOutside(service, kTokenKey, value); };
        const QVAPI::Manager manager = QVAPI::managerForVersion(QStringLiteral("3"), true);
        QCOMPARE(manager->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")), m_token);
        // Once read and reused, then changed behind the store's back.
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), true)->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")),
                 m_token);
        QVERIFY(storeElsewhere("set-by-another-process"));
        QCOMPARE(QVTokenStore::stringForKey(kTokenKey), std::optional<QString>(QStringLiteral("set-by-another-process")));
        RequestSpec spec;
        spec.endpoint = QStringLiteral("selfservice/devices");
        spec.caching = false;
        // The outcome is not looked at, because the server did not issue this token; only the
        // header that went out matters here.
        call(makeRequest(spec));
        QCOMPARE(wire().size(), 1);
        QCOMPARE(wire().constFirst().header("X-Server-Token"), QByteArray("set-by-another-process"));

        // Changing back to the valid token shows that a second outside change is followed too,
        // this time with a reply that succeeds.
        QVERIFY(storeElsewhere(m_token.toUtf8()));
        const std::shared_ptr<Outcome> back = call(makeRequest(spec));
        QCOMPARE(wire().constLast().header("X-Server-Token"), m_token.toUtf8());
        QCOMPARE(back->successes, 1);
    }

    // Each step uses a version number for the first time when it needs a new manager, and repeats
    // one when it needs the existing one. That is why 6, 8 and 9 must stay unused elsewhere in
    // this class.
    void apiUrlIsReadWhenAManagerIsMade()
    {
        platform::UserDefaults &defaults = platform::UserDefaults::standard();
        // Runs also when a check returns early. If "apiUrl" stayed behind, managers made by later
        // tests would be based on it.
        const auto cleanup = qScopeGuard([&] { defaults.remove(QStringLiteral("apiUrl")); });

        // Not a string: the configuration's base URL.
        defaults.setInteger(QStringLiteral("apiUrl"), 42);
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("6"), false)->baseUrl(), m_server.baseUrl());

        // A string: the base of a manager made now; managers made earlier keep theirs.
        QString other = m_other.baseUrl().toString();
        // Takes off the trailing "/", as in a hand-written setting. The path
        // "/api/login/companies" checked below shows that the manager puts it back, since
        // otherwise "api" would be replaced when the endpoint is resolved.
        other.chop(1);
        defaults.setString(QStringLiteral("apiUrl"), other);
        RequestSpec spec;
        spec.method = QVApiRequestMethodPOST;
        spec.endpoint = QStringLiteral("login/companies");
        spec.includeToken = false;
        spec.caching = false;
        spec.version = QStringLiteral("8");
        QCOMPARE(call(makeRequest(spec))->errors, 1); // the server speaks version 3 only
        QCOMPARE(QVAPI::managerForVersion(QStringLiteral("3"), false)->baseUrl(), m_server.baseUrl());

        // A later change does not move the manager.
        defaults.setString(QStringLiteral("apiUrl"), m_server.baseUrl().toString());
        // Same spec and version as before, so the same manager answers. m_other ends up with two
        // requests and m_server with none, although "apiUrl" now names m_server.
        QCOMPARE(call(makeRequest(spec))->errors, 1);
        QList<RecordedRequest> requests = m_other.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(1).path, QStringLiteral("/api/login/companies"));
        QCOMPARE(requests.at(1).header("X-Server-protocol-version"), QByteArray("8"));
        QCOMPARE(wire().size(), 0);

        // Text that is not a URL: no base URL, and the requests fail with the transport's error.
        defaults.setString(QStringLiteral("apiUrl"), QStringLiteral("http://not a host/api/"));
        // A version without a manager yet, so that the unusable text is read. The spaces in the
        // host are what keeps it from being a URL.
        spec.version = QStringLiteral("9");
        const auto outcome = call(makeRequest(spec));
        QVERIFY(QVAPI::managerForVersion(QStringLiteral("9"), false)->baseUrl().isEmpty());
        QCOMPARE(outcome->errors, 1);
        QVERIFY(outcome->allOnMainThread);
        QVERIFY(outcome->netError().isTransportError());
        QCOMPARE(wire().size(), 0);
        // The count is unchanged from above: the failed request fell back to neither server.
        QCOMPARE(m_other.requests().size(), 2);
    }

    // --- the response cache --------------------------------------------------------------------------------

    void cachedReplyIsAnsweredInsideTheCall()
    {
        // The cache is given a clock that reads t0 plus offsetMs. Since offsetMs is captured by
        // reference, the test moves time by assigning to it and need not wait out the 30 seconds.
        const QDateTime t0 = QDateTime::currentDateTimeUtc();
        qint64 offsetMs = 0;
        QVAPI::responseCache().setClock([&] { return t0.addMSecs(offsetMs); });

        RequestSpec spec;
        spec.endpoint = QStringLiteral("selfservice/devices");
        const auto first = call(makeRequest(spec));
        QCOMPARE(first->successes, 1);
        QVERIFY(first->object.isArray());
        QCOMPARE(wire().size(), 1);

        // Sets the time and makes one call with start(), not call(), because the point is whether
        // the answer is there before execute returns. The log is read before the capture ends, so
        // it holds only what was written during that call.
        const auto cachedCall = [&](qint64 atMs) {
            offsetMs = atMs;
            platform::LogCapture log;
            const auto outcome = start(makeRequest(spec)); // a request built anew has the same cache identifier
            return std::make_pair(outcome, log.lines());
        };

        // Just stored, halfway, and 100 ms before the 30 seconds are over. Each must be answered
        // from the cache, with the log line for a cached reply and no new request.
        for (const qint64 at : {qint64(0), qint64(15000), qint64(29900)}) {
            const auto [outcome, lines] = cachedCall(at);
            QVERIFY2(outcome->answeredBeforeReturn, qPrintable(QString::number(at)));
            QCOMPARE(outcome->successes, 1);
            QCOMPARE(outcome->errors, 0);
            QCOMPARE(outcome->object, first->object);
            QCOMPARE(lines, QStringList{QStringLiteral("Returning cached response: ") + compactJson(first->object)});
            apitest::settle(10);
            QCOMPARE(outcome->calls(), 1);
            QCOMPARE(wire().size(), 1);
        }

        // 100 ms past the lifetime counts as a miss. The hits at 15 and 29.9 seconds did not
        // prolong the entry: its age counts from when it was stored.
        const auto [late, lines] = cachedCall(30100);
        QVERIFY(!late->answeredBeforeReturn);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith(QStringLiteral("Calling URL: ")));
        QVERIFY(waitFor([&] { return late->calls() > 0; }));
        QCOMPARE(late->successes, 1);
        QCOMPARE(wire().size(), 2);

        // Stored again at the new time.
        offsetMs = 30100 + 29000;
        QVERIFY(start(makeRequest(spec))->answeredBeforeReturn);
        QCOMPARE(wire().size(), 2);
    }

    // Three specs that lead to the same kind of reply: a, the same with another query, and the
    // same with caching off. Their requests must not answer each other, except that a repeated a
    // or b is a hit.
    void cacheEntriesAreKeyedByRequest()
    {
        RequestSpec a;
        a.endpoint = QStringLiteral("selfservice/devices");
        RequestSpec b = a;
        b.endpoint = QStringLiteral("selfservice/devices?page=1");
        RequestSpec off = a;
        off.caching = false;
        QCOMPARE(call(makeRequest(a))->successes, 1);
        QVERIFY(!start(makeRequest(off))->answeredBeforeReturn); // caching off: not even read
        QVERIFY(!start(makeRequest(b))->answeredBeforeReturn);   // another identifier
        QVERIFY(waitFor([&] { return wire().size() == 3; }));
        // The server having recorded three requests does not mean that the last replies have come
        // back and been stored, hence the pause before the cache is asked again.
        apitest::settle();
        QVERIFY(start(makeRequest(a))->answeredBeforeReturn);
        QVERIFY(start(makeRequest(b))->answeredBeforeReturn);
        QCOMPARE(wire().size(), 3);
    }

    void emptyReplyIsNoObjectAndCachedAsSuch()
    {
        Fault empty;
        empty.pathPattern = QStringLiteral("selfservice/nothing");
        empty.status = 204;
        empty.body = QByteArray();
        m_server.addFault(empty);

        RequestSpec spec;
        spec.endpoint = QStringLiteral("selfservice/nothing");
        const auto first = call(makeRequest(spec));
        QCOMPARE(first->successes, 1);
        // Undefined is how "no object" is told apart from a JSON null. It must survive the cache
        // as well: the second call below has to be a hit with the same undefined value, not a miss
        // because nothing seems to be stored.
        QVERIFY(first->object.isUndefined());
        QCOMPARE(wire().size(), 1);
        QCOMPARE(wire().first().status, 204);

        platform::LogCapture log;
        const auto second = start(makeRequest(spec));
        QVERIFY(second->answeredBeforeReturn);
        QCOMPARE(second->successes, 1);
        QVERIFY(second->object.isUndefined());
        QCOMPARE(log.lines(), QStringList{QStringLiteral("Returning cached response: (null)")});
        QCOMPARE(wire().size(), 1);
    }

    void failedRepliesAreNotCached_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("fault"); // 0 none, 1 status 500, 2 not JSON, 3 dropped connection
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("status");

        const QString url = QString::fromLatin1(platform::net::URLErrorDomain);
        // Here no fault is needed, as the server itself refuses the placeholder token.
        QTest::newRow("401") << "token" << 0 << url << URLError::BadServerResponse << 401;
        QTest::newRow("500") << "*" << 1 << url << URLError::BadServerResponse << 500;
        // The status is a good one and the failure comes from parsing, so the domain and the code
        // are those of the reader and the status code stays 200.
        QTest::newRow("not JSON") << "*" << 2 << QString::fromLatin1(platform::net::CocoaErrorDomain)
                                  << platform::net::PropertyListReadCorruptError << 200;
        // No reply arrived, so there is no status to report and 0 is expected.
        QTest::newRow("dropped connection") << "*" << 3 << url << URLError::NetworkConnectionLost << 0;
    }

    void failedRepliesAreNotCached()
    {
        QFETCH(QString, token);
        QFETCH(int, fault);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(int, status);
        setToken(token == QLatin1String("*") ? m_token : token);
        const QString path = QStringLiteral("selfservice/devices");
        if (fault == 1)
            m_server.addFault(Fault::statusCode(path, 500));
        else if (fault == 2)
            m_server.addFault(Fault::notJson(path));
        else if (fault == 3)
            m_server.addFault(Fault::dropConnection(path));

        RequestSpec spec;
        spec.endpoint = path;
        const std::shared_ptr<QVApiRequest> request = makeRequest(spec);
        // The second round sends the very same request object. Had the first failure been stored,
        // that round would be answered from the cache and the server's count would not grow.
        for (int round = 1; round <= 2; ++round) {
            const qsizetype before = wire().size();
            const auto outcome = call(request);
            QCOMPARE(outcome->errors, 1);
            QCOMPARE(outcome->successes, 0);
            QVERIFY(outcome->allOnMainThread);
            QCOMPARE(outcome->error.keys(), QStringList{QStringLiteral("error")});
            const Error error = outcome->netError();
            QCOMPARE(error.domain, domain);
            if (fault != 3) // a dropped connection may read as lost or as refused, depending on timing
                QCOMPARE(error.code, code);
            else
                QVERIFY(error.isTransportError());
            QCOMPARE(error.statusCode, status);
            if (fault == 3) // the transport sends a request again once when a kept-alive connection drops it
                QVERIFY(wire().size() > before);
            else
                QCOMPARE(wire().size(), before + 1);
            // Looks into the cache directly, so a stored failure is found even if execute would
            // have passed over it.
            QVERIFY(!QVAPI::responseCache().objectForKey(request->cacheIdentifier()));
        }
    }

    void unreadableEntryIsAMiss_data()
    {
        QTest::addColumn<bool>("damageFile");
        QTest::newRow("damaged entry file") << true;
        QTest::newRow("entry that is not a reply object") << false;
    }

    void unreadableEntryIsAMiss()
    {
        QFETCH(bool, damageFile);
        RequestSpec spec;
        // A query of its own gives each row its own cache identifier, so the rows do not meet in
        // one entry.
        spec.endpoint = QStringLiteral("selfservice/devices?case=%1").arg(damageFile ? 1 : 2);
        const std::shared_ptr<QVApiRequest> request = makeRequest(spec);
        {
            // Written by another instance on the same folder (as by an earlier run of the program).
            ResponseCache writer(QVAPI::responseCache().directory());
            // Both rows store something under the request's identifier with a lifetime of 30
            // seconds, so the entry is not out of date when it is read. The first is then damaged
            // on disk; the second stays well formed, but is bare text where a reply object is
            // expected.
            writer.setObject(request->cacheIdentifier(),
                             damageFile ? QCborValue(QCborMap{{QStringLiteral("a"), 1}}) : QCborValue(QStringLiteral("text")),
                             30.0);
            // The write is done in the background, so the file may not exist or be complete until
            // this returns.
            writer.waitForPendingWrites();
            if (damageFile) {
                QFile file(writer.filePathForKey(request->cacheIdentifier()));
                QVERIFY(file.open(QIODevice::ReadWrite));
                // Writing from the middle keeps the first half as it was, which leaves an entry
                // that exists and begins normally but is broken further on.
                file.seek(file.size() / 2);
                file.write("garbage that is not an entry");
            }
        }
        const auto outcome = call(request);
        QVERIFY(!outcome->answeredBeforeReturn);
        QCOMPARE(outcome->successes, 1);
        QVERIFY(outcome->object.isArray());
        QCOMPARE(wire().size(), 1);
        QVERIFY(start(request)->answeredBeforeReturn); // the good reply took its place
    }

    void passwordIsMaskedInTheLogLine()
    {
        const QVariantMap parameters{{"email", kStudent}, {"password", kStudentPassword}, {"product", "selfservice"}};
        RequestSpec spec;
        spec.method = QVApiRequestMethodPOST;
        spec.endpoint = QStringLiteral("login");
        spec.parameters = parameters;
        spec.includeToken = false;
        spec.caching = false;
        platform::LogCapture log;
        const auto outcome = call(makeRequest(spec));
        QCOMPARE(outcome->successes, 1);

        const QStringList lines = log.linesStartingWith(QStringLiteral("Calling URL: "));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first(), QStringLiteral("Calling URL: %1login?locale=%2, with parameters: %3")
                                    .arg(m_server.baseUrl().toString(), m_language,
                                         QVApiRequest::describeParameters(parameters)));
        // The address stays readable while the password is replaced by the mask, so the line
        // remains of use for finding a problem.
        QVERIFY(lines.first().contains(kStudent));
        QVERIFY(lines.first().contains(QVSecretMask));
        // Checks all captured lines and not only the one about the URL, so that the password
        // cannot slip out through another message.
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains(kStudentPassword), qPrintable(line));
        // The mask is for the log alone; the server has to receive the real password.
        QVERIFY(wire().first().body.contains("password=student-demo"));
    }

    void callbacksRunOnTheMainQueueAndCachedOnesOnTheCaller()
    {
        RequestSpec spec;
        spec.endpoint = QStringLiteral("selfservice/devices");
        std::shared_ptr<Outcome> fromPool;
        // fromPool is written on a pool thread and read on the main thread. The flag is set after
        // the pointer has been assigned and so makes the assignment visible to whoever sees it as
        // true.
        std::atomic<bool> queued{false};
        platform::dispatch::asyncGlobal([&] {
            fromPool = start(makeRequest(spec));
            queued = true;
        });
        // The order inside the condition matters: fromPool may be read only once queued is true,
        // since before that it can be null or in the middle of being assigned.
        QVERIFY(waitFor([&] { return queued && fromPool->calls() > 0; }));
        apitest::settle();
        QCOMPARE(fromPool->successes, 1);
        QVERIFY(fromPool->allOnMainThread);

        std::shared_ptr<Outcome> cached;
        std::atomic<bool> done{false};
        platform::dispatch::asyncGlobal([&] {
            cached = start(makeRequest(spec));
            done = true;
        });
        // Waits only for the flag, not for a callback: the first call has filled the cache, so the
        // answer must already be there when start() returns on the pool thread.
        QVERIFY(waitFor([&] { return done.load(); }));
        QVERIFY(cached->answeredBeforeReturn);
        QVERIFY(!cached->allOnMainThread); // answered on the pool thread that asked
        QCOMPARE(wire().size(), 1);
    }

    // --- uploads -------------------------------------------------------------------------------------------

    void uploadIsMultipartWithoutLocaleOrLogLine()
    {
        // Used here to give the server a normal answer for a path: a JSON object in the body and a
        // reply that counts as a success.
        Fault accepted;
        accepted.pathPattern = QStringLiteral("selfservice/photo");
        accepted.body = QByteArray(R"({"stored":true})");
        m_server.addFault(accepted);

        static const char bytes[] = "\x89PNG\r\n\x1a\n-picture-bytes-\x00-end";
        // The length is passed because a plain C string would end at the NUL within the data.
        // sizeof also counts the closing NUL of the literal, hence the minus one.
        const QByteArray picture(bytes, sizeof bytes - 1); // with a NUL inside
        const std::shared_ptr<QVApiRequest> request = QVApiRequest::build([&](QVApiRequestBuilder &b) {
            b.setMethod(QVApiRequestMethodPUT); // sent as a POST whatever the method
            b.setEndpoint(QStringLiteral("selfservice/photo"));
            b.setParameters(QVariantMap{{"caption", "me"}});
            b.setFileData(picture);
            b.setFileName(QStringLiteral("avatar"));
            b.setFileMimeType(QStringLiteral("image/png"));
        });
        platform::LogCapture log;
        for (int round = 1; round <= 2; ++round) { // never cached
            const auto outcome = call(request);
            QVERIFY(!outcome->answeredBeforeReturn);
            QCOMPARE(outcome->successes, 1);
            QCOMPARE(outcome->object, QJsonValue(QJsonObject{{"stored", true}}));
            QCOMPARE(wire().size(), round);
        }
        // Neither a "Calling URL" line nor one about a cached reply: an upload writes nothing to
        // the log, unlike the requests above.
        QCOMPARE(log.lines(), QStringList());

        const RecordedRequest r = wire().last();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path, QStringLiteral("/api/selfservice/photo"));
        QCOMPARE(r.query, QString());
        const QByteArray type = r.header("Content-Type");
        QVERIFY2(type.startsWith("multipart/form-data; boundary="), type.constData());
        // The boundary differs from request to request, so it is taken from the header, behind the
        // first "=", and then used to check the body.
        const QByteArray boundary = type.mid(type.indexOf('=') + 1);
        QVERIFY(r.body.startsWith("--" + boundary + "\r\n"));
        QVERIFY(r.body.contains("Content-Disposition: form-data; name=\"caption\"\r\n\r\nme\r\n"));
        // The name set with setFileName becomes the name of the form field; the file name that is
        // sent is "photo.png". The picture is compared byte for byte, with its NUL and line ends.
        QVERIFY(r.body.contains("Content-Disposition: form-data; name=\"avatar\"; filename=\"photo.png\"\r\n"
                                "Content-Type: image/png\r\n\r\n" + picture + "\r\n"));
        QVERIFY(r.body.endsWith("--" + boundary + "--\r\n"));
        QCOMPARE(r.header("Authorization"), apitest::expectedAuthorization());
        QCOMPARE(r.header("X-Server-Token"), m_token.toUtf8());
        QCOMPARE(r.header("X-Server-protocol-version"), QByteArray("3"));
    }

    // Data and a file name without a MIME type do not make an upload. The request goes out as an
    // ordinary form with the locale item, and the bytes are left aside.
    void fileDataAloneIsNoUpload()
    {
        const std::shared_ptr<QVApiRequest> request = QVApiRequest::build([&](QVApiRequestBuilder &b) {
            b.setMethod(QVApiRequestMethodPOST);
            b.setEndpoint(QStringLiteral("login/companies"));
            b.setParameters(QVariantMap{{"filter", "Demo"}});
            b.setIncludeToken(false);
            b.setEnableCaching(false);
            b.setFileData(QByteArray("bytes"));
            b.setFileName(QStringLiteral("avatar")); // no MIME type
        });
        QCOMPARE(call(request)->successes, 1);
        QCOMPARE(wire().first().header("Content-Type"), kFormType);
        QCOMPARE(wire().first().query, QStringLiteral("locale=") + m_language);
    }

    // --- shortcut operations -------------------------------------------------------------------------------

    // --- hostile replies ------------------------------------------------------------------------------------

    // A command whose connection the server drops reaches it once, and fails once.
    void droppedCommandIsNotSentAgain_data()
    {
        QTest::addColumn<int>("method");
        QTest::newRow("POST") << int(QVApiRequestMethodPOST);
        QTest::newRow("PUT") << int(QVApiRequestMethodPUT);
        QTest::newRow("DELETE") << int(QVApiRequestMethodDELETE);
    }
    // The transport may repeat a GET when a connection drops, as failedRepliesAreNotCached allows
    // for. A command must not be repeated, because the server may have carried it out before the
    // connection went: one install request could become two.
    void droppedCommandIsNotSentAgain()
    {
        QFETCH(int, method);
        m_server.addFault(Fault::dropConnection(QStringLiteral("selfservice/catalog/*")));
        RequestSpec spec;
        spec.method = method;
        spec.endpoint = QStringLiteral("selfservice/catalog/1/apps/7/install");
        spec.parameters = QVariantMap{{QStringLiteral("udid"), QStringLiteral("X")}};
        spec.caching = false;
        const std::shared_ptr<Outcome> outcome = start(makeRequest(spec));
        QVERIFY(waitFor([&] { return outcome->calls() > 0; }));
        QTest::qWait(300); // a resend would have reached the server by now
        QCOMPARE(outcome->calls(), 1);
        QCOMPARE(outcome->errors, 1);
        QCOMPARE(outcome->netError().code, URLError::NetworkConnectionLost);
        QCOMPARE(wire().size(), 1);
        // The server recorded the request but sent no status for it, so the command did arrive and
        // only its reply was lost.
        QCOMPARE(wire().constFirst().status, 0);
    }

    // A 2xx body that does not decode is success with no object.
    void undecodableBodyIsNoObject_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        // C0 AF is an overlong form of "/", which UTF-8 forbids, so a strict decoder has to refuse
        // it. No content type is set in this row.
        QTest::newRow("not UTF-8") << QByteArray("[{\"name\":\"\xC0\xAF\"}]") << QByteArray();
        // E9 is é in Latin-1, but in UTF-8 it opens a sequence of three bytes, and neither "t" nor
        // the quote can continue it.
        QTest::newRow("UTF-8 named, not UTF-8") << QByteArray("[\"\xE9t\xE9\"]") << QByteArray("application/json; charset=utf-8");
        // Five bytes are two UTF-16 units and half of a third. The length is given explicitly
        // because the literal contains NULs.
        QTest::newRow("cut off in UTF-16") << QByteArray("[\0]\0\"", 5) << QByteArray("application/json; charset=utf-16be");
    }
    void undecodableBodyIsNoObject()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        Fault fault;
        fault.pathPattern = QStringLiteral("selfservice/devices");
        fault.body = body;
        fault.contentType = contentType;
        m_server.addFault(fault);
        RequestSpec spec;
        spec.endpoint = QStringLiteral("selfservice/devices");
        spec.caching = false;
        const std::shared_ptr<Outcome> outcome = call(makeRequest(spec));
        QCOMPARE(outcome->calls(), 1);
        QVERIFY2(outcome->successes == 1, qPrintable(QVDescribeErrorDictionary(outcome->error)));
        // Set this against the "not JSON" row of failedRepliesAreNotCached: text that decodes but
        // is no JSON is an error, while bytes that do not decode to text count as a success
        // without an object.
        QVERIFY(outcome->object.isUndefined());
    }

    // A compressed reply that cannot be inflated whole fails the call, and no bytes of it are taken.
    void compressedReplyThatFailsToInflate_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        const QByteArray whole = gzip(R"([{"id":1,"name":"Studio"}])");
        QTest::newRow("whole") << whole << 0;
        // 256 shifted left by 20 is 268,435,456 zero bytes once inflated, from a compressed body
        // that is far smaller, so the size that arrives says nothing about the size that comes
        // out.
        QTest::newRow("bomb") << gzipOfZeros(256LL << 20) << -1;
        // A gzip stream ends with eight bytes, a checksum and the length. With six cut off the
        // compressed data is whole but its end cannot be verified, and the reply has to be refused
        // all the same.
        QTest::newRow("cut short") << whole.left(whole.size() - 6) << URLError::CannotDecodeContentData;
    }
    void compressedReplyThatFailsToInflate()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        Fault fault;
        fault.pathPattern = QStringLiteral("selfservice/devices");
        fault.body = body;
        fault.contentEncoding = "gzip";
        m_server.addFault(fault);
        RequestSpec spec;
        spec.endpoint = QStringLiteral("selfservice/devices");
        spec.caching = false;
        const std::shared_ptr<Outcome> outcome = call(makeRequest(spec));
        QCOMPARE(outcome->calls(), 1);
        if (code == 0) {
            QVERIFY2(outcome->successes == 1, qPrintable(QVDescribeErrorDictionary(outcome->error)));
            QCOMPARE(outcome->object.toArray().at(0).toObject().value("name").toString(), QStringLiteral("Studio"));
            return;
        }
        QCOMPARE(outcome->errors, 1);
        const Error error = outcome->netError();
        // The server did answer with 200, and the error keeps that status although the body was
        // unusable.
        QCOMPARE(error.statusCode, 200);
        if (code < 0)
            QVERIFY2(error.code == URLError::DataLengthExceedsMaximum || error.code == URLError::CannotDecodeContentData,
                     qPrintable(error.description()));
        else
            QCOMPARE(error.code, code);
    }

    // However steadily a reply comes, a call ends at its deadline, once.
    void slowReplyEndsAtTheDeadline()
    {
        // The manager that start() will use for this spec, shared with the other tests. The
        // deadline set on it therefore applies to the request below.
        const QVAPI::Manager manager = QVAPI::managerForVersion(QStringLiteral("3"), true);
        manager->setDeadlineInterval(0.4);
        // Puts the deadline back even when a check fails; otherwise the remaining tests on version
        // 3 would run with 0.4 seconds.
        auto restore = qScopeGuard([&] { manager->setDeadlineInterval(0); });
        m_server.addFault(Fault::delay(QStringLiteral("selfservice/devices"), 3000));
        RequestSpec spec;
        spec.endpoint = QStringLiteral("selfservice/devices");
        spec.caching = false;
        QElapsedTimer clock;
        clock.start();
        const std::shared_ptr<Outcome> outcome = start(makeRequest(spec));
        QVERIFY(waitFor([&] { return outcome->calls() > 0; }));
        apitest::settle();
        // Lies between the deadline of 400 ms and the server's delay of 3000 ms, with room for a
        // slow machine: a call that waited for the reply would take longer than this.
        QVERIFY(clock.elapsed() < 2500);
        QCOMPARE(outcome->calls(), 1);
        QCOMPARE(outcome->errors, 1);
        QCOMPARE(outcome->netError().code, URLError::TimedOut);
        QVERIFY(outcome->netError().localizedDescription.contains(QStringLiteral("did not finish within")));
    }

    void shortcutOperations_data()
    {
        // The number selects the case in the switch of the test below, so rows and cases have to
        // be kept in step.
        QTest::addColumn<int>("operation");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");

        const QString locale = QStringLiteral("locale=nl");
        QTest::newRow("GET") << 0 << QByteArray("GET") << QByteArray("3") << locale << QByteArray();
        QTest::newRow("GET with version") << 1 << QByteArray("GET") << QByteArray("4") << locale << QByteArray();
        QTest::newRow("PUT") << 2 << QByteArray("PUT") << QByteArray("3") << locale << QByteArray("a=1");
        // As with a request built by hand, DELETE puts its parameters in the query behind the
        // locale, while PUT and POST put them in the body.
        QTest::newRow("DELETE") << 3 << QByteArray("DELETE") << QByteArray("3") << locale + "&a=1" << QByteArray();
        QTest::newRow("POST") << 4 << QByteArray("POST") << QByteArray("3") << locale << QByteArray("a=1");
        QTest::newRow("POST with version") << 5 << QByteArray("POST") << QByteArray("4") << locale << QByteArray("a=1");
    }

    void shortcutOperations()
    {
        QFETCH(int, operation);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, version);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);

        const QString endpoint = QStringLiteral("selfservice/devices");
        const QVariantMap parameters{{"a", 1}};
        auto outcome = std::make_shared<Outcome>();
        // These callbacks count without taking the mutex. The cache is empty after init, so the
        // answer comes through the main queue, on the same thread that waits and reads the
        // counters below.
        const QVAPI::SuccessBlock success = [outcome](const QJsonValue &) { ++outcome->successes; };
        const QVAPI::ErrorBlock failure = [outcome](const QVErrorDictionary &) { ++outcome->errors; };
        switch (operation) {
        case 0: QVAPI::GET(endpoint, success, failure); break;
        case 1: QVAPI::GET(endpoint, success, failure, QStringLiteral("4")); break;
        case 2: QVAPI::PUT(endpoint, parameters, success, failure); break;
        case 3: QVAPI::DELETE(endpoint, parameters, success, failure); break;
        case 4: QVAPI::POST(endpoint, parameters, success, failure); break;
        case 5: QVAPI::POST(endpoint, parameters, success, failure, QStringLiteral("4")); break;
        }
        QVERIFY(waitFor([&] { return outcome->successes + outcome->errors > 0; }));
        apitest::settle();
        QCOMPARE(outcome->successes + outcome->errors, 1);
        QCOMPARE(outcome->successes, operation == 0 ? 1 : 0); // the server answers only GET of the list, in version 3

        const QList<RecordedRequest> requests = wire();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, method);
        QCOMPARE(requests.first().header("X-Server-protocol-version"), version);
        QCOMPARE(requests.first().header("X-Server-Token"), m_token.toUtf8()); // token on
        QCOMPARE(requests.first().query, query);
        QCOMPARE(requests.first().body, body);
        // A hand-built request with the default settings is answered from the cache, so the GET
        // shortcut must have stored its reply under the same identifier.
        if (operation == 0) { // caching on
            RequestSpec same;
            same.endpoint = endpoint;
            QVERIFY(start(makeRequest(same))->answeredBeforeReturn);
        }
    }

    // --- the error-body reader -------------------------------------------------------------------------------

    void errorBodyReader_data()
    {
        // A value above 0 makes the server answer with that status and the row's body. With -1
        // there is no fault; an expired token is sent instead, and the server's own refusal is
        // read.
        QTest::addColumn<int>("status"); // 0: the normal reply
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("notification"); // empty: none
        QTest::addColumn<bool>("keyAdded");

        QTest::newRow("InvalidToken") << -1 << QByteArray() << QByteArray() << "tokenExpired" << true;
        QTest::newRow("ParentTimeDisabled") << 403 << QByteArray(R"({"message":"ParentTimeDisabled"})")
                                            << QByteArray() << "timeLimits" << true;
        QTest::newRow("another message") << 400 << QByteArray(R"({"message":"Other","error":"x"})") << QByteArray()
                                         << QString() << true;
        // The word appears as a key inside an object and not as the text of the message. The
        // reader must not take this for an expired token, nor stumble over the type.
        QTest::newRow("message that is no text") << 400 << QByteArray(R"({"message":{"InvalidToken":1}})")
                                                 << QByteArray() << QString() << true;
        QTest::newRow("array body") << 422 << QByteArray("[1,2]") << QByteArray() << QString() << true;
        // With no JSON to hand on, the error comes without the extra entry, but still as a bad
        // server response with status 500 and not as a parsing error.
        QTest::newRow("body that is not JSON") << 500 << QByteArray("<html>broken</html>") << QByteArray("text/html")
                                               << QString() << false;
        QTest::newRow("success") << 0 << QByteArray() << QByteArray() << QString() << false;
    }

    void errorBodyReader()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, notification);
        QFETCH(bool, keyAdded);

        const QString path = QStringLiteral("selfservice/devices");
        if (status > 0) {
            Fault fault;
            fault.pathPattern = path;
            fault.status = status;
            fault.body = body;
            fault.contentType = contentType;
            m_server.addFault(fault);
        }
        // A manager set up by hand, without QVAPI in between, so that the serializer alone decides
        // what the error holds. The headers that managerForVersion would set have to be given
        // here.
        const auto manager = platform::net::RequestManager::create(m_server.baseUrl());
        manager->setAuthorizationHeaderField(QString::fromUtf8(buildsettings::apiCompanyId),
                                             QString::fromUtf8(buildsettings::apiKey));
        manager->setValue(QStringLiteral("3"), QStringLiteral("X-Server-protocol-version"));
        manager->setValue(status < 0 ? QStringLiteral("expired") : m_token, QStringLiteral("X-Server-Token"));
        manager->setResponseSerializer(std::make_shared<JSONResponseSerializerWithData>());

        // Both names are watched in every row, so a notification of the wrong kind is caught as
        // well as a missing one. The recorder exists before the operation is queued and cannot
        // miss an early one.
        NotificationRecorder recorder({QStringLiteral("tokenExpired"), QStringLiteral("timeLimits")});
        platform::LogCapture log;
        auto outcome = std::make_shared<Outcome>();
        auto operation = manager->operationWithMethod(
            QStringLiteral("GET"), path, {},
            [outcome](const QJsonValue &object) {
                ++outcome->successes;
                outcome->object = object;
            },
            [outcome](const Error &error) {
                ++outcome->errors;
                // Wrapped as the facade does it, so that netError() can take the error out again.
                outcome->error = QVMakeErrorDictionary(error);
            });
        QVERIFY(operation);
        manager->operationQueue().addOperation(operation);
        QVERIFY(waitFor([&] { return outcome->calls() > 0; }));
        apitest::settle();
        QCOMPARE(outcome->calls(), 1);

        const QList<NotificationRecorder::Seen> seen = recorder.seen();
        if (notification.isEmpty()) {
            QCOMPARE(seen.size(), 0);
        } else {
            QCOMPARE(seen.size(), 1);
            QCOMPARE(seen.first().name, notification);
            QVERIFY(seen.first().withoutObject);
            QVERIFY(!seen.first().onMainThread); // posted where the reply is read
        }
        QCOMPARE(log.count(QStringLiteral("Token expired! Posting tokenExpired message..")),
                 notification == QLatin1String("tokenExpired") ? 1 : 0);

        if (status == 0) {
            QCOMPARE(outcome->successes, 1);
            QVERIFY(outcome->object.isArray());
            return;
        }
        QCOMPARE(outcome->errors, 1);
        const Error error = outcome->netError();
        QCOMPARE(error.domain, QString::fromLatin1(platform::net::URLErrorDomain));
        QCOMPARE(error.code, URLError::BadServerResponse);
        QCOMPARE(error.userInfo.contains(JSONResponseSerializerWithDataKey), keyAdded);
        QVERIFY(error.userInfo.contains(QString::fromLatin1(platform::net::ErrorFailingURLKey))); // the old entries stay
        if (!keyAdded)
            return;
        // The parsed body of the reply, added to the error's user info next to the entries that
        // were there before.
        const QJsonValue added = error.userInfo.value(JSONResponseSerializerWithDataKey).toJsonValue();
        if (status < 0) {
            QCOMPARE(added.toObject().value(QStringLiteral("message")), QJsonValue(QStringLiteral("InvalidToken")));
        } else {
            // The expected value is parsed from the row's own bytes. An array body has to arrive
            // as an array, not as an empty object.
            const QJsonDocument parsed = QJsonDocument::fromJson(body);
            QCOMPARE(added, parsed.isArray() ? QJsonValue(parsed.array()) : QJsonValue(parsed.object()));
        }
    }

    // --- the class factory ---------------------------------------------------------------------------------

    void classFactory()
    {
        const QVAPI::Manager manager = QVAPIClientManager::manager();
        QVERIFY(manager);
        // Unlike managerForVersion, the factory keeps nothing: each call makes another manager.
        QVERIFY(manager != QVAPIClientManager::manager());
        QVERIFY(manager->baseUrl().isRelative());
        QCOMPARE(manager->baseUrl().path(), QStringLiteral("bla/"));
        // The user name is the same company id as elsewhere, but the password is secondApiPassword
        // and not apiKey.
        QCOMPARE(manager->valueForHTTPHeaderField(QStringLiteral("Authorization")).toUtf8(),
                 "Basic " + (QByteArray(buildsettings::apiCompanyId) + ':' + buildsettings::secondApiPassword).toBase64());
        // The factory sets neither a version nor a token; both read as empty text.
        QCOMPARE(manager->valueForHTTPHeaderField(QStringLiteral("X-Server-protocol-version")), QString());
        QCOMPARE(manager->valueForHTTPHeaderField(QStringLiteral("X-Server-Token")), QString());
    }
};

// Runs the tests under a QCoreApplication, whose event loop delivers the main-queue callbacks
// without needing a display.
QTEST_GUILESS_MAIN(TestQVAPI)
#include "tst_qvapi.moc"
