// The stand-in management server, in-process on a free loopback port, spoken to over real HTTP.

#include "ApiClient.h"
#include "DevServer.h"
#include "platform/system/PlatformExpert.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using devserver::DevServer;
using devserver::Fault;

namespace {

// initTestCase() starts the shared server without loading a data file, so these accounts and UDIDs
// have to agree with the data the server brings along. Changing them there means changing them
// here, together with the ids 501, 502 and 1001 used further down.
const QString kStudent = QStringLiteral("student@demo.quorvane.test");
const QString kStudentPassword = QStringLiteral("student-demo");
const QString kTeacher = QStringLiteral("teacher@demo.quorvane.test");
const QString kTeacherPassword = QStringLiteral("teacher-demo");
const QString kIpad = QStringLiteral("5C2A8E61-0F7B-4D1E-9B3A-7E2F14C9A001");
const QString kTeacherLaptop = QStringLiteral("9E4B7A20-3C5D-4F68-A1B2-C3D4E5F60002");

// Applications carry their id inside "media", the other lists at the top level, hence the switch.
// No match gives an empty object, whose "status" then reads as 0, a value the tests on item states
// do not accept.
QJsonObject findById(const QJsonArray &list, qint64 id, bool inMedia = false)
{
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        const QJsonValue value = inMedia ? o.value(QStringLiteral("media")).toObject().value(QStringLiteral("id"))
                                         : o.value(QStringLiteral("id"));
        // The default of -1 is used for an id that is absent, not a number or not whole, so such
        // an element cannot be mistaken for an item with a positive id.
        if (value.toInteger(-1) == id)
            return o;
    }
    return {};
}

// A device without a UDID adds an empty string instead of being dropped, so the result is as long
// as the device list.
QStringList udidsOf(const QJsonArray &devices)
{
    QStringList out;
    for (const QJsonValue &v : devices)
        out.append(v.toObject().value(QStringLiteral("UDID")).toString());
    return out;
}

// Checks the common shape of a refusal: a JSON content type, with or without a charset after it,
// and a text in "error". The "message" is compared just when one is passed, so leaving it out
// accepts whatever code the server gives.
bool isJsonError(const ApiReply &r, const QString &message = {})
{
    const QJsonObject o = r.object();
    return r.contentType.startsWith("application/json") && o.value(QStringLiteral("error")).isString()
        && (message.isEmpty() || o.value(QStringLiteral("message")).toString() == message);
}

} // namespace

// One server and two signed-in users are shared by the whole run. Item states, recorded requests
// and recorded commands carry over from test to test, so the tests that change an item use ids of
// their own: 42, 45, 7, 8, 301 and 305 by command, 43, 9 and 302 by the fetch switch. Give a new
// test that changes state an unused id too.
class TestDevServer : public QObject {
    Q_OBJECT

private:
    // Declared before the client, so it is destroyed after it: the client's connections go away
    // while the server still exists.
    DevServer m_server;
    std::unique_ptr<ApiClient> m_client;
    QString m_studentToken;
    QString m_teacherToken;
    // Empty when the platform has no readable UUID. Tests that need this machine in the device
    // lists have to check for that and skip, or leave the comparison out.
    QString m_machine;

    // The token header is sent even when the token is an empty string. A request without the
    // header has to go through api() with ApiOptions whose token is unset, as tokenRequired()
    // does.
    ApiReply get(const QString &endpoint, const QString &token)
    {
        ApiOptions o;
        o.token = token;
        return m_client->api("GET", endpoint, {}, o);
    }
    ApiReply post(const QString &endpoint, const QString &token, const QByteArray &body = {})
    {
        ApiOptions o;
        o.token = token;
        return m_client->api("POST", endpoint, body, o);
    }
    // The administration paths lie beside the API, directly below the origin, and are called
    // without Basic credentials, protocol version or token: raw() adds none of them.
    ApiReply admin(const QByteArray &method, const QString &what, const QByteArray &body = {})
    {
        return m_client->raw(method, QUrl(m_server.origin().toString() + QStringLiteral("/_admin/") + what), body,
                             {{"Content-Type", "application/json"}});
    }

private slots:
    void initTestCase()
    {
        // How long an item stays busy after a command. It has to be long enough for
        // commandTurnsBusyThenDone() to fetch the list and repeat the command while the item is
        // still busy, and well below the 5000 ms which that test waits for the end.
        m_server.setBusyDuration(std::chrono::milliseconds(800));
        QString error;
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port
        // is known only after the start, which is why the client is made from baseUrl()
        // afterwards.
        QVERIFY2(m_server.start(0, &error), qPrintable(error));
        QVERIFY(m_server.port() != 0);
        QCOMPARE(m_server.baseUrl().host(), QStringLiteral("127.0.0.1"));
        m_client = std::make_unique<ApiClient>(m_server.baseUrl());
        m_studentToken = m_client->signIn(kStudent, kStudentPassword);
        m_teacherToken = m_client->signIn(kTeacher, kTeacherPassword);
        QVERIFY(!m_studentToken.isEmpty());
        QVERIFY(!m_teacherToken.isEmpty());
        m_machine = m_server.machineUdid();
    }

    void init()
    {
        // Qt Test calls init() before each test function and each data row. A fault left armed by
        // a row, or by a check that returned early, would otherwise break the next one. Faults are
        // the one thing reset here; requests, reports and commands are cleared or counted by the
        // tests that look at them.
        m_server.clearFaults();
    }

    // --- sign-in ---------------------------------------------------------------------------------------------

    void signIn_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("teacher");

        const auto form = [](const QString &email, const QString &password, const QString &school) {
            // "companyId" stands first so that removeFirst() below takes out exactly that field.
            QList<QPair<QString, QString>> pairs{{"companyId", school}, {"email", email}, {"password", password},
                                                 {"product", "selfservice"}};
            // A null school leaves the field out altogether, as in the row "by domain, no school".
            // The text "0" is not null, so "no school chosen" does send companyId=0, and that is
            // refused.
            if (school.isNull())
                pairs.removeFirst();
            return ApiClient::form(pairs);
        };
        QTest::newRow("student") << form(kStudent, kStudentPassword, "1001") << 200 << QString() << false;
        QTest::newRow("teacher") << form(kTeacher, kTeacherPassword, "1001") << 200 << QString() << true;
        QTest::newRow("e-mail in another case") << form(kStudent.toUpper(), kStudentPassword, "1001") << 200 << QString() << false;
        QTest::newRow("by domain, no school") << form(kStudent, kStudentPassword, QString()) << 200 << QString() << false;
        // Differs from the real password in its last character alone, a zero for the letter o. The
        // row after it uses a password that is valid, but for the other account.
        QTest::newRow("wrong password") << form(kStudent, "student-dem0", "1001") << 401 << "InvalidCredentials" << false;
        QTest::newRow("another user's password") << form(kStudent, kTeacherPassword, "1001") << 401 << "InvalidCredentials" << false;
        // The field is present with no value. That counts as wrong credentials with 401, unlike a
        // field left out, which signInBadRequests() expects to give 400.
        QTest::newRow("empty password") << form(kStudent, "", "1001") << 401 << "InvalidCredentials" << false;
        // An unknown e-mail gets the same status and message as a wrong password, so the reply
        // does not tell which of the two was wrong.
        QTest::newRow("unknown user") << form("nobody@demo.quorvane.test", kStudentPassword, "1001") << 401
                                      << "InvalidCredentials" << false;
        QTest::newRow("another school") << form(kStudent, kStudentPassword, "1002") << 401 << "InvalidCredentials" << false;
        QTest::newRow("no school chosen") << form(kStudent, kStudentPassword, "0") << 401 << "InvalidCredentials" << false;
    }

    void signIn()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, teacher);
        const ApiReply r = m_client->api("POST", QStringLiteral("login"), body);
        QCOMPARE(r.status, status);
        QVERIFY(r.contentType.startsWith("application/json"));
        // A refusal must carry the error shape and no token at all. The return keeps the checks on
        // the user record below from running on an error object.
        if (status != 200) {
            QVERIFY2(isJsonError(r, message), r.body.constData());
            QVERIFY(!r.object().contains(QStringLiteral("token")));
            return;
        }
        const QJsonObject o = r.object();
        QVERIFY(o.value(QStringLiteral("token")).toString().size() >= 32);
        QCOMPARE(o.value(QStringLiteral("company")).toInteger(), 1001);
        // Compares two negations: the teacher token is empty exactly when the row is not a
        // teacher. A token for the student fails this just as a teacher without one does.
        QCOMPARE(o.value(QStringLiteral("teacherToken")).toString().isEmpty(), !teacher);
        const QJsonObject user = o.value(QStringLiteral("authenticatedAs")).toObject();
        for (const char *key : {"id", "username", "name", "firstName", "lastName", "email", "photo"})
            QVERIFY2(user.contains(QString::fromLatin1(key)), key);
        QCOMPARE(user.value(QStringLiteral("id")).toInteger(), teacher ? 502 : 501);
        const QUrl photo(user.value(QStringLiteral("photo")).toString());
        QCOMPARE(photo.host(), QStringLiteral("127.0.0.1"));
        // The picture is fetched through raw() with no headers, so the link has to work without
        // credentials and point at the port this server got.
        QCOMPARE(m_client->raw("GET", photo).status, 200);
    }

    // Signing in twice gives two different tokens, and both are tried after the second sign-in: a
    // new session must not end an older one of the same user.
    void signInTokensAreNewEachTime()
    {
        const QString a = m_client->signIn(kStudent, kStudentPassword);
        const QString b = m_client->signIn(kStudent, kStudentPassword);
        QVERIFY(!a.isEmpty());
        QVERIFY(a != b);
        QCOMPARE(get(QStringLiteral("selfservice/devices"), a).status, 200);
        QCOMPARE(get(QStringLiteral("selfservice/devices"), b).status, 200);
    }

    void signInBadRequests_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QByteArray formType = "application/x-www-form-urlencoded";
        // The first three rows each leave out one required field and keep the other two. "%40" is
        // an encoded "@", so the e-mail arrives as "a@b".
        QTest::newRow("no product") << QByteArray("email=a%40b&password=x") << formType << 400 << "MissingField";
        QTest::newRow("no e-mail") << QByteArray("password=x&product=selfservice") << formType << 400 << "MissingField";
        QTest::newRow("no password") << QByteArray("email=a%40b&product=selfservice") << formType << 400 << "MissingField";
        QTest::newRow("empty body") << QByteArray() << formType << 400 << "MissingField";
        QTest::newRow("other product") << QByteArray("email=a&password=x&product=teacher") << formType << 400 << "UnknownProduct";
        QTest::newRow("school not a number") << QByteArray("companyId=abc&email=a&password=x&product=selfservice") << formType
                                             << 400 << "InvalidField";
        // The same three fields, but as JSON. The content type alone decides here: 415 is expected
        // although the values are present.
        QTest::newRow("JSON body") << QByteArray(R"({"email":"a","password":"x","product":"selfservice"})")
                                   << QByteArray("application/json") << 415 << "UnsupportedContentType";
        // "%FF%FE" is a valid percent encoding, but the bytes FF and FE do not occur in UTF-8. The
        // body has to be refused after decoding and not turned into replacement characters.
        QTest::newRow("not UTF-8") << QByteArray("email=%FF%FE&password=x&product=selfservice") << formType << 400 << "MalformedBody";
    }

    void signInBadRequests()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(int, status);
        QFETCH(QString, message);
        ApiOptions o;
        o.contentType = contentType;
        const ApiReply r = m_client->api("POST", QStringLiteral("login"), body, o);
        QCOMPARE(r.status, status);
        QVERIFY2(isJsonError(r, message), r.body.constData());
    }

    // --- the conventions every request carries ----------------------------------------------------------------

    void credentials_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("basic");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // append() and toBase64() bind tighter than "+", so "id:wrong" is encoded as a whole and
        // "Basic " stays in front in clear. noKey below encodes the id without a colon, so there
        // is no separator to split at.
        const QByteArray wrongKey = "Basic " + QByteArray(buildsettings::apiCompanyId).append(":wrong").toBase64();
        const QByteArray noKey = "Basic " + QByteArray(buildsettings::apiCompanyId).toBase64();
        // Both endpoints get the same eight rows, and the endpoint is put into the row name to
        // keep the names apart.
        for (const QString &endpoint : {QStringLiteral("selfservice/devices"), QStringLiteral("login/settings/selfservice")}) {
            const QByteArray e = endpoint.toLatin1();
            // An empty authorization means "no override", so the basic flag decides. An empty
            // version means that the header is left out. Just the rows with basic true and version
            // 3 are expected to pass.
            QTest::newRow(QByteArray(e + ": valid").constData()) << endpoint << true << QByteArray() << QByteArray("3") << 200 << QString();
            QTest::newRow(QByteArray(e + ": no credentials").constData()) << endpoint << false << QByteArray() << QByteArray("3") << 401
                                                  << "InvalidApiCredentials";
            QTest::newRow(QByteArray(e + ": wrong key").constData()) << endpoint << false << wrongKey << QByteArray("3") << 401 << "InvalidApiCredentials";
            QTest::newRow(QByteArray(e + ": no key").constData()) << endpoint << false << noKey << QByteArray("3") << 401 << "InvalidApiCredentials";
            // A well-formed header of another scheme, followed by one whose scheme is right but
            // whose content contains characters outside the base64 alphabet. Both must end in 401
            // and not in a failure of the server.
            QTest::newRow(QByteArray(e + ": other scheme").constData()) << endpoint << false << QByteArray("Bearer abc") << QByteArray("3") << 401
                                                << "InvalidApiCredentials";
            QTest::newRow(QByteArray(e + ": not base64").constData()) << endpoint << false << QByteArray("Basic !!!") << QByteArray("3") << 401
                                              << "InvalidApiCredentials";
            QTest::newRow(QByteArray(e + ": no version").constData()) << endpoint << true << QByteArray() << QByteArray() << 401
                                              << "UnsupportedProtocolVersion";
            QTest::newRow(QByteArray(e + ": version 2").constData()) << endpoint << true << QByteArray() << QByteArray("2") << 401
                                             << "UnsupportedProtocolVersion";
        }
        QTest::newRow("sign-in without credentials")
            << QStringLiteral("login") << false << QByteArray() << QByteArray("3") << 401 << "InvalidApiCredentials";
    }

    void credentials()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, basic);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, version);
        QFETCH(int, status);
        QFETCH(QString, message);
        ApiOptions o;
        o.basic = basic;
        // authorization stays unset for an empty value. Setting it to an empty array would send an
        // empty header and hide the basic flag, since api() looks at the override first.
        if (!authorization.isEmpty())
            o.authorization = authorization;
        o.version = version.isEmpty() ? std::nullopt : std::optional<QByteArray>(version);
        // The token is valid in each row, so a 401 here comes from the credentials or the version.
        // The message tells the two apart.
        o.token = m_studentToken;
        const bool isLogin = endpoint == QStringLiteral("login");
        // Sign-in is a POST with valid fields, and the two list endpoints are plain GETs. With a
        // request that is otherwise right, the refusal can be put down to the headers under test.
        const ApiReply r = m_client->api(isLogin ? "POST" : "GET", endpoint,
                                         isLogin ? ApiClient::form({{"email", kStudent}, {"password", kStudentPassword},
                                                                    {"product", "selfservice"}})
                                                 : QByteArray(),
                                         o);
        QCOMPARE(r.status, status);
        if (status != 200)
            QVERIFY2(isJsonError(r, message), r.body.constData());
    }

    void tokenRequired_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("status");
        const QString udid = kIpad;
        // Reads and commands alike. The two installs are included because a refused command must
        // also leave no trace, which the test checks by the number of commands recorded.
        const QList<QPair<QByteArray, QString>> endpoints = {
            {"GET", "selfservice/devices"},
            {"GET", "selfservice/catalog/" + udid + "/apps"},
            {"GET", "selfservice/catalog/" + udid + "/documents"},
            {"GET", "selfservice/catalog/" + udid + "/wallpapers"},
            {"GET", "selfservice/profile/" + udid},
            {"POST", "selfservice/catalog/" + udid + "/install/43"},
            {"POST", "selfservice/profile/" + udid + "/install/9"},
            {"GET", "login/session/selfservice"},
            {"GET", "login/settings/selfservice"},
        };
        for (const auto &e : endpoints) {
            const QByteArray name = e.first + ' ' + e.second.toLatin1();
            QTest::newRow(QByteArray(name + ": none").constData()) << e.first << e.second << QString() << 401;
            // The literal word "token", sent as if a caller had never replaced it with a real one.
            QTest::newRow(QByteArray(name + ": placeholder").constData()) << e.first << e.second << QStringLiteral("token") << 401;
            // An empty literal is not a null string, so this row sends the header with no value,
            // while the "none" row with QString() sends no header. Using isEmpty() in place of
            // isNull() in the test would make the two rows the same.
            QTest::newRow(QByteArray(name + ": empty").constData()) << e.first << e.second << QStringLiteral("") << 401;
            QTest::newRow(QByteArray(name + ": unknown").constData()) << e.first << e.second << QString(64, u'a') << 401;
        }
    }

    void tokenRequired()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, endpoint);
        QFETCH(QString, token);
        QFETCH(int, status);
        ApiOptions o;
        if (!token.isNull())
            o.token = token;
        // The total so far is taken and not assumed to be zero, since earlier tests may have
        // recorded commands on the shared server.
        const qsizetype commands = m_server.commands().size();
        const ApiReply r = m_client->api(method, endpoint, {}, o);
        QCOMPARE(r.status, status);
        QVERIFY2(isJsonError(r, QStringLiteral("InvalidToken")), r.body.constData());
        QCOMPARE(m_server.commands().size(), commands);
    }

    void localeItemIsAcceptedAndRecorded()
    {
        // Cleared so that the two requests made below sit at index 0 and 1.
        m_server.clearRequests();
        ApiOptions plain;
        plain.locale = false;
        plain.token = m_studentToken;
        QCOMPARE(m_client->api("GET", QStringLiteral("selfservice/devices"), {}, plain).status, 200);
        QCOMPARE(get(QStringLiteral("selfservice/devices?locale=nl"), m_studentToken).status, 200);
        const auto requests = m_server.requests();
        QCOMPARE(requests.size(), 2);
        // Without the locale item the path has no query at all, so the server must accept a
        // request that leaves it out.
        QCOMPARE(requests.at(0).query, QString());
        QCOMPARE(requests.at(1).path, QStringLiteral("/api/selfservice/devices"));
        // The item from the endpoint comes first and the one added by url() second. Both are
        // recorded in the order sent, and the repeated name does not make the request fail.
        QCOMPARE(requests.at(1).query, QStringLiteral("locale=nl&locale=en"));
        QCOMPARE(requests.at(1).header("x-server-token"), m_studentToken.toUtf8());
        QCOMPARE(requests.at(1).status, 200);

        // The administration view of the same requests hides the secrets.
        const QJsonArray listed = admin("GET", QStringLiteral("requests")).array();
        // Still 2, although this listing is itself a request: administration calls are not counted
        // among the recorded ones.
        QCOMPARE(listed.size(), 2);
        const QJsonObject headers = listed.at(1).toObject().value(QStringLiteral("headers")).toObject();
        QCOMPARE(headers.value(QStringLiteral("x-server-token")).toString(), QStringLiteral("***"));
        QCOMPARE(headers.value(QStringLiteral("authorization")).toString(), QStringLiteral("***"));
    }

    void signInPasswordIsMaskedInTheAdministrationView()
    {
        m_server.clearRequests();
        m_client->signIn(kStudent, kStudentPassword);
        // The record kept by the class holds the body as sent; the masking is a matter of the
        // administration view. "-" is not percent-encoded, so the password appears literally.
        // Without this check the one on the masked text could pass because nothing was recorded.
        QVERIFY(m_server.requests().last().body.contains("password=student-demo"));
        const QString body = admin("GET", QStringLiteral("requests")).array().last().toObject().value(QStringLiteral("body")).toString();
        QVERIFY2(body.contains(QStringLiteral("password=***")), qPrintable(body));
        QVERIFY(!body.contains(kStudentPassword));
    }

    // --- schools, devices, session ----------------------------------------------------------------------------

    void companies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::newRow("word") << QByteArray("filter=demo") << QList<qint64>{1001};
        // In a form body "+" stands for a space, so this searches for "Demo School". The case
        // differs from the row before, yet the same school is expected.
        QTest::newRow("plus is a space") << QByteArray("filter=Demo+School") << QList<qint64>{1001};
        QTest::newRow("encoded space") << QByteArray("filter=primary%20school") << QList<qint64>{1002};
        QTest::newRow("several") << QByteArray("filter=school") << QList<qint64>{1001, 1002};
        // An empty filter finds nothing, and neither does one of three spaces: it must not be read
        // as "matches everything".
        QTest::newRow("empty") << QByteArray("filter=") << QList<qint64>{};
        QTest::newRow("blank") << QByteArray("filter=+++") << QList<qint64>{};
        QTest::newRow("no match") << QByteArray("filter=zzz") << QList<qint64>{};
        // A school whose record may come without "address". The test below looks into the address
        // just when there is one.
        QTest::newRow("no address") << QByteArray("filter=northgate") << QList<qint64>{1004};
    }

    void companies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<qint64>, ids);
        const ApiReply r = m_client->api("POST", QStringLiteral("login/companies"), body);
        QCOMPARE(r.status, 200);
        const QJsonArray result = r.object().value(QStringLiteral("result")).toArray();
        // Collected in reply order and compared as a list, so "several" also fixes the order 1001,
        // 1002 and would notice a school listed twice.
        QList<qint64> got;
        for (const QJsonValue &v : result) {
            const QJsonObject school = v.toObject();
            got.append(school.value(QStringLiteral("id")).toInteger());
            QVERIFY(school.value(QStringLiteral("name")).isString());
            // A search needs no signed-in user, so the settings of a school must not be part of
            // its result.
            QVERIFY(!school.contains(QStringLiteral("settings")));
            if (school.contains(QStringLiteral("address"))) {
                const QJsonObject address = school.value(QStringLiteral("address")).toObject();
                for (const char *key : {"address", "postal", "city", "country"})
                    QVERIFY2(address.contains(QString::fromLatin1(key)), key);
            }
        }
        QCOMPARE(got, ids);
    }

    // A filter that is absent is an error with 400, whereas "filter=" with no value is a valid
    // search with an empty result.
    void companiesNeedsTheFilter()
    {
        const ApiReply r = m_client->api("POST", QStringLiteral("login/companies"), QByteArray("name=demo"));
        QCOMPARE(r.status, 400);
        QVERIFY(isJsonError(r, QStringLiteral("MissingField")));
    }

    void deviceList()
    {
        const ApiReply student = get(QStringLiteral("selfservice/devices"), m_studentToken);
        QCOMPARE(student.status, 200);
        QVERIFY(student.json().isArray());
        // Each user must see the own device and not the other's. Checking both directions rules
        // out a server that returns the whole list to everyone.
        const QStringList studentDevices = udidsOf(student.array());
        QVERIFY(studentDevices.contains(kIpad));
        QVERIFY(!studentDevices.contains(kTeacherLaptop));
        const QStringList teacherDevices = udidsOf(get(QStringLiteral("selfservice/devices"), m_teacherToken).array());
        QVERIFY(teacherDevices.contains(kTeacherLaptop));
        QVERIFY(!teacherDevices.contains(kIpad));

        for (const QJsonValue &v : student.array()) {
            const QJsonObject device = v.toObject();
            for (const char *key : {"UDID", "serialNumber", "name", "operatingSystem", "model", "lastOnline", "capabilities"})
                QVERIFY2(device.contains(QString::fromLatin1(key)), key);
            // Keys of the data file that describe ownership or hold a token digest. They are for
            // the server's own use and must not be passed on in the reply.
            for (const char *key : {"owners", "primaryFor", "strayholdTokenSha256"})
                QVERIFY2(!device.contains(QString::fromLatin1(key)), key);
        }

        // The checks above have run by this point. Without a platform UUID there is no machine
        // entry to compare, so the remainder is skipped and reported as such.
        if (m_machine.isEmpty())
            QSKIP("This machine has no readable platform UUID");
        QCOMPARE(m_machine, platform::PlatformExpert::platformUuid());
        // This machine belongs to both users' lists, unlike the iPad and the laptop, which each
        // appear in one.
        QVERIFY(studentDevices.contains(m_machine));
        QVERIFY(teacherDevices.contains(m_machine));
    }

    void machineDeviceFollowsThePlatformUuid()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("etc")));
        QFile id(root.filePath(QStringLiteral("etc/machine-id")));
        QVERIFY(id.open(QIODevice::WriteOnly));
        // 32 hexadecimal digits without dashes and with a line end, the form of a Linux machine
        // id. It has to come back as an upper-case UUID in groups of 8, 4, 4, 4 and 12, with the
        // line end gone.
        id.write("0123456789abcdef0123456789abcdef\n");
        id.close();
        // The fixture root is a static setting that affects the whole process. It is put back
        // directly after loading and before the result is checked, because a failing QVERIFY2
        // returns from the function and would leave later tests reading the temporary folder.
        platform::PlatformExpert::setFixtureRoot(root.path());
        DevServer other;
        QString error;
        const bool loaded = other.loadData(QString(), &error);
        platform::PlatformExpert::setFixtureRoot(QString());
        QVERIFY2(loaded, qPrintable(error));
        // Started after the root has been put back. The UDID expected below is still that of the
        // fixture, so it has to be settled while loading and not looked up again later.
        QVERIFY2(other.start(0, &error), qPrintable(error));
        QCOMPARE(other.machineUdid(), QStringLiteral("01234567-89AB-CDEF-0123-456789ABCDEF"));
        ApiClient client(other.baseUrl());
        const QString token = client.signIn(kStudent, kStudentPassword);
        ApiOptions o;
        o.token = token;
        const QStringList devices = udidsOf(client.api("GET", QStringLiteral("selfservice/devices"), {}, o).array());
        QVERIFY(devices.contains(QStringLiteral("01234567-89AB-CDEF-0123-456789ABCDEF")));
        // The data names the machine by a placeholder text, which has to be replaced on loading.
        // Finding it in the list would mean that the text was sent out as a UDID.
        QVERIFY(!devices.contains(DemoPlaceholder()));
    }

    void session_data()
    {
        QTest::addColumn<bool>("teacher");
        QTest::newRow("student") << false;
        QTest::newRow("teacher") << true;
    }

    void session()
    {
        QFETCH(bool, teacher);
        const ApiReply r = get(QStringLiteral("login/session/selfservice"), teacher ? m_teacherToken : m_studentToken);
        QCOMPARE(r.status, 200);
        const QJsonObject o = r.object();
        QCOMPARE(o.value(QStringLiteral("isTeacher")).toBool(), teacher);
        QCOMPARE(o.value(QStringLiteral("isParent")).toBool(), false);
        QCOMPARE(o.value(QStringLiteral("company")).toInteger(), 1001);
        QVERIFY(o.value(QStringLiteral("settings")).toObject().value(QStringLiteral("client")).isObject());
        QVERIFY(o.value(QStringLiteral("settings")).toObject().value(QStringLiteral("teacher")).isObject());
        // Both users own two devices: the one of their own and this machine.
        QCOMPARE(o.value(QStringLiteral("ownedDevices")).toArray().size(), 2);
        const QJsonObject primary = o.value(QStringLiteral("primaryDevice")).toObject();
        // The top-level "UDID" repeats that of the primary device, so a client may read either.
        // When the platform UUID is known, that device is this machine.
        QCOMPARE(o.value(QStringLiteral("UDID")).toString(), primary.value(QStringLiteral("UDID")).toString());
        if (!m_machine.isEmpty())
            QCOMPARE(primary.value(QStringLiteral("UDID")).toString(), m_machine);
    }

    void settings()
    {
        const ApiReply r = get(QStringLiteral("login/settings/selfservice"), m_studentToken);
        QCOMPARE(r.status, 200);
        const QJsonObject o = r.object();
        QCOMPARE(o.value(QStringLiteral("isDemoKit")).toBool(), true);
        QCOMPARE(o.value(QStringLiteral("client")).toObject().value(QStringLiteral("allowOSUpdates")).toBool(), true);
        QCOMPARE(o.value(QStringLiteral("teacher")).toObject().value(QStringLiteral("allowAppLock")).toBool(), true);
        QCOMPARE(o.value(QStringLiteral("teacher")).toObject().value(QStringLiteral("maximumRestrictionTime")).toInt(), 45);

        // The product is part of the path here, so an unknown one is answered with 404, while the
        // same mistake in the sign-in form gives 400.
        const ApiReply other = get(QStringLiteral("login/settings/teacher"), m_studentToken);
        QCOMPARE(other.status, 404);
        QVERIFY(isJsonError(other, QStringLiteral("UnknownProduct")));
    }

    // --- catalog ------------------------------------------------------------------------------------------------

    void catalogLists_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QStringList>("keys");      // keys every element carries
        QTest::addColumn<QStringList>("mediaKeys"); // keys of "media"
        QTest::addColumn<QStringList>("links");     // fields holding URLs of served files ("media/icon")
        QTest::newRow("apps") << "catalog/%1/apps" << QStringList{"isBusy", "status", "media"}
                              << QStringList{"id", "name", "description", "version", "icon"} << QStringList{"media/icon"};
        // Profiles are flat: no "media", and the flags are called "busy" and "installed" where
        // documents have "isBusy" and "isInstalled". The rows about commands further down name
        // these keys for the same reason.
        QTest::newRow("profiles") << "profile/%1" << QStringList{"id", "identifier", "name", "version", "platform", "description",
                                                                 "busy", "installed", "status"}
                                  << QStringList{} << QStringList{};
        QTest::newRow("documents") << "catalog/%1/documents" << QStringList{"id", "bundle", "isBusy", "isInstalled", "status", "media"}
                                   << QStringList{"bundleId", "name", "version", "platform", "url", "description", "icon", "isBook",
                                                  "supportsiBooks"}
                                   << QStringList{"media/icon", "media/url"};
        // Wallpapers have no state and no "media"; their picture link sits at the top level.
        QTest::newRow("wallpapers") << "catalog/%1/wallpapers" << QStringList{"id", "name", "url"} << QStringList{}
                                    << QStringList{"url"};
    }

    void catalogLists()
    {
        QFETCH(QString, list);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, mediaKeys);
        QFETCH(QStringList, links);
        const ApiReply r = get(QStringLiteral("selfservice/") + list.arg(kIpad), m_studentToken);
        QCOMPARE(r.status, 200);
        QVERIFY(r.json().isArray());
        QVERIFY(r.array().size() >= 3);
        // Several items may share an icon. Remembering the paths already loaded keeps the test
        // from downloading the same file again.
        QSet<QString> fetched;
        for (const QJsonValue &v : r.array()) {
            const QJsonObject item = v.toObject();
            for (const QString &key : keys)
                QVERIFY2(item.contains(key), qPrintable(key));
            const QJsonObject media = item.value(QStringLiteral("media")).toObject();
            for (const QString &key : mediaKeys)
                QVERIFY2(media.contains(key), qPrintable(key));
            // "installed" may appear in the profile list alone. This is an exact key, so the
            // "isInstalled" of documents does not count as a breach.
            QVERIFY(!item.contains(QStringLiteral("installed")) || list.startsWith(QStringLiteral("profile")));
            for (const QString &link : links) {
                // mid(6) cuts off "media/", which has six characters: "media/icon" becomes "icon",
                // looked up in the media object. A link without the prefix is a key of the item
                // itself.
                const QString text = link.startsWith(QStringLiteral("media/")) ? media.value(link.mid(6)).toString()
                                                                              : item.value(link).toString();
                const QUrl url(text);
                QCOMPARE(url.scheme(), QStringLiteral("http"));
                // The port is chosen at start, so a link has to be built with it at run time. A
                // link stored with a fixed port would fail here.
                QCOMPARE(url.port(), int(m_server.port()));
                if (fetched.contains(url.path()))
                    continue;
                fetched.insert(url.path());
                const ApiReply file = m_client->raw("GET", url);
                QVERIFY2(file.status == 200, qPrintable(text));
                QVERIFY(!file.body.isEmpty());
            }
        }
    }

    void catalogHasEveryDocumentKind()
    {
        const QJsonArray documents = get(QStringLiteral("selfservice/catalog/%1/documents").arg(kIpad), m_studentToken).array();
        QSet<QByteArray> types;
        int books = 0;
        for (const QJsonValue &v : documents) {
            const QJsonObject media = v.toObject().value(QStringLiteral("media")).toObject();
            books += media.value(QStringLiteral("isBook")).toBool();
            // HEAD is enough to learn the content type and spares the transfer of videos and audio
            // files.
            const ApiReply file = m_client->raw("HEAD", QUrl(media.value(QStringLiteral("url")).toString()));
            QCOMPARE(file.status, 200);
            // Keeps the part before the slash: "application/pdf" is counted as "application".
            types.insert(file.contentType.split('/').first());
        }
        QVERIFY(types.contains("application")); // pdf
        QVERIFY(types.contains("image"));
        QVERIFY(types.contains("video"));
        QVERIFY(types.contains("audio"));
        QVERIFY(books >= 2);

        // "bundle" is optional for applications, which is why catalogLists() does not ask for it.
        // At least two entries must have it as a text.
        int withBundle = 0;
        for (const QJsonValue &v : get(QStringLiteral("selfservice/catalog/%1/apps").arg(kIpad), m_studentToken).array())
            withBundle += v.toObject().value(QStringLiteral("bundle")).isString();
        QVERIFY(withBundle >= 2);
    }

    void catalogOfAnotherUsersDevice_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("apps") << QStringLiteral("selfservice/catalog/%1/apps");
        QTest::newRow("documents") << QStringLiteral("selfservice/catalog/%1/documents");
        QTest::newRow("wallpapers") << QStringLiteral("selfservice/catalog/%1/wallpapers");
        QTest::newRow("profiles") << QStringLiteral("selfservice/profile/%1");
    }

    void catalogOfAnotherUsersDevice()
    {
        QFETCH(QString, endpoint);
        // A device that exists but belongs to the teacher, and a UDID that is no device. Both get
        // the same 404, so the reply does not reveal whether a device of someone else exists.
        for (const QString &udid : {kTeacherLaptop, QStringLiteral("UDID")}) {
            const ApiReply r = get(endpoint.arg(udid), m_studentToken);
            QCOMPARE(r.status, 404);
            QVERIFY(isJsonError(r, QStringLiteral("UnknownDevice")));
        }
    }

    void commandTurnsBusyThenDone_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("list");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("idInMedia");
        QTest::addColumn<QString>("busyKey");
        QTest::addColumn<QString>("installedKey");
        QTest::addColumn<int>("busyStatus");
        QTest::addColumn<int>("finalStatus");
        QTest::addColumn<QString>("kind");
        // The states as these rows use them: 4 while an install is under way, ending in 2, and 5
        // while a removal is, ending in 3. Applications have no installed flag of their own, so
        // that key is empty and its checks are left out.
        QTest::newRow("app install") << "catalog/%1/install/42" << "catalog/%1/apps" << qint64(42) << true << "isBusy" << ""
                                     << 4 << 2 << "app";
        QTest::newRow("app remove") << "catalog/%1/remove/45" << "catalog/%1/apps" << qint64(45) << true << "isBusy" << "" << 5
                                    << 3 << "app";
        // The profile rows use the profile path for command and list, and their id is at the top
        // level. Documents and books share the catalog path with applications, so there the server
        // has to tell the kind from the id.
        QTest::newRow("profile install") << "profile/%1/install/8" << "profile/%1" << qint64(8) << false << "busy" << "installed"
                                         << 4 << 2 << "profile";
        QTest::newRow("profile remove") << "profile/%1/remove/7" << "profile/%1" << qint64(7) << false << "busy" << "installed"
                                        << 5 << 3 << "profile";
        QTest::newRow("document install") << "catalog/%1/install/301" << "catalog/%1/documents" << qint64(301) << false << "isBusy"
                                          << "isInstalled" << 4 << 2 << "document";
        QTest::newRow("book install") << "catalog/%1/install/305" << "catalog/%1/documents" << qint64(305) << false << "isBusy"
                                      << "isInstalled" << 4 << 2 << "document";
    }

    void commandTurnsBusyThenDone()
    {
        QFETCH(QString, command);
        QFETCH(QString, list);
        QFETCH(qint64, id);
        QFETCH(bool, idInMedia);
        QFETCH(QString, busyKey);
        QFETCH(QString, installedKey);
        QFETCH(int, busyStatus);
        QFETCH(int, finalStatus);
        QFETCH(QString, kind);
        const QString listPath = QStringLiteral("selfservice/") + list.arg(kIpad);
        // Fetches the list anew on each call. A result kept in a variable is therefore a snapshot,
        // and a second call may already show the next state.
        auto item = [&](const QString &token) { return findById(get(listPath, token).array(), id, idInMedia); };

        const int before = item(m_studentToken).value(QStringLiteral("status")).toInt();
        // The item has to be at rest before the command. An id that is not in the list reads as 0
        // and stops the test here, before the later checks fail in a less clear way.
        QVERIFY(before == 2 || before == 3);
        QCOMPARE(item(m_studentToken).value(busyKey).toBool(), false);

        const ApiReply accepted = post(QStringLiteral("selfservice/") + command.arg(kIpad), m_studentToken);
        QCOMPARE(accepted.status, 200);
        // The reply names the command by a UUID, and the record of the server must hold the same
        // one. This ties the reply to the entry checked below.
        QVERIFY(!accepted.object().value(QStringLiteral("UUID")).toString().isEmpty());
        const auto commands = m_server.commands();
        QVERIFY(!commands.isEmpty());
        QCOMPARE(commands.last().kind, kind);
        QCOMPARE(commands.last().itemId, id);
        QCOMPARE(commands.last().deviceUdid, kIpad);
        QCOMPARE(commands.last().userId, 501);
        QCOMPARE(commands.last().commandUuid, accepted.object().value(QStringLiteral("UUID")).toString());

        const QJsonObject busy = item(m_studentToken);
        QCOMPARE(busy.value(busyKey).toBool(), true);
        QCOMPARE(busy.value(QStringLiteral("status")).toInt(), busyStatus);
        // For an install the busy status is 4, so the flag must still be false; for a removal it
        // is 5, so it must still be true.
        if (!installedKey.isEmpty())
            QCOMPARE(busy.value(installedKey).toBool(), busyStatus == 5); // the state before the command, until it is done

        // A second command for a busy item is refused with 409. This and the fetch above have to
        // happen within the 800 ms set in initTestCase().
        const ApiReply again = post(QStringLiteral("selfservice/") + command.arg(kIpad), m_studentToken);
        QCOMPARE(again.status, 409);
        QVERIFY(isJsonError(again, QStringLiteral("ItemBusy")));

        // The macro evaluates its expression again until it matches, so each try is a new list
        // fetch. Time ends the busy state here, not the number of fetches, unlike in
        // busyForFetches().
        QTRY_COMPARE_WITH_TIMEOUT(item(m_studentToken).value(busyKey).toBool(), false, 5000);
        const QJsonObject done = item(m_studentToken);
        QCOMPARE(done.value(QStringLiteral("status")).toInt(), finalStatus);
        if (!installedKey.isEmpty())
            QCOMPARE(done.value(installedKey).toBool(), finalStatus == 2);

        // The state belongs to the device: the same item on another device did not move.
        if (!m_machine.isEmpty()) {
            const QJsonObject elsewhere = findById(get(QStringLiteral("selfservice/") + list.arg(m_machine), m_studentToken).array(),
                                                   id, idInMedia);
            // Compared with the state before the command on the iPad, which works because the item
            // starts in the same state on both devices. Without a platform UUID there is no second
            // device to look at.
            QCOMPARE(elsewhere.value(QStringLiteral("status")).toInt(), before);
        }
    }

    void busyForFetches_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("list");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("idInMedia");
        QTest::addColumn<QString>("busyKey");
        QTest::addColumn<int>("fetches");
        QTest::addColumn<int>("finalStatus");
        // The kind is given as the plural name of the list. The last two numbers are the list
        // fetches that still show the item as busy and the status it takes afterwards.
        QTest::newRow("app installed after 3") << "apps" << "catalog/%1/apps" << qint64(43) << true << "isBusy" << 3 << 2;
        QTest::newRow("profile removed after 2") << "profiles" << "profile/%1" << qint64(9) << false << "busy" << 2 << 3;
        QTest::newRow("document installed after 1") << "documents" << "catalog/%1/documents" << qint64(302) << false
                                                    << "isBusy" << 1 << 2;
    }

    // An item that the switch keeps busy for a number of list fetches, whoever fetches, then done.
    void busyForFetches()
    {
        QFETCH(QString, kind);
        QFETCH(QString, list);
        QFETCH(qint64, id);
        QFETCH(bool, idInMedia);
        QFETCH(QString, busyKey);
        QFETCH(int, fetches);
        QFETCH(int, finalStatus);
        const QString path = QStringLiteral("selfservice/") + list.arg(kIpad);
        auto item = [&] { return findById(get(path, m_studentToken).array(), id, idInMedia); };
        // No command is sent: the switch alone makes the item busy. The number left is read from
        // the server directly, as fetching the list to find out would use one up.
        m_server.setBusyForFetches(kind, id, fetches, finalStatus);
        QCOMPARE(m_server.busyFetchesLeft(kind, id), fetches);
        for (int fetch = 0; fetch < fetches; ++fetch) {
            const QJsonObject busy = item();
            QCOMPARE(busy.value(busyKey).toBool(), true);
            // The busy status follows from the final one: 2 is reached through 4, and 3 through 5.
            QCOMPARE(busy.value(QStringLiteral("status")).toInt(), finalStatus == 2 ? 4 : 5);
            // Each fetch takes one off after it has shown the item as busy. With 3 fetches the
            // numbers left are 2, 1 and 0, and the fourth fetch shows the final status.
            QCOMPARE(m_server.busyFetchesLeft(kind, id), fetches - fetch - 1);
        }
        // Two fetches, to see that the final status stays and does not fall back once the switch
        // has run out.
        for (int fetch = 0; fetch < 2; ++fetch) {
            const QJsonObject done = item();
            QCOMPARE(done.value(busyKey).toBool(), false);
            QCOMPARE(done.value(QStringLiteral("status")).toInt(), finalStatus);
        }
        // 0 fetches clears a switch before it has run out; an unknown kind is ignored.
        m_server.setBusyForFetches(kind, id, 5);
        // Five fetches are still open at this point. If 0 did not clear them, the next list would
        // show the item as busy.
        m_server.setBusyForFetches(kind, id, 0);
        QCOMPARE(item().value(busyKey).toBool(), false);
        m_server.setBusyForFetches(QStringLiteral("wallpapers"), id, 5);
        QCOMPARE(m_server.busyFetchesLeft(QStringLiteral("wallpapers"), id), 0);
    }

    void generatedCatalog()
    {
        const QJsonObject data = devserver::DevServer::generatedCatalog(1000);
        const QJsonArray apps = data.value(QStringLiteral("apps")).toArray();
        QCOMPARE(apps.size(), 1000);
        QSet<QString> names;
        bool sorted = true;
        QString previous;
        for (qsizetype i = 0; i < apps.size(); ++i) {
            const QJsonObject app = apps.at(i).toObject();
            // The bundle identifier can be worked out from the position alone, so a caller may
            // look up entry i without reading the catalog.
            QCOMPARE(app.value(QStringLiteral("bundle")).toString(), devserver::DevServer::generatedBundleIdentifier(int(i)));
            const QString name = app.value(QStringLiteral("media")).toObject().value(QStringLiteral("name")).toString();
            names.insert(name);
            // previous starts as a null string, which sorts before a name with characters in it,
            // so the first entry does not count as out of order. After that one step that does not
            // rise is enough to turn sorted to false for good.
            sorted = sorted && previous < name;
            previous = name;
        }
        QCOMPARE(names.size(), 1000); // every name once
        QVERIFY(!sorted);             // and not already in name order
        devserver::DevServer server;
        QString error;
        // The generated data has to pass the same validation as a data file, which includes ids
        // that do not repeat.
        QVERIFY2(server.loadData(data, QString(), &error), qPrintable(error));
    }

    void commandErrors_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // Item 43 exists, so the unknown word "update" is what gets refused. In the rows after it
        // the action is right and the id is at fault.
        QTest::newRow("unknown action") << QByteArray("POST") << "catalog/%1/update/43" << 400 << "UnknownAction";
        QTest::newRow("id not a number") << QByteArray("POST") << "catalog/%1/install/abc" << 400 << "InvalidItemId";
        QTest::newRow("unknown application") << QByteArray("POST") << "catalog/%1/install/999" << 404 << "UnknownItem";
        // Profile 9 and application 43 both exist, but each is asked for on the other's path. Ids
        // are looked up per path, so the answer is 404 and not the wrong item.
        QTest::newRow("profile id on the catalog path") << QByteArray("POST") << "catalog/%1/install/9" << 404 << "UnknownItem";
        QTest::newRow("catalog id on the profile path") << QByteArray("POST") << "profile/%1/install/43" << 404 << "UnknownItem";
        // This endpoint already contains a UDID and has no "%1".
        QTest::newRow("another user's device") << QByteArray("POST") << "catalog/" + kTeacherLaptop + "/install/43" << 404
                                               << "UnknownDevice";
        QTest::newRow("GET on a command") << QByteArray("GET") << "catalog/%1/install/43" << 405 << "MethodNotAllowed";
        QTest::newRow("POST on a list") << QByteArray("POST") << "catalog/%1/apps" << 405 << "MethodNotAllowed";
    }

    void commandErrors()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, endpoint);
        QFETCH(int, status);
        QFETCH(QString, message);
        const qsizetype before = m_server.commands().size();
        ApiOptions o;
        o.token = m_studentToken;
        // arg() on a text without a place marker prints a warning and changes nothing, so it is
        // called just for the rows that have one.
        const QString path = endpoint.contains(QStringLiteral("%1")) ? endpoint.arg(kIpad) : endpoint;
        const ApiReply r = m_client->api(method, QStringLiteral("selfservice/") + path, {}, o);
        QCOMPARE(r.status, status);
        QVERIFY2(isJsonError(r, message), r.body.constData());
        // A refused command must not be recorded, whichever check turned it down.
        QCOMPARE(m_server.commands().size(), before);
    }

    // --- Strayhold ------------------------------------------------------------------------------------------------

    void strayholdReportIsRecorded_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("device");
        const QString base = m_server.baseUrl().toString();
        // The base URL ends in a slash, and the test adds one of its own. chopped(1) takes the
        // first away, so that this row has a single slash, and the next row keeps it to get
        // "//selfservice".
        QTest::newRow("base without slash") << base.chopped(1) << "demo-strayhold-token" << "machine";
        QTest::newRow("base with slash gives //") << base << "demo-strayhold-token" << "machine";
        QTest::newRow("the lost laptop") << base.chopped(1) << "demo-lost-laptop-token" << kTeacherLaptop;
    }

    void strayholdReportIsRecorded()
    {
        QFETCH(QString, base);
        QFETCH(QString, token);
        QFETCH(QString, device);
        // The data rows hold a marker for this machine. It is replaced here, so that without a
        // platform UUID just the affected rows are skipped and the one about the laptop still
        // runs.
        if (device == QStringLiteral("machine")) {
            if (m_machine.isEmpty())
                QSKIP("This machine has no readable platform UUID");
            device = m_machine;
        }
        m_server.clearReports();
        // The token goes into the query, not into a header, and it belongs to a device, not to a
        // user. It alone tells the server which device is reporting, as no UDID is sent.
        const QUrl url(QStringLiteral("%1/selfservice/strayhold/report?token=%2").arg(base, token));
        const ApiReply r = m_client->raw("POST", url, "latitude=52.090737&longitude=-5.121420",
                                         {{"Authorization", ApiClient::basicCredentials()},
                                          {"X-Server-protocol-version", "3"},
                                          {"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(r.status, 200);
        QVERIFY(r.isJson());
        const auto reports = m_server.reports();
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.at(0).deviceUdid, device);
        QCOMPARE(reports.at(0).token, token);
        // The text is kept as received, with its six decimals, next to the number read from it:
        // the longitude "-5.121420" is compared as -5.12142.
        QCOMPARE(reports.at(0).latitudeText, QStringLiteral("52.090737"));
        QCOMPARE(reports.at(0).longitude, -5.12142);

        const QJsonArray listed = admin("GET", QStringLiteral("reports")).array();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.at(0).toObject().value(QStringLiteral("deviceUdid")).toString(), device);
        QCOMPARE(listed.at(0).toObject().value(QStringLiteral("latitude")).toDouble(), 52.090737);
        // The administration view shows the device and the position, but the token must not appear
        // anywhere in its JSON.
        QVERIFY(!QJsonDocument(listed).toJson().contains(token.toUtf8()));
    }

    void strayholdReportRejected_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("basic");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QByteArray good = "latitude=52.090000&longitude=5.121000";
        // Token trouble gives 401 and trouble with the values 400. The first four rows send good
        // coordinates, so the token is the one thing that can be refused.
        QTest::newRow("no token") << "" << good << true << 401 << "InvalidToken";
        QTest::newRow("empty token") << "?token=" << good << true << 401 << "InvalidToken";
        QTest::newRow("unknown token") << "?token=guess" << good << true << 401 << "InvalidToken";
        // "USER" is replaced in the test by the student's session token. A token that is valid for
        // the API still must not be accepted for a report.
        QTest::newRow("a user's token") << "?token=USER" << good << true << 401 << "InvalidToken";
        QTest::newRow("no credentials") << "?token=demo-strayhold-token" << good << false << 401 << "InvalidApiCredentials";
        QTest::newRow("no latitude") << "?token=demo-strayhold-token" << QByteArray("longitude=5.1") << true << 400 << "MissingField";
        QTest::newRow("no longitude") << "?token=demo-strayhold-token" << QByteArray("latitude=5.1") << true << 400 << "MissingField";
        QTest::newRow("not a number") << "?token=demo-strayhold-token" << QByteArray("latitude=north&longitude=5.1") << true << 400
                                      << "InvalidField";
        // Latitude goes up to 90 and longitude to 180 in either direction, so 90.5 and -180.01 lie
        // just outside. The other value in each row is within its range.
        QTest::newRow("latitude out of range") << "?token=demo-strayhold-token" << QByteArray("latitude=90.5&longitude=5.1") << true
                                               << 400 << "InvalidField";
        QTest::newRow("longitude out of range") << "?token=demo-strayhold-token" << QByteArray("latitude=1&longitude=-180.01")
                                                << true << 400 << "InvalidField";
        // "nan" and "inf" can be read as floating-point numbers, and comparisons with NaN are
        // false. A check that merely asks whether the value is too small or too large would let it
        // through.
        QTest::newRow("not finite") << "?token=demo-strayhold-token" << QByteArray("latitude=nan&longitude=inf") << true << 400
                                    << "InvalidField";
    }

    void strayholdReportRejected()
    {
        QFETCH(QString, query);
        QFETCH(QByteArray, body);
        QFETCH(bool, basic);
        QFETCH(int, status);
        QFETCH(QString, message);
        m_server.clearReports();
        query.replace(QStringLiteral("USER"), m_studentToken);
        QList<QPair<QByteArray, QByteArray>> headers{{"X-Server-protocol-version", "3"},
                                                     {"Content-Type", "application/x-www-form-urlencoded"}};
        if (basic)
            headers.append({"Authorization", ApiClient::basicCredentials()});
        const ApiReply r = m_client->raw("POST", QUrl(m_server.baseUrl().toString() + "selfservice/strayhold/report" + query), body,
                                         headers);
        QCOMPARE(r.status, status);
        QVERIFY2(isJsonError(r, message), r.body.constData());
        // The reports were cleared at the start, so an empty list shows that this request left
        // nothing behind, not even part of a report.
        QVERIFY(m_server.reports().isEmpty());
    }

    // --- fault switches ---------------------------------------------------------------------------------------------

    void faults_data()
    {
        // Rows with a JSON text go through the administration endpoint and ignore classFault. The
        // others build the fault in C++ from that number.
        QTest::addColumn<QString>("faultJson"); // as the administration endpoint takes it; empty: set through the class
        QTest::addColumn<int>("classFault");     // 0 status 503, 1 not JSON, 2 drop, 3 delay
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("connectionDropped");
        QTest::addColumn<int>("minElapsedMs");
        QTest::newRow("status") << QString() << 0 << 503 << true << false << 0;
        QTest::newRow("not JSON") << QString() << 1 << 200 << false << false << 0;
        // A dropped connection has no HTTP status, which ApiReply shows as 0.
        QTest::newRow("dropped connection") << QString() << 2 << 0 << false << true << 0;
        QTest::newRow("delay") << QString() << 3 << 200 << true << false << 400;
        QTest::newRow("admin: status") << R"({"path":"selfservice/devices","status":500})" << 0 << 500 << true << false << 0;
        // The pattern is split across two literals: moc reads a slash followed by a star inside a raw string as a comment.
        QTest::newRow("admin: status with a wildcard") << "{\"path\":\"selfservice/" "*\",\"method\":\"get\",\"status\":429}" << 0 << 429
                                                       << true << false << 0;
        // The star may also stand at the front: "*devices" matches "selfservice/devices". 599 is
        // the highest status accepted; 600 is among the bad faults further down.
        QTest::newRow("admin: unusual status") << R"({"path":"*devices","status":599})" << 0 << 599 << true << false << 0;
        QTest::newRow("admin: not JSON") << R"({"path":"selfservice/devices","notJson":true})" << 0 << 200 << false << false << 0;
        // A body of one's own goes out with status 200 and its own content type. It is HTML, so it
        // must not parse as JSON.
        QTest::newRow("admin: own body") << R"({"path":"selfservice/devices","body":"<html></html>","contentType":"text/html"})"
                                         << 0 << 200 << false << false << 0;
        QTest::newRow("admin: drop") << R"({"path":"selfservice/devices","drop":true})" << 0 << 0 << false << true << 0;
        QTest::newRow("admin: delay and status") << R"({"path":"selfservice/devices","delayMs":300,"status":502})" << 0 << 502
                                                 << true << false << 300;
        // Delay and drop together: the connection stays open for 300 ms and is then closed without
        // a reply. The elapsed time tells this apart from an immediate drop.
        QTest::newRow("admin: delayed drop") << R"({"path":"selfservice/devices","delayMs":300,"drop":true})" << 0 << 0 << false
                                             << true << 300;
    }

    void faults()
    {
        QFETCH(QString, faultJson);
        QFETCH(int, classFault);
        QFETCH(int, status);
        QFETCH(bool, json);
        QFETCH(bool, connectionDropped);
        QFETCH(int, minElapsedMs);
        const QString path = QStringLiteral("selfservice/devices");
        if (faultJson.isEmpty()) {
            // The delay of 400 ms here belongs to the 400 in the "delay" row and has to change
            // together with it.
            const Fault fault = classFault == 0 ? Fault::statusCode(path, 503)
                : classFault == 1               ? Fault::notJson(path)
                : classFault == 2               ? Fault::dropConnection(path)
                                                : Fault::delay(path, 400);
            m_server.addFault(fault);
        } else {
            QCOMPARE(admin("POST", QStringLiteral("faults"), faultJson.toUtf8()).status, 200);
            // init() has emptied the list for this row, so exactly the one fault just posted may
            // be there.
            QCOMPARE(m_server.faults().size(), 1);
        }

        const ApiReply r = get(path, m_studentToken);
        QCOMPARE(r.status, status);
        QVERIFY(r.elapsedMs >= minElapsedMs);
        // A dropped connection leaves an empty body, which counts as not JSON.
        QCOMPARE(r.isJson() && !r.body.isEmpty(), json);
        // The server must close the connection. An answer that merely never comes would end in the
        // client's own timeout error instead.
        if (connectionDropped)
            QVERIFY2(r.error == QNetworkReply::RemoteHostClosedError, qPrintable(QString::number(r.error)));
        // An injected status keeps the JSON error shape of real refusals, with a message of its
        // own by which it can be recognised.
        if (status >= 400)
            QVERIFY(isJsonError(r, QStringLiteral("InjectedFault")));

        // Other paths are not touched, and clearing the switches restores the normal reply.
        QCOMPARE(m_client->api("POST", QStringLiteral("login/companies"), "filter=demo").status, 200);
        // Cleared through the administration endpoint and then checked on the server object, which
        // shows that both work on the same list.
        QCOMPARE(admin("DELETE", QStringLiteral("faults")).status, 200);
        QVERIFY(m_server.faults().isEmpty());
        const ApiReply normal = get(path, m_studentToken);
        QCOMPARE(normal.status, 200);
        QVERIFY(normal.json().isArray());
    }

    void faultForACountOfRequests()
    {
        Fault fault = Fault::statusCode(QStringLiteral("login/companies"), 500);
        // The fault counts down with each request it hits and is removed at zero: two replies with
        // 500, then 200, and an empty list without a call to clearFaults().
        fault.remaining = 2;
        fault.method = QStringLiteral("POST");
        m_server.addFault(fault);
        QCOMPARE(m_client->api("POST", QStringLiteral("login/companies"), "filter=demo").status, 500);
        QCOMPARE(m_client->api("POST", QStringLiteral("login/companies"), "filter=demo").status, 500);
        QCOMPARE(m_client->api("POST", QStringLiteral("login/companies"), "filter=demo").status, 200);
        QVERIFY(m_server.faults().isEmpty());
    }

    void faultOnlyForItsMethod()
    {
        // The pattern covers both requests below, so the method alone explains why the GET passes
        // and the POST gets 503.
        Fault fault = Fault::statusCode(QStringLiteral("selfservice/catalog/*"), 503);
        fault.method = QStringLiteral("POST");
        m_server.addFault(fault);
        QCOMPARE(get(QStringLiteral("selfservice/catalog/%1/apps").arg(kIpad), m_studentToken).status, 200);
        QCOMPARE(post(QStringLiteral("selfservice/catalog/%1/install/44").arg(kIpad), m_studentToken).status, 503);
    }

    void faultOnServedFiles()
    {
        // Served files are matched from "files/" on, API calls from the part after "/api/". The
        // icon lies outside the pattern and must still be delivered.
        m_server.addFault(Fault::statusCode(QStringLiteral("files/wallpapers/*"), 404));
        QCOMPARE(m_client->raw("GET", m_server.fileUrl(QStringLiteral("wallpapers/dunes.png"))).status, 404);
        QCOMPARE(m_client->raw("GET", m_server.fileUrl(QStringLiteral("icons/book.png"))).status, 200);
    }

    void adminRejectsBadFaults_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not JSON") << QByteArray("status=500");
        // The misspelt key is deliberate. An unknown key is refused, so a typing error cannot
        // leave a fault that silently does nothing.
        QTest::newRow("unknown key") << QByteArray(R"({"path":"*","stauts":500})");
        // 42 lies below the range of HTTP statuses and 600 just above it.
        QTest::newRow("status too low") << QByteArray(R"({"status":42})");
        QTest::newRow("status too high") << QByteArray(R"({"status":600})");
        QTest::newRow("negative delay") << QByteArray(R"({"delayMs":-1})");
        // A path without an effect: no status, delay, drop or body. It is refused although its key
        // is valid.
        QTest::newRow("does nothing") << QByteArray(R"({"path":"login"})");
        QTest::newRow("zero times") << QByteArray(R"({"status":500,"times":0})");
        QTest::newRow("drop not a flag") << QByteArray(R"({"drop":"yes"})");
        // In a raw string "\r\n" stays as typed, so the JSON parser is what turns it into a real
        // line break. Accepted as a content type, it would start a second header line in the
        // reply.
        QTest::newRow("header injection") << QByteArray(R"({"body":"x","contentType":"text/plain\r\nX-Evil: 1"})");
        // The first entry is valid and the second is not. The list is taken whole or not at all,
        // so the first one must not remain armed.
        QTest::newRow("one bad in a list") << QByteArray(R"([{"status":500},{"status":1}])");
    }

    void adminRejectsBadFaults()
    {
        QFETCH(QByteArray, body);
        const ApiReply r = admin("POST", QStringLiteral("faults"), body);
        QCOMPARE(r.status, 400);
        // No message is given, so just the error shape counts; the rows fail for different
        // reasons.
        QVERIFY(isJsonError(r));
        QVERIFY(m_server.faults().isEmpty());
    }

    void adminBusyTime()
    {
        QCOMPARE(admin("POST", QStringLiteral("settings"), R"({"busySeconds":0.25})").object().value("busySeconds").toDouble(), 0.25);
        // Seconds on the outside, milliseconds inside: 0.25 becomes 250 ms. A negative time is
        // refused with 400.
        QCOMPARE(m_server.busyDuration(), std::chrono::milliseconds(250));
        QCOMPARE(admin("POST", QStringLiteral("settings"), R"({"busySeconds":-1})").status, 400);
        // The setting outlives this test, so the 800 ms of initTestCase() are put back. Set
        // through the class, they must read as 0.8 seconds in the administration view.
        m_server.setBusyDuration(std::chrono::milliseconds(800));
        QCOMPARE(admin("GET", QStringLiteral("settings")).object().value("busySeconds").toDouble(), 0.8);
    }

    // --- bad requests ------------------------------------------------------------------------------------------------

    void badRequests_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path"); // below the origin
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QByteArray formType = "application/x-www-form-urlencoded";
        QTest::newRow("unknown endpoint") << QByteArray("GET") << "/api/selfservice/nothing" << QByteArray() << QByteArray() << 404
                                          << "UnknownEndpoint";
        // The path without the last slash is a valid endpoint. Paths are compared exactly, so this
        // one is unknown and is not redirected.
        QTest::newRow("trailing slash") << QByteArray("GET") << "/api/selfservice/devices/" << QByteArray() << QByteArray() << 404
                                        << "UnknownEndpoint";
        QTest::newRow("outside the API") << QByteArray("GET") << "/nowhere" << QByteArray() << QByteArray() << 404 << "UnknownEndpoint";
        QTest::newRow("root") << QByteArray("GET") << "/" << QByteArray() << QByteArray() << 404 << "UnknownEndpoint";
        // Paths that exist, called with a method they do not take. They give 405 and not 404, and
        // the test asks for an Allow header with it.
        QTest::newRow("GET sign-in") << QByteArray("GET") << "/api/login" << QByteArray() << QByteArray() << 405 << "MethodNotAllowed";
        QTest::newRow("PUT devices") << QByteArray("PUT") << "/api/selfservice/devices" << QByteArray("a=1") << formType << 405
                                     << "MethodNotAllowed";
        QTest::newRow("DELETE session") << QByteArray("DELETE") << "/api/login/session/selfservice" << QByteArray() << QByteArray()
                                        << 405 << "MethodNotAllowed";
        // "%FF" decodes to a byte that cannot occur in UTF-8. This is refused as a malformed path
        // before it comes to looking up a device.
        QTest::newRow("path not UTF-8") << QByteArray("GET") << "/api/selfservice/catalog/%FF/apps" << QByteArray() << QByteArray()
                                        << 400 << "MalformedPath";
        QTest::newRow("search as multipart") << QByteArray("POST") << "/api/login/companies" << QByteArray("--x\r\n\r\n--x--")
                                             << QByteArray("multipart/form-data; boundary=x") << 415 << "UnsupportedContentType";
        // C3 opens a two-byte character and needs a byte from 80 to BF after it. 28 is a plain
        // "(", so the sequence is broken.
        QTest::newRow("search not UTF-8") << QByteArray("POST") << "/api/login/companies" << QByteArray("filter=%C3%28") << formType
                                          << 400 << "MalformedBody";
        // "%zz" is not a hexadecimal escape, "&&" encloses an empty pair and "=" has neither name
        // nor value. Such a form is still read, and the search succeeds.
        QTest::newRow("search with broken escapes") << QByteArray("POST") << "/api/login/companies" << QByteArray("filter=%zz&&=")
                                                    << formType << 200 << QString();
        QTest::newRow("unknown file") << QByteArray("GET") << "/files/icons/none.png" << QByteArray() << QByteArray() << 404
                                      << "UnknownFile";
        QTest::newRow("POST a file") << QByteArray("POST") << "/files/icons/book.png" << QByteArray("x") << formType << 405
                                     << "MethodNotAllowed";
        QTest::newRow("admin: unknown") << QByteArray("GET") << "/_admin/secrets" << QByteArray() << QByteArray() << 404
                                        << "UnknownEndpoint";
        QTest::newRow("admin: wrong method") << QByteArray("PUT") << "/_admin/reports" << QByteArray() << QByteArray() << 405
                                             << "MethodNotAllowed";
        // An opened but unfinished object, so the parser fails before a setting can be looked at.
        QTest::newRow("admin: settings not JSON") << QByteArray("POST") << "/_admin/settings" << QByteArray("{") << QByteArray()
                                                  << 400 << "InvalidJson";
    }

    void badRequests()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Credentials, version and token are valid in each row, so a refusal comes from the path,
        // the method or the body.
        QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", ApiClient::basicCredentials()},
                                                     {"X-Server-protocol-version", "3"},
                                                     {"X-Server-Token", m_studentToken.toUtf8()}};
        if (!contentType.isEmpty())
            headers.append({"Content-Type", contentType});
        // Strict mode keeps QUrl from correcting the text, so the server gets the path as the row
        // spells it, with its escapes.
        const ApiReply r = m_client->raw(method, QUrl(m_server.origin().toString() + path, QUrl::StrictMode), body, headers);
        QCOMPARE(r.status, status);
        if (status >= 400)
            QVERIFY2(isJsonError(r, message), r.body.constData());
        // HTTP requires a 405 reply to list the permitted methods in Allow.
        if (status == 405)
            QVERIFY(!r.header("Allow").isEmpty());
    }

    void servedFiles()
    {
        const ApiReply png = m_client->raw("GET", m_server.fileUrl(QStringLiteral("icons/calculator.png")));
        QCOMPARE(png.status, 200);
        QCOMPARE(png.contentType, QByteArray("image/png"));
        // The eight bytes with which a PNG file begins. A content type alone would not show that
        // the picture itself arrived.
        QVERIFY(png.body.startsWith("\x89PNG\r\n\x1a\n"));
        const ApiReply head = m_client->raw("HEAD", m_server.fileUrl(QStringLiteral("icons/calculator.png")));
        QCOMPARE(head.status, 200);
        QVERIFY(head.body.isEmpty());
        // HEAD has no body but announces the length a GET would have, here compared with the bytes
        // the GET brought.
        QCOMPARE(head.header("Content-Length").toLongLong(), png.body.size());
        // Served files need no credentials: pictures are loaded by plain URL.
        QCOMPARE(m_client->raw("GET", m_server.fileUrl(QStringLiteral("documents/year-plan.pdf"))).body.left(5), QByteArray("%PDF-"));
    }

    void filesOutsideTheFilesFolder_data()
    {
        QTest::addColumn<QByteArray>("path");
        // demo.json lies beside the folder that is served, so one step up would reach it. The next
        // row writes the same path with the dots encoded, which a check made before decoding would
        // overlook.
        QTest::newRow("dot dot") << QByteArray("/files/../demo.json");
        QTest::newRow("encoded dot dot") << QByteArray("/files/%2e%2e/demo.json");
        QTest::newRow("deeper") << QByteArray("/files/icons/../../demo.json");
        // "%2F" is a slash once decoded. Split before decoding, this is a single name; after
        // decoding it reads "icons/../../../demo.json".
        QTest::newRow("encoded slashes") << QByteArray("/files/icons%2F..%2F..%2Fdemo.json");
        // The second slash makes the remainder an absolute path if it is used as it is. In the
        // next row ":/" would do the same for Qt's built-in resources.
        QTest::newRow("absolute") << QByteArray("/files//etc/passwd");
        QTest::newRow("resource path") << QByteArray("/files/:/devserver/demo.json");
    }

    void filesOutsideTheFilesFolder()
    {
        // Sent by hand: a client library would tidy the dots away before they reach the server.
        QFETCH(QByteArray, path);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server.port());
        QVERIFY(socket.waitForConnected(3000));
        // "Connection: close" asks the server to end the connection after its reply. The loop
        // below relies on this to know that the reply is complete.
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray received;
        QElapsedTimer clock;
        clock.start();
        // Reads in steps of at most 100 ms until the server closes the connection. The limit of 3
        // seconds keeps the test from hanging if it does not.
        while (socket.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < 3000) {
            if (socket.waitForReadyRead(100))
                received += socket.readAll();
        }
        // Picks up bytes that arrived together with the close, after the last read in the loop.
        received += socket.readAll();
        QVERIFY2(received.startsWith("HTTP/1.1 404 "), received.constData());
        // Accepts "UnknownFile" as well as "UnknownEndpoint", since it does not matter at which
        // stage the path is turned down.
        QVERIFY(received.contains("\"message\":\"Unknown"));
    }

    void garbageOnTheSocketDoesNotStopTheServer()
    {
        // Four kinds of broken input: no proper request line, an odd version with a header that
        // has no colon, binary bytes, and a body that ends long before its announced length.
        for (const QByteArray &garbage : {QByteArray("GARBAGE\r\n\r\n"), QByteArray("GET / HTTP/9.9\r\nHost\r\n\r\n"),
                                          QByteArray("\x00\x01\x02\xff\r\n\r\n", 8),
                                          QByteArray("POST /api/login HTTP/1.1\r\nContent-Length: 99999\r\n\r\nshort")}) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_server.port());
            QVERIFY(socket.waitForConnected(3000));
            socket.write(garbage);
            // The results of both waits are ignored: the server may answer, close or stay silent.
            // They give it time to read the input before abort() cuts the connection, in the last
            // case in the middle of a body.
            socket.waitForBytesWritten(1000);
            socket.waitForReadyRead(300);
            socket.abort();
        }
        // The real check: after these four connections an ordinary request still gets its answer.
        QCOMPARE(get(QStringLiteral("selfservice/devices"), m_studentToken).status, 200);
    }

    void connectionCloseIsHonoured()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server.port());
        QVERIFY(socket.waitForConnected(3000));
        socket.write("GET /files/icons/book.png HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray received;
        QElapsedTimer clock;
        clock.start();
        while (socket.state() != QAbstractSocket::UnconnectedState && clock.elapsed() < 3000) {
            if (socket.waitForReadyRead(100))
                received += socket.readAll();
        }
        received += socket.readAll();
        // The loop also ends after 3 seconds, so the state shows whether the server closed the
        // connection or the time ran out.
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(received.contains("\r\nConnection: close\r\n"));
    }

    // --- data files -----------------------------------------------------------------------------------------------------

    void dataValidation_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("errorPart");
        // A valid password record as JSON text, to be pasted into the rows. Records are made by
        // the server's own function, so the rows need not know their fields.
        const QString pw = QString::fromUtf8(QJsonDocument(DevServer::passwordRecord(QStringLiteral("pw"), 1)).toJson(QJsonDocument::Compact));
        auto users = [&](const QString &extra) {
            // One valid school and one valid user, with room for more. extra brings its own
            // leading comma, so an added user is users[1], and an error there cannot come from the
            // first one.
            return QStringLiteral(R"({"schools":[{"id":1,"name":"S"}],"users":[{"id":1,"school":1,"role":"student","email":"a@b","password":%1}%2]})")
                .arg(pw, extra)
                .toUtf8();
        };
        // No expected error means that the data must load. It shows that the frame of the rows
        // built on it is valid.
        QTest::newRow("minimal") << users({}) << QString();
        QTest::newRow("schools not an array") << QByteArray(R"({"schools":{}})") << "schools";
        QTest::newRow("school without id") << QByteArray(R"({"schools":[{"name":"S"}]})") << "schools[0]";
        // The error names the second of the two, the one that repeats an id already seen. The same
        // holds for the e-mail and the UDID below.
        QTest::newRow("school id twice") << QByteArray(R"({"schools":[{"id":1,"name":"S"},{"id":1,"name":"T"}]})") << "schools[1]";
        QTest::newRow("user of no school") << QStringLiteral(R"({"users":[{"id":1,"school":9,"role":"student","email":"a","password":%1}]})")
                                                  .arg(pw).toUtf8()
                                           << "users[0]";
        // "A@B" clashes with "a@b" because sign-in ignores the case of an e-mail; both accounts
        // would otherwise answer to the same address.
        QTest::newRow("e-mail twice") << users(QStringLiteral(R"(,{"id":2,"school":1,"role":"teacher","email":"A@B","password":%1})").arg(pw))
                                      << "users[1]";
        // The password is plain text where a record is required, so a data file cannot hold one in
        // clear.
        QTest::newRow("password in clear") << QByteArray(R"({"schools":[{"id":1,"name":"S"}],"users":[{"id":1,"school":1,"role":"student","email":"a","password":"pw"}]})")
                                           << "users[0]";
        QTest::newRow("unknown role") << users(QStringLiteral(R"(,{"id":2,"school":1,"role":"admin","email":"c","password":%1})").arg(pw))
                                      << "users[1]";
        QTest::newRow("device of no user") << QByteArray(R"({"devices":[{"UDID":"X","owners":[5]}]})") << "devices[0]";
        QTest::newRow("UDID twice") << QByteArray(R"({"devices":[{"UDID":"X"},{"UDID":"X"}]})") << "devices[1]";
        // A SHA-256 digest has 32 bytes, which is 64 hexadecimal digits; "abc" has three.
        QTest::newRow("bad token digest") << QByteArray(R"({"devices":[{"UDID":"X","strayholdTokenSha256":"abc"}]})") << "devices[0]";
        // Applications and documents are installed through the same catalog path, which carries
        // just the id, so an id used in both would be ambiguous.
        QTest::newRow("app and document share an id")
            << QByteArray(R"({"apps":[{"media":{"id":5}}],"documents":[{"id":5}]})") << "documents[0]";
        QTest::newRow("app without id") << QByteArray(R"({"apps":[{"media":{}}]})") << "apps[0]";
        // JSON has one number type, so 1.5 parses. It must not be cut down to 1.
        QTest::newRow("fractional id") << QByteArray(R"({"profiles":[{"id":1.5}]})") << "profiles[0]";
        QTest::newRow("installed not a flag") << QByteArray(R"({"profiles":[{"id":1,"installed":"yes"}]})") << "profiles[0]";
    }

    void dataValidation()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, errorPart);
        QJsonParseError parseError;
        const QJsonObject data = QJsonDocument::fromJson(json, &parseError).object();
        // Makes sure that the row itself is valid JSON. A typing error in it would otherwise yield
        // an empty object and test something else.
        QCOMPARE(parseError.error, QJsonParseError::NoError);
        DevServer server;
        QString error;
        const bool loaded = server.loadData(data, QString(), &error);
        QCOMPARE(loaded, errorPart.isEmpty());
        if (!loaded)
            QVERIFY2(error.contains(errorPart), qPrintable(error));
    }

    void ownDataFileAndFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A folder "files" beside the data file. Its path is not passed to the server: loading the
        // file has to be enough to find it.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("files/pictures")));
        QFile picture(dir.filePath(QStringLiteral("files/pictures/own.txt")));
        QVERIFY(picture.open(QIODevice::WriteOnly));
        picture.write("own file");
        picture.close();
        // The one account with the role "parent", which the session must report as isParent. The
        // password contains a space and a plus on purpose, the two characters that form encoding
        // treats specially.
        QJsonObject user{{"id", 9}, {"school", 3}, {"role", "parent"}, {"email", "p@q"}, {"name", "P"},
                         {"password", DevServer::passwordRecord(QStringLiteral("a b+c"), 100)}};
        const QJsonObject data{{"schools", QJsonArray{QJsonObject{{"id", 3}, {"name", "Own School"}}}},
                               {"users", QJsonArray{user}},
                               {"wallpapers", QJsonArray{QJsonObject{{"id", 1}, {"name", "Own"}, {"url", "pictures/own.txt"}},
                                                         QJsonObject{{"id", 2}, {"name", "Built in"}, {"url", "wallpapers/dunes.png"}},
                                                         QJsonObject{{"id", 3}, {"name", "Far"}, {"url", "https://example.test/a.jpg"}}}},
                               {"devices", QJsonArray{QJsonObject{{"UDID", "OWN-1"}, {"owners", QJsonArray{9}}}}}};
        QFile file(dir.filePath(QStringLiteral("data.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(data).toJson());
        file.close();

        DevServer server;
        QString error;
        QVERIFY2(server.loadData(file.fileName(), &error), qPrintable(error));
        QVERIFY2(server.start(0, &error), qPrintable(error));
        ApiClient client(server.baseUrl());
        // A password with a space and a plus: the form's "+" is a space, "%2B" a plus.
        const ApiReply signIn = client.api("POST", QStringLiteral("login"),
                                           "product=selfservice&email=p%40q&password=a+b%2Bc&companyId=3");
        QCOMPARE(signIn.status, 200);
        ApiOptions o;
        o.token = signIn.object().value(QStringLiteral("token")).toString();
        const QJsonObject session = client.api("GET", QStringLiteral("login/session/selfservice"), {}, o).object();
        QCOMPARE(session.value(QStringLiteral("isParent")).toBool(), true);
        // Owning a single device is enough to have a primary one, here without this machine being
        // in the data.
        QVERIFY(session.value(QStringLiteral("UDID")).isString());
        const QJsonArray wallpapers = client.api("GET", QStringLiteral("selfservice/catalog/OWN-1/wallpapers"), {}, o).array();
        QCOMPARE(wallpapers.size(), 3);
        // The relative link has become a full URL that delivers the file from the own folder. The
        // next line shows that a name not found there still leads to a built-in file.
        QCOMPARE(client.raw("GET", QUrl(wallpapers.at(0)["url"].toString())).body, QByteArray("own file"));
        QCOMPARE(client.raw("GET", QUrl(wallpapers.at(1)["url"].toString())).status, 200);
        // A link that is already absolute is passed on unchanged and not fetched, since the host
        // does not exist.
        QCOMPARE(wallpapers.at(2)["url"].toString(), QStringLiteral("https://example.test/a.jpg"));
        // The data has no "apps". That gives an empty list, not the applications of the demo data.
        QVERIFY(client.api("GET", QStringLiteral("selfservice/catalog/OWN-1/apps"), {}, o).array().isEmpty());
    }

    void startAndStopRepeatedly()
    {
        DevServer server;
        for (int i = 0; i < 3; ++i) {
            QString error;
            QVERIFY2(server.start(0, &error), qPrintable(error));
            // Starting a server that is running fails and must not disturb it: the sign-in below
            // uses the first start.
            QVERIFY(!server.start(0, &error));
            ApiClient client(server.baseUrl());
            QVERIFY(!client.signIn(kStudent, kStudentPassword).isEmpty());
            // A reply held back by a delay must not outlive the server.
            server.addFault(Fault::delay(QStringLiteral("login/companies"), 5000));
            QNetworkAccessManager nam;
            QNetworkRequest request(client.url(QStringLiteral("login/companies")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
            nam.post(request, QByteArray("filter=demo"));
            // The reply is not awaited. Running the event loop for 50 ms lets the request go out,
            // while the 5000 ms delay makes sure that it is still held back when stop() is called.
            QTest::qWait(50);
            server.stop();
            // The fault would survive the stop, and each round would add another one to the list.
            server.clearFaults();
            QVERIFY(!server.isRunning());
        }
        QString error;
        QVERIFY(!server.loadData(QStringLiteral("/nonexistent/data.json"), &error));
        // A failed load has to name the file in its error text.
        QVERIFY(error.contains(QStringLiteral("/nonexistent/data.json")));
    }

    // The port of the shared server is taken, so the second one must report failure with a text
    // and must not count as running.
    void portInUse()
    {
        DevServer second;
        QString error;
        QVERIFY(!second.start(m_server.port(), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!second.isRunning());
    }

private:
    // Used by machineDeviceFollowsThePlatformUuid() to check that this text has been replaced and
    // is not listed as a device.
    static QString DemoPlaceholder() { return QStringLiteral("${PLATFORM_UUID}"); }
};

// Runs with a QCoreApplication, which gives the network classes their event loop and needs no
// display.
QTEST_GUILESS_MAIN(TestDevServer)
#include "tst_devserver.moc"
