/*
 * Spawns a Python peer with its standard input and output tied to two pipes, and blocks in the
 * constructor until the peer's first line announces its ports, so a constructed object is ready to
 * be connected to. Every later exchange goes through command(), which writes one line and lets
 * read_answer() take the next line from the pipe; requests and answers are paired by order alone,
 * so one object must not be used from several threads at once. The scripting and log helpers are
 * built on that pair. TrustedCa stands apart and changes the environment of the whole process
 * while it lives.
 */
#pragma once

// Drives tests/peers/fake_discord.py for tests and benchmarks: one process each, steered by JSON
// lines on its standard input, answering one JSON line each on its standard output. Needs
// TESSARINE_SOURCE_DIR, the source tree.

#include "support/json.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;


namespace tessarine::testing {

class FakeDiscordProcess {
public:
    struct Options {
        // Serve https/wss too, with the test CA kept in this folder.
        std::optional<std::filesystem::path> tls_dir;
        // Serve TLS with a certificate from a second CA that the tests never trust.
        bool untrusted = false;
    };

    // Delegates instead of giving the other constructor a default argument of Options {}, which
    // GCC and Clang reject because the nested struct's member initializers are not usable until
    // the enclosing class is complete.
    FakeDiscordProcess() : FakeDiscordProcess(Options {}) {}
    explicit FakeDiscordProcess(Options options)
    {
        int to_child[2];
        int from_child[2];
        // Close-on-exec keeps the child from inheriting the original descriptors; adddup2 gives it
        // 0 and 1 without the flag. If it held a copy of to_child[1], it would never see the end
        // of its own input when the destructor closes m_in.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::vector<std::string> args { "/usr/bin/python3", std::string(TESSARINE_SOURCE_DIR) + "/apps/desktop/tests/peers/fake_discord.py" };
        if (options.tls_dir) {
            args.push_back("--tls");
            args.push_back(options.tls_dir->string());
        }
        if (options.untrusted)
            args.push_back("--untrusted");
        // The pointers refer into the strings of args, so args must be complete by now: a later
        // push_back could move the strings and leave them dangling.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("could not start the fake Discord");
        // The parent drops the child's ends once it has spawned. With from_child[1] still open
        // here, read() would never report end of file after the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_in = to_child[1];
        m_out = from_child[0];

        // This line comes unprompted, before any command. Only "http" is required; without the
        // others https_port stays 0 and ca_file stays empty.
        auto ports = read_answer(std::chrono::seconds(30));
        http_port = static_cast<unsigned>(ports.find("http")->as_u64());
        if (auto* https = ports.find("https"))
            https_port = static_cast<unsigned>(https->as_u64());
        if (auto* ca = ports.find("ca"))
            ca_file = ca->as_string();
    }

    ~FakeDiscordProcess()
    {
        ::close(m_in);
        // Closing m_in ends the child's input; it then gets about one second (50 times 20 ms) to
        // exit before SIGKILL. Either way waitpid reaps it, and m_pid set to 0 prevents signalling
        // a process id that is already released.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (m_pid) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // The object owns a process and two descriptors, which a copy would close and reap a second
    // time.
    FakeDiscordProcess(const FakeDiscordProcess&) = delete;
    FakeDiscordProcess& operator=(const FakeDiscordProcess&) = delete;

    std::string api_base(bool secure = false, std::string_view host = "127.0.0.1") const
    {
        return (secure ? "https://" : "http://") + std::string(host) + ":" + std::to_string(secure ? https_port : http_port) + "/api/v10";
    }
    std::string gateway_url(bool secure = false, std::string_view host = "127.0.0.1") const
    {
        return (secure ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(secure ? https_port : http_port)
            + "/?v=10&encoding=json";
    }

    // Sends one command and returns its answer.
    support::json::Value command(const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::string text = line + "\n";
        // A short write counts as failure too, since the next command would be glued to the
        // unfinished line.
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("could not write to the fake Discord");
        return read_answer(timeout);
    }

    // responses: a JSON array of answers, see the fake's description.
    void rest(const std::string& path, const std::string& responses)
    {
        // Both arguments are spliced in unescaped: path must need no JSON escaping, and neither
        // may contain a line break, which would end the command early.
        command(R"({"op":"rest","path":")" + path + R"(","responses":)" + responses + "}");
    }
    // connections: a JSON array of per-connection scripts.
    void gateway(const std::string& connections) { command(R"({"op":"gateway","connections":)" + connections + "}"); }

    support::json::Value log() { return *command(R"({"op":"log"})").find("log"); }

    // Waits until count records of kind (and gateway op, for frames) exist; answers whether they
    // came in time and the matching records.
    std::pair<bool, std::vector<support::json::Value>> wait_for_records(const std::string& kind, std::size_t count, int timeout_seconds = 20,
        std::optional<int> gateway_op = std::nullopt)
    {
        // The object stays open so that gateway_op can be appended before the closing brace. The
        // peer does the waiting, so timeout_seconds must stay below command()'s own 60 seconds, or
        // read_answer() throws first.
        std::string line = R"({"op":"wait","kind":")" + kind + R"(","count":)" + std::to_string(count) + R"(,"timeout":)"
            + std::to_string(timeout_seconds);
        if (gateway_op)
            line += R"(,"gateway_op":)" + std::to_string(*gateway_op);
        auto answer = command(line + "}");
        return { answer.find("ok")->as_bool(), matching(*answer.find("log"), kind, gateway_op) };
    }

    // Seconds from the start of the fake's first burst until now; 0 when no burst has started.
    // The fake stamps its records on the same monotonic clock as steady_clock.
    double seconds_since_burst_start()
    {
        // Taken before the request, so the time spent waiting for the answer is not counted.
        double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        auto started = wait_for_records("burst_start", 1, 1);
        return started.second.empty() ? 0.0 : now - started.second[0].find("t")->to_double();
    }

    static std::vector<support::json::Value> matching(
        const support::json::Value& log, const std::string& kind, std::optional<int> gateway_op = std::nullopt)
    {
        std::vector<support::json::Value> out;
        for (const auto& entry : log.as_array()) {
            if (entry.find("kind")->as_string() != kind)
                continue;
            if (gateway_op) {
                // Records without an integer op are skipped when a gateway op is asked for.
                auto* op = entry.find("op");
                if (!op || !op->is_integer() || static_cast<int>(op->as_u64()) != *gateway_op)
                    continue;
            }
            out.push_back(entry);
        }
        return out;
    }

    unsigned http_port = 0;
    unsigned https_port = 0;
    std::string ca_file;

private:
    support::json::Value read_answer(std::chrono::milliseconds timeout)
    {
        // A fixed deadline, so that output trickling in piece by piece cannot extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is checked before reading, because one read may bring several lines or
            // part of one. From {"a":1}, a newline and {"b", the newline is at 7, eight characters
            // are erased, and {"b" waits for the next call.
            if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
                auto line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                auto parsed = support::json::parse(line);
                if (!parsed)
                    throw std::runtime_error("the fake Discord answered: " + line);
                return std::move(*parsed);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("the fake Discord did not answer in time");
            pollfd descriptor { m_out, POLLIN, 0 };
            // A timeout and an interrupted poll both go round again, where the deadline decides.
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[65536];
            auto got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                throw std::runtime_error("the fake Discord ended");
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t m_pid = 0;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// Makes OpenSSL trust exactly this CA file for contexts created while it lives.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& file)
    {
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("SSL_CERT_FILE"))
            m_old = old;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustedCa()
    {
        if (m_old)
            ::setenv("SSL_CERT_FILE", m_old->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

private:
    // Empty when the variable was unset, so that the destructor removes it instead of setting it
    // to an empty string.
    std::optional<std::string> m_old;
};

}
