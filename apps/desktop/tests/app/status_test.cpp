/*
 * Runs the status commands by name through the commands fixture and compares each whole JSON
 * answer as text. What the commands report comes from state shared with the fixture: rows in
 * terminal_instances, the bridge status record and the cloud link record. Each test changes that
 * state first and then runs the command, so the answers show which source a field is taken from
 * and what is reported once the database no longer answers.
 */
#include "app/commands_fixture.hpp"

#include <fmt/format.h>

namespace tessarine::testing {
namespace {

using connectors::local::bridge::BridgeStatus;

// Helpers that put the two inputs of the bridge status in place: terminal rows and the bridge's
// own record.
class StatusTest : public CommandsTest {
protected:
    // The id doubles as the display name, and a disconnected row gets its last-seen time as its
    // disconnect time.
    void terminal(std::string_view id, std::chrono::seconds age, bool disconnected = false)
    {
        // The age counts back from the moment of the insert, so a row grows older while the test
        // runs; 89 s leaves about one second before ninety.
        auto seen = support::format_sql_time(support::utc_now() - age);
        ASSERT_TRUE(support::sqlite::execute(*lease(),
            "INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, disconnected_at) VALUES (?, 'MT5_LOCAL', ?, ?, ?)",
            id, id, seen, disconnected ? std::optional<std::string>(seen) : std::nullopt));
    }
    // The write guard is a temporary that ends with this statement, so a later run() can read the
    // record.
    void set_bridge(BridgeStatus status) { *bridge_status->write_blocking() = std::move(status); }
};

TEST_F(StatusTest, BridgeSessionsAreTheTerminalsSeenWithinNinetySeconds)
{
    // The record claims 5 sessions while the table has no rows, so the expected 0 can only come
    // from the table.
    set_bridge({BridgeStatus::State::Listening, "127.0.0.1:7011", 5, std::nullopt});
    EXPECT_EQ(run("get_bridge_status"), answer(R"({"state":"LISTENING","address":"127.0.0.1:7011","activeSessions":0,"detail":null})"));
    // Seen 89 s ago counts, 91 s ago does not, a disconnected one never does; the bridge's own
    // session count is not what is reported.
    terminal("fresh", std::chrono::seconds(0));
    terminal("edge", std::chrono::seconds(89));
    terminal("stale", std::chrono::seconds(91));
    terminal("gone", std::chrono::seconds(0), true);
    // Of the four rows only "fresh" and "edge" count, which gives 2; the record says 1 to keep the
    // two sources apart.
    set_bridge({BridgeStatus::State::Failed, std::nullopt, 1, "address in use"});
    EXPECT_EQ(run("get_bridge_status"), answer(R"({"state":"FAILED","address":null,"activeSessions":2,"detail":"address in use"})"));
}

TEST_F(StatusTest, NoStatusCommandFailsOnTheDatabase)
{
    EXPECT_EQ(run("get_agent_status"),
        answer(R"({"version":"0.1.0","environment":"development","databaseReady":true,"startedAt":"2026-03-01T09:30:00.250Z"})"));
    // With a countable row in place, the 0 expected below comes from the failed query and not from
    // an empty table.
    terminal("fresh", std::chrono::seconds(0));
    set_bridge({BridgeStatus::State::Listening, "127.0.0.1:1", 0, std::nullopt});
    // A pool that gives no connection any more: the count falls back to 0, the probe to false.
    pool().close();
    EXPECT_EQ(run("get_bridge_status"), answer(R"({"state":"LISTENING","address":"127.0.0.1:1","activeSessions":0,"detail":null})"));
    EXPECT_EQ(run("get_agent_status"),
        answer(R"({"version":"0.1.0","environment":"development","databaseReady":false,"startedAt":"2026-03-01T09:30:00.250Z"})"));
}

TEST_F(StatusTest, TheCloudStatusIsACopyOfTheLinkRecord)
{
    EXPECT_EQ(run("get_cloud_status"),
        answer(R"({"state":"UNPAIRED","connectedAt":null,"lastMessageAt":null,"reconnectAttempt":0,"detail":null})"));
    {
        // The inner block ends the write guard before get_cloud_status reads the same record.
        auto record = cloud->status->write_blocking();
        record->state = cloud::CloudConnectionState::Connected;
        record->connected_at = started_at;
        record->last_message_at = started_at + std::chrono::seconds(2);
        record->reconnect_attempt = 3;
        record->detail = "connected to loopback";
    }
    EXPECT_EQ(run("get_cloud_status"),
        answer(R"({"state":"CONNECTED","connectedAt":"2026-03-01T09:30:00.250Z","lastMessageAt":"2026-03-01T09:30:02.250Z",)"
               R"("reconnectAttempt":3,"detail":"connected to loopback"})"));
}

}
}
