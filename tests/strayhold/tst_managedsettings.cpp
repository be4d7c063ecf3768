// The real program against settings that another party changes: the administrator's managed settings
// keep the notice up when the user removes their own file, and end it when the administrator removes
// "enabled"; a damaged user file leaves the notice as it was and is not moved. The volume that the
// program sets at every application of its settings (full with the alarm on, the level from before the
// launch with it off) shows when it has applied a change.
#include "StrayholdTestSupport.h"

#include "../media/PulseTools.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <unistd.h>

using namespace strayholdtest;

namespace {

constexpr int kFull = 65536;
constexpr int kBefore = 26214; // 40 %, set before each launch

bool levelsAre(int level)
{
    const QList<int> levels = pulsetools::sinkLevels();
    if (levels.isEmpty())
        return false;
    for (int l : levels) {
        if (std::abs(l - level) > 1)
            return false;
    }
    return true;
}

// Runs qvdefaults on the managed folder of a test.
int managedTool(const QString &managedDirectory, const QStringList &arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_MANAGED_DEFAULTS_DIR"), managedDirectory);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QVDEFAULTS_EXECUTABLE), QStringList{QStringLiteral("--managed")} + arguments);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

} // namespace

class TestManagedSettings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void managedEnabledOutlastsTheUsersFile();
    void damagedUserFileKeepsTheNotice();

private:
    QString store() const { return m_store->path(); }
    QString userFile() const { return store() + QLatin1Char('/') + kDomain + QStringLiteral(".json"); }
    QString managed() const { return m_managed->path() + QStringLiteral("/managed"); }
    void start(Strayhold &strayhold);
    // Strayhold's log so far (its standard error).
    QString logOf(Strayhold &strayhold);

    std::unique_ptr<QTemporaryDir> m_store;
    std::unique_ptr<QTemporaryDir> m_managed;
    QList<int> m_levelsBefore;
    bool m_mutedBefore = false;
    QString m_log;
};

void TestManagedSettings::initTestCase()
{
    REQUIRE_SOUND_SERVER();
    if (::geteuid() != 0)
        QSKIP("only root can make the administrator's managed settings");
    m_levelsBefore = pulsetools::sinkLevels();
    m_mutedBefore = pulsetools::sinkMuted().value_or(false);
}

void TestManagedSettings::cleanupTestCase()
{
    if (m_levelsBefore.isEmpty())
        return;
    QStringList levels;
    for (int l : m_levelsBefore)
        levels.append(QString::number(l));
    pulsetools::setSink(levels, m_mutedBefore);
}

void TestManagedSettings::init()
{
    m_store = std::make_unique<QTemporaryDir>();
    m_managed = std::make_unique<QTemporaryDir>();
    QVERIFY(m_store->isValid() && m_managed->isValid());
    m_log.clear();
    QVERIFY(pulsetools::setSink({QStringLiteral("40%")}, false));
    QVERIFY(levelsAre(kBefore));
}

void TestManagedSettings::cleanup()
{
    m_store.reset();
    m_managed.reset();
}

void TestManagedSettings::start(Strayhold &strayhold)
{
    strayhold.setDefaultsDirectory(store());
    strayhold.environment().insert(QStringLiteral("QV_MANAGED_DEFAULTS_DIR"), managed());
    strayhold.environment().insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    strayhold.setOffscreen();
    strayhold.process().setProcessChannelMode(QProcess::SeparateChannels);
    QVERIFY(strayhold.start());
}

QString TestManagedSettings::logOf(Strayhold &strayhold)
{
    m_log += QString::fromLocal8Bit(strayhold.process().readAllStandardError());
    return m_log;
}

void TestManagedSettings::managedEnabledOutlastsTheUsersFile()
{
    QCOMPARE(managedTool(managed(), {QStringLiteral("write"), kDomain, QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")}), 0);
    QVERIFY(writeDefault(store(), QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")));
    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("true")));
    Strayhold strayhold;
    start(strayhold);
    QVERIFY2(QTest::qWaitFor([&] { return levelsAre(kFull) || !strayhold.isRunning(); }, 15000), "the alarm's volume never came");
    QVERIFY(strayhold.isRunning());

    // The user removes their own settings: the program applies what is left (the alarm goes off, the
    // level from before comes back) and stays, since the administrator's "enabled" is still there.
    QVERIFY(QFile::remove(userFile()));
    QVERIFY2(QTest::qWaitFor([&] { return levelsAre(kBefore) || !strayhold.isRunning(); }, 10000),
             "the removal was not applied");
    QVERIFY2(strayhold.isRunning(), qPrintable(logOf(strayhold)));
    // Writing "enabled" away in the user's file changes nothing either.
    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("true")));
    QVERIFY(QTest::qWaitFor([&] { return levelsAre(kFull) || !strayhold.isRunning(); }, 10000));
    QVERIFY(deleteDefault(store(), QStringLiteral("playStrayholdSound")));
    QVERIFY(QTest::qWaitFor([&] { return levelsAre(kBefore) || !strayhold.isRunning(); }, 10000));
    QVERIFY(strayhold.isRunning());

    // The administrator removes "enabled": the program ends as when the user's own setting goes.
    QCOMPARE(managedTool(managed(), {QStringLiteral("delete"), kDomain, QStringLiteral("enabled")}), 0);
    QVERIFY2(strayhold.waitForFinished(10000), "still running after the managed setting was removed");
    QCOMPARE(strayhold.exitStatus(), QProcess::NormalExit);
    QCOMPARE(strayhold.exitCode(), 0);
}

void TestManagedSettings::damagedUserFileKeepsTheNotice()
{
    QVERIFY(writeDefault(store(), QStringLiteral("enabled"), QStringLiteral("-bool"), QStringLiteral("true")));
    QVERIFY(writeDefault(store(), QStringLiteral("playStrayholdSound"), QStringLiteral("-bool"), QStringLiteral("true")));
    Strayhold strayhold;
    start(strayhold);
    QVERIFY2(QTest::qWaitFor([&] { return levelsAre(kFull) || !strayhold.isRunning(); }, 15000), "the alarm's volume never came");
    QVERIFY(strayhold.isRunning());

    // Another process writes garbage into the file in place.
    const QByteArray garbage("{\"enabled\": {\"boolean\": tr\x01\xff");
    QProcess writer;
    writer.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat > \"$0\""), userFile()});
    QVERIFY(writer.waitForStarted());
    writer.write(garbage);
    writer.closeWriteChannel();
    QVERIFY(writer.waitForFinished());
    QVERIFY2(QTest::qWaitFor([&] { return logOf(strayhold).contains(QLatin1String("UserDefaults: damaged file")) || !strayhold.isRunning(); }, 10000),
             qPrintable(logOf(strayhold)));
    QVERIFY2(strayhold.isRunning(), qPrintable(logOf(strayhold)));
    QVERIFY(logOf(strayhold).contains(QLatin1String("the last good contents stay in use")));
    // The reader left the file where it was, as it was.
    QFile file(userFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), garbage);
    file.close();
    QCOMPARE(QDir(store()).entryList({kDomain + QStringLiteral("*")}, QDir::Files | QDir::Hidden),
             QStringList{kDomain + QStringLiteral(".json")});

    // The next good write is applied: the alarm goes off, the level from before comes back.
    QVERIFY(writeFile(userFile(), R"({"enabled": {"boolean": true}, "playStrayholdSound": {"boolean": false}})"));
    QVERIFY2(QTest::qWaitFor([&] { return levelsAre(kBefore) || !strayhold.isRunning(); }, 10000), "the good write was not applied");
    QVERIFY2(strayhold.isRunning(), qPrintable(logOf(strayhold)));
    QCOMPARE(logOf(strayhold).count(QLatin1String("UserDefaults: damaged file")), 1);
}

QTEST_GUILESS_MAIN(TestManagedSettings)
#include "tst_managedsettings.moc"
