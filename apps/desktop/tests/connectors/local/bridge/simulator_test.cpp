// The independent connector simulator against a real bridge: several terminals at once, answers
// lost after sending, duplicates sent at the same time.
#include "connectors/local/bridge/bridge_fixture.hpp"

#include <cstdio>
#include <future>
#include <map>
#include <set>

namespace tessarine::testing {
namespace {

class Process {
public:
    explicit Process(const std::string& command) : m_pipe(::popen(command.c_str(), "r")) { }
    ~Process()
    {
        if (m_pipe)
            ::pclose(m_pipe);
    }
    std::string line()
    {
        std::string out;
        if (!m_pipe)
            return out;
        int c;
        while ((c = std::fgetc(m_pipe)) != EOF && c != '\n')
            out.push_back(static_cast<char>(c));
        return out;
    }
    int wait()
    {
        int status = ::pclose(m_pipe);
        m_pipe = nullptr;
        return status;
    }

private:
    FILE* m_pipe;
};

std::string simulator() { return (source_dir() / "apps/desktop/tests/peers/connector_sim.py").string(); }

std::vector<std::string> uuids_in(const std::string& text)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = text.find('"', at)) != std::string::npos;) {
        auto end = text.find('"', at + 1);
        auto piece = text.substr(at + 1, end - at - 1);
        if (support::Uuid::parse(piece) && piece.size() == 36)
            out.push_back(piece);
        at = end + 1;
    }
    return out;
}

TEST(BridgeSimulator, DroppedAnswersNeverGiveASecondDeliveryResultOrEvent)
{
    BridgeHarness harness;
    constexpr int terminals = 4;
    constexpr int per_terminal = 3;
    // Every command's acknowledgement and result are first sent with the answer dropped, then
    // sent again; the agent must count each once.
    Process sim("python3 " + simulator() + " run --port " + std::to_string(harness.port) + " --token "
        + std::string(test_bootstrap_token) + " --terminals " + std::to_string(terminals)
        + " --seconds 60 --drop-every 1 --stop-after " + std::to_string(terminals * per_terminal));
    auto registered = uuids_in(sim.line());
    ASSERT_EQ(registered.size(), static_cast<std::size_t>(terminals));

    std::vector<std::string> commands;
    std::map<std::string, std::string> terminal_of;
    for (int i = 0; i < per_terminal; ++i) {
        for (const auto& terminal : registered) {
            auto id = support::new_uuid_text();
            auto payload = R"({"action":"CLOSE_POSITION","payload":{"command_id":")" + id + R"(","account_id":"acc","terminal_id":")"
                + terminal + R"(","issued_at":"2026-01-01T00:00:00Z","expires_at":"2999-01-01T00:00:00Z","position_ticket":1,)"
                + R"("symbol":"EURUSD","allowed_slippage_points":20}})";
            harness.exec("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
                         "received_at) VALUES (?, 2, 'acc', ?, 'CLOSE_POSITION', 'QUEUED_FOR_EA', ?, ?)",
                id, terminal, payload, support::format_sql_time(support::utc_now()));
            commands.push_back(id);
            terminal_of[id] = terminal;
        }
    }
    auto summary = sim.line();
    EXPECT_EQ(sim.wait(), 0) << summary;
    EXPECT_NE(summary.find("\"errors\": []"), std::string::npos) << summary;

    for (const auto& id : commands) {
        EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "FILLED") << id;
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'DELIVERED_TO_EA'", id), 1);
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'ACKNOWLEDGED_BY_EA'", id), 1);
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'FILLED'", id), 1);
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM execution_results WHERE command_id = ?", id), 1);
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT' AND account_id = 'acc' "
                                "AND json_extract(payload_json, '$.commandId') = ?",
                      id),
            1);
    }
    // Each filled command was received once by the simulator's terminals.
    auto filled = uuids_in(summary);
    std::ranges::sort(filled);
    auto expected = commands;
    for (const auto& terminal : registered)
        expected.push_back(terminal);
    std::ranges::sort(expected);
    EXPECT_EQ(filled, expected);
    // And by the terminal it was queued for: the summary lists each terminal, then what it filled.
    std::string receiver;
    for (const auto& id : uuids_in(summary)) {
        if (std::ranges::find(registered, id) != registered.end())
            receiver = id;
        else
            EXPECT_EQ(receiver, terminal_of[id]) << id;
    }
    EXPECT_EQ(harness.notifications().size(), commands.size());
    // Every terminal said goodbye.
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM terminal_instances WHERE disconnected_at IS NOT NULL"), terminals);
}

TEST(BridgeSimulator, ConcurrentDuplicatesAreCountedOnce)
{
    BridgeHarness harness;
    auto terminal = support::new_uuid_text();
    auto token = harness.register_terminal(terminal);
    auto id = support::new_uuid_text();
    auto payload = R"({"action":"CLOSE_ALL","payload":{"command_id":")" + id + R"(","account_id":"acc","terminal_id":")" + terminal
        + R"(","issued_at":"2026-01-01T00:00:00Z","expires_at":"2999-01-01T00:00:00Z","allowed_slippage_points":20}})";
    harness.exec("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
                 "VALUES (?, 2, 'acc', ?, 'CLOSE_ALL', 'QUEUED_FOR_EA', ?, 'x')",
        id, terminal, payload);

    auto in_parallel = [&](int n, auto request) {
        std::vector<std::future<HttpAnswer>> answers;
        for (int i = 0; i < n; ++i)
            answers.push_back(std::async(std::launch::async, request));
        std::vector<HttpAnswer> out;
        for (auto& answer : answers)
            out.push_back(answer.get());
        return out;
    };
    // One of the fetches gets the command; the others must not, as each would execute it.
    std::size_t handed_out = 0;
    for (const auto& answer : in_parallel(8, [&] { return harness.get("/v1/ea/commands/next?requestId=" + support::new_uuid_text(), token); })) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        if (member(answer.body, "command_id") == id)
            ++handed_out;
        else
            EXPECT_EQ(member(answer.body, "command"), "null") << answer.body;
    }
    EXPECT_EQ(handed_out, 1u);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'DELIVERED_TO_EA'", id), 1);

    auto result = R"({"commandId":")" + id + R"(","result":{"status":"FILLED"}})";
    for (const auto& answer : in_parallel(10, [&] { return harness.post("/v1/ea/commands/" + id + "/result", result, token); }))
        EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT'"), 1);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'FILLED'", id), 1);
    EXPECT_EQ(harness.notifications().size(), 1u);

    auto event_id = support::new_uuid_text();
    auto event = R"({"commandId":")" + event_id + R"(","payload":{"position_ticket":5}})";
    std::set<std::string> accepted;
    for (const auto& answer : in_parallel(10, [&] { return harness.post("/v1/ea/position-closed", event, token); })) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        accepted.insert(member(answer.body, "acceptedAt"));
    }
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'POSITION_CLOSED'"), 1);
}

}
}
