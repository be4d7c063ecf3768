/*
 * Checks what the bundle reports about itself, how resources and texts are looked up, how an
 * exception carries its parts, and how log lines are captured. Text and language lookups take no
 * locale argument: they follow the process-wide default of QLocale, so the tests set that default
 * first and turn it back to the C locale at their end.
 */
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"

#include <QtTest>

class TestBundle : public QObject {
    Q_OBJECT
private slots:
    void info()
    {
        const platform::Bundle &b = platform::Bundle::main();
        QCOMPARE(b.bundleIdentifier(), QStringLiteral("com.quorvane.tests.bundle"));
        QCOMPARE(b.infoValue(QStringLiteral("CFBundleName")).toString(), QStringLiteral("Bundle Tests"));
        // An absent key gives an undefined value, which a caller can tell from an empty text.
        QVERIFY(b.infoValue(QStringLiteral("NoSuchKey")).isUndefined());
        QCOMPARE(b.shortVersionString(), QStringLiteral("1.2"));
        QCOMPARE(b.buildVersion(), QStringLiteral("42"));
        QCOMPARE(b.executableName(), QCoreApplication::applicationName()); // no CFBundleExecutable
    }

    void resources()
    {
        const platform::Bundle &b = platform::Bundle::main();
        QCOMPARE(b.pathForResource(QStringLiteral("loader"), QStringLiteral("svg")), QStringLiteral(":/bundle/Resources/loader.svg"));
        // A resource that does not exist gives an empty path instead of a path that fails later on
        // opening.
        QVERIFY(b.pathForResource(QStringLiteral("missing"), QStringLiteral("svg")).isEmpty());
    }

    void localizedStrings_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("en") << "en_GB" << "title" << "Sign in";
        QTest::newRow("nl") << "nl_NL" << "title" << "Aanmelden";
        QTest::newRow("nl, non-ASCII") << "nl_BE" << "ok" << QStringLiteral("Oké");
        // The fallback works key by key: nl_NL has its own "title", yet takes this one text from
        // English.
        QTest::newRow("nl falls back to en") << "nl_NL" << "only.english" << "Only in English";
        QTest::newRow("unknown language uses en") << "fr_FR" << "title" << "Sign in";
        // Neither language has this key, so the key itself comes back and the gap shows on screen.
        QTest::newRow("missing key shows the key") << "nl_NL" << "error.enter.password" << "error.enter.password";
        QTest::newRow("C locale") << "C" << "title" << "Sign in";
    }

    void localizedStrings()
    {
        QFETCH(QString, locale);
        QFETCH(QString, key);
        QFETCH(QString, text);
        QLocale::setDefault(QLocale(locale));
        QCOMPARE(platform::localized(key), text);
        QLocale::setDefault(QLocale::c());
    }

    void locale()
    {
        QLocale::setDefault(QLocale(QStringLiteral("nl_NL")));
        QCOMPARE(platform::Locale::currentLanguageCode(), QStringLiteral("nl"));
        // One entry per language, without the script forms Qt adds.
        QCOMPARE(platform::Locale::preferredLanguages(), QStringList{QStringLiteral("nl-NL")});
        // The C locale names no language, so English stands in for it, both as the code and as the
        // first preferred language.
        QLocale::setDefault(QLocale::c());
        QCOMPARE(platform::Locale::currentLanguageCode(), QStringLiteral("en"));
        QCOMPARE(platform::Locale::preferredLanguages().first(), QStringLiteral("en"));
        QVERIFY(!platform::Locale::operatingSystemVersionString().isEmpty());
    }

    void exceptionCarriesNameAndReason()
    {
        try {
            throw platform::Exception(QStringLiteral("NSInvalidArgumentException"), QStringLiteral("bad ü"));
        } catch (const std::exception &e) {
            // A cast to a reference throws std::bad_cast when the object has another type, so a
            // sliced or foreign exception fails the test here.
            const auto &pe = dynamic_cast<const platform::Exception &>(e);
            QCOMPARE(pe.name(), QStringLiteral("NSInvalidArgumentException"));
            QCOMPARE(pe.reason(), QStringLiteral("bad ü"));
            QCOMPARE(QString::fromStdString(e.what()), QStringLiteral("NSInvalidArgumentException: bad ü"));
        }
    }

    void logCaptureSeesEveryThread()
    {
        platform::LogCapture capture;
        platform::log(QStringLiteral("one"));
        std::thread t([] { platform::log(QStringLiteral("two")); });
        // Joining before the lines are read makes the order certain: "one", then "two".
        t.join();
        QCOMPARE(capture.lines(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
        {
            platform::LogCapture inner;
            platform::log(QStringLiteral("three"));
            QCOMPARE(inner.lines(), QStringList{QStringLiteral("three")});
        }
        platform::log(QStringLiteral("four"));
        QCOMPARE(capture.count(QStringLiteral("four")), 1);
        // These are "two" and "three": the inner capture saw only its own line and did not keep it
        // from the outer one.
        QCOMPARE(capture.linesStartingWith(QStringLiteral("t")).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestBundle)
#include "tst_bundle.moc"
