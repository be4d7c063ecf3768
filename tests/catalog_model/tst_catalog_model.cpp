// The catalog list's model with no widget host: lists built from replies (also on another thread and
// handed over whole), their order, the installed match, the row source, the search and the poll decision.

#include "Controllers/QVCatalogList.h"
#include "platform/foundation/WorkerPool.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QtTest>
#include <algorithm>
#include <thread>

namespace {

// The name sits under "media" while the bundle and the busy flag sit at the top. An Undefined
// bundle or name leaves its key out.
QJsonObject appItem(const QJsonValue &bundle, const QJsonValue &name, bool busy = false)
{
    QJsonObject media{{"id", 1}};
    if (!name.isUndefined())
        media.insert("name", name);
    QJsonObject item{{"isBusy", busy}, {"media", media}};
    if (!bundle.isUndefined())
        item.insert("bundle", bundle);
    return item;
}

// Profiles are flat, with the name at the top and the flags called "busy" and "installed".
QJsonObject profileItem(const QString &name, bool busy, bool installed)
{
    return {{"id", 7}, {"name", name}, {"busy", busy}, {"installed", installed}};
}

// Documents carry the name under "media", as applications do, but bring their own installed flag.
// Applications have none and get that state from the match with the installed bundles.
QJsonObject documentItem(const QString &name, bool busy, bool installed)
{
    return {{"id", 9}, {"isBusy", busy}, {"isInstalled", installed}, {"media", QJsonObject{{"name", name}}}};
}

// Starts from the fields of an empty dictionary, so the rest keeps its default values. The
// identifier is a JSON value so that a missing or null one can be passed.
QVApp::Fields installed(const QJsonValue &identifier, const QString &path)
{
    QVApp::Fields fields = QVApp::fieldsWithDictionary(QVariantMap());
    fields.bundleIdentifier = identifier;
    fields.applicationFilePath = path;
    return fields;
}

// Reads through rowCount and itemAt as a table would, so the result follows the selected segment,
// or the search results while a search is active.
QStringList rows(const QVCatalogList &list)
{
    QStringList names;
    for (int row = 0; row < list.rowCount(); ++row)
        names.append(QVCatalogItemName(*list.itemAt(row)));
    return names;
}

QList<qint64> statuses(const QVCatalogList &list)
{
    QList<qint64> out;
    for (int row = 0; row < list.rowCount(); ++row)
        out.append(std::visit([](const auto &record) { return record->status(); }, *list.itemAt(row)));
    return out;
}

// A list of the segment built from the reply and adopted; the busy count.
int load(QVCatalogList &list, int segment, const QJsonArray &reply)
{
    // build needs no list object, and the segment is passed in separately: loading a segment does
    // not select it.
    std::optional<QVCatalogList::Fetched> fetched = QVCatalogList::build(segment, reply);
    // QVERIFY can only be used in functions that return nothing, so a reply that gives no list
    // ends the process here.
    if (!fetched)
        qFatal("no list built");
    return list.adopt(std::move(*fetched));
}

} // namespace

// Makes the type known to Qt's meta-type system, so it can be a test data column.
Q_DECLARE_METATYPE(QList<QVApp::Fields>)

class TestCatalogModel : public QObject {
    Q_OBJECT

private slots:
    void describesSegments_data()
    {
        QTest::addColumn<qint64>("segment");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("emptyImage");
        QTest::addColumn<QString>("emptyText");
        QTest::newRow("applications") << qint64(0) << "title.apps" << "apps" << "apps.empty.info";
        QTest::newRow("profiles") << qint64(1) << "title.settings" << "profiles" << "profiles.empty.info";
        QTest::newRow("documents") << qint64(2) << "title.files" << "documents" << "documents.empty.info";
        // Wallpapers have a title but no list, so describe and hasList give different answers for
        // segment 3.
        QTest::newRow("wallpapers") << qint64(3) << "title.wallpapers" << QString() << QString();
        QTest::newRow("past the last") << qint64(4) << QString() << QString() << QString();
        QTest::newRow("negative") << qint64(-1) << QString() << QString() << QString();
    }

    void describesSegments()
    {
        QFETCH(qint64, segment);
        QFETCH(QString, title);
        QFETCH(QString, emptyImage);
        QFETCH(QString, emptyText);
        const QVCatalogList::Description *description = QVCatalogList::describe(segment);
        QCOMPARE(description != nullptr, !title.isEmpty());
        QCOMPARE(QVCatalogList::hasList(segment), !emptyImage.isEmpty());
        // The remaining checks read through the pointer, which is null for 4 and -1.
        if (!description)
            return;
        QCOMPARE(QString::fromLatin1(description->titleKey), title);
        QCOMPARE(QString::fromLatin1(description->emptyImage), emptyImage);
        QCOMPARE(QString::fromLatin1(description->emptyTextKey), emptyText);
    }

    void buildsLists_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<QJsonArray>("reply");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<qint64>>("statuses");
        QTest::addColumn<int>("busy");
        const QString own = QVCatalogList::ownBundleIdentifier;
        // Case is folded before comparing. "APPLE" and "apple" are then equal and keep the
        // server's order, a1 before a2. The Kelvin sign U+212A folds to "k", so it ties with
        // "kelvin" in the same way. "É" folds to U+00E9, which comes after "z", so "Émile" is
        // last.
        QTest::newRow("applications by name, case-insensitive, equal names in server order")
            << 0
            << QJsonArray{appItem("b", "beta"), appItem("z", "Zebra"), appItem("a1", "APPLE"), appItem("a2", "apple"),
                          appItem("e", QString::fromUtf8("\u00C9mile")), appItem("k", QString::fromUtf8("\u212Aelvin")),
                          appItem("k2", "kelvin")}
            << QStringList{"APPLE", "apple", "beta", QString::fromUtf8("\u212Aelvin"), "kelvin", "Zebra",
                           QString::fromUtf8("\u00C9mile")}
            << QList<qint64>{3, 3, 3, 3, 3, 3, 3} << 0;
        // The own application is marked busy, yet the count is 0: it is dropped before anything is
        // counted. Its upper-case variant stays because identifiers are compared exactly.
        QTest::newRow("own application left out, its case variant kept, non-objects passed over")
            << 0 << QJsonArray{appItem(own, "Quorvane", true), appItem(own.toUpper(), "Upper"), 42, "text", QJsonValue()}
            << QStringList{"Upper"} << QList<qint64>{3} << 0;
        // The item with neither bundle nor name is kept and listed as "unknown", which sorts
        // before "Xylo".
        QTest::newRow("busy applications counted, marked by the match")
            << 0 << QJsonArray{appItem("x", "Xylo", true), appItem(QJsonValue(), QJsonValue()), appItem("y", "Yak")}
            << QStringList{"unknown", "Xylo", "Yak"} << QList<qint64>{3, 4, 3} << 1;
        // Busy wins over installed here: "Wi-Fi" is both and gets status 4. "Filter" is only
        // installed and gets 2, "Dock" is neither and gets 3.
        QTest::newRow("profiles in server order, busy ones installing")
            << 1 << QJsonArray{profileItem("Wi-Fi", true, true), profileItem("Filter", false, true), profileItem("Dock", false, false)}
            << QStringList{"Wi-Fi", "Filter", "Dock"} << QList<qint64>{4, 2, 3} << 1;
        // "Map" is busy and installed, so it shows 4 and counts as busy, which with "Guide" makes
        // 2.
        QTest::newRow("documents in server order, busy ones installing")
            << 2 << QJsonArray{documentItem("Plan", false, false), documentItem("Guide", true, false), documentItem("Map", true, true)}
            << QStringList{"Plan", "Guide", "Map"} << QList<qint64>{3, 4, 4} << 2;
        // An empty array is a valid list without rows, unlike the replies that refusesWhatIsNoList
        // turns away.
        QTest::newRow("empty reply") << 1 << QJsonArray() << QStringList() << QList<qint64>() << 0;
    }

    void buildsLists()
    {
        QFETCH(int, segment);
        QFETCH(QJsonArray, reply);
        QFETCH(QStringList, names);
        QFETCH(QList<qint64>, statuses);
        QFETCH(int, busy);
        QVCatalogList list;
        list.setSelectedSegment(segment);
        QCOMPARE(load(list, segment, reply), busy);
        QCOMPARE(rows(list), names);
        // The leading :: is needed because the fetched column of the same name hides the function.
        QCOMPARE(::statuses(list), statuses);
        QCOMPARE(list.count(segment), names.size());
        // Polling goes on only while something is busy, so a count of 0 ends it.
        QCOMPARE(list.pollsAgain(busy), busy > 0);
    }

    void refusesWhatIsNoList_data()
    {
        QTest::addColumn<int>("segment");
        QTest::addColumn<QJsonValue>("reply");
        QTest::newRow("object") << 0 << QJsonValue(QJsonObject{{"error", "x"}});
        QTest::newRow("undefined") << 1 << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("null") << 2 << QJsonValue(QJsonValue::Null);
        // The array itself is well formed; it is refused because segment 3 has no list to put it
        // in.
        QTest::newRow("a list for wallpapers") << 3 << QJsonValue(QJsonArray{profileItem("x", false, false)});
        QTest::newRow("a list for no segment") << 9 << QJsonValue(QJsonArray{profileItem("x", false, false)});
    }

    void refusesWhatIsNoList()
    {
        QFETCH(int, segment);
        QFETCH(QJsonValue, reply);
        QVERIFY(!QVCatalogList::build(segment, reply));
    }

    void matchesInstalled_data()
    {
        QTest::addColumn<QList<QVApp::Fields>>("installed");
        QTest::addColumn<QList<qint64>>("statuses"); // Atlas (busy), Paint, Loose (no identifier)
        QTest::addColumn<QStringList>("paths");
        // The default path is made from the name, not from the identifier: the folder, then
        // "Atlas", then ".app".
        const QString atlasDefault = QStringLiteral("/Applications/Atlas.app");
        QTest::newRow("nothing installed") << QList<QVApp::Fields>() << QList<qint64>{4, 3, 3}
                                           << QStringList{atlasDefault, "/Applications/Paint.app", "/Applications/Loose.app"};
        // For applications installed wins over busy, the reverse of profiles and documents:
        // "Atlas" is both and gets 2. Two scanned bundles share its identifier, and the path of
        // the last one is kept.
        QTest::newRow("busy and installed shows installed; the later bundle's path stands")
            << QList<QVApp::Fields>{installed("com.example.atlas", "/A/Atlas.app/"), installed("com.example.atlas", "/B/Atlas.app/")}
            << QList<qint64>{2, 3, 3} << QStringList{"/B/Atlas.app/", "/Applications/Paint.app", "/Applications/Loose.app"};
        // "com.example.Paint" does not match "com.example.paint". "Loose" has no identifier, and
        // neither do two of the scanned bundles, but two absent identifiers must not count as a
        // match.
        QTest::newRow("identifiers compare case-sensitively; none matches none")
            << QList<QVApp::Fields>{installed("com.example.Paint", "/P.app/"), installed(QJsonValue(), "/N.app/"),
                                    installed(QJsonValue::Null, "/Null.app/")}
            << QList<qint64>{4, 3, 3} << QStringList{atlasDefault, "/Applications/Paint.app", "/Applications/Loose.app"};
    }

    void matchesInstalled()
    {
        QFETCH(QList<QVApp::Fields>, installed);
        QFETCH(QList<qint64>, statuses);
        QFETCH(QStringList, paths);
        // Fixes the folder the default paths start with. The variable is needed until the records
        // are built, and is removed afterwards so that later tests do not see it.
        qputenv("QV_APPLICATIONS_DIR", "/Applications");
        QVCatalogList list;
        // The scan is handed over before the list is loaded, so adopting the reply has to do the
        // match by itself.
        list.setInstalled(installed);
        QCOMPARE(list.installedApps().size(), installed.size());
        const int busy = load(list, 0, QJsonArray{appItem("com.example.paint", "Paint"), appItem("com.example.atlas", "Atlas", true),
                                                  appItem(QJsonValue(), "Loose")});
        qunsetenv("QV_APPLICATIONS_DIR");
        QCOMPARE(busy, 1); // installed or not, a busy application still counts
        QCOMPARE(rows(list), (QStringList{"Atlas", "Loose", "Paint"}));
        QStringList shownPaths;
        for (const auto &app : list.apps())
            shownPaths.append(app->applicationFilePath().toString());
        // The columns are in the order Atlas, Paint, Loose, but the list is sorted to Atlas,
        // Loose, Paint, hence the indexes 0, 2, 1.
        QCOMPARE(::statuses(list), (QList<qint64>{statuses.at(0), statuses.at(2), statuses.at(1)}));
        QCOMPARE(shownPaths, (QStringList{paths.at(0), paths.at(2), paths.at(1)}));
        // The match over the list as it stands gives the same.
        QCOMPARE(list.matchInstalled(), 1);
        QCOMPARE(::statuses(list), (QList<qint64>{statuses.at(0), statuses.at(2), statuses.at(1)}));
    }

    void searches_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("matches");
        // The text may stand anywhere in the name: at the start of "ABC Reader", inside "Crab Lab"
        // and "tablet". The matches keep the order of the list.
        QTest::newRow("any case") << "ab" << QStringList{"ABC Reader", "Crab Lab", "tablet"};
        // Read as a wildcard or a regular expression, "a*" would match other names too.
        QTest::newRow("pattern characters are text") << "a*" << QStringList{"a*b"};
        QTest::newRow("accents are not folded") << "cafe" << QStringList{"Cafe Menu"};
        QTest::newRow("ASCII text finds the Kelvin sign") << "kelvin" << QStringList{QString::fromUtf8("\u212Aelvin Scale")};
        // The sign folds to "k", so it finds both names that contain a k in either form.
        QTest::newRow("the Kelvin sign typed") << QString::fromUtf8("\u212A")
                                               << QStringList{QString::fromUtf8("\u212Aelvin Scale"), "Kiln"};
        QTest::newRow("no match") << "zz" << QStringList();
        // "a*b" and "ABC Reader" are neighbours in the sorted list.
        QTest::newRow("not found across two names") << "bab" << QStringList();
        // "tablet" sorts last, and the match ends at its last letter, so this covers the very end
        // of the searched text.
        QTest::newRow("the last name") << "let" << QStringList{"tablet"};
    }

    void searches()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, matches);
        QJsonArray reply;
        // Given out of order, so the expected matches also show that the search runs over the
        // sorted list.
        for (const char *name : {"tablet", "Crab Lab", "ABC Reader", "a*b", "Caf\u00E9 Menu", "Cafe Menu", "\u212Aelvin Scale", "Kiln"})
            reply.append(appItem(QString::fromUtf8(name), QString::fromUtf8(name)));
        QVCatalogList list;
        load(list, 0, reply);
        list.filter(typed);
        QVERIFY(list.searchActive());
        QCOMPARE(rows(list), matches);
        for (const auto &item : list.searchResults())
            QVERIFY(list.apps().contains(std::get<std::shared_ptr<QVApp>>(item))); // the list's own records
        // A new list during the search: the same text filters it once filter runs again.
        load(list, 0, QJsonArray{appItem("n", "Crab Cake"), appItem("m", "Kiln Two")});
        // With "ab" typed, for example, "Crab Cake" remains, and none of the former results may.
        list.filter(typed);
        for (const QString &name : rows(list))
            QVERIFY(name == "Crab Cake" || name == "Kiln Two");
        // The empty text ends the search.
        list.filter(QString());
        QVERIFY(!list.searchActive());
        QCOMPARE(list.rowCount(), 2);
    }

    void rowSource()
    {
        QVCatalogList list;
        load(list, 0, QJsonArray{appItem("a", "Atlas"), appItem("b", "Bee")});
        load(list, 1, QJsonArray{profileItem("Wi-Fi", false, false)});
        // No segment has been selected yet: a new list starts with the applications.
        QCOMPARE(rows(list), (QStringList{"Atlas", "Bee"}));
        list.setSelectedSegment(1);
        QCOMPARE(rows(list), QStringList{"Wi-Fi"});
        // There is one profile, so only row 0 exists; rows past either end give an empty item, not
        // a crash.
        QVERIFY(!list.itemAt(1));
        QVERIFY(!list.itemAt(-1));
        // A search of the profiles: row 0 is the first match; a segment without a list keeps the results.
        list.filter("fi");
        QCOMPARE(rows(list), QStringList{"Wi-Fi"});
        list.setSelectedSegment(3);
        // Segment 3 has nothing to search, so filter leaves the match found among the profiles.
        list.filter("x");
        QCOMPARE(rows(list), QStringList{"Wi-Fi"});
        // With the search off the rows come from the selected segment again, and that one has no
        // list.
        list.setSearchActive(false);
        QCOMPARE(list.rowCount(), 0);
        list.setSelectedSegment(5);
        QCOMPARE(list.rowCount(), 0);
        // Emptying the lists (account reset) leaves the search results.
        list.setSelectedSegment(0);
        list.setSearchActive(true);
        list.emptyLists();
        QCOMPARE(list.count(0) + list.count(1) + list.count(2), 0);
        // The single row comes from the search results, which are kept apart from the lists just
        // emptied.
        QCOMPARE(list.rowCount(), 1);
    }

    void closedListPollsNoMore()
    {
        QVCatalogList list;
        const int busy = load(list, 1, QJsonArray{profileItem("Wi-Fi", true, false)});
        QVERIFY(list.pollsAgain(busy));
        // Results and a scan are put in first, so that the checks after close() show them being
        // dropped.
        list.filter("wi");
        list.setInstalled({installed("x", "/X.app/")});
        list.close();
        QVERIFY(!list.isOpen());
        QVERIFY(!list.pollsAgain(busy));
        QCOMPARE(list.count(1), 0);
        QVERIFY(list.searchResults().isEmpty());
        QVERIFY(list.installed().isEmpty());
        // A completion that arrives after the close still builds its list, but polls no more.
        QVERIFY(!list.pollsAgain(load(list, 1, QJsonArray{profileItem("Wi-Fi", true, false)})));
        list.open();
        // Opening again is enough to allow polling; no new reply is needed.
        QVERIFY(list.pollsAgain(1));
    }

    // Built on another thread and handed over whole; the receiver reads and changes the records alone.
    void builtOnAnotherThread()
    {
        QJsonArray reply;
        // The names run backwards, from "App 1999" for index 0 to "App 0000" for the last, so the
        // builder has to sort. The zeros in front make text order the same as number order.
        for (int i = 0; i < 2000; ++i)
            reply.append(appItem(QStringLiteral("com.example.%1").arg(i), QStringLiteral("App %1").arg(1999 - i, 4, 10, QLatin1Char('0')), i % 7 == 0));
        std::optional<QVCatalogList::Fetched> fetched;
        std::thread builder([&] { fetched = QVCatalogList::build(0, reply); });
        // The thread writes to fetched, so it must not be read before the join.
        builder.join();
        QVERIFY(fetched);
        QVCatalogList list;
        QList<QVApp::Fields> scan;
        for (int i = 0; i < 2000; i += 5)
            scan.append(installed(QStringLiteral("com.example.%1").arg(i), QStringLiteral("/Apps/%1.app/").arg(i)));
        list.setInstalled(scan);
        // Multiples of 7 from 0 to 1999: 1999 / 7 gives 285, plus one for 0 itself, makes 286.
        // Those that are installed as well still count.
        QCOMPARE(list.adopt(std::move(*fetched)), 286);
        QCOMPARE(list.count(0), 2000);
        QCOMPARE(list.apps().first()->bundleName().toString(), QStringLiteral("App 0000"));
        int installedCount = 0;
        for (const auto &app : list.apps())
            installedCount += app->status() == QVCatalogStatusInstalled ? 1 : 0;
        // Every fifth of 2000 applications is in the scan.
        QCOMPARE(installedCount, 400);
        list.filter("app 01");
        // Only "App 0100" to "App 0199" contain the text.
        QCOMPARE(list.rowCount(), 100);
    }

    // A large reply is built in parts side by side: the same list as one pass makes, with the own
    // application and the non-objects left out at the parts' edges, equal names in server order, and the
    // busy ones counted; also when the worker pool takes no work.
    void largeReplyBuiltInParts_data()
    {
        QTest::addColumn<bool>("poolStopped");
        QTest::newRow("pool running") << false;
        QTest::newRow("pool stopped") << true;
    }

    void largeReplyBuiltInParts()
    {
        QFETCH(bool, poolStopped);
        constexpr int kCount = 4003; // four parts, edges at 1000, 2001 and 3002
        // 999 and 1000 are the last item of the first part and the first of the second, 2001 is
        // the first of the third, and 0 is the start of the whole reply.
        const QSet<int> own{0, 999, 1000, 2001};
        // 2000 is the last item of the second part, 3002 the first of the fourth, and 4002 the end
        // of the reply.
        const QSet<int> notObjects{2000, 3002, kCount - 1};
        QJsonArray reply;
        QList<int> kept; // server indexes, stably sorted by name below
        int busy = 0;
        for (int i = 0; i < kCount; ++i) {
            if (notObjects.contains(i)) {
                reply.append(i);
                continue;
            }
            const QString bundle = own.contains(i) ? QVCatalogList::ownBundleIdentifier : QStringLiteral("com.example.%1").arg(i);
            // 300 names, each in several parts, in two cases.
            const QString name = QStringLiteral("%1pp %2").arg(i % 2 ? 'A' : 'a').arg((i * 7) % 300, 3, 10, QLatin1Char('0'));
            reply.append(appItem(bundle, name, i % 11 == 0));
            // Items left out of the list must not add to the busy count either.
            if (!own.contains(i)) {
                kept.append(i);
                busy += i % 11 == 0 ? 1 : 0;
            }
        }
        // The letters are the same apart from case, so the number alone decides. The sort has to
        // be stable: 0 and 300 share a number, and the lower index must stay first.
        std::stable_sort(kept.begin(), kept.end(), [](int a, int b) { return (a * 7) % 300 < (b * 7) % 300; });

        // With the pool stopped, build has to finish the work without its help and give the same
        // list.
        if (poolStopped)
            QVERIFY(platform::WorkerPool::stop(std::chrono::seconds(5)));
        std::optional<QVCatalogList::Fetched> fetched = QVCatalogList::build(0, reply);
        // Restarted before the checks, since a failed one leaves the function and later tests
        // would find the pool stopped.
        if (poolStopped)
            platform::WorkerPool::restart();
        QVERIFY(fetched);
        QCOMPARE(fetched->busy, busy);
        // Compared before the rows are read, so the loop does not run past the end of a shorter
        // list. 4003 items less 4 own and 3 non-objects leave 3996.
        QCOMPARE(fetched->apps.size(), kept.size());
        for (qsizetype row = 0; row < kept.size(); ++row)
            QCOMPARE(fetched->apps.at(row)->bundleIdentifier().toString(), QStringLiteral("com.example.%1").arg(kept.at(row)));
    }
};

// The model uses no widgets, so a QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(TestCatalogModel)
#include "tst_catalog_model.moc"
