// Runs keychain calls in an environment that the test set up (no bus, a bus without a Secret
// Service, a private keyring that is locked, ...) and prints one line per call:
//   <label> <status> <milliseconds> [hex of the value]
#include "PrivateKeyring.h"

#include "platform/security/Keychain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <cstdio>

using platform::Keychain;

namespace {

const QString kService = QStringLiteral("com.quorvane.test.probe");
const QString kAccount = QStringLiteral("token");

QString statusName(Keychain::Status status)
{
    switch (status) {
    case Keychain::Status::Success:
        return QStringLiteral("Success");
    case Keychain::Status::ItemNotFound:
        return QStringLiteral("ItemNotFound");
    case Keychain::Status::DuplicateItem:
        return QStringLiteral("DuplicateItem");
    case Keychain::Status::NotAvailable:
        return QStringLiteral("NotAvailable");
    case Keychain::Status::Refused:
        return QStringLiteral("Refused");
    }
    return QStringLiteral("?");
}

void print(const QString &label, Keychain::Status status, qint64 ms, const std::optional<QByteArray> &value = {})
{
    QTextStream out(stdout);
    out << label << ' ' << statusName(status) << ' ' << ms;
    if (value)
        out << ' ' << (value->isEmpty() ? QStringLiteral("-") : QString::fromLatin1(value->toHex()));
    out << '\n';
    out.flush();
}

void read(const QString &label)
{
    QElapsedTimer t;
    t.start();
    Keychain::Status status;
    const auto value = Keychain::read(kService, kAccount, &status);
    print(label, status, t.elapsed(), value);
}

template <typename F>
void timed(const QString &label, F &&f)
{
    QElapsedTimer t;
    t.start();
    const Keychain::Status status = f();
    print(label, status, t.elapsed());
}

void allOperations(const QString &suffix)
{
    read(QStringLiteral("read") + suffix);
    timed(QStringLiteral("add") + suffix, [] { return Keychain::add(kService, kAccount, "v"); });
    timed(QStringLiteral("update") + suffix, [] { return Keychain::update(kService, kAccount, "v"); });
    timed(QStringLiteral("remove") + suffix, [] { return Keychain::remove(kService, kAccount); });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString scenario = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    if (scenario == QLatin1String("unavailable")) { // the test broke the session bus
        allOperations(QString());
        allOperations(QStringLiteral("2"));
        return 0;
    }
    if (scenario == QLatin1String("noservice")) { // a bus on which no Secret Service is, nor can be started
        read(QStringLiteral("read"));
        read(QStringLiteral("read2"));
        timed(QStringLiteral("add"), [] { return Keychain::add(kService, kAccount, "v"); });
        return 0;
    }
    if (scenario == QLatin1String("lateservice")) { // the service shows up a moment after the first call
        probe::PrivateKeyring keyring;
        if (!keyring.start(true, 500))
            return 2;
        timed(QStringLiteral("add"), [] { return Keychain::add(kService, kAccount, QByteArray("late\0", 5)); });
        read(QStringLiteral("read"));
        return 0;
    }
    if (scenario == QLatin1String("nodefault")) { // a keyring daemon that has no default collection
        probe::PrivateKeyring keyring;
        if (!keyring.start(false))
            return 2;
        allOperations(QString());
        return 0;
    }
    if (scenario == QLatin1String("locked")) { // the default collection is locked after an item was stored
        probe::PrivateKeyring keyring;
        if (!keyring.start(true))
            return 2;
        timed(QStringLiteral("addUnlocked"), [] { return Keychain::add(kService, kAccount, "secret"); });
        read(QStringLiteral("readUnlocked"));
        if (!probe::lockDefaultCollection())
            return 3;
        allOperations(QString());
        return 0;
    }
    std::fprintf(stderr, "unknown scenario\n");
    return 1;
}
