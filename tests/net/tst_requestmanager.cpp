// Request building and sending of platform::net::RequestManager, checked on the wire of a loopback
// HTTP server: base URL and endpoint resolution, form encoding in queries and bodies, multipart
// bodies, header fields, callbacks (main thread, once, finishing order) and transport errors.

#include "LoopbackServer.h"
#include "Gzip.h"
#include "NetTestSupport.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Locale.h"
#include "platform/net/RequestManager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <thread>

using namespace platform::net;
using nettest::CannedReply;
using nettest::CapturedRequest;
using nettest::LoopbackServer;
using nettest::Outcome;

namespace {

// The process's peak resident size (VmHWM), 0 when unknown.
qint64 peakResidentKiB()
{
    // The file exists on Linux only. Elsewhere the open fails, and the 0 makes the caller leave
    // out its memory check.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // Files under /proc report a size of 0, so the text is taken in one readAll rather than in a
    // loop that trusts atEnd().
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmHWM:    51200 kB" loses its six-character label, is trimmed to "51200
        // kB" and split at the space, which gives 51200.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

} // namespace


// Each private slot is a test of its own, and a slot named like a test plus "_data" supplies its
// rows. Tests share nothing but m_server, which init() makes anew for every row, so request counts
// start at zero. Most tests create a manager on that server, send through send() or through an
// operation of their own, and then compare the Outcome (what the callbacks got) with the captured
// requests (what reached the wire).
class TestRequestManager : public QObject {
    Q_OBJECT

private:
    // Sends one request and waits for its answer; returns what the server saw.
    CapturedRequest send(const std::shared_ptr<RequestManager> &manager, const QString &method, const QString &endpoint,
                         const QVariantMap &parameters, std::shared_ptr<Outcome> outcome = nullptr)
    {
        // The callbacks need an Outcome to write to, and the wait below needs one to watch, so a
        // caller that cares only about the request may leave it out.
        if (!outcome)
            outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        // The count is taken before sending. Without it, a request that never reached the server
        // would return the capture of an earlier one and a test could pass on old data.
        const qsizetype before = m_server->requests().size();
        auto operation = manager->operationWithMethod(method, endpoint, parameters, success, failure);
        // No operation comes back when the request cannot be built. The empty capture returned
        // here, like the two below, has an empty method and target, so the caller's comparison
        // fails instead of hanging.
        if (!operation)
            return {};
        // Building an operation does not start it; it runs once it is in the manager's queue. The
        // POST shortcuts used further down queue it themselves.
        manager->operationQueue().addOperation(operation);
        if (!nettest::waitForCall(*outcome))
            return {};
        // The callback may have come without any request arriving, as after a refused connection.
        // Then there is nothing new to hand out.
        if (m_server->requests().size() == before)
            return {};
        return m_server->lastRequest();
    }

    // Owned by the fixture and replaced for each row, so a handler set by one test does not answer
    // the requests of the next.
    std::unique_ptr<LoopbackServer> m_server;

private slots:
    // Qt Test calls this before every test function and again before each of its data rows.
    void init()
    {
        m_server = std::make_unique<LoopbackServer>();
    }
    // Runs after the test function has returned, also when a failed QCOMPARE left it early, so the
    // test's local managers have gone out of scope before the server does.
    void cleanup()
    {
        m_server.reset();
    }

    // ---- base URL and endpoints ----

    void baseUrlGetsTrailingSlash_data()
    {
        // The trailing slash decides how relative endpoints resolve. Standard URL resolution
        // replaces whatever follows the last slash: "x" against "/api" gives "/x", against "/api/"
        // it gives "/api/x".
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("path without slash") << "http://h.test/api" << "http://h.test/api/";
        QTest::newRow("path with slash") << "http://h.test/api/" << "http://h.test/api/";
        // With a host and no path nothing needs to be added, because a relative endpoint then
        // resolves to "/endpoint" anyway.
        QTest::newRow("no path") << "http://h.test" << "http://h.test";
        QTest::newRow("root path") << "http://h.test/" << "http://h.test/";
        // The slash belongs to the path, so it goes in front of the "?" and not at the end of the
        // text.
        QTest::newRow("query kept") << "http://h.test/api?x=1" << "http://h.test/api/?x=1";
        QTest::newRow("relative") << "bla" << "bla/";
        // Text that does not parse still gives a manager, one with an empty base URL. The test
        // calls baseUrl() on the result without a check.
        QTest::newRow("not a URL") << "not a url" << "";
        // "%zz" is no valid percent escape. A tolerant parser would repair it to "%25zz"; the
        // empty result expected here shows that the text is refused instead.
        QTest::newRow("bad escape") << "http://h.test/%zz" << "";
        QTest::newRow("empty") << "" << "";
    }
    void baseUrlGetsTrailingSlash()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(RequestManager::create(text)->baseUrl().toString(QUrl::FullyEncoded), expected);
    }

    void endpointResolvesAgainstBaseUrl_data()
    {
        // The rows give the base path as typed, so the slash that create() adds takes part in each
        // expected target.
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("api without slash") << "/api" << "selfservice/devices?locale=en"
                                           << QByteArray("/api/selfservice/devices?locale=en");
        QTest::newRow("api with slash") << "/api/" << "selfservice/devices" << QByteArray("/api/selfservice/devices");
        // An endpoint that begins with a slash replaces the whole base path, "/api" included.
        QTest::newRow("absolute path") << "/api" << "/root/x" << QByteArray("/root/x");
        // The base becomes "/api/v3/", so ".." removes "v3" and leaves "/api/other". Without the
        // added slash the same endpoint would end up at "/other".
        QTest::newRow("dot segments") << "/api/v3" << "../other" << QByteArray("/api/other");
        QTest::newRow("no base path") << "" << "selfservice" << QByteArray("/selfservice");
        // A reference made of a query alone keeps the base path, and with it the added slash:
        // "/api/items/" followed by "?locale=nl".
        QTest::newRow("query only") << "/api/items" << "?locale=nl" << QByteArray("/api/items/?locale=nl");
    }
    void endpointResolvesAgainstBaseUrl()
    {
        QFETCH(QString, basePath);
        QFETCH(QString, endpoint);
        QFETCH(QByteArray, target);
        auto manager = RequestManager::create(m_server->url(basePath));
        QCOMPARE(send(manager, "GET", endpoint, {}).target, target);
    }

    void absoluteEndpointIgnoresBaseUrl()
    {
        // Names under ".invalid" are reserved and do not resolve, so a request that arrives at the
        // loopback server proves that the base URL played no part.
        auto manager = RequestManager::create(QUrl("http://unused.invalid/api/"));
        QCOMPARE(send(manager, "GET", m_server->urlText("/report?token=abc"), {}).target,
                 QByteArray("/report?token=abc"));
    }

    void managerWithoutBaseUrlFailsRelativeRequests()
    {
        // The base URL is empty here, so the relative endpoint stays relative. Unlike a malformed
        // endpoint this still yields an operation, and the failure comes when that operation runs.
        auto manager = RequestManager::create(QStringLiteral("not a url"));
        QVERIFY(manager->baseUrl().isEmpty());
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        auto operation = manager->operationWithMethod("GET", "selfservice/devices?locale=en", {}, success, failure);
        manager->operationQueue().addOperation(operation);
        // Nothing may be reported from inside addOperation. A caller can finish its own set-up
        // first, even for a request that is bound to fail.
        QCOMPARE(outcome->calls(), 0);
        QVERIFY(nettest::waitForCall(*outcome));
        QCOMPARE(outcome->failures.load(), 1);
        QCOMPARE(outcome->successes.load(), 0);
        QVERIFY(!outcome->offMainThread);
        QCOMPARE(outcome->error->domain, QString(URLErrorDomain));
        QCOMPARE(outcome->error->code, URLError::UnsupportedURL);
        // No reply was received, so there is no HTTP status to report and the field holds 0.
        QCOMPARE(outcome->error->statusCode, 0);
        QVERIFY(m_server->requests().isEmpty());
    }

    void unbuildableRequestFailsAsynchronouslyOnMain_data()
    {
        // Each row makes either the URL or the method unusable. In all of them no operation
        // exists, and the failure callback is the one place where the caller learns why.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("space in endpoint") << "GET" << "bad endpoint";
        QTest::newRow("bad escape") << "POST" << "items/%zz";
        QTest::newRow("method with space") << "GE T" << "items";
        // Written to the wire as it stands, this method would end the request line early and add a
        // header line of its own. It has to be refused before anything is sent.
        QTest::newRow("method with line break") << "GET\r\nX-Evil: 1" << "items";
    }
    void unbuildableRequestFailsAsynchronouslyOnMain()
    {
        QFETCH(QString, method);
        QFETCH(QString, endpoint);
        auto manager = RequestManager::create(m_server->url("/api"));
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        auto operation = manager->operationWithMethod(method, endpoint, {{"a", "1"}}, success, failure);
        // The null result is part of the contract: callers must check it before queueing, as
        // send() does.
        QVERIFY(!operation);
        QCOMPARE(outcome->calls(), 0); // never before the call returns
        QVERIFY(nettest::waitForCall(*outcome));
        QCOMPARE(outcome->failures.load(), 1);
        QCOMPARE(outcome->successes.load(), 0);
        QVERIFY(!outcome->offMainThread);
        // A malformed method is reported with the same code as a malformed URL.
        QCOMPARE(outcome->error->code, URLError::BadURL);
        QVERIFY(m_server->requests().isEmpty());
    }

    // ---- form encoding on the wire ----

    void formEncoding_data()
    {
        // Each row pairs a parameter map with its exact encoded text. formEncoding() expects that
        // same text in a query and in a body, so a row describes both.
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<QByteArray>("encoded");

        QTest::newRow("none") << QVariantMap() << QByteArray();
        // Keys are ordered by code unit, not alphabetically: "C" is 0x43 and sorts before "a",
        // 0x61.
        QTest::newRow("keys ascending") << QVariantMap{{"b", "2"}, {"a", "1"}, {"C", "3"}} << QByteArray("C=3&a=1&b=2");
        QTest::newRow("coordinates") << QVariantMap{{"longitude", "151.209290"}, {"latitude", "-33.868820"}}
                                     << QByteArray("latitude=-33.868820&longitude=151.209290");
        // A nested dictionary becomes "user[age]" and "user[name]". The brackets are
        // percent-encoded as %5B and %5D, and the inner keys are sorted too.
        QTest::newRow("nested dictionary")
            << QVariantMap{{"user", QVariantMap{{"name", "x"}, {"age", 3}}}, {"a", "0"}}
            << QByteArray("a=0&user%5Bage%5D=3&user%5Bname%5D=x");
        QTest::newRow("two levels") << QVariantMap{{"a", QVariantMap{{"b", QVariantMap{{"c", "d"}}}}}}
                                    << QByteArray("a%5Bb%5D%5Bc%5D=d");
        // A list keeps its order, since the order may carry meaning, and repeats the key with "[]"
        // once per element.
        QTest::newRow("list in order") << QVariantMap{{"ids", QVariantList{3, 1, 2}}}
                                       << QByteArray("ids%5B%5D=3&ids%5B%5D=1&ids%5B%5D=2");
        QTest::newRow("string list") << QVariantMap{{"l", QStringList{"z", "y"}}} << QByteArray("l%5B%5D=z&l%5B%5D=y");
        // The two rules combine: "[]" for the list, then the dictionary key, so "k" inside the
        // list under "a" is written as "a[][k]".
        QTest::newRow("list of dictionaries")
            << QVariantMap{{"a", QVariantList{QVariantMap{{"k", "v"}, {"j", "w"}}}}}
            << QByteArray("a%5B%5D%5Bj%5D=w&a%5B%5D%5Bk%5D=v");
        QTest::newRow("list inside dictionary") << QVariantMap{{"d", QVariantMap{{"l", QVariantList{"x", "y"}}}}}
                                                << QByteArray("d%5Bl%5D%5B%5D=x&d%5Bl%5D%5B%5D=y");
        // Empty containers add no pair at all, not even a bare key. The receiver cannot tell an
        // empty list from a missing one.
        QTest::newRow("empty list and dictionary")
            << QVariantMap{{"l", QVariantList()}, {"d", QVariantMap()}, {"x", "1"}} << QByteArray("x=1");
        // A set repeats the plain key without "[]" and sorts its values, whatever order they were
        // given in: b, c, a leave as a, b, c.
        QTest::newRow("set ascending under the key")
            << QVariantMap{{"s", QVariant::fromValue(ParameterSet{{"b", "c", "a"}})}} << QByteArray("s=a&s=b&s=c");
        // QSet has no stable iteration order, so without sorting the same parameters could give a
        // different query on each run.
        QTest::newRow("string set") << QVariantMap{{"s", QVariant::fromValue(QSet<QString>{"y", "x"})}}
                                    << QByteArray("s=x&s=y");
        // A null is written as the key alone with no "=". An empty string, tested below, gives
        // "e=", so the two remain distinct on the wire.
        QTest::newRow("nulls") << QVariantMap{{"n", QVariant()}, {"m", QVariant::fromValue(nullptr)}, {"o", "1"}}
                               << QByteArray("m&n&o=1");
        // JSON values follow the rules of their plain counterparts: JSON null gives a bare key, an
        // array gets "[]", an object gets bracketed keys, and true becomes 1.
        QTest::newRow("JSON values")
            << QVariantMap{{"j", QVariant::fromValue(QJsonValue(QJsonValue::Null))},
                           {"k", QVariant::fromValue(QJsonValue(QJsonArray{1, "a"}))},
                           {"o", QVariant::fromValue(QJsonObject{{"p", true}})}}
            << QByteArray("j&k%5B%5D=1&k%5B%5D=a&o%5Bp%5D=1");
        QTest::newRow("empty value") << QVariantMap{{"e", ""}} << QByteArray("e=");
        // Text is converted to UTF-8 first and then escaped byte by byte: "ë" is the two bytes C3
        // AB and the emoji takes four. A space becomes %20, not "+".
        QTest::newRow("unicode") << QVariantMap{{"naam", QString::fromUtf8("Zoë 日本 🙂")}}
                                 << QByteArray("naam=Zo%C3%AB%20%E6%97%A5%E6%9C%AC%20%F0%9F%99%82");
        QTest::newRow("unicode key") << QVariantMap{{QString::fromUtf8("clé"), "v"}} << QByteArray("cl%C3%A9=v");
        // A literal "+" must become %2B, because form decoders read a bare "+" as a space. A bare
        // "&" or "=" would split the value into further pairs.
        QTest::newRow("delimiters encoded") << QVariantMap{{"q", "a&b=c+d e#f%g"}}
                                            << QByteArray("q=a%26b%3Dc%2Bd%20e%23f%25g");
        // Besides the unreserved characters, "/" and "?" stay as they are; both are legal inside a
        // query.
        QTest::newRow("unencoded set") << QVariantMap{{"k", "AZaz09-._~/?"}} << QByteArray("k=AZaz09-._~/?");
        QTest::newRow("sub-delimiters encoded") << QVariantMap{{"k", "!$'()*,;:@[]"}}
                                                << QByteArray("k=%21%24%27%28%29%2A%2C%3B%3A%40%5B%5D");
        // Brackets that are already in a key are escaped like the generated ones, so this flat key
        // gives the same bytes as a dictionary "a b" holding "c".
        QTest::newRow("key with space and brackets") << QVariantMap{{"a b[c]", "d"}} << QByteArray("a%20b%5Bc%5D=d");
        // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this row fails if integers
        // pass through floating point. 4000000000 does the same for a signed 32-bit int.
        QTest::newRow("integers") << QVariantMap{{"i", 42}, {"neg", -7}, {"big", qint64(9007199254740993LL)},
                                                 {"u", 4000000000u}}
                                  << QByteArray("big=9007199254740993&i=42&neg=-7&u=4000000000");
        // Doubles use the shortest text that reads back to the same value, and 3.0 loses its
        // fraction. The float 0.1f must be written with float precision; widened to double first
        // it would read 0.10000000149011612. The "+" of 1e+20 is escaped.
        QTest::newRow("floating point")
            << QVariantMap{{"a", 1.5}, {"b", 1.0 / 3}, {"c", 1e20}, {"d", 3.0}, {"e", 0.1f}, {"f", -0.25}}
            << QByteArray("a=1.5&b=0.3333333333333333&c=1e%2B20&d=3&e=0.1&f=-0.25");
        QTest::newRow("bools") << QVariantMap{{"t", true}, {"f", false}} << QByteArray("f=0&t=1");
    }

    void formEncoding()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(QByteArray, encoded);
        // The function is compared on its own before any traffic, so a failure here points to the
        // encoder and one further down to where its result was placed.
        QCOMPARE(queryStringFromParameters(parameters).toUtf8(), encoded);

        auto manager = RequestManager::create(m_server->url("/api"));

        const CapturedRequest get = send(manager, "GET", "items", parameters);
        QCOMPARE(get.method, QByteArray("GET"));
        QCOMPARE(get.query(), encoded);
        // Without parameters the target must not end in a bare "?". query() alone cannot show
        // this, as it is empty in both cases.
        QCOMPARE(get.hasQuery(), !encoded.isEmpty());
        QVERIFY(get.body.isEmpty());

        // Parameters are added behind a query that the endpoint already has, joined with "&". When
        // there is nothing to add, no "&" may be left at the end.
        const CapturedRequest withQuery = send(manager, "GET", "items?locale=en", parameters);
        QCOMPARE(withQuery.query(), encoded.isEmpty() ? QByteArray("locale=en") : "locale=en&" + encoded);

        const CapturedRequest post = send(manager, "POST", "items", parameters);
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.target, QByteArray("/api/items"));
        QCOMPARE(post.body, encoded);
        QCOMPARE(post.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // The encoded text is pure ASCII, so its size is also the number of bytes in the body.
        QCOMPARE(post.header("Content-Length"), QByteArray::number(encoded.size()));
    }

    void parametersGoToQueryOrBody_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("inQuery");
        QTest::newRow("GET") << "GET" << true;
        QTest::newRow("HEAD") << "HEAD" << true;
        QTest::newRow("DELETE") << "DELETE" << true;
        // The choice between query and body ignores case, while the method goes out as the caller
        // typed it: the test expects "delete" on the wire.
        QTest::newRow("lower-case delete") << "delete" << true;
        QTest::newRow("POST") << "POST" << false;
        QTest::newRow("PUT") << "PUT" << false;
        QTest::newRow("PATCH") << "PATCH" << false;
        // A method the manager has no special rule for is sent all the same, with its parameters
        // in the body.
        QTest::newRow("UNSUPPORTED") << "UNSUPPORTED" << false;
    }
    void parametersGoToQueryOrBody()
    {
        QFETCH(QString, method);
        QFETCH(bool, inQuery);
        // A 204 has no body, which suits every row including HEAD, and it must count as success
        // even though there is nothing to parse.
        m_server->setHandler([](const CapturedRequest &) {
            CannedReply reply;
            reply.status = 204;
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/api"));
        auto outcome = std::make_shared<Outcome>();
        // The endpoint has a query of its own, so the test can tell parameters added to it from
        // parameters moved to the body.
        const CapturedRequest request = send(manager, method, "items?locale=en", {{"b", "2"}, {"a", "1 1"}}, outcome);
        QCOMPARE(request.method, method.toLatin1());
        QCOMPARE(outcome->successes.load(), 1);
        if (inQuery) {
            QCOMPARE(request.query(), QByteArray("locale=en&a=1%201&b=2"));
            QVERIFY(request.body.isEmpty());
            // A request without a body has no type to declare.
            QVERIFY(!request.hasHeader("Content-Type"));
        } else {
            QCOMPARE(request.query(), QByteArray("locale=en"));
            QCOMPARE(request.body, QByteArray("a=1%201&b=2"));
            QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        }
    }

    void postWithoutParametersSendsEmptyFormBody()
    {
        // Even with nothing to send, a POST declares the form type and an explicit length of 0, so
        // the server does not have to guess whether a body follows.
        auto manager = RequestManager::create(m_server->url("/api/"));
        const CapturedRequest request = send(manager, "POST", "selfservice/logout?locale=en", {});
        QCOMPARE(request.target, QByteArray("/api/selfservice/logout?locale=en"));
        QVERIFY(request.body.isEmpty());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(request.header("Content-Length"), QByteArray("0"));
    }

    void managerContentTypeIsKept()
    {
        auto manager = RequestManager::create(m_server->url("/"));
        // The name is set in lower case on purpose. It has to take the place of the default form
        // type and not stand beside it, hence the count of 1 below. Only the declared type
        // changes; the body is still form-encoded.
        manager->setValue("text/plain; charset=utf-8", "content-type");
        const CapturedRequest request = send(manager, "PUT", "x", {{"a", "1"}});
        QCOMPARE(request.headerCount("Content-Type"), 1);
        QCOMPARE(request.header("Content-Type"), QByteArray("text/plain; charset=utf-8"));
        QCOMPARE(request.body, QByteArray("a=1"));
    }

    // ---- multipart ----

    void multipartBodyParsesBack()
    {
        auto manager = RequestManager::create(m_server->url("/api"));
        // The length is passed explicitly because the data holds a NUL: 26 bytes come before it,
        // and a constructor that stops there would drop the rest. The bytes also include line
        // breaks and a line starting with "--", which a careless multipart reader or writer would
        // take for a delimiter.
        QByteArray file("\x89PNG\r\n\x1a\n--not-a-boundary\r\n\0binary", 33);
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        // This call builds the request and queues it, so the test does not add the operation
        // itself. The lambda adds the file part to the form that already receives the parameters.
        auto operation = manager->POST(
            "selfservice/photo", {{"name", QString::fromUtf8("Zoë")}, {"tags", QVariantList{"a", "b"}}, {"n", 7}},
            [&](MultipartFormData &form) { form.appendPart(file, "avatar", "photo.png", "image/png"); }, success,
            failure);
        QVERIFY(operation);
        QVERIFY(nettest::waitForCall(*outcome));
        QCOMPARE(outcome->successes.load(), 1);

        const CapturedRequest request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/api/selfservice/photo"));
        const QByteArray contentType = request.header("Content-Type");
        QVERIFY2(contentType.startsWith("multipart/form-data; boundary="), contentType.constData());
        // The boundary is taken from the header and not from the manager, because a receiving
        // server has nothing else to go by.
        const QByteArray boundary = contentType.mid(contentType.indexOf('=') + 1);
        QVERIFY(!boundary.isEmpty());
        // The last delimiter carries two extra dashes. Without them a receiver must treat the body
        // as cut short.
        QVERIFY(request.body.endsWith("--" + boundary + "--\r\n"));

        const QList<nettest::FormPart> parts = nettest::parseMultipart(request.body, boundary);
        // Three parameters give four parts, as the list "tags" contributes one per element, and
        // the file is the fifth. The parameters come first, sorted by key. Names are not
        // percent-encoded here, so the part is called "tags[]".
        QCOMPARE(parts.size(), 5);
        QCOMPARE(parts[0].name, QByteArray("n"));
        QCOMPARE(parts[0].data, QByteArray("7"));
        QCOMPARE(parts[1].name, QByteArray("name"));
        QCOMPARE(parts[1].data, QString::fromUtf8("Zoë").toUtf8());
        QCOMPARE(parts[2].name, QByteArray("tags[]"));
        QCOMPARE(parts[2].data, QByteArray("a"));
        QCOMPARE(parts[3].name, QByteArray("tags[]"));
        QCOMPARE(parts[3].data, QByteArray("b"));
        // Plain fields carry neither a file name nor a type. A file name would make servers treat
        // the field as an upload.
        for (int i = 0; i < 4; ++i) {
            QVERIFY(!parts[i].hasFileName);
            QVERIFY(parts[i].contentType.isEmpty());
        }
        QCOMPARE(parts[4].name, QByteArray("avatar"));
        QVERIFY(parts[4].hasFileName);
        QCOMPARE(parts[4].fileName, QByteArray("photo.png"));
        QCOMPARE(parts[4].contentType, QByteArray("image/png"));
        QCOMPARE(parts[4].data, file);
    }

    void multipartNamesAreQuoted()
    {
        // A fixed boundary makes the whole body predictable, so it can be compared byte for byte.
        MultipartFormData form("XyZ");
        // The quote would end the quoted name and the line break would end the header line, so
        // they are written as %22, %0D and %0A.
        form.appendPart("v", "a\"b\r\nc");
        // The content type is handled differently from names: its line breaks are removed, not
        // escaped. "X-Evil: 1" therefore remains as harmless text at the end of the type's own
        // line.
        form.appendPart("f", "file", "we\"ird.png", "image/png\r\nX-Evil: 1");
        const QByteArray body = form.body();
        QCOMPARE(body, QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"a%22b%0D%0Ac\"\r\n\r\nv\r\n"
                                  "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"we%22ird.png\"\r\n"
                                  "Content-Type: image/pngX-Evil: 1\r\n\r\nf\r\n--XyZ--\r\n"));
    }

    void multipartBoundaryAvoidsPartContent()
    {
        MultipartFormData form;
        const QByteArray first = form.boundary();
        // The part contains the delimiter line of the boundary chosen so far. If that boundary
        // were kept, a reader would end the part in the middle of its data.
        form.appendPart("--" + first + "\r\n", "x");
        const QByteArray body = form.body();
        // The boundary may change once parts are added, so it has to be read again after body(). A
        // Content-Type header built from the earlier value would not match the body.
        QVERIFY(form.boundary() != first);
        QCOMPARE(nettest::parseMultipart(body, form.boundary()).value(0).data, "--" + first + "\r\n");
    }

    // ---- header fields ----

    void basicCredentialsAndCustomHeaders()
    {
        auto manager = RequestManager::create(m_server->url("/api"));
        // The password has non-ASCII letters and a colon. The credentials are encoded as UTF-8
        // before Base64, and the colon may stay because a Basic receiver splits at the first one,
        // which follows the user name.
        manager->setAuthorizationHeaderField("demo-company", QString::fromUtf8("pässwörd:x"));
        manager->setValue("3", "X-Server-protocol-version");
        manager->setValue("tok", "X-Server-Token");
        manager->setValue("tok2", "x-server-token"); // same field, names ignore case
        const CapturedRequest request = send(manager, "GET", "x", {});
        QCOMPARE(request.header("Authorization"),
                 "Basic " + QString::fromUtf8("demo-company:pässwörd:x").toUtf8().toBase64());
        QCOMPARE(request.header("X-Server-protocol-version"), QByteArray("3"));
        QCOMPARE(request.headerCount("X-Server-Token"), 1);
        QCOMPARE(request.header("X-Server-Token"), QByteArray("tok2"));

        // Removal ignores case just as setting does, and clearing the credentials leaves the other
        // fields alone, as the last check shows.
        manager->removeValue("X-SERVER-TOKEN");
        manager->clearAuthorizationHeader();
        const CapturedRequest after = send(manager, "GET", "x", {});
        QVERIFY(!after.hasHeader("X-Server-Token"));
        QVERIFY(!after.hasHeader("Authorization"));
        QCOMPARE(after.header("X-Server-protocol-version"), QByteArray("3"));
    }

    void headersAreCopiedWhenTheRequestIsBuilt()
    {
        auto manager = RequestManager::create(m_server->url("/api"));
        manager->setValue("old", "X-Server-Token");
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        // The fields are fixed at this point. The token set on the next line applies to later
        // requests, although this one has not been queued yet.
        auto operation = manager->operationWithMethod("GET", "x", {}, success, failure);
        manager->setValue("new", "X-Server-Token");
        manager->operationQueue().addOperation(operation);
        QVERIFY(nettest::waitForCall(*outcome));
        QCOMPARE(m_server->lastRequest().header("X-Server-Token"), QByteArray("old"));
    }

    void headerValuesCannotInjectFields()
    {
        auto manager = RequestManager::create(m_server->url("/api"));
        // The line break is dropped and the value stays on one line, so the receiver sees the
        // single value "abcX-Evil: 1" and no second field.
        manager->setValue("abc\r\nX-Evil: 1", "X-Server-Token");
        // A space is not allowed in a field name. Such a field is ignored as a whole, and reading
        // it back gives a null string.
        manager->setValue("v", "Bad Name");
        const CapturedRequest request = send(manager, "GET", "x", {});
        QCOMPARE(request.header("X-Server-Token"), QByteArray("abcX-Evil: 1"));
        QVERIFY(!request.hasHeader("X-Evil"));
        QVERIFY(!request.hasHeader("Bad Name"));
        QVERIFY(manager->valueForHTTPHeaderField("Bad Name").isNull());
    }

    void acceptLanguageWeights_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("expected");
        // The weight starts at 1 and falls by 0.1 per language, so the third gets 0.8. The list
        // ends with the weight 0.5, the sixth entry, and further languages are left out.
        QTest::newRow("one") << QStringList{"nl-NL"} << "nl-NL;q=1";
        QTest::newRow("three") << QStringList{"nl-NL", "en", "de"} << "nl-NL;q=1, en;q=0.9, de;q=0.8";
        QTest::newRow("six end at 0.5") << QStringList{"a", "b", "c", "d", "e", "f"}
                                        << "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5";
        QTest::newRow("eight cut after 0.5") << QStringList{"a", "b", "c", "d", "e", "f", "g", "h"}
                                             << "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5";
        QTest::newRow("none") << QStringList() << "";
    }
    void acceptLanguageWeights()
    {
        QFETCH(QStringList, languages);
        QFETCH(QString, expected);
        QCOMPARE(acceptLanguageHeaderValue(languages), expected);
    }

    void acceptLanguageFollowsPreferredLanguages()
    {
        // The test runs with LANGUAGE=nl_NL:de:fr:es:it:pt:en (see CMakeLists.txt).
        const QStringList languages = platform::Locale::preferredLanguages();
        // More than six languages are needed for the cut-off to show. With fewer, the checks for
        // five separators and a final 0.5 below could not hold.
        QVERIFY2(languages.size() >= 7, qPrintable(languages.join(',')));
        QCOMPARE(languages.first(), QStringLiteral("nl-NL"));
        auto manager = RequestManager::create(m_server->url("/"));
        // No header was set on this manager, so the value seen here is its default.
        const QByteArray header = send(manager, "GET", "x", {}).header("Accept-Language");
        QCOMPARE(header, acceptLanguageHeaderValue(languages).toUtf8());
        QVERIFY(header.startsWith("nl-NL;q=1, "));
        QCOMPARE(header.count(", "), 5);
        QVERIFY(header.endsWith(";q=0.5"));
    }

    void transliteration_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "Quorvane/1.0" << "Quorvane/1.0";
        // Accented letters keep their base letter and lose the mark, so the text stays readable
        // where plain removal would leave gaps.
        QTest::newRow("marks") << QString::fromUtf8("Zoë Façade Ångström") << "Zoe Facade Angstrom";
        QTest::newRow("ligature") << QString::fromUtf8("ﬁle") << "file";
        // Letters such as "ß", "Æ", "Ø" and "Ł" have no Unicode decomposition into a base letter
        // and a mark. Stripping marks does not reach them, so they need spellings of their own.
        QTest::newRow("spelled letters") << QString::fromUtf8("Straße Æsir Øre Łódź") << "Strasse AEsir Ore Lodz";
        QTest::newRow("quotes and dashes") << QString::fromUtf8("“a” – b…") << "\"a\" - b...";
        // Characters with no ASCII spelling vanish without a placeholder, so a text written wholly
        // in such a script would become empty.
        QTest::newRow("other scripts removed") << QString::fromUtf8("App日本Ω") << "App";
        // The emoji takes two UTF-16 units in a QString, and both halves have to go.
        QTest::newRow("emoji removed") << QString::fromUtf8("a🙂b") << "ab";
    }
    void transliteration()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(asciiTransliteration(text), expected);
    }

    void userAgent_data()
    {
        QTest::addColumn<QJsonObject>("info");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("ascii") << QJsonObject{{"CFBundleExecutable", "Quorvane"},
                                              {"CFBundleShortVersionString", "1.2"},
                                              {"CFBundleVersion", "42"}}
                               << "Quorvane/1.2 (Mac OS X ";
        // The short version is preferred, as the first row shows with "1.2" over "42". The build
        // version serves when the short one is missing.
        QTest::newRow("build version when no short version")
            << QJsonObject{{"CFBundleExecutable", "Quorvane"}, {"CFBundleVersion", "42"}} << "Quorvane/42 (Mac OS X ";
        // The two last characters are removed but the space in front of them stays, hence "Zoe
        // Strasse /2.0" with a space before the slash.
        QTest::newRow("non-ASCII name") << QJsonObject{{"CFBundleExecutable", QString::fromUtf8("Zoë Straße 日本")},
                                                       {"CFBundleShortVersionString", "2.0"}}
                                        << "Zoe Strasse /2.0 (Mac OS X ";
    }
    void userAgent()
    {
        QFETCH(QJsonObject, info);
        QFETCH(QString, prefix);
        // The bundle information is process-wide, so it is set just for the creation of the
        // manager and cleared before sending. The header must still carry it, which shows that the
        // user agent is settled in create(). Clearing it also keeps it away from the tests that
        // follow.
        platform::Bundle::main().setInfo(info);
        auto manager = RequestManager::create(m_server->url("/"));
        platform::Bundle::main().setInfo({});
        const QByteArray header = send(manager, "GET", "x", {}).header("User-Agent");
        QVERIFY2(header.startsWith(prefix.toUtf8()), header.constData());
        QVERIFY(header.endsWith(")"));
        // The cast matters: where char is signed, a byte of 0x80 or above is negative and would
        // pass a plain comparison.
        for (char c : header)
            QVERIFY(uchar(c) < 0x80);
        // The system's version text goes through the same transliteration as the name, so the
        // expected header can be put together in full.
        const QString os = asciiTransliteration(platform::Locale::operatingSystemVersionString());
        QCOMPARE(header, (prefix + os + ")").toUtf8());
    }

    // ---- callbacks ----

    void callbacksRunOnMainOnceInFinishingOrder()
    {
        // The delays set the finishing order: fast at once, fails after 100 ms, middle after 200,
        // slow after 400. The requests start in a different order, so starting order and finishing
        // order cannot be confused.
        m_server->setHandler([](const CapturedRequest &request) {
            const QByteArray path = request.path();
            CannedReply reply = CannedReply::json("{\"path\":\"" + path + "\"}");
            if (path.endsWith("/slow"))
                reply.delayMs = 400;
            else if (path.endsWith("/middle"))
                reply.delayMs = 200;
            else if (path.endsWith("/fails")) {
                reply.delayMs = 100;
                reply.status = 500;
            }
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/api"));
        auto other = RequestManager::create(m_server->url("/api"));
        QStringList order;
        std::vector<std::shared_ptr<Outcome>> outcomes;
        const QStringList paths{"slow", "middle", "fast", "fails"};
        for (const QString &path : paths) {
            outcomes.push_back(std::make_shared<Outcome>());
            const auto [success, failure] = nettest::recorder(outcomes.back(), &order, path);
            auto &m = path == "middle" ? other : manager; // order holds across managers too
            m->operationQueue().addOperation(m->operationWithMethod("GET", path, {}, success, failure));
        }
        QVERIFY(QTest::qWaitFor([&] { return order.size() == 4; }, 10000));
        // A second call of some callback would arrive a little after the first, so the counts are
        // checked after a pause.
        QTest::qWait(100);
        QCOMPARE(order, (QStringList{"fast", "fails", "middle", "slow"}));
        for (const auto &outcome : outcomes) {
            QCOMPARE(outcome->calls(), 1);
            QVERIFY(!outcome->offMainThread);
        }
        // The outcomes are indexed as in paths, by start and not by finish: 0 is "slow" and 3 is
        // "fails".
        QCOMPARE(outcomes[0]->object.toObject().value("path").toString(), QStringLiteral("/api/slow"));
        QCOMPARE(outcomes[3]->error->statusCode, 500);
        QCOMPARE(manager->operationQueue().operationCount(), 0);
    }

    void requestsFromOtherThreadsAnswerOnMainOnce()
    {
        auto manager = RequestManager::create(m_server->url("/api"));
        constexpr int threads = 8;
        constexpr int perThread = 16;
        std::vector<std::shared_ptr<Outcome>> outcomes;
        // All 128 entries exist before the first thread starts. The threads then only read the
        // vector, which must not grow and move its elements under them.
        for (int i = 0; i < threads * perThread; ++i)
            outcomes.push_back(std::make_shared<Outcome>());
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([manager, &outcomes, t] {
                for (int k = 0; k < perThread; ++k) {
                    // Each thread owns a block of 16 entries: thread 2 with k = 3 uses entry 35.
                    // No two threads share an Outcome.
                    const int i = t * perThread + k;
                    // All threads change the same field of one manager while others build requests
                    // from it. Which number ends up on which request is left open; what counts is
                    // that each request is answered once.
                    manager->setValue(QString::number(i), "X-Server-Token"); // headers change meanwhile
                    const auto [success, failure] = nettest::recorder(outcomes[i]);
                    manager->operationQueue().addOperation(
                        manager->operationWithMethod("POST", "n", {{"i", i}}, success, failure));
                }
            });
        }
        // The main thread is blocked while it joins, so callbacks bound for it pile up and are
        // delivered in the wait that follows. Joining here also ends every use of the captured
        // outcomes reference.
        for (auto &sender : senders)
            sender.join();
        QVERIFY(QTest::qWaitFor(
            [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto &o) { return o->calls() > 0; }); },
            20000));
        QTest::qWait(50);
        for (const auto &outcome : outcomes) {
            QCOMPARE(outcome->calls(), 1);
            QCOMPARE(outcome->successes.load(), 1);
            QVERIFY(!outcome->offMainThread);
        }
        // Exactly 128 requests arrived: none was lost and none was sent twice.
        QCOMPARE(m_server->requests().size(), threads * perThread);
        QCOMPARE(manager->operationQueue().operationCount(), 0);
    }

    void queueWidthOneRunsInOrder()
    {
        m_server->setHandler([](const CapturedRequest &request) {
            CannedReply reply = CannedReply::json("{}");
            // The first reply is held back by 200 ms. If both requests ran side by side, the
            // second would finish first and the order check would fail.
            if (request.path().endsWith("/first"))
                reply.delayMs = 200;
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/"));
        // The width is set before anything is queued, so both operations are subject to it.
        manager->operationQueue().setMaxConcurrentOperationCount(1);
        QStringList order;
        auto a = std::make_shared<Outcome>();
        auto b = std::make_shared<Outcome>();
        {
            const auto [s, f] = nettest::recorder(a, &order, "first");
            manager->operationQueue().addOperation(manager->operationWithMethod("GET", "first", {}, s, f));
        }
        {
            const auto [s, f] = nettest::recorder(b, &order, "second");
            manager->operationQueue().addOperation(manager->operationWithMethod("GET", "second", {}, s, f));
        }
        // The count covers the running operation and the waiting one.
        QCOMPARE(manager->operationQueue().operationCount(), 2);
        QVERIFY(QTest::qWaitFor([&] { return order.size() == 2; }, 10000));
        QCOMPARE(order, (QStringList{"first", "second"}));
        QCOMPARE(m_server->requests().size(), 2);
        QCOMPARE(m_server->requests()[0].path(), QByteArray("/first"));
    }

    // ---- transport failures ----

    void transportFailures_data()
    {
        // The number in "kind" selects the set-up in the test body: which base URL is used, what
        // the server does, and whether a short time-out or a cancel is added.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("refused") << 0 << URLError::CannotConnectToHost;
        QTest::newRow("dropped") << 1 << URLError::NetworkConnectionLost;
        QTest::newRow("timed out") << 2 << URLError::TimedOut;
        QTest::newRow("cancelled") << 3 << URLError::Cancelled;
        QTest::newRow("unknown host") << 4 << URLError::CannotFindHost;
        QTest::newRow("unsupported scheme") << 5 << URLError::UnsupportedURL;
    }
    void transportFailures()
    {
        QFETCH(int, kind);
        QFETCH(int, code);
        QUrl base = m_server->url("/api");
        // Kinds 0, 4 and 5 replace the base URL, so their requests do not get as far as the
        // handler below. Each stops at a different step: connecting, looking up the name, or
        // choosing a protocol.
        if (kind == 0)
            base.setPort(LoopbackServer::closedPort());
        if (kind == 4)
            base = QUrl("http://no-such-host.invalid/api");
        if (kind == 5)
            base = QUrl("gopher://127.0.0.1/api");
        m_server->setHandler([kind](const CapturedRequest &) {
            CannedReply reply;
            // Kind 1 closes the connection without a reply. The time-out and the cancel need a
            // server that accepts the request and then stays silent.
            reply.action = kind == 1 ? CannedReply::Action::Drop : CannedReply::Action::Hang;
            return reply;
        });
        auto manager = RequestManager::create(base);
        if (kind == 2)
            manager->setTimeoutInterval(0.3); // only here: a cancel must not race a time-out
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        auto operation = manager->operationWithMethod("GET", "x", {}, success, failure);
        manager->operationQueue().addOperation(operation);
        if (kind == 3) {
            // The cancel waits until the server has the request, so it hits an operation in flight
            // and not one that has yet to start.
            QVERIFY(QTest::qWaitFor([&] { return !m_server->requests().isEmpty(); }, 5000));
            operation->cancel();
        }
        QVERIFY(nettest::waitForCall(*outcome));
        // Gives a second report of the same failure time to show up, for instance a lost
        // connection reported after the cancel.
        QTest::qWait(100);
        QCOMPARE(outcome->calls(), 1);
        QCOMPARE(outcome->failures.load(), 1);
        QVERIFY(!outcome->offMainThread);
        const Error &error = *outcome->error;
        QCOMPARE(error.domain, QString(URLErrorDomain));
        QCOMPARE(error.code, code);
        QCOMPARE(error.statusCode, 0);
        QVERIFY(error.isTransportError());
        QCOMPARE(error.isCancelled(), kind == 3);
        // The description names the code for every transport failure, but mentions a status only
        // if there was one.
        QVERIFY(error.description().contains(QStringLiteral("Code=%1").arg(code)));
        QVERIFY(!error.description().contains("Status="));
    }

    // ---- redirects ----

    void sameOrigin_data()
    {
        // Two URLs share an origin if scheme, host and port agree. The path, the query and the
        // user information do not count.
        QTest::addColumn<QUrl>("a");
        QTest::addColumn<QUrl>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("same, other path") << QUrl("https://api.example.org/a") << QUrl("https://api.example.org/b?x") << true;
        // A missing port stands for the scheme's default, so no port and 443 are the same for
        // https.
        QTest::newRow("default port written out") << QUrl("https://api.example.org/") << QUrl("https://api.example.org:443/x") << true;
        QTest::newRow("http default port") << QUrl("http://h/") << QUrl("http://h:80/") << true;
        QTest::newRow("host case") << QUrl("https://API.example.org/") << QUrl("https://api.EXAMPLE.org/") << true;
        QTest::newRow("https to http") << QUrl("https://api.example.org/") << QUrl("http://api.example.org/") << false;
        // The port number is the same on both sides here, so the scheme has to be compared in its
        // own right.
        QTest::newRow("https to http on 443") << QUrl("https://api.example.org/") << QUrl("http://api.example.org:443/") << false;
        QTest::newRow("other port") << QUrl("https://api.example.org/") << QUrl("https://api.example.org:8443/") << false;
        QTest::newRow("other host") << QUrl("https://api.example.org/") << QUrl("https://evil.example.org/") << false;
        // A parent domain and its subdomain are separate origins; a match on the end of the host
        // name would be too wide.
        QTest::newRow("subdomain") << QUrl("https://example.org/") << QUrl("https://api.example.org/") << false;
        QTest::newRow("user info does not make it another origin") << QUrl("https://h/") << QUrl("https://u:p@h/") << true;
        QTest::newRow("other scheme") << QUrl("https://h/") << QUrl("ftp://h/") << false;
        QTest::newRow("relative") << QUrl("https://h/") << QUrl("/x") << false;
    }
    void sameOrigin()
    {
        QFETCH(QUrl, a);
        QFETCH(QUrl, b);
        QFETCH(bool, same);
        QCOMPARE(isSameOrigin(a, b), same);
        // The answer must not depend on which of the two URLs is given first.
        QCOMPARE(isSameOrigin(b, a), same && !b.isRelative());
    }

    // A POST with credentials, a token and a body, answered by a redirect; the target server must see
    // nothing unless it is the same origin.
    void redirects_data()
    {
        QTest::addColumn<QString>("target"); // "same", "port", "host", "name" (localhost, same port), "loop"
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("followed");
        QTest::newRow("same origin, relative 302") << "same" << 302 << true;
        // 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat it
        // unchanged. The rows with 307 and 308 to another server are therefore those where the
        // password in the body would travel along.
        QTest::newRow("same origin, 307 keeps the POST") << "same" << 307 << true;
        QTest::newRow("same origin, 303") << "same" << 303 << true;
        QTest::newRow("other port, 302") << "port" << 302 << false;
        QTest::newRow("other port, 307") << "port" << 307 << false;
        QTest::newRow("other port, 308") << "port" << 308 << false;
        QTest::newRow("other host 127.0.0.2") << "host" << 307 << false;
        // "localhost" leads to the very same server, yet its name differs from the address in the
        // base URL. Origins are compared by the text of the host, not by where it resolves.
        QTest::newRow("other host name, same server") << "name" << 307 << false;
        QTest::newRow("redirect loop") << "loop" << 302 << false;
    }
    void redirects()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(bool, followed);
        LoopbackServer other;
        std::unique_ptr<LoopbackServer> otherHost;
        if (target == "host") {
            otherHost = std::make_unique<LoopbackServer>(QHostAddress(QStringLiteral("127.0.0.2")));
        }
        LoopbackServer &elsewhere = otherHost ? *otherHost : other;
        QByteArray location;
        if (target == "same")
            location = "/api/landed";
        else if (target == "port" || target == "host")
            location = elsewhere.url("/api/landed").toEncoded();
        else if (target == "name")
            location = "http://localhost:" + QByteArray::number(m_server->port()) + "/api/landed";
        else
            location = "/api/start";
        // One handler serves both hops: "/api/landed" is answered with JSON, any other path with
        // the redirect. In the loop row the location is "/api/start" itself, so each answer leads
        // back to the same question.
        m_server->setHandler([location, status](const CapturedRequest &request) {
            if (request.path() == "/api/landed")
                return CannedReply::json("{\"landed\":true}");
            CannedReply reply;
            reply.status = status;
            reply.headers = {{"Location", location}};
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/api"));
        // The credentials, the token and the password in the body give the request three things
        // that must not reach a foreign origin.
        manager->setAuthorizationHeaderField("company", "secret-key");
        manager->setValue("account-token", "X-Server-Token");
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        manager->POST("start", {{"password", "hunter2"}}, success, failure);
        QVERIFY(nettest::waitForCall(*outcome));
        QCOMPARE(outcome->calls(), 1);

        const QList<CapturedRequest> &seen = m_server->requests();
        if (followed) {
            QVERIFY2(outcome->successes.load() == 1, qPrintable(outcome->error ? outcome->error->description() : QString()));
            QCOMPARE(outcome->object.toObject().value("landed").toBool(), true);
            QCOMPARE(seen.size(), 2);
            const CapturedRequest &second = seen.at(1);
            QCOMPARE(second.path(), QByteArray("/api/landed"));
            QCOMPARE(second.header("X-Server-Token"), QByteArray("account-token"));
            QVERIFY(second.hasHeader("Authorization"));
            // For a 307 the second request is again a POST with "password=hunter2"; for a 302 or
            // 303 it is a GET and the form data is gone.
            const bool keepsPost = status == 307 || status == 308;
            QCOMPARE(second.method, keepsPost ? QByteArray("POST") : QByteArray("GET"));
            QCOMPARE(second.body, keepsPost ? QByteArray("password=hunter2") : QByteArray());
            return;
        }
        QCOMPARE(outcome->failures.load(), 1);
        const Error &error = *outcome->error;
        QCOMPARE(error.domain, QString(URLErrorDomain));
        QVERIFY(!error.localizedDescription.isEmpty());
        if (target == "loop") {
            QCOMPARE(error.code, URLError::HTTPTooManyRedirects);
            // The first request plus one for each permitted redirect. The redirect in the last of
            // these answers is the one that is refused.
            QCOMPARE(seen.size(), RequestOperation::MaximumRedirects + 1);
        } else {
            QCOMPARE(error.code, URLError::RedirectToNonExistentLocation);
            QVERIFY2(error.localizedDescription.contains("another server"), qPrintable(error.localizedDescription));
            // The message says that the reply pointed to another server but does not repeat the
            // location it was given.
            QVERIFY(!error.localizedDescription.contains("landed"));
            QCOMPARE(seen.size(), 1); // the name "localhost" reaches the same server: nothing came there
            QCOMPARE(elsewhere.requests().size(), 0);
        }
    }

    // ---- requests with a body are sent once ----

    void dropAfterSendingIsNotResent_data()
    {
        // A request that changes something must not run twice. If the connection drops after
        // sending, the client cannot know whether the server acted on it, so the failure is
        // reported and repeating it is left to the caller.
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("refused");
        QTest::newRow("POST") << "POST" << false;
        QTest::newRow("PUT") << "PUT" << false;
        QTest::newRow("DELETE") << "DELETE" << false;
        QTest::newRow("PATCH") << "PATCH" << false;
        QTest::newRow("POST, connection refused") << "POST" << true;
    }
    void dropAfterSendingIsNotResent()
    {
        QFETCH(QString, method);
        QFETCH(bool, refused);
        // The server reads the request, records it and then closes the connection without a reply.
        // A silent resend would show up as a second recorded request.
        m_server->setHandler([](const CapturedRequest &) {
            CannedReply reply;
            reply.action = CannedReply::Action::Drop;
            return reply;
        });
        QUrl base = m_server->url("/api");
        if (refused)
            base.setPort(LoopbackServer::closedPort());
        auto manager = RequestManager::create(base);
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        manager->operationQueue().addOperation(
            manager->operationWithMethod(method, "command", {{"id", 7}}, success, failure));
        QVERIFY(nettest::waitForCall(*outcome));
        QTest::qWait(300); // a resend would arrive about now
        QCOMPARE(outcome->calls(), 1);
        QCOMPARE(outcome->failures.load(), 1);
        QCOMPARE(outcome->error->code, refused ? URLError::CannotConnectToHost : URLError::NetworkConnectionLost);
        // With a refused connection nothing can have arrived. Otherwise it must be exactly one,
        // neither zero nor two.
        QCOMPARE(m_server->requests().size(), refused ? 0 : 1);
        if (!refused) {
            QCOMPARE(m_server->requests().first().method, method.toLatin1());
            // DELETE carries its parameters in the query, so there is no body to compare.
            if (method != "DELETE")
                QCOMPARE(m_server->requests().first().body, QByteArray("id=7"));
        }
    }

    void bodiesArriveWhole_data()
    {
        QTest::addColumn<QString>("method");
        // The length of the value in characters. For 0 and -1 no parameters are sent at all, and
        // the body must then be empty.
        QTest::addColumn<int>("size");
        QTest::newRow("POST empty") << "POST" << 0;
        QTest::newRow("POST small") << "POST" << 10;
        QTest::newRow("PUT 3 MB") << "PUT" << 3000000;
        QTest::newRow("DELETE without body") << "DELETE" << -1;
    }
    void bodiesArriveWhole()
    {
        QFETCH(QString, method);
        QFETCH(int, size);
        const QVariantMap parameters = size < 0 ? QVariantMap() : QVariantMap{{"v", QString(size, QLatin1Char('x'))}};
        auto outcome = std::make_shared<Outcome>();
        const CapturedRequest r = send(RequestManager::create(m_server->url("/")), method, "x", size > 0 ? parameters : QVariantMap(), outcome);
        QCOMPARE(outcome->successes.load(), 1);
        QCOMPARE(r.method, method.toLatin1());
        // The expected body is "v=" plus the value, so the large row sends 3000002 bytes.
        // Comparing the content finds missing or reordered pieces that a length check would miss.
        QCOMPARE(r.body, size > 0 ? ("v=" + QByteArray(size, 'x')) : QByteArray());
    }

    // ---- size cap and deadline ----

    void oversizedReplyFailsEarly_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("Content-Length over the cap") << true;
        QTest::newRow("no length, streamed over the cap") << false;
    }
    void oversizedReplyFailsEarly()
    {
        QFETCH(bool, announced);
        // The cap is 1 MiB and the reply 400 MiB. The gap is wide enough for stopping at the cap
        // to be told apart, in time and in memory, from reading the reply to its end.
        constexpr qint64 cap = 1024 * 1024;
        constexpr qint64 sent = 400LL * 1024 * 1024;
        m_server->setHandler([announced](const CapturedRequest &) {
            CannedReply reply = CannedReply::json({});
            // Server and client run in this one process. A 400 MiB array built here would itself
            // raise the peak that is measured below.
            reply.generatedBodySize = sent;
            // With an announced length the client can refuse on the header alone. Without it, the
            // excess shows only while the bytes are being counted.
            reply.sendContentLength = announced;
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/"));
        QCOMPARE(manager->maximumResponseSize(), RequestManager::DefaultMaximumResponseSize);
        manager->setMaximumResponseSize(cap);
        // The kernel's peak value does not fall when memory is freed, so only its growth across
        // this request says anything.
        const qint64 peakBefore = peakResidentKiB();
        QElapsedTimer clock;
        clock.start();
        auto outcome = std::make_shared<Outcome>();
        send(manager, "GET", "big", {}, outcome);
        QCOMPARE(outcome->calls(), 1);
        QCOMPARE(outcome->failures.load(), 1);
        QCOMPARE(outcome->error->code, URLError::DataLengthExceedsMaximum);
        // The message names the limit in bytes, 1048576 here, so that whoever reads it can tell
        // which setting applied.
        QVERIFY(outcome->error->localizedDescription.contains(QString::number(cap)));
        QVERIFY2(clock.elapsed() < 10000, "stopped early");
        // 128 * 1024 KiB is 128 MiB. That leaves ample room for buffers but is far less than the
        // 400 MiB a fully kept body would take.
        if (peakBefore > 0)
            QVERIFY2(peakResidentKiB() - peakBefore < 128 * 1024, "the body was not kept");
    }

    // A compressed reply counts by what it inflates to, and one that cannot be inflated fails whatever
    // its status says: nothing of it reaches the success handler.
    void compressedReplies_data()
    {
        QTest::addColumn<QByteArray>("body");   // sent with "Content-Encoding: gzip"
        QTest::addColumn<qint64>("cap");        // -1: the default
        QTest::addColumn<int>("code");          // 0: success
        const QByteArray json = R"({"items":["a","b","c"],"note":"compressed"})";
        const QByteArray whole = nettest::gzip(json);
        QTest::newRow("whole gzip body") << whole << qint64(-1) << 0;
        // 256 MiB of zeros pack into a tiny fraction of that, so the number of bytes received
        // gives no warning. The code -1 is a marker for this row, which accepts either of two
        // errors.
        QTest::newRow("bomb, far over the default cap") << nettest::gzipOfZeros(256LL << 20) << qint64(-1) << -1;
        // 4 MiB against a cap of 1 MiB. The packed body would fit easily, so the cap must apply to
        // the inflated size.
        QTest::newRow("inflates over a small cap") << nettest::gzipOfZeros(4LL << 20) << qint64(1 << 20)
                                                   << URLError::DataLengthExceedsMaximum;
        QTest::newRow("cut short") << whole.left(whole.size() / 2) << qint64(-1) << URLError::CannotDecodeContentData;
        // A gzip stream ends in eight bytes, a checksum and the length. Without the last four, all
        // the JSON can still be inflated, but the end is unconfirmed, and the reply must fail
        // although its text looks complete.
        QTest::newRow("trailer cut off") << whole.left(whole.size() - 4) << qint64(-1) << URLError::CannotDecodeContentData;
        QTest::newRow("not gzip at all") << json << qint64(-1) << URLError::CannotDecodeContentData;
    }
    void compressedReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(qint64, cap);
        QFETCH(int, code);
        QVERIFY(!body.isEmpty());
        m_server->setHandler([body](const CapturedRequest &) {
            CannedReply reply = CannedReply::json(body);
            reply.headers.append({QByteArray("Content-Encoding"), QByteArray("gzip")});
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/"));
        // The value -1 selects the default cap, so rows without a limit of their own need no
        // separate branch.
        manager->setMaximumResponseSize(cap);
        auto outcome = std::make_shared<Outcome>();
        send(manager, "GET", "packed", {}, outcome);
        QCOMPARE(outcome->calls(), 1);
        if (code == 0) {
            QCOMPARE(outcome->successes.load(), 1);
            QCOMPARE(outcome->object.toObject().value("note").toString(), QStringLiteral("compressed"));
            return;
        }
        QCOMPARE(outcome->failures.load(), 1);
        const Error &error = *outcome->error;
        QCOMPARE(error.domain, QString(URLErrorDomain));
        if (code == -1) // the transport's own bomb guard or the cap, whichever comes first
            QVERIFY2(error.code == URLError::CannotDecodeContentData || error.code == URLError::DataLengthExceedsMaximum,
                     qPrintable(error.description()));
        else
            QVERIFY2(error.code == code, qPrintable(error.description()));
        // The failure is in the transport's domain although a status line had arrived. The 200 is
        // kept, where a failure without any reply reports 0.
        QCOMPARE(error.statusCode, 200);
        QVERIFY(!error.localizedDescription.isEmpty());
    }

    void deadlineEndsATricklingReply()
    {
        m_server->setHandler([](const CapturedRequest &) {
            // Leading spaces are legal in JSON, so the reply would be a valid empty object if it
            // were allowed to finish. It is the time it takes that makes it fail.
            CannedReply reply = CannedReply::json(QByteArray(4000, ' ') + "{}");
            reply.trickleIntervalMs = 20; // never idle long enough for the idle time-out
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/"));
        QCOMPARE(manager->deadlineInterval(), RequestManager::DefaultDeadlineInterval);
        // The idle time-out of 2 s restarts with every piece that arrives, and pieces come every
        // 20 ms, so it does not run out. The deadline of 0.5 s counts from the start whatever
        // arrives.
        manager->setTimeoutInterval(2);
        manager->setDeadlineInterval(0.5);
        QElapsedTimer clock;
        clock.start();
        auto outcome = std::make_shared<Outcome>();
        send(manager, "GET", "slow", {}, outcome);
        QCOMPARE(outcome->calls(), 1);
        QCOMPARE(outcome->failures.load(), 1);
        QCOMPARE(outcome->error->code, URLError::TimedOut);
        // Both limits report the code TimedOut; the text is what shows that the deadline ended
        // this request.
        QVERIFY2(outcome->error->localizedDescription.contains("did not finish within 0.5 seconds"),
                 qPrintable(outcome->error->localizedDescription));
        // Coarse Qt timers may fire up to 5 percent early, 25 ms for this deadline, so the lower
        // bound stays under 500.
        QVERIFY(clock.elapsed() >= 450);
        QVERIFY(clock.elapsed() < 10000);
    }

    // Every request has a deadline (120 s unless set); once the request has ended, nothing of it stays on the
    // I/O thread waiting for that deadline.
    void endedRequestsLeaveNoTimerBehind()
    {
        m_server->setHandler([](const CapturedRequest &request) {
            return request.path() == "/gone" ? CannedReply::json("{}", 404) : CannedReply::json("{}");
        });
        auto manager = RequestManager::create(m_server->url("/"));
        // The first request creates the objects that stay for the life of the transport. The count
        // must be taken after it, or they would look like leftovers.
        QCOMPARE(send(manager, "GET", "first", {}).method, QByteArray("GET")); // the transport exists now
        const int before = nettest::ioDispatcherObjects();
        QVERIFY(before >= 0);
        // Every third request gets a 404, ten of the thirty, so both the success and the failure
        // path have to release their timer. One timer left per request would raise the count by
        // 30.
        for (int i = 0; i < 30; ++i) {
            auto outcome = std::make_shared<Outcome>();
            send(manager, "GET", i % 3 == 0 ? "gone" : "ok", {}, outcome);
            QCOMPARE(outcome->calls(), 1);
        }
        QCOMPARE(nettest::ioDispatcherObjects(), before);
    }

    void deadlineCoversRedirects()
    {
        // Each hop is quick, the chain is not: the deadline counts from the first hop.
        m_server->setHandler([](const CapturedRequest &request) {
            CannedReply reply;
            if (request.path() == "/5") {
                reply = CannedReply::json("{}");
            } else {
                reply.status = 302;
                // Each path leads to the next number: "/3" is cut to "3" and answered with a
                // redirect to "/4", until "/5" ends the chain.
                reply.headers = {{"Location", "/" + QByteArray::number(request.path().mid(1).toInt() + 1)}};
            }
            reply.delayMs = 200;
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/"));
        // Six replies of 200 ms take 1.2 s, while one alone stays well under 0.5 s. If the
        // deadline restarted at each hop, the chain would succeed; counted from the first hop, it
        // ends during the third.
        manager->setDeadlineInterval(0.5);
        auto outcome = std::make_shared<Outcome>();
        send(manager, "GET", "0", {}, outcome);
        QCOMPARE(outcome->failures.load(), 1);
        QCOMPARE(outcome->error->code, URLError::TimedOut);
        QVERIFY(m_server->requests().size() < 5);
    }

    // ---- cancelling every operation of a queue ----

    void cancelAllOperations()
    {
        m_server->setHandler([](const CapturedRequest &) {
            CannedReply reply;
            reply.action = CannedReply::Action::Hang;
            return reply;
        });
        auto manager = RequestManager::create(m_server->url("/"));
        // With a width of 2, op0 and op1 are running and the other three are waiting when the
        // cancel comes, so one call has to deal with both states.
        manager->operationQueue().setMaxConcurrentOperationCount(2);
        std::vector<std::shared_ptr<Outcome>> outcomes;
        for (int i = 0; i < 5; ++i) {
            outcomes.push_back(std::make_shared<Outcome>());
            const auto [s, f] = nettest::recorder(outcomes.back());
            manager->operationQueue().addOperation(
                manager->operationWithMethod("GET", QStringLiteral("op%1").arg(i), {}, s, f));
        }
        // The cancel must not come before both running requests are on the wire, or the count of 2
        // below would depend on timing.
        QVERIFY(QTest::qWaitFor([&] { return m_server->requests().size() == 2; }, 10000));
        manager->operationQueue().cancelAllOperations();
        QVERIFY(QTest::qWaitFor(
            [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto &o) { return o->calls() > 0; }); }, 10000));
        QTest::qWait(100);
        for (const auto &outcome : outcomes) {
            QCOMPARE(outcome->calls(), 1);
            QCOMPARE(outcome->failures.load(), 1);
            QVERIFY(outcome->error->isCancelled());
            QVERIFY(!outcome->offMainThread);
        }
        QCOMPARE(m_server->requests().size(), 2); // the queued ones were never sent
        QCOMPARE(m_server->requests().at(0).path(), QByteArray("/op0"));
        QCOMPARE(m_server->requests().at(1).path(), QByteArray("/op1"));
        // Callbacks and the queue's own bookkeeping need not end at the same moment, so the count
        // is waited for and not compared at once.
        QVERIFY(QTest::qWaitFor([&] { return manager->operationQueue().operationCount() == 0; }, 5000));
    }

    // A TLS origin: a same-origin redirect is followed over TLS, one to plain HTTP on the same host is
    // refused before the plain server is asked anything.
    void redirectFromHttpsToHttp_data()
    {
        QTest::addColumn<QByteArray>("location"); // "plain" stands for the plain server's URL
        QTest::addColumn<bool>("followed");
        QTest::newRow("https, same origin") << QByteArray("/api/landed") << true;
        QTest::newRow("https to http") << QByteArray("plain") << false;
    }
    void redirectFromHttpsToHttp()
    {
        QFETCH(QByteArray, location);
        QFETCH(bool, followed);
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow the fork that makes the test certificate");
#endif
        // The directory is deleted with this object at the end of the test, and the private key
        // goes with it.
        QTemporaryDir dir;
        QProcess openssl;
        // Makes a self-signed certificate with an unencrypted key, valid for one day. Its subject
        // is the address the client connects to, because the client checks the name as well as the
        // signature.
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days",
                                  "1", "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
        // A missing openssl program, a crash and an error exit all lead to a skip, since none of
        // them says anything about the manager.
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
            QSKIP("openssl cannot make a test certificate");
        QFile keyFile(dir.filePath("key.pem"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QSslCertificate certificate = QSslCertificate::fromPath(dir.filePath("cert.pem")).value(0);
        QSslConfiguration serverConfiguration = QSslConfiguration::defaultConfiguration();
        serverConfiguration.setLocalCertificate(certificate);
        serverConfiguration.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
        // This process trusts the test certificate while the test runs.
        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        // The default configuration belongs to the whole process. The guard is in place before the
        // change and also runs when a QVERIFY leaves the function early, so later tests do not
        // inherit the extra trust.
        auto restore = qScopeGuard([before] { QSslConfiguration::setDefaultConfiguration(before); });
        QSslConfiguration trusting = before;
        // The certificate is its own issuer, so it is added to the authorities. This has to happen
        // before the manager connects, or the handshake fails as in
        // untrustedCertificateIsRejected().
        trusting.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(trusting);

        const QByteArray target = location == "plain" ? m_server->url("/api/landed").toEncoded() : location;
        QSslServer server;
        server.setSslConfiguration(serverConfiguration);
        QList<QByteArray> seen;
        QObject::connect(&server, &QSslServer::pendingConnectionAvailable, &server, [&] {
            // One signal may stand for several connections, so all that are pending are taken.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // Each connection has its own buffer, kept alive by the lambda, because a request
                // can arrive in several reads. Until the blank line after the headers is there,
                // the handler returns and waits for more.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, buffer] {
                    *buffer += socket->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    // From "GET /api/start HTTP/1.1" the second word is the path. A GET has no
                    // body, so the request is complete at the blank line.
                    const QByteArray path = buffer->left(buffer->indexOf("\r\n")).split(' ').value(1);
                    seen.append(path);
                    // The client may send its next request over the same connection, and the old
                    // headers must not be read again. The replies state their length for the same
                    // reason: the connection stays open after them.
                    buffer->clear();
                    if (path.startsWith("/api/landed"))
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
                    else
                        socket->write("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n");
                });
            }
        });
        // Port 0 lets the system choose a free port; the base URL below asks the server which one
        // it got.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));

        auto manager = RequestManager::create(QUrl(QStringLiteral("https://127.0.0.1:%1/api").arg(server.serverPort())));
        manager->setValue("account-token", "X-Server-Token");
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        manager->operationQueue().addOperation(manager->operationWithMethod("GET", "start", {}, success, failure));
        QVERIFY(nettest::waitForCall(*outcome));
        QCOMPARE(outcome->calls(), 1);
        if (followed) {
            QVERIFY2(outcome->successes.load() == 1, qPrintable(outcome->error ? outcome->error->description() : QString()));
            QCOMPARE(seen.size(), 2);
        } else {
            QCOMPARE(outcome->failures.load(), 1);
            QVERIFY2(outcome->error->code == URLError::RedirectToNonExistentLocation, qPrintable(outcome->error->description()));
            // The redirect itself was received, so the TLS server saw one request, and the refusal
            // came before a second one was made.
            QCOMPARE(seen.size(), 1);
        }
        QCOMPARE(m_server->requests().size(), 0); // the plain server is never asked
    }

    void untrustedCertificateIsRejected()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow the fork that makes the test certificate");
#endif
        QTemporaryDir dir;
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days",
                                  "1", "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
            QSKIP("openssl cannot make a test certificate");
        QFile keyFile(dir.filePath("key.pem"));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        // The certificate goes to the server alone and is not added to the authorities the client
        // uses. It is made anew for this test, so trust given to another test's certificate does
        // not cover it.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate::fromPath(dir.filePath("cert.pem")).value(0));
        configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
        QSslServer server;
        server.setSslConfiguration(configuration);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));

        auto manager = RequestManager::create(QUrl(QStringLiteral("https://127.0.0.1:%1/api").arg(server.serverPort())));
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        manager->operationQueue().addOperation(manager->operationWithMethod("GET", "x", {}, success, failure));
        QVERIFY(nettest::waitForCall(*outcome));
        QCOMPARE(outcome->failures.load(), 1);
        QCOMPARE(outcome->error->code, URLError::ServerCertificateUntrusted);
        // The handshake fails before any HTTP is spoken, so there is no status and the failure
        // belongs to the transport.
        QCOMPARE(outcome->error->statusCode, 0);
        QVERIFY(outcome->error->isTransportError());
    }

    void statusErrorDescriptionNamesTheStatus()
    {
        m_server->setHandler([](const CapturedRequest &) { return CannedReply::json("{\"message\":\"x\"}", 401); });
        auto manager = RequestManager::create(m_server->url("/api"));
        auto outcome = std::make_shared<Outcome>();
        send(manager, "GET", "x", {}, outcome);
        QCOMPARE(outcome->failures.load(), 1);
        const Error &error = *outcome->error;
        // A 401 is a proper answer from the server. It is reported through the failure callback
        // but does not count as a transport error, so callers can tell "refused" from "not
        // reached".
        QCOMPARE(error.code, URLError::BadServerResponse);
        QCOMPARE(error.statusCode, 401);
        QVERIFY(!error.isTransportError());
        QCOMPARE(error.localizedDescription, QStringLiteral("Request failed: unauthorized (401)"));
        QVERIFY(error.description().contains("Status=401"));
        // The full description, meant for logs, also names the requested URL; the localized text
        // above holds just the reason and the status.
        QVERIFY(error.description().contains(m_server->urlText("/api/x")));
    }
};

// Supplies a main() with a QCoreApplication and no GUI, enough for the event loop that sockets,
// timers and queued callbacks need. The moc output is included below because the Q_OBJECT class is
// declared in a .cpp file.
QTEST_GUILESS_MAIN(TestRequestManager)
#include "tst_requestmanager.moc"
