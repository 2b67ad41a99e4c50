// A connector whose terminal stops while a command is in its hands: the independent simulator, a
// process of its own, is killed as a closing terminal is, and started again on the same folder.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "support/child_process.hpp"

#include <functional>

namespace tessarine::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The simulator in "connect" mode over one terminal data folder; its event lines go to a file.
class Connector {
public:
    Connector(fs::path data_folder, fs::path log) : m_data_folder(std::move(data_folder)), m_log(std::move(log)) { }

    // The terminal takes `execute_seconds` to execute a command, and closes by itself each position
    // whose ticket is written to `closes`.
    void start(double execute_seconds = 0, const fs::path& closes = {})
    {
        m_process.start({"/usr/bin/python3", (source_dir() / "apps/desktop/tests/peers/connector_sim.py").string(), "connect",
                            "--data-folder", m_data_folder.string(), "--poll", "0.05", "--heartbeat", "1", "--execute-seconds",
                            std::to_string(execute_seconds), "--closes-file", closes.empty() ? (m_data_folder / "no-closes").string() : closes.string()},
            m_log);
    }

    // As a terminal that closes or crashes: no goodbye to the agent.
    void kill() { m_process.kill(); }

    // How many event lines name `event` and hold `needle`.
    std::size_t count(const std::string& event, const std::string& needle) const
    {
        auto text = fs::exists(m_log) ? read_file(m_log) : std::string();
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
        for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

private:
    fs::path m_data_folder;
    fs::path m_log;
    LoggedProcess m_process;
};

class ConnectorRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto files = dir.path() / "MQL5/Files/Mirelock";
        fs::create_directories(files);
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

    BridgeHarness harness;
    std::string terminal = support::new_uuid_text();
    TempDir dir;
    Connector connector {dir.path(), dir.path() / "connector.log"};
};

// The agent took neither the acknowledgement nor the fill of an executed order, and the terminal
// closed before the agent was back: the restarted connector hands in the fill it kept and never
// executes the order a second time.
TEST_F(ConnectorRestart, AFillTheAgentDidNotTakeIsReportedAfterTheRestartAndTheOrderIsNotExecutedAgain)
{
    harness.exec("CREATE TRIGGER refuse_acks BEFORE UPDATE ON ea_command_deliveries BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    harness.exec("CREATE TRIGGER refuse_results BEFORE INSERT ON execution_results BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto id = queue_command();
    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("report_failed", id) > 0; }));
    connector.kill();
    EXPECT_EQ(status_of(id), "DELIVERED_TO_EA");

    harness.exec("DROP TRIGGER refuse_acks");
    harness.exec("DROP TRIGGER refuse_results");
    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("reported", id) > 0; }));
    EXPECT_EQ(status_of(id), "FILLED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.status') FROM execution_results WHERE command_id = ?", id), "FILLED");
    EXPECT_EQ(connector.count("delivered", id), 1u);
}

// The terminal closed while the order was being executed, after the agent had the acknowledgement:
// the restarted connector cannot tell whether it went through, so the trader is asked to check,
// rather than the command waiting for ever or being executed again.
TEST_F(ConnectorRestart, ACommandCutOffWhileExecutingIsReportedForCheckingAfterTheRestart)
{
    auto id = queue_command();
    connector.start(600);
    ASSERT_TRUE(connector.wait_for([&] {
        return connector.count("delivered", id) > 0
            && !harness.text("SELECT acknowledged_at FROM ea_command_deliveries WHERE command_id = ?", id).empty();
    }));
    connector.kill();
    EXPECT_EQ(status_of(id), "ACKNOWLEDGED_BY_EA");

    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("reported", id) > 0; }));
    EXPECT_EQ(status_of(id), "UNKNOWN_RECONCILIATION_REQUIRED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.reason') FROM execution_results WHERE command_id = ?", id),
        "the connector stopped before it could report this command; check the terminal");
    EXPECT_EQ(connector.count("delivered", id), 1u);
    auto notes = harness.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].title.ends_with(" needs checking")) << notes[0].title;
}

// The terminal stopped while it was writing down the fill it kept, leaving the file cut short: the
// agent cannot read that result, so the restarted connector asks the trader to check the command
// and goes on with the next one, rather than sending the broken result for ever.
TEST_F(ConnectorRestart, AKeptResultCutShortIsReportedForCheckingAndTheNextCommandStillComes)
{
    auto id = queue_command();
    connector.start(600);
    ASSERT_TRUE(connector.wait_for([&] {
        return connector.count("delivered", id) > 0
            && !harness.text("SELECT acknowledged_at FROM ea_command_deliveries WHERE command_id = ?", id).empty();
    }));
    connector.kill();
    write_file(dir.path() / "MQL5/Files/Mirelock/pending-result.txt",
        id + "\n{\"commandId\": \"" + id + "\", \"result\": {\"status\": \"FILLED\", \"positionTick");

    auto next = queue_command();
    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("delivered", next) > 0; }));
    EXPECT_EQ(connector.count("report_refused", id), 1u);
    EXPECT_EQ(status_of(id), "UNKNOWN_RECONCILIATION_REQUIRED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.reason') FROM execution_results WHERE command_id = ?", id),
        "the connector stopped before it could report this command; check the terminal");
    EXPECT_EQ(connector.count("delivered", id), 1u);
}

// The terminal closed a position by its stop loss while the agent was away, and was restarted before
// the agent came back: the report waits in the connector, across the restart, until the agent takes
// it, and the trade is retired once.
TEST_F(ConnectorRestart, APositionClosedWhileTheAgentWasAwayIsReportedOnceItIsBack)
{
    auto now = support::format_sql_time(harness.clock.now());
    harness.exec("INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at, "
                 "processed_at, expires_at) VALUES ('msg-1', 'telegram:default', '-100', '1', 't', 'PARSED', ?, ?, ?, ?)",
        now, now, now, now);
    harness.exec("INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at) "
                 "VALUES ('sig-1', 'msg-1', 2, 'XAUUSD', 'BUY', 'x')");
    harness.exec("INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, source_external_message_id, "
                 "command_id, provider_symbol, broker_symbol, side, volume, position_ticket, state, opened_at, updated_at) "
                 "VALUES ('sig-1', ?, 'telegram:default', '-100', 'msg-1', '1', 'cmd', 'XAUUSD', 'XAUUSD', 'BUY', 0.01, 5150, 'OPEN', 'x', 'x')",
        terminal);
    harness.exec("CREATE TRIGGER agent_away BEFORE INSERT ON outbound_events WHEN NEW.event_type = 'POSITION_CLOSED' "
                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto closes = dir.path() / "closes.txt";
    connector.start(0, closes);
    write_file(dir.path() / "closes.tmp", "5150\n");
    fs::rename(dir.path() / "closes.tmp", closes);
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("event_failed", "position-closed") > 0; }));
    connector.kill();

    harness.exec("DROP TRIGGER agent_away");
    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("event_reported", "position-closed") > 0; }));
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-1'"), "CLOSED");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'POSITION_CLOSED' "
                            "AND json_extract(payload_json, '$.position_ticket') = 5150"),
        1);
}

}
}
