// Writes one value, given as JSON text, under a key of a user-defaults domain, from a process of its own.
//   qv_managedconfig_writer DOMAIN KEY JSON
// Objects become dictionaries and arrays arrays, so that a whole configuration can be written at once.

#include "platform/foundation/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: qv_managedconfig_writer DOMAIN KEY JSON\n", stderr);
        return 2;
    }
    const QString domain = QString::fromLocal8Bit(argv[1]);
    const QString key = QString::fromLocal8Bit(argv[2]);
    // Wrapped in an array so that a bare string or number is valid JSON text as well.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + argv[3] + "]", &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1) {
        std::fprintf(stderr, "qv_managedconfig_writer: not one JSON value: %s\n", argv[3]);
        return 2;
    }
    const QVariant value = document.array().first().toVariant();
    if (!platform::UserDefaults::forDomain(domain).setObject(key, value)) {
        std::fputs("qv_managedconfig_writer: the value was refused or could not be saved\n", stderr);
        return 1;
    }
    return 0;
}
