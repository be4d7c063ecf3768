/*
 * Checks how the account keys are written, read, reset and verified across the user defaults and
 * the keychain. The tests act through the helper classes and then look into both stores directly.
 * initTestCase() directs the defaults to a temporary folder and the machine UUID to a fixture
 * tree; init() clears the stores before a test, so no test builds on another. NotificationLog
 * copies the state of both stores at each change notification, which makes the order of writes
 * visible. A test that switches the fixture root has to switch it back, because init() does not.
 */
#include "Entities/User/QVCurrentUser.h"
#include "Helpers/QVConfigurationWatcher.h"
#include "Helpers/QVCurrentDeviceHelper.h"
#include "Helpers/QVUserDefaultsHelper.h"

#include "API/QVTokenStore.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/system/PlatformExpert.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <future>

using platform::Keychain;
using platform::UserDefaults;

namespace {

// Also set as the bundle identifier in initTestCase(), which makes it the domain of the standard
// user defaults.
const QString kService = QStringLiteral("com.quorvane.macos.selfservice");
// In upper case, as the device helper returns it. The fixture file holds it in lower case, so
// currentDeviceUdid() covers the conversion too.
const QString kMachineUuid = QStringLiteral("4C4C4544-0042-4310-8051-C7C04F4E3232");

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// JSON text written with single quotes.
QJsonObject json(const char *text)
{
    // Every single quote is replaced, so the values themselves cannot contain an apostrophe. Text
    // that does not parse gives an empty object, which shows up as missing values in the test.
    return QJsonDocument::fromJson(QByteArray(text).replace('\'', '"')).object();
}

// What one user-defaults change notification found in the stores.
struct Seen {
    // The whole defaults domain is copied, so that a test can also check which keys were not yet
    // written.
    QVariantMap defaults;
    QVText token;
    QVText teacherToken;
};

// A missing item gives an unset QVText and an item without bytes a set but empty one; the tests
// depend on the difference.
QVText itemText(const QString &key)
{
    const std::optional<QByteArray> bytes = platform::Keychain::read(kService, key);
    return bytes ? QVText(QString::fromUtf8(*bytes)) : QVText();
}

// Records, for every user-defaults change notification, the state of both stores at that moment.
class NotificationLog {
public:
    NotificationLog()
        : m_observer(platform::UserDefaultsDidChangeNotification, [this](const platform::Notification &) {
              // The stores are read inside the callback, so an entry holds what an observer could
              // see at that moment and not what the writes left in the end.
              m_seen.append(Seen{UserDefaults::standard().dictionaryRepresentation(), itemText(QStringLiteral("token")),
                                 itemText(QStringLiteral("teacherToken"))});
          })
    {
    }
    const QList<Seen> &seen() const { return m_seen; }

private:
    // Declared before the observer, so it is constructed first and destroyed last: the callback
    // has a live list for as long as it is registered.
    QList<Seen> m_seen;
    platform::ScopedObserver m_observer;
};

QVDeviceList devicesWithUdids(const QJsonArray &udids)
{
    QVDeviceList devices;
    for (const QJsonValue &udid : udids) {
        QJsonObject device{{QStringLiteral("name"), QStringLiteral("device")}};
        if (!udid.isUndefined())
            device.insert(QStringLiteral("UDID"), udid);
        devices.append(QVDevice::initWithDictionary(device));
    }
    return devices;
}

// Runs f on the global queue and blocks until its result is there, which is why capturing by
// reference is sound. f has to return a value, since set_value() is given one, and must not wait
// for the calling thread.
template <typename F>
auto onGlobalQueue(F f) -> decltype(f())
{
    std::promise<decltype(f())> result;
    platform::dispatch::asyncGlobal([&] { result.set_value(f()); });
    return result.get_future().get();
}

} // namespace

// The account keys in their two stores: the program's standard user defaults (in a folder of the test's
// own) and the session's real keyring under the program's service.
class TestAccountKeys : public QObject {
    Q_OBJECT

    QTemporaryDir m_defaultsDir;
    QTemporaryDir m_machine; // platform UUID fixture
    // Stays empty: with this as the fixture root the machine's UUID cannot be read.
    QTemporaryDir m_noMachine;

    std::optional<QByteArray> item(const QString &key) { return Keychain::read(kService, key); }

    // The path below the fixture root mirrors the Linux sysfs file that holds the product UUID,
    // with a newline at the end as in the real one.
    void writeProductUuid(const QString &text)
    {
        QDir(m_machine.path()).mkpath(QStringLiteral("sys/class/dmi/id"));
        QFile file(m_machine.path() + QStringLiteral("/sys/class/dmi/id/product_uuid"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toLatin1() + '\n');
    }

    // A sign-in reply as the server gives it.
    static QJsonObject reply()
    {
        // The reply's "name" is stored under "displayName". "company" is there as a field that
        // must not reach the defaults; setDefaultsWithDict() checks that.
        return json("{'authenticatedAs': {'id': 1234, 'username': 'sam', 'name': 'Sam de Vries',"
                    "                        'email': 'sam@example.test', 'photo': 'https://example.test/photo/sam.png'},"
                    "                        'token': 'tok-1', 'teacherToken': 'teach-1', 'company': 1001}");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_defaultsDir.isValid() && m_machine.isValid() && m_noMachine.isValid());
        // The folder and the bundle identifier are set before the first call of defaults() here.
        // init() removes everything in that store, hence the check of its domain.
        qputenv("QV_DEFAULTS_DIR", m_defaultsDir.path().toLocal8Bit());
        platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), kService}});
        QCOMPARE(defaults().domain(), kService);
        writeProductUuid(kMachineUuid.toLower());
        platform::PlatformExpert::setFixtureRoot(m_machine.path());
        Keychain::Status status;
        // Only the status matters; the item need not exist. Without a usable keyring the run stops
        // here with a clear message instead of failing in test after test.
        Keychain::read(kService, QStringLiteral("probe"), &status);
        if (status == Keychain::Status::NotAvailable)
            QFAIL("no unlocked keyring: run inside scripts/testenv.sh");
    }

    // Qt Test calls this before each test function and again before each data row. The keys are
    // removed directly and not through resetUserDefaults(), which would leave placeholders behind,
    // while several tests need a start with no keys at all.
    void init()
    {
        defaults().removeAll();
        Keychain::remove(kService, QStringLiteral("token"));
        Keychain::remove(kService, QStringLiteral("teacherToken"));
    }

    // The keyring is the session's own, so the items of the last test are taken out again.
    void cleanupTestCase()
    {
        init();
        platform::PlatformExpert::setFixtureRoot(QString());
    }

    // ---- the session test ----

    void sessionTest_data()
    {
        QTest::addColumn<QVariant>("token"); // invalid: no item
        QTest::addColumn<QVariant>("udid");  // invalid: no key
        QTest::addColumn<bool>("valid");
        // An invalid variant makes the test skip the write, so the key or item is absent and not
        // merely empty.
        const QVariant none;
        QTest::newRow("first start: nothing") << none << none << false;
        // The words "token" and "UDID" are what a reset writes as values, so finding either of
        // them means that nobody is signed in or that the device is not verified.
        QTest::newRow("placeholders") << QVariant(QStringLiteral("token")) << QVariant(QStringLiteral("UDID")) << false;
        QTest::newRow("placeholder token, real UDID") << QVariant(QStringLiteral("token")) << QVariant(kMachineUuid) << false;
        QTest::newRow("real token, placeholder UDID") << QVariant(QStringLiteral("t")) << QVariant(QStringLiteral("UDID")) << false;
        QTest::newRow("real token, no UDID") << QVariant(QStringLiteral("t")) << none << false;
        QTest::newRow("no token, real UDID") << none << QVariant(kMachineUuid) << false;
        QTest::newRow("both real") << QVariant(QStringLiteral("t")) << QVariant(kMachineUuid) << true;
        QTest::newRow("empty token is a value") << QVariant(QString(QLatin1String(""))) << QVariant(kMachineUuid) << true;
        QTest::newRow("empty UDID is a value") << QVariant(QStringLiteral("t")) << QVariant(QString(QLatin1String(""))) << true;
        // Both values differ from the placeholders in letter case only and therefore pass as real
        // ones.
        QTest::newRow("comparison is case-sensitive") << QVariant(QStringLiteral("Token")) << QVariant(QStringLiteral("udid")) << true;
        // A number under "UDID" is not read as text, although a number under a key such as
        // "username" is; see replyValues().
        QTest::newRow("UDID that is no string") << QVariant(QStringLiteral("t")) << QVariant(qint64(5)) << false;
    }
    void sessionTest()
    {
        QFETCH(QVariant, token);
        QFETCH(QVariant, udid);
        QFETCH(bool, valid);
        // init() has removed the item, so add() meets no existing one and has to succeed.
        if (token.isValid())
            QCOMPARE(Keychain::add(kService, QStringLiteral("token"), token.toString().toUtf8()), Keychain::Status::Success);
        if (udid.isValid())
            QVERIFY(defaults().setObject(QStringLiteral("UDID"), udid));
        // The helper is a temporary made after the writes, so its answer has to come from the
        // stores and not from state kept in an object.
        QCOMPARE(QVUserDefaultsHelper().isSessionValid(), valid);
    }

    // An old user-defaults token is read by the first session test and then lives in the keychain only.
    void sessionTestMovesOldToken()
    {
        defaults().setString(QStringLiteral("token"), QStringLiteral("legacy"));
        defaults().setString(QStringLiteral("UDID"), kMachineUuid);
        // Shows that the item found below was put there by the session test and not left over.
        QVERIFY(!item(QStringLiteral("token")));
        QVERIFY(QVUserDefaultsHelper().isSessionValid());
        QCOMPARE(item(QStringLiteral("token")), std::optional<QByteArray>("legacy"));
        QVERIFY(!defaults().contains(QStringLiteral("token")));
        // The defaults copy is gone by now, so this second pass can only rest on the keychain
        // item.
        QVERIFY(QVUserDefaultsHelper().isSessionValid());
    }

    // ---- writing the account ----

    // The reply as the API hands it over (a JSON object) and as the sign-in model does (a map).
    void setDefaultsWithDict_data()
    {
        // Both overloads have to leave identical keys and types; the expectations are shared
        // between the rows.
        QTest::addColumn<bool>("asMap");
        QTest::newRow("JSON object") << false;
        QTest::newRow("map") << true;
    }

    void setDefaultsWithDict()
    {
        QFETCH(bool, asMap);
        if (asMap)
            QVUserDefaultsHelper().setDefaultsWithDict(reply().toVariantMap());
        else
            QVUserDefaultsHelper().setDefaultsWithDict(reply());
        QCOMPARE(defaults().object(QStringLiteral("username")), QVariant(QStringLiteral("sam")));
        QCOMPARE(defaults().object(QStringLiteral("displayName")), QVariant(QStringLiteral("Sam de Vries")));
        QCOMPARE(defaults().object(QStringLiteral("email")), QVariant(QStringLiteral("sam@example.test")));
        QCOMPARE(defaults().object(QStringLiteral("photo")), QVariant(QStringLiteral("https://example.test/photo/sam.png")));
        // Compared as a 64-bit integer, the type in which the helper stores the id whatever form
        // the reply used.
        QCOMPARE(defaults().object(QStringLiteral("id")), QVariant(qint64(1234)));
        // The tokens are in the keychain, not in the user defaults.
        QCOMPARE(item(QStringLiteral("token")), std::optional<QByteArray>("tok-1"));
        QCOMPARE(item(QStringLiteral("teacherToken")), std::optional<QByteArray>("teach-1"));
        QVERIFY(!defaults().contains(QStringLiteral("token")));
        QVERIFY(!defaults().contains(QStringLiteral("teacherToken")));
        QVERIFY(!defaults().contains(QStringLiteral("company")));

        // The snapshot joins the two stores: the tokens come from the keychain, the id from the
        // defaults.
        const auto user = QVCurrentUser::init();
        QCOMPARE(user->internalUserId(), 1234);
        QCOMPARE(user->token(), QVText(QStringLiteral("tok-1")));
        QCOMPARE(user->teacherToken(), QVText(QStringLiteral("teach-1")));
        // Signed in, not yet verified.
        QVERIFY(!QVUserDefaultsHelper().isSessionValid());
        // The sign-in does not write "UDID", so this is the one part the session test still
        // lacked.
        QVUserDefaultsHelper().setDeviceUdid(kMachineUuid);
        QVERIFY(QVUserDefaultsHelper().isSessionValid());
    }

    void userId_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<qint32>("internalUserId");
        QTest::newRow("number") << QJsonValue(1234) << qint64(1234) << 1234;
        QTest::newRow("decimal string") << QJsonValue(QStringLiteral("1234")) << qint64(1234) << 1234;
        // The fraction is cut off, not rounded: 12.75 is stored as 12.
        QTest::newRow("fraction") << QJsonValue(12.75) << qint64(12) << 12;
        QTest::newRow("negative") << QJsonValue(-8) << qint64(-8) << -8;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(0) << 0;
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << qint64(0) << 0;
        QTest::newRow("no number") << QJsonValue(QStringLiteral("abc")) << qint64(0) << 0;
        // 0x100000005 is 2^32 + 5. The store keeps all 64 bits, while internalUserId() keeps the
        // low 32 and gives 5.
        QTest::newRow("wider than 32 bits is cut") << QJsonValue(qint64(0x100000005)) << qint64(0x100000005) << 5;
    }
    void userId()
    {
        QFETCH(QJsonValue, id);
        QFETCH(qint64, stored);
        QFETCH(qint32, internalUserId);
        // An old id is planted so that the rows expecting 0 prove a write; without it, a key left
        // alone could not be told from one set to 0.
        defaults().setInteger(QStringLiteral("id"), 99);
        // The name keeps the user object from being empty in the "absent" row, so that row is
        // about a missing id and not about a missing user.
        QJsonObject user{{QStringLiteral("name"), QStringLiteral("x")}};
        if (!id.isUndefined())
            user.insert(QStringLiteral("id"), id);
        QVUserDefaultsHelper().setDefaultsWithDict(QJsonObject{{QStringLiteral("authenticatedAs"), user}});
        const QVariant value = defaults().object(QStringLiteral("id"));
        // The type is checked on its own because toLongLong() would also accept a string or a
        // double.
        QCOMPARE(value.typeId(), int(QMetaType::LongLong));
        QCOMPARE(value.toLongLong(), stored);
        QCOMPARE(QVCurrentUser::init()->internalUserId(), internalUserId);
    }

    // Absent and null values remove the string keys; a number is stored as a number and read back as text.
    void replyValues_data()
    {
        QTest::addColumn<QJsonValue>("value"); // for every string key of the user
        QTest::addColumn<QVariant>("stored");  // invalid: removed
        QTest::addColumn<QVText>("read");      // what a snapshot reads
        QTest::newRow("string") << QJsonValue(QStringLiteral("v")) << QVariant(QStringLiteral("v")) << QVText(QStringLiteral("v"));
        QTest::newRow("empty string") << QJsonValue(QString(QLatin1String(""))) << QVariant(QString(QLatin1String("")))
                                      << QVText(QString(QLatin1String("")));
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QVariant() << QVText();
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QVariant() << QVText();
        QTest::newRow("integer") << QJsonValue(42) << QVariant(qint64(42)) << QVText(QStringLiteral("42"));
        // Numbers keep their kind in the store, 42 as an integer and 2.5 as a real, and become
        // text only when a snapshot reads them.
        QTest::newRow("real") << QJsonValue(2.5) << QVariant(2.5) << QVText(QStringLiteral("2.5"));
    }
    void replyValues()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QVariant, stored);
        QFETCH(QVText, read);
        const QStringList keys{QStringLiteral("username"), QStringLiteral("displayName"), QStringLiteral("email"),
                               QStringLiteral("photo")};
        // Old values make a removal visible: in the "null" and "absent" rows the keys must
        // disappear, not just stay unwritten.
        for (const QString &key : keys)
            defaults().setString(key, QStringLiteral("old"));
        QJsonObject user;
        if (!value.isUndefined()) {
            // These are the field names of the reply, where "name" stands for the defaults key
            // "displayName".
            for (const char *field : {"username", "name", "email", "photo"})
                user.insert(QLatin1String(field), value);
        }
        QVUserDefaultsHelper().setDefaultsWithDict(QJsonObject{{QStringLiteral("authenticatedAs"), user}});
        for (const QString &key : keys) {
            // The type is compared first because QVariant treats numbers of different types as
            // equal when their values match: 42 as a double would pass for 42 as an integer. A
            // removed key gives an invalid variant on both sides.
            QCOMPARE(defaults().object(key).typeId(), stored.typeId());
            QCOMPARE(defaults().object(key), stored);
        }
        const auto snapshot = QVCurrentUser::init();
        QCOMPARE(snapshot->username(), read);
        QCOMPARE(snapshot->displayName(), read);
        QCOMPARE(snapshot->email(), read);
        QCOMPARE(snapshot->photo(), read);
    }

    // A reply without "authenticatedAs" and without tokens: string keys removed, "id" 0, token items deleted,
    // so the session test fails even with a real UDID.
    void replyWithoutUserOrToken()
    {
        // Starts from a verified session, so that the poorer reply below has values and token
        // items to take away.
        QVUserDefaultsHelper().setDefaultsWithDict(reply());
        QVUserDefaultsHelper().setDeviceUdid(kMachineUuid);
        QVERIFY(QVUserDefaultsHelper().isSessionValid());

        // "UDID" survives this reply, so the failing session test further down is due to the
        // missing token alone.
        QVUserDefaultsHelper().setDefaultsWithDict(json("{'company': 1001}"));
        for (const char *key : {"username", "displayName", "email", "photo"})
            QVERIFY2(!defaults().contains(QLatin1String(key)), key);
        QCOMPARE(defaults().object(QStringLiteral("id")), QVariant(qint64(0)));
        QVERIFY(!item(QStringLiteral("token")));
        QVERIFY(!item(QStringLiteral("teacherToken")));
        QVERIFY(!QVUserDefaultsHelper().isSessionValid());

        // "authenticatedAs" that is no object counts as none.
        QVUserDefaultsHelper().setDefaultsWithDict(json("{'authenticatedAs': 'sam', 'token': 77}"));
        QVERIFY(!defaults().contains(QStringLiteral("username")));
        QCOMPARE(item(QStringLiteral("token")), std::optional<QByteArray>("77")); // a number token as its text
    }

    void emptyTokenPassesWithRealUdid()
    {
        QJsonObject r = reply();
        r.insert(QStringLiteral("token"), QString(QLatin1String("")));
        QVUserDefaultsHelper().setDefaultsWithDict(r);
        // The expected value is a set optional with no bytes in it: the item exists, unlike after
        // a reply that has no token.
        QCOMPARE(item(QStringLiteral("token")), std::optional<QByteArray>(QByteArray()));
        QVERIFY(!QVUserDefaultsHelper().isSessionValid());
        QVUserDefaultsHelper().setDeviceUdid(kMachineUuid);
        QVERIFY(QVUserDefaultsHelper().isSessionValid());
    }

    // Steps 1 to 5 post one notification each, each before the tokens are written; the first notification
    // after which the new tokens are in place is that of the teacher flag.
    void orderOfSignInWrites()
    {
        // The reset gives every key a known value that differs from the reply's. The log is made
        // afterwards, so the notifications of the reset are not counted.
        QVUserDefaultsHelper().resetUserDefaults();
        NotificationLog log;
        QVUserDefaultsHelper().setDefaultsWithDict(reply());
        // Five notifications for seven written values: the two keychain writes post none.
        QCOMPARE(log.seen().size(), 5);
        const QStringList keys{QStringLiteral("username"), QStringLiteral("displayName"), QStringLiteral("email"),
                               QStringLiteral("photo"), QStringLiteral("id")};
        const QVariantList values{QStringLiteral("sam"), QStringLiteral("Sam de Vries"), QStringLiteral("sam@example.test"),
                                  QStringLiteral("https://example.test/photo/sam.png"), qint64(1234)};
        for (int i = 0; i < 5; ++i) {
            const Seen &seen = log.seen().at(i);
            for (int k = 0; k < 5; ++k) {
                // Key k must hold its new value exactly from notification k on. At i = 2,
                // "username", "displayName" and "email" are new, while "photo" and "id" still have
                // their reset values. A swapped order or a combined write would break this.
                const bool written = seen.defaults.value(keys.at(k)) == values.at(k);
                QVERIFY2(written == (k <= i), qPrintable(QStringLiteral("notification %1, key %2").arg(i).arg(keys.at(k))));
            }
            QCOMPARE(seen.token, QVText(QStringLiteral("token")));
            QCOMPARE(seen.teacherToken, QVText(QString(QLatin1String(""))));
        }
        // The value of the flag does not matter here; its write gives observers their first
        // notification with the tokens in place.
        QVUserDefaultsHelper().setIsTeacher(false);
        QCOMPARE(log.seen().size(), 6);
        QCOMPARE(log.seen().last().token, QVText(QStringLiteral("tok-1")));
        QCOMPARE(log.seen().last().teacherToken, QVText(QStringLiteral("teach-1")));
    }

    // The reset's last notification (its "UDID" write) finds every account key reset, tokens included;
    // the notifications before it come before the token writes. Also when nothing changes.
    void orderOfResetWrites_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("from signed in") << true;
        QTest::newRow("from placeholders") << false;
    }
    void orderOfResetWrites()
    {
        QFETCH(bool, signedIn);
        if (signedIn) {
            QVUserDefaultsHelper().setDefaultsWithDict(reply());
            QVUserDefaultsHelper().setDeviceUdid(kMachineUuid);
        } else {
            // The second reset then writes the values that are already there and still has to post
            // all its notifications.
            QVUserDefaultsHelper().resetUserDefaults();
        }
        // Made after the preparation, so only the notifications of the reset under test are
        // counted.
        NotificationLog log;
        QVUserDefaultsHelper().resetUserDefaults();
        // Five account keys and "UDID"; the two token writes add nothing to the count.
        QCOMPARE(log.seen().size(), 6);
        const Seen &last = log.seen().last();
        QCOMPARE(last.defaults.value(QStringLiteral("username")), QVariant(QStringLiteral("Loading...")));
        QCOMPARE(last.defaults.value(QStringLiteral("displayName")), QVariant(QStringLiteral("Loading...")));
        QCOMPARE(last.defaults.value(QStringLiteral("email")), QVariant(QString(QLatin1String(""))));
        QCOMPARE(last.defaults.value(QStringLiteral("photo")), QVariant(QStringLiteral("avatar.png")));
        QCOMPARE(last.defaults.value(QStringLiteral("id")), QVariant(qint64(0)));
        QCOMPARE(last.defaults.value(QStringLiteral("UDID")), QVariant(QStringLiteral("UDID")));
        QCOMPARE(last.token, QVText(QStringLiteral("token")));
        QCOMPARE(last.teacherToken, QVText(QString(QLatin1String(""))));
        // The old token is still there at notifications 0 to 4 and replaced at 5, so the tokens
        // are reset between the fifth and the sixth defaults write. From placeholders the old and
        // the new token are equal, so there is nothing to tell apart.
        if (signedIn) {
            for (int i = 0; i < 5; ++i)
                QCOMPARE(log.seen().at(i).token, QVText(QStringLiteral("tok-1")));
        }
        QVERIFY(!QVUserDefaultsHelper().isSessionValid());
    }

    // The reset covers the account keys, the tokens and "UDID" only. The teacher flag, "action"
    // and "apiUrl" have to come through with the values given here.
    void resetKeepsTeacherActionAndApiUrl()
    {
        QVUserDefaultsHelper().setDefaultsWithDict(reply());
        QVUserDefaultsHelper().setIsTeacher(true);
        defaults().setString(QStringLiteral("action"), QStringLiteral("configure"));
        defaults().setString(QStringLiteral("apiUrl"), QStringLiteral("http://127.0.0.1:1/api/"));
        QVUserDefaultsHelper().resetUserDefaults();
        QCOMPARE(defaults().object(QStringLiteral("isTeacher")), QVariant(true));
        QCOMPARE(defaults().object(QStringLiteral("action")), QVariant(QStringLiteral("configure")));
        QCOMPARE(defaults().object(QStringLiteral("apiUrl")), QVariant(QStringLiteral("http://127.0.0.1:1/api/")));
        // The same result seen by a reader: placeholders for the account, next to the kept flag
        // and the kept "action", which is read through configurationMethod().
        const auto user = QVCurrentUser::init();
        QCOMPARE(user->teacherToken(), QVText(QString(QLatin1String(""))));
        QCOMPARE(user->token(), QVText(QStringLiteral("token")));
        QCOMPARE(user->displayName(), QVText(QStringLiteral("Loading...")));
        QCOMPARE(user->currentDeviceUDID(), QVText(QStringLiteral("UDID")));
        QCOMPARE(user->internalUserId(), 0);
        QVERIFY(user->isTeacher());
        QCOMPARE(user->configurationMethod(), QVText(QStringLiteral("configure")));
    }

    // The reset is called on a snapshot but acts on the stores. The kept "action" shows that it
    // clears no more than the helper's own reset does.
    void currentUserResetIsTheHelpersReset()
    {
        QVUserDefaultsHelper().setDefaultsWithDict(reply());
        defaults().setString(QStringLiteral("action"), QStringLiteral("configure"));
        QVCurrentUser::init()->resetUserDefaults();
        QCOMPARE(defaults().object(QStringLiteral("displayName")), QVariant(QStringLiteral("Loading...")));
        QCOMPARE(defaults().object(QStringLiteral("email")), QVariant(QString(QLatin1String(""))));
        QCOMPARE(defaults().object(QStringLiteral("photo")), QVariant(QStringLiteral("avatar.png")));
        QCOMPARE(item(QStringLiteral("token")), std::optional<QByteArray>("token"));
        QCOMPARE(defaults().object(QStringLiteral("action")), QVariant(QStringLiteral("configure")));
    }

    // ---- the snapshot ----

    void snapshot()
    {
        // init() has removed the keys, so this is a first start: texts are unset, numbers are 0
        // and flags are false.
        const auto empty = QVCurrentUser::init();
        QVERIFY(!empty->username() && !empty->displayName() && !empty->token() && !empty->currentDeviceUDID());
        QVERIFY(!empty->isTeacher());
        QCOMPARE(empty->internalUserId(), 0);
        QVERIFY(!empty->loginType());
        QCOMPARE(empty->accountType(), 0);

        QVUserDefaultsHelper().setDefaultsWithDict(reply());
        QVUserDefaultsHelper().setIsTeacher(true);
        QVUserDefaultsHelper().setDeviceUdid(kMachineUuid);
        defaults().setBool(QStringLiteral("action"), true); // not a string: reads as nothing
        const auto user = QVCurrentUser::init();
        QCOMPARE(user->username(), QVText(QStringLiteral("sam")));
        QCOMPARE(user->displayName(), QVText(QStringLiteral("Sam de Vries")));
        QCOMPARE(user->email(), QVText(QStringLiteral("sam@example.test")));
        QCOMPARE(user->photo(), QVText(QStringLiteral("https://example.test/photo/sam.png")));
        QCOMPARE(user->currentDeviceUDID(), QVText(kMachineUuid));
        QVERIFY(user->isTeacher());
        QVERIFY(!user->configurationMethod());

        // Taken once: later writes do not show in it.
        QVUserDefaultsHelper().resetUserDefaults();
        // The token is checked as well as the name because it comes from the other store: both
        // must have been copied when the snapshot was made.
        QCOMPARE(user->displayName(), QVText(QStringLiteral("Sam de Vries")));
        QCOMPARE(user->token(), QVText(QStringLiteral("tok-1")));
    }

    // Off the main thread a snapshot reads an old user-defaults token but does not move it.
    void snapshotOffMainThreadMovesNothing()
    {
        defaults().setString(QStringLiteral("token"), QStringLiteral("legacy"));
        // The main thread waits here while the snapshot is made on the global queue.
        const QVText token = onGlobalQueue([] { return QVCurrentUser::init()->token(); });
        QCOMPARE(token, QVText(QStringLiteral("legacy")));
        // Neither half of the move has happened: the old value is still in the defaults and no
        // item was added. On the main thread the same start does lead to a move; see
        // sessionTestMovesOldToken().
        QVERIFY(defaults().contains(QStringLiteral("token")));
        QVERIFY(!item(QStringLiteral("token")));
    }

    void initial_data()
    {
        QTest::addColumn<QVariant>("displayName"); // invalid: absent
        QTest::addColumn<QVText>("initial");
        QTest::newRow("name") << QVariant(QStringLiteral("Sam")) << QVText(QStringLiteral("S"));
        QTest::newRow("empty") << QVariant(QString(QLatin1String(""))) << QVText(QString(QLatin1String("")));
        QTest::newRow("absent") << QVariant() << QVText();
        QTest::newRow("accented") << QVariant(QStringLiteral("Élise")) << QVText(QStringLiteral("É"));
        // U+1D49C is stored as the two units D835 and DC9C. The result is the first one alone,
        // half of the pair, and the "b" after it plays no part.
        QTest::newRow("first UTF-16 unit only") << QVariant(QStringLiteral("\U0001D49Cb")) << QVText(QString(QChar(0xD835)));
        // The number is read as the text "42" first, and its first character is "4".
        QTest::newRow("number") << QVariant(qint64(42)) << QVText(QStringLiteral("4"));
    }
    void initial()
    {
        QFETCH(QVariant, displayName);
        QFETCH(QVText, initial);
        if (displayName.isValid())
            defaults().setObject(QStringLiteral("displayName"), displayName);
        QCOMPARE(QVCurrentUser::init()->getCurrentUserInitial(), initial);
    }

    // ---- this machine ----

    void currentDeviceUdid()
    {
        QCOMPARE(QVCurrentDeviceHelper().getCurrentDeviceUdid(), QVText(kMachineUuid));
        // No readable UUID gives an unset result, not an error or a placeholder.
        platform::PlatformExpert::setFixtureRoot(m_noMachine.path());
        QCOMPARE(QVCurrentDeviceHelper().getCurrentDeviceUdid(), QVText());
        // Later tests need the machine's UUID again.
        platform::PlatformExpert::setFixtureRoot(m_machine.path());
    }

    void isDeviceEnrolled_data()
    {
        QTest::addColumn<QJsonArray>("udids"); // undefined: a device without UDID
        QTest::addColumn<bool>("machineKnown");
        QTest::addColumn<bool>("enrolled");
        // The expected number of notifications, which equals the number of "UDID" writes.
        QTest::addColumn<int>("writes");
        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("empty list") << QJsonArray() << true << false << 0;
        // Two matches cause two writes, so the search goes on to the end of the list instead of
        // stopping at the first match.
        QTest::newRow("two of three match") << QJsonArray{kMachineUuid, QStringLiteral("5C2A8E61-0F7B-4D1E-9B3A-7E2F14C9A001"), kMachineUuid}
                                            << true << true << 2;
        QTest::newRow("last matches") << QJsonArray{QStringLiteral("A"), none, kMachineUuid} << true << true << 1;
        QTest::newRow("none matches") << QJsonArray{QStringLiteral("A"), QStringLiteral("B")} << true << false << 0;
        // The machine's UUID is in upper case and the comparison is exact, so the lower-case form
        // in the list is no match.
        QTest::newRow("letter case differs") << QJsonArray{kMachineUuid.toLower()} << true << false << 0;
        QTest::newRow("no UDID, null, number") << QJsonArray{none, QJsonValue(QJsonValue::Null), 5} << true << false << 0;
        // Without a UUID for the machine nothing in the list may count as this device, not even
        // the entry that would match otherwise.
        QTest::newRow("machine UUID unreadable") << QJsonArray{kMachineUuid, QString(QLatin1String(""))} << false << false << 0;
    }
    void isDeviceEnrolled()
    {
        QFETCH(QJsonArray, udids);
        QFETCH(bool, machineKnown);
        QFETCH(bool, enrolled);
        QFETCH(int, writes);
        // Puts the placeholder under "UDID", which the last comparison expects to find untouched
        // when no device matches.
        QVUserDefaultsHelper().resetUserDefaults();
        if (!machineKnown)
            platform::PlatformExpert::setFixtureRoot(m_noMachine.path());
        NotificationLog log;
        const bool result = QVCurrentDeviceHelper().isDeviceEnrolled(devicesWithUdids(udids));
        // Put back before the comparisons: a failing QCOMPARE returns from the function at once
        // and would leave the following tests without a machine.
        platform::PlatformExpert::setFixtureRoot(m_machine.path());
        QCOMPARE(result, enrolled);
        QCOMPARE(log.seen().size(), writes);
        for (const Seen &seen : log.seen())
            QCOMPARE(seen.defaults.value(QStringLiteral("UDID")), QVariant(kMachineUuid));
        // An enrolled device leaves the real UUID in the store; otherwise the placeholder from the
        // reset is still there.
        QCOMPARE(defaults().object(QStringLiteral("UDID")),
                 QVariant(enrolled ? kMachineUuid : QStringLiteral("UDID")));
    }

    // A signed-in account becomes verified through the device check.
    void enrolmentVerifiesTheSession()
    {
        QVUserDefaultsHelper().resetUserDefaults();
        QVUserDefaultsHelper().setDefaultsWithDict(reply());
        QVUserDefaultsHelper().setIsTeacher(false);
        // Starts as false, so the test also fails when no notification arrives at all.
        bool validAtNotification = false;
        // Registered after the sign-in writes, so the callback sees only what the device check
        // posts. The session is tested inside it because an observer must already find it valid at
        // that moment, not just after the call returns.
        platform::ScopedObserver observer(platform::UserDefaultsDidChangeNotification, [&](const platform::Notification &) {
            validAtNotification = QVUserDefaultsHelper().isSessionValid();
        });
        QVERIFY(QVCurrentDeviceHelper().isDeviceEnrolled(devicesWithUdids({kMachineUuid})));
        QVERIFY(validAtNotification);
    }

    // ---- the configuration watcher ----

    void configurationWatcher_data()
    {
        QTest::addColumn<QVariant>("token");
        QTest::addColumn<bool>("configured");
        QTest::newRow("none") << QVariant() << false;
        QTest::newRow("placeholder") << QVariant(QStringLiteral("token")) << false;
        QTest::newRow("real") << QVariant(QStringLiteral("tok-1")) << true;
        QTest::newRow("empty") << QVariant(QString(QLatin1String(""))) << true;
    }
    void configurationWatcher()
    {
        QFETCH(QVariant, token);
        QFETCH(bool, configured);
        // No row sets a "UDID", so the result depends on the token alone, unlike that of
        // isSessionValid().
        if (token.isValid())
            QVTokenStore::setString(token.toString(), QStringLiteral("token"));
        QCOMPARE(QVConfigurationWatcher::sharedManager()->checkForConfiguration(), configured);
        // Two calls have to give the same instance.
        QCOMPARE(QVConfigurationWatcher::sharedManager(), QVConfigurationWatcher::sharedManager());
    }

    // A watcher observes until it goes; a change after that reaches nothing.
    void configurationWatcherLifetime()
    {
        auto watcher = QVConfigurationWatcher::init();
        // A change while the watcher is alive, so that its observer runs once before the watcher
        // is released.
        defaults().setString(QStringLiteral("x"), QStringLiteral("1"));
        std::weak_ptr<QVConfigurationWatcher> weak = watcher;
        watcher.reset();
        // The test held the only strong reference, so expiry shows that the observer registration
        // does not keep the watcher alive.
        QVERIFY(weak.expired());
        // Posts once more with the watcher gone; a handler still registered and using the
        // destroyed object would be run here.
        defaults().setString(QStringLiteral("x"), QStringLiteral("2"));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so moc's output for it is included right
// after; without it the program would not link.
QTEST_MAIN(TestAccountKeys)
#include "tst_accountkeys.moc"
