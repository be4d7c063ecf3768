#include "PrivateSystemBus.h"

#include <QFile>
#include <string>
#include <vector>

PrivateSystemBus::PrivateSystemBus()
{
    if (!m_dir.isValid())
        return;
    const QString config = m_dir.filePath(QStringLiteral("system-bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)")
                   .arg(m_dir.filePath(QStringLiteral("system_bus_socket")))
                   .toUtf8());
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
