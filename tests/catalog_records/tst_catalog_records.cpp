/*
 * Checks how catalog items and installed bundles become QVApp, QVProfile and QVDocument records,
 * and what those records derive from their fields: icon names, paths and images, categories, file
 * names and links. Most tests are tables: a `_data` slot fills rows with JSON text, and its
 * namesake builds a record from a row and compares what it reads back. The conversion tests share
 * one route, where `compareFields` splits the checks of a row, fetches each field through a
 * by-name getter and compares both sides as JSON text. `initTestCase` has to run first, since it
 * creates the bundle folders on disk and sets QV_APPLICATIONS_DIR, which the `$APPS` mark in
 * conversion rows expands to.
 */
#include "PngFixture.h"
#include "Entities/App/QVApp.h"
#include "Entities/Document/QVDocument.h"
#include "Entities/Profile/QVProfile.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

// One JSON value written as JSON text ("undefined" for none), so that table rows stay readable.
QJsonValue json(const QByteArray &text)
{
    // JSON has no way to write an undefined value, so this bare word stands for it in the rows.
    if (text == "undefined")
        return QJsonValue(QJsonValue::Undefined);
    // A QJsonDocument holds an object or an array at its root, so a bare value is parsed as the
    // one element of an array: `5` becomes `[5]`.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]");
    // Text that does not parse gives a document that is no array; empty text gives `[]` with size
    // 0, and `1,2` gives size 2. All of these are mistakes in a row, so the run is aborted instead
    // of reporting a failed check.
    if (!document.isArray() || document.array().size() != 1)
        qFatal("bad JSON in a test row: %s", text.constData());
    return document.array().at(0);
}

// Parses a whole item. `{}` is accepted, since rows use it for a record with no keys; an array or
// malformed text aborts the run.
QJsonObject object(const QByteArray &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        qFatal("bad JSON object in a test row: %s", text.constData());
    return document.object();
}

// Text of a value for comparing: "undefined", or compact JSON (strings quoted, so "null" and "\"null\"" differ).
QByteArray show(const QJsonValue &value)
{
    // Has to be handled before the array below, because a QJsonArray stores an undefined value as
    // null and the two would then print alike.
    if (value.isUndefined())
        return "undefined";
    // The value is wrapped in an array to make it printable and the brackets are cut off again:
    // `["a"]` becomes `"a"`.
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
}

// Reads a property by the name used in a table row. Whatever the getter returns is turned into a
// QJsonValue, so a row can state text, numbers, booleans and undefined in one notation.
QJsonValue appField(const QVApp &app, const QString &field)
{
    // The lambdas refer to the `app` of this call, so the table is built anew per call and must
    // not be made static.
    const QHash<QString, std::function<QJsonValue()>> fields{
        {"bundleIdentifier", [&] { return app.bundleIdentifier(); }},
        {"appInternalId", [&] { return app.appInternalId(); }},
        {"bundleName", [&] { return app.bundleName(); }},
        {"bundleVersion", [&] { return app.bundleVersion(); }},
        {"bundleExecutable", [&] { return app.bundleExecutable(); }},
        {"minimumSystemVersion", [&] { return app.minimumSystemVersion(); }},
        {"applicationCategoryType", [&] { return app.applicationCategoryType(); }},
        {"applicationIconName", [&] { return app.applicationIconName(); }},
        {"applicationIconPath", [&] { return app.applicationIconPath(); }},
        {"applicationCopyright", [&] { return app.applicationCopyright(); }},
        {"applicationDescription", [&] { return app.applicationDescription(); }},
        {"applicationVersion", [&] { return app.applicationVersion(); }},
        {"applicationFilePath", [&] { return app.applicationFilePath(); }},
        {"isBusy", [&] { return QJsonValue(app.isBusy()); }},
        {"status", [&] { return QJsonValue(app.status()); }},
    };
    // Without this check a misspelt name would fetch an empty std::function, and calling that
    // throws an exception that does not say which field was meant.
    if (!fields.contains(field))
        qFatal("no such field %s", qPrintable(field));
    return fields.value(field)();
}

// Counterpart of `appField` for profiles; the id, busy flag and status are wrapped explicitly, the
// other getters convert by themselves. A new property needs an entry here before a row can check
// it.
QJsonValue profileField(const QVProfile &p, const QString &field)
{
    const QHash<QString, std::function<QJsonValue()>> fields{
        {"profileId", [&] { return QJsonValue(p.profileId()); }},
        {"profileIdentifier", [&] { return p.profileIdentifier(); }},
        {"profileName", [&] { return p.profileName(); }},
        {"profileDescription", [&] { return p.profileDescription(); }},
        {"profileCurrentVersion", [&] { return p.profileCurrentVersion(); }},
        {"profileInstalledVersion", [&] { return p.profileInstalledVersion(); }},
        {"profilePlatform", [&] { return p.profilePlatform(); }},
        {"isBusy", [&] { return QJsonValue(p.isBusy()); }},
        {"status", [&] { return QJsonValue(p.status()); }},
    };
    if (!fields.contains(field))
        qFatal("no such field %s", qPrintable(field));
    return fields.value(field)();
}

// Counterpart of `appField` for documents.
QJsonValue documentField(const QVDocument &d, const QString &field)
{
    // The icon is a URL object, not a JSON value. An empty URL is reported as undefined, so that
    // rows can write `icon=undefined` for a document without a usable icon.
    const QHash<QString, std::function<QJsonValue()>> fields{
        {"documentId", [&] { return QJsonValue(d.documentId()); }},
        {"documentIdentifier", [&] { return d.documentIdentifier(); }},
        {"documentBundleId", [&] { return d.documentBundleId(); }},
        {"documentName", [&] { return d.documentName(); }},
        {"documentDescription", [&] { return d.documentDescription(); }},
        {"documentAdamId", [&] { return d.documentAdamId(); }},
        {"documentCurrentVersion", [&] { return d.documentCurrentVersion(); }},
        {"documentInstalledVersion", [&] { return d.documentInstalledVersion(); }},
        {"documentPlatform", [&] { return d.documentPlatform(); }},
        {"documentUrl", [&] { return d.documentUrl(); }},
        {"icon", [&] { return d.icon().isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(d.icon().toString()); }},
        {"isBusy", [&] { return QJsonValue(d.isBusy()); }},
        {"isBook", [&] { return QJsonValue(d.isBook()); }},
        {"supportsiBooks", [&] { return QJsonValue(d.supportsiBooks()); }},
        {"status", [&] { return QJsonValue(d.status()); }},
    };
    if (!fields.contains(field))
        qFatal("no such field %s", qPrintable(field));
    return fields.value(field)();
}

// Table columns shared by the conversion tests: the item, then "field=json" checks separated by "|".
void addConversionColumns()
{
    // Qt Test wants the columns before the first row, and the rows must stream their values in
    // this order: item, then checks.
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<QByteArray>("checks");
}

// Runs the checks of one row against `get`, which maps a field name to a QJsonValue. QFAIL returns
// from this function only, not from the calling test slot, so the callers keep this call as their
// last statement. The first mismatch ends the row and later checks are not looked at.
template <typename Getter>
void compareFields(const QByteArray &checks, Getter get)
{
    // There is no escape for the separator, so an expected value must not contain `|`. Line breaks
    // and indentation inside the raw strings vanish through the trimming below.
    for (const QByteArray &check : checks.split('|')) {
        // The first `=` divides name and value, so the expected JSON may itself contain further
        // ones.
        const qsizetype eq = check.indexOf('=');
        const QString field = QString::fromLatin1(check.left(eq).trimmed());
        QByteArray expected = check.mid(eq + 1).trimmed();
        // Expanded before the text is parsed, because the mark stands inside a JSON string:
        // `"$APPS/Example.app"` becomes the full path of that bundle in the fixture folder.
        expected.replace("$APPS", qgetenv("QV_APPLICATIONS_DIR"));
        const QByteArray actual = show(get(field));
        // The expected text is parsed and printed again, so both sides have the same compact form
        // and spacing in a row, such as `[ 1 ]` against `[1]`, makes no difference.
        if (actual != show(json(expected)))
            QFAIL(qPrintable(QStringLiteral("%1: got %2, expected %3").arg(field, actual, expected)));
    }
}

// Creates a file together with its missing parent folders, or replaces its contents. The default
// single byte serves where just the presence of the file matters. If the folders cannot be made,
// the open fails and the run is aborted.
void writeFile(const QString &path, const QByteArray &contents = "x")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace

// Qt Test finds the private slots by name: `initTestCase` runs before the tests, and a slot ending
// in `_data` fills the table for the slot without that ending. The temporary folder is a member so
// that it outlives all tests; it is deleted together with this object.
class TestCatalogRecords : public QObject {
    Q_OBJECT

    QTemporaryDir m_apps;

private slots:
    void initTestCase();

    void catalogApp_data();
    void catalogApp();
    void installedApp_data();
    void installedApp();
    void category_data();
    void category();
    void iconName_data();
    void iconName();
    void iconPath_data();
    void iconPath();
    void iconImage_data();
    void iconImage();
    // Has no `_data` slot and therefore runs once, as does `recordsHandedOverWhole`.
    void iconImageOfAPipeDoesNotBlock();
    void profile_data();
    void profile();
    void document_data();
    void document();
    void needsToInstallLocally_data();
    void needsToInstallLocally();
    void fileName_data();
    void fileName();
    void bookLink_data();
    void bookLink();
    void recordsHandedOverWhole();
};

// The fixed Applications folder of the rules points at a fixture folder of bundles.
void TestCatalogRecords::initTestCase()
{
    // A failure here makes Qt Test skip the test slots, so none of them runs against a folder that
    // was not created.
    QVERIFY(m_apps.isValid());
    // Set ahead of the first QVApp call below. The environment holds bytes, hence the conversion
    // to the encoding of file names.
    qputenv("QV_APPLICATIONS_DIR", QFile::encodeName(m_apps.path()));
    const QString apps = m_apps.path();
    // Two icons, so that a test can tell the named one from the first one by name order.
    writeFile(apps + "/Example.app/Contents/Resources/AppIcon.icns");
    writeFile(apps + "/Example.app/Contents/Resources/Other.icns");
    // Written out of order on purpose for the fallback rows: `a.icns` has to win although `b.icns`
    // was created first. `Zz.ICNS` would come first in plain byte order, so it also shows that an
    // upper-case suffix does not count.
    writeFile(apps + "/Fallback.app/Contents/Resources/b.icns");
    writeFile(apps + "/Fallback.app/Contents/Resources/a.icns");
    writeFile(apps + "/Fallback.app/Contents/Resources/Zz.ICNS");
    writeFile(apps + "/Fallback.app/Contents/Resources/notes.txt");
    // Nothing here may count as an icon entry for the fallback: a different extension, an
    // upper-case suffix, and a hidden file that consists of the suffix alone.
    writeFile(apps + "/NoIcns.app/Contents/Resources/icon.png");
    writeFile(apps + "/NoIcns.app/Contents/Resources/Icon.ICNS");
    writeFile(apps + "/NoIcns.app/Contents/Resources/.icns");
    // The next two bundles have no usable Resources folder: in this one it is absent, in the other
    // a plain file takes its place.
    QDir().mkpath(apps + "/NoResources.app/Contents");
    writeFile(apps + "/ResourcesIsAFile.app/Contents/Resources");
    writeFile(apps + "/My App.app/Contents/Resources/Icon.icns");
    writeFile(apps + "/Caf\u00e9.app/Contents/Resources/Icon.icns");
    // Exists only in a subfolder, so a lookup directly in the Applications folder must not find
    // it.
    writeFile(apps + "/Tools/Nested.app/Contents/Resources/Icon.icns");
    // Shares its folder name with the top-level Example.app but holds a differently named icon, so
    // a result taken from the wrong bundle would be visible.
    writeFile(apps + "/Tools/Example.app/Contents/Resources/Own.icns");
    // Width and height differ and the colour is plain, so that the image test can recognise this
    // picture by size and pixel.
    writeFile(apps + "/Images.app/Contents/Resources/icon.png", qvtest::pngBytes(QSize(4, 3), Qt::red));
    writeFile(apps + "/Images.app/Contents/Resources/broken.png", "not an image");
    writeFile(apps + "/Images.app/Contents/Resources/empty.png", "");
    // The length is passed explicitly because the literal contains zero bytes; without it the
    // array would end after the four letters.
    writeFile(apps + "/Images.app/Contents/Resources/App.icns", QByteArray("icns\0\0\0\x08", 8));
    // A folder named like an image, for a path that exists but is no file.
    QDir().mkpath(apps + "/Images.app/Contents/Resources/folder.png");
    // If this image were null, the "placeholder" rows of the image test could not be told from a
    // failed load, since two null images compare equal.
    QVERIFY(!QVApp::placeholderImage().isNull()); // the program's bundle image is linked in
}

// A catalog item keeps some keys at the top level and the descriptive ones under `media`. A row
// lists just the fields it is about; the others go unchecked.
void TestCatalogRecords::catalogApp_data()
{
    addConversionColumns();
    // The two versions have different sources: `bundleVersion` comes from
    // CFBundleShortVersionString and `applicationVersion` from `media.version`. The numeric id 42
    // is read back as text, and the file path is composed from the name.
    QTest::newRow("full item")
        << QByteArray(R"({"bundle":"com.example.app","CFBundleShortVersionString":"1.2","LSMinimumSystemVersion":"12.0",
                         "LSApplicationCategoryType":"public.app-category.games","isBusy":false,"unknownKey":5,
                         "media":{"name":"Example","description":"An app","version":"1.2.3",
                                  "icon":"https://cdn.example.com/icon.png","id":42}})")
        << QByteArray(R"(bundleIdentifier="com.example.app" | bundleVersion="1.2" | minimumSystemVersion="12.0" |
                         applicationCategoryType="public.app-category.games" | bundleName="Example" |
                         applicationDescription="An app" | applicationVersion="1.2.3" |
                         applicationIconPath="https://cdn.example.com/icon.png" | appInternalId="42" |
                         bundleExecutable="unknown" | applicationIconName="" | applicationCopyright=undefined |
                         applicationFilePath="$APPS/Example.app" | isBusy=false | status=3)");
    // The busy flag does not influence the status, which is 3 here as in the idle item above.
    QTest::newRow("busy still starts available") << QByteArray(R"({"isBusy":true,"media":{"name":"A"}})")
                                                 << QByteArray("isBusy=true | status=3");
    // A number counts as busy unless it is zero; null counts as not busy.
    QTest::newRow("busy as a number") << QByteArray(R"({"isBusy":2})") << QByteArray("isBusy=true");
    QTest::newRow("busy zero") << QByteArray(R"({"isBusy":0})") << QByteArray("isBusy=false");
    QTest::newRow("busy null") << QByteArray(R"({"isBusy":null})") << QByteArray("isBusy=false");
    QTest::newRow("no media")
        << QByteArray(R"({"bundle":"b"})")
        << QByteArray(R"(bundleName="unknown" | applicationFilePath="$APPS/unknown.app" | applicationDescription=undefined |
                         applicationVersion=undefined | applicationIconPath=undefined | appInternalId=undefined)");
    // A `media` of the wrong kind is treated like a missing one.
    QTest::newRow("media not an object") << QByteArray(R"({"media":"Example"})")
                                         << QByteArray(R"(bundleName="unknown" | appInternalId=undefined)");
    // An empty name counts as missing; otherwise the path would end in `/.app`.
    QTest::newRow("empty name") << QByteArray(R"({"media":{"name":""}})")
                                << QByteArray(R"(bundleName="unknown" | applicationFilePath="$APPS/unknown.app")");
    QTest::newRow("null name") << QByteArray(R"({"media":{"name":null}})") << QByteArray(R"(bundleName="unknown")");
    // The path is a file name, not a URL, so the space is kept as it is.
    QTest::newRow("name with a space") << QByteArray(R"({"media":{"name":"My App"}})")
                                       << QByteArray(R"(applicationFilePath="$APPS/My App.app")");
    // The id is handed out as text whatever its JSON kind, so 4.5 becomes "4.5". Null is the
    // exception: it gives undefined, not the text "null".
    QTest::newRow("id as text") << QByteArray(R"({"media":{"id":"abc"}})") << QByteArray(R"(appInternalId="abc")");
    QTest::newRow("id as fraction") << QByteArray(R"({"media":{"id":4.5}})") << QByteArray(R"(appInternalId="4.5")");
    QTest::newRow("id null") << QByteArray(R"({"media":{"id":null}})") << QByteArray("appInternalId=undefined");
    // A key that is present with null stays null, while an absent key gives undefined. Callers can
    // tell the two apart, and `show` prints them differently.
    QTest::newRow("null description kept apart from text")
        << QByteArray(R"({"media":{"description":null,"version":null}})")
        << QByteArray("applicationDescription=null | applicationVersion=null");
    // Conversion does not force these fields to text, so a caller cannot rely on a string being
    // inside.
    QTest::newRow("text fields keep other kinds")
        << QByteArray(R"({"bundle":5,"CFBundleShortVersionString":[1]})") << QByteArray("bundleIdentifier=5 | bundleVersion=[1]");
}

void TestCatalogRecords::catalogApp()
{
    QFETCH(QByteArray, item);
    QFETCH(QByteArray, checks);
    const auto app = QVApp::initWithCustomDictionary(object(item));
    // The record is held by a shared pointer that lives until the slot ends, so the getter may
    // refer to it.
    compareFields(checks, [&](const QString &field) { return appField(*app, field); });
}

// These rows use the keys of a bundle's Info.plist, which lie side by side with no `media` level.
void TestCatalogRecords::installedApp_data()
{
    addConversionColumns();
    // CFBundleVersion "77" does not show up: `bundleVersion` comes from the short version string.
    // The icon name gains its suffix during conversion, but the icon path stays at
    // "app-placeholder", even though the fixture has a matching AppIcon.icns.
    QTest::newRow("full Info.plist")
        << QByteArray(R"({"CFBundleIdentifier":"com.example.app","CFBundleExecutable":"Example","CFBundleName":"Example",
                         "CFBundleShortVersionString":"2.0","LSMinimumSystemVersion":"11.0",
                         "LSApplicationCategoryType":"public.app-category.education",
                         "NSHumanReadableCopyright":"(c) Example","CFBundleIconFile":"AppIcon","CFBundleVersion":"77"})")
        << QByteArray(R"(bundleIdentifier="com.example.app" | bundleExecutable="Example" | bundleName="Example" |
                         bundleVersion="2.0" | minimumSystemVersion="11.0" |
                         applicationCategoryType="public.app-category.education" | applicationCopyright="(c) Example" |
                         applicationIconName="AppIcon.icns" | applicationIconPath="app-placeholder" |
                         applicationFilePath="$APPS/Example.app" | status=3 | isBusy=false | appInternalId=undefined |
                         applicationDescription=undefined | applicationVersion=undefined)");
    // The executable stands in for the name, and the file path follows the substituted name.
    QTest::newRow("no name takes the executable")
        << QByteArray(R"({"CFBundleExecutable":"Runner"})")
        << QByteArray(R"(bundleName="Runner" | applicationFilePath="$APPS/Runner.app" | applicationIconName=undefined)");
    // As in catalog items, an empty name is handled like a missing one, with the executable as its
    // replacement here.
    QTest::newRow("empty name takes the executable") << QByteArray(R"({"CFBundleExecutable":"Runner","CFBundleName":""})")
                                                     << QByteArray(R"(bundleName="Runner")");
    // The suffix is not doubled when the plist already has it; `iconName_data` covers the rule in
    // detail.
    QTest::newRow("icon file with extension") << QByteArray(R"({"CFBundleIconFile":"AppIcon.icns"})")
                                              << QByteArray(R"(applicationIconName="AppIcon.icns")");
    QTest::newRow("icon file of another kind") << QByteArray(R"({"CFBundleIconFile":7})")
                                               << QByteArray("applicationIconName=undefined");
    // Values that are no text survive the round trip through a variant map with their kind intact.
    QTest::newRow("values of other kinds are kept")
        << QByteArray(R"({"CFBundleIdentifier":12,"CFBundleName":true})") << QByteArray("bundleIdentifier=12 | bundleName=true");
}

void TestCatalogRecords::installedApp()
{
    QFETCH(QByteArray, item);
    QFETCH(QByteArray, checks);
    // This factory takes plain Qt values, not JSON, hence the conversion of the item to a variant
    // map.
    const auto app = QVApp::initWithDictionary(object(item).toVariantMap());
    compareFields(checks, [&](const QString &field) { return appField(*app, field); });
}

void TestCatalogRecords::category_data()
{
    // The identifier is JSON text so that undefined, null and a number can be passed as well as
    // strings.
    QTest::addColumn<QByteArray>("identifier");
    QTest::addColumn<QString>("name");
    // Holds the part after the common prefix, next to the expected display name. The first column
    // doubles as the row name, so entries should stay distinct.
    const char *const table[][2] = {
        {"business", "Business"},
        {"developer-tools", "Developer Tools"},
        {"education", "Education"},
        {"entertainment", "Entertainment"},
        {"finance", "Finance"},
        {"games", "Games"},
        {"graphics-design", "Graphics & Design"},
        {"healthcare-fitness", "Healthcare & Fitness"},
        {"lifestyle", "Lifestyle"},
        {"medical", "Medical"},
        {"music", "Music"},
        {"news", "News"},
        {"photography", "Photography"},
        {"productivity", "Productivity"},
        {"reference", "Reference"},
        {"social-networking", "Social Networking"},
        {"sports", "Sports"},
        {"travel", "Travel"},
        {"utilities", "Utilities"},
        {"video", "Video"},
        {"weather", "Weather"},
    };
    // Adds the prefix and the JSON quotes: `games` becomes `"public.app-category.games"`, quotes
    // included.
    for (const auto &row : table)
        QTest::newRow(row[0]) << "\"public.app-category." + QByteArray(row[0]) + "\"" << QString::fromUtf8(row[1]);
    // The lookup is exact. Different case, a missing prefix or a trailing space each give an empty
    // name instead of the nearest match.
    QTest::newRow("wrong case") << QByteArray("\"public.app-category.Games\"") << QString();
    QTest::newRow("not in the table") << QByteArray("\"public.app-category.kids-games\"") << QString();
    QTest::newRow("bare name") << QByteArray("\"games\"") << QString();
    QTest::newRow("trailing space") << QByteArray("\"public.app-category.games \"") << QString();
    QTest::newRow("nothing") << QByteArray("undefined") << QString();
    QTest::newRow("null") << QByteArray("null") << QString();
    QTest::newRow("number") << QByteArray("6") << QString();
}

void TestCatalogRecords::category()
{
    QFETCH(QByteArray, identifier);
    QFETCH(QString, name);
    // QString compares a null and an empty string as equal, so this accepts either for the rows
    // without a category.
    QCOMPARE(QVApp::returnHumanReadableCategory(json(identifier)), name);
}

// The rule under test: text that does not end in exactly `.icns` gets it appended, and anything
// but text gives undefined.
void TestCatalogRecords::iconName_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain name") << QByteArray("\"AppIcon\"") << QByteArray("\"AppIcon.icns\"");
    QTest::newRow("with suffix") << QByteArray("\"AppIcon.icns\"") << QByteArray("\"AppIcon.icns\"");
    // The dot belongs to the suffix, so `icns` alone still gets one appended, while `.icns` is
    // left unchanged.
    QTest::newRow("just icns") << QByteArray("\"icns\"") << QByteArray("\"icns.icns\"");
    QTest::newRow("just the suffix") << QByteArray("\".icns\"") << QByteArray("\".icns\"");
    // Empty text is still text and gives the bare suffix, unlike an undefined value.
    QTest::newRow("empty") << QByteArray("\"\"") << QByteArray("\".icns\"");
    // The comparison is case-sensitive, and an existing extension is kept, not replaced:
    // `Icon.png` becomes `Icon.png.icns`.
    QTest::newRow("upper-case suffix") << QByteArray("\"Icon.ICNS\"") << QByteArray("\"Icon.ICNS.icns\"");
    QTest::newRow("other extension") << QByteArray("\"Icon.png\"") << QByteArray("\"Icon.png.icns\"");
    QTest::newRow("short") << QByteArray("\"a\"") << QByteArray("\"a.icns\"");
    QTest::newRow("nothing") << QByteArray("undefined") << QByteArray("undefined");
    QTest::newRow("not text") << QByteArray("3") << QByteArray("undefined");
}

void TestCatalogRecords::iconName()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);
    // Compared as JSON text, so that an undefined result is kept apart from null and from the
    // string "undefined".
    QCOMPARE(show(QVApp::returnApplicationIconName(json(value))), show(json(expected)));
}

void TestCatalogRecords::iconPath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("iconName");
    QTest::addColumn<QString>("expected"); // below the Applications folder; "" for none
    QTest::newRow("named icon") << "Example.app" << QByteArray("\"AppIcon.icns\"") << "Example.app/Contents/Resources/AppIcon.icns";
    // A file that exists under the given name is taken whatever its extension; the restriction to
    // `.icns` applies to the fallback.
    QTest::newRow("named file of another kind") << "NoIcns.app" << QByteArray("\"icon.png\"") << "NoIcns.app/Contents/Resources/icon.png";
    // With no file of that name, the first `.icns` entry in name order is used. An undefined name
    // takes the same way.
    QTest::newRow("missing name, first icns entry")
        << "Fallback.app" << QByteArray("\"Missing.icns\"") << "Fallback.app/Contents/Resources/a.icns";
    QTest::newRow("no name, first icns entry") << "Fallback.app" << QByteArray("undefined") << "Fallback.app/Contents/Resources/a.icns";
    // Neither `Icon.ICNS` nor the hidden `.icns` is accepted as a fallback, so the result is
    // empty.
    QTest::newRow("no icns entry") << "NoIcns.app" << QByteArray("\"Missing.icns\"") << "";
    QTest::newRow("no Resources folder") << "NoResources.app" << QByteArray("\"AppIcon.icns\"") << "";
    QTest::newRow("Resources is a file") << "ResourcesIsAFile.app" << QByteArray("\"AppIcon.icns\"") << "";
    QTest::newRow("no such bundle") << "Absent.app" << QByteArray("\"AppIcon.icns\"") << "";
    QTest::newRow("name with a space") << "My App.app" << QByteArray("\"Icon.icns\"") << "My App.app/Contents/Resources/Icon.icns";
    QTest::newRow("name outside ASCII") << "Caf\u00e9.app" << QByteArray("\"Icon.icns\"") << "Caf\u00e9.app/Contents/Resources/Icon.icns";
    // Always looked for directly in the Applications folder, wherever the bundle was found.
    QTest::newRow("bundle of a subfolder") << "Nested.app" << QByteArray("\"Icon.icns\"") << "";
    // `Own.icns` lies only in the bundle below Tools. The top-level bundle lacks it, so the
    // fallback applies there, and AppIcon.icns comes before Other.icns.
    QTest::newRow("subfolder bundle named like a top one")
        << "Example.app" << QByteArray("\"Own.icns\"") << "Example.app/Contents/Resources/AppIcon.icns";
}

void TestCatalogRecords::iconPath()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, iconName);
    QFETCH(QString, expected);
    const QString path = QVApp::returnApplicationIcon(folder, json(iconName));
    // An empty expectation must not get the folder prefix, or the check would ask for the
    // Applications folder itself.
    QCOMPARE(path, expected.isEmpty() ? QString() : m_apps.path() + QLatin1Char('/') + expected);
}

// Three outcomes are kept apart: a decoded picture, a null image for a file that exists but cannot
// be decoded, and the placeholder when the path names no regular file.
void TestCatalogRecords::iconImage_data()
{
    QTest::addColumn<QByteArray>("iconPath"); // JSON; $APPS/ for the fixture folder
    QTest::addColumn<QString>("expected");    // "red", "placeholder" or "none"
    QTest::newRow("png file") << QByteArray("\"$APPS/Images.app/Contents/Resources/icon.png\"") << "red";
    // The placeholder does not replace an undecodable file; a caller gets a null image and has to
    // be ready for it.
    QTest::newRow("not an image") << QByteArray("\"$APPS/Images.app/Contents/Resources/broken.png\"") << "none";
    QTest::newRow("empty file") << QByteArray("\"$APPS/Images.app/Contents/Resources/empty.png\"") << "none";
    QTest::newRow("icns Qt cannot read") << QByteArray("\"$APPS/Images.app/Contents/Resources/App.icns\"") << "none";
    QTest::newRow("missing file") << QByteArray("\"$APPS/Images.app/Contents/Resources/gone.png\"") << "placeholder";
    QTest::newRow("folder") << QByteArray("\"$APPS/Images.app/Contents/Resources/folder.png\"") << "placeholder";
    // A URL is not fetched and not turned into a local path, so even the `file:` form in the next
    // row ends at the placeholder.
    QTest::newRow("catalog URL") << QByteArray("\"https://cdn.example.com/icon.png\"") << "placeholder";
    QTest::newRow("file URL") << QByteArray("\"file:///etc/hostname\"") << "placeholder";
    // The value that a record built from a dictionary carries as its icon path, as the full
    // Info.plist row shows; it is no path to a file.
    QTest::newRow("placeholder name") << QByteArray("\"app-placeholder\"") << "placeholder";
    QTest::newRow("empty text") << QByteArray("\"\"") << "placeholder";
    QTest::newRow("nothing") << QByteArray("undefined") << "placeholder";
    QTest::newRow("null") << QByteArray("null") << "placeholder";
}

void TestCatalogRecords::iconImage()
{
    QFETCH(QByteArray, iconPath);
    QFETCH(QString, expected);
    // Done on the JSON text before parsing; `iconPath` is the slot's own copy, so the table row is
    // not changed.
    iconPath.replace("$APPS", QFile::encodeName(m_apps.path()));
    // No dictionary at all still gives a usable record, so the icon path set next is the one input
    // that matters.
    const auto app = QVApp::initWithDictionary(std::nullopt);
    app->setApplicationIconPath(json(iconPath));
    const QImage image = app->returnApplicationIconImage();
    if (expected == "red") {
        QCOMPARE(image.size(), QSize(4, 3));
        QCOMPARE(image.pixelColor(0, 0), QColor(Qt::red));
    } else if (expected == "placeholder") {
        QCOMPARE(image, QVApp::placeholderImage());
    } else {
        QVERIFY(image.isNull());
    }
}

// A pipe at the icon path is not opened (reading it would wait for a writer); a catalog record's icon
// path is a URL, which names no file.
void TestCatalogRecords::iconImageOfAPipeDoesNotBlock()
{
    const QString fifo = m_apps.path() + "/Images.app/Contents/Resources/pipe.icns";
    // mkfifo fails if the name is already taken, so nothing else in the fixture may use it. The
    // encoded name is a temporary that lives until the call returns.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto app = QVApp::initWithDictionary(std::nullopt);
    app->setApplicationIconPath(fifo);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(app->returnApplicationIconImage(), QVApp::placeholderImage());
    // The limit is generous for slow machines. Had the pipe been opened for reading, the call
    // above would wait for a writer and this line would not be reached.
    QVERIFY(timer.elapsed() < 2000);
    // The same result for a record that got its URL through conversion instead of the setter.
    const auto catalog = QVApp::initWithCustomDictionary(object(R"({"media":{"icon":"https://cdn.example.com/i.png"}})"));
    QCOMPARE(catalog->returnApplicationIconImage(), QVApp::placeholderImage());
}

// Profile items are flat: unlike apps and documents, they have no `media` level.
void TestCatalogRecords::profile_data()
{
    addConversionColumns();
    // The single `version` key fills both the current and the installed version. The status is 2
    // because `installed` is true.
    QTest::newRow("full item")
        << QByteArray(R"({"id":12,"identifier":"com.example.wifi","name":"Wi-Fi","version":"3","platform":"linux",
                         "description":"School network","busy":false,"installed":true,"extra":1})")
        << QByteArray(R"(profileId=12 | profileIdentifier="com.example.wifi" | profileName="Wi-Fi" |
                         profileCurrentVersion="3" | profileInstalledVersion="3" | profilePlatform="linux" |
                         profileDescription="School network" | isBusy=false | status=2)");
    // The id ends up as an integer: text is parsed, a fraction is cut off rather than rounded (7.9
    // gives 7), and a missing or null id gives 0.
    QTest::newRow("id as text") << QByteArray(R"({"id":"7"})") << QByteArray("profileId=7");
    QTest::newRow("id fraction cut off") << QByteArray(R"({"id":7.9})") << QByteArray("profileId=7");
    // 4294967297 is 2^32 + 1, so 1 remains in the low 32 bits. Ids that differ by a multiple of
    // 2^32 become the same.
    QTest::newRow("id beyond 32 bits keeps its low bits") << QByteArray(R"({"id":4294967297})") << QByteArray("profileId=1");
    QTest::newRow("id absent") << QByteArray("{}") << QByteArray("profileId=0 | profileName=undefined | isBusy=false | status=3");
    QTest::newRow("id null") << QByteArray(R"({"id":null})") << QByteArray("profileId=0");
    // Absent, null and false all lead to status 3; true or a nonzero number leads to 2.
    QTest::newRow("installed absent") << QByteArray(R"({"installed":null})") << QByteArray("status=3");
    QTest::newRow("installed false") << QByteArray(R"({"installed":false})") << QByteArray("status=3");
    QTest::newRow("installed as number") << QByteArray(R"({"installed":1})") << QByteArray("status=2");
    // Profiles read `busy`, whereas apps and documents read `isBusy`. Each key is ignored in the
    // other kind of record.
    QTest::newRow("busy") << QByteArray(R"({"busy":true,"isBusy":false})") << QByteArray("isBusy=true");
    QTest::newRow("isBusy is not the profile key") << QByteArray(R"({"isBusy":true})") << QByteArray("isBusy=false");
    // The number is not turned into text, and the installed version is filled even though the item
    // has no `installed` key.
    QTest::newRow("version number kept") << QByteArray(R"({"version":3})")
                                         << QByteArray("profileCurrentVersion=3 | profileInstalledVersion=3");
    QTest::newRow("null description") << QByteArray(R"({"description":null})") << QByteArray("profileDescription=null");
}

void TestCatalogRecords::profile()
{
    QFETCH(QByteArray, item);
    QFETCH(QByteArray, checks);
    const auto p = QVProfile::initWithDictionary(object(item));
    compareFields(checks, [&](const QString &field) { return profileField(*p, field); });
}

// Documents split their keys as catalog apps do: id, bundle and the two state flags at the top,
// the rest under `media`.
void TestCatalogRecords::document_data()
{
    addConversionColumns();
    // Two identifiers exist side by side: `documentIdentifier` comes from the top-level `bundle`,
    // `documentBundleId` from `media.bundleId`.
    QTest::newRow("full item")
        << QByteArray(R"({"id":5,"bundle":"com.example.doc","isBusy":false,"isInstalled":true,
                         "media":{"bundleId":"com.example.book","adamId":"123","name":"Year Plan","version":"1",
                                  "platform":"linux","url":"https://files.example.com/plan.pdf","description":"Plan",
                                  "icon":"https://files.example.com/icon.png","isBook":true,"supportsiBooks":false}})")
        << QByteArray(R"(documentId=5 | documentIdentifier="com.example.doc" | isBusy=false | status=2 |
                         documentBundleId="com.example.book" | documentAdamId="123" | documentName="Year Plan" |
                         documentCurrentVersion="1" | documentInstalledVersion="1" | documentPlatform="linux" |
                         documentUrl="https://files.example.com/plan.pdf" | documentDescription="Plan" |
                         icon="https://files.example.com/icon.png" | isBook=true | supportsiBooks=false)");
    // Without `media` the two book flags fall back to false, while text fields stay undefined. The
    // id given as text is still read as a number.
    QTest::newRow("no media") << QByteArray(R"({"id":"9","isBusy":1})")
                              << QByteArray("documentId=9 | isBusy=true | status=3 | documentName=undefined | "
                                            "documentUrl=undefined | icon=undefined | isBook=false | supportsiBooks=false");
    // Documents use `isInstalled`; the profile key `installed` has no effect on them.
    QTest::newRow("installed is not the document key") << QByteArray(R"({"installed":true})") << QByteArray("status=3");
    // Text that does not parse as a URL leaves the icon empty, and `documentField` reports that as
    // undefined.
    QTest::newRow("icon that is no URL") << QByteArray(R"({"media":{"icon":"not a url"}})") << QByteArray("icon=undefined");
    QTest::newRow("icon null") << QByteArray(R"({"media":{"icon":null}})") << QByteArray("icon=undefined");
    // There is no fallback from `media` to keys of the same name at the top level.
    QTest::newRow("top-level keys are not media keys") << QByteArray(R"({"name":"Top","url":"https://x/y.pdf"})")
                                                       << QByteArray("documentName=undefined | documentUrl=undefined");
    QTest::newRow("adamId number kept") << QByteArray(R"({"media":{"adamId":123}})") << QByteArray("documentAdamId=123");
}

void TestCatalogRecords::document()
{
    QFETCH(QByteArray, item);
    QFETCH(QByteArray, checks);
    const auto d = QVDocument::initWithDictionary(object(item));
    compareFields(checks, [&](const QString &field) { return documentField(*d, field); });
}

// All four combinations of the two flags; true is expected just for a book that the reader does
// not support.
void TestCatalogRecords::needsToInstallLocally_data()
{
    QTest::addColumn<bool>("isBook");
    QTest::addColumn<bool>("supportsiBooks");
    QTest::addColumn<bool>("expected");
    QTest::newRow("book the reader cannot take") << true << false << true;
    QTest::newRow("book for the reader") << true << true << false;
    QTest::newRow("file") << false << false << false;
    QTest::newRow("file flagged for the reader") << false << true << false;
}

void TestCatalogRecords::needsToInstallLocally()
{
    QFETCH(bool, isBook);
    QFETCH(bool, supportsiBooks);
    QFETCH(bool, expected);
    // An empty item is enough, because the setters supply both flags that the decision depends on.
    const auto d = QVDocument::initWithDictionary(QJsonObject());
    d->setIsBook(isBook);
    d->setSupportsiBooks(supportsiBooks);
    QCOMPARE(d->needsToInstallLocally(), expected);
}

void TestCatalogRecords::fileName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("expected");
    // The name is the document's name with spaces turned into underscores, a dot, and the
    // extension taken from the URL.
    QTest::newRow("spaces and extension") << QByteArray("\"Year Plan 2020\"") << QByteArray("\"https://h.example/files/plan.pdf\"")
                                          << "Year_Plan_2020.pdf";
    // Taking the text after the last dot of the whole URL would give `doc` here, so the path has
    // to be separated from the query first.
    QTest::newRow("query left out") << QByteArray("\"Year Plan 2020\"") << QByteArray("\"https://h.example/plan.pdf?v=2&x=.doc\"")
                                    << "Year_Plan_2020.pdf";
    QTest::newRow("fragment left out") << QByteArray("\"Year Plan 2020\"") << QByteArray("\"https://h.example/plan.pdf#page=2\"")
                                       << "Year_Plan_2020.pdf";
    // The dot is added even when there is no extension to follow it.
    QTest::newRow("no extension ends with a dot") << QByteArray("\"Year Plan 2020\"") << QByteArray("\"https://h.example/files/plan\"")
                                                  << "Year_Plan_2020.";
    QTest::newRow("no path") << QByteArray("\"Year Plan 2020\"") << QByteArray("\"https://h.example\"") << "Year_Plan_2020.";
    // The dot in `v1.2` belongs to a folder, so it must not be taken for the start of an
    // extension.
    QTest::newRow("extension from the last segment only")
        << QByteArray("\"Notes\"") << QByteArray("\"https://h.example/v1.2/notes\"") << "Notes.";
    QTest::newRow("escaped path") << QByteArray("\"Notes\"") << QByteArray("\"https://h.example/My%20File.docx\"") << "Notes.docx";
    // Only what follows the last slash of the name is used: `Reports/2020 Q1` becomes `2020 Q1`,
    // then `2020_Q1`.
    QTest::newRow("slash keeps the last part") << QByteArray("\"Reports/2020 Q1\"") << QByteArray("\"https://h.example/r.xlsx\"")
                                               << "2020_Q1.xlsx";
    // The same rule drops the `..` parts, so the result is a single file name that cannot point
    // outside the target folder.
    QTest::newRow("climbing name stays inside") << QByteArray("\"../../etc/passwd\"") << QByteArray("\"https://h.example/p.pdf\"")
                                                << "passwd.pdf";
    // A missing or null name contributes nothing, which leaves the extension with its dot; null
    // does not turn into the word "null".
    QTest::newRow("no name") << QByteArray("undefined") << QByteArray("\"https://h.example/p.pdf\"") << ".pdf";
    QTest::newRow("null name") << QByteArray("null") << QByteArray("\"https://h.example/p.pdf\"") << ".pdf";
    QTest::newRow("no URL") << QByteArray("\"Plan\"") << QByteArray("undefined") << "Plan.";
    // The unescaped space makes the URL invalid, so no extension is taken from it, although `.pdf`
    // is visible in the text.
    QTest::newRow("URL that cannot be parsed") << QByteArray("\"Plan\"") << QByteArray("\"https://h.example/a b.pdf\"") << "Plan.";
    QTest::newRow("letters outside ASCII") << QByteArray("\"Caf\u00e9 menu\"") << QByteArray("\"https://h.example/menu.png\"")
                                           << "Caf\u00e9_menu.png";
}

void TestCatalogRecords::fileName()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, url);
    QFETCH(QString, expected);
    QJsonObject media;
    // "undefined" in a row means that the key is left out, whereas null is inserted as a real
    // value. That keeps the "no name" and "null name" rows different.
    if (!json(name).isUndefined())
        media.insert("name", json(name));
    if (!json(url).isUndefined())
        media.insert("url", json(url));
    const auto d = QVDocument::initWithDictionary(QJsonObject{{"media", media}});
    QCOMPARE(d->getFileName(), expected);
}

void TestCatalogRecords::bookLink_data()
{
    QTest::addColumn<QByteArray>("adamId");
    QTest::addColumn<QByteArray>("bundleId");
    QTest::addColumn<QString>("expected"); // "" for no URL
    // The adam id has precedence when both ids are present.
    QTest::newRow("adam id") << QByteArray("\"123\"") << QByteArray("\"com.example.book\"") << "ibooks://assetid/123";
    QTest::newRow("adam id number") << QByteArray("123") << QByteArray("undefined") << "ibooks://assetid/123";
    // The bundle id steps in when the adam id is missing or null.
    QTest::newRow("no adam id") << QByteArray("undefined") << QByteArray("\"com.example.book\"")
                                << "ibooks://assetid/com.example.book";
    QTest::newRow("null adam id") << QByteArray("null") << QByteArray("\"com.example.book\"")
                                  << "ibooks://assetid/com.example.book";
    // Empty text counts as present, so the bundle id is not used and the link ends after the
    // slash.
    QTest::newRow("empty adam id is still one") << QByteArray("\"\"") << QByteArray("\"com.example.book\"") << "ibooks://assetid/";
    QTest::newRow("neither") << QByteArray("undefined") << QByteArray("null") << "";
    // A value cannot add segments, a query or a fragment to the link.
    QTest::newRow("characters that would change the link")
        << QByteArray("\"12/../x?y#z\"") << QByteArray("undefined") << "ibooks://assetid/12%2F..%2Fx%3Fy%23z";
    QTest::newRow("space") << QByteArray("\"a b\"") << QByteArray("undefined") << "ibooks://assetid/a%20b";
}

void TestCatalogRecords::bookLink()
{
    QFETCH(QByteArray, adamId);
    QFETCH(QByteArray, bundleId);
    QFETCH(QString, expected);
    QJsonObject media;
    if (!json(adamId).isUndefined())
        media.insert("adamId", json(adamId));
    if (!json(bundleId).isUndefined())
        media.insert("bundleId", json(bundleId));
    // The record is a temporary that is gone after this statement; `url` is a copy of its own, so
    // it stays usable.
    const QUrl url = QVDocument::initWithDictionary(QJsonObject{{"media", media}})->getiBooksUrl();
    // The checks further down ask for a valid URL with scheme and host, which an empty one does
    // not have.
    if (expected.isEmpty()) {
        QVERIFY(url.isEmpty());
        return;
    }
    QVERIFY(url.isValid());
    // The fully encoded form is compared because the default text form may show escapes decoded,
    // and `a%20b` could then not be told from a raw space.
    QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
    QCOMPARE(url.scheme(), QStringLiteral("ibooks"));
    QCOMPARE(url.host(), QStringLiteral("assetid"));
    // Follows from escaping `?` and `#` in the id: left raw, they would start a query or a
    // fragment.
    QVERIFY(!url.hasQuery() && !url.hasFragment());
}

// Records made on another thread (a catalog item, and an installed bundle from the plain values a scan
// gives) are handed over whole: the receiver reads and writes them with no lock and sees every field.
void TestCatalogRecords::recordsHandedOverWhole()
{
    // Shared by all the catalog records. The builder thread only reads it, and it outlives that
    // thread.
    const QString description = QString(200, QLatin1Char('d'));
    QList<std::shared_ptr<QVApp>> made;
    // Until the join, `made` is touched by this thread alone, which is why it needs no lock.
    std::thread builder([&] {
        for (int i = 0; i < 500; ++i) {
            // Each round appends a catalog record and then an installed one, so round `i` fills
            // the positions 2i and 2i+1.
            made.append(QVApp::initWithCustomDictionary(QJsonObject{
                {"bundle", QStringLiteral("com.example.%1").arg(i)},
                {"media", QJsonObject{{"name", QStringLiteral("App %1").arg(i)}, {"description", description}}}}));
            // The fields are a plain value, local to the round, so the path can be changed before
            // a record is made from them.
            QVApp::Fields fields = QVApp::fieldsWithDictionary(QVariantMap{{"CFBundleName", QStringLiteral("Local %1").arg(i)}});
            fields.applicationFilePath = QStringLiteral("/Applications/Local %1.app/").arg(i);
            made.append(QVApp::initWithFields(fields));
        }
    });
    // Joining is what makes the builder's writes visible here. It must precede the first use of
    // `made`, and a thread object destroyed while still joinable would terminate the program.
    builder.join();
    // Two records for each of 500 rounds; checked before the loop because it indexes the list
    // without looking at its size.
    QCOMPARE(made.size(), 1000);
    for (int i = 0; i < 500; ++i) {
        const auto &catalog = made.at(2 * i);
        const auto &installed = made.at(2 * i + 1);
        QCOMPARE(catalog->applicationDescription().toString(), description);
        // Only the end is compared, since the front is the Applications folder set for this run.
        QVERIFY(catalog->applicationFilePath().toString().endsWith(QStringLiteral("/App %1.app").arg(i)));
        // The path put into the fields is kept literally, trailing slash included.
        QCOMPARE(installed->applicationFilePath().toString(), QStringLiteral("/Applications/Local %1.app/").arg(i));
        QCOMPARE(installed->applicationIconPath().toString(), QStringLiteral("app-placeholder"));
        // Writes from the receiving thread to a record that was made on the other one, then reads
        // the value back.
        catalog->setApplicationFilePath(installed->applicationFilePath());
        QCOMPARE(catalog->applicationFilePath(), installed->applicationFilePath());
        // A copy of the values makes the same record.
        const auto again = QVApp::initWithFields(catalog->fields());
        QCOMPARE(again->applicationFilePath(), catalog->applicationFilePath());
        QCOMPARE(again->bundleName(), catalog->bundleName());
    }
}

// Runs with a core application instead of a GUI one, so the tests need no display; QImage works
// without it.
QTEST_GUILESS_MAIN(TestCatalogRecords)
#include "tst_catalog_records.moc"
