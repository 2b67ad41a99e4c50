#pragma once
// A child process whose standard output is appended to a file, ended as a crashing program is or
// asked to end.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace tessarine::testing {

class LoggedProcess {
public:
    LoggedProcess() = default;
    LoggedProcess(const LoggedProcess&) = delete;
    LoggedProcess& operator=(const LoggedProcess&) = delete;
    ~LoggedProcess() { kill(); }

    // Nothing of the test's process (a listening socket among it) goes along.
    void start(std::vector<std::string> args, const std::filesystem::path& log)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        EXPECT_EQ(posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // SIGKILL: no goodbye, as a program that crashes or whose machine stops.
    void kill() { end(SIGKILL); }
    // SIGTERM, then waits until the program has wound up and ended.
    void stop() { end(SIGTERM); }

private:
    void end(int signal)
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
    }

    pid_t m_pid = 0;
};

}
