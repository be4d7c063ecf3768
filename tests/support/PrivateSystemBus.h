#pragma once

// A D-Bus daemon of the system kind for one test alone, so that what a test puts on "the system bus"
// (a stand-in logind, our inhibitor requests) meets no other test. Made before the application
// object; use() points DBUS_SYSTEM_BUS_ADDRESS at it. Stopped by its pid.

#include <QByteArray>
#include <QTemporaryDir>

#include "SpawnedServer.h"

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus() = default;
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    bool isRunning() const { return m_server.isStarted() && !m_address.isEmpty(); }
    QByteArray address() const { return m_address; }
    void use() const;

private:
    QTemporaryDir m_dir;
    qvtest::SpawnedServer m_server;
    QByteArray m_address;
};
