#include "API/QVTokenStore.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "SecretTool.h"

#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <future>

using platform::Keychain;
using platform::UserDefaults;

namespace {

const QString kToken = QStringLiteral("token");
const QString kTeacherToken = QStringLiteral("teacherToken");
const QString kSession = QStringLiteral("com.quorvane.iOS.data.session");

// Counts the user-defaults change notifications, and notes any posted off the main thread.
struct Posts {
    std::atomic<int> count{0};
    std::atomic<int> offMain{0};
    platform::ScopedObserver observer{platform::UserDefaultsDidChangeNotification, [this](const platform::Notification &) {
                                          ++count;
                                          if (!platform::dispatch::isMainThread())
                                              ++offMain;
                                      }};
};

template <typename F>
auto onGlobalQueue(F f) -> decltype(f())
{
    std::promise<decltype(f())> result;
    platform::dispatch::asyncGlobal([&] { result.set_value(f()); });
    return result.get_future().get();
}

// What a read of the right kind gives, as a variant: invalid for nothing.
QVariant readAs(bool text, const QString &key)
{
    if (text) {
        const auto v = QVTokenStore::stringForKey(key);
        return v ? QVariant(*v) : QVariant();
    }
    const auto v = QVTokenStore::dataForKey(key);
    return v ? QVariant(*v) : QVariant();
}

// Reads the name until the read is kept in memory (any keyring change on the session, also of other
// processes' items, drops what is kept), then gives what is kept.
std::optional<std::optional<QString>> readUntilKept(const QString &key)
{
    std::optional<std::optional<QString>> kept;
    const bool done = QTest::qWaitFor([&] {
        QVTokenStore::stringForKey(key);
        kept = QVTokenStore::keptString(key);
        return kept.has_value();
    }, 20000);
    return done ? kept : std::nullopt;
}

QByteArray bytesOf(const QVariant &value)
{
    return value.typeId() == QMetaType::QString ? value.toString().toUtf8() : value.toByteArray();
}

} // namespace

// Runs against the session's real keyring (the test environment starts an unlocked GNOME Keyring),
// with user defaults in a folder of its own.
class TestQVTokenStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_defaultsDir;
    QString m_service;

    UserDefaults &defaults() { return UserDefaults::standard(); }
    std::optional<QByteArray> item(const QString &key) { return Keychain::read(m_service, key); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_defaultsDir.isValid());
        qputenv("QV_DEFAULTS_DIR", m_defaultsDir.path().toLocal8Bit());
        m_service = QStringLiteral("com.quorvane.test.tokenstore.%1").arg(QCoreApplication::applicationPid());
        platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), m_service}});
        Keychain::Status status;
        Keychain::read(m_service, kToken, &status);
        if (status != Keychain::Status::ItemNotFound)
            QFAIL("no unlocked keyring on the session bus: run the tests inside scripts/testenv.sh");
    }

    void init()
    {
        defaults().removeAll();
    }

    void cleanup()
    {
        for (const QString &key : {kToken, kTeacherToken, kSession})
            QCOMPARE(Keychain::remove(m_service, key), Keychain::Status::Success);
    }

    // Texts are stored as their UTF-8 bytes, the empty text as zero bytes, which reads back as the
    // empty text and not as nothing. Keychain writes post no change notification.
    void textRoundTrip_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("token") << QStringLiteral("3f9a-77c1-token");
        QTest::newRow("empty") << QString();
        QTest::newRow("placeholder") << QStringLiteral("token");
        QTest::newRow("non-ASCII") << QStringLiteral("tökën ✓ 𝄞");
        QTest::newRow("leading byte-order mark") << QStringLiteral("\uFEFFbom");
    }

    void textRoundTrip()
    {
        QFETCH(QString, value);
        Posts posts;
        QVTokenStore::setString(value, kToken);
        const auto stored = item(kToken);
        QVERIFY(stored.has_value());
        QCOMPARE(*stored, value.toUtf8());
        const auto read = QVTokenStore::stringForKey(kToken);
        QVERIFY(read.has_value());
        QCOMPARE(*read, value);
        QCOMPARE(posts.count.load(), 0);

        QVTokenStore::setString(QStringLiteral("second"), kToken); // an update of the item
        QCOMPARE(QVTokenStore::stringForKey(kToken).value_or(QStringLiteral("(nil)")), QStringLiteral("second"));
        QCOMPARE(posts.count.load(), 0);
    }

    void dataRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("archive") << QByteArray("\xa3\x65token\x00\x01", 10);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("large") << QByteArray(64 * 1024, '\0');
    }

    void dataRoundTrip()
    {
        QFETCH(QByteArray, value);
        Posts posts;
        QVTokenStore::setData(value, kSession);
        QCOMPARE(item(kSession).value_or("(nil)"), value);
        const auto read = QVTokenStore::dataForKey(kSession);
        QVERIFY(read.has_value());
        QCOMPARE(*read, value);
        QCOMPARE(posts.count.load(), 0);
    }

    // An item whose bytes are not UTF-8 reads as nothing as text (and as its bytes as data).
    void invalidUtf8ReadsAsNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("stray byte") << QByteArray("\xff");
        QTest::newRow("cut-off sequence") << QByteArray("abc\xc3");
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80");
    }

    void invalidUtf8ReadsAsNothing()
    {
        QFETCH(QByteArray, bytes);
        QCOMPARE(Keychain::add(m_service, kToken, bytes), Keychain::Status::Success);
        QVERIFY(!QVTokenStore::stringForKey(kToken));
        QCOMPARE(QVTokenStore::dataForKey(kToken).value_or("(nil)"), bytes);
    }

    void oldValues_data()
    {
        QTest::addColumn<bool>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("old");
        QTest::addColumn<bool>("staleItem"); // an item with another value exists already
        QTest::newRow("token") << true << kToken << QVariant(QStringLiteral("old-token-1")) << false;
        QTest::newRow("token over an item") << true << kToken << QVariant(QStringLiteral("old-token-2")) << true;
        QTest::newRow("empty teacher token") << true << kTeacherToken << QVariant(QStringLiteral("")) << false;
        QTest::newRow("session archive") << false << kSession << QVariant(QByteArray("arch\0ive", 8)) << true;
    }

    // An old value in the user defaults wins; the first main-thread read moves it into the item and
    // removes it from the user defaults, which posts the one change notification, on the main thread.
    // Nothing of it is logged.
    void oldValues()
    {
        QFETCH(bool, text);
        QFETCH(QString, key);
        QFETCH(QVariant, old);
        QFETCH(bool, staleItem);
        if (staleItem)
            QCOMPARE(Keychain::add(m_service, key, "stale"), Keychain::Status::Success);
        defaults().setObject(key, old);
        platform::LogCapture log;
        Posts posts;

        QCOMPARE(readAs(text, key), old);
        QCOMPARE(item(key).value_or("(nil)"), bytesOf(old));
        QVERIFY(!defaults().contains(key));
        QCOMPARE(posts.count.load(), 1);
        QCOMPARE(posts.offMain.load(), 0);

        QCOMPARE(readAs(text, key), old); // now from the item
        QCOMPARE(posts.count.load(), 1);
        for (const QString &line : log.lines())
            QVERIFY2(bytesOf(old).size() < 4 || !line.toUtf8().contains(bytesOf(old)), qPrintable(line));
    }

    // The same read on a global queue gives the old value but leaves it where it is; a main-thread
    // read a moment later moves it and gives the same value.
    void oldValueReadOffMainThreadStays_data() { oldValues_data(); }

    void oldValueReadOffMainThreadStays()
    {
        QFETCH(bool, text);
        QFETCH(QString, key);
        QFETCH(QVariant, old);
        QFETCH(bool, staleItem);
        if (staleItem)
            QCOMPARE(Keychain::add(m_service, key, "stale"), Keychain::Status::Success);
        defaults().setObject(key, old);
        Posts posts;

        QCOMPARE(onGlobalQueue([&] { return readAs(text, key); }), old);
        QCOMPARE(defaults().object(key), old);
        QCOMPARE(item(key).has_value(), staleItem);
        if (staleItem)
            QCOMPARE(*item(key), QByteArray("stale"));
        QCOMPARE(posts.count.load(), 0);

        QCOMPARE(readAs(text, key), old);
        QVERIFY(!defaults().contains(key));
        QCOMPARE(item(key).value_or("(nil)"), bytesOf(old));
        QCOMPARE(posts.count.load(), 1);
    }

    // Only a text counts as an old token and only data as an old archive; a value of another kind
    // counts as absent: the item's value is read and the old value is left alone.
    void oldValueOfOtherKindCountsAsAbsent_data()
    {
        QTest::addColumn<bool>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("old");
        QTest::newRow("token: integer") << true << kToken << QVariant(qint64(42));
        QTest::newRow("token: real") << true << kToken << QVariant(1.5);
        QTest::newRow("token: boolean") << true << kToken << QVariant(true);
        QTest::newRow("token: data") << true << kToken << QVariant(QByteArray("bytes"));
        QTest::newRow("token: array") << true << kToken << QVariant(QVariantList{QStringLiteral("a")});
        QTest::newRow("token: dictionary")
            << true << kToken << QVariant(QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}});
        QTest::newRow("session: text") << false << kSession << QVariant(QStringLiteral("archive as text"));
        QTest::newRow("session: integer") << false << kSession << QVariant(qint64(7));
    }

    void oldValueOfOtherKindCountsAsAbsent()
    {
        QFETCH(bool, text);
        QFETCH(QString, key);
        QFETCH(QVariant, old);
        defaults().setObject(key, old);
        Posts posts;

        QCOMPARE(readAs(text, key), QVariant()); // no item: nothing
        QCOMPARE(Keychain::add(m_service, key, "from-keychain"), Keychain::Status::Success);
        const QVariant expected = text ? QVariant(QStringLiteral("from-keychain")) : QVariant(QByteArray("from-keychain"));
        QCOMPARE(readAs(text, key), expected);
        QCOMPARE(defaults().object(key), old);
        QCOMPARE(posts.count.load(), 0);
    }

    // Writes and the removal delete or store the item and remove any value of the name from the user
    // defaults (of whatever kind), posting one change notification for that removal.
    void writesRemoveOldValues_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QVariant>("old");
        QTest::addColumn<QVariant>("expected"); // what the name reads afterwards
        const QVariant text(QStringLiteral("old"));
        const QVariant number(qint64(5));
        QTest::newRow("set text over old text") << "set" << text << QVariant(QStringLiteral("new"));
        QTest::newRow("set text over a number") << "set" << number << QVariant(QStringLiteral("new"));
        QTest::newRow("set nothing over old text") << "setNil" << text << QVariant();
        QTest::newRow("remove old text") << "remove" << text << QVariant();
        QTest::newRow("remove a number") << "remove" << number << QVariant();
    }

    void writesRemoveOldValues()
    {
        QFETCH(QString, operation);
        QFETCH(QVariant, old);
        QFETCH(QVariant, expected);
        QCOMPARE(Keychain::add(m_service, kToken, "item"), Keychain::Status::Success);
        defaults().setObject(kToken, old);
        Posts posts;

        if (operation == QLatin1String("set"))
            QVTokenStore::setString(QStringLiteral("new"), kToken);
        else if (operation == QLatin1String("setNil"))
            QVTokenStore::setString(std::nullopt, kToken);
        else
            QVTokenStore::removeValueForKey(kToken);

        QVERIFY(!defaults().contains(kToken));
        QCOMPARE(posts.count.load(), 1);
        QCOMPARE(readAs(true, kToken), expected);
        QCOMPARE(item(kToken).has_value(), expected.isValid());
    }

    // Writing nothing, or removing a name that has neither an item nor an old value, changes nothing
    // and posts nothing; deleting an existing item posts nothing either.
    void nothingToRemovePostsNothing()
    {
        Posts posts;
        QVTokenStore::setString(std::nullopt, kToken);
        QVTokenStore::setData(std::nullopt, kSession);
        QVTokenStore::removeValueForKey(kTeacherToken);
        QVERIFY(!QVTokenStore::stringForKey(kToken));
        QVERIFY(!QVTokenStore::dataForKey(kSession));
        QVERIFY(defaults().dictionaryRepresentation().isEmpty());

        QVTokenStore::setData(QByteArray("archive"), kSession);
        QVTokenStore::setData(std::nullopt, kSession);
        QVERIFY(!item(kSession));
        QVTokenStore::setString(QStringLiteral("t"), kTeacherToken);
        QVTokenStore::removeValueForKey(kTeacherToken);
        QVERIFY(!item(kTeacherToken));
        QCOMPARE(posts.count.load(), 0);
    }

    // The tokens are answered from memory after a keychain read, and read again as soon as anything may
    // have changed them (the first read after the change must see it; what is kept is waited for, since
    // other clients of the session's keyring drop it too): a write of the store or of the keychain layer, another process storing or
    // deleting the item (seen at the very next read, with no wait), an old value showing up in the user
    // defaults. The session archive is never kept.
    void keptTokensFollowChanges_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QVariant>("expected"); // invalid: nothing
        const QVariant changed(QStringLiteral("changed-value"));
        for (const QString &key : {kToken, kTeacherToken}) {
            const QByteArray k = key.toLatin1();
            QTest::newRow(k + " store write") << key << QStringLiteral("store") << changed;
            QTest::newRow(k + " store delete") << key << QStringLiteral("storeDelete") << QVariant();
            QTest::newRow(k + " keychain write") << key << QStringLiteral("keychain") << changed;
            QTest::newRow(k + " stored elsewhere") << key << QStringLiteral("outsideStore") << changed;
            QTest::newRow(k + " deleted elsewhere") << key << QStringLiteral("outsideClear") << QVariant();
            QTest::newRow(k + " old value appears") << key << QStringLiteral("oldValue") << changed;
        }
    }

    void keptTokensFollowChanges()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow the fork that starts the other process");
#endif
        QFETCH(QString, key);
        QFETCH(QString, change);
        QFETCH(QVariant, expected);
        const QString first = QStringLiteral("first-value");
        const QString next = QStringLiteral("changed-value");
        QVTokenStore::setString(first, key);
        QCOMPARE(QVTokenStore::stringForKey(key), std::optional<QString>(first));
        QCOMPARE(readUntilKept(key), std::optional<std::optional<QString>>(first));

        if (change == QLatin1String("store"))
            QVTokenStore::setString(next, key);
        else if (change == QLatin1String("storeDelete"))
            QVTokenStore::setString(std::nullopt, key);
        else if (change == QLatin1String("keychain"))
            QCOMPARE(Keychain::update(m_service, key, next.toUtf8()), Keychain::Status::Success);
        else if (change == QLatin1String("outsideStore"))
            QVERIFY(qvtest::storeFromOutside(m_service, key, next.toUtf8()));
        else if (change == QLatin1String("outsideClear"))
            QVERIFY(qvtest::clearFromOutside(m_service, key));
        else
            defaults().setString(key, next);

        const std::optional<QString> want = expected.isValid() ? std::optional<QString>(expected.toString()) : std::nullopt;
        QCOMPARE(QVTokenStore::stringForKey(key), want);
        QCOMPARE(readUntilKept(key), std::optional<std::optional<QString>>(want));
        QVERIFY(!defaults().contains(key)); // an old value was moved by the first read
        QCOMPARE(item(key), want ? std::optional<QByteArray>(want->toUtf8()) : std::nullopt);
    }

    // An old value read on a global queue is not kept, so the next main-thread read still moves it; an
    // unreadable or other name is never kept.
    void oldValueOffMainThreadIsNotKept()
    {
        QVTokenStore::setString(QStringLiteral("in-item"), kToken);
        QCOMPARE(QVTokenStore::stringForKey(kToken), std::optional<QString>(QStringLiteral("in-item")));
        defaults().setString(kToken, QStringLiteral("old-token"));
        QCOMPARE(onGlobalQueue([] { return QVTokenStore::stringForKey(kToken); }),
                 std::optional<QString>(QStringLiteral("old-token")));
        QVERIFY(!QVTokenStore::keptString(kToken));
        QCOMPARE(onGlobalQueue([] { return QVTokenStore::stringForKey(kToken); }),
                 std::optional<QString>(QStringLiteral("old-token")));
        QVERIFY(defaults().contains(kToken));
        QCOMPARE(QVTokenStore::stringForKey(kToken), std::optional<QString>(QStringLiteral("old-token")));
        QVERIFY(!defaults().contains(kToken));
        QCOMPARE(item(kToken), std::optional<QByteArray>("old-token"));

        QVTokenStore::setString(QStringLiteral("text"), kSession);
        QCOMPARE(QVTokenStore::stringForKey(kSession), std::optional<QString>(QStringLiteral("text")));
        QVERIFY(!QVTokenStore::keptString(kSession));
    }

    // A keychain that refuses writes (the session bus is gone, or the keyring is locked): the name
    // reads as nothing after a write; an old value whose move fails is still given and kept.
    void refusedWrites_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("no session bus") << QStringLiteral("deadbus");
        QTest::newRow("locked keyring") << QStringLiteral("locked");
    }

    void refusedWrites()
    {
        QFETCH(QString, scenario);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString runtime = dir.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(home) && QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // Everything the child's keyring daemon keeps lies under the private HOME.
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("QV_DEFAULTS_DIR"), dir.filePath(QStringLiteral("defaults")));
        QStringList command;
        if (scenario == QLatin1String("deadbus")) {
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/quorvane-test-bus"));
        } else {
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
            command << QStringLiteral("dbus-run-session") << QStringLiteral("--");
        }
        command << QStringLiteral(TOKENSTORE_PROBE) << scenario;

        QProcess probe;
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(command.takeFirst(), command);
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        QMap<QString, QString> lines;
        for (const QString &line : QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
            lines.insert(line.section(u' ', 0, 0), line.section(u' ', 1));

        if (scenario == QLatin1String("locked"))
            QCOMPARE(lines.value("beforeLock"), QStringLiteral("=stored-before"));
        QCOMPARE(lines.value("afterWrite"), QStringLiteral("nil"));
        QCOMPARE(lines.value("afterDataWrite"), QStringLiteral("no"));
        QCOMPARE(lines.value("oldRead"), QStringLiteral("=old"));
        QCOMPARE(lines.value("oldKept"), QStringLiteral("yes"));
        QCOMPARE(lines.value("oldReadAgain"), QStringLiteral("=old"));
        QCOMPARE(lines.value("oldKeptAfterWrite"), QStringLiteral("no"));
        QCOMPARE(lines.value("afterWriteOverOld"), QStringLiteral("nil"));
    }
};

QTEST_GUILESS_MAIN(TestQVTokenStore)
#include "tst_qvtokenstore.moc"
