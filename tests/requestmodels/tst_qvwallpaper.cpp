/*
 * Checks how a wallpaper item is read from JSON and how its file name is put together from its
 * name and url. Values are compared as QJsonValue, so their JSON type counts and a missing key
 * shows as undefined. The file name cases are table rows, from which getFileName() builds one item
 * each.
 */
#include "Entities/Wallpaper/QVWallpaper.h"

#include <QJsonDocument>
#include <QtTest>

class TestQVWallpaper : public QObject {
    Q_OBJECT

private slots:
    void initWithDictionary()
    {
        // The extra key "other" shows that unknown members do no harm.
        const QJsonObject item{{QStringLiteral("id"), 12}, {QStringLiteral("name"), QStringLiteral("Beach")},
                               {QStringLiteral("url"), QStringLiteral("https://example.test/w/beach.jpg")},
                               {QStringLiteral("other"), true}};
        const auto wallpaper = QVWallpaper::initWithDictionary(item);
        QCOMPARE(wallpaper->identifier(), QJsonValue(12));
        QCOMPARE(wallpaper->name(), QJsonValue(QStringLiteral("Beach")));
        QCOMPARE(wallpaper->url(), QJsonValue(QStringLiteral("https://example.test/w/beach.jpg")));
        // The icon has no key of its own here: it gives the same value as the url.
        QCOMPARE(wallpaper->icon(), wallpaper->url());
        QCOMPARE(wallpaper->documentId(), 0);
        QCOMPARE(wallpaper->currentVersion(), QString(QLatin1String("")));
        // QString's comparison takes null and empty as equal, so only this line tells that the
        // version is empty but not null.
        QVERIFY(!wallpaper->currentVersion().isNull());
        QCOMPARE(wallpaper->installedVersion(), QString(QLatin1String("")));
        QVERIFY(!wallpaper->isBusy());
        QCOMPARE(wallpaper->status(), 0);

        // A string id stays a string; an element that is no object is an empty item.
        QCOMPARE(QVWallpaper::initWithDictionary(QJsonObject{{QStringLiteral("id"), QStringLiteral("7")}})->identifier(),
                 QJsonValue(QStringLiteral("7")));
        const auto empty = QVWallpaper::initWithDictionary(QJsonValue(3));
        QVERIFY(empty->identifier().isUndefined() && empty->name().isUndefined() && empty->url().isUndefined());
    }

    void getFileName_data()
    {
        // The inputs are QJsonValue rather than QString, so that a row can also hold a number or
        // an undefined value.
        QTest::addColumn<QJsonValue>("name");
        QTest::addColumn<QJsonValue>("url");
        QTest::addColumn<QString>("fileName");
        const QJsonValue beach(QStringLiteral("Beach"));
        QTest::newRow("plain") << beach << QJsonValue(QStringLiteral("https://example.test/w/beach.jpg")) << QStringLiteral("Beach.jpg");
        // The extension is all that follows the last dot of the last path part, here "jpg?v=3".
        QTest::newRow("query stays part of it") << beach << QJsonValue(QStringLiteral("https://example.test/w/beach.jpg?v=3"))
                                                << QStringLiteral("Beach.jpg?v=3");
        QTest::newRow("final slashes ignored") << beach << QJsonValue(QStringLiteral("https://example.test/w/beach.jpg//"))
                                               << QStringLiteral("Beach.jpg");
        // In ".jpg" the dot begins the name, so it counts as having no extension. The dot between
        // name and extension is still written, which gives "Beach.".
        QTest::newRow("a dot that starts the name") << beach << QJsonValue(QStringLiteral("https://example.test/w/.jpg"))
                                                    << QStringLiteral("Beach.");
        QTest::newRow("no extension") << beach << QJsonValue(QStringLiteral("https://example.test/w/beach")) << QStringLiteral("Beach.");
        QTest::newRow("not a URL") << beach << QJsonValue(QStringLiteral("not a url.jpg")) << QStringLiteral("Beach.");
        QTest::newRow("no url") << beach << QJsonValue(QJsonValue::Undefined) << QStringLiteral("Beach.");
        QTest::newRow("url that is no string") << beach << QJsonValue(5) << QStringLiteral("Beach.");
        // A missing name turns into the text "(null)", while the extension is still taken from the
        // url.
        QTest::newRow("no name") << QJsonValue(QJsonValue::Undefined) << QJsonValue(QStringLiteral("https://h/a.png"))
                                 << QStringLiteral("(null).png");
        // A name holding "%1" must come out unchanged; filling in the name and then the extension
        // with chained arg() calls would replace its markers.
        QTest::newRow("name with placeholder text") << QJsonValue(QStringLiteral("%1 %2"))
                                                    << QJsonValue(QStringLiteral("https://h/a.png")) << QStringLiteral("%1 %2.png");
    }
    void getFileName()
    {
        QFETCH(QJsonValue, name);
        QFETCH(QJsonValue, url);
        QFETCH(QString, fileName);
        QJsonObject item;
        // An undefined column stands for a key that the item lacks, so it is not inserted.
        if (!name.isUndefined())
            item.insert(QStringLiteral("name"), name);
        if (!url.isUndefined())
            item.insert(QStringLiteral("url"), url);
        QCOMPARE(QVWallpaper::initWithDictionary(item)->getFileName(), fileName);
    }
};

QTEST_GUILESS_MAIN(TestQVWallpaper)
#include "tst_qvwallpaper.moc"
