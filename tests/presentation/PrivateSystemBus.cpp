/*
 * Runs a dbus-daemon with a configuration written for it, so that tests have a system bus apart
 * from the machine's own. The constructor writes the file, starts the daemon and reads from a pipe
 * the address it prints; the destructor stops the process. A failure on the way ends the
 * constructor early without an error. use() passes the address on through the environment, so it
 * must run before the process first connects to the system bus.
 */
#include "PrivateSystemBus.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

PrivateSystemBus::PrivateSystemBus()
{
    if (!m_dir.isValid())
        return;
    const QString config = m_dir.filePath(QStringLiteral("system-bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // The socket lies in the object's own directory. The policy lets every user own any name and
    // send and receive all four message types, so a test can take a service name that the real bus
    // reserves.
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
    // Closing flushes the text to disk before the daemon starts and reads it.
    file.close();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    constexpr int kChildFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With --nofork the spawned pid stays the daemon itself, which the destructor needs to signal
    // it and wait for it.
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config.toStdString(), "--nofork",
                                     "--print-address=" + std::to_string(kChildFd)};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return;
    }
    m_pid = pid;
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    // The address is the first line printed. A timeout, an error or end-of-file also ends the
    // loop, and m_address then holds only what came before, perhaps nothing.
    for (;;) {
        const int ready = ::poll(&wait, 1, 10000);
        if (ready < 0 && errno == EINTR)
            continue;
        char c;
        if (ready <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        line.push_back(c);
    }
    ::close(fds[0]);
    m_address = QByteArray::fromStdString(line);
}

PrivateSystemBus::~PrivateSystemBus()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // Waits about a second (50 times 20 ms) for a normal exit before SIGKILL.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        ::usleep(20000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

void PrivateSystemBus::use() const
{
    if (isRunning())
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address);
}
