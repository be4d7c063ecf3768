#include "API/Entities/QVManagedConfigurationManager.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using platform::UserDefaults;

namespace {

const QString kTestDomain = QStringLiteral("com.quorvane.tests.managedconfig");

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

QVariantMap map(const char *json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        qFatal("bad JSON object in a test: %s", json);
    return document.object().toVariantMap();
}

// What the delegate heard, in order.
struct Event {
    enum Kind { Start, Stop, Receive } kind;
    QVariant action;
    std::optional<QVariantMap> settings;
    bool onMainThread = false;
};

class RecordingDelegate : public QVManagedConfigurationManagerDelegate {
public:
    void didStartMonitoringManagedConfiguration(QVManagedConfigurationManager &) override
    {
        add({Event::Start, {}, {}});
    }
    void didStopMonitoringManagedConfiguration(QVManagedConfigurationManager &) override
    {
        add({Event::Stop, {}, {}});
    }
    void managedConfigurationManager(QVManagedConfigurationManager &, const QVariant &action,
                                     const std::optional<QVariantMap> &settings) override
    {
        add({Event::Receive, action, settings});
    }

    std::vector<Event> received() const
    {
        std::vector<Event> r;
        for (const Event &e : events)
            if (e.kind == Event::Receive)
                r.push_back(e);
        return r;
    }
    int count(Event::Kind kind) const
    {
        return int(std::count_if(events.begin(), events.end(), [kind](const Event &e) { return e.kind == kind; }));
    }
    int receivedCount() const { return count(Event::Receive); }

    std::vector<Event> events;

private:
    void add(Event e)
    {
        e.onMainThread = platform::dispatch::isMainThread();
        events.push_back(std::move(e));
    }
};

// Answers none of the optional methods.
class SilentDelegate : public QVManagedConfigurationManagerDelegate {};

// Counts the change notifications of the standard store, to know when an outside write has been seen.
struct ChangeCounter {
    ChangeCounter()
        : observer(platform::UserDefaultsDidChangeNotification,
                   [this](const platform::Notification &) { ++count; }, &defaults())
    {
    }
    std::atomic<int> count{0};
    platform::ScopedObserver observer;
};

} // namespace

class TestManagedConfiguration : public QObject {
    Q_OBJECT

    QTemporaryDir m_store;
    QString m_tool;
    QString m_writer;
    std::shared_ptr<QVManagedConfigurationManager> m_manager;
    std::shared_ptr<RecordingDelegate> m_delegate;
    int m_touches = 0;

    // A change of the user defaults that leaves the managed configuration alone.
    void touchOtherKey() { QVERIFY(defaults().setInteger(QStringLiteral("other"), ++m_touches)); }

    void setConfiguration(const QVariant &value) { QVERIFY(defaults().setObject(kConfigurationKey, value)); }

    // Runs a command-line writer in a process of its own and waits until this process has seen its change.
    void runOutside(const QString &program, const QStringList &arguments)
    {
        ChangeCounter changes;
        QProcess process;
        process.start(program, arguments);
        QVERIFY2(process.waitForFinished(30000), qPrintable(program));
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 qPrintable(QString::fromLocal8Bit(process.readAllStandardError())));
        QTRY_VERIFY_WITH_TIMEOUT(changes.count > 0, 10000);
    }
    // The tool's arguments after the domain, separated by spaces.
    void qvdefaults(const QString &command, const QString &rest)
    {
        runOutside(m_tool, QStringList{command, kTestDomain} + rest.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    }
    void writeOutside(const QString &key, const char *json)
    {
        runOutside(m_writer, {kTestDomain, key, QString::fromUtf8(json)});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_store.isValid());
        // The store folder and the domain are set before the first use of the user defaults; the writers
        // started later inherit the folder.
        qputenv("QV_DEFAULTS_DIR", m_store.path().toLocal8Bit());
        platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), kTestDomain}});
        QCOMPARE(defaults().domain(), kTestDomain);
        QVERIFY(defaults().filePath().startsWith(m_store.path()));
        m_tool = qEnvironmentVariable("QVDEFAULTS_TOOL");
        m_writer = qEnvironmentVariable("QV_MANAGEDCONFIG_WRITER");
    }

    void init()
    {
        defaults().removeAll();
        m_manager = QVManagedConfigurationManager::init();
        m_delegate = std::make_shared<RecordingDelegate>();
        m_manager->setDelegate(m_delegate);
    }

    void cleanup()
    {
        m_manager.reset();
        m_delegate.reset();
    }

    void keys()
    {
        QCOMPARE(kConfigurationKey, QStringLiteral("com.apple.configuration.managed"));
        QCOMPARE(kActionKey, QStringLiteral("action"));
    }

    void sharedManagerIsOneInstance()
    {
        const auto a = QVManagedConfigurationManager::sharedManager();
        std::shared_ptr<QVManagedConfigurationManager> b;
        std::thread([&b] { b = QVManagedConfigurationManager::sharedManager(); }).join();
        QVERIFY(a);
        QCOMPARE(a.get(), b.get());
        QVERIFY(a.get() != m_manager.get());
    }

    void startWithoutDelegateThrows_data()
    {
        QTest::addColumn<bool>("everSet");
        QTest::newRow("never set") << false;
        QTest::newRow("delegate gone") << true;
    }
    void startWithoutDelegateThrows()
    {
        QFETCH(bool, everSet);
        auto manager = QVManagedConfigurationManager::init();
        if (everSet) {
            auto gone = std::make_shared<RecordingDelegate>();
            manager->setDelegate(gone);
        }
        try {
            manager->startMonitoringManagedConfiguration();
            QFAIL("no exception");
        } catch (const platform::Exception &e) {
            QCOMPARE(e.name(), QStringLiteral("NSInvalidArgumentException"));
            QCOMPARE(e.reason(), QStringLiteral("Please set the delegate first using the 'setDelegate:' method"));
        }
        QVERIFY(!manager->isMonitoring());
        // Nothing is watched after the refusal: a delegate set now hears nothing of a change.
        manager->setDelegate(m_delegate);
        setConfiguration(map(R"({"action": "x"})"));
        QCOMPARE(m_delegate->receivedCount(), 0);
    }

    void startReportsNothingByItself()
    {
        setConfiguration(map(R"({"action": "configure"})"));
        m_manager->startMonitoringManagedConfiguration();
        QVERIFY(m_manager->isMonitoring());
        QCOMPARE(m_delegate->events.size(), size_t(1));
        QCOMPARE(m_delegate->events[0].kind, Event::Start);
        QVERIFY(m_delegate->events[0].onMainThread);
    }

    // Whatever the configuration is at start, the first change reports it unless it is the empty
    // dictionary; further changes that leave it alone report nothing.
    void firstChangeAfterStart_data()
    {
        QTest::addColumn<QVariant>("stored"); // invalid: no configuration
        QTest::addColumn<bool>("reported");
        QTest::addColumn<QVariant>("action");
        QTest::addColumn<bool>("present");
        QTest::newRow("absent") << QVariant() << true << QVariant() << false;
        QTest::newRow("empty dictionary") << QVariant(QVariantMap()) << false << QVariant() << true;
        QTest::newRow("with action") << QVariant(map(R"({"action": "configure", "token": "t"})")) << true
                                     << QVariant(QStringLiteral("configure")) << true;
        QTest::newRow("action a number") << QVariant(map(R"({"action": 5})")) << true << QVariant(qint64(5)) << true;
        QTest::newRow("without action") << QVariant(map(R"({"token": "t", "id": 7})")) << true << QVariant() << true;
        // A value that is no dictionary counts as absent.
        QTest::newRow("string") << QVariant(QStringLiteral("{}")) << true << QVariant() << false;
        QTest::newRow("integer") << QVariant(qint64(1)) << true << QVariant() << false;
        QTest::newRow("array") << QVariant(QVariantList{QVariantMap()}) << true << QVariant() << false;
    }
    void firstChangeAfterStart()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, reported);
        QFETCH(QVariant, action);
        QFETCH(bool, present);
        if (stored.isValid())
            setConfiguration(stored);
        m_manager->startMonitoringManagedConfiguration();
        touchOtherKey();
        touchOtherKey();
        QCOMPARE(m_delegate->receivedCount(), reported ? 1 : 0);
        if (reported) {
            const Event e = m_delegate->received().front();
            QCOMPARE(e.action, action);
            QCOMPARE(e.settings.has_value(), present);
            if (present)
                QCOMPARE(*e.settings, stored.toMap());
            QVERIFY(e.onMainThread);
        }
        // The configuration as stored, of whatever kind.
        QCOMPARE(m_manager->currentManagedConfiguration(), stored);
    }

    // Each change of the configuration itself is reported once, with the new dictionary.
    void changesOfTheConfiguration_data()
    {
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QVariantMap>("after");
        QTest::newRow("action changed") << map(R"({"action": "a"})") << map(R"({"action": "b"})");
        QTest::newRow("key added") << map(R"({"action": "a"})") << map(R"({"action": "a", "token": "t"})");
        QTest::newRow("key removed") << map(R"({"action": "a", "token": "t"})") << map(R"({"action": "a"})");
        QTest::newRow("nested value") << map(R"({"device": {"UDID": "1"}})") << map(R"({"device": {"UDID": "2"}})");
        QTest::newRow("array element") << map(R"({"list": [1, 2]})") << map(R"({"list": [1, 3]})");
        QTest::newRow("text for number") << map(R"({"id": 1})") << map(R"({"id": "1"})");
        QTest::newRow("to empty") << map(R"({"action": "a"})") << QVariantMap();
    }
    void changesOfTheConfiguration()
    {
        QFETCH(QVariantMap, before);
        QFETCH(QVariantMap, after);
        setConfiguration(before);
        m_manager->startMonitoringManagedConfiguration();
        touchOtherKey();
        QCOMPARE(m_delegate->receivedCount(), 1);
        setConfiguration(after);
        touchOtherKey();
        QCOMPARE(m_delegate->receivedCount(), 2);
        QCOMPARE(m_delegate->received().back().settings, std::optional<QVariantMap>(after));
        QCOMPARE(m_delegate->received().back().action, after.value(kActionKey));
    }

    void absentAfterPresentIsReported()
    {
        setConfiguration(map(R"({"action": "a"})"));
        m_manager->startMonitoringManagedConfiguration();
        touchOtherKey();
        QVERIFY(defaults().remove(kConfigurationKey));
        QCOMPARE(m_delegate->receivedCount(), 2);
        QVERIFY(!m_delegate->received().back().settings);
        QVERIFY(!m_delegate->received().back().action.isValid());
        // Staying absent reports nothing more, also when the value becomes one that is no dictionary.
        touchOtherKey();
        setConfiguration(QStringLiteral("not a dictionary"));
        QCOMPARE(m_delegate->receivedCount(), 2);
    }

    // requestUpdate reports again what is there, unless that is the empty dictionary; watching or not.
    void requestUpdate_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("watching");
        QTest::addColumn<int>("reports"); // after the first change and two requests
        QTest::newRow("present, watching") << QVariant(map(R"({"action": "a"})")) << true << 3;
        QTest::newRow("present, idle") << QVariant(map(R"({"action": "a"})")) << false << 2;
        QTest::newRow("absent, watching") << QVariant() << true << 3;
        QTest::newRow("absent, idle") << QVariant() << false << 2;
        QTest::newRow("empty, watching") << QVariant(QVariantMap()) << true << 0;
    }
    void requestUpdate()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, watching);
        QFETCH(int, reports);
        if (stored.isValid())
            setConfiguration(stored);
        if (watching)
            m_manager->startMonitoringManagedConfiguration();
        touchOtherKey(); // reported when watching
        m_manager->requestUpdate();
        m_manager->requestUpdate();
        QCOMPARE(m_delegate->receivedCount(), reports);
        for (const Event &e : m_delegate->received())
            QCOMPARE(e.settings.has_value(), stored.isValid());
        // Without watching, changes still report nothing.
        if (!watching) {
            setConfiguration(map(R"({"action": "changed"})"));
            QCOMPARE(m_delegate->receivedCount(), reports);
        }
    }

    void requestUpdateChecksOnTheCallingThread()
    {
        setConfiguration(map(R"({"action": "a"})"));
        std::thread([this] { m_manager->requestUpdate(); }).join();
        QCOMPARE(m_delegate->receivedCount(), 1);
        QVERIFY(!m_delegate->received().front().onMainThread);
    }

    void stop()
    {
        setConfiguration(map(R"({"action": "a"})"));
        m_manager->startMonitoringManagedConfiguration();
        touchOtherKey();
        QCOMPARE(m_delegate->receivedCount(), 1);
        m_manager->stopMonitoringManagedConfiguration();
        QVERIFY(!m_manager->isMonitoring());
        QCOMPARE(m_delegate->count(Event::Stop), 1);
        setConfiguration(map(R"({"action": "b"})"));
        touchOtherKey();
        QCOMPARE(m_delegate->receivedCount(), 1);
        // Watching again reports the configuration afresh at the next change.
        m_manager->startMonitoringManagedConfiguration();
        touchOtherKey();
        QCOMPARE(m_delegate->receivedCount(), 2);
        QCOMPARE(m_delegate->received().back().action, QVariant(QStringLiteral("b")));
    }

    // A second start does not double the reports.
    void startTwice()
    {
        m_manager->startMonitoringManagedConfiguration();
        m_manager->startMonitoringManagedConfiguration();
        QCOMPARE(m_delegate->count(Event::Start), 2);
        setConfiguration(map(R"({"action": "a"})"));
        touchOtherKey();
        QCOMPARE(m_delegate->receivedCount(), 1);
    }

    void destroyingTheManagerStops()
    {
        m_manager->startMonitoringManagedConfiguration();
        m_manager.reset();
        QCOMPARE(m_delegate->count(Event::Stop), 1);
        setConfiguration(map(R"({"action": "a"})"));
        QCOMPARE(m_delegate->receivedCount(), 0);
    }

    void delegateAnsweringNothing()
    {
        auto silent = std::make_shared<SilentDelegate>();
        m_manager->setDelegate(silent);
        m_manager->startMonitoringManagedConfiguration();
        setConfiguration(map(R"({"action": "a"})"));
        m_manager->requestUpdate();
        m_manager->stopMonitoringManagedConfiguration();
        // The manager keeps working for a delegate that answers.
        m_manager->setDelegate(m_delegate);
        m_manager->startMonitoringManagedConfiguration();
        touchOtherKey();
        QCOMPARE(m_delegate->receivedCount(), 1);
    }

    // The delegate is held weakly: once it is gone, changes reach nobody and nothing breaks.
    void delegateGoneWhileWatching()
    {
        m_manager->startMonitoringManagedConfiguration();
        const std::weak_ptr<RecordingDelegate> weak = m_delegate;
        m_delegate.reset();
        QVERIFY(weak.expired());
        setConfiguration(map(R"({"action": "a"})"));
        m_manager->requestUpdate();
        m_manager->stopMonitoringManagedConfiguration();
    }

    // A change made on another thread of this process is checked on the main thread.
    void changeFromAnotherThread()
    {
        m_manager->startMonitoringManagedConfiguration();
        std::thread([] { defaults().setObject(kConfigurationKey, map(R"({"action": "pool"})")); }).join();
        QTRY_COMPARE(m_delegate->receivedCount(), 1);
        QVERIFY(m_delegate->received().front().onMainThread);
        QCOMPARE(m_delegate->received().front().action, QVariant(QStringLiteral("pool")));
    }

    // A check queued by a change on another thread does not run once watching has stopped.
    void queuedCheckAfterStop()
    {
        m_manager->startMonitoringManagedConfiguration();
        std::thread([] { defaults().setObject(kConfigurationKey, map(R"({"action": "late"})")); }).join();
        m_manager->stopMonitoringManagedConfiguration();
        QTest::qWait(50);
        QCOMPARE(m_delegate->receivedCount(), 0);
    }

    // Changes written by other processes, through the command-line tool and a dictionary writer.
    void changesFromAnotherProcess()
    {
        if (m_tool.isEmpty() || m_writer.isEmpty())
            QSKIP("QVDEFAULTS_TOOL and QV_MANAGEDCONFIG_WRITER are not set");
        m_manager->startMonitoringManagedConfiguration();

        // The first outside change reports the absent configuration, the next one nothing.
        qvdefaults(QStringLiteral("write"), QStringLiteral("other -int 1"));
        QCOMPARE(m_delegate->receivedCount(), 1);
        QVERIFY(!m_delegate->received().back().settings);
        qvdefaults(QStringLiteral("write"), QStringLiteral("other -int 2"));
        QCOMPARE(m_delegate->receivedCount(), 1);

        // A configuration is reported with its action and the whole dictionary, on the main thread.
        writeOutside(kConfigurationKey, R"({"action": "configure", "token": "t", "id": 7, "device": {"UDID": "U"}})");
        QCOMPARE(m_delegate->receivedCount(), 2);
        Event e = m_delegate->received().back();
        QCOMPARE(e.action, QVariant(QStringLiteral("configure")));
        QVERIFY(e.settings);
        QCOMPARE(e.settings->value(QStringLiteral("token")), QVariant(QStringLiteral("t")));
        QCOMPARE(e.settings->value(QStringLiteral("id")).toLongLong(), qint64(7));
        QCOMPARE(e.settings->value(QStringLiteral("device")).toMap().value(QStringLiteral("UDID")),
                 QVariant(QStringLiteral("U")));
        QVERIFY(e.onMainThread);

        // Other keys changing leave it unreported.
        qvdefaults(QStringLiteral("write"), QStringLiteral("action -string configure"));
        QCOMPARE(m_delegate->receivedCount(), 2);

        // A changed configuration, then one without action.
        writeOutside(kConfigurationKey, R"({"action": "logout"})");
        QCOMPARE(m_delegate->receivedCount(), 3);
        QCOMPARE(m_delegate->received().back().action, QVariant(QStringLiteral("logout")));
        writeOutside(kConfigurationKey, R"({"token": "t"})");
        QCOMPARE(m_delegate->receivedCount(), 4);
        QVERIFY(!m_delegate->received().back().action.isValid());
        QCOMPARE(m_delegate->received().back().settings, std::optional<QVariantMap>(map(R"({"token": "t"})")));

        // Replaced by a plain value it counts as absent; deleted afterwards it stays absent.
        qvdefaults(QStringLiteral("write"), kConfigurationKey + QStringLiteral(" -string x"));
        QCOMPARE(m_delegate->receivedCount(), 5);
        QVERIFY(!m_delegate->received().back().settings);
        qvdefaults(QStringLiteral("delete"), kConfigurationKey);
        QCOMPARE(m_delegate->receivedCount(), 5);

        // After stop, outside changes report nothing.
        m_manager->stopMonitoringManagedConfiguration();
        writeOutside(kConfigurationKey, R"({"action": "configure"})");
        QCOMPARE(m_delegate->receivedCount(), 5);
    }
};

QTEST_GUILESS_MAIN(TestManagedConfiguration)
#include "tst_managedconfig.moc"
