#pragma once

// A helper program (an X server, a bus daemon) a test starts for itself: spawned with a pipe on
// descriptor 3, on which the program writes one line once it listens (its display number, its
// address), and stopped by its pid. Made before the application object, so plain POSIX only.

#include <QByteArray>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qvtest {

class SpawnedServer {
public:
    // The descriptor the program is told to write its line on.
    static constexpr int kReadyFd = 3;

    SpawnedServer() = default;
    ~SpawnedServer() { stop(); }
    SpawnedServer(const SpawnedServer &) = delete;
    SpawnedServer &operator=(const SpawnedServer &) = delete;

    // Starts args[0] (looked up on PATH) with stdout (if quietStdout) and stderr on /dev/null and
    // returns the first line it writes on kReadyFd, waiting up to 10 s; empty if it did not start or
    // wrote nothing. The program, once started, is stopped by stop() either way.
    QByteArray start(std::vector<std::string> args, bool quietStdout)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kReadyFd);
        if (quietStdout)
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            return {};
        }
        m_pid = pid;
        std::string line;
        pollfd wait{fds[0], POLLIN, 0};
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
        return QByteArray::fromStdString(line);
    }

    bool isStarted() const { return m_pid > 0; }

    // SIGTERM, a second to go, then SIGKILL.
    void stop()
    {
        if (m_pid <= 0)
            return;
        const pid_t pid = m_pid;
        m_pid = -1;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            ::usleep(20000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
};

} // namespace qvtest
