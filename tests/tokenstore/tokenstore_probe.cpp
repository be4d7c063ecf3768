// Runs token store calls against a keychain that refuses them, and prints one line per check:
//   <label> <value or "nil">
// "deadbus": the test points the session bus at a dead socket. "locked": a private keyring on the
// private bus of this process, whose default collection is locked after the first write.
#include "PrivateKeyring.h"

#include "API/QVTokenStore.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTextStream>
#include <memory>

namespace {

void print(const QString &label, const std::optional<QString> &value)
{
    QTextStream out(stdout);
    out << label << ' ' << (value ? QStringLiteral("=") + *value : QStringLiteral("nil")) << '\n';
}

void print(const QString &label, bool value)
{
    QTextStream out(stdout);
    out << label << ' ' << (value ? "yes" : "no") << '\n';
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString scenario = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    platform::Bundle::main().setInfo({{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.quorvane.test.refused")}});
    platform::UserDefaults &defaults = platform::UserDefaults::standard();
    const QString token = QStringLiteral("token");
    const QString session = QStringLiteral("com.quorvane.iOS.data.session");

    std::unique_ptr<probe::PrivateKeyring> keyring;
    if (scenario == QLatin1String("locked")) {
        keyring = std::make_unique<probe::PrivateKeyring>();
        if (!keyring->start(true))
            return 2;
        QVTokenStore::setString(QStringLiteral("stored-before"), token);
        QVTokenStore::setData(QByteArray("archive-before"), session);
        print(QStringLiteral("beforeLock"), QVTokenStore::stringForKey(token));
        if (!probe::lockDefaultCollection())
            return 3;
    } else if (scenario != QLatin1String("deadbus")) {
        return 1;
    }

    // A refused write reads as nothing afterwards.
    QVTokenStore::setString(QStringLiteral("new"), token);
    print(QStringLiteral("afterWrite"), QVTokenStore::stringForKey(token));
    QVTokenStore::setData(QByteArray("archive", 7), session);
    print(QStringLiteral("afterDataWrite"), QVTokenStore::dataForKey(session).has_value());

    // An old value whose move fails is still returned, and stays in the user defaults.
    defaults.setString(token, QStringLiteral("old"));
    print(QStringLiteral("oldRead"), QVTokenStore::stringForKey(token));
    print(QStringLiteral("oldKept"), defaults.contains(token));
    print(QStringLiteral("oldReadAgain"), QVTokenStore::stringForKey(token));

    // A refused write still removes the old value: the name reads as nothing.
    QVTokenStore::setString(QStringLiteral("newer"), token);
    print(QStringLiteral("oldKeptAfterWrite"), defaults.contains(token));
    print(QStringLiteral("afterWriteOverOld"), QVTokenStore::stringForKey(token));
    return 0;
}
