// Reply reading of the HTTP client: statuses, content types, charsets, empty and single-space
// bodies, invalid JSON, and a replaced reply reader, over a loopback HTTP server.

#include "LoopbackServer.h"
#include "NetTestSupport.h"

#include "platform/net/RequestManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <stdexcept>

using namespace platform::net;
using nettest::CannedReply;
using nettest::CapturedRequest;
using nettest::LoopbackServer;
using nettest::Outcome;

namespace {

// Turns the expected text of a data row into the value to compare with. "undefined" is not JSON,
// so it needs its own case. Text that is neither an object nor an array comes out as an empty
// array, not as an error, so a typing slip in an expected column looks like [].
QJsonValue parsed(const QByteArray &text)
{
    if (text == "undefined")
        return QJsonValue(QJsonValue::Undefined);
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
}

// The reader a facade installs to look into error bodies.
class ErrorBodyReader : public JSONResponseSerializer {
public:
    // Runs the stock reader first and returns its value untouched. Only when that reader reports
    // an error does this one parse the raw bytes itself and attach them to the error.
    QJsonValue responseObjectForResponse(const Response &response, const QByteArray &data,
                                         std::optional<Error> &error) const override
    {
        // Set once and never cleared, so a single call on the main thread during any request of
        // the test is enough to show.
        if (platform::dispatch::isMainThread())
            ranOnMain = true;
        QJsonValue object = JSONResponseSerializer::responseObjectForResponse(response, data, error);
        if (error) {
            const QJsonDocument body = QJsonDocument::fromJson(data);
            // A body that is not a JSON object, such as an HTML page or an array, leaves userInfo
            // as the base class filled it.
            if (body.isObject())
                error->userInfo.insert("JSONResponseSerializerWithDataKey", body.object().toVariantMap());
        }
        return object;
    }
    // Mutable because the reading method is const, and atomic because the reader is expected to
    // run on another thread than the test that checks the flag.
    mutable std::atomic<bool> ranOnMain{false};
};

class ThrowingReader : public ResponseSerializer {
public:
    // Leaves by exception without ever filling the error argument, so whatever failure the caller
    // receives has to be made by the code that runs the reader.
    QJsonValue responseObjectForResponse(const Response &, const QByteArray &, std::optional<Error> &) const override
    {
        throw std::runtime_error("broken reader");
    }
};

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. fetch() is a plain private method, so it is not run as a test.
class TestJsonResponse : public QObject {
    Q_OBJECT

private:
    // Sends one GET for "x" below /api and blocks until a callback has been recorded. Returns null
    // if the wait ends without one. Without a manager argument a fresh one with the default reader
    // is made; passing one in lets a test install its own reader or send several requests through
    // it.
    std::shared_ptr<Outcome> fetch(const CannedReply &reply, std::shared_ptr<RequestManager> manager = nullptr)
    {
        // The reply is captured by value, because the handler stays installed after this call
        // returns. Each fetch replaces the handler, so one test can serve different replies in
        // turn.
        m_server->setHandler([reply](const CapturedRequest &) { return reply; });
        if (!manager)
            manager = RequestManager::create(m_server->url("/api"));
        auto outcome = std::make_shared<Outcome>();
        const auto [success, failure] = nettest::recorder(outcome);
        manager->operationQueue().addOperation(manager->operationWithMethod("GET", "x", {}, success, failure));
        if (!nettest::waitForCall(*outcome))
            return nullptr;
        return outcome;
    }

    std::unique_ptr<LoopbackServer> m_server;

private slots:
    // Qt calls init() and cleanup() around every data row, not just every function, so no row sees
    // a handler left by another one.
    void init() { m_server = std::make_unique<LoopbackServer>(); }
    void cleanup() { m_server.reset(); }

    // The object column is compared only in rows with an empty domain; replies() checks a failure
    // row by its domain, code, status, body and URL instead.
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType"); // empty: none sent
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("object"); // JSON text, or "undefined"
        QTest::addColumn<QString>("domain");    // empty: success
        QTest::addColumn<int>("code");

        const QString url = URLErrorDomain;
        const QString cocoa = CocoaErrorDomain;
        const QByteArray json = "application/json";

        QTest::newRow("200 object") << 200 << json << QByteArray("{\"a\":1,\"b\":\"x\"}") << QByteArray("{\"a\":1,\"b\":\"x\"}") << QString() << 0;
        QTest::newRow("200 array") << 200 << json << QByteArray("[1,2,{\"c\":[]}]") << QByteArray("[1,2,{\"c\":[]}]") << QString() << 0;
        QTest::newRow("text/json") << 200 << QByteArray("text/json") << QByteArray("{\"a\":1}") << QByteArray("{\"a\":1}") << QString() << 0;
        QTest::newRow("text/javascript") << 200 << QByteArray("text/javascript") << QByteArray("[true]") << QByteArray("[true]") << QString() << 0;
        QTest::newRow("json with charset") << 200 << QByteArray("application/json; charset=utf-8") << QByteArray("{}") << QByteArray("{}") << QString() << 0;
        QTest::newRow("media type ignores case") << 200 << QByteArray("Application/JSON") << QByteArray("{}") << QByteArray("{}") << QString() << 0;
        // The last row below the upper limit of success: 299 is read normally, while the row with
        // 300 further down is a status error.
        QTest::newRow("299") << 299 << json << QByteArray("{}") << QByteArray("{}") << QString() << 0;
        QTest::newRow("nulls kept") << 200 << json << QByteArray("{\"a\":null,\"b\":[null,1]}") << QByteArray("{\"a\":null,\"b\":[null,1]}") << QString() << 0;
        // With an empty body the content type is not looked at: neither a missing one nor
        // text/html turns these three rows into failures.
        QTest::newRow("204 empty") << 204 << QByteArray() << QByteArray() << QByteArray("undefined") << QString() << 0;
        QTest::newRow("200 empty no content type") << 200 << QByteArray() << QByteArray() << QByteArray("undefined") << QString() << 0;
        QTest::newRow("200 empty html") << 200 << QByteArray("text/html") << QByteArray() << QByteArray("undefined") << QString() << 0;
        // Exactly one space counts as no body. Two spaces, in the last row, go to the parser and
        // fail there, and one space sent as text/html fails on its content type.
        QTest::newRow("single space") << 200 << json << QByteArray(" ") << QByteArray("undefined") << QString() << 0;
        QTest::newRow("utf-8 byte-order mark") << 200 << json << QByteArray("\xEF\xBB\xBF{\"a\":2}") << QByteArray("{\"a\":2}") << QString() << 0;
        // The byte E9 is é in ISO-8859-1 and must arrive as the two UTF-8 bytes C3 A9. Read as
        // UTF-8 the same byte would be malformed, as the invalid utf-8 row shows.
        QTest::newRow("latin1 charset") << 200 << QByteArray("application/json; charset=iso-8859-1")
                                        << QByteArray("{\"name\":\"caf\xE9\"}") << QString::fromUtf8("{\"name\":\"café\"}").toUtf8() << QString() << 0;
        // Covers two things at once: the quotes around the charset value must be stripped and its
        // upper case must not matter.
        QTest::newRow("quoted latin1 charset") << 200 << QByteArray("application/json; charset=\"ISO-8859-1\"")
                                               << QByteArray("[\"\xC5\"]") << QString::fromUtf8("[\"Å\"]").toUtf8() << QString() << 0;
        QTest::newRow("unknown charset reads as utf-8") << 200 << QByteArray("application/json; charset=x-unknown")
                                                        << QString::fromUtf8("[\"é\"]").toUtf8() << QString::fromUtf8("[\"é\"]").toUtf8() << QString() << 0;
        // The length is given because the text contains zero bytes, at which a plain C string
        // would end. Ten bytes make five UTF-16 units: [ " x " ].
        QTest::newRow("utf-16 charset") << 200 << QByteArray("application/json; charset=utf-16le")
                                        << QByteArray("[\0\"\0x\0\"\0]\0", 10) << QByteArray("[\"x\"]") << QString() << 0;
        // Text that does not decode is no object, not a failure.
        QTest::newRow("invalid utf-8: no object") << 200 << json << QByteArray("[\"caf\xE9\"]") << QByteArray("undefined") << QString() << 0;
        // C3 announces a two-byte character, but a quote follows where the continuation byte
        // belongs.
        QTest::newRow("invalid utf-8 named as such: no object") << 200 << QByteArray("application/json; charset=UTF-8")
                                                                << QByteArray("{\"a\":\"\xC3\"}") << QByteArray("undefined") << QString() << 0;
        // C0 AF spells the slash, U+002F, in two bytes although one is enough; UTF-8 forbids such
        // longer forms.
        QTest::newRow("overlong utf-8: no object") << 200 << json << QByteArray("[\"\xC0\xAF\"]") << QByteArray("undefined") << QString() << 0;
        // ED A0 80 would decode to U+D800, a surrogate, which has no place in UTF-8.
        QTest::newRow("utf-8 surrogate: no object") << 200 << json << QByteArray("[\"\xED\xA0\x80\"]") << QByteArray("undefined") << QString() << 0;
        // F4 90 80 80 would decode to U+110000, one past the last code point.
        QTest::newRow("utf-8 past U+10FFFF: no object") << 200 << json << QByteArray("[\"\xF4\x90\x80\x80\"]") << QByteArray("undefined") << QString() << 0;
        // The array before the cut-off character is complete, yet nothing of it is returned:
        // decoding covers the whole body before any parsing counts.
        QTest::newRow("utf-8 cut off at the end: no object") << 200 << json << QByteArray("[1]\xE2\x82") << QByteArray("undefined") << QString() << 0;
        QTest::newRow("four-byte utf-8") << 200 << json << QByteArray("[\"\xF0\x9F\x98\x80\"]") << QByteArray("[\"\xF0\x9F\x98\x80\"]") << QString() << 0;
        // Five bytes are two whole units, [ and ], plus half of a third, so the odd byte alone
        // decides the result.
        QTest::newRow("cut-off utf-16: no object") << 200 << QByteArray("application/json; charset=utf-16le")
                                                   << QByteArray("[\0]\0\"", 5) << QByteArray("undefined") << QString() << 0;
        // The unknown charset falls back to UTF-8, where 81 is a continuation byte with nothing to
        // continue.
        QTest::newRow("unknown charset, not utf-8: no object") << 200 << QByteArray("text/json; charset=x-unknown")
                                                          << QByteArray("[\"\x81\"]") << QByteArray("undefined") << QString() << 0;
        // The status outranks the decoding: the same kind of body that gives a quiet undefined
        // under 200 is a failure under 500.
        QTest::newRow("undecodable body of a 500 is still a status error") << 500 << json << QByteArray("[\"\xFF\"]") << QByteArray() << url << URLError::BadServerResponse;

        QTest::newRow("html body") << 200 << QByteArray("text/html") << QByteArray("<html></html>") << QByteArray("undefined") << url << URLError::CannotDecodeContentData;
        QTest::newRow("html single space") << 200 << QByteArray("text/html") << QByteArray(" ") << QByteArray("undefined") << url << URLError::CannotDecodeContentData;
        QTest::newRow("body without content type") << 200 << QByteArray() << QByteArray("{}") << QByteArray("undefined") << url << URLError::CannotDecodeContentData;
        QTest::newRow("401 json") << 401 << json << QByteArray("{\"message\":\"InvalidToken\"}") << QByteArray() << url << URLError::BadServerResponse;
        QTest::newRow("500 json") << 500 << json << QByteArray("{\"error\":1}") << QByteArray() << url << URLError::BadServerResponse;
        QTest::newRow("500 html") << 500 << QByteArray("text/html") << QByteArray("<h1>oops</h1>") << QByteArray() << url << URLError::BadServerResponse;
        QTest::newRow("404 empty") << 404 << QByteArray() << QByteArray() << QByteArray() << url << URLError::BadServerResponse;
        QTest::newRow("300") << 300 << json << QByteArray("{}") << QByteArray() << url << URLError::BadServerResponse;
        // From here on the status and content type are fine and the text decodes, so the error
        // comes from parsing and carries the Cocoa domain instead of the URL one.
        QTest::newRow("invalid json") << 200 << json << QByteArray("{\"a\":") << QByteArray() << cocoa << PropertyListReadCorruptError;
        QTest::newRow("trailing garbage") << 200 << json << QByteArray("{} x") << QByteArray() << cocoa << PropertyListReadCorruptError;
        // A bare string or number is valid JSON by itself, but only an object or array is accepted
        // at the top level.
        QTest::newRow("top-level string") << 200 << json << QByteArray("\"hello\"") << QByteArray() << cocoa << PropertyListReadCorruptError;
        QTest::newRow("top-level number") << 200 << json << QByteArray("3") << QByteArray() << cocoa << PropertyListReadCorruptError;
        QTest::newRow("two spaces") << 200 << json << QByteArray("  ") << QByteArray() << cocoa << PropertyListReadCorruptError;
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, object);
        QFETCH(QString, domain);
        QFETCH(int, code);

        CannedReply reply;
        reply.status = status;
        // Leaving the header out is a different case from sending an empty one; rows with an empty
        // type mean the former.
        if (!contentType.isEmpty())
            reply.headers = {{"Content-Type", contentType}};
        reply.body = body;
        const auto outcome = fetch(reply);
        QVERIFY(outcome);
        QCOMPARE(outcome->calls(), 1);
        // Callbacks must arrive on the main thread, even though the reading itself happens
        // elsewhere.
        QVERIFY(!outcome->offMainThread);
        if (domain.isEmpty()) {
            QVERIFY2(outcome->successes.load() == 1, outcome->error ? qPrintable(outcome->error->description()) : "");
            QCOMPARE(outcome->object, parsed(object));
            QCOMPARE(outcome->object.isUndefined(), object == "undefined");
            return;
        }
        QCOMPARE(outcome->failures.load(), 1);
        const Error &error = *outcome->error;
        QCOMPARE(error.domain, domain);
        QCOMPARE(error.code, code);
        // The status is reported for every kind of failure, so an unparsable body sent with 200
        // still yields an error with status 200.
        QCOMPARE(error.statusCode, status);
        QCOMPARE(error.body, body);
        QCOMPARE(error.url, m_server->url("/api/x"));
        // Only status errors name the number in their text, for example "(404)".
        if (code == URLError::BadServerResponse)
            QVERIFY2(error.localizedDescription.contains(QStringLiteral("(%1)").arg(status)),
                     qPrintable(error.localizedDescription));
    }

    // Calls the serializer directly, without a server, because the point is its two results at
    // once: the error is set and the parsed body is still returned.
    void failedStatusStillReadsItsBody()
    {
        Response response;
        response.url = QUrl("http://h.test/x");
        response.statusCode = 500;
        response.headers = {{"Content-Type", "application/json"}};
        std::optional<Error> error;
        const QJsonValue object = JSONResponseSerializer().responseObjectForResponse(response, "{\"m\":1}", error);
        QVERIFY(error);
        QCOMPARE(error->code, URLError::BadServerResponse);
        QCOMPARE(object, QJsonValue(QJsonObject{{"m", 1}}));

        // A content-type failure inside a status failure stops the reading.
        response.headers = {{"Content-Type", "text/html"}};
        // Cleared so that the code checked below must come from the second call and not be left
        // over from the first.
        error.reset();
        QVERIFY(JSONResponseSerializer().responseObjectForResponse(response, "{\"m\":1}", error).isUndefined());
        QCOMPARE(error->code, URLError::BadServerResponse);
        // The outer error keeps the status failure and the content-type failure travels inside it.
        // If the key were missing, value() would give a default Error and the next comparison
        // would judge that.
        const Error underlying = error->userInfo.value(UnderlyingErrorKey).value<Error>();
        QCOMPARE(underlying.code, URLError::CannotDecodeContentData);
    }

    void replacedReaderSeesErrorBodiesOffMain()
    {
        auto manager = RequestManager::create(m_server->url("/api"));
        auto reader = std::make_shared<ErrorBodyReader>();
        manager->setResponseSerializer(reader);
        // QCOMPARE needs the same type on both sides, hence the cast to the pointer type the
        // getter returns.
        QCOMPARE(manager->responseSerializer(), std::static_pointer_cast<const ResponseSerializer>(reader));

        const auto failed = fetch(CannedReply::json("{\"message\":\"ParentTimeDisabled\"}", 403), manager);
        QVERIFY(failed);
        QCOMPARE(failed->failures.load(), 1);
        QCOMPARE(failed->error->code, URLError::BadServerResponse);
        QCOMPARE(failed->error->statusCode, 403);
        QCOMPARE(failed->error->userInfo.value("JSONResponseSerializerWithDataKey").toMap().value("message").toString(),
                 QStringLiteral("ParentTimeDisabled"));
        QVERIFY(!reader->ranOnMain);

        // The second request uses the same manager, showing that the installed reader stays in
        // place and passes good replies through.
        const auto succeeded = fetch(CannedReply::json("{\"ok\":true}"), manager);
        QCOMPARE(succeeded->successes.load(), 1);
        QCOMPARE(succeeded->object.toObject().value("ok").toBool(), true);
    }

    // The reply is valid JSON with status 200, so only the exception can cause the failure. It
    // must become an ordinary error that still carries the status.
    void throwingReaderBecomesFailure()
    {
        auto manager = RequestManager::create(m_server->url("/api"));
        manager->setResponseSerializer(std::make_shared<ThrowingReader>());
        const auto outcome = fetch(CannedReply::json("{}"), manager);
        QVERIFY(outcome);
        QCOMPARE(outcome->failures.load(), 1);
        QCOMPARE(outcome->error->code, URLError::CannotParseResponse);
        QCOMPARE(outcome->error->statusCode, 200);
    }

    // A large array is parsed in pieces side by side; whatever the text, the outcome is the parser's own for
    // the whole text: the same document, the same error at the same offset. Cut after every element here.
    void piecesParseAsTheWhole_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("numbers") << QByteArray("[1,2,3,4,5,6,7,8,9,10]");
        QTest::newRow("objects and arrays") << QByteArray("[{\"a\":[1,2,{\"b\":3}]}, [4,[5,6]], {\"c\":{\"d\":[7]}}, null, true]");
        // Commas and brackets inside strings must not be taken for element boundaries, including
        // those next to an escaped quote.
        QTest::newRow("commas and brackets in strings") << QByteArray("[\"a,b\", \"[\", \"]\", \"{,}\", \"x\\\",\\\"y\", \",\"]");
        // Whether a quote ends the string depends on the backslashes before it: after two it does,
        // after three it is itself escaped.
        QTest::newRow("escaped backslash before a quote") << QByteArray("[\"a\\\\\", \"b\\\\\\\"c\", \"\\\\\"]");
        QTest::newRow("unicode escapes and UTF-8") << QByteArray("[\"\\u0022,\", \"\xc3\xa9t\xc3\xa9\", \"\xf0\x9f\x98\x80\"]");
        QTest::newRow("white space around") << QByteArray(" \r\n\t[ 1 ,\n 2 ,\t3 ] \n");
        QTest::newRow("empty element") << QByteArray("[1,,2,3]");
        QTest::newRow("leading comma") << QByteArray("[,1,2]");
        QTest::newRow("trailing comma") << QByteArray("[1,2,3,]");
        QTest::newRow("missing comma") << QByteArray("[1,2 3,4]");
        QTest::newRow("not closed") << QByteArray("[1,2,3");
        // The text starts and ends with brackets like a proper array, but the array already closes
        // after the 2.
        QTest::newRow("closed twice") << QByteArray("[1,2],3]");
        QTest::newRow("garbage after") << QByteArray("[1,2,3] x");
        QTest::newRow("unbalanced inside") << QByteArray("[1,{\"a\":2]},3]");
        QTest::newRow("string not closed") << QByteArray("[1,\"2,3]");
        QTest::newRow("escape at the end") << QByteArray("[1,\"2\\]");
        QTest::newRow("control character in a string") << QByteArray("[1,\"a\nb\",3]");
        QTest::newRow("bad value in one piece") << QByteArray("[1,2,tru,4]");
        QTest::newRow("object at the top") << QByteArray("{\"a\":1,\"b\":2}");
        QTest::newRow("single element") << QByteArray("[42]");
        QTest::newRow("empty array") << QByteArray("[ ]");
        // Together with the outer array this nests 2001 levels, all but one of them inside a
        // single element.
        QTest::newRow("nested deeper than the parser takes")
            << QByteArray("[1," + QByteArray(2000, '[') + QByteArray(2000, ']') + "]");
        {
            // Catalog-sized: cut into pieces of many elements each.
            QJsonArray big;
            // Every name holds a comma, quotes and brackets and every object a nested array, so a
            // cut in the wrong place would spoil the result.
            for (int i = 0; i < 20000; ++i)
                big.append(QJsonObject{{"id", i}, {"name", QStringLiteral("App, \"%1\" [x]").arg(i)}, {"tags", QJsonArray{i, "a,b"}}});
            QTest::newRow("large list") << QJsonDocument(big).toJson(QJsonDocument::Compact);
            QByteArray broken = QJsonDocument(big).toJson(QJsonDocument::Compact);
            // Damages a late piece, so an offset counted from the start of that piece would differ
            // from the expected one, which counts from the start of the text.
            broken[broken.size() * 3 / 4] = '#';
            QTest::newRow("large list broken three quarters in") << broken;
        }
    }

    void piecesParseAsTheWhole()
    {
        QFETCH(QByteArray, text);
        QJsonParseError expectedError;
        const QJsonDocument expected = QJsonDocument::fromJson(text, &expectedError);
        // A split size of 1 forces cuts even in the tiny texts; the second pass uses the library's
        // own size.
        for (const qsizetype splitSize : {qsizetype(1), kJsonSplitSize}) {
            // Starts from values that a successful parse does not produce, so a parseJson that
            // forgot to fill in the error would be noticed.
            QJsonParseError error{-1, QJsonParseError::UnterminatedObject};
            const QJsonDocument document = parseJson(text, &error, splitSize);
            QCOMPARE(document, expected);
            QCOMPARE(error.error, expectedError.error);
            QCOMPARE(error.offset, expectedError.offset);
        }
    }
};

// Sets up a QCoreApplication without any GUI, which still gives the tests the event loop they wait
// in.
QTEST_GUILESS_MAIN(TestJsonResponse)
#include "tst_jsonresponse.moc"
