/*
 * Follows a configuration from its empty defaults, through a block or setters, into the
 * process-wide holder and back out through the static getters. One helper makes a configuration
 * the holder accepts, the other turns a raised exception into "name|reason" so that refusals can
 * be compared as text. The holder keeps the object it is given, not a copy, so later changes to
 * that object show in the getters.
 */
#include "API/QVFoundation.h"
#include "BuildSettings.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"

#include <QJsonObject>
#include <QtTest>

// The holder is process-wide and cannot be emptied, so the slots run in this order:
// empty state first, refusals next, then the one successful initialisation.
class TestQVConfiguration : public QObject {
    Q_OBJECT

private:
    // Sets the two fields that initialisation insists on, key and company id, and the app
    // identifier. Version and base URL stay at their defaults, which later slots check.
    static std::shared_ptr<QVConfiguration> complete()
    {
        return QVConfiguration::configurationWithBlock([](QVMutableConfiguration &c) {
            c.setApiCompanyId(QStringLiteral("company"));
            c.setApiKey(QStringLiteral("secret-key-123"));
            c.setApiAppIdentifier(QStringLiteral("selfservice"));
        });
    }

    static QString reasonOf(const std::function<void()> &f)
    {
        try {
            f();
        } catch (const platform::Exception &e) {
            return e.name() + QLatin1Char('|') + e.reason();
        }
        return QString();
    }

private slots:
    void initEmptyDefaults()
    {
        // The main bundle's info is shared by the whole process, so it is emptied first; the name
        // and identifier are then absent rather than empty.
        platform::Bundle::main().setInfo({});
        auto c = QVConfiguration::initEmpty();
        QVERIFY(!c->appName());
        QVERIFY(!c->bundleId());
        QCOMPARE(c->baseUrl(), QVText(QVDefaultApiUrl));
        QCOMPARE(c->apiVersion(), QVText(QStringLiteral("3")));
        QVERIFY(!c->apiCompanyId());
        QVERIFY(!c->apiKey());
        QVERIFY(!c->apiAppIdentifier());
        QVERIFY(!c->isDebugEnabled());
        QVERIFY(c->enableDebug() == nullptr);
        QCOMPARE(QVDefaultApiVersion, QStringLiteral("3"));
        QCOMPARE(QVDefaultApiUrl, QString::fromUtf8(buildsettings::defaultApiUrl));
        QVERIFY(QVDefaultApiUrl.endsWith(QLatin1Char('/')));

        platform::Bundle::main().setInfo(QJsonObject{{QStringLiteral("CFBundleName"), QStringLiteral("Quorvane")},
                                                     {QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.example.x")}});
        c = QVConfiguration::initEmpty();
        QCOMPARE(c->appName(), QVText(QStringLiteral("Quorvane")));
        QCOMPARE(c->bundleId(), QVText(QStringLiteral("com.example.x")));
        // Emptied again for the later slots: descriptionMasksTheKey expects "(null)" in place of
        // the app name.
        platform::Bundle::main().setInfo({});
    }

    void blockRunsOnceOnTheNewConfiguration()
    {
        int runs = 0;
        QVMutableConfiguration *seen = nullptr;
        auto c = QVConfiguration::initWithBlock([&](QVMutableConfiguration &m) {
            ++runs;
            seen = &m;
            m.setBaseUrl(QStringLiteral("http://127.0.0.1:1/api/"));
        });
        QCOMPARE(runs, 1);
        // The block works on the very object that is returned, so a pointer seen inside it stays
        // valid as long as c lives.
        QCOMPARE(seen, static_cast<QVMutableConfiguration *>(c.get()));
        QCOMPARE(c->baseUrl(), QVText(QStringLiteral("http://127.0.0.1:1/api/")));
        QCOMPARE(c->apiVersion(), QVText(QStringLiteral("3"))); // defaults kept
    }

    void settersCopyTheirText()
    {
        QString key = QStringLiteral("abc");
        auto c = QVConfiguration::initEmpty();
        c->setApiKey(key);
        // The caller's string ends as "zbcdef"; both an append and a write in place are tried, and
        // neither may reach the stored "abc".
        key.append(QStringLiteral("def"));
        key[0] = QLatin1Char('z');
        QCOMPARE(c->apiKey(), QVText(QStringLiteral("abc")));
    }

    void descriptionMasksTheKey()
    {
        auto c = complete();
        const QString d = c->description();
        QVERIFY(!d.contains(QStringLiteral("secret-key-123")));
        QVERIFY(d.contains(QStringLiteral("apiKey: ") + QVSecretMask));
        QVERIFY(d.startsWith(QStringLiteral("<QVConfiguration: 0x")));
        QVERIFY(d.contains(QStringLiteral(", app: (null) (selfservice), baseUrl: ") + QVDefaultApiUrl +
                           QStringLiteral(", companyId: company, ")));
        QVERIFY(d.endsWith(QStringLiteral(", apiVersion: 3>")));
    }

    void gettersAnswerNothingBeforeInitialisation()
    {
        // Holds until a slot installs a configuration, so this one has to stay ahead of
        // initialisationKeepsTheVeryObject. With nothing installed the getters give absent values,
        // and the debug flag reads as off.
        QVERIFY(!QVFoundation::currentConfiguration());
        QVERIFY(!QVFoundation::getBaseUrl());
        QVERIFY(!QVFoundation::getApiCompanyId());
        QVERIFY(!QVFoundation::getApiKey());
        QVERIFY(!QVFoundation::getApiProductIdentifier());
        QVERIFY(!QVFoundation::getApiVersion());
        QVERIFY(!QVFoundation::getAppName());
        QVERIFY(!QVFoundation::getBundleId());
        QVERIFY(!QVFoundation::isDebugEnabled());
    }

    void incompleteConfigurationIsRefused_data()
    {
        QTest::addColumn<QVText>("companyId");
        QTest::addColumn<QVText>("apiKey");
        QTest::addColumn<bool>("missing");
        QTest::newRow("no configuration") << QVText() << QVText() << true;
        QTest::newRow("key but no account") << QVText() << QVText(QStringLiteral("k")) << false;
        // QVText() is absent and QVText(QString()) is present but empty; both must be refused, so
        // testing for presence alone would not do.
        QTest::newRow("key but empty account") << QVText(QString()) << QVText(QStringLiteral("k")) << false;
        QTest::newRow("account but no key") << QVText(QStringLiteral("c")) << QVText() << false;
        QTest::newRow("account but empty key") << QVText(QStringLiteral("c")) << QVText(QString()) << false;
    }

    void incompleteConfigurationIsRefused()
    {
        QFETCH(QVText, companyId);
        QFETCH(QVText, apiKey);
        QFETCH(bool, missing);
        // Stays null for the row marked missing, which gets the same message as an incomplete
        // configuration.
        std::shared_ptr<QVConfiguration> c;
        if (!missing) {
            c = QVConfiguration::initEmpty();
            c->setApiCompanyId(companyId);
            c->setApiKey(apiKey);
        }
        QCOMPARE(reasonOf([&] { QVFoundation::initializeWithConfiguration(c); }),
                 QStringLiteral("NSInternalInconsistencyException|You must set your configuration's `apiKey` and "
                                "`apiCompanyId` before calling +[QVFoundation initializeWithConfiguration:]!"));
        // A refused attempt must leave the holder empty, or the next slot's initialisation would
        // be turned down as a second one.
        QVERIFY(!QVFoundation::currentConfiguration());
    }

    void initialisationKeepsTheVeryObject()
    {
        auto c = complete();
        QVFoundation::initializeWithConfiguration(c);
        QCOMPARE(QVFoundation::currentConfiguration().get(), c.get());
        QCOMPARE(QVFoundation::getApiCompanyId(), QVText(QStringLiteral("company")));
        QCOMPARE(QVFoundation::getApiKey(), QVText(QStringLiteral("secret-key-123")));
        QCOMPARE(QVFoundation::getApiProductIdentifier(), QVText(QStringLiteral("selfservice")));
        QCOMPARE(QVFoundation::getApiVersion(), QVText(QStringLiteral("3")));
        QCOMPARE(QVFoundation::getBaseUrl(), QVText(QVDefaultApiUrl));
        // Still mutable after it was handed over.
        c->setIsDebugEnabled(true);
        // The change was made through c, so the getter reads the held object at the time of the
        // call.
        QVERIFY(QVFoundation::isDebugEnabled());
    }

    void secondInitialisationIsRefused()
    {
        // Relies on the slot before it having installed a configuration; run alone, it stops at
        // the next line.
        auto first = QVFoundation::currentConfiguration();
        QVERIFY(first);
        // The second configuration is complete, so the refusal can come from nothing but the
        // filled holder.
        QCOMPARE(reasonOf([] { QVFoundation::initializeWithConfiguration(complete()); }),
                 QStringLiteral("NSInternalInconsistencyException|QVFoundation is already initialized."));
        QCOMPARE(QVFoundation::currentConfiguration().get(), first.get());
    }
};

QTEST_GUILESS_MAIN(TestQVConfiguration)
#include "tst_qvconfiguration.moc"
