// The second sign-in and school-search models against the stand-in server over loopback.

#include "ApiTestEnvironment.h"

#include "API/Entities/QVCompanyModel.h"
#include "Models/Company/QVCompanyLoginModel.h"
#include "Models/User/QVClientModel.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"

#include <QtTest>

using devserver::Fault;

// QTest::addColumn and QFETCH in the refused test carry a Fault through Qt's meta-type system,
// which this makes possible. The macro has to stand at global scope, hence its place ahead of the
// anonymous namespace.
Q_DECLARE_METATYPE(devserver::Fault)

namespace {

// What the sign-in callback left behind. The status starts at -1, which differs from both outcomes
// tested here (2 and 3), and calls is a count rather than a flag so that a repeated callback
// shows.
struct SignIn {
    int calls = 0;
    bool onMain = true;
    std::int32_t status = -1;
    std::shared_ptr<QVSession> session;
};

struct Search {
    int calls = 0;
    bool onMain = true;
    bool success = false;
    // Stays empty when no list was delivered, which is distinct from a list with no schools in it.
    std::optional<QVCompanyList> companies;
};

// The returned block holds its own reference to the result, so a reply that arrives after a test
// has timed out and returned still writes to a live object.
QVCompanyModel::CompaniesBlock recorder(std::shared_ptr<Search> result)
{
    return [result](bool success, std::optional<QVCompanyList> companies) {
        ++result->calls;
        // Once false it stays false: a single call off the main thread is remembered even if later
        // ones arrive on it.
        result->onMain = result->onMain && platform::dispatch::isMainThread();
        result->success = success;
        result->companies = std::move(companies);
    };
}

// Id and name of every school, for comparing two lists.
QStringList summary(const std::optional<QVCompanyList> &companies)
{
    // An absent list and an empty one both come out as an empty summary.
    QStringList out;
    if (companies)
        for (const auto &company : *companies)
            out.append(QString::number(company->companyId()) + u':' + company->name().toString() + u':'
                       + company->getAddress());
    return out;
}

std::shared_ptr<QVCompany> school(qint64 id)
{
    // The id is the only key given. It is passed as a double, which holds whole numbers exactly up
    // to 2^53.
    return QVCompany::initWithDictionary(QJsonObject{{QStringLiteral("id"), double(id)}});
}

} // namespace

// All test functions share one environment and its server, so init() has to wipe what the previous
// one left there.
class TestSecondSignIn : public QObject {
    Q_OBJECT

    ApiTestEnvironment m_env;

    // Starts a sign-in and returns at once with a record that the callback fills in later; callers
    // wait for calls to reach 1 before reading the rest. The model is a temporary that is gone
    // when the call statement ends, so the pending request must not depend on it.
    std::shared_ptr<SignIn> signIn(const std::shared_ptr<QVCompany> &company, const QString &user,
                                   const QString &password)
    {
        auto result = std::make_shared<SignIn>();
        QVClientModel().authenticateWithCompany(company, user, password,
                                                [result](std::int32_t status, std::shared_ptr<QVSession> session) {
                                                    ++result->calls;
                                                    result->onMain = result->onMain && platform::dispatch::isMainThread();
                                                    result->status = status;
                                                    result->session = std::move(session);
                                                });
        return result;
    }

private slots:
    void initTestCase()
    {
        QString error;
        // A failure here makes Qt Test skip every test function, with the text from setUp() as the
        // reason.
        QVERIFY2(m_env.setUp(QStringLiteral("secondsignin"), &error), qPrintable(error));
    }

    // Qt Test runs this before each data row as well as each function, so the request counts
    // checked below cover one row only.
    void init()
    {
        m_env.server.clearFaults();
        m_env.server.clearRequests();
    }

    // Accepted: 3 and the session, whose school id is the reply's "company"; "product" is the configuration's
    // identifier, read when the request is built.
    void accepted_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<qint64>("userId");
        QTest::newRow("student") << kStudent << kStudentPassword << qint64(501);
        QTest::newRow("teacher") << kTeacher << kTeacherPassword << qint64(502);
    }

    void accepted()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(qint64, userId);
        const auto result = signIn(school(1001), user, password);
        // The event loop has not turned since the call, so this shows that the callback is not run
        // from inside it.
        QCOMPARE(result->calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(result->onMain);
        QCOMPARE(result->status, std::int32_t(QVClientModelStatusAuthenticated));
        // Pins the number as well as the name: renumbering the enumerator would pass the line
        // above and fail here.
        QCOMPARE(result->status, 3);
        QVERIFY(result->session);
        QVERIFY(!result->session->token().toString().isEmpty());
        QCOMPARE(result->session->companyId(), qint64(1001));
        QCOMPARE(result->session->user()->userId(), userId);

        const auto requests = m_env.requestsTo(QStringLiteral("login"));
        QCOMPARE(requests.size(), 1);
        const QByteArray &body = requests[0].body;
        // The whole list is compared, so an extra field fails the test just as a missing one does.
        QCOMPARE(ApiTestEnvironment::fieldNames(body), (QStringList{"companyId", "email", "password", "product"}));
        QCOMPARE(ApiTestEnvironment::field(body, QStringLiteral("product")), std::optional<QString>("selfservice"));
        QCOMPARE(ApiTestEnvironment::field(body, QStringLiteral("companyId")), std::optional<QString>("1001"));
        QCOMPARE(ApiTestEnvironment::field(body, QStringLiteral("email")), std::optional<QString>(user));
        QVERIFY(!requests[0].hasHeader("X-Server-Token"));
    }

    // The school id comes from the reply, not from the school that was sent.
    void schoolIdFromReply()
    {
        Fault fault;
        fault.pathPattern = QStringLiteral("login");
        fault.body = QByteArray(R"({"authenticatedAs": {"id": 9}, "token": "t", "teacherToken": "tt", "company": 42})");
        m_env.server.addFault(fault);
        // With no school given, the request carries a company id of "0", as checked below, while
        // the session still gets 42.
        const auto result = signIn(nullptr, kStudent, kStudentPassword);
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QCOMPARE(result->status, 3);
        QCOMPARE(result->session->companyId(), qint64(42));
        QCOMPARE(result->session->token().toString(), QStringLiteral("t"));
        // If no request was recorded, value(0) yields a default one and the comparison fails,
        // where indexing would read out of range.
        QCOMPARE(ApiTestEnvironment::field(m_env.requestsTo(QStringLiteral("login")).value(0).body,
                                           QStringLiteral("companyId")),
                 std::optional<QString>("0"));
    }

    // The product field follows the configuration at the time of the call.
    void productFromConfiguration()
    {
        const auto configuration = QVFoundation::currentConfiguration();
        configuration->setApiAppIdentifier(QStringLiteral("other product"));
        const auto result = signIn(school(1001), kStudent, kStudentPassword);
        // Put back before anything that can leave the function early, since a failed check returns
        // at once and later tests would send the wrong product. The request already has its value
        // by now.
        configuration->setApiAppIdentifier(QStringLiteral("selfservice"));
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QCOMPARE(ApiTestEnvironment::field(m_env.requestsTo(QStringLiteral("login")).value(0).body,
                                           QStringLiteral("product")),
                 std::optional<QString>("other product"));
        QCOMPARE(result->status, 2); // the server knows no such product
    }

    // Failed: 2 and no session, one log line without the password.
    void refused_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("password");
        // A default Fault has neither status nor drop set, so the test adds none and the server
        // itself turns the password down.
        QTest::newRow("wrong password") << Fault() << "wrong-password";
        QTest::newRow("server error") << Fault::statusCode(QStringLiteral("login"), 500) << kStudentPassword;
        QTest::newRow("dropped connection") << Fault::dropConnection(QStringLiteral("login")) << kStudentPassword;
    }

    void refused()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, password);
        if (fault.status || fault.drop)
            m_env.server.addFault(fault);
        // Must exist before the request starts, so that the failure is logged within its lifetime.
        platform::LogCapture log;
        const auto result = signIn(school(1001), kStudent, password);
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(result->onMain);
        QCOMPARE(result->status, std::int32_t(QVClientModelStatusFailed));
        QVERIFY(!result->session);
        const QStringList lines = log.linesStartingWith(QStringLiteral("ERror: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY(!lines[0].contains(password));
        // Keeps the event loop turning a little longer, so that a second callback would be
        // counted.
        QTest::qWait(50);
        QCOMPARE(result->calls, 1);
    }

    // Both school searches give the same list for the same reply.
    void sameSchoolsAsTheSearchModel_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QByteArray>("body");
        // A null body means that no fault is added; "{}" in the last row is not null and does
        // replace the reply.
        QTest::newRow("server reply") << "school" << QByteArray();
        QTest::newRow("unreadable entries") << "x"
                                            << QByteArray(R"({"result": [{"id": 1, "name": "A"}, {"name": "no id"}, 3,
                                                  {"id": 4, "address": {"address": "S", "city": "C"}}]})");
        QTest::newRow("no result") << "x" << QByteArray("{}");
    }

    void sameSchoolsAsTheSearchModel()
    {
        QFETCH(QString, filter);
        QFETCH(QByteArray, body);
        if (!body.isNull()) {
            Fault fault;
            fault.pathPattern = QStringLiteral("login/companies");
            fault.body = body;
            m_env.server.addFault(fault);
        }
        auto mine = std::make_shared<Search>();
        auto theirs = std::make_shared<Search>();
        QVCompanyLoginModel().getCompaniesWithFilter(filter, recorder(mine));
        QVCompanyModel::getInstance()->getCompaniesWithFilter(filter, recorder(theirs));
        // The two replies may arrive in either order, so one condition waits for both.
        QTRY_VERIFY_WITH_TIMEOUT(mine->calls == 1 && theirs->calls == 1, 10000);
        QVERIFY(mine->onMain);
        QVERIFY(mine->success);
        QVERIFY(theirs->success);
        QCOMPARE(summary(mine->companies), summary(theirs->companies));
        const auto requests = m_env.requestsTo(QStringLiteral("login/companies"));
        QCOMPARE(requests.size(), 2);
        // Compared with each other, so it does not matter which model's request came first.
        QCOMPARE(requests[0].body, requests[1].body);
    }

    void searchFailure()
    {
        m_env.server.addFault(Fault::statusCode(QStringLiteral("login/companies"), 503));
        platform::LogCapture log;
        auto result = std::make_shared<Search>();
        QVCompanyLoginModel().getCompaniesWithFilter(QStringLiteral("demo"), recorder(result));
        QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 10000);
        QVERIFY(!result->success);
        // A failed search hands over no list at all, rather than an empty one.
        QVERIFY(!result->companies);
        QCOMPARE(log.linesStartingWith(QStringLiteral("Got error: ")).size(), 1);
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included after it because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSecondSignIn)
#include "tst_secondsignin.moc"
