/*
 * Starts an X server as a child process, learns its display number through a pipe, and points the
 * process-wide DISPLAY at it. Once a server has started, destruction puts the earlier DISPLAY
 * back, then ends the server and waits for it. Because the variable is shared, overlapping
 * instances must be destroyed in reverse order of creation.
 */
#pragma once
// A private X server (Xvfb) for one test: DISPLAY points at it while the test runs.
#include "support/test_support.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessarine::testing {

class Xvfb {
public:
    Xvfb()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's write end becomes descriptor 3, the number passed after -displayfd below.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> words {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), ::environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        pollfd waiting {fds[0], POLLIN, 0};
        // The 30-second limit applies to each byte, not to the whole number.
        while (m_pid != 0 && ::poll(&waiting, 1, 30000) == 1) {
            char c;
            // For display 99 the bytes "99\n" give ":99". If the server exits early, read returns
            // 0, since the parent has closed its own write end.
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty())
            return;
        m_display = ":" + number;
        const char* saved = std::getenv("DISPLAY");
        // Copied before setenv, which may invalidate getenv's pointer; nullopt keeps an unset
        // variable distinct from an empty one.
        m_saved = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("DISPLAY", m_display.c_str(), 1);
    }
    ~Xvfb()
    {
        if (m_saved)
            ::setenv("DISPLAY", m_saved->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        if (m_pid != 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", or empty when the server could not be started.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = 0;
    std::string m_display;
    std::optional<std::string> m_saved;
};

}
