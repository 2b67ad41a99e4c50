// Trade continuity: a connector registered through the wizard's credential goes on trading, without
// a user action, after its own restart, after an agent stop long enough for its session to lapse
// and after a re-installation. The agent runs its real start-up; the connector is the independent
// simulator, a process of its own, in a fake Wine prefix.
#include "lib/agent_fixture.hpp"
#include "connectors/local/provisioning/fake_wine.hpp"

#include "connectors/local/provisioning/provisioning.hpp"
#include "support/child_process.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

#include <csignal>
#include <fcntl.h>
#include <future>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tessarine::lib::testing_support {
namespace {

namespace fs = std::filesystem;
using tessarine::testing::FakeHome;
using tessarine::testing::FakePrefix;
using tessarine::testing::FakeWineProgram;
using tessarine::testing::LoggedProcess;
using tessarine::testing::read_file;
using tessarine::testing::source_dir;
using tessarine::testing::TempDir;
using Clock = std::chrono::steady_clock;

// One JSON line of the simulator: its event name and the text members it carries.
struct Event {
    std::string name;
    std::map<std::string, std::string> fields;
};

// The simulator in "connect" mode, its output going to a file that the test reads as it grows.
class ConnectorProcess {
public:
    ConnectorProcess(fs::path data_folder, fs::path log) : m_data_folder(std::move(data_folder)), m_log(std::move(log)) { start(); }

    void start()
    {
        m_process.start({"/usr/bin/python3", (source_dir() / "apps/desktop/tests/peers/connector_sim.py").string(), "connect",
                            "--data-folder", m_data_folder.string(), "--poll", "0.05", "--heartbeat", "1"},
            m_log);
    }

    // As a terminal that is closed or crashes: no goodbye to the agent.
    void kill() { m_process.kill(); }
    // As a connector taken off its chart: it ends its session and hands its claim to another chart.
    void stop() { m_process.stop(); }

    std::vector<Event> events() const
    {
        std::vector<Event> out;
        auto text = fs::exists(m_log) ? read_file(m_log) : std::string();
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            auto line = text.substr(start, end - start);
            Event event;
            for (std::size_t at = 0; (at = line.find('"', at)) != std::string::npos;) {
                auto key_end = line.find('"', at + 1);
                auto key = line.substr(at + 1, key_end - at - 1);
                auto value_at = line.find_first_not_of(": ", key_end + 1);
                if (value_at == std::string::npos)
                    break;
                std::string value;
                if (line[value_at] == '"') {
                    auto value_end = line.find('"', value_at + 1);
                    value = line.substr(value_at + 1, value_end - value_at - 1);
                    at = value_end + 1;
                } else {
                    auto value_end = line.find_first_of(",}", value_at);
                    value = line.substr(value_at, value_end - value_at);
                    at = value_end;
                }
                if (key == "event")
                    event.name = value;
                else
                    event.fields[key] = value;
            }
            out.push_back(std::move(event));
        }
        return out;
    }

    // Waits until the simulator has printed `name` more than `seen` times; answers how long it took.
    std::optional<Clock::duration> wait_for(const std::string& name, std::size_t seen, std::chrono::seconds limit) const
    {
        auto started = Clock::now();
        while (Clock::now() - started < limit) {
            if (count(name) > seen)
                return Clock::now() - started;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    std::size_t count(const std::string& name) const { return std::ranges::count(events(), name, &Event::name); }

private:
    fs::path m_data_folder;
    fs::path m_log;
    LoggedProcess m_process;
};

// A window command called as the page calls it, its answer awaited on the script's thread.
Result<std::string, std::string> call(HeadlessApp& app, const std::string& command, const std::string& args)
{
    auto answered = std::make_shared<std::promise<Result<std::string, std::string>>>();
    auto future = answered->get_future();
    app.invoke(command, args, [answered](Result<std::string, std::string> answer) { answered->set_value(std::move(answer)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return std::unexpected(std::string("no answer"));
    return future.get();
}

std::string member(const std::string& json, const std::string& key)
{
    auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos)
        return {};
    at += key.size() + 3;
    if (json[at] != '"')
        return json.substr(at, json.find_first_of(",}", at) - at);
    return json.substr(at + 1, json.find('"', at + 1) - at - 1);
}

class ReconnectionTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        executable = prefix.add_executable("Program Files/MetaTrader 5/terminal64.exe");
        data = prefix.add_data_folder("D0E8209F77C8CF37AD8BF550E51FF075", "C:\\Program Files\\MetaTrader 5");
    }

    std::string terminal_request(bool auto_connect) const
    {
        auto json = R"({"request":{"executablePath":")" + executable.string() + R"(","dataPath":")" + data.string()
            + R"(","displayName":"MetaTrader 5","portable":false,"platform":"MT5_LOCAL")";
        if (auto_connect)
            json += R"(,"consentGranted":true,"closeRunningTerminal":false)";
        return json + "}}";
    }

    template<typename... Args>
    std::string text(HeadlessApp& app, const std::string& sql, const Args&... args)
    {
        auto lease = app.state<const AppState>()->db.acquire();
        EXPECT_TRUE(lease.has_value());
        auto statement = lease->connection().prepare(sql);
        EXPECT_TRUE(statement.has_value()) << sql;
        EXPECT_TRUE(statement->bind_all(args...).has_value());
        auto row = statement->step();
        return row && *row && !statement->is_null(0) ? statement->text(0) : std::string();
    }

    template<typename... Args>
    void exec(const std::string& sql, const Args&... args)
    {
        auto db = database::connect((data_dir() / "agent.db").string());
        ASSERT_TRUE(db.has_value());
        {
            auto lease = db->acquire();
            auto done = support::sqlite::execute(lease->connection(), sql, args...);
            EXPECT_TRUE(done.has_value()) << sql;
        }
        db->close();
    }

    template<typename... Args>
    void exec(HeadlessApp& app, const std::string& sql, const Args&... args)
    {
        auto lease = app.state<const AppState>()->db.acquire();
        auto done = support::sqlite::execute(lease->connection(), sql, args...);
        EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().text());
    }

    // A command for the connector's terminal, as routing leaves it for delivery; answers its id.
    std::string queue_command(HeadlessApp& app)
    {
        auto terminal = text(app, "SELECT id FROM terminal_instances");
        auto id = support::new_uuid_text();
        auto payload = R"({"action":"CLOSE_POSITION","payload":{"command_id":")" + id + R"(","account_id":"acc","terminal_id":")" + terminal
            + R"(","issued_at":"2026-01-01T00:00:00Z","expires_at":"2999-01-01T00:00:00Z","position_ticket":1,)"
            + R"("symbol":"EURUSD","allowed_slippage_points":20}})";
        exec(app,
            "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
            "VALUES (?, 2, 'acc', ?, 'CLOSE_POSITION', 'QUEUED_FOR_EA', ?, ?)",
            id, terminal, payload, support::format_sql_time(support::utc_now()));
        commands.push_back(id);
        return id;
    }

    // The command reached the connector and its fill reached the agent.
    void expect_traded(HeadlessApp& app, const std::string& id)
    {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (text(app, "SELECT status FROM commands WHERE command_id = ?", id) != "FILLED" && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(text(app, "SELECT status FROM commands WHERE command_id = ?", id), "FILLED") << id;
    }

    // The wizard's verification and discovery both see the terminal connected.
    void expect_connected(HeadlessApp& app, const std::string& installation_id)
    {
        auto verified = call(app, "verify_terminal_connector", R"({"request":{"installationId":")" + installation_id + R"("}})");
        ASSERT_TRUE(verified.has_value()) << verified.error();
        EXPECT_EQ(member(*verified, "connected"), "true") << *verified;
        EXPECT_EQ(member(*verified, "reconnecting"), "false") << *verified;
        auto found = call(app, "discover_terminals", R"({"request":{"platform":"MT5_LOCAL"}})");
        ASSERT_TRUE(found.has_value()) << found.error();
        // Discovery also lists terminals that tests running alongside have started: read this one's.
        auto listed = support::json::parse(*found);
        ASSERT_TRUE(listed.has_value() && listed->is_array()) << *found;
        std::string health = "(not listed)";
        for (const auto& terminal : listed->as_array()) {
            const auto* id = terminal.find("installationId");
            const auto* state = terminal.find("health");
            if (id && id->is_string() && id->as_string() == installation_id && state && state->is_string())
                health = state->as_string();
        }
        EXPECT_EQ(health, "CONNECTED") << *found;
    }

    std::int64_t credentials(HeadlessApp& app) { return std::stoll(text(app, "SELECT COUNT(*) FROM terminal_provisioning_credentials")); }

    fs::path provisioning_file() const { return data / "MQL5/Files/Mirelock/provisioning.txt"; }

    FakeHome home;
    FakePrefix prefix = home.prefix(".wine");
    // The terminal "starts" through a stand-in wine, so the wizard's run counts as launched.
    FakeWineProgram wine;
    fs::path executable;
    fs::path data;
    TempDir logs;
    std::vector<std::string> commands;
};

TEST_F(ReconnectionTest, TheConnectorTradesOnAfterItsRestartALapsedSessionAndAReinstallation)
{
    std::string installation_id;
    std::optional<ConnectorProcess> connector;
    std::int64_t credentials_before_stop = 0;

    auto first = run_headless({}, [&](HeadlessApp& app) {
        auto run = call(app, "auto_connect_terminal", terminal_request(true));
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_EQ(member(*run, "launched"), "true") << *run;
        installation_id = member(*run, "installationId");

        connector.emplace(data, logs / "connector.log");
        ASSERT_TRUE(connector->wait_for("registered", 0, std::chrono::seconds(30)));
        expect_connected(app, installation_id);
        expect_traded(app, queue_command(app));

        // (a) The terminal restarts: the connector goes on with its kept session, and no credential is
        // written, also not by a pass that runs meanwhile.
        auto written = credentials(app);
        connector->kill();
        connector->start();
        ASSERT_TRUE(connector->wait_for("resumed", 0, std::chrono::seconds(30)));
        expect_traded(app, queue_command(app));
        auto pass = connectors::local::provisioning::reissue_credentials_blocking(app.state<const AppState>()->db, port);
        ASSERT_TRUE(pass.has_value()) << pass.error().text();
        EXPECT_TRUE(pass->empty());
        EXPECT_EQ(credentials(app), written);
        EXPECT_EQ(connector->count("registered"), 1u);
        EXPECT_FALSE(fs::exists(provisioning_file()));
        expect_connected(app, installation_id);
        credentials_before_stop = credentials(app);
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(first.code, 0) << first.errors;

    // A short agent stop: the terminal's last report is five minutes old, but its session has not
    // lapsed. The connector goes on with it, and the pass at start writes no credential.
    auto stopped_at = support::utc_now();
    exec("UPDATE terminal_instances SET last_seen_at = ?", support::format_sql_time(stopped_at - std::chrono::minutes(5)));
    auto short_stop = run_headless({}, [&](HeadlessApp& app) {
        expect_traded(app, queue_command(app));
        // Its next heartbeat shows it live again.
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (text(app, "SELECT COUNT(*) FROM terminal_instances WHERE last_seen_at >= ?", support::format_sql_time(stopped_at)) != "1"
            && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(credentials(app), credentials_before_stop);
        EXPECT_EQ(connector->count("registered"), 1u);
        EXPECT_FALSE(fs::exists(provisioning_file()));
        expect_connected(app, installation_id);
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(short_stop.code, 0) << short_stop.errors;

    // (b) The agent stays away long enough for the session to lapse: its expiry and the terminal's
    // last report are moved back, as twenty minutes would have.
    auto long_ago = support::format_sql_time(support::utc_now() - std::chrono::minutes(20));
    exec("UPDATE ea_sessions SET expires_at = ?", long_ago);
    exec("UPDATE terminal_instances SET last_seen_at = ?", long_ago);
    auto lost = connector->count("session_lost");
    auto started = Clock::now();
    auto second = run_headless({}, [&](HeadlessApp& app) {
        auto back = connector->wait_for("registered", 1, std::chrono::seconds(70));
        ASSERT_TRUE(back) << "the connector did not register again";
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(70));
        EXPECT_GT(connector->count("session_lost"), lost);
        // One credential, written by the pass at start; the connector used it up.
        EXPECT_EQ(credentials(app), credentials_before_stop + 1);
        EXPECT_EQ(text(app, "SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE consumed_at IS NULL AND revoked_at IS NULL"), "0");
        expect_connected(app, installation_id);
        expect_traded(app, queue_command(app));

        // (c) A re-installation ends the session; the connector registers with the new credential.
        auto reinstalled = call(app, "install_terminal_connector", terminal_request(false));
        ASSERT_TRUE(reinstalled.has_value()) << reinstalled.error();
        EXPECT_EQ(member(*reinstalled, "installationId"), installation_id);
        ASSERT_TRUE(connector->wait_for("registered", 2, std::chrono::seconds(70)));
        EXPECT_EQ(credentials(app), credentials_before_stop + 2);
        expect_connected(app, installation_id);
        expect_traded(app, queue_command(app));

        // Every command reached the connector once.
        for (const auto& id : commands) {
            EXPECT_EQ(text(app, "SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'DELIVERED_TO_EA'", id), "1") << id;
            auto delivered = connector->events();
            EXPECT_EQ(std::ranges::count_if(delivered, [&](const Event& e) { return e.name == "delivered" && e.fields.contains("commandId") && e.fields.at("commandId") == id; }), 1)
                << id;
        }
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(second.code, 0) << second.errors;
    EXPECT_EQ(commands.size(), 5u);
}

// The terminal runs the connector on two charts and the trader removes it from the one that works:
// that ends its session, and the other chart, which takes over, needs a new credential. It must be
// trading again within seconds, not after the agent's next routine pass, and with a credential that
// is used once like every other.
TEST_F(ReconnectionTest, AChartThatTakesOverFromARemovedOneTradesWithinSeconds)
{
    auto outcome = run_headless({}, [&](HeadlessApp& app) {
        auto run = call(app, "auto_connect_terminal", terminal_request(true));
        ASSERT_TRUE(run.has_value()) << run.error();
        auto installation_id = member(*run, "installationId");
        ConnectorProcess first(data, logs / "first.log");
        ASSERT_TRUE(first.wait_for("registered", 0, std::chrono::seconds(30)));
        ConnectorProcess second(data, logs / "second.log");
        ASSERT_TRUE(second.wait_for("standby", 0, std::chrono::seconds(30)));
        expect_traded(app, queue_command(app));

        first.stop();
        auto back = second.wait_for("registered", 0, std::chrono::seconds(20));
        ASSERT_TRUE(back) << "the chart that took over did not register";
        EXPECT_LT(*back, std::chrono::seconds(8));
        expect_traded(app, queue_command(app));
        expect_connected(app, installation_id);
        EXPECT_EQ(credentials(app), 2);
        EXPECT_EQ(text(app, "SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE consumed_at IS NULL"), "0");
        EXPECT_EQ(text(app, "SELECT COUNT(*) FROM ea_sessions WHERE revoked_at IS NULL"), "1");
        app.choose_tray_item("quit");
    });
    ASSERT_EQ(outcome.code, 0) << outcome.errors;
}

}
}
