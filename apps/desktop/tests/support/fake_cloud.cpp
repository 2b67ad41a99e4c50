/*
 * Starts a Python script as a child process and talks to it over two pipes, one line of JSON each
 * way. The constructor takes the port, the certificate file and the key from the child's first
 * line. After that the helpers build command lines, and command() writes one and waits for the
 * next line as its answer. Answers pair with commands by order alone, so one caller at a time may
 * use an object.
 */
#include "support/fake_cloud.hpp"

#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace tessarine::testing {

FakeCloud::FakeCloud()
{
    // A write to a service that already ended must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec keeps the parent's ends out of the child: if it held the write end of its own
    // input, it would never see that input end. The copies made by dup2 as descriptors 0 and 1
    // stay open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    auto script = (source_dir() / "apps/desktop/tests/peers/fake_cloud.py").string();
    // Debian's interpreter: it has the packages the fake needs.
    std::string python = "/usr/bin/python3";
    char* argv[] = {python.data(), script.data(), nullptr};
    int spawned = ::posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_to_child = in[1];
    m_from_child = out[0];
    // The pipe ends are already stored, so the destructor closes them even now; the pid goes back
    // to -1 so that it waits for no child.
    if (spawned != 0) {
        m_pid = -1;
        return;
    }
    auto first = support::json::parse(read_line(30'000));
    if (!first || !first->is_object() || !first->find("port"))
        return;
    m_ca_file = first->find("ca_file")->as_string();
    m_config_public_key = first->find("config_public_key")->as_string();
    // Set last, since started() tests the port: every earlier return leaves it 0.
    m_port = static_cast<std::uint16_t>(first->find("port")->as_u64());
}

FakeCloud::~FakeCloud()
{
    if (m_to_child >= 0)
        ::close(m_to_child);
    if (m_pid > 0) {
        // Closing its input ends the service; a stuck one is killed after a while.
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (m_from_child >= 0)
        ::close(m_from_child);
}

std::string FakeCloud::read_line(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Bytes after the newline stay for the next call: from "a\nb" this returns "a" and keeps
        // "b". A timeout or the end of the pipe gives an empty string.
        if (auto end = m_buffer.find('\n'); end != std::string::npos) {
            auto line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        // Worked out anew on each round, so a line that arrives in pieces still has only one
        // timeout in all.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || m_from_child < 0)
            return {};
        pollfd descriptor {m_from_child, POLLIN, 0};
        if (::poll(&descriptor, 1, int(left)) <= 0)
            continue;
        char chunk[65536];
        auto got = ::read(m_from_child, chunk, sizeof chunk);
        if (got <= 0)
            return {};
        m_buffer.append(chunk, std::size_t(got));
    }
}

support::json::Value FakeCloud::command(const std::string& json_line)
{
    auto line = json_line + "\n";
    if (m_to_child < 0 || ::write(m_to_child, line.data(), line.size()) != ssize_t(line.size()))
        return {};
    auto answer = support::json::parse(read_line(20'000));
    return answer ? std::move(*answer) : support::json::Value();
}

std::string FakeCloud::issue_token()
{
    auto answer = command(R"({"cmd":"issue_token"})");
    const auto* token = answer.is_object() ? answer.find("token") : nullptr;
    return token && token->is_string() ? token->as_string() : std::string();
}

void FakeCloud::script(const std::string& route, const std::string& actions_json)
{
    // The route goes in unescaped, and actions_json unquoted because it is JSON already: "sync"
    // and "[]" give "route":"sync","actions":[].
    command(R"({"cmd":"script","route":")" + route + R"(","actions":)" + actions_json + "}");
}

void FakeCloud::register_device(const std::string& device_id, const std::string& public_key)
{
    command(R"({"cmd":"register_device","device_id":")" + device_id + R"(","public_key":")" + public_key + R"("})");
}

}
