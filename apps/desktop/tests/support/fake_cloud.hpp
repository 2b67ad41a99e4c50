#pragma once

// The fake cloud service (tests/peers/fake_cloud.py) run as a child process: HTTPS on 127.0.0.1
// with a throw-away certificate authority, steered by JSON lines.

#include "support/json.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessarine::testing {

class FakeCloud {
public:
    // Starts the service and waits for its first line; started() tells whether that worked.
    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    bool started() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    const std::filesystem::path& ca_file() const { return m_ca_file; }
    // The public half of the service's configuration-signing key, standard Base64.
    const std::string& config_public_key() const { return m_config_public_key; }

    // Sends one command and returns its one-line answer (null after 20 s without one).
    support::json::Value command(const std::string& json_line);
    std::string issue_token();
    support::json::Value stats() { return command(R"({"cmd":"stats"})"); }
    // Queues answers for a route ("pair", "heartbeat", "sync"); actions_json is a JSON array.
    void script(const std::string& route, const std::string& actions_json);
    void register_device(const std::string& device_id, const std::string& public_key);
    // Closes the listening port: later requests find it refused.
    void stop_serving() { command(R"({"cmd":"stop_serving"})"); }

private:
    std::string read_line(int timeout_ms);

    pid_t m_pid = -1;
    int m_to_child = -1;
    int m_from_child = -1;
    std::string m_buffer;
    std::uint16_t m_port = 0;
    std::filesystem::path m_ca_file;
    std::string m_config_public_key;
};

}
