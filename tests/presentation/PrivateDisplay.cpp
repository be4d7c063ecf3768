/*
 * Starts an Xvfb server for the lifetime of the object, learns its display number through a pipe,
 * and ends the server in the destructor. A failed start gives no error: the constructor just
 * returns, and use() then leaves the environment alone. Qt reads the variables that use() sets
 * when the application object is made, so use() has to come before that.
 */
#include "PrivateDisplay.h"

#include <QtGlobal>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

PrivateDisplay::PrivateDisplay(const QStringList &screens)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    // The server writes its display number on this descriptor once it listens.
    constexpr int kChildFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(kChildFd), "-nolisten", "tcp", "-noreset"};
    for (qsizetype i = 0; i < screens.size(); ++i) {
        args.push_back("-screen");
        args.push_back(std::to_string(i));
        args.push_back(screens[i].toStdString());
    }
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    // The parent's write end goes as well: while it is open, a server that dies early gives no
    // end-of-file, and the read loop waits out its timeout.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return;
    }
    m_pid = pid;
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    // Reads byte by byte up to the newline: "99\n" leaves "99", which becomes the display ":99".
    // The ten seconds count anew for each byte.
    for (;;) {
        const int ready = ::poll(&wait, 1, 10000);
        if (ready < 0 && errno == EINTR)
            continue;
        char c;
        if (ready <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty())
        m_display = QByteArray(":") + QByteArray::fromStdString(number);
}

PrivateDisplay::~PrivateDisplay()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // 50 tries 20 ms apart give the server about a second to end by itself; waitpid also reaps it,
    // so no zombie stays.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        ::usleep(20000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

void PrivateDisplay::use() const
{
    if (!isRunning())
        return;
    qputenv("DISPLAY", m_display);
    qputenv("QT_QPA_PLATFORM", "xcb");
}
