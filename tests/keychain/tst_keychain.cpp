#include "platform/foundation/Log.h"
#include "platform/security/Keychain.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using platform::Keychain;
using Status = Keychain::Status;


// Runs against the session's real keyring (the test environment starts an unlocked GNOME Keyring);
// the failure cases run the probe in environments of their own.
class TestKeychain : public QObject {
    Q_OBJECT

    QString m_service; // unique per run, so that runs do not see each other's items
    QStringList m_accounts;

    QString account(const QString &name)
    {
        m_accounts << name;
        return name;
    }

    struct ProbeLine {
        QString status;
        qint64 ms = -1;
        QString hex; // "-" for an empty value, empty when there was none
    };

    // Runs the probe; the environment starts from ours with a private HOME and runtime folder.
    static QMap<QString, ProbeLine> runProbe(const QString &scenario, const QStringList &wrapper,
                                             const std::function<void(QProcessEnvironment &)> &adjust = {})
    {
        QTemporaryDir dir;
        if (!dir.isValid())
            return {};
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString runtime = dir.filePath(QStringLiteral("run"));
        QDir().mkpath(home);
        QDir().mkpath(runtime);
        QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // Everything the child's keyring daemon keeps lies under the private HOME.
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        if (adjust)
            adjust(env);

        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args = wrapper;
        args << QStringLiteral(KEYCHAIN_PROBE) << scenario;
        process.start(args.takeFirst(), args);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            qWarning("probe %s did not finish", qPrintable(scenario));
            return {};
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning("probe %s exited with %d", qPrintable(scenario), process.exitCode());
            return {};
        }
        QMap<QString, ProbeLine> lines;
        const QStringList output = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        for (const QString &line : output) {
            const QStringList f = line.split(u' ');
            if (f.size() >= 3)
                lines.insert(f[0], ProbeLine{f[1], f[2].toLongLong(), f.value(3)});
        }
        return lines;
    }

    static QStringList privateBus(const QString &configFile = {})
    {
        QStringList args{QStringLiteral("dbus-run-session")};
        if (!configFile.isEmpty())
            args << QStringLiteral("--config-file=") + configFile;
        args << QStringLiteral("--");
        return args;
    }

private slots:
    void initTestCase()
    {
        m_service = QStringLiteral("com.quorvane.test.keychain.%1").arg(QCoreApplication::applicationPid());
        Status status;
        Keychain::read(m_service, QStringLiteral("probe"), &status);
        if (status != Status::ItemNotFound)
            QFAIL("no unlocked keyring on the session bus: run the tests inside scripts/testenv.sh");
    }

    void cleanup()
    {
        for (const QString &a : std::as_const(m_accounts))
            QCOMPARE(Keychain::remove(m_service, a), Status::Success);
        m_accounts.clear();
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::newRow("text") << QByteArray("tok-123") << QByteArray("tok-456");
        QTest::newRow("zero bytes inside") << QByteArray("a\0b\0\0c", 7) << QByteArray("\0", 1);
        QTest::newRow("all byte values") << [] {
            QByteArray all;
            for (int i = 0; i < 256; ++i)
                all.append(char(i));
            return all;
        }() << QByteArray("\xff\xfe", 2);
        QTest::newRow("empty first") << QByteArray("") << QByteArray("x");
        QTest::newRow("empty second") << QByteArray("x") << QByteArray("");
        QTest::newRow("large") << QByteArray(256 * 1024, 'z') << QByteArray(100, '\0');
    }

    // Add, read, update, read, remove, read; the bytes come back exactly, an empty secret as empty
    // (not absent), and none of it reaches the log.
    void roundTrip()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        platform::LogCapture log;
        const QString a = account(QStringLiteral("roundTrip-") + QTest::currentDataTag());

        QCOMPARE(Keychain::add(m_service, a, first), Status::Success);
        Status status = Status::Refused;
        std::optional<QByteArray> value = Keychain::read(m_service, a, &status);
        QCOMPARE(status, Status::Success);
        QVERIFY(value.has_value());
        QCOMPARE(*value, first);

        QCOMPARE(Keychain::update(m_service, a, second), Status::Success);
        value = Keychain::read(m_service, a, &status);
        QCOMPARE(status, Status::Success);
        QVERIFY(value.has_value());
        QCOMPARE(*value, second);

        QCOMPARE(Keychain::remove(m_service, a), Status::Success);
        value = Keychain::read(m_service, a, &status);
        QCOMPARE(status, Status::ItemNotFound);
        QVERIFY(!value.has_value());

        for (const QString &line : log.lines()) {
            QVERIFY2(first.size() < 4 || !line.toUtf8().contains(first), qPrintable(line));
            QVERIFY2(second.size() < 4 || !line.toUtf8().contains(second), qPrintable(line));
        }
    }

    void missingAndDuplicate()
    {
        const QString a = account(QStringLiteral("missing"));
        Status status = Status::Success;
        QVERIFY(!Keychain::read(m_service, a, &status));
        QCOMPARE(status, Status::ItemNotFound);
        QCOMPARE(Keychain::update(m_service, a, "x"), Status::ItemNotFound);
        QVERIFY(!Keychain::read(m_service, a)); // the refused update added nothing
        QCOMPARE(Keychain::remove(m_service, a), Status::Success);

        QCOMPARE(Keychain::add(m_service, a, "first"), Status::Success);
        QCOMPARE(Keychain::add(m_service, a, "second"), Status::DuplicateItem);
        QCOMPARE(Keychain::read(m_service, a).value_or("(none)"), QByteArray("first"));
    }

    // Items are told apart by service and by account, exactly.
    void serviceAndAccountKeepItemsApart()
    {
        const QString other = m_service + QStringLiteral(".other");
        const QString a = account(QStringLiteral("Token"));
        const QString b = account(QStringLiteral("token"));
        const QString c = account(QStringLiteral("tökën ✓"));
        QCOMPARE(Keychain::add(m_service, a, "A"), Status::Success);
        QCOMPARE(Keychain::add(m_service, b, "B"), Status::Success);
        QCOMPARE(Keychain::add(m_service, c, "C"), Status::Success);
        QCOMPARE(Keychain::add(other, b, "other"), Status::Success);

        QCOMPARE(Keychain::read(m_service, a).value_or("-"), QByteArray("A"));
        QCOMPARE(Keychain::read(m_service, b).value_or("-"), QByteArray("B"));
        QCOMPARE(Keychain::read(m_service, c).value_or("-"), QByteArray("C"));
        QCOMPARE(Keychain::read(other, b).value_or("-"), QByteArray("other"));
        QCOMPARE(Keychain::remove(other, b), Status::Success);
        QCOMPARE(Keychain::read(m_service, b).value_or("-"), QByteArray("B"));
    }

    // The item is an ordinary generic password of the keyring, found by its service and account
    // attributes with another client.
    void itemIsVisibleToOtherClients()
    {
        const QString a = account(QStringLiteral("interop"));
        QCOMPARE(Keychain::add(m_service, a, "from-keychain"), Status::Success);
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("lookup"), QStringLiteral("service"), m_service, QStringLiteral("account"), a});
        QVERIFY(tool.waitForFinished(10000));
        QCOMPARE(tool.exitCode(), 0);
        QCOMPARE(tool.readAllStandardOutput(), QByteArray("from-keychain"));
    }

    // Several items that match one service and account, made by another client (they differ in an
    // attribute of their own): a read gives one of them, an add is refused, and an update and a remove
    // reach every one, so that no old secret is left for a later read to find.
    void severalMatchingItemsOfAnotherClient()
    {
        const QString a = account(QStringLiteral("several"));
        const auto tool = [&](const QStringList &args, const QByteArray &input = {}) {
            QProcess p;
            p.start(QStringLiteral("secret-tool"), args);
            if (!p.waitForStarted(10000))
                return std::make_pair(-1, QByteArray());
            p.write(input);
            p.closeWriteChannel();
            if (!p.waitForFinished(20000))
                return std::make_pair(-1, QByteArray());
            return std::make_pair(p.exitCode(), p.readAllStandardOutput());
        };
        const auto attributes = [&](const QString &copy) {
            return QStringList{QStringLiteral("xdg:schema"), QStringLiteral("com.quorvane.GenericPassword"),
                               QStringLiteral("service"), m_service, QStringLiteral("account"), a,
                               QStringLiteral("copy"), copy};
        };
        for (const QString &copy : {QStringLiteral("1"), QStringLiteral("2")}) {
            const auto stored = tool(QStringList{QStringLiteral("store"), QStringLiteral("--label=copy ") + copy} + attributes(copy),
                                     "secret-" + copy.toUtf8());
            QCOMPARE(stored.first, 0);
        }

        Status status = Status::ItemNotFound;
        const std::optional<QByteArray> read = Keychain::read(m_service, a, &status);
        QCOMPARE(status, Status::Success);
        QVERIFY2(read == QByteArray("secret-1") || read == QByteArray("secret-2"), read.value_or("(none)").constData());
        QCOMPARE(Keychain::add(m_service, a, "mine"), Status::DuplicateItem);

        QCOMPARE(Keychain::update(m_service, a, "updated"), Status::Success);
        for (const QString &copy : {QStringLiteral("1"), QStringLiteral("2")}) {
            const auto looked = tool(QStringList{QStringLiteral("lookup")} + attributes(copy));
            QCOMPARE(looked.first, 0);
            QCOMPARE(looked.second, QByteArray("updated"));
        }
        QCOMPARE(Keychain::read(m_service, a).value_or("(none)"), QByteArray("updated"));

        QCOMPARE(Keychain::remove(m_service, a), Status::Success);
        for (const QString &copy : {QStringLiteral("1"), QStringLiteral("2")})
            QVERIFY(tool(QStringList{QStringLiteral("lookup")} + attributes(copy)).first != 0);
        QVERIFY(!Keychain::read(m_service, a, &status));
        QCOMPARE(status, Status::ItemNotFound);
    }

    // A session bus that is not there answers at once: reads absent, writes not available.
    void unavailableBus_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("dead socket") << QStringLiteral("unix:path=/nonexistent/quorvane-test-bus");
        QTest::newRow("no address, no bus socket") << QString();
    }

    void unavailableBus()
    {
        QFETCH(QString, address);
        const auto lines = runProbe(QStringLiteral("unavailable"), {}, [&](QProcessEnvironment &env) {
            if (!address.isEmpty())
                env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
            env.remove(QStringLiteral("DISPLAY")); // should a bus ever be autolaunched, it cannot outlive the test
        });
        QCOMPARE(lines.size(), 8);
        for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
            QCOMPARE(it->status, QStringLiteral("NotAvailable"));
            QVERIFY2(it->ms < 500, qPrintable(it.key()));
            QVERIFY(it->hex.isEmpty());
        }
    }

    // No Secret Service on the bus and none activatable: the first call waits briefly for one to show
    // up (a slow login), later calls of the process answer at once.
    void missingServiceWaitsOnceAndBriefly()
    {
        const QString config = QStringLiteral(KEYCHAIN_BUS_WITHOUT_SERVICES);

        const auto lines = runProbe(QStringLiteral("noservice"), privateBus(config));
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines["read"].status, QStringLiteral("NotAvailable"));
        QVERIFY2(lines["read"].ms >= 1500 && lines["read"].ms < 4000, qPrintable(QString::number(lines["read"].ms)));
        QCOMPARE(lines["read2"].status, QStringLiteral("NotAvailable"));
        QVERIFY(lines["read2"].ms < 500);
        QCOMPARE(lines["add"].status, QStringLiteral("NotAvailable"));
        QVERIFY(lines["add"].ms < 500);

        // The same bus, with the keyring starting half a second after the first call: that call
        // waits for it and succeeds.
        const auto late = runProbe(QStringLiteral("lateservice"), privateBus(config));
        QCOMPARE(late.size(), 2);
        QCOMPARE(late["add"].status, QStringLiteral("Success"));
        QVERIFY(late["add"].ms >= 300 && late["add"].ms < 4000);
        QCOMPARE(late["read"].status, QStringLiteral("Success"));
        QCOMPARE(late["read"].hex, QStringLiteral("6c61746500"));
    }

    // A keyring without a default collection, and one whose default collection is locked: reads
    // answer absent and writes not available, at once, without a prompt (the display, when there
    // is one, is left set so that a prompt would show and hang).
    void lockedOrMissingCollection_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("no default collection") << QStringLiteral("nodefault");
        QTest::newRow("locked") << QStringLiteral("locked");
    }

    void lockedOrMissingCollection()
    {
        QFETCH(QString, scenario);
        const auto lines = runProbe(scenario, privateBus());
        if (scenario == QLatin1String("locked")) {
            QCOMPARE(lines.value("addUnlocked").status, QStringLiteral("Success"));
            QCOMPARE(lines.value("readUnlocked").hex, QString::fromLatin1(QByteArray("secret").toHex()));
        }
        for (const char *op : {"read", "add", "update", "remove"}) {
            QVERIFY2(lines.contains(op), op);
            QCOMPARE(lines[op].status, QStringLiteral("NotAvailable"));
            QVERIFY2(lines[op].ms < 1000, op);
            QVERIFY(lines[op].hex.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
