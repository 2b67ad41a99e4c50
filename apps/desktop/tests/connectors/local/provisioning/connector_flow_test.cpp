// The connector's whole road against the real bridge: installation leaves provisioning.txt, the
// independent connector simulator reads it and registers with its one-time credential, over HTTP
// or over request and answer files, and connector status follows.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "connectors/local/provisioning/fake_wine.hpp"
#include "connectors/local/provisioning/install_fixture.hpp"

#include <cstdio>
#include <future>

namespace tessarine::testing::connector_flow_test {
namespace {

using namespace connectors::local::provisioning;
using connectors::local::platform::Mt5Platform;

struct SimRun {
    int exit_status = -1;
    std::string output;
};

// Runs the simulator with an argument vector's worth of plain words (paths are quoted).
SimRun run_simulator(const std::string& arguments)
{
    auto command = "/usr/bin/python3 " + (source_dir() / "apps/desktop/tests/peers/connector_sim.py").string() + " " + arguments;
    SimRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        run.output.append(buffer, n);
    run.exit_status = ::pclose(pipe);
    return run;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class ConnectorFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness.exec("INSERT INTO devices (id, public_key, created_at) VALUES ('dev_0123456789abcdef', 'key', '2026-01-01T00:00:00+00:00')");
        terminal = FakeTerminal::portable(home.path() / "Broker MT5");
    }

    ProvisioningResult install()
    {
        auto result = runtime.block_on(install_connector(harness.pool(), terminal.request(), resources, harness.port));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        return result.value_or(ProvisioningResult {});
    }

    DiscoveredTerminal record()
    {
        auto result = runtime.block_on(connection_status(Mt5Platform::instance(), terminal.executable.string(), harness.pool()));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        for (auto& t : result.value_or(std::vector<DiscoveredTerminal> {}))
            if (t.data_path == terminal.data.string())
                return t;
        ADD_FAILURE() << "no record";
        return {};
    }

    fs::path provisioning_file() const { return terminal.data / "MQL5/Files/Mirelock/provisioning.txt"; }

    FakeHome home;
    // No bootstrap token: only the one-time credential can register.
    BridgeHarness harness {std::nullopt};
    runtime::Runtime runtime {2};
    TempDir resource_dir;
    fs::path resources = copy_resources(resource_dir.path());
    FakeTerminal terminal;
};

TEST_F(ConnectorFlowTest, SimulatorRegistersWithTheProvisioningFile)
{
    auto first = install();
    EXPECT_EQ(to_text(record().health), "AWAITING_PROVISIONING");
    auto first_file = read_file(provisioning_file());

    auto run = run_simulator("provision --data-folder " + quoted(terminal.data) + " --heartbeats 2");
    ASSERT_EQ(run.exit_status, 0) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("\"status\": 200"));
    EXPECT_THAT(run.output, ::testing::HasSubstr("\"heartbeats\": [200, 200]"));
    EXPECT_FALSE(fs::exists(provisioning_file()));
    auto t = record();
    EXPECT_EQ(to_text(t.health), "CONNECTED");
    EXPECT_EQ(t.wizard_step, "CONNECTED");
    auto terminal_id = harness.text("SELECT id FROM terminal_instances WHERE installation_id = ?", first.installation_id);
    EXPECT_EQ(terminal_id.size(), 36u);

    // The used credential cannot register a second time.
    write_file(provisioning_file(), first_file);
    ::chmod(provisioning_file().c_str(), 0600);
    auto replay = run_simulator("provision --data-folder " + quoted(terminal.data));
    EXPECT_NE(replay.exit_status, 0);
    EXPECT_THAT(replay.output, ::testing::HasSubstr("\"status\": 401"));
    EXPECT_THAT(replay.output, ::testing::HasSubstr("invalid, expired, or already consumed provisioning credential"));

    // A re-install ends the session; the connector registers again as the same terminal.
    auto second = install();
    EXPECT_EQ(second.installation_id, first.installation_id);
    EXPECT_EQ(to_text(record().health), "AWAITING_PROVISIONING");
    auto again = run_simulator("provision --data-folder " + quoted(terminal.data) + " --heartbeats 1");
    ASSERT_EQ(again.exit_status, 0) << again.output;
    EXPECT_THAT(again.output, ::testing::HasSubstr(terminal_id));
    EXPECT_EQ(to_text(record().health), "CONNECTED");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM terminal_instances"), 1);
}

// The agent commits a registration whose answer never reaches the connector (its terminal closed
// or the connection broke). The connector's credential is used up and the session is one it never
// received: the next credential pass must hand it a new credential, not wait for that session to lapse.
TEST_F(ConnectorFlowTest, ARegistrationWhoseAnswerWasLostGetsANewCredentialAtTheNextPasses)
{
    using std::chrono::minutes;
    auto installed = install();
    auto first_line = [&] {
        auto text = read_file(provisioning_file());
        return text.substr(0, text.find('\n'));
    };
    auto registration = [&](const std::string& terminal_id) {
        return BridgeHarness::registration(support::new_uuid_text(), terminal_id, installed.installation_id);
    };
    auto heartbeat = [&](const std::string& session) {
        return harness.post("/v1/ea/heartbeat", R"({"commandId":")" + support::new_uuid_text() + R"("})", session);
    };
    auto pass = [&] {
        auto issued = reissue_credentials_blocking(harness.pool(), harness.port, harness.clock);
        EXPECT_TRUE(issued.has_value()) << (issued ? "" : issued.error().text());
        return issued.value_or(std::vector<std::string> {});
    };
    auto terminal_id = support::new_uuid_text();
    auto credential = first_line();
    auto lost = harness.post("/v1/ea/register", registration(terminal_id), credential);
    ASSERT_EQ(lost.status, 200) << lost.body;
    // The connector tries again, with a new commandId: the used-up credential stays refused.
    EXPECT_EQ(harness.post("/v1/ea/register", registration(terminal_id), credential).status, 401);

    harness.clock.advance(minutes(2));
    ASSERT_EQ(pass(), std::vector<std::string> {installed.installation_id});
    auto renewed = first_line();
    ASSERT_NE(renewed, credential);
    auto registered = harness.post("/v1/ea/register", registration(terminal_id), renewed);
    ASSERT_EQ(registered.status, 200) << registered.body;
    // The session nobody received ends; the credential still gave one working session.
    EXPECT_EQ(heartbeat(member(lost.body, "sessionToken")).body, R"({"error":"invalid session"})");
    auto session = member(registered.body, "sessionToken");

    // A session the connector has used still holds the pass back while the agent is away.
    harness.clock.advance(minutes(1));
    EXPECT_EQ(heartbeat(session).status, 200);
    harness.clock.advance(minutes(2));
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE installation_id = ?", installed.installation_id), 2);
}

// Serves the transport folder's request files the way the agent's file channel does: each
// request goes to the bridge, its answer comes back as "<status>\n<body>" under <id>.res.
TEST_F(ConnectorFlowTest, SimulatorSpeaksTheFileTransport)
{
    install();
    auto rpc = terminal.data / "MQL5/Files/Mirelock/rpc";
    auto simulator = std::async(std::launch::async,
        [&] { return run_simulator("provision --transport file --data-folder " + quoted(terminal.data) + " --heartbeats 1"); });

    std::vector<std::string> routes;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (simulator.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(rpc / "req")) {
            // Only whole requests: the simulator renames its temporary file when it is complete.
            if (entry.path().extension() != ".req")
                continue;
            auto text = read_file(entry.path());
            fs::remove(entry.path());
            std::vector<std::string> lines;
            for (std::size_t start = 0;;) {
                auto end = text.find('\n', start);
                lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
            ASSERT_GE(lines.size(), 4u) << text;
            EXPECT_EQ(lines[0], "POST");
            routes.push_back(lines[1]);
            auto answer = harness.post(lines[1], lines[3], lines[2].empty() ? std::nullopt : std::optional(lines[2]));
            auto id = entry.path().stem().string();
            write_file(rpc / "res" / (id + ".tmp"), std::to_string(answer.status) + "\n" + answer.body);
            fs::rename(rpc / "res" / (id + ".tmp"), rpc / "res" / (id + ".res"));
        }
    }
    auto run = simulator.get();
    ASSERT_EQ(run.exit_status, 0) << run.output;
    EXPECT_THAT(routes, ::testing::ElementsAre("/v1/ea/register", "/v1/ea/heartbeat"));
    EXPECT_EQ(to_text(record().health), "CONNECTED");
    // The simulator took its answers away.
    EXPECT_TRUE(fs::is_empty(rpc / "res"));
}

}
}
