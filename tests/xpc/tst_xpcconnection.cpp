// XpcConnection against a small service of the test's own: one answer per call (reply or error handler), on the
// connection's thread, in the order of the calls; every way of "cannot be reached"; the connection kept alive by
// its pending call.
#include "Helpers/appquellhelperProtocol.h"
#include "platform/system/XpcConnection.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using platform::XpcConnection;
using platform::XpcError;

namespace {

// EchoService's D-Bus interface string in its Q_CLASSINFO is this same text; change the two
// together.
const QString kServiceName = QStringLiteral("com.quorvane.test.echo");
// No service in these tests registers this name, so a call to it shows what happens when a name
// has no owner.
const QString kAbsentName = QStringLiteral("com.quorvane.test.absent");

// What one call got back.
struct Outcome {
    // Guards the fields below. The handlers write them on the connection's thread while the test
    // reads them on the main thread.
    std::mutex mutex;
    int replies = 0;
    int errors = 0;
    QVariantList values;
    XpcError error;
    // Filled in by the handlers of TestXpcConnection::call. recordError and recordReply leave it
    // and onConnectionThread at their defaults.
    std::thread::id thread;
    bool onConnectionThread = false;

    // Takes the mutex itself, and std::mutex is not recursive. Code that already holds the lock
    // must add replies and errors directly, as the tests do after their waits.
    int total()
    {
        std::lock_guard lock(mutex);
        return replies + errors;
    }
    // With recordReply, serves the tests that build their own proxy so that they can pass a
    // time-out to invoke, which TestXpcConnection::call has no parameter for.
    void recordError(const XpcError &e)
    {
        std::lock_guard lock(mutex);
        ++errors;
        error = e;
    }
    void recordReply(const QVariantList &v)
    {
        std::lock_guard lock(mutex);
        ++replies;
        values = v;
    }
};

} // namespace

// The service: answers at once, late, with another type, with an error, or not until told.
class EchoService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvane.test.echo")
public:
    // connectToBus hands back an existing connection when the name is already in use, so the
    // serial gives each instance a name of its own: echo-service-1, then echo-service-2.
    explicit EchoService(QDBusConnection::BusType bus) : m_connectionName(QStringLiteral("echo-service-%1").arg(++s_serial))
    {
        m_bus = bus;
    }
    // Closing the connection makes the bus release the service name, so the next test can register
    // it again. After leave() there is no connection of this name left to close.
    ~EchoService() override { QDBusConnection::disconnectFromBus(m_connectionName); }

    // The object is registered before the name, so a caller that finds the name owned also finds
    // the object behind it. The && chain stops at the first failure, and a name that cannot be
    // registered makes the result false.
    bool start()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_bus, m_connectionName);
        return bus.isConnected() &&
               bus.registerObject(XpcConnection::objectPathForServiceName(kServiceName), this,
                                  QDBusConnection::ExportAllSlots) &&
               bus.registerService(kServiceName);
    }
    // Leaves the bus, with any held call unanswered.
    void leave() { QDBusConnection::disconnectFromBus(m_connectionName); }
    // Answers the held calls with true.
    void answerHeld()
    {
        // Looks up the connection that start() opened by its name; this constructor does not open
        // a new one.
        QDBusConnection bus(m_connectionName);
        for (const QDBusMessage &call : m_held)
            bus.send(call.createReply(true));
        // A message left in the list would be answered a second time by the next call of
        // answerHeld().
        m_held.clear();
    }
    // Each slot below adds one when it is entered, so this counts calls that reached the service,
    // whether or not they were answered.
    int calls() const { return m_calls.load(); }
    // m_held needs no lock: the slots run on the thread this object lives on, the main thread, and
    // the tests read it there too. That also means the service answers just while the main thread
    // runs its event loop, which is why the tests wait with qWaitFor.
    int held() const { return int(m_held.size()); }

public slots:
    // The C++ parameter and return types set the D-Bus signature, here b in and b out. A call with
    // a string argument does not match this slot.
    bool answer(bool value)
    {
        ++m_calls;
        return value;
    }
    QString echoText(const QString &text)
    {
        ++m_calls;
        return text;
    }
    bool late(int milliseconds)
    {
        ++m_calls;
        // Tells QtDBus not to send the slot's return value as the reply. The false returned below
        // is there for the signature and does not reach the caller.
        setDelayedReply(true);
        // message() and connection() are valid just while the slot runs, so both are copied for
        // the timer that fires later.
        const QDBusMessage call = message();
        QDBusConnection bus = connection();
        // With this as the timer's context, a service destroyed before the time is up drops the
        // timer and sends no answer.
        QTimer::singleShot(milliseconds, this, [call, bus]() mutable { bus.send(call.createReply(true)); });
        return false;
    }
    // Keeps the caller waiting until answerHeld() replies or leave() takes the service off the
    // bus. Tests wait for held() to become 1 first, so they know the call has arrived.
    bool hold()
    {
        ++m_calls;
        setDelayedReply(true);
        m_held.push_back(message());
        return false;
    }
    void fail()
    {
        ++m_calls;
        // sendErrorReply also marks the reply as delayed, so no ordinary empty reply follows the
        // error when the slot returns.
        sendErrorReply(QStringLiteral("com.quorvane.test.Error.Failed"), QStringLiteral("it failed"));
    }

private:
    static inline int s_serial = 0;
    QDBusConnection::BusType m_bus;
    QString m_connectionName;
    std::atomic<int> m_calls{0};
    std::vector<QDBusMessage> m_held;
};

// QTest runs the private slots as tests, apart from initTestCase, cleanup and the _data functions,
// which it calls around them. A failed check returns from the test function at once, so whatever
// must be undone is left to cleanup or to a scope guard.
class TestXpcConnection : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void oneAnswerPerCall_data();
    void oneAnswerPerCall();
    void callsRunInOrderOnOneThread();
    void callsFromManyThreads();
    void keptAliveUntilTheReply();
    void nothingSentBeforeResume();
    void neverResumedGoesWithItsCalls();
    void serviceLeavesBeforeReplying();
    void protocolClass();
    void replyTimeouts_data();
    void replyTimeouts();
    void callWithoutTimeoutEndsWhenTheServiceLeaves();
    void removalOutlastsTheDefaultTimeout();

private:
    // Declared outside the slots section, so QTest does not take it for a test.
    static void call(const std::shared_ptr<XpcConnection> &connection, const QString &member, const QVariantList &args,
                     const QString &signature, const std::shared_ptr<Outcome> &outcome);
    // A member and not a local, so that cleanup can destroy it after the test function's own
    // connections have gone out of scope.
    std::unique_ptr<EchoService> m_service;
};

// A failure here makes QTest skip the tests. The variable is checked before systemBus() is called,
// because that call would otherwise connect to the machine's system bus.
void TestXpcConnection::initTestCase()
{
    // Never the machine's own buses.
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "the private system bus did not start");
    QVERIFY2(QDBusConnection::systemBus().isConnected(), "the private system bus cannot be reached");
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "the session bus cannot be reached");
}

// Runs after each test function and each data row, also after a failed one, so the service name is
// free again before the next service starts.
void TestXpcConnection::cleanup()
{
    m_service.reset();
}

void TestXpcConnection::call(const std::shared_ptr<XpcConnection> &connection, const QString &member,
                             const QVariantList &args, const QString &signature, const std::shared_ptr<Outcome> &outcome)
{
    // The handlers hold the connection weakly. A strong reference in them would itself keep the
    // connection alive, and keptAliveUntilTheReply and neverResumedGoesWithItsCalls could no
    // longer tell who holds it.
    std::weak_ptr<XpcConnection> weak = connection;
    auto proxy = connection->remoteObjectProxyWithErrorHandler([outcome, weak](const XpcError &error) {
        // Held until the handler ends, so a waiter that sees total() rise above 0 also finds the
        // error, the thread and the flag already set.
        std::lock_guard lock(outcome->mutex);
        ++outcome->errors;
        outcome->error = error;
        outcome->thread = std::this_thread::get_id();
        // When the connection is already gone, as for calls on one that was never resumed, lock()
        // gives null and the flag stays false. That test therefore checks the thread id instead.
        const auto live = weak.lock();
        outcome->onConnectionThread = live && live->isCurrentThread();
    });
    // The signature is the type expected of the reply. A reply of another type goes to the error
    // handler, as the row "reply of another type" checks.
    proxy.invoke(member, args, signature, [outcome, weak](const QVariantList &values) {
        std::lock_guard lock(outcome->mutex);
        ++outcome->replies;
        outcome->values = values;
        outcome->thread = std::this_thread::get_id();
        const auto live = weak.lock();
        outcome->onConnectionThread = live && live->isCurrentThread();
    });
}

// One row of oneAnswerPerCall. The defaults describe a running service on the system bus, so the
// helpers below set just what differs.
struct CallRow {
    bool privileged = true;    // the system bus, else the session bus
    // False does not mean that no service runs at all: oneAnswerPerCall then starts it on the
    // other bus.
    bool serviceRunning = true;
    QString service = kServiceName;
    QString member;
    QVariantList arguments;
    QString replySignature;
    // Shorter than the test's 30000 ms wait, so a lost reply shows up as a TimedOut outcome before
    // the wait itself gives up.
    int timeoutMs = 20000;
    bool replied = false;
    QVariantList values;       // when replied
    XpcError::Code error{};    // when not
    QString errorName;         // when not, if the bus names it
};
// QTest stores column values as meta types, so addColumn<CallRow> and QFETCH need this
// declaration.
Q_DECLARE_METATYPE(CallRow)

CallRow replyRow(const QString &member, const QVariantList &arguments, const QString &signature, const QVariantList &values)
{
    CallRow row;
    row.member = member;
    row.arguments = arguments;
    row.replySignature = signature;
    row.replied = true;
    row.values = values;
    return row;
}

// An empty errorName makes the test skip its checks on the name, for errors where the row does not
// state one.
CallRow errorRow(const QString &member, const QVariantList &arguments, const QString &signature, XpcError::Code error,
                 const QString &errorName = {})
{
    CallRow row;
    row.member = member;
    row.arguments = arguments;
    row.replySignature = signature;
    row.error = error;
    row.errorName = errorName;
    return row;
}

// The same row on the session bus, for a service of another name, with no service of that name on its own bus,
// or with a time-out.
CallRow onSessionBus(CallRow row)
{
    // The row is taken by value and returned, so these helpers nest. For example,
    // serviceOnTheOtherBus(onSessionBus(row)) gives privileged false and serviceRunning false: the
    // call goes to the session bus while the service runs on the system bus.
    row.privileged = false;
    return row;
}
CallRow forService(CallRow row, const QString &service)
{
    // Changes just the name the connection asks for. EchoService still registers kServiceName, so
    // the bus is reachable and the name alone is missing.
    row.service = service;
    return row;
}
CallRow serviceOnTheOtherBus(CallRow row)
{
    row.serviceRunning = false;
    return row;
}
CallRow withTimeout(CallRow row, int milliseconds)
{
    row.timeoutMs = milliseconds;
    return row;
}

void TestXpcConnection::oneAnswerPerCall_data()
{
    // A single column holds the whole row, so a new field in CallRow needs no change to the
    // existing rows.
    QTest::addColumn<CallRow>("row");
    const QString answer = QStringLiteral("answer");
    const QString b = QStringLiteral("b");
    const QString unknown = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
    using Code = XpcError::Code;
    QTest::newRow("reply on the system bus") << replyRow(answer, {true}, b, {true});
    QTest::newRow("reply false") << replyRow(answer, {false}, b, {false});
    QTest::newRow("reply on the session bus") << onSessionBus(replyRow(answer, {true}, b, {true}));
    // Text outside ASCII and with quotes must come back unchanged.
    QTest::newRow("text through") << replyRow(QStringLiteral("echoText"), {QStringLiteral("é \"x\"")}, QStringLiteral("s"),
                                              {QStringLiteral("é \"x\"")});
    QTest::newRow("late reply within the time-out") << replyRow(QStringLiteral("late"), {200}, b, {true});
    QTest::newRow("no owner of the name")
        << forService(errorRow(answer, {true}, b, Code::ServiceUnavailable, unknown), kAbsentName);
    QTest::newRow("no owner on the session bus")
        << serviceOnTheOtherBus(onSessionBus(errorRow(answer, {true}, b, Code::ServiceUnavailable, unknown)));
    // Nothing but the bus differs here: the same name is owned on the session bus, and a
    // privileged connection must still report it as unavailable.
    QTest::newRow("a session service is not the system one")
        << serviceOnTheOtherBus(errorRow(answer, {true}, b, Code::ServiceUnavailable, unknown));
    QTest::newRow("unknown method refused")
        << errorRow(QStringLiteral("noSuchCall"), {}, b, Code::Refused, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    // The argument travels as s while the slot takes b. No slot matches, so the bus error is the
    // same as for a method that does not exist.
    QTest::newRow("wrong arguments refused")
        << errorRow(answer, {QStringLiteral("yes")}, b, Code::Refused, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
    // hold() leaves the call unanswered, so the 300 ms set on the connection is what ends it.
    QTest::newRow("timed out")
        << withTimeout(errorRow(QStringLiteral("hold"), {}, b, Code::TimedOut, QStringLiteral("org.freedesktop.DBus.Error.NoReply")), 300);
    // The service answers properly with the string "true". It must not be converted to a bool, and
    // there is no bus error behind this case, so the row gives no error name.
    QTest::newRow("reply of another type") << errorRow(QStringLiteral("echoText"), {QStringLiteral("true")}, b, Code::InvalidReply);
    // An error name of the service's own is reported as ServiceError, while the unknown method
    // above counts as Refused.
    QTest::newRow("error of the service")
        << errorRow(QStringLiteral("fail"), {}, QString(), Code::ServiceError, QStringLiteral("com.quorvane.test.Error.Failed"));
}

void TestXpcConnection::oneAnswerPerCall()
{
    QFETCH(CallRow, row);
    if (row.serviceRunning) {
        // A row on one bus runs the service on the other when it expects none on its own.
        m_service = std::make_unique<EchoService>(row.privileged ? QDBusConnection::SystemBus : QDBusConnection::SessionBus);
        QVERIFY(m_service->start());
    } else {
        m_service = std::make_unique<EchoService>(row.privileged ? QDBusConnection::SessionBus : QDBusConnection::SystemBus);
        QVERIFY(m_service->start());
    }

    // The Privileged option selects the system bus and 0 the session bus, which has to agree with
    // the bus chosen for the service above.
    auto connection = XpcConnection::initWithMachServiceName(row.service, row.privileged ? XpcConnection::Privileged : 0);
    QCOMPARE(connection->isPrivileged(), row.privileged);
    connection->setReplyTimeout(row.timeoutMs);
    connection->resume();
    auto outcome = std::make_shared<Outcome>();
    call(connection, row.member, row.arguments, row.replySignature, outcome);
    // Any outcome ends the wait, so an answer of the wrong kind fails in the checks below with its
    // details and not as a bare time-out.
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));

    // A second call on the same connection runs after the first has wholly finished: by its answer, any second
    // answer to the first would have come.
    auto sentinel = std::make_shared<Outcome>();
    // In the rows without a reachable service this call ends in an error too. That is enough,
    // because the wait counts replies and errors alike.
    call(connection, QStringLiteral("answer"), {true}, QStringLiteral("b"), sentinel);
    QVERIFY(QTest::qWaitFor([&] { return sentinel->total() > 0; }, 30000));

    // Held for the rest of the function, so the sum below is taken from the fields and not from
    // total(), which would lock again.
    std::lock_guard lock(outcome->mutex);
    QCOMPARE(outcome->replies + outcome->errors, 1);
    QVERIFY(outcome->thread != std::this_thread::get_id());
    QVERIFY(outcome->onConnectionThread);
    if (row.replied) {
        QCOMPARE(outcome->replies, 1);
        QCOMPARE(outcome->values, row.values);
    } else {
        QCOMPARE(outcome->errors, 1);
        QCOMPARE(int(outcome->error.code), int(row.error));
        QCOMPARE(outcome->error.serviceName, row.service);
        if (!row.errorName.isEmpty())
            QCOMPARE(outcome->error.name, row.errorName);
        const QString line = outcome->error.description();
        // The description has to open with the service name and a space, for example
        // "com.quorvane.test.echo " and then the reason.
        QVERIFY2(line.startsWith(row.service + QLatin1Char(' ')), qPrintable(line));
        if (!row.errorName.isEmpty())
            QVERIFY2(line.contains(row.errorName), qPrintable(line));
    }
}

// Uses one proxy for two calls, with handlers that write to shared locals, to check both the order
// and the thread of the answers.
void TestXpcConnection::callsRunInOrderOnOneThread()
{
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    // Guards errors, order and threads, which the handlers fill on the connection's thread.
    std::mutex mutex;
    QStringList errors;
    auto proxy = connection->remoteObjectProxyWithErrorHandler([&](const XpcError &error) {
        std::lock_guard lock(mutex);
        errors << error.description();
    });
    QStringList order;
    std::vector<std::thread::id> threads;
    // The first answers late, the second at once: still answered in the order sent.
    proxy.invoke(QStringLiteral("late"), {150}, QStringLiteral("b"), [&](const QVariantList &) {
        std::lock_guard lock(mutex);
        order << QStringLiteral("late");
        threads.push_back(std::this_thread::get_id());
    });
    // This one needs no time at the service. Were the two calls independent, its answer would
    // arrive about 150 ms before the first and order would read now, late.
    proxy.invoke(QStringLiteral("echoText"), {QStringLiteral("now")}, QStringLiteral("s"), [&](const QVariantList &values) {
        std::lock_guard lock(mutex);
        order << values.value(0).toString();
        threads.push_back(std::this_thread::get_id());
    });
    // Errors count towards the 2 as well, so a failed call ends the wait early. The lambda's lock
    // is released on each return, before the lock below is taken.
    QVERIFY(QTest::qWaitFor([&] { std::lock_guard lock(mutex); return order.size() + errors.size() == 2; }, 30000));
    // Stays held during the second connection's call further down. That causes no deadlock,
    // because the handlers of call() lock the mutex of their own Outcome.
    std::lock_guard lock(mutex);
    QCOMPARE(errors, QStringList());
    QCOMPARE(order, QStringList({QStringLiteral("late"), QStringLiteral("now")}));
    // Checked before threads[0] and threads[1] are read, since indexing past the end would be
    // undefined.
    QCOMPARE(threads.size(), std::size_t(2));
    QCOMPARE(threads[0], threads[1]);
    QVERIFY(threads[0] != std::this_thread::get_id());

    // Another connection answers on the same I/O thread: no connection has a thread of its own.
    auto other = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    other->resume();
    auto outcome = std::make_shared<Outcome>();
    call(other, QStringLiteral("answer"), {true}, QStringLiteral("b"), outcome);
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    std::lock_guard outcomeLock(outcome->mutex);
    QCOMPARE(outcome->thread, threads[0]);
    QVERIFY(outcome->onConnectionThread);
}

// Four threads make ten calls each through one connection, and each of the 40 calls must get its
// own value back, once.
void TestXpcConnection::callsFromManyThreads()
{
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 10;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    // All outcomes exist before the first thread starts, so the vector does not grow while the
    // threads read from it.
    for (int i = 0; i < kThreads * kCallsEach; ++i)
        outcomes.push_back(std::make_shared<Outcome>());
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the threads are joined before those locals go away.
        callers.emplace_back([&, t] {
            // Thread 2, call 3 uses outcome 2 * 10 + 3 = 23 and sends (2 + 3) % 2 == 0, which is
            // false. Neighbouring calls send opposite values, so an answer given to the
            // neighbouring call would be noticed.
            for (int i = 0; i < kCallsEach; ++i)
                call(connection, QStringLiteral("answer"), {(t + i) % 2 == 0}, QStringLiteral("b"), outcomes[t * kCallsEach + i]);
        });
    }
    // The service runs on this thread and cannot answer while join() blocks it. The calls must
    // therefore return without waiting for their replies.
    for (std::thread &caller : callers)
        caller.join();
    QVERIFY(QTest::qWaitFor([&] {
        for (const auto &outcome : outcomes) {
            if (outcome->total() == 0)
                return false;
        }
        return true;
    }, 60000));
    // Any second answer to an earlier call would have arrived by the time this one is answered.
    auto sentinel = std::make_shared<Outcome>();
    call(connection, QStringLiteral("answer"), {true}, QStringLiteral("b"), sentinel);
    QVERIFY(QTest::qWaitFor([&] { return sentinel->total() > 0; }, 30000));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kCallsEach; ++i) {
            Outcome &outcome = *outcomes[t * kCallsEach + i];
            std::lock_guard lock(outcome.mutex);
            QCOMPARE(outcome.replies, 1);
            QCOMPARE(outcome.errors, 0);
            QCOMPARE(outcome.values, QVariantList{(t + i) % 2 == 0});
        }
    }
    // 4 * 10 calls and the sentinel make 41; a call sent twice or lost would change the count.
    QCOMPARE(m_service->calls(), kThreads * kCallsEach + 1);
}

void TestXpcConnection::keptAliveUntilTheReply()
{
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    auto outcome = std::make_shared<Outcome>();
    std::weak_ptr<XpcConnection> weak;
    {
        auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
        // Lets the test watch the connection's lifetime without prolonging it.
        weak = connection;
        connection->resume();
        call(connection, QStringLiteral("hold"), {}, QStringLiteral("b"), outcome);
    }
    // Nobody but the call holds the connection now.
    QVERIFY(QTest::qWaitFor([&] { return m_service->held() == 1; }, 30000));
    // The service has the call but has not answered, so the pending call must be what keeps the
    // connection.
    QVERIFY(!weak.expired());
    QCOMPARE(outcome->total(), 0);

    // The service answers: the reply runs while the connection is still there, and then the connection goes.
    m_service->answerHeld();
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    {
        std::lock_guard lock(outcome->mutex);
        QCOMPARE(outcome->replies, 1);
        QCOMPARE(outcome->errors, 0);
        QCOMPARE(outcome->values, QVariantList{true});
        QVERIFY(outcome->onConnectionThread);
    }
    // Waited for and not checked at once: the outcome is visible as soon as the handler releases
    // its lock, which can be before the connection's thread has let go of its last reference.
    QVERIFY(QTest::qWaitFor([&] { return weak.expired(); }, 30000));
}

void TestXpcConnection::nothingSentBeforeResume()
{
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    auto outcome = std::make_shared<Outcome>();
    // Made before resume(), so it has to wait inside the connection.
    call(connection, QStringLiteral("answer"), {true}, QStringLiteral("b"), outcome);
    // A call on another, resumed connection goes through meanwhile; the first has still not been sent.
    auto other = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    other->resume();
    auto passed = std::make_shared<Outcome>();
    call(other, QStringLiteral("answer"), {true}, QStringLiteral("b"), passed);
    QVERIFY(QTest::qWaitFor([&] { return passed->total() > 0; }, 30000));
    // The 1 is the call on the other connection. The reply to that one also proves that the
    // service was up and could have received the first.
    QCOMPARE(m_service->calls(), 1);
    QCOMPARE(outcome->total(), 0);

    connection->resume();
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    std::lock_guard lock(outcome->mutex);
    QCOMPARE(outcome->replies, 1);
    // The queued call went out once on resume(): 1 from the other connection and 1 from this one.
    QCOMPARE(m_service->calls(), 2);
}

// Calls made on a connection that is never resumed hold it no longer than its last outside reference: it goes
// then, each call's error handler runs once, off the main thread, and nothing reaches the service.
void TestXpcConnection::neverResumedGoesWithItsCalls()
{
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    const std::thread::id mainThread = std::this_thread::get_id();
    // Two calls, to check that each waiting call gets its own error and not just the first.
    std::vector<std::shared_ptr<Outcome>> outcomes{std::make_shared<Outcome>(), std::make_shared<Outcome>()};
    std::weak_ptr<XpcConnection> weak;
    {
        auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
        weak = connection;
        for (const auto &outcome : outcomes)
            call(connection, QStringLiteral("answer"), {true}, QStringLiteral("b"), outcome);
        QVERIFY(!weak.expired());
    }
    // Checked without a wait: leaving the block dropped the last strong reference on this thread,
    // and the queued calls must not hold one.
    QVERIFY(weak.expired());
    for (const auto &outcome : outcomes) {
        QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
        // The calls themselves, and what they hold, go too.
        QVERIFY(QTest::qWaitFor([&] { return outcome.use_count() == 1; }, 30000));
        // use_count() has just fallen to 1, the vector's own reference, so the handlers and their
        // copies of the pointer are gone.
        std::lock_guard lock(outcome->mutex);
        QCOMPARE(outcome->replies, 0);
        QCOMPARE(outcome->errors, 1);
        QCOMPARE(int(outcome->error.code), int(XpcError::Code::Disconnected));
        QVERIFY2(outcome->error.description().contains(QStringLiteral("before it was resumed")),
                 qPrintable(outcome->error.description()));
        QVERIFY(outcome->thread != mainThread);
    }
    QCOMPARE(m_service->calls(), 0);
}

void TestXpcConnection::serviceLeavesBeforeReplying()
{
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    auto outcome = std::make_shared<Outcome>();
    call(connection, QStringLiteral("hold"), {}, QStringLiteral("b"), outcome);
    // The call must have reached the service before it leaves. Otherwise this would test a name
    // without an owner, which is reported as ServiceUnavailable.
    QVERIFY(QTest::qWaitFor([&] { return m_service->held() == 1; }, 30000));
    m_service->leave();
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    std::lock_guard lock(outcome->mutex);
    QCOMPARE(outcome->errors, 1);
    // The service vanished during the call, which must be told apart from a name that had no owner
    // to begin with and from a reply that did not come in time.
    QCOMPARE(int(outcome->error.code), int(XpcError::Code::Disconnected));
    QVERIFY2(outcome->error.description().startsWith(kServiceName + QStringLiteral(" cannot be reached")),
             qPrintable(outcome->error.description()));
}

// A protocol class as callers write one: made from a proxy, naming the service's calls.
class EchoProtocol {
public:
    // remoteObjectProxyWithErrorHandler<EchoProtocol> builds the object through this constructor,
    // so a protocol class needs one that takes the proxy.
    explicit EchoProtocol(platform::XpcRemoteObjectProxy proxy) : m_proxy(std::move(proxy)) {}
    void answer(bool value, std::function<void(bool)> reply) const
    {
        // The signature b sends replies of other types to the error handler, so the lambda can
        // read the first value as a bool. value(0) on an empty list would give an invalid
        // QVariant, which reads as false.
        m_proxy.invoke(QStringLiteral("answer"), {value}, QStringLiteral("b"),
                       [reply = std::move(reply)](const QVariantList &values) { reply(values.value(0).toBool()); });
    }

private:
    platform::XpcRemoteObjectProxy m_proxy;
};

void TestXpcConnection::protocolClass()
{
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    // Atomic because the reply handler writes them on the connection's thread while this one
    // polls.
    std::atomic<int> answers{0};
    std::atomic<bool> got{false};
    const EchoProtocol echo = connection->remoteObjectProxyWithErrorHandler<EchoProtocol>([](const XpcError &) {});
    // got is stored before answers is raised, so once the wait sees answers above 0 the value is
    // already there.
    echo.answer(true, [&](bool value) {
        got = value;
        ++answers;
    });
    QVERIFY(QTest::qWaitFor([&] { return answers.load() > 0; }, 30000));
    QVERIFY(got.load());
}

// The connections' default time-out shortened as a test may (the program's is 60 s): a call's own time-out,
// longer or none at all, outlasts it; without one, the default holds.
void TestXpcConnection::replyTimeouts_data()
{
    QTest::addColumn<int>("defaultMs");
    QTest::addColumn<int>("callMs"); // 0: the connection's
    QTest::addColumn<int>("serviceMs");
    QTest::addColumn<bool>("replied");
    const int none = XpcConnection::kNoReplyTimeout;
    // The call has no time-out of its own, so the default of 300 ms ends it well before the
    // service's answer at 1500 ms.
    QTest::newRow("default passes") << 300 << 0 << 1500 << false;
    QTest::newRow("default not reached") << 3000 << 0 << 300 << true;
    // With the same 300 ms default, the call is answered at 1500 ms because it asked for no
    // time-out.
    QTest::newRow("no time-out outlasts the default") << 300 << none << 1500 << true;
    QTest::newRow("longer time-out outlasts the default") << 300 << 20000 << 1500 << true;
    QTest::newRow("shorter time-out than the default") << 20000 << 300 << 1500 << false;
}

void TestXpcConnection::replyTimeouts()
{
    QFETCH(int, defaultMs);
    QFETCH(int, callMs);
    QFETCH(int, serviceMs);
    QFETCH(bool, replied);
    // Set before the connection is made, which then has to report this value as its own time-out.
    XpcConnection::setDefaultReplyTimeout(defaultMs);
    // The default is static and shared by all connections in the process. The guard runs also when
    // a check returns early, so a shortened value does not leak into the next row or test.
    auto restore = qScopeGuard([] { XpcConnection::setDefaultReplyTimeout(0); });
    QCOMPARE(XpcConnection::defaultReplyTimeout(), defaultMs);
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    QCOMPARE(connection->replyTimeout(), defaultMs);
    connection->resume();
    auto outcome = std::make_shared<Outcome>();
    auto proxy =
        connection->remoteObjectProxyWithErrorHandler([outcome](const XpcError &error) { outcome->recordError(error); });
    proxy.invoke(QStringLiteral("late"), {serviceMs}, QStringLiteral("b"),
                 [outcome](const QVariantList &values) { outcome->recordReply(values); }, callMs);
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    // By the service's answer to a second call made after it, a late second answer to the first would have come.
    auto sentinel = std::make_shared<Outcome>();
    // In the row "default passes" the first call gives up at about 300 ms and this one is sent
    // then, to be answered near 1800 ms. The late answer to the first, due at about 1500 ms, has
    // come by that time. No time-out applies here, or the 300 ms default would end this call too.
    proxy.invoke(QStringLiteral("late"), {serviceMs}, QStringLiteral("b"),
                 [sentinel](const QVariantList &values) { sentinel->recordReply(values); }, XpcConnection::kNoReplyTimeout);
    QVERIFY(QTest::qWaitFor([&] { return sentinel->total() > 0; }, 30000));
    std::lock_guard lock(outcome->mutex);
    QCOMPARE(outcome->replies + outcome->errors, 1);
    if (replied) {
        QCOMPARE(outcome->replies, 1);
        QCOMPARE(outcome->values, QVariantList{true});
    } else {
        QCOMPARE(int(outcome->error.code), int(XpcError::Code::TimedOut));
        QVERIFY2(outcome->error.description().contains(QStringLiteral("no reply in time")),
                 qPrintable(outcome->error.description()));
    }
}

// A call that waits however long the service takes still ends, as Disconnected, when the service goes.
void TestXpcConnection::callWithoutTimeoutEndsWhenTheServiceLeaves()
{
    // Short enough that a call wrongly bound by the default would fail within the 1200 ms wait
    // below.
    XpcConnection::setDefaultReplyTimeout(300);
    auto restore = qScopeGuard([] { XpcConnection::setDefaultReplyTimeout(0); });
    m_service = std::make_unique<EchoService>(QDBusConnection::SystemBus);
    QVERIFY(m_service->start());
    auto connection = XpcConnection::initWithMachServiceName(kServiceName, XpcConnection::Privileged);
    connection->resume();
    auto outcome = std::make_shared<Outcome>();
    auto proxy =
        connection->remoteObjectProxyWithErrorHandler([outcome](const XpcError &error) { outcome->recordError(error); });
    proxy.invoke(QStringLiteral("hold"), {}, QStringLiteral("b"),
                 [outcome](const QVariantList &values) { outcome->recordReply(values); }, XpcConnection::kNoReplyTimeout);
    // From here on the service has the call, so its leaving ends a call in progress.
    QVERIFY(QTest::qWaitFor([&] { return m_service->held() == 1; }, 30000));
    // Well past the default: still waiting.
    QElapsedTimer waited;
    waited.start();
    // Succeeds when the wait runs out: 1200 ms is four times the default and no outcome may arrive
    // in it. The event loop keeps running, so an answer would be noticed.
    QVERIFY(!QTest::qWaitFor([&] { return outcome->total() > 0; }, 1200));
    QVERIFY(waited.elapsed() >= 1200);
    m_service->leave();
    QVERIFY(QTest::qWaitFor([&] { return outcome->total() > 0; }, 30000));
    std::lock_guard lock(outcome->mutex);
    QCOMPARE(outcome->errors, 1);
    QCOMPARE(int(outcome->error.code), int(XpcError::Code::Disconnected));
}

// A stand-in for the helper service that takes its time over a removal.
class SlowRemover : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quorvane.appquell")
public:
    explicit SlowRemover(int milliseconds) : m_milliseconds(milliseconds) {}
    // The connection name is fixed, unlike EchoService's serial names, so just one SlowRemover can
    // exist at a time.
    ~SlowRemover() override { QDBusConnection::disconnectFromBus(kConnection); }
    bool start()
    {
        // Uses the system bus because the test's connection is privileged.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kConnection);
        return bus.isConnected() &&
               bus.registerObject(XpcConnection::objectPathForServiceName(appquellhelperProtocol::serviceName), this,
                                  QDBusConnection::ExportAllSlots) &&
               bus.registerService(appquellhelperProtocol::serviceName);
    }
    // What the last removeApplication call carried; empty until one has arrived.
    QVariantMap request() const { return m_request; }

public slots:
    bool removeApplication(const QVariantMap &request)
    {
        // Kept so that the test can check that the map came across the bus intact.
        m_request = request;
        setDelayedReply(true);
        const QDBusMessage call = message();
        QDBusConnection bus = connection();
        // The same delayed reply as in EchoService::late, with the wait set by the constructor.
        QTimer::singleShot(m_milliseconds, this, [call, bus]() mutable { bus.send(call.createReply(true)); });
        return false;
    }

private:
    static inline const QString kConnection = QStringLiteral("slow-remover");
    int m_milliseconds;
    QVariantMap m_request;
};

// The removal's call waits for the helper's answer well past the connections' default time-out (shortened
// here to 300 ms in place of 60 s): the removal that goes on is answered as done, not as a failed connection.
void TestXpcConnection::removalOutlastsTheDefaultTimeout()
{
    XpcConnection::setDefaultReplyTimeout(300);
    auto restore = qScopeGuard([] { XpcConnection::setDefaultReplyTimeout(0); });
    // 2000 ms is more than six times the 300 ms default, so a removal bound by the default would
    // end as an error long before the answer.
    SlowRemover remover(2000);
    QVERIFY(remover.start());
    auto connection = XpcConnection::initWithMachServiceName(appquellhelperProtocol::serviceName, XpcConnection::Privileged);
    connection->resume();
    std::mutex mutex;
    QStringList errors;
    int answers = 0;
    bool removed = false;
    // Goes through the real protocol class and passes no time-out, so the test covers the one that
    // class chooses for a removal.
    const auto helper = connection->remoteObjectProxyWithErrorHandler<appquellhelperProtocol>([&](const XpcError &error) {
        std::lock_guard lock(mutex);
        errors << error.description();
    });
    QElapsedTimer clock;
    clock.start();
    helper.removeApplication({{QStringLiteral("bundleIdentifier"), QStringLiteral("com.example.big")},
                              {QStringLiteral("filePath"), QStringLiteral("/Applications/Big.app/")}},
                             [&](bool value) {
                                 std::lock_guard lock(mutex);
                                 ++answers;
                                 removed = value;
                             });
    // An error ends the wait as well, and comparing errors with an empty list first then prints
    // its description.
    QVERIFY(QTest::qWaitFor([&] { std::lock_guard lock(mutex); return answers + errors.size() > 0; }, 30000));
    std::lock_guard lock(mutex);
    QCOMPARE(errors, QStringList());
    QCOMPARE(answers, 1);
    QVERIFY(removed);
    // Shows that the answer came from the slow service and not early. Qt uses a coarse timer for a
    // single shot of 2000 ms, which may fire up to 5% early: 2000 - 100 = 1900.
    QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(remover.request().value(QStringLiteral("bundleIdentifier")).toString(), QStringLiteral("com.example.big"));
}

// Runs the tests under a QCoreApplication, whose event loop QtDBus needs, without a display. The
// moc file below is included because the Q_OBJECT classes are defined in this source file.
QTEST_GUILESS_MAIN(TestXpcConnection)
#include "tst_xpcconnection.moc"
