/*
 * Builds requests through blocks that fill in a builder, then checks the finished object: its
 * defaults, derived cache identifier, parameter hash and printed form. The first slot installs a
 * process-wide configuration, and later slots expect its base URL and version in requests that set
 * neither, so it has to succeed before them. The expected identifier is the method name, endpoint,
 * parameter hash and version run together. A refused build is turned into text so that it can be
 * compared.
 */
#include "API/QVApiRequest.h"
#include "API/QVFoundation.h"
#include "platform/foundation/Exception.h"

#include <QtTest>

class TestQVApiRequest : public QObject {
    Q_OBJECT

    static QString raised(const QVApiRequest::BuildBlock &block)
    {
        // The built request is dropped, since callers want the outcome alone. A
        // platform::Exception becomes "name|reason"; an exception of another type passes on to the
        // test.
        try {
            QVApiRequest::build(block);
        } catch (const platform::Exception &e) {
            return e.name() + QLatin1Char('|') + e.reason();
        }
        return QString();
    }

private slots:
    void initTestCase()
    {
        // Version "7" differs from the built-in default "3", so a request that reports 7 must have
        // taken it from this configuration. Company id and key have to be non-empty or the
        // initialisation raises.
        QVFoundation::initializeWithConfiguration(QVConfiguration::configurationWithBlock([](QVMutableConfiguration &c) {
            c.setApiCompanyId(QStringLiteral("c"));
            c.setApiKey(QStringLiteral("k"));
            c.setBaseUrl(QStringLiteral("http://127.0.0.1:9/api/"));
            c.setApiVersion(QStringLiteral("7"));
        }));
    }

    void emptyBlockGivesTheDefaults()
    {
        int runs = 0;
        auto r = QVApiRequest::build([&](QVApiRequestBuilder &) { ++runs; });
        QCOMPARE(runs, 1);
        QCOMPARE(r->method(), std::int32_t(QVApiRequestMethodGET));
        QCOMPARE(r->getMethodString(), QStringLiteral("GET"));
        // The endpoint is present but empty, while the parameters below are absent altogether; a
        // GET request with even an empty dictionary would be refused.
        QCOMPARE(r->endpoint(), QVText(QString()));
        QVERIFY(r->endpoint()->isEmpty());
        QVERIFY(!r->parameters());
        QCOMPARE(r->version(), QVText(QStringLiteral("7")));
        QVERIFY(r->enableCaching());
        QVERIFY(r->includeToken());
        QCOMPARE(r->baseUrl(), QUrl(QStringLiteral("http://127.0.0.1:9/api/")));
        // "GET", the empty endpoint, "0" as the hash of absent parameters, then version "7", with
        // nothing between the parts.
        QCOMPARE(r->cacheIdentifier(), QStringLiteral("GET07"));
        QVERIFY(!r->fileData() && !r->fileName() && !r->fileMimeType());
        QCOMPARE(QVApiRequest::init()->cacheIdentifier(), QStringLiteral("GET07"));
    }

    void derivedIdentifierOfTheWallpaperList()
    {
        auto r = QVApiRequest::build([](QVApiRequestBuilder &b) {
            b.setEndpoint(QStringLiteral("selfservice/catalog/ABC-1/wallpapers"));
            // Overrides the configured "7", which makes the identifier end in "03": hash 0, then
            // version 3.
            b.setVersion(QStringLiteral("3"));
        });
        QCOMPARE(r->cacheIdentifier(), QStringLiteral("GETselfservice/catalog/ABC-1/wallpapers03"));
    }

    void methodNames_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "POST";
        QTest::newRow("1") << 1 << "GET";
        QTest::newRow("2") << 2 << "PUT";
        QTest::newRow("3") << 3 << "DELETE";
        // Codes on both sides of the known range 0 to 3 share one name and do not make the build
        // fail.
        QTest::newRow("7") << 7 << "UNSUPPORTED";
        QTest::newRow("-1") << -1 << "UNSUPPORTED";
    }

    void methodNames()
    {
        QFETCH(int, code);
        QFETCH(QString, name);
        auto r = QVApiRequest::build([&](QVApiRequestBuilder &b) { b.setMethod(code); });
        QCOMPARE(r->getMethodString(), name);
        QVERIFY(r->cacheIdentifier().startsWith(name));
    }

    void parametersByMethod_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<bool>("withEmptyDictionary");
        QTest::addColumn<bool>("refused");
        // Presence counts, not content: an empty dictionary already makes GET fail, while leaving
        // the parameters out is accepted.
        QTest::newRow("GET, empty dictionary") << 1 << true << true;
        QTest::newRow("GET, no parameters") << 1 << false << false;
        QTest::newRow("POST, empty dictionary") << 0 << true << false;
        QTest::newRow("PUT, empty dictionary") << 2 << true << false;
        QTest::newRow("DELETE, empty dictionary") << 3 << true << false;
        QTest::newRow("unsupported, empty dictionary") << 9 << true << false;
    }

    void parametersByMethod()
    {
        QFETCH(int, method);
        QFETCH(bool, withEmptyDictionary);
        QFETCH(bool, refused);
        const QString reason = raised([&](QVApiRequestBuilder &b) {
            b.setMethod(method);
            if (withEmptyDictionary)
                b.setParameters(QVariantMap());
        });
        QCOMPARE(reason, refused ? QStringLiteral("NSInvalidArgumentException|GET requests can't contain parameters")
                                 : QString());
    }

    void explicitIdentifierIsKept()
    {
        auto r = QVApiRequest::build([](QVApiRequestBuilder &b) {
            b.setEndpoint(QStringLiteral("x"));
            b.setCacheIdentifier(QStringLiteral("my-key"));
        });
        QCOMPARE(r->cacheIdentifier(), QStringLiteral("my-key"));
        // Setting an empty identifier also counts as setting it: the derived "GET07" does not take
        // its place.
        auto empty = QVApiRequest::build([](QVApiRequestBuilder &b) { b.setCacheIdentifier(QString()); });
        QCOMPARE(empty->cacheIdentifier(), QString());
    }

    void identifierIgnoresTokenAndFileFields()
    {
        const QVariantMap p{{QStringLiteral("a"), 1}};
        auto plain = QVApiRequest::build([&](QVApiRequestBuilder &b) {
            b.setMethod(QVApiRequestMethodPOST);
            b.setEndpoint(QStringLiteral("login"));
            b.setParameters(p);
        });
        auto other = QVApiRequest::build([&](QVApiRequestBuilder &b) {
            b.setMethod(QVApiRequestMethodPOST);
            b.setEndpoint(QStringLiteral("login"));
            b.setParameters(p);
            // From here on the two requests differ in token use and upload fields alone. Both
            // identifiers are still "POSTlogin", the hash of p and "7", so requests that differ in
            // these fields share one identifier.
            b.setIncludeToken(false);
            b.setFileData(QByteArray("png"));
            b.setFileName(QStringLiteral("file"));
            b.setFileMimeType(QStringLiteral("image/png"));
        });
        QCOMPARE(plain->cacheIdentifier(), other->cacheIdentifier());
        QVERIFY(!other->includeToken());
        QCOMPARE(other->fileData(), std::optional<QByteArray>(QByteArray("png")));
    }

    void parameterHash_data()
    {
        QTest::addColumn<QVariantMap>("a");
        QTest::addColumn<QVariantMap>("b");
        QTest::addColumn<bool>("equal");
        const QVariantMap nested{{QStringLiteral("x"), QVariantList{1, QStringLiteral("two")}}};
        // Written in another order, but QVariantMap keeps its keys sorted, so both maps hold the
        // same sequence.
        QTest::newRow("same") << QVariantMap{{"u", "v"}, {"n", 3}} << QVariantMap{{"n", 3}, {"u", "v"}} << true;
        // The number's type must not count: int 3, qint64 3 and 3.0 are equal as map values and so
        // need one hash.
        QTest::newRow("int kinds") << QVariantMap{{"n", int(3)}} << QVariantMap{{"n", qint64(3)}} << true;
        QTest::newRow("integral double") << QVariantMap{{"n", 3.0}} << QVariantMap{{"n", 3}} << true;
        QTest::newRow("nested") << QVariantMap{{"d", nested}} << QVariantMap{{"d", nested}} << true;
        QTest::newRow("value differs") << QVariantMap{{"u", "v"}} << QVariantMap{{"u", "w"}} << false;
        QTest::newRow("key differs") << QVariantMap{{"u", "v"}} << QVariantMap{{"w", "v"}} << false;
        QTest::newRow("text vs number") << QVariantMap{{"n", "3"}} << QVariantMap{{"n", 3}} << false;
        // Key and value joined give "abc" on both sides, so the hash has to mark where one ends
        // and the next begins.
        QTest::newRow("split boundary") << QVariantMap{{"ab", "c"}} << QVariantMap{{"a", "bc"}} << false;
        QTest::newRow("empty vs one") << QVariantMap{} << QVariantMap{{"a", QVariant()}} << false;
    }

    void parameterHash()
    {
        QFETCH(QVariantMap, a);
        QFETCH(QVariantMap, b);
        QFETCH(bool, equal);
        if (equal)
            QCOMPARE(a, b); // the hash must follow dictionary equality
        QCOMPARE(QVApiRequest::parametersHash(a) == QVApiRequest::parametersHash(b), equal);
        // Zero is the hash of absent parameters, so a dictionary with entries must not produce it;
        // an empty one may.
        QVERIFY(QVApiRequest::parametersHash(a) != 0 || a.isEmpty());
        QCOMPARE(QVApiRequest::parametersHash(std::nullopt), std::uint64_t(0));
    }

    void descriptionMasksThePassword()
    {
        auto r = QVApiRequest::build([](QVApiRequestBuilder &b) {
            b.setMethod(QVApiRequestMethodPOST);
            b.setEndpoint(QStringLiteral("login"));
            b.setParameters(QVariantMap{{QStringLiteral("username"), QStringLiteral("ann")},
                                        {QStringLiteral("password"), QStringLiteral("hunter2")}});
            b.setEnableCaching(false);
        });
        const QString d = r->description();
        QVERIFY2(!d.contains(QStringLiteral("hunter2")), qPrintable(d));
        QVERIFY(d.contains(QVSecretMask));
        QVERIFY(d.contains(QStringLiteral("ann")));
        QVERIFY(d.startsWith(QStringLiteral("<QVApiRequest: 0x")));
        QVERIFY(d.contains(QStringLiteral(", POST http://127.0.0.1:9/api/login, version: 7, parameters: ")));
        QVERIFY(d.endsWith(QStringLiteral(", caching; NO, includeToken: YES>")));
    }

    void methodAndBaseUrlStaySettable()
    {
        auto r = QVApiRequest::init();
        // The method name follows the new code, while the identifier is a stored value. After this
        // call a DELETE request still carries an identifier that begins with GET.
        r->setMethod(QVApiRequestMethodDELETE);
        r->setBaseUrl(QUrl(QStringLiteral("http://example.invalid/")));
        QCOMPARE(r->getMethodString(), QStringLiteral("DELETE"));
        QCOMPARE(r->baseUrl(), QUrl(QStringLiteral("http://example.invalid/")));
        QCOMPARE(r->cacheIdentifier(), QStringLiteral("GET07")); // derived at creation
    }
};

QTEST_GUILESS_MAIN(TestQVApiRequest)
#include "tst_qvapirequest.moc"
