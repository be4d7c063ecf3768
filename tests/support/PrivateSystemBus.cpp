/*
 * Fills the socket path into a configuration template and spawns dbus-daemon on the result; a
 * failure on the way returns early with the address still empty, so isRunning() is false and use()
 * leaves the environment as it was.
 */
#include "PrivateSystemBus.h"

#include <QByteArray>
#include <QFile>
#include <string>
#include <vector>

PrivateSystemBus::PrivateSystemBus()
{
    if (!m_dir.isValid())
        return;
    // The configuration of the test environment's own system bus, with a socket of this bus.
    QFile source(QStringLiteral(QV_SYSTEM_BUS_CONFIG));
    if (!source.open(QIODevice::ReadOnly))
        return;
    QByteArray text = source.readAll();
    text.replace("@SOCKET@", m_dir.filePath(QStringLiteral("system_bus_socket")).toUtf8());
    const QString config = m_dir.filePath(QStringLiteral("system-bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return;
    // The daemon opens this file by its path, so buffered bytes must reach it before start() runs.
    file.close();

    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config.toStdString(), "--nofork",
                                     "--print-address=" + std::to_string(qvtest::SpawnedServer::kReadyFd)};
    m_address = m_server.start(std::move(args), false);
}

void PrivateSystemBus::use() const
{
    if (isRunning())
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address);
}
