/*
 * Takes the platform UUID from the DMI product file and falls back to the machine id, both read
 * below a root prefix that the whole process shares under a mutex. An empty string from either
 * parser means no usable value, and that alone triggers the fallback.
 */
#include "platform/system/PlatformExpert.h"

#include <QFile>
#include <QUuid>

#include <mutex>

namespace platform {

namespace {

std::mutex g_rootMutex;
QString g_root;

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Trimming drops the trailing newline, which would otherwise fail the exact 32-character check
    // in fromMachineId.
    return file.read(256).trimmed();
}

QString fromProductUuid(const QByteArray &text)
{
    const QUuid uuid = QUuid::fromString(QLatin1StringView(text));
    // Firmware that was never given an identity reports all zeros (or all ones): not a usable value.
    if (uuid.isNull() || uuid == QUuid(QStringLiteral("ffffffff-ffff-ffff-ffff-ffffffffffff")))
        return {};
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

QString fromMachineId(const QByteArray &text)
{
    if (text.size() != 32)
        return {};
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return {};
    }
    const QString hex = QString::fromLatin1(text).toUpper();
    // For example, 0123456789abcdef0123456789abcdef becomes 01234567-89AB-CDEF-0123-456789ABCDEF.
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-'
        + hex.mid(20, 12);
}

} // namespace

QString PlatformExpert::platformUuid()
{
    // One copy serves both reads, so a concurrent setFixtureRoot cannot mix two trees.
    const QString root = fixtureRoot();
    const QString fromDmi = fromProductUuid(readSmallFile(root + QStringLiteral("/sys/class/dmi/id/product_uuid")));
    if (!fromDmi.isEmpty())
        return fromDmi;
    return fromMachineId(readSmallFile(root + QStringLiteral("/etc/machine-id")));
}

void PlatformExpert::setFixtureRoot(const QString &root)
{
    std::lock_guard lock(g_rootMutex);
    g_root = root;
    // The paths appended later begin with a slash; a root of "/" ends up empty.
    while (g_root.endsWith(u'/'))
        g_root.chop(1);
}

QString PlatformExpert::fixtureRoot()
{
    std::lock_guard lock(g_rootMutex);
    return g_root;
}

} // namespace platform
