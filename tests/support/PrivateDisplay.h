#pragma once

// An X server (Xvfb) of one test's own, so that grabs and stacking in one test cannot disturb
// tests that run beside it on the shared display. Made before the application object: it sets
// DISPLAY (inherited by the tools the test runs) and selects the xcb platform. Stopped by its pid.

#include <QByteArray>
#include <QStringList>

#include "SpawnedServer.h"

class PrivateDisplay {
public:
    // Screens as Xvfb takes them ("1280x800x24"), one X screen each.
    explicit PrivateDisplay(const QStringList &screens = {QStringLiteral("1280x800x24")});
    ~PrivateDisplay() = default;
    PrivateDisplay(const PrivateDisplay &) = delete;
    PrivateDisplay &operator=(const PrivateDisplay &) = delete;

    bool isRunning() const { return m_server.isStarted() && !m_display.isEmpty(); }
    QByteArray display() const { return m_display; } // ":N"
    // Sets DISPLAY and QT_QPA_PLATFORM=xcb for this process and its children.
    void use() const;

private:
    qvtest::SpawnedServer m_server;
    QByteArray m_display;
};
