// The stand-in logind as a program, for tests that run other programs: it prints one line per
// event on standard output ("ready", "inhibit WHAT|WHO|WHY|MODE", "released N") and runs until killed.
// With --refuse NAME it answers every Inhibit with that D-Bus error.
#include "fake_login1.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    FakeLogin1 fake;
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--refuse")); at > 0 && at + 1 < args.size())
        fake.setError(args.at(at + 1));
    QTextStream out(stdout);
    QObject::connect(&fake, &FakeLogin1::inhibited, [&out](const QString &what, const QString &who,
                                                           const QString &why, const QString &mode) {
        out << "inhibit " << what << '|' << who << '|' << why << '|' << mode << Qt::endl;
    });
    QObject::connect(&fake, &FakeLogin1::released, [&out](int index) { out << "released " << index << Qt::endl; });
    if (!fake.start()) {
        std::fprintf(stderr, "fake_login1: cannot own org.freedesktop.login1 on the system bus\n");
        return 1;
    }
    out << "ready" << Qt::endl;
    return app.exec();
}
