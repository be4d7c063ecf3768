// The school search and the user sign-in against the stand-in server over loopback.

#include "ApiTestEnvironment.h"

#include "API/Entities/QVCompanyModel.h"
#include "API/Entities/QVUserModel.h"
#include "API/QVAPI.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using devserver::Fault;

// Needed for the Fault column in schoolSearchFailure_data, whose values travel through QVariant.
// It stands before the unnamed namespace because the macro must be used at global scope.
Q_DECLARE_METATYPE(devserver::Fault)

namespace {

// The optional keeps two outcomes apart: a failed search has no list at all, while a search
// without matches has an empty one.
struct SearchResult {
    int calls = 0;
    bool onMain = true;
    bool success = false;
    std::optional<QVCompanyList> companies;
};

// The sign-in callback has no success flag. A refusal shows as a response with the error key and a
// null session, while an empty reply shows as no response together with a session that has default
// values.
struct SignInResult {
    int calls = 0;
    bool onMain = true;
    std::optional<QVariantMap> response;
    std::shared_ptr<QVSession> session;
};

// The two recorder functions differ in the result type they take, so the compiler picks the
// callback signature from the pointer passed in.
QVCompanyModel::CompaniesBlock recorder(std::shared_ptr<SearchResult> result)
{
    // The lambda owns a share of the result, so the object outlives the test function if the
    // callback comes late.
    return [result](bool success, std::optional<QVCompanyList> companies) {
        ++result->calls;
        result->onMain = result->onMain && platform::dispatch::isMainThread();
        result->success = success;
        result->companies = std::move(companies);
    };
}

QVUserModel::AuthenticateBlock recorder(std::shared_ptr<SignInResult> result)
{
    return [result](std::optional<QVariantMap> response, std::shared_ptr<QVSession> session) {
        ++result->calls;
        result->onMain = result->onMain && platform::dispatch::isMainThread();
        result->response = std::move(response);
        result->session = std::move(session);
    };
}

// Keeps the order of the list, as the tests compare against the server's order. A school without a
// name gives an empty string instead of being skipped, so the names stay in step with the ids.
QStringList namesOf(const QVCompanyList &companies)
{
    QStringList names;
    for (const auto &company : companies)
        names.append(company->name().toString());
    return names;
}

QList<qint64> idsOf(const QVCompanyList &companies)
{
    QList<qint64> ids;
    for (const auto &company : companies)
        ids.append(company->companyId());
    return ids;
}

// Answers requests to this path with the given body; the other fields of the fault keep their
// defaults.
Fault replyBody(const QString &path, const QByteArray &body)
{
    Fault fault;
    fault.pathPattern = path;
    fault.body = body;
    return fault;
}

// Builds the school from JSON, the same way as one from a reply. The id is passed as a double, a
// JSON number, which holds ids such as 1001 exactly.
std::shared_ptr<QVCompany> school(qint64 id)
{
    return QVCompany::initWithDictionary(QJsonObject{{QStringLiteral("id"), double(id)}});
}

// Kept as bytes so that rows of signInReplies_data can join it into a larger reply. The 77 is the
// user id those rows expect.
const QByteArray kUserObject = R"({"id": 77, "username": "u", "name": "U V", "firstName": "U", "lastName": "V",
                                   "email": "u@v.test", "photo": "https://v.test/u.png"})";

} // namespace

// The environment lives as long as the class, and the API configuration it installs is
// process-wide. A test that changes the configuration has to put it back, as signInByDomain does.
class TestSignIn : public QObject {
    Q_OBJECT

    ApiTestEnvironment m_env;

    // Returns as soon as the search is sent, with calls normally still 0. The tests wait
    // themselves, which lets overlappingSearches start a second search while the first is open.
    std::shared_ptr<SearchResult> search(const QString &filter)
    {
        auto result = std::make_shared<SearchResult>();
        QVCompanyModel::getInstance()->getCompaniesWithFilter(filter, recorder(result));
        return result;
    }

    std::shared_ptr<SignInResult> signIn(const std::shared_ptr<QVCompany> &company, const QString &user,
                                         const QString &password)
    {
        auto result = std::make_shared<SignInResult>();
        // The QVUserModel is a temporary that is gone at the end of this statement, long before
        // the reply. The tests thereby also show that the callback does not depend on the model
        // staying alive.
        QVUserModel().authenticateWithCompany(company, user, password, recorder(result));
        return result;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_env.setUp(QStringLiteral("signin"), &error), qPrintable(error));
    }

    // Runs before each test function and data row, so the checks for exactly one request are not
    // upset by earlier ones.
    void init()
    {
        m_env.server.clearFaults();
        m_env.server.clearRequests();
    }

    void sharedInstances()
    {
        QVERIFY(QVCompanyModel::getInstance());
        QCOMPARE(QVCompanyModel::getInstance(), QVCompanyModel::getInstance());
        QVERIFY(QVUserModel::getInstance());
        QCOMPARE(QVUserModel::getInstance(), QVUserModel::getInstance());
    }

    // The schools come in the server's order; entries that are no school are left out without a log line.
    void schoolSearch_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QByteArray>("body"); // a reply of our own; empty for the server's own reply
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<qint64>>("ids");

        // QByteArray() is null, which tells the test to add no fault and let the server search its
        // own schools.
        QTest::newRow("one match") << "demo" << QByteArray() << QStringList{"Quorvane Demo School"} << QList<qint64>{1001};
        QTest::newRow("server order") << "school" << QByteArray()
                                      << QStringList{"Quorvane Demo School", "Riverside Primary School"}
                                      << QList<qint64>{1001, 1002};
        QTest::newRow("no match") << "nowhere" << QByteArray() << QStringList() << QList<qint64>();
        QTest::newRow("empty filter") << "" << QByteArray() << QStringList() << QList<qint64>();
        // Holds the characters with a meaning of their own in a form body, plus a letter outside
        // ASCII, to check that the text arrives as it was typed.
        QTest::newRow("spaces and signs") << "a+b c&d=é" << QByteArray() << QStringList() << QList<qint64>();
        QTest::newRow("school without id between two")
            << "x" << QByteArray(R"({"result": [{"id": 1, "name": "A"}, {"name": "no id"}, {"id": 3, "name": "C"}]})")
            << QStringList{"A", "C"} << QList<qint64>{1, 3};
        // The first five entries have no usable id, and the one with id 7 has text where the
        // address should be an object; all six are dropped. The text id "8" is read as 8, and 9 is
        // kept without a name, which gives the names "Eight" and "".
        QTest::newRow("unreadable entries")
            << "x"
            << QByteArray(R"({"result": [5, null, "s", [], {"id": null}, {"id": 7, "address": "x"},
                                         {"id": "8", "name": "Eight"}, {"id": 9, "address": {"city": "C"}}]})")
            << QStringList{"Eight", ""} << QList<qint64>{8, 9};
        QTest::newRow("empty result") << "x" << QByteArray(R"({"result": []})") << QStringList() << QList<qint64>();
        // A reply whose result is absent, or is not a list as in the next row, counts as a
        // successful search without matches.
        QTest::newRow("no result") << "x" << QByteArray(R"({"other": [{"id": 1}]})") << QStringList() << QList<qint64>();
        QTest::newRow("result not a list") << "x" << QByteArray(R"({"result": {"id": 1}})") << QStringList()
                                           << QList<qint64>();
        QTest::newRow("top-level list") << "x" << QByteArray(R"([{"id": 1}])") << QStringList() << QList<qint64>();
        // QByteArray("") is empty but not null, so this row does serve an empty body instead of
        // falling back to the server's own reply.
        QTest::newRow("empty body") << "x" << QByteArray("") << QStringList() << QList<qint64>();
    }

    void schoolSearch()
    {
        QFETCH(QString, filter);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, names);
        QFETCH(QList<qint64>, ids);
        // Asks isNull and not isEmpty, since the row "empty body" needs its fault as well.
        if (!body.isNull())
            m_env.server.addFault(replyBody(QStringLiteral("login/companies"), body));

        // Created before the search so that a line logged during it cannot be missed.
        platform::LogCapture log;
        const auto result = search(filter);
        // Runs the event loop until the callback has come, for at most 10 seconds. The reply is
        // handled through that loop, so a plain comparison would see 0.
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(result->onMain);
        QVERIFY(result->success);
        // Checked before the two lines below dereference the optional.
        QVERIFY(result->companies.has_value());
        QCOMPARE(namesOf(*result->companies), names);
        QCOMPARE(idsOf(*result->companies), ids);
        QVERIFY(log.linesStartingWith(QStringLiteral("Got error: ")).isEmpty());

        // One POST, the text as typed (also when empty), no token, the sign-in protocol version.
        const auto requests = m_env.requestsTo(QStringLiteral("login/companies"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(ApiTestEnvironment::fieldNames(requests[0].body), QStringList{"filter"});
        // field() turns "+" into a space before it decodes the rest. The filter "a+b c&d=é" comes
        // back unchanged only if the client sent its plus and ampersand percent-encoded.
        QCOMPARE(ApiTestEnvironment::field(requests[0].body, QStringLiteral("filter")), std::optional<QString>(filter));
        QVERIFY(!requests[0].hasHeader("X-Server-Token"));
        QCOMPARE(requests[0].header("X-Server-protocol-version"), QByteArray("3"));
        // Gives a second callback time to arrive before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(result->calls, 1);
    }

    void schoolSearchFailure_data()
    {
        // The failures differ in kind, by status, by content and by connection, but the caller
        // gets the same picture each time: success false, no list and one log line.
        QTest::addColumn<Fault>("fault");
        QTest::newRow("server error") << Fault::statusCode(QStringLiteral("login/companies"), 500);
        QTest::newRow("rejected credentials") << Fault::statusCode(QStringLiteral("login/companies"), 401);
        QTest::newRow("not JSON") << Fault::notJson(QStringLiteral("login/companies"));
        QTest::newRow("dropped connection") << Fault::dropConnection(QStringLiteral("login/companies"));
    }

    void schoolSearchFailure()
    {
        QFETCH(Fault, fault);
        m_env.server.addFault(fault);
        // Captures from before the search, so that the count below covers the whole failure.
        platform::LogCapture log;
        const auto result = search(QStringLiteral("demo"));
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(result->onMain);
        QVERIFY(!result->success);
        QVERIFY(!result->companies.has_value());
        const QStringList lines = log.linesStartingWith(QStringLiteral("Got error: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QStringLiteral("error")), qPrintable(lines[0]));
    }

    // Overlapping searches run independently, each calling back once: the second is sent while the server
    // still holds the first, and its answer comes first.
    void overlappingSearches()
    {
        Fault slowFault = Fault::delay(QStringLiteral("login/companies"), 3000);
        slowFault.remaining = 1; // only the first request is held
        m_env.server.addFault(slowFault);
        const auto slow = search(QStringLiteral("demo"));
        // Waits until the server has recorded the first request. Otherwise the second search might
        // arrive first and take the single delay meant for the other.
        QVERIFY(QTest::qWaitFor([&] { return m_env.requestsTo(QStringLiteral("login/companies")).size() == 1; }, 10000));
        const auto fast = search(QStringLiteral("riverside"));
        QVERIFY(QTest::qWaitFor([&] { return fast->calls == 1; }, 10000));
        // The first search is still unanswered although the second is finished, which proves that
        // the two overlapped.
        QCOMPARE(slow->calls, 0);
        QVERIFY(QTest::qWaitFor([&] { return slow->calls == 1; }, 10000));
        QCOMPARE(fast->calls, 1);
        QVERIFY(slow->success && fast->success);
        // Each callback gets the answer to its own filter, although the answers came in the
        // opposite order to the requests.
        QCOMPARE(namesOf(*slow->companies), QStringList{"Quorvane Demo School"});
        QCOMPARE(namesOf(*fast->companies), QStringList{"Riverside Primary School"});
        const auto requests = m_env.requestsTo(QStringLiteral("login/companies"));
        QCOMPARE(requests.size(), 2);
        // The server records requests when they arrive, so the held one is still the first in the
        // list.
        QCOMPARE(ApiTestEnvironment::field(requests[0].body, QStringLiteral("filter")), std::optional<QString>(QStringLiteral("demo")));
        QCOMPARE(ApiTestEnvironment::field(requests[1].body, QStringLiteral("filter")), std::optional<QString>(QStringLiteral("riverside")));
    }

    // A sign-in that the server accepts: the whole reply and a session whose school id is the reply's.
    void signInAccepted_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<qint64>("userId");
        // Says whether the reply should carry a teacher token: the teacher's does, the student's
        // does not.
        QTest::addColumn<bool>("teacherToken");
        QTest::newRow("student") << kStudent << kStudentPassword << qint64(501) << false;
        QTest::newRow("teacher") << kTeacher << kTeacherPassword << qint64(502) << true;
    }

    void signInAccepted()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(qint64, userId);
        QFETCH(bool, teacherToken);

        platform::LogCapture log;
        // The school is passed as an object that holds just an id, which is enough for signing in.
        const auto result = signIn(school(1001), user, password);
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(result->onMain);
        QVERIFY(result->response.has_value());
        QVERIFY(result->session);
        const QVariantMap &response = *result->response;
        // The error key marks a failed request, so its absence is what tells this response from a
        // refusal.
        QVERIFY(!response.contains(QVErrorKey));
        QCOMPARE(result->session->token().toString(), response.value(QStringLiteral("token")).toString());
        QVERIFY(!result->session->token().toString().isEmpty());
        // An absent key gives an empty string here, so the same line covers both rows: a token
        // that is not there for the student and one with content for the teacher.
        QCOMPARE(!response.value(QStringLiteral("teacherToken")).toString().isEmpty(), teacherToken);
        QCOMPARE(result->session->companyId(), qint64(1001));
        QCOMPARE(result->session->user()->userId(), userId);
        QCOMPARE(result->session->user()->email().toString(), user);
        QVERIFY(result->session->user()->isTeacher()); // no role in the reply: the user reports itself a teacher
        // A session straight from a sign-in has no device yet, so both the UDID and the device are
        // unset.
        QVERIFY(result->session->UDID().isUndefined());
        QVERIFY(!result->session->device());
        QVERIFY(log.linesStartingWith(QStringLiteral("ERror: ")).isEmpty());

        // requestsTo compares the full path, so requests to "login/companies" are not counted
        // under "login".
        const auto requests = m_env.requestsTo(QStringLiteral("login"));
        QCOMPARE(requests.size(), 1);
        const QByteArray &body = requests[0].body;
        QCOMPARE(requests[0].method, QByteArray("POST"));
        // The names are compared in the order sent, so this also fails if a field is added,
        // dropped or moved. The outer parentheses protect the commas from the macro.
        QCOMPARE(ApiTestEnvironment::fieldNames(body), (QStringList{"companyId", "email", "password", "product"}));
        QCOMPARE(ApiTestEnvironment::field(body, QStringLiteral("product")), std::optional<QString>("selfservice"));
        QCOMPARE(ApiTestEnvironment::field(body, QStringLiteral("email")), std::optional<QString>(user));
        QCOMPARE(ApiTestEnvironment::field(body, QStringLiteral("password")), std::optional<QString>(password));
        QCOMPARE(ApiTestEnvironment::field(body, QStringLiteral("companyId")), std::optional<QString>("1001"));
        QVERIFY(!requests[0].hasHeader("X-Server-Token"));
    }

    // Failed sign-ins: the error dictionary as the response, no session, one log line.
    void signInRefused_data()
    {
        QTest::addColumn<bool>("withSchool");
        QTest::addColumn<qint64>("schoolId");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("sentCompanyId");
        QTest::addColumn<int>("status");
        // The password differs from the right one in its last character alone, a zero for the
        // letter o.
        QTest::newRow("wrong password") << true << qint64(1001) << "student-dem0" << "1001" << 401;
        // The name and password are right but belong to school 1001, so the server must refuse
        // them for 1002.
        QTest::newRow("another school") << true << qint64(1002) << kStudentPassword << "1002" << 401;
        // Without a school the request is still sent, with "0" as the company id, and the server
        // refuses it. The schoolId of this row is not used.
        QTest::newRow("no school chosen") << false << qint64(0) << kStudentPassword << "0" << 401;
    }

    void signInRefused()
    {
        QFETCH(bool, withSchool);
        QFETCH(qint64, schoolId);
        QFETCH(QString, password);
        QFETCH(QString, sentCompanyId);
        QFETCH(int, status);

        platform::LogCapture log;
        // A null pointer takes the place of the school for the row without one, which the model
        // has to accept.
        const auto result = signIn(withSchool ? school(schoolId) : nullptr, kStudent, password);
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(result->onMain);
        QVERIFY(!result->session);
        QVERIFY(result->response.has_value());
        // The dictionary holds the error and nothing else, so no part of a normal reply is mixed
        // in.
        QCOMPARE(result->response->keys(), QStringList{QVErrorKey});
        QCOMPARE(QVErrorFromDictionary(*result->response).statusCode, status);
        const QStringList lines = log.linesStartingWith(QStringLiteral("ERror: "));
        QCOMPARE(lines.size(), 1);
        // The password that was typed must not show up in the logged error.
        QVERIFY2(!lines[0].contains(password), qPrintable(lines[0]));

        const auto requests = m_env.requestsTo(QStringLiteral("login"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(ApiTestEnvironment::field(requests[0].body, QStringLiteral("companyId")),
                 std::optional<QString>(sentCompanyId));
    }

    void signInTransportFailure()
    {
        // No HTTP answer arrives here, so the error carries status 0. That is how a caller tells a
        // lost connection from a refusal, which has 401.
        m_env.server.addFault(Fault::dropConnection(QStringLiteral("login")));
        const auto result = signIn(school(1001), kStudent, kStudentPassword);
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(!result->session);
        QVERIFY(result->response.has_value());
        QCOMPARE(result->response->keys(), QStringList{QVErrorKey});
        QCOMPARE(QVErrorFromDictionary(*result->response).statusCode, 0);
    }

    // Replies of our own: how the session is read from them.
    void signInReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("hasResponse");
        // Held as a QJsonValue because the rows distinguish a token that is text, one that is null
        // and one that is undefined.
        QTest::addColumn<QJsonValue>("token");
        QTest::addColumn<qint64>("userId");
        QTest::addColumn<qint64>("companyId");

        const QByteArray user = kUserObject;
        // The reply says 42 while the request is sent for school 1001, so a session with 42 proves
        // that the id was taken from the reply.
        QTest::newRow("school id from the reply") << (R"({"authenticatedAs": )" + user + R"(, "token": "t1", "company": 42})")
                                                  << true << QJsonValue("t1") << qint64(77) << qint64(42);
        QTest::newRow("no teacher token") << (R"({"authenticatedAs": )" + user + R"(, "token": "t1", "company": 42})")
                                          << true << QJsonValue("t1") << qint64(77) << qint64(42);
        QTest::newRow("with teacher token")
            << (R"({"authenticatedAs": )" + user + R"(, "token": "t1", "teacherToken": "tt", "company": 42})") << true
            << QJsonValue("t1") << qint64(77) << qint64(42);
        // Ids sent as text are converted, "12" to 12 and "1003" to 1003.
        QTest::newRow("school id as text") << QByteArray(R"({"authenticatedAs": {"id": "12"}, "token": "t2", "company": "1003"})")
                                           << true << QJsonValue("t2") << qint64(12) << qint64(1003);
        // Without a school in the reply the session gets 0. It does not fall back to the 1001 that
        // was chosen for the request.
        QTest::newRow("no school id") << QByteArray(R"({"authenticatedAs": {"id": 5}, "token": "t3"})") << true
                                      << QJsonValue("t3") << qint64(5) << qint64(0);
        // A null token is kept as null and stays distinct from the undefined one in the rows
        // without an object.
        QTest::newRow("null token") << QByteArray(R"({"authenticatedAs": {"id": 5}, "token": null, "company": 1})")
                                    << true << QJsonValue(QJsonValue::Null) << qint64(5) << qint64(1);
        // A user of the wrong type gives a user object with id 0, not a null pointer; the token
        // and school id are still read.
        QTest::newRow("user not an object") << QByteArray(R"({"authenticatedAs": [1], "token": "t4", "company": 2})")
                                            << true << QJsonValue("t4") << qint64(0) << qint64(2);
        // An empty body is no error: the callback gets no response, yet it does get a session,
        // with an undefined token and both ids 0.
        QTest::newRow("empty body") << QByteArray("") << false << QJsonValue(QJsonValue::Undefined) << qint64(0) << qint64(0);
        QTest::newRow("single space") << QByteArray(" ") << false << QJsonValue(QJsonValue::Undefined) << qint64(0)
                                      << qint64(0);
        // The token inside the list must not be found, because the reply itself is not an object.
        QTest::newRow("top-level list") << QByteArray(R"([{"token": "t"}])") << false << QJsonValue(QJsonValue::Undefined)
                                        << qint64(0) << qint64(0);
    }

    void signInReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, hasResponse);
        QFETCH(QJsonValue, token);
        QFETCH(qint64, userId);
        QFETCH(qint64, companyId);
        m_env.server.addFault(replyBody(QStringLiteral("login"), body));

        platform::LogCapture log;
        const auto result = signIn(school(1001), kStudent, kStudentPassword);
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QCOMPARE(result->response.has_value(), hasResponse);
        // Converts the response back to JSON and compares it with the body that was served, so a
        // key lost or changed on the way would show, including the teacher token.
        if (hasResponse)
            QCOMPARE(QJsonObject::fromVariantMap(*result->response), QJsonDocument::fromJson(body).object());
        // Holds for each row, also for those without a response. Callers therefore cannot take a
        // session alone as proof of a usable reply.
        QVERIFY(result->session);
        QCOMPARE(result->session->token(), token);
        QVERIFY(result->session->user());
        QCOMPARE(result->session->user()->userId(), userId);
        QCOMPARE(result->session->companyId(), companyId);
        QVERIFY(log.linesStartingWith(QStringLiteral("ERror: ")).isEmpty());
    }

    // The instance base URL keeps the domain one label of the host.
    void instanceBaseUrl_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("url");
        QTest::newRow("label") << "demo" << "https://demo.quorvane.test/api/";
        // The label is changed to lower case, while the hyphen in its middle is allowed.
        QTest::newRow("upper case and hyphen") << "Demo-2" << "https://demo-2.quorvane.test/api/";
        // Letters outside ASCII are converted to the encoded "xn--" form that host names use.
        QTest::newRow("international") << QStringLiteral("m\u00FCnchen") << "https://xn--mnchen-3ya.quorvane.test/api/";
        // Each of these would not stay a single label: signs that end the host or add a user, a
        // port, a path or a query, a dot that adds another label, spaces and escapes, and a hyphen
        // at either end. The expected result is an empty URL.
        for (const char *bad : {"", "evil.example#", "evil.example/", "a.b", "user@evil.example", "a:444", "a b",
                                "-a", "a-", "a?x=", "%41", "demo\n"})
            QTest::newRow(qPrintable(QStringLiteral("refused: ") + QString::fromLatin1(bad).replace(u'\n', QStringLiteral("\\n"))))
                << bad << QString();
        // A DNS label may have at most 63 characters, so 64 is the first length that has to be
        // refused.
        QTest::newRow("refused: too long") << QString(64, u'a') << QString();
    }

    void instanceBaseUrl()
    {
        QFETCH(QString, domain);
        QFETCH(QString, url);
        QCOMPARE(QVUserModel::instanceBaseUrl(domain).toString(), url);
    }

    // The sign-in by domain sets the configuration's base URL for the rest of the process; a client manager
    // made before keeps its own, so the request still reaches this server. The school id stays 0.
    void signInByDomain()
    {
        const auto configuration = QVFoundation::currentConfiguration();
        // Saved because the call below changes the configuration object that the whole process
        // shares.
        const QVText before = configuration->baseUrl();
        QVAPI::managerForVersion(QStringLiteral("3"), false); // made with the server's base URL

        auto result = std::make_shared<SignInResult>();
        QVUserModel().authenticateWithVexa(QStringLiteral("demo"), kStudent, kStudentPassword, recorder(result));
        // Checked before waiting for the reply, so the base URL must already be changed when the
        // call returns.
        QCOMPARE(configuration->baseUrl(), QVText(QStringLiteral("https://demo.quorvane.test/api/")));
        QCOMPARE(QVFoundation::getBaseUrl(), QVText(QStringLiteral("https://demo.quorvane.test/api/")));
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        // Restored as soon as the request is finished and before the checks below, because a check
        // that fails leaves the function at once.
        configuration->setBaseUrl(before);

        QVERIFY(result->response.has_value());
        QVERIFY(result->session);
        // The reply names school 1001, but a session made by this kind of sign-in does not take it
        // over and keeps 0, unlike in signInAccepted.
        QCOMPARE(result->response->value(QStringLiteral("company")).toLongLong(), qint64(1001));
        QCOMPARE(result->session->companyId(), qint64(0));
        QCOMPARE(result->session->user()->userId(), qint64(501));
        const auto requests = m_env.requestsTo(QStringLiteral("login"));
        QCOMPARE(requests.size(), 1);
        // No companyId is sent: the domain stands for the school here.
        QCOMPARE(ApiTestEnvironment::fieldNames(requests[0].body), (QStringList{"email", "password", "product"}));
    }

    // A domain that would move the host sends nothing, leaves the configuration as it is and fails like a
    // request, after the call has returned.
    void signInByUnsafeDomain()
    {
        const auto configuration = QVFoundation::currentConfiguration();
        const QVText before = configuration->baseUrl();
        platform::LogCapture log;
        auto result = std::make_shared<SignInResult>();
        // The "#" would start the fragment of the URL and cut off the rest of the intended host
        // name.
        QVUserModel().authenticateWithVexa(QStringLiteral("evil.example#"), kStudent, kStudentPassword,
                                           recorder(result));
        // The failure must not be reported from inside the call. A caller can thus rely on the
        // same order of events as with a request that was really sent.
        QCOMPARE(result->calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(result->onMain);
        QCOMPARE(configuration->baseUrl(), before);
        QVERIFY(!result->session);
        QVERIFY(result->response.has_value());
        QCOMPARE(result->response->keys(), QStringList{QVErrorKey});
        // The kind of error is read from its code, as no server was asked and there is no HTTP
        // status to go by.
        QCOMPARE(QVErrorFromDictionary(*result->response).code, platform::net::URLError::BadURL);
        QCOMPARE(log.linesStartingWith(QStringLiteral("ERror: ")).size(), 1);
        // Checked after the callback has come, when a request sent by mistake would have had its
        // chance to be recorded.
        QVERIFY(m_env.requestsTo(QStringLiteral("login")).isEmpty());
    }
};

// Brings its own QCoreApplication, whose event loop the waits above depend on for replies and
// delayed callbacks.
QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
