#pragma once
// The connector simulator in its step-by-step mode: each step is one JSON line to the simulator,
// answered by one line with the bridge's status and body. The test decides when the terminal
// polls, acknowledges and reports, so no step waits on a clock.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "support/json.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace tessarine::testing {

class ScriptedConnector {
public:
    explicit ScriptedConnector(std::uint16_t port)
    {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string python = "/usr/bin/python3";
        auto script = (source_dir() / "apps/desktop/tests/peers/connector_sim.py").string();
        std::string mode = "script", flag = "--port", port_text = std::to_string(port);
        char* argv[] = {python.data(), script.data(), mode.data(), flag.data(), port_text.data(), nullptr};
        if (::posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_to = ::fdopen(in[1], "w");
        m_from = ::fdopen(out[0], "r");
    }

    ~ScriptedConnector()
    {
        if (m_to)
            std::fclose(m_to); // the end of its input ends the simulator
        if (m_from)
            std::fclose(m_from);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }

    ScriptedConnector(const ScriptedConnector&) = delete;
    ScriptedConnector& operator=(const ScriptedConnector&) = delete;

    // Sends one step and answers the bridge's reply to it.
    HttpAnswer step(const std::string& json)
    {
        HttpAnswer answer;
        if (!m_to || !m_from)
            return answer;
        std::fputs((json + "\n").c_str(), m_to);
        std::fflush(m_to);
        std::string line;
        for (int c; (c = std::fgetc(m_from)) != EOF && c != '\n';)
            line.push_back(static_cast<char>(c));
        auto parsed = support::json::parse(line);
        if (!parsed || !parsed->is_object())
            return answer;
        answer.status = static_cast<int>(parsed->find("status")->as_u64());
        answer.body = parsed->find("body")->as_string();
        return answer;
    }

private:
    pid_t m_pid = -1;
    std::FILE* m_to = nullptr;
    std::FILE* m_from = nullptr;
};

}
