/*
 * Plays the login1 service on the system bus and records every Inhibit call. A granted call gets
 * the write end of a pipe, while the read end stays here under a socket notifier. When the last
 * copy of the write end closes, the notifier sees end of file and marks the record as released.
 * start() needs the bus address in the environment beforehand, and an event loop must run for
 * calls and releases to be noticed.
 */
#include "fake_login1.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QSocketNotifier>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>

FakeLogin1::FakeLogin1()
{
    // Qt keeps connections by name, so each instance needs a different one.
    static std::atomic<int> counter{0};
    m_connectionName = QStringLiteral("fake-login1-%1").arg(++counter);
}

FakeLogin1::~FakeLogin1()
{
    // The notifier goes before its descriptor is closed, so it never watches a closed or reused
    // number.
    for (const auto &record : std::as_const(m_records)) {
        delete record->notifier;
        if (record->readFd >= 0)
            ::close(record->readFd);
    }
    {
        QDBusConnection bus(m_connectionName);
        if (bus.isConnected()) {
            bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
            bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
        }
    }
    QDBusConnection::disconnectFromBus(m_connectionName);
}

bool FakeLogin1::start()
{
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, m_connectionName);
    if (!bus.isConnected())
        return false;
    // The object is registered before the name, so a client that sees the service can already call
    // it.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::ExportAllSlots))
        return false;
    return bus.registerService(QStringLiteral("org.freedesktop.login1"));
}

QList<FakeLogin1::Call> FakeLogin1::calls() const
{
    QList<Call> list;
    for (const auto &record : m_records)
        list.append(record->call);
    return list;
}

int FakeLogin1::heldCount() const
{
    int held = 0;
    for (const auto &record : m_records)
        held += record->call.released ? 0 : 1;
    return held;
}

QDBusUnixFileDescriptor FakeLogin1::Inhibit(const QString &what, const QString &who, const QString &why,
                                            const QString &mode)
{
    auto record = std::make_shared<Record>();
    record->call = Call{what, who, why, mode, false};
    // Emitted for refused calls too, and before the record joins calls().
    emit inhibited(what, who, why, mode);
    if (!m_error.isEmpty()) {
        // A refused call stays visible in calls() but doesn't add to heldCount().
        record->call.released = true;
        m_records.append(record);
        sendErrorReply(m_error, QStringLiteral("Refused by the test"));
        return {};
    }
    int fds[2];
    // Close-on-exec keeps programs started by this process from inheriting the write end, which
    // would hold the inhibitor open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        sendErrorReply(QDBusError::Failed, QStringLiteral("pipe failed"));
        return {};
    }
    record->readFd = fds[0];
    // The index passed to released() is the position of the call in calls().
    const int index = int(m_records.size());
    m_records.append(record);
    record->notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(record->notifier, &QSocketNotifier::activated, this, [this, record, index] {
        char buffer[64];
        // Bytes written by the holder are read and dropped; only end of file counts as a release.
        if (::read(record->readFd, buffer, sizeof buffer) > 0)
            return;
        // Every write end is closed: the inhibitor is over.
        record->notifier->setEnabled(false);
        record->call.released = true;
        emit released(index);
    });
    QDBusUnixFileDescriptor writeEnd(fds[1]); // holds its own copy
    ::close(fds[1]);
    return writeEnd;
}
