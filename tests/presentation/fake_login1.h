#pragma once

// A stand-in for logind on the private system bus of the test environment: it owns
// org.freedesktop.login1, answers Manager.Inhibit with the write end of a pipe as logind does, and
// records each call and when the caller lets go of the descriptor (the read end sees end-of-file).

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;

class FakeLogin1 : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    struct Call {
        QString what, who, why, mode;
        bool released = false;
    };

    FakeLogin1();
    ~FakeLogin1() override;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS) on a connection of its own and takes
    // the name; false when that fails.
    bool start();
    // Answer Inhibit with this D-Bus error instead (empty: answer normally).
    void setError(const QString &name) { m_error = name; }

    QList<Call> calls() const;
    int heldCount() const;

signals:
    void inhibited(const QString &what, const QString &who, const QString &why, const QString &mode);
    void released(int index);

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode);

private:
    struct Record {
        Call call;
        int readFd = -1;
        QSocketNotifier *notifier = nullptr;
    };
    QString m_connectionName;
    QString m_error;
    QList<std::shared_ptr<Record>> m_records;
};
