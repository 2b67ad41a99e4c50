#pragma once
// The independent connector simulator as a process of its own, running as the connector does inside
// a terminal, over a terminal data folder that already holds the connector's session.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "support/child_process.hpp"

#include <functional>

namespace tessarine::testing {

// The simulator in "connect" mode over one terminal data folder; its event lines go to a file.
class ConnectorProcess {
public:
    ConnectorProcess(std::filesystem::path data_folder, std::filesystem::path log)
        : m_data_folder(std::move(data_folder)), m_log(std::move(log))
    {
    }

    // The terminal takes `execute_seconds` to execute a command, and closes by itself each position
    // whose ticket is written to `closes`. Standing by, the connector takes over a claim that has not
    // been renewed for `claim_silence` seconds.
    void start(double execute_seconds = 0, const std::filesystem::path& closes = {}, double claim_silence = 30)
    {
        m_process.start({"/usr/bin/python3", (source_dir() / "apps/desktop/tests/peers/connector_sim.py").string(), "connect",
                            "--data-folder", m_data_folder.string(), "--poll", "0.05", "--heartbeat", "1", "--execute-seconds",
                            std::to_string(execute_seconds), "--closes-file", closes.empty() ? (m_data_folder / "no-closes").string() : closes.string(),
                            "--claim-silence", std::to_string(claim_silence)},
            m_log);
    }

    // As a terminal that closes or crashes, or, while another chart's connector runs, a connector
    // unloaded by a critical error: no goodbye to the agent, no claim handed over.
    void kill() { m_process.kill(); }
    // As a connector taken off its chart: it winds up and ends.
    void stop() { m_process.stop(); }

    // How many event lines name `event` and hold `needle`.
    std::size_t count(const std::string& event, const std::string& needle) const
    {
        auto text = std::filesystem::exists(m_log) ? read_file(m_log) : std::string();
        std::size_t n = 0;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            auto line = text.substr(start, end - start);
            if (line.find("\"event\": \"" + event + "\"") != std::string::npos && line.find(needle) != std::string::npos)
                ++n;
        }
        return n;
    }

    bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) const
    {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

private:
    std::filesystem::path m_data_folder;
    std::filesystem::path m_log;
    LoggedProcess m_process;
};

// A bridge and one terminal data folder whose connector files hold the terminal's id and session.
class ConnectorFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto files = dir.path() / "MQL5/Files/Mirelock";
        std::filesystem::create_directories(files);
        write_file(files / "terminal-id.txt", terminal);
        write_file(files / "session.txt", harness.register_terminal(terminal) + "\nhttp://127.0.0.1:" + std::to_string(harness.port) + "\n");
    }

    std::string queue_command()
    {
        auto id = support::new_uuid_text();
        auto payload = R"({"action":"OPEN_POSITION","payload":{"command_id":")" + id + R"(","signal_id":")" + support::new_uuid_text()
            + R"(","account_id":"acc-1","terminal_id":")" + terminal
            + R"(","symbol":"XAUUSD","side":"BUY","volume":0.01,"stop_loss":2300.5,"take_profit":null,"allowed_slippage_points":20,)"
            + R"("magic_number":260719,"comment":"local Telegram signal","issued_at":"2026-01-01T00:00:00Z","expires_at":"2999-01-01T00:00:00Z"}})";
        harness.exec("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
                     "VALUES (?, 2, 'acc-1', ?, 'OPEN_POSITION', 'QUEUED_FOR_EA', ?, ?)",
            id, terminal, payload, support::format_sql_time(harness.clock.now()));
        return id;
    }

    std::string status_of(const std::string& id) { return harness.text("SELECT status FROM commands WHERE command_id = ?", id); }

    // An open trade on this terminal holding position `ticket`, as a filled entry leaves it.
    void open_trade(const std::string& signal_id, std::int64_t ticket)
    {
        auto now = support::format_sql_time(harness.clock.now());
        harness.exec("INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at, "
                     "processed_at, expires_at) VALUES (?, 'telegram:default', '-100', ?, 't', 'PARSED', ?, ?, ?, ?)",
            "msg-" + signal_id, signal_id, now, now, now, now);
        harness.exec("INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at) "
                     "VALUES (?, ?, 2, 'XAUUSD', 'BUY', 'x')",
            signal_id, "msg-" + signal_id);
        harness.exec("INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, source_external_message_id, "
                     "command_id, provider_symbol, broker_symbol, side, volume, position_ticket, state, opened_at, updated_at) "
                     "VALUES (?, ?, 'telegram:default', '-100', ?, ?, 'cmd', 'XAUUSD', 'XAUUSD', 'BUY', 0.01, ?, 'OPEN', 'x', 'x')",
            signal_id, terminal, "msg-" + signal_id, signal_id, ticket);
    }

    // The terminal closes position `ticket` by itself: the simulator reading `closes` sees it.
    void close_position(const std::filesystem::path& closes, std::int64_t ticket)
    {
        auto written = closes;
        written += ".tmp";
        write_file(written, std::to_string(ticket) + "\n");
        std::filesystem::rename(written, closes);
    }

    std::int64_t closed_reports(std::int64_t ticket)
    {
        return harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'POSITION_CLOSED' "
                             "AND json_extract(payload_json, '$.position_ticket') = ?",
            ticket);
    }

    BridgeHarness harness;
    std::string terminal = support::new_uuid_text();
    TempDir dir;
};

}
