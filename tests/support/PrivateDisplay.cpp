/*
 * Starts an X server on a display number it picks itself, then points the process environment at
 * it on request. Construction must succeed before use() has any effect.
 */
#include "PrivateDisplay.h"

#include <QtGlobal>
#include <string>
#include <vector>

PrivateDisplay::PrivateDisplay(const QStringList &screens)
{
    // The server writes its display number on the ready descriptor once it listens.
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(qvtest::SpawnedServer::kReadyFd),
                                     "-nolisten", "tcp", "-noreset"};
    for (qsizetype i = 0; i < screens.size(); ++i) {
        args.push_back("-screen");
        args.push_back(std::to_string(i));
        args.push_back(screens[i].toStdString());
    }
    const QByteArray number = m_server.start(std::move(args), true);
    // A reported 99 becomes ":99"; without a number m_display stays empty and isRunning() is
    // false.
    if (!number.isEmpty())
        m_display = QByteArray(":") + number;
}

void PrivateDisplay::use() const
{
    // Without a running server the environment stays as it was.
    if (!isRunning())
        return;
    qputenv("DISPLAY", m_display);
    qputenv("QT_QPA_PLATFORM", "xcb");
}
