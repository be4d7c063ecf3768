// The helper service appquell on its own: the real program on the private system-like bus, answering requests
// through the program's own protocol class, against a fixture Applications folder built for every row. Each row
// checks the answer, the one log line of the request and everything left on disk.
#include "Helpers/appquellhelperProtocol.h"
#include "HostilePlist.h"

#include "platform/system/XpcConnection.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <cerrno>
#include <mutex>
#include <sys/mount.h>
#include <unistd.h>

using platform::XpcConnection;
using platform::XpcError;

namespace {

// Serves both as the address of the requests and as the sign of life: startService waits for this
// name to appear on the bus and stopService for it to vanish.
const QString kServiceName = QStringLiteral("com.quorvane.appquell");

// The identifier goes into the XML without escaping, so it must not contain characters such as &
// or <.
QByteArray infoPlist(const QString &identifier)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" + identifier.toUtf8() + "</string>"
           "<key>CFBundleName</key><string>App</string>"
           "</dict></plist>\n";
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

bool link(const QString &target, const QString &path)
{
    // The link is made at path and points to target, which need not exist yet: buildFixture links
    // to Outside before it creates that folder.
    QDir().mkpath(QFileInfo(path).path());
    return QFile::link(target, path);
}

// Every item below root, links listed but not followed, as paths relative to root.
QStringList itemsBelow(const QString &root)
{
    QStringList items;
    // Without FollowSymlinks the iterator lists a link but does not enter it. Hidden and System
    // bring in dot files and dangling links, so nothing left on disk escapes the comparison.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        items << QDir(root).relativeFilePath(it.next());
    items.sort();
    return items;
}

// Collects what the callbacks report while the test polls total(). Replies and errors are counted
// rather than flagged, so that a second answer to one request would show.
struct Outcome {
    std::mutex mutex;
    int replies = 0;
    int errors = 0;
    bool removed = false;
    XpcError error;
    // Takes the lock itself, and std::mutex is not recursive, so it must not be called while the
    // mutex is held.
    int total()
    {
        std::lock_guard lock(mutex);
        return replies + errors;
    }
};

// The mount points below root, deepest first.
QStringList mountsBelow(const QString &root)
{
    QStringList points;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return points;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QString point = QString::fromUtf8(fields.at(4)).replace(QStringLiteral("\\040"), QStringLiteral(" "));
        if (point.startsWith(root + QLatin1Char('/')))
            points << point;
    }
    std::sort(points.begin(), points.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    return points;
}

// What a removal that failed moved aside in the applications folder.
QStringList leftAside(const QString &apps)
{
    return QDir(apps).entryList({QStringLiteral(".appquell-removing-*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// One request and its expected effect. The texts hold placeholders because the data slot runs
// before init() has made the row's temporary folder, whose path is not known until then.
struct RequestRow {
    QVariantList arguments; // "@APPS@" and "@ROOT@" in texts stand for the fixture's folders
    bool removed = false;
    QString gone;           // the item (relative to the fixture root) that goes with everything below it
};
Q_DECLARE_METATYPE(RequestRow)

class TestAppquell : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requests_data();
    void requests();
    void otherMethodsRefused();
    void introspection();
    void hostileInfoPlistRefused_data();
    void hostileInfoPlistRefused();
    void failedRemovalLeavesNoHalfBundle();
    void mountsInBundles_data();
    void mountsInBundles();
    void secondInstanceRefused();

private:
    bool buildFixture();
    bool startService(QProcess &process);
    void stopService(QProcess &process);
    QVariant placed(const QVariant &value) const;
    QStringList logLines(QProcess &process);
    // Sends one request through the program's protocol class; the one reply's value, or a failure.
    void send(const QVariantMap &request, bool *removed);
    // The program is still serving: a call of another method is answered, and logged.
    void verifyServing();
    QStringList requestLines() { return logLines(*m_service).filter(QStringLiteral("appquell: removeApplication")); }
    QString apps() const { return m_root->path() + QStringLiteral("/Applications"); }

    // Declared before the process so that it is destroyed after it; the program should not outlive
    // the folder it works on.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<QProcess> m_service;
    // Standard error read so far for the current row. Reading drains the process's buffer, so the
    // text has to be kept here.
    QByteArray m_log;
};

void TestAppquell::initTestCase()
{
    // Never the machine's own system bus.
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "the private system bus did not start");
    // Comes after the address check because the first use of systemBus() opens the connection, and
    // without that variable it would go to the default system bus.
    QVERIFY2(QDBusConnection::systemBus().isConnected(), "the private system bus cannot be reached");
    QVERIFY2(QFileInfo(qEnvironmentVariable("APPQUELL")).isExecutable(), "APPQUELL does not name the program");
}

// Creates the bundles that may be removed (Good, Other, Café 2 and Nested) beside items that each
// break one condition: no .app ending, a plain file, no Info.plist, or a link somewhere on the
// way. The chain stops at the first step that fails.
bool TestAppquell::buildFixture()
{
    const QString root = m_root->path();
    const QString apps = root + QStringLiteral("/Applications");
    // Good.app also gets a link to Outside: removing the bundle must delete the link and leave its
    // target alone. Outside.app has a valid Info.plist, so rows that reach it through a link
    // cannot be refused for a missing one. Applications2 repeats Good's identifier, which leaves
    // its place as the difference.
    return writeFile(apps + QStringLiteral("/Good.app/Contents/Info.plist"), infoPlist(QStringLiteral("com.example.good"))) &&
           writeFile(apps + QStringLiteral("/Good.app/Contents/MacOS/good"), "#!/bin/sh\n") &&
           link(root + QStringLiteral("/Outside"), apps + QStringLiteral("/Good.app/Contents/Resources/escape")) &&
           writeFile(apps + QStringLiteral("/Other.app/Contents/Info.plist"), infoPlist(QStringLiteral("com.example.other"))) &&
           writeFile(apps + QStringLiteral("/Café 2.app/Contents/Info.plist"), infoPlist(QStringLiteral("com.example.cafe"))) &&
           writeFile(apps + QStringLiteral("/Utilities/Nested.app/Contents/Info.plist"), infoPlist(QStringLiteral("com.example.nested"))) &&
           writeFile(apps + QStringLiteral("/NotBundle/Contents/Info.plist"), infoPlist(QStringLiteral("com.example.notbundle"))) &&
           writeFile(apps + QStringLiteral("/File.app"), infoPlist(QStringLiteral("com.example.file"))) &&
           QDir().mkpath(apps + QStringLiteral("/NoPlist.app/Contents")) &&
           link(root + QStringLiteral("/Outside"), apps + QStringLiteral("/Linked")) &&
           link(root + QStringLiteral("/Outside/Outside.app"), apps + QStringLiteral("/LinkedApp.app")) &&
           link(root + QStringLiteral("/Outside/Outside.app/Contents"), apps + QStringLiteral("/LinkedContents.app/Contents")) &&
           link(root + QStringLiteral("/Outside/Outside.app/Contents/Info.plist"),
                apps + QStringLiteral("/PlistLink.app/Contents/Info.plist")) &&
           writeFile(root + QStringLiteral("/Outside/Outside.app/Contents/Info.plist"), infoPlist(QStringLiteral("com.example.outside"))) &&
           writeFile(root + QStringLiteral("/Outside/keep.txt"), "kept\n") &&
           writeFile(root + QStringLiteral("/Applications2/Good.app/Contents/Info.plist"), infoPlist(QStringLiteral("com.example.good")));
}

bool TestAppquell::startService(QProcess &process)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_APPLICATIONS_DIR"), m_root->path() + QStringLiteral("/Applications"));
    // logLines reads standard error, so Qt must not send its messages to another log.
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(qEnvironmentVariable("APPQUELL"), {});
    if (!process.waitForStarted(10000))
        return false;
    QDBusConnectionInterface *bus = QDBusConnection::systemBus().interface();
    // A started process is not yet a serving one, hence the wait for its name. The wait also ends
    // when the process dies, which saves the full 20 seconds, and the last check turns that case
    // into a failure.
    return QTest::qWaitFor([&] { return bus->isServiceRegistered(kServiceName).value() || process.state() != QProcess::Running; }, 20000) &&
           process.state() == QProcess::Running;
}

void TestAppquell::stopService(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    QDBusConnectionInterface *bus = QDBusConnection::systemBus().interface();
    // The name must be free before the next row starts, or startService could take the old
    // registration for the new process and send requests too early.
    QVERIFY(QTest::qWaitFor([&] { return !bus->isServiceRegistered(kServiceName).value(); }, 20000));
}

QStringList TestAppquell::logLines(QProcess &process)
{
    // Adds the new output to the kept text and splits all of it again. Callers can therefore poll
    // this repeatedly and still count every line since the row began.
    m_log += process.readAllStandardError();
    QStringList lines;
    for (const QByteArray &line : m_log.split('\n')) {
        if (!line.isEmpty())
            lines << QString::fromUtf8(line);
    }
    return lines;
}

QVariant TestAppquell::placed(const QVariant &value) const
{
    if (value.metaType() == QMetaType::fromType<QString>()) {
        QString text = value.toString();
        text.replace(QStringLiteral("@APPS@"), m_root->path() + QStringLiteral("/Applications"));
        text.replace(QStringLiteral("@ROOT@"), m_root->path());
        return text;
    }
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        return QVariant::fromValue(QDBusVariant(placed(value.value<QDBusVariant>().variant())));
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            *it = placed(*it);
        return map;
    }
    return value;
}

void TestAppquell::init()
{
    // The order matters: the program is handed the folder's path in its environment, so folder and
    // fixture have to exist before it starts.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    QVERIFY(buildFixture());
    m_log.clear();
    m_service = std::make_unique<QProcess>();
    QVERIFY2(startService(*m_service), m_service->readAllStandardError().constData());
}

void TestAppquell::cleanup()
{
    if (m_service)
        stopService(*m_service);
    m_service.reset();
    for (const QString &point : mountsBelow(m_root->path()))
        QCOMPARE(::umount2(QFile::encodeName(point).constData(), MNT_DETACH), 0);
    m_root.reset();
}

namespace {

QVariantMap request(const QString &identifier, const QString &path)
{
    return {{QStringLiteral("bundleIdentifier"), identifier}, {QStringLiteral("filePath"), path}};
}

RequestRow row(const QVariantList &arguments, bool removed, const QString &gone = {})
{
    RequestRow r;
    r.arguments = arguments;
    r.removed = removed;
    r.gone = gone;
    return r;
}

} // namespace

void TestAppquell::requests_data()
{
    QTest::addColumn<RequestRow>("row");
    const QString good = QStringLiteral("com.example.good");
    const QString outside = QStringLiteral("com.example.outside");

    QTest::newRow("bundle with its identifier, as the scan writes it")
        << row({request(good, QStringLiteral("@APPS@/Good.app/"))}, true, QStringLiteral("Applications/Good.app"));
    QTest::newRow("bundle without the final slash")
        << row({request(QStringLiteral("com.example.other"), QStringLiteral("@APPS@/Other.app"))}, true,
               QStringLiteral("Applications/Other.app"));
    QTest::newRow("bundle in a folder of the applications folder")
        << row({request(QStringLiteral("com.example.nested"), QStringLiteral("@APPS@/Utilities/Nested.app/"))}, true,
               QStringLiteral("Applications/Utilities/Nested.app"));
    QTest::newRow("name with escapes, as the scan writes it")
        << row({request(QStringLiteral("com.example.cafe"), QStringLiteral("@APPS@/Caf%C3%A9 2.app/"))}, true,
               QStringLiteral("Applications/Café 2.app"));
    QTest::newRow("wrong identifier") << row({request(QStringLiteral("com.example.other"), QStringLiteral("@APPS@/Good.app/"))}, false);
    QTest::newRow("identifier differing in case") << row({request(QStringLiteral("com.example.Good"), QStringLiteral("@APPS@/Good.app/"))}, false);
    QTest::newRow("the applications folder itself") << row({request(good, QStringLiteral("@APPS@/"))}, false);
    QTest::newRow("the applications folder without a slash") << row({request(good, QStringLiteral("@APPS@"))}, false);
    QTest::newRow("path outside") << row({request(outside, QStringLiteral("@ROOT@/Outside/Outside.app/"))}, false);
    QTest::newRow("folder sharing the folder's name as a prefix")
        << row({request(good, QStringLiteral("@ROOT@/Applications2/Good.app/"))}, false);
    QTest::newRow("../ out of the folder") << row({request(outside, QStringLiteral("@APPS@/../Outside/Outside.app/"))}, false);
    QTest::newRow("../ back into the folder") << row({request(good, QStringLiteral("@APPS@/Utilities/../Good.app/"))}, false);
    QTest::newRow("escaped ../") << row({request(outside, QStringLiteral("@APPS@/%2E%2E/Outside/Outside.app/"))}, false);
    QTest::newRow("escaped slash") << row({request(good, QStringLiteral("@APPS@%2FGood.app/"))}, true, QStringLiteral("Applications/Good.app"));
    QTest::newRow("./ in the path") << row({request(good, QStringLiteral("@APPS@/./Good.app/"))}, false);
    QTest::newRow("double slash") << row({request(good, QStringLiteral("@APPS@//Good.app/"))}, false);
    QTest::newRow("relative path") << row({request(good, QStringLiteral("Good.app/"))}, false);
    QTest::newRow("escaped NUL") << row({request(good, QStringLiteral("@APPS@/Good.app%00/"))}, false);
    QTest::newRow("link inside pointing outside") << row({request(outside, QStringLiteral("@APPS@/Linked/Outside.app/"))}, false);
    QTest::newRow("bundle that is a link") << row({request(outside, QStringLiteral("@APPS@/LinkedApp.app/"))}, false);
    QTest::newRow("Contents that is a link") << row({request(outside, QStringLiteral("@APPS@/LinkedContents.app/"))}, false);
    QTest::newRow("Info.plist that is a link") << row({request(outside, QStringLiteral("@APPS@/PlistLink.app/"))}, false);
    QTest::newRow("bundle without Info.plist") << row({request(good, QStringLiteral("@APPS@/NoPlist.app/"))}, false);
    QTest::newRow("file instead of a folder") << row({request(QStringLiteral("com.example.file"), QStringLiteral("@APPS@/File.app"))}, false);
    QTest::newRow("folder that is not a bundle")
        << row({request(QStringLiteral("com.example.notbundle"), QStringLiteral("@APPS@/NotBundle/"))}, false);
    QTest::newRow("missing item") << row({request(good, QStringLiteral("@APPS@/Absent.app/"))}, false);
    QTest::newRow("bundleIdentifier missing")
        << row({QVariantMap{{QStringLiteral("filePath"), QStringLiteral("@APPS@/Good.app/")}}}, false);
    QTest::newRow("filePath missing") << row({QVariantMap{{QStringLiteral("bundleIdentifier"), good}}}, false);
    QTest::newRow("empty dictionary") << row({QVariantMap()}, false);
    QTest::newRow("empty identifier") << row({request(QString(), QStringLiteral("@APPS@/Good.app/"))}, false);
    QTest::newRow("identifier not text")
        << row({QVariantMap{{QStringLiteral("bundleIdentifier"), 7}, {QStringLiteral("filePath"), QStringLiteral("@APPS@/Good.app/")}}}, false);
    QTest::newRow("filePath as bytes")
        << row({QVariantMap{{QStringLiteral("bundleIdentifier"), good}, {QStringLiteral("filePath"), QByteArray("/x/Good.app/")}}}, false);
    QTest::newRow("filePath as a list")
        << row({QVariantMap{{QStringLiteral("bundleIdentifier"), good},
                            {QStringLiteral("filePath"), QStringList{QStringLiteral("@APPS@/Good.app/")}}}}, false);
    QTest::newRow("identifier as a variant in a variant")
        << row({QVariantMap{{QStringLiteral("bundleIdentifier"), QVariant::fromValue(QDBusVariant(good))},
                            {QStringLiteral("filePath"), QStringLiteral("@APPS@/Good.app/")}}}, false);
    QTest::newRow("filePath as a variant in a variant")
        << row({QVariantMap{{QStringLiteral("bundleIdentifier"), good},
                            {QStringLiteral("filePath"), QVariant::fromValue(QDBusVariant(QStringLiteral("@APPS@/Good.app/")))}}}, false);
    QTest::newRow("text instead of a dictionary") << row({QStringLiteral("@APPS@/Good.app/")}, false);
    QTest::newRow("two dictionaries")
        << row({request(good, QStringLiteral("@APPS@/Good.app/")), request(good, QStringLiteral("@APPS@/Good.app/"))}, false);
}

void TestAppquell::requests()
{
    QFETCH(RequestRow, row);
    const QString root = m_root->path();
    const QStringList before = itemsBelow(root);
    QStringList expected;
    for (const QString &item : before) {
        if (row.gone.isEmpty() || (item != row.gone && !item.startsWith(row.gone + QLatin1Char('/'))))
            expected << item;
    }
    if (!row.gone.isEmpty())
        QVERIFY2(expected.size() < before.size(), "the fixture lacks the item to be removed");

    QVariantList arguments;
    for (const QVariant &argument : std::as_const(row.arguments))
        arguments << placed(argument);

    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    auto outcome = std::make_shared<Outcome>();
    const auto errorHandler = [outcome](const XpcError &error) {
        std::lock_guard lock(outcome->mutex);
        ++outcome->errors;
        outcome->error = error;
    };
    const auto reply = [outcome](const QVariantList &values) {
        std::lock_guard lock(outcome->mutex);
        ++outcome->replies;
        outcome->removed = values.value(0).toBool();
    };
    if (arguments.size() == 1 && arguments.first().metaType() == QMetaType::fromType<QVariantMap>()) {
        const auto helper = connection->remoteObjectProxyWithErrorHandler<appquellhelperProtocol>(errorHandler);
        helper.removeApplication(arguments.first().toMap(), [reply](bool removed) { reply({removed}); });
    } else {
        connection->remoteObjectProxyWithErrorHandler(errorHandler)
            .invoke(QStringLiteral("removeApplication"), arguments, QStringLiteral("b"), reply);
    }
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    {
        std::lock_guard lock(outcome->mutex);
        QVERIFY2(outcome->errors == 0, qPrintable(outcome->error.description()));
        QCOMPARE(outcome->replies, 1);
        QCOMPARE(outcome->removed, row.removed);
    }
    QCOMPARE(itemsBelow(root), expected);

    // One log line for the request, with its outcome; the program is still serving.
    QVERIFY(QTest::qWaitFor([&] { return logLines(*m_service).filter(QStringLiteral("appquell: removeApplication")).size() >= 1; }, 20000));
    verifyServing();
    const QStringList lines = logLines(*m_service).filter(QStringLiteral("appquell: removeApplication"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().endsWith(row.removed ? QStringLiteral(": removed") : QStringLiteral(")")), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(row.removed ? QStringLiteral(": removed") : QStringLiteral(": refused (")), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(QStringLiteral("from uid %1").arg(::getuid())), qPrintable(lines.first()));
    QCOMPARE(m_service->state(), QProcess::Running);
}

void TestAppquell::otherMethodsRefused()
{
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    auto outcome = std::make_shared<Outcome>();
    connection->remoteObjectProxyWithErrorHandler([outcome](const XpcError &error) {
        std::lock_guard lock(outcome->mutex);
        ++outcome->errors;
        outcome->error = error;
    }).invoke(QStringLiteral("removeEverything"), {QVariantMap()}, QStringLiteral("b"), [outcome](const QVariantList &) {
        std::lock_guard lock(outcome->mutex);
        ++outcome->replies;
    });
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    // Taken after the wait, because total() needs the same mutex, and held to the end of the
    // function.
    std::lock_guard lock(outcome->mutex);
    QCOMPARE(outcome->replies, 0);
    // A method outside the protocol gets an error and no reply, unlike a refused removal, which is
    // answered with false.
    QCOMPARE(int(outcome->error.code), int(XpcError::Code::Refused));
    QVERIFY(QTest::qWaitFor([&] { return logLines(*m_service).filter(QStringLiteral("appquell: \"removeEverything\"")).size() == 1; }, 20000));
    QCOMPARE(itemsBelow(m_root->path()).filter(QStringLiteral("Good.app")).isEmpty(), false);
}

// The bus describes the one method with its argument and reply types, on the object named after the service.
void TestAppquell::introspection()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, QStringLiteral("/com/quorvane/appquell"),
                                                             QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                             QStringLiteral("Introspect"));
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 20000);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    const QString xml = reply.arguments().value(0).toString();
    QVERIFY2(xml.contains(QStringLiteral("<interface name=\"com.quorvane.appquell\"><method name=\"removeApplication\">"
                                         "<arg name=\"request\" type=\"a{sv}\" direction=\"in\"/>"
                                         "<arg name=\"removed\" type=\"b\" direction=\"out\"/></method></interface>")),
             qPrintable(xml));
}

void TestAppquell::secondInstanceRefused()
{
    // The program started by init() already holds the bus name. A second one has to log why it
    // cannot serve and exit with code 1 by itself, leaving the first running.
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    second.setProcessEnvironment(env);
    second.start(qEnvironmentVariable("APPQUELL"), {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.readAllStandardError().contains("appquell: cannot serve com.quorvane.appquell"), "no reason logged");
    QCOMPARE(m_service->state(), QProcess::Running);
}

void TestAppquell::send(const QVariantMap &request, bool *removed)
{
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    auto outcome = std::make_shared<Outcome>();
    connection->remoteObjectProxyWithErrorHandler<appquellhelperProtocol>([outcome](const XpcError &error) {
        std::lock_guard lock(outcome->mutex);
        ++outcome->errors;
        outcome->error = error;
    }).removeApplication(placed(request).toMap(), [outcome](bool value) {
        std::lock_guard lock(outcome->mutex);
        ++outcome->replies;
        outcome->removed = value;
    });
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    std::lock_guard lock(outcome->mutex);
    QVERIFY2(outcome->errors == 0, qPrintable(outcome->error.description()));
    QCOMPARE(outcome->replies, 1);
    *removed = outcome->removed;
}

void TestAppquell::verifyServing()
{
    const qsizetype before = logLines(*m_service).filter(QStringLiteral("appquell: \"ping\"")).size();
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    auto sentinel = std::make_shared<Outcome>();
    connection->remoteObjectProxyWithErrorHandler([sentinel](const XpcError &) {
        std::lock_guard lock(sentinel->mutex);
        ++sentinel->errors;
    }).invoke(QStringLiteral("ping"), {}, QString(), [sentinel](const QVariantList &) {
        std::lock_guard lock(sentinel->mutex);
        ++sentinel->replies;
    });
    QVERIFY(QTest::qWaitFor([&] { return sentinel->total() > 0; }, 30000));
    QVERIFY(QTest::qWaitFor([&] { return logLines(*m_service).filter(QStringLiteral("appquell: \"ping\"")).size() == before + 1; }, 20000));
    QCOMPARE(m_service->state(), QProcess::Running);
}

// An Info.plist nested far deeper than any real one, well under the size cap, is refused without a crash.
void TestAppquell::hostileInfoPlistRefused_data()
{
    QTest::addColumn<QByteArray>("plist");
    QTest::newRow("200,000 openings whose attribute looks like an empty element's end")
        << hostileplist::nestedXml(200000, "<array x=\"/>\">");
    QTest::newRow("binary, 200,000 arrays deep") << hostileplist::nestedBinary(200000);
}

void TestAppquell::hostileInfoPlistRefused()
{
    QFETCH(QByteArray, plist);
    QVERIFY(writeFile(apps() + QStringLiteral("/Hostile.app/Contents/Info.plist"), plist));
    const QStringList before = itemsBelow(m_root->path());
    bool removed = true;
    send(request(QStringLiteral("com.example.hostile"), QStringLiteral("@APPS@/Hostile.app/")), &removed);
    QCOMPARE(removed, false);
    QVERIFY(QTest::qWaitFor([&] { return requestLines().size() == 1; }, 20000));
    QVERIFY2(requestLines().first().endsWith(QStringLiteral(": refused (the Info.plist cannot be read)")), qPrintable(requestLines().first()));
    QCOMPARE(itemsBelow(m_root->path()), before);
    verifyServing();
}

// A removal that fails half-way (here: folders nested deeper than the removal goes) leaves nothing of the
// bundle in its place: it was moved aside whole first, and what is left there goes at the next request.
void TestAppquell::failedRemovalLeavesNoHalfBundle()
{
    QString deep = apps() + QStringLiteral("/Good.app/Contents/Resources/deep");
    for (int i = 0; i < 300; ++i)
        deep += QStringLiteral("/d");
    QVERIFY(QDir().mkpath(deep));
    QVERIFY(writeFile(deep + QStringLiteral("/file"), "x"));
    QStringList others = itemsBelow(m_root->path()).filter(QRegularExpression(QStringLiteral("^(?!Applications/Good\\.app)")));

    bool removed = true;
    send(request(QStringLiteral("com.example.good"), QStringLiteral("@APPS@/Good.app/")), &removed);
    QCOMPARE(removed, false);
    QVERIFY(QTest::qWaitFor([&] { return requestLines().size() == 1; }, 20000));
    const QString line = requestLines().first();
    QVERIFY2(line.contains(QStringLiteral(": removal failed (folders nested too deeply; what is left of the bundle stays aside as .appquell-removing-")),
             qPrintable(line));
    QVERIFY(!QFileInfo::exists(apps() + QStringLiteral("/Good.app")));
    const QStringList aside = leftAside(apps());
    QCOMPARE(aside.size(), 1);
    QVERIFY2(line.contains(aside.first()), qPrintable(line));
    QStringList now = itemsBelow(m_root->path()).filter(QRegularExpression(QStringLiteral("^(?!Applications/\\.appquell-removing-)")));
    QCOMPARE(now, others);

    // Once what stopped it is gone, the next request removes what was left aside, then does its own work.
    QVERIFY(QDir(apps() + QLatin1Char('/') + aside.first() + QStringLiteral("/Contents/Resources/deep")).removeRecursively());
    send(request(QStringLiteral("com.example.other"), QStringLiteral("@APPS@/Other.app/")), &removed);
    QCOMPARE(removed, true);
    QVERIFY(QTest::qWaitFor([&] { return requestLines().size() == 2; }, 20000));
    QCOMPARE(logLines(*m_service).filter(QStringLiteral("appquell: %1, left aside by an earlier removal, removed").arg(aside.first())).size(), 1);
    QVERIFY(leftAside(apps()).isEmpty());
    others.removeIf([](const QString &item) { return item.startsWith(QStringLiteral("Applications/Other.app")); });
    QCOMPARE(itemsBelow(m_root->path()), others);
    verifyServing();
}

void TestAppquell::mountsInBundles_data()
{
    QTest::addColumn<bool>("plistMounted"); // else a folder of the bundle is a busy mount point
    QTest::newRow("Info.plist bound from another file system") << true;
    QTest::newRow("busy mount point inside the bundle") << false;
}

// An Info.plist bound from another file system is refused; a mount point inside the bundle stops its removal
// (nothing below it is touched), and the bundle, moved aside, is removed at the next start once it is free.
void TestAppquell::mountsInBundles()
{
    QFETCH(bool, plistMounted);
    const QString root = m_root->path();
    const QString other = root + QStringLiteral("/OtherFs");
    QVERIFY(QDir().mkpath(other));
    if (::mount("qvtest", QFile::encodeName(other).constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("mounting is not permitted here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    if (plistMounted) {
        QVERIFY(writeFile(other + QStringLiteral("/Info.plist"), infoPlist(QStringLiteral("com.example.mounted"))));
        const QString plist = apps() + QStringLiteral("/Mounted.app/Contents/Info.plist");
        QVERIFY(writeFile(plist, infoPlist(QStringLiteral("com.example.unmounted"))));
        QCOMPARE(::mount(QFile::encodeName(other + QStringLiteral("/Info.plist")).constData(), QFile::encodeName(plist).constData(),
                         nullptr, MS_BIND, nullptr), 0);
        const QStringList before = itemsBelow(root);
        bool removed = true;
        send(request(QStringLiteral("com.example.mounted"), QStringLiteral("@APPS@/Mounted.app/")), &removed);
        QCOMPARE(removed, false);
        QVERIFY(QTest::qWaitFor([&] { return requestLines().size() == 1; }, 20000));
        QVERIFY2(requestLines().first().endsWith(QStringLiteral(": refused (no readable Info.plist (Contents/Info.plist: is a mount point))")),
                 qPrintable(requestLines().first()));
        QCOMPARE(itemsBelow(root), before);
        verifyServing();
        return;
    }
    QVERIFY(writeFile(other + QStringLiteral("/keep.txt"), "kept\n"));
    const QString point = apps() + QStringLiteral("/Good.app/Contents/Resources/mnt");
    QVERIFY(QDir().mkpath(point));
    QCOMPARE(::mount(QFile::encodeName(other).constData(), QFile::encodeName(point).constData(), nullptr, MS_BIND, nullptr), 0);
    bool removed = true;
    send(request(QStringLiteral("com.example.good"), QStringLiteral("@APPS@/Good.app/")), &removed);
    QCOMPARE(removed, false);
    QVERIFY(QTest::qWaitFor([&] { return requestLines().size() == 1; }, 20000));
    QVERIFY2(requestLines().first().contains(QStringLiteral(": removal failed (")), qPrintable(requestLines().first()));
    QVERIFY(!QFileInfo::exists(apps() + QStringLiteral("/Good.app")));
    const QStringList aside = leftAside(apps());
    QCOMPARE(aside.size(), 1);
    QCOMPARE(itemsBelow(other), QStringList{QStringLiteral("keep.txt")});

    stopService(*m_service);
    const QString moved = apps() + QLatin1Char('/') + aside.first() + QStringLiteral("/Contents/Resources/mnt");
    QCOMPARE(mountsBelow(root).count(moved), 1);
    QCOMPARE(::umount2(QFile::encodeName(moved).constData(), 0), 0);
    m_log.clear();
    m_service = std::make_unique<QProcess>();
    QVERIFY(startService(*m_service));
    QVERIFY(QTest::qWaitFor([&] {
        return logLines(*m_service).filter(QStringLiteral("appquell: %1, left aside by an earlier removal, removed").arg(aside.first())).size() == 1;
    }, 20000));
    QVERIFY(leftAside(apps()).isEmpty());
    QCOMPARE(itemsBelow(other), QStringList{QStringLiteral("keep.txt")});
    verifyServing();
}

QTEST_GUILESS_MAIN(TestAppquell)
#include "tst_appquell.moc"
