// Sessions, registration, heartbeat, events, delivery and results against a real bridge.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "execution.hpp"
#include "routing/insert.hpp"
#include "support/failing_disk.hpp"

#include <functional>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

class BridgeFlow : public ::testing::Test {
protected:
    BridgeHarness harness;
    std::string terminal = support::new_uuid_text();
    std::string token = harness.register_terminal(terminal);

    // A queued OPEN_POSITION command for a terminal, with its members in declared (unsorted) order.
    std::string queue_command(const std::string& terminal_id, const std::string& received_at,
        std::optional<std::string> signal_id = std::nullopt, const std::string& expires_at = "2999-01-01T00:00:00Z",
        support::sqlite::Connection* on = nullptr)
    {
        auto id = support::new_uuid_text();
        auto payload = R"({"action":"OPEN_POSITION","payload":{"command_id":")" + id + R"(","signal_id":")"
            + signal_id.value_or(support::new_uuid_text()) + R"(","account_id":"acc-1","terminal_id":")" + terminal_id
            + R"(","symbol":"XAUUSD","side":"BUY","volume":0.01,"stop_loss":2300.5,"take_profit":null,)"
            + R"("allowed_slippage_points":20,"magic_number":260719,"comment":"local Telegram signal",)"
            + R"("issued_at":"2026-01-01T00:00:00Z","expires_at":")" + expires_at + R"("}})";
        std::string insert = "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, "
                             "payload_json, received_at) VALUES (?, 2, 'acc-1', ?, 'OPEN_POSITION', 'QUEUED_FOR_EA', ?, ?)";
        if (on)
            EXPECT_TRUE(support::sqlite::execute(*on, insert, id, terminal_id, payload, received_at).has_value());
        else
            harness.exec(insert, id, terminal_id, payload, received_at);
        return id;
    }

    HttpAnswer poll(const std::string& session)
    {
        return harness.get("/v1/ea/commands/next?requestId=" + support::new_uuid_text(), session);
    }
    std::string polled_command_id(const std::string& session)
    {
        auto answer = poll(session);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return member(answer.body, "command_id");
    }
    HttpAnswer ack(const std::string& id, const std::string& session)
    {
        return harness.post("/v1/ea/commands/" + id + "/ack", R"({"commandId":")" + id + R"("})", session);
    }
    HttpAnswer report(const std::string& id, const std::string& result, const std::string& session)
    {
        return harness.post("/v1/ea/commands/" + id + "/result", R"({"commandId":")" + id + R"(","result":)" + result + "}", session);
    }
    HttpAnswer event(const std::string& endpoint, const std::string& id, const std::string& payload)
    {
        return harness.post("/v1/ea/" + endpoint, R"({"commandId":")" + id + R"(","payload":)" + payload + "}", token);
    }
    HttpAnswer heartbeat(const std::string& session)
    {
        return harness.post("/v1/ea/heartbeat", R"({"commandId":")" + support::new_uuid_text() + R"("})", session);
    }
    // A message, its signal and its trade on this terminal's destination, linked to the command.
    void trade_for(const std::string& command_id, const std::string& signal_id, const std::string& intent,
        std::optional<std::int64_t> ticket = std::nullopt, double volume = 0.01)
    {
        auto time_text = support::format_sql_time(harness.clock.now());
        if (harness.count("SELECT COUNT(*) FROM normalized_signals WHERE signal_id = ?", signal_id) == 0) {
            harness.exec("INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, "
                         "received_at, processed_at, expires_at) VALUES (?, 'telegram:default', '-100', ?, 't', 'PARSED', ?, ?, ?, ?)",
                "msg-" + signal_id, signal_id, time_text, time_text, time_text, time_text);
            harness.exec("INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at) "
                         "VALUES (?, ?, 2, 'XAUUSD', 'BUY', 'x')",
                signal_id, "msg-" + signal_id);
            harness.exec("INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, "
                         "source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, position_ticket, state, "
                         "opened_at, updated_at) VALUES (?, ?, 'telegram:default', '-100', ?, ?, ?, 'XAUUSD', 'XAUUSD', 'BUY', ?, ?, "
                         "'REQUESTED', 'x', 'x')",
                signal_id, terminal, "msg-" + signal_id, signal_id, command_id, volume, ticket);
        }
        harness.exec("INSERT INTO signal_trade_commands (command_id, trade_signal_id, destination_id, intent, created_at) "
                     "VALUES (?, ?, ?, ?, 'x')",
            command_id, signal_id, terminal, intent);
    }
};

TEST_F(BridgeFlow, SessionSlidesWithUseAndExpiresExactlyAtItsTime)
{
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find('='), std::string::npos);
    auto hash = bridge::hex_lower(bridge::sha256(token));
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_sessions WHERE token_hash = ?", hash), 1);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_sessions WHERE token_hash = ?", token), 0);

    for (int i = 0; i < 3; ++i) {
        harness.clock.advance(10min);
        ASSERT_EQ(heartbeat(token).status, 200);
        EXPECT_EQ(harness.text("SELECT expires_at FROM ea_sessions WHERE token_hash = ?", hash),
            support::format_sql_time(harness.clock.now() + 900s));
    }
    harness.clock.advance(900s);
    auto expired = heartbeat(token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, R"({"error":"session expired"})");
    EXPECT_FALSE(harness.text("SELECT revoked_at FROM ea_sessions WHERE token_hash = ?", hash).empty());
    EXPECT_EQ(heartbeat(token).body, R"({"error":"invalid session"})");
}

TEST_F(BridgeFlow, RevocationElsewhereIsSeenWhileTheSessionIsCached)
{
    ASSERT_EQ(heartbeat(token).status, 200);
    harness.exec("UPDATE ea_sessions SET revoked_at = 'x'");
    EXPECT_EQ(heartbeat(token).body, R"({"error":"invalid session"})");
}

TEST_F(BridgeFlow, ARevocationCountsFromItsCommitNotFromItsStatement)
{
    ASSERT_EQ(poll(token).status, 200);
    auto lease = harness.pool().acquire();
    ASSERT_TRUE(lease.has_value());
    auto transaction = support::sqlite::Transaction::begin(**lease);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(support::sqlite::execute(**lease, "UPDATE ea_sessions SET revoked_at = 'x'").has_value());
    EXPECT_EQ(poll(token).status, 200);
    ASSERT_TRUE(transaction->commit().has_value());
    EXPECT_EQ(poll(token).body, R"({"error":"invalid session"})");
}

TEST_F(BridgeFlow, ExpiryReachesTheRowEveryThirtySecondsWhileRevocationActsOnTheNextRequest)
{
    auto hash = bridge::hex_lower(bridge::sha256(token));
    auto stored_expiry = [&] { return harness.text("SELECT expires_at FROM ea_sessions WHERE token_hash = ?", hash); };
    auto registered_expiry = stored_expiry();

    // Inside the window the live expiry slides without a write; at 30 s it is written.
    harness.clock.advance(29s);
    ASSERT_EQ(heartbeat(token).status, 200);
    EXPECT_EQ(stored_expiry(), registered_expiry);
    harness.clock.advance(1s);
    ASSERT_EQ(heartbeat(token).status, 200);
    EXPECT_EQ(stored_expiry(), support::format_sql_time(harness.clock.now() + 900s));

    // Revoked elsewhere a few seconds after that write, well inside the next window.
    harness.clock.advance(3s);
    ASSERT_EQ(poll(token).status, 200);
    harness.exec("UPDATE ea_sessions SET revoked_at = ? WHERE token_hash = ?", support::format_sql_time(harness.clock.now()), hash);
    auto refused = poll(token);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"invalid session"})");
    EXPECT_EQ(heartbeat(token).body, R"({"error":"invalid session"})");
}

// Another program (the sqlite3 shell here) queues a command and revokes a session in the same
// database file: the bridge has answered empty polls and slid the session meanwhile, and its next
// requests see both writes.
TEST_F(BridgeFlow, AnotherProgramsQueuedCommandAndRevocationAreSeenByTheNextRequest)
{
    auto shell = [&](const std::string& sql) {
        std::vector<std::string> args = {"sqlite3", "-bail", "-cmd", ".timeout 5000", harness.database_path(), sql};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << "sqlite3 is not installed";
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(polled_command_id(token), "");
    ASSERT_EQ(heartbeat(token).status, 200);
    ASSERT_EQ(polled_command_id(token), "");

    auto id = support::new_uuid_text();
    auto payload = R"({"action":"CLOSE_ALL","payload":{"command_id":")" + id + R"(","terminal_id":")" + terminal
        + R"(","issued_at":"2026-01-01T00:00:00Z","expires_at":"2999-01-01T00:00:00Z"}})";
    ASSERT_EQ(shell("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
                    "received_at) VALUES ('" + id + "', 2, 'acc-1', '" + terminal + "', 'CLOSE_ALL', 'QUEUED_FOR_EA', '"
            + payload + "', '2026-01-01T00:00:00+00:00')"),
        0);
    EXPECT_EQ(polled_command_id(token), id);

    ASSERT_EQ(shell("UPDATE ea_sessions SET revoked_at = '2026-01-01T00:00:00+00:00' WHERE token_hash = '"
                  + bridge::hex_lower(bridge::sha256(token)) + "'"),
        0);
    auto refused = poll(token);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"invalid session"})");
}

// A time sync that moves the system clock on by an hour (a computer whose clock had fallen
// behind) ends no session in use: its life is counted from its last use as time passes. Once it
// has really gone unused for its lifetime, it ends as before.
TEST_F(BridgeFlow, ASessionInUseOutlivesTheSystemClockBeingSetForward)
{
    auto hash = bridge::hex_lower(bridge::sha256(token));
    harness.clock.advance(1s);
    ASSERT_EQ(heartbeat(token).status, 200);
    harness.clock.set(harness.clock.now() + 1h);
    harness.clock.advance(1s);
    EXPECT_EQ(heartbeat(token).status, 200);
    EXPECT_EQ(harness.text("SELECT expires_at FROM ea_sessions WHERE token_hash = ?", hash),
        support::format_sql_time(harness.clock.now() + 900s));
    // Registering another terminal prunes the session table, which must keep it too.
    harness.clock.set(harness.clock.now() + 1h);
    harness.register_terminal(support::new_uuid_text());
    EXPECT_EQ(heartbeat(token).status, 200);
    harness.clock.advance(900s);
    EXPECT_EQ(heartbeat(token).body, R"({"error":"session expired"})");
}

// A revocation committed before another session writes its expiry is still seen.
TEST_F(BridgeFlow, ARevocationBeforeAnotherSessionsExpiryWriteActsOnTheNextRequest)
{
    auto other = harness.register_terminal(support::new_uuid_text());
    ASSERT_EQ(heartbeat(other).status, 200);
    ASSERT_EQ(heartbeat(token).status, 200);
    harness.exec("UPDATE ea_sessions SET revoked_at = 'x' WHERE token_hash = ?", bridge::hex_lower(bridge::sha256(other)));
    harness.clock.advance(30s);
    ASSERT_EQ(heartbeat(token).status, 200);
    EXPECT_EQ(heartbeat(other).body, R"({"error":"invalid session"})");
}

TEST_F(BridgeFlow, ExpiryInTheRowIsHonouredAfterARestartAndTheLiveOneBeforeIt)
{
    auto hash = bridge::hex_lower(bridge::sha256(token));
    // The row is shortened behind the bridge's back: the live expiry, later, still holds.
    harness.exec("UPDATE ea_sessions SET expires_at = ? WHERE token_hash = ?",
        support::format_sql_time(harness.clock.now() + 5s), hash);
    harness.clock.advance(10s);
    EXPECT_EQ(heartbeat(token).status, 200);

    // A new bridge knows only the row.
    harness.exec("UPDATE ea_sessions SET expires_at = ? WHERE token_hash = ?",
        support::format_sql_time(harness.clock.now() + 5s), hash);
    harness.restart();
    harness.clock.advance(5s);
    EXPECT_EQ(heartbeat(token).body, R"({"error":"session expired"})");
}

TEST_F(BridgeFlow, RestartKeepsSessionsAndQueuedCommands)
{
    auto queued = queue_command(terminal, support::format_sql_time(harness.clock.now()));
    harness.restart();
    ASSERT_EQ(harness.status().state, bridge::BridgeStatus::State::Listening);
    EXPECT_EQ(polled_command_id(token), queued);
}

TEST_F(BridgeFlow, CredentialRegistrationConsumesItOnceAndConnectsTheInstallation)
{
    auto now = support::format_sql_time(harness.clock.now());
    harness.exec("INSERT INTO devices (id, public_key, created_at) VALUES ('dev', 'k', ?)", now);
    for (auto inst : {"inst-a", "inst-b"})
        harness.exec("INSERT INTO terminal_installations (installation_id, executable_path, data_path, display_name, wizard_step, "
                     "created_at, updated_at, platform) VALUES (?, 'x', ?, 'T', 'AWAITING_TERMINAL_SETUP', ?, ?, 'MT4_LOCAL')",
            inst, std::string("/data/") + inst, now, now);
    auto credential = std::string(43, 'c');
    auto credential_b = std::string(43, 'd');
    auto expires = support::format_sql_time(harness.clock.now() + 600s);
    harness.exec("INSERT INTO terminal_provisioning_credentials (id, installation_id, device_id, credential_hash, expires_at, created_at) "
                 "VALUES ('cred-a', 'inst-a', 'dev', ?, ?, ?), ('cred-b', 'inst-b', 'dev', ?, ?, ?)",
        bridge::hex_lower(bridge::sha256(credential)), expires, now, bridge::hex_lower(bridge::sha256(credential_b)), expires, now);

    auto new_terminal = support::new_uuid_text();
    auto body = BridgeHarness::registration(support::new_uuid_text(), new_terminal, "  inst-a ");
    // A credential of another installation is refused.
    auto wrong = harness.post("/v1/ea/register", BridgeHarness::registration(support::new_uuid_text(), new_terminal, "inst-b"), credential);
    EXPECT_EQ(wrong.status, 401);
    // A registration that fails after the credential was checked leaves it usable: here another
    // terminal row already carries the installation, which is a conflict the connector is told of.
    harness.exec("INSERT INTO terminal_instances (id, destination_type, display_name, installation_id) "
                 "VALUES ('stale-row', 'MT4_LOCAL', 'old', 'inst-a')");
    auto conflicting = harness.post("/v1/ea/register", body, credential);
    EXPECT_EQ(conflicting.status, 409);
    EXPECT_EQ(conflicting.body, R"({"error":"installation is registered to another terminal"})");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM terminal_instances WHERE id = ?", new_terminal), 0);
    EXPECT_EQ(harness.text("SELECT ifnull(consumed_at, '-') FROM terminal_provisioning_credentials WHERE id = 'cred-a'"), "-");
    EXPECT_EQ(harness.text("SELECT wizard_step FROM terminal_installations WHERE installation_id = 'inst-a'"),
        "AWAITING_TERMINAL_SETUP");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE payload_json LIKE ?", "%" + new_terminal + "%"), 0);
    harness.exec("DELETE FROM terminal_instances WHERE id = 'stale-row'");

    auto first = harness.post("/v1/ea/register", body, credential);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(harness.text("SELECT wizard_step FROM terminal_installations WHERE installation_id = 'inst-a'"), "CONNECTED");
    EXPECT_EQ(harness.text("SELECT destination_type FROM terminal_instances WHERE id = ?", new_terminal), "MT4_LOCAL");
    EXPECT_EQ(harness.text("SELECT installation_id FROM terminal_instances WHERE id = ?", new_terminal), "inst-a");
    EXPECT_FALSE(harness.text("SELECT consumed_at FROM terminal_provisioning_credentials WHERE id = 'cred-a'").empty());
    auto snapshot = harness.text("SELECT payload_json FROM outbound_events WHERE event_type = 'ACCOUNT_SNAPSHOT' AND payload_json LIKE ?",
        "%" + new_terminal + "%");
    EXPECT_EQ(snapshot, R"({"account_login":"12345","account_mode":"DEMO","broker":"Demo Broker","connected":true,)"
                        R"("destination_type":"MT4_LOCAL","ea_version":"1.0.0","margin_mode":"hedging","observed_at":")"
            + support::format_json_time(harness.clock.now()) + R"(","terminal_id":")" + new_terminal + R"(","terminal_name":"MT5 Demo"})");

    // The same request again, as a connector whose answer was lost sends it, gets the same answer
    // and registers nothing more.
    auto replay = harness.post("/v1/ea/register", body, credential);
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(replay.body, first.body);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_sessions WHERE terminal_id = ?", new_terminal), 1);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE payload_json LIKE ?", "%" + new_terminal + "%"), 1);
    // Any other registration with the used-up credential is refused, the same body with another
    // credential included.
    auto again = harness.post("/v1/ea/register", BridgeHarness::registration(support::new_uuid_text(), new_terminal, "inst-a"),
        credential);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, R"({"error":"invalid, expired, or already consumed provisioning credential"})");
    EXPECT_EQ(harness.post("/v1/ea/register", body, credential_b).status, 401);
    // Installation B's credential may not take over the terminal row of installation A.
    auto takeover = harness.post("/v1/ea/register", BridgeHarness::registration(support::new_uuid_text(), new_terminal, "inst-b"),
        credential_b);
    EXPECT_EQ(takeover.status, 409);
    EXPECT_EQ(harness.text("SELECT installation_id FROM terminal_instances WHERE id = ?", new_terminal), "inst-a");
}

TEST_F(BridgeFlow, BootstrapReplayAnswersTheFirstReplyAndNewRegistrationEndsOlderSessions)
{
    auto command_id = support::new_uuid_text();
    auto body = BridgeHarness::registration(command_id, terminal, "inst-" + terminal.substr(0, 8));
    auto first = harness.post("/v1/ea/register", body, std::string(test_bootstrap_token));
    ASSERT_EQ(first.status, 200);
    auto replay = harness.post("/v1/ea/register", body, std::string(test_bootstrap_token));
    EXPECT_EQ(replay.body, first.body);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_sessions WHERE terminal_id = ?", terminal), 2);
    auto changed = harness.post("/v1/ea/register",
        BridgeHarness::registration(command_id, terminal, "inst-" + terminal.substr(0, 8), "MT5 Demo "), std::string(test_bootstrap_token));
    EXPECT_EQ(changed.status, 409);
    EXPECT_EQ(changed.body, R"({"error":"commandId was reused with different registration data"})");

    // The fixture's first session was ended by the new registration: one connector per terminal.
    EXPECT_EQ(heartbeat(token).body, R"({"error":"invalid session"})");
    EXPECT_EQ(heartbeat(member(first.body, "sessionToken")).status, 200);
}

// The bootstrap token is no way around it either: a second terminal naming an installation that a
// terminal holds is refused with the reason, and the holder keeps its row and its session.
TEST_F(BridgeFlow, ABootstrapRegistrationNamingAnotherTerminalsInstallationIsAConflict)
{
    auto installation = "inst-" + terminal.substr(0, 8);
    auto intruder = support::new_uuid_text();
    auto refused = harness.post("/v1/ea/register", BridgeHarness::registration(support::new_uuid_text(), intruder, installation),
        std::string(test_bootstrap_token));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"error":"installation is registered to another terminal"})");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM terminal_instances WHERE id = ?", intruder), 0);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_sessions WHERE terminal_id = ?", intruder), 0);
    EXPECT_EQ(harness.text("SELECT installation_id FROM terminal_instances WHERE id = ?", terminal), installation);
    EXPECT_EQ(heartbeat(token).status, 200);
}

TEST_F(BridgeFlow, HeartbeatHandsOverTheHistoryImportOnce)
{
    struct Case {
        std::string stored;
        std::string expected;
    };
    for (const auto& c : std::vector<Case> {{"1700000000", "1700000000"}, {"\"-42\"", "-42"}, {"1.5e3", ""}, {"\"12a\"", ""}, {"+-1", ""}}) {
        harness.exec("INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('pending_history_import_from', ?, 'x')", c.stored);
        auto first = heartbeat(token);
        ASSERT_EQ(first.status, 200);
        EXPECT_EQ(member(first.body, "importHistoryFrom"), c.expected) << c.stored;
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM agent_settings WHERE key = 'pending_history_import_from'"), 0);
        EXPECT_EQ(heartbeat(token).body.find("importHistoryFrom"), std::string::npos);
    }
    EXPECT_EQ(harness.text("SELECT last_seen_at FROM terminal_instances WHERE id = ?", terminal),
        support::format_sql_time(harness.clock.now()));
}

// After the agent was away, a terminal counts as offline until it is seen again: its first fetch
// says so at once, where its heartbeat may be 15 s off; fetches write no more than every 30 s.
TEST_F(BridgeFlow, AFetchMarksItsTerminalSeenNowAndThen)
{
    auto seen = [&] { return harness.text("SELECT last_seen_at FROM terminal_instances WHERE id = ?", terminal); };
    auto away = [&] {
        harness.exec("UPDATE terminal_instances SET last_seen_at = ? WHERE id = ?",
            support::format_sql_time(harness.clock.now() - 10min), terminal);
    };
    away();
    harness.clock.advance(1s);
    ASSERT_EQ(poll(token).status, 200);
    EXPECT_EQ(seen(), support::format_sql_time(harness.clock.now()));

    auto first = harness.clock.now();
    harness.clock.advance(20s);
    ASSERT_EQ(poll(token).status, 200);
    EXPECT_EQ(seen(), support::format_sql_time(first));
    // A heartbeat in between is enough: the fetch after the interval leaves it.
    ASSERT_EQ(heartbeat(token).status, 200);
    auto beat = harness.clock.now();
    harness.clock.advance(15s);
    ASSERT_EQ(poll(token).status, 200);
    EXPECT_EQ(seen(), support::format_sql_time(beat));
    away();
    harness.clock.advance(30s);
    ASSERT_EQ(poll(token).status, 200);
    EXPECT_EQ(seen(), support::format_sql_time(harness.clock.now()));
}

TEST_F(BridgeFlow, DisconnectEndsThePresentedSession)
{
    auto answer = harness.post("/v1/ea/disconnect", R"({"commandId":")" + terminal + R"("})", token);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(member(answer.body, "commandId"), terminal);
    EXPECT_FALSE(harness.text("SELECT disconnected_at FROM terminal_instances WHERE id = ?", terminal).empty());
    auto again = harness.post("/v1/ea/disconnect", R"({"commandId":")" + terminal + R"("})", token);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, R"({"error":"invalid session"})");
}

TEST_F(BridgeFlow, EventsAreRecordedOncePerEndpointAndCommandId)
{
    auto id = support::new_uuid_text();
    auto first = event("position-event", id, R"({"b":1.50,"a":[1, 2]})");
    ASSERT_EQ(first.status, 200);
    harness.clock.advance(1s);
    auto repeat = event("position-event", id, R"({"different":true})");
    EXPECT_EQ(repeat.body, first.body);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'POSITION_EVENT'"), 1);
    EXPECT_EQ(harness.text("SELECT payload_json FROM outbound_events WHERE event_type = 'POSITION_EVENT'"), R"({"a":[1,2],"b":1.5})");
    EXPECT_EQ(event("account-snapshot", id, "{}").status, 200);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'ACCOUNT_SNAPSHOT' AND payload_json = '{}'"), 1);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_request_receipts"), 2);
}

TEST_F(BridgeFlow, ClosedPositionRetiresItsTradeUnlessTheTicketWasReplaced)
{
    auto open = queue_command(terminal, "2026-01-01T00:00:00+00:00");
    trade_for(open, "sig-1", "OPEN", 12345);
    auto replaced = queue_command(terminal, "2026-01-01T00:00:01+00:00");
    trade_for(replaced, "sig-2", "OPEN", 9002);
    harness.exec("INSERT INTO ticket_lineage (trade_signal_id, destination_id, ticket, superseded_by, command_id, created_at) "
                 "VALUES ('sig-2', ?, 9001, 9002, 'c', 'x')",
        terminal);

    for (auto payload : {R"({"position_ticket":"12345"})", R"({"position_ticket":12345.0})", R"({"position_ticket":0})"})
        ASSERT_EQ(event("position-closed", support::new_uuid_text(), payload).status, 200);
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-1'"), "REQUESTED");
    ASSERT_EQ(event("position-closed", support::new_uuid_text(), R"({"position_ticket":9001})").status, 200);
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-2'"), "REQUESTED");
    ASSERT_EQ(event("position-closed", support::new_uuid_text(), R"({"position_ticket":12345})").status, 200);
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-1'"), "CLOSED");
}

TEST_F(BridgeFlow, ClosedPositionWaitsOnlyForPartialClosesStillOnTheirWay)
{
    // This terminal replaces the ticket on a partial close; a second one keeps it.
    harness.exec("UPDATE terminal_instances SET destination_type = 'MT4_LOCAL' WHERE id = ?", terminal);
    auto keeps_ticket = support::new_uuid_text();
    harness.register_terminal(keeps_ticket);

    struct Case {
        std::vector<std::string> partial_closes;
        bool on_ticket_keeping_terminal;
        std::string expected;
    };
    std::vector<Case> cases {
        {{"QUEUED_FOR_EA"}, false, "OPEN"},
        {{"DELIVERED_TO_EA"}, false, "OPEN"},
        {{"ACKNOWLEDGED_BY_EA"}, false, "OPEN"},
        {{"REJECTED"}, false, "CLOSED"},
        {{"EXPIRED"}, false, "CLOSED"},
        {{"EXPIRED", "DELIVERED_TO_EA"}, false, "OPEN"},
        {{"REJECTED", "EXPIRED"}, false, "CLOSED"},
        {{"QUEUED_FOR_EA"}, true, "CLOSED"},
    };
    std::int64_t ticket = 7000;
    for (const auto& c : cases) {
        auto signal_id = "sig-" + std::to_string(++ticket);
        trade_for(queue_command(terminal, "2026-01-01T00:00:00+00:00"), signal_id, "OPEN", ticket);
        harness.exec("UPDATE signal_trades SET state = 'OPEN' WHERE signal_id = ?", signal_id);
        for (const auto& status : c.partial_closes) {
            auto id = queue_command(c.on_ticket_keeping_terminal ? keeps_ticket : terminal, "2026-01-01T00:00:01+00:00");
            harness.exec("UPDATE commands SET status = ? WHERE command_id = ?", status, id);
            trade_for(id, signal_id, "PARTIAL_CLOSE");
        }
        auto closed = event("position-closed", support::new_uuid_text(), R"({"position_ticket":)" + std::to_string(ticket) + "}");
        ASSERT_EQ(closed.status, 200) << closed.body;
        EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = ?", signal_id), c.expected)
            << ::testing::PrintToString(c.partial_closes) << " on the ticket-keeping terminal: " << c.on_ticket_keeping_terminal;
    }
}

TEST_F(BridgeFlow, ClosedPositionWaitsOnlyForPartialClosesOnItsOwnDestination)
{
    // One signal routed to a ticket-replacing terminal with a partial close on its way, and to a second
    // terminal whose own position closes meanwhile.
    harness.exec("UPDATE terminal_instances SET destination_type = 'MT4_LOCAL' WHERE id = ?", terminal);
    auto other = support::new_uuid_text();
    auto other_token = harness.register_terminal(other);
    trade_for(queue_command(terminal, "2026-01-01T00:00:00+00:00"), "sig-both", "OPEN", 8001);
    auto partial = queue_command(terminal, "2026-01-01T00:00:01+00:00");
    trade_for(partial, "sig-both", "PARTIAL_CLOSE");
    auto other_open = queue_command(other, "2026-01-01T00:00:00+00:00");
    harness.exec("INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, "
                 "source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, position_ticket, state, "
                 "opened_at, updated_at) VALUES ('sig-both', ?, 'telegram:default', '-100', 'msg-sig-both', 'sig-both', ?, "
                 "'XAUUSD', 'XAUUSD', 'BUY', 0.01, 8002, 'OPEN', 'x', 'x')",
        other, other_open);
    harness.exec("UPDATE signal_trades SET state = 'OPEN' WHERE signal_id = 'sig-both'");

    auto closed = harness.post("/v1/ea/position-closed",
        R"({"commandId":")" + support::new_uuid_text() + R"(","payload":{"position_ticket":8002}})", other_token);
    ASSERT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-both' AND destination_id = ?", other), "CLOSED");
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-both' AND destination_id = ?", terminal), "OPEN");
}

TEST_F(BridgeFlow, DeliversOldestFirstUntilAcknowledgedWithSortedKeys)
{
    auto other_terminal = support::new_uuid_text();
    auto other_token = harness.register_terminal(other_terminal);
    queue_command(other_terminal, "2025-12-31T00:00:00+00:00");
    auto stale = queue_command(terminal, "2025-12-31T00:00:00+00:00", std::nullopt, "2020-01-01T00:00:00Z");
    auto older = queue_command(terminal, "2026-01-01T00:00:00+00:00");
    auto same_time = queue_command(terminal, "2026-01-01T00:00:00+00:00");

    auto request_id = support::new_uuid_text();
    auto upper = request_id;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto answer = harness.get("/v1/ea/commands/next?requestId=" + upper, token);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(member(answer.body, "requestId"), request_id);
    EXPECT_EQ(member(answer.body, "command_id"), older);
    EXPECT_NE(answer.body.find(R"("command":{"action":"OPEN_POSITION","payload":{"account_id":"acc-1","allowed_slippage_points":20,)"),
        std::string::npos)
        << answer.body;
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", stale), "EXPIRED");

    harness.clock.advance(30s);
    EXPECT_EQ(polled_command_id(token), older);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'DELIVERED_TO_EA'", older), 1);
    ASSERT_EQ(ack(older, token).status, 200);
    ASSERT_EQ(ack(older, token).status, 200);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'ACKNOWLEDGED_BY_EA'", older), 1);
    EXPECT_EQ(polled_command_id(token), same_time);
    // Another terminal may not acknowledge what this one received.
    EXPECT_EQ(ack(same_time, other_token).status, 404);
}

// A fetch at the first start after an upgrade, while the repair of the trade ledger runs far past
// the busy timeout, waits for its commit: it neither fails for the wait nor gets the command twice,
// and what it hands out is decided on the repaired ledger.
TEST_F(BridgeFlow, AFetchDuringTheLedgersRepairIsAnsweredOnceItHasCommittedAndGetsTheCommandOnce)
{
    BridgeHarness upgraded(std::string(test_bootstrap_token), {.busy_timeout = 150ms});
    auto upgraded_terminal = support::new_uuid_text();
    auto session = upgraded.register_terminal(upgraded_terminal);
    std::string id;
    {
        auto lease = upgraded.pool().acquire();
        ASSERT_TRUE(lease.has_value());
        id = queue_command(upgraded_terminal, "2026-01-01T00:00:00+00:00", std::nullopt, "2999-01-01T00:00:00Z", &lease->connection());
    }
    leave_ledger_repair_due(*upgraded.pool().acquire().value(), 10'000'000);
    upgraded.restart();

    auto started = std::chrono::steady_clock::now();
    auto answer = upgraded.get("/v1/ea/commands/next?requestId=" + support::new_uuid_text(), session);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(member(answer.body, "command_id"), id);
    EXPECT_GT(waited, 3 * 150ms) << "the repair ended before the fetch could outlast its busy timeout";
    ASSERT_TRUE(upgraded.pool().repaired().has_value());
    EXPECT_EQ(upgraded.text("SELECT signal_id || ':' || position_ticket FROM signal_trades"), "s1:12345");

    auto again = upgraded.get("/v1/ea/commands/next?requestId=" + support::new_uuid_text(), session);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(member(again.body, "command_id"), "");
    EXPECT_EQ(upgraded.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'DELIVERED_TO_EA'", id), 1);
}

// Until its acknowledgement a command may be in a connector's hands: a second fetch of the terminal
// (the connector on a second chart) gets neither it nor a younger command until the hand-out's lease
// has run out, counted from the newest hand-out; then a fetch whose answer was lost is made good.
TEST_F(BridgeFlow, AnUnacknowledgedCommandGoesOutAgainOnlyOnceItsLeaseHasRunOut)
{
    auto id = queue_command(terminal, "2026-01-01T00:00:00+00:00");
    auto younger = queue_command(terminal, "2026-01-01T00:00:01+00:00");
    ASSERT_EQ(polled_command_id(token), id);
    for (int hand_out = 0; hand_out < 2; ++hand_out) {
        harness.clock.advance(9s);
        EXPECT_EQ(polled_command_id(token), "");
        harness.clock.advance(1s);
        EXPECT_EQ(polled_command_id(token), id);
    }
    EXPECT_EQ(polled_command_id(token), "");
    ASSERT_EQ(ack(id, token).status, 200);
    EXPECT_EQ(polled_command_id(token), younger);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'DELIVERED_TO_EA'", id), 1);
}

// The lease is time passing, not what the system clock says: a time sync or a correction by hand
// that moves the clock either way right after a hand-out neither ends the lease early nor makes it
// last longer.
TEST_F(BridgeFlow, TheHandOutLeaseKeepsToTimePassingWhenTheSystemClockIsSet)
{
    const std::chrono::seconds steps[] = {-1h, 5min, -5s};
    for (auto step : steps) {
        SCOPED_TRACE(std::to_string(step.count()) + " s");
        auto id = queue_command(terminal, "2026-01-01T00:00:00+00:00", std::nullopt, "2999-01-01T00:00:00Z");
        ASSERT_EQ(polled_command_id(token), id);
        harness.clock.set(harness.clock.now() + step);
        harness.clock.advance(9s);
        EXPECT_EQ(polled_command_id(token), "");
        harness.clock.advance(1s);
        EXPECT_EQ(polled_command_id(token), id);
        ASSERT_EQ(ack(id, token).status, 200);
        ASSERT_EQ(report(id, R"({"status":"FILLED","positionTicket":9001})", token).status, 200);
    }
}

// A queued command lives its time in time passing, whatever the system clock is set to meanwhile:
// set back, it would otherwise wait for a terminal that comes back half an hour later with a signal
// long gone; set forward, it would end before the terminal could fetch it. Only a command from
// before a restart goes by its stored expiry, as nothing else tells its age.
TEST_F(BridgeFlow, AQueuedCommandLivesItsTimeWhateverTheSystemClockIsSetTo)
{
    struct Case {
        std::string_view name;
        bool restarted;
        std::chrono::seconds set_by;
        std::chrono::seconds waited;
        bool handed_out;
    };
    const Case cases[] = {
        {"set back an hour, fetched half an hour later", false, -1h, 30min, false},
        {"set back an hour, fetched within its life", false, -1h, 29s, true},
        {"set forward an hour, fetched within its life", false, 1h, 1s, true},
        {"set forward a minute, fetched once its life is over", false, 1min, 31s, false},
        {"queued before a restart, set forward a minute", true, 1min, 1s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto now = harness.clock.now();
        auto id = queue_command(terminal, support::format_sql_time(now), std::nullopt,
            support::format_json_time(now + routing::routed_command_lifetime));
        if (c.restarted)
            harness.restart();
        harness.clock.set(harness.clock.now() + c.set_by);
        harness.clock.advance(c.waited);
        EXPECT_EQ(polled_command_id(token), c.handed_out ? id : "");
        EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), c.handed_out ? "DELIVERED_TO_EA" : "EXPIRED");
        if (c.handed_out) {
            ASSERT_EQ(ack(id, token).status, 200);
            ASSERT_EQ(report(id, R"({"status":"FILLED","positionTicket":9001})", token).status, 200);
        }
    }
}

// A connector that stopped right after a hand-out asks again once it runs: a command whose life is
// over by then is not handed out again (a terminal whose clock runs behind would trade the stale
// signal), and ends with its trade as a queued one would. One the connector acknowledged, or that
// is still within its lease, may be under execution: it stays, and its late result is taken.
TEST_F(BridgeFlow, AnUnacknowledgedCommandWhoseLifeIsOverEndsInsteadOfGoingOutAgain)
{
    struct Case {
        std::string_view name;
        bool acknowledged;
        std::chrono::seconds set_by;
        std::chrono::seconds waited;
        bool ended;
    };
    const Case cases[] = {
        {"never acknowledged, asked for again ten minutes later", false, 0s, 10min, true},
        {"never acknowledged, clock set back an hour, asked for again ten minutes later", false, -1h, 10min, true},
        {"never acknowledged, its life over within its lease", false, 0s, 9s, false},
        {"acknowledged, its life long over", true, 0s, 10min, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto now = harness.clock.now();
        auto signal = "sig-" + std::to_string(++n);
        // Handed out a second before its end, so that its life is over within the lease.
        auto id = queue_command(terminal, support::format_sql_time(now), signal, support::format_json_time(now + 1s));
        trade_for(id, signal, "OPEN");
        auto younger = queue_command(terminal, support::format_sql_time(now + 1ms), std::nullopt, "2999-01-01T00:00:00Z");
        ASSERT_EQ(polled_command_id(token), id);
        if (c.acknowledged) {
            ASSERT_EQ(ack(id, token).status, 200);
        }
        harness.clock.set(harness.clock.now() + c.set_by);
        harness.clock.advance(c.waited);

        EXPECT_EQ(polled_command_id(token), c.ended || c.acknowledged ? younger : "");
        if (c.ended) {
            EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "CANCELLED");
            EXPECT_FALSE(harness.text("SELECT completed_at FROM commands WHERE command_id = ?", id).empty());
            EXPECT_EQ(harness.text("SELECT metadata_json FROM command_events WHERE command_id = ? AND status = 'CANCELLED'", id),
                R"({"reason":"command expired before the EA acknowledged it"})");
            EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT' "
                                    "AND json_extract(payload_json, '$.commandId') = ? AND json_extract(payload_json, '$.status') = 'CANCELLED'",
                          id),
                1);
            EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = ?", signal), "CANCELLED");
        } else {
            EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id),
                c.acknowledged ? "ACKNOWLEDGED_BY_EA" : "DELIVERED_TO_EA");
            auto late = report(id, R"({"status":"FILLED","positionTicket":9001})", token);
            EXPECT_EQ(late.status, 200) << late.body;
            EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "FILLED");
            if (!c.acknowledged) {
                ASSERT_EQ(polled_command_id(token), younger);
            }
        }
        ASSERT_EQ(ack(younger, token).status, 200);
        ASSERT_EQ(report(younger, R"({"status":"FILLED","positionTicket":9002})", token).status, 200);
    }
}

// A command handed out before the agent restarted: only the stored delivery time tells its lease.
TEST_F(BridgeFlow, ACommandHandedOutBeforeARestartKeepsItsLease)
{
    auto id = queue_command(terminal, "2026-01-01T00:00:00+00:00", std::nullopt, "2999-01-01T00:00:00Z");
    harness.exec("UPDATE commands SET status = 'DELIVERED_TO_EA' WHERE command_id = ?", id);
    harness.exec("INSERT INTO ea_command_deliveries (command_id, terminal_id, delivered_at) VALUES (?, ?, ?)", id, terminal,
        support::format_sql_time(harness.clock.now() - 6s));
    EXPECT_EQ(polled_command_id(token), "");
    harness.clock.advance(4s);
    EXPECT_EQ(polled_command_id(token), id);
    EXPECT_EQ(polled_command_id(token), "");
}

// The agent stops at each step of a command's life while its connector carries on, and starts
// again on the same file (a crash leaves the same rows: each step commits on its own): the
// terminal is handed the command once and executes it once, and its result counts once. What the
// connector sent meanwhile comes again, as the connector keeps it: a result before its next fetch.
TEST_F(BridgeFlow, AnAgentRestartAtAnyStepOfACommandsLifeNeitherLosesNorDoublesIt)
{
    enum class Step { Queued, HandedOutAnswerLost, Executing, ExecutingAckLost, ResultStoredAnswerLost };
    struct Case {
        std::string_view name;
        Step step;
        // How long the agent is away, against the command's life of a minute.
        std::chrono::seconds away;
        std::string_view ends;
    };
    const Case cases[] = {
        {"queued", Step::Queued, 5s, "FILLED"},
        {"queued, its life over while the agent was away", Step::Queued, 2min, "EXPIRED"},
        {"handed out, the answer lost", Step::HandedOutAnswerLost, 2s, "FILLED"},
        {"handed out, the answer lost, its life over while the agent was away", Step::HandedOutAnswerLost, 2min, "CANCELLED"},
        {"executing, acknowledged", Step::Executing, 2min, "FILLED"},
        {"executing, the acknowledgement lost, its life over while the agent was away", Step::ExecutingAckLost, 2min, "FILLED"},
        {"result stored, its answer lost", Step::ResultStoredAnswerLost, 2min, "FILLED"},
    };
    const std::string filled = R"({"status":"FILLED","positionTicket":9001})";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto signal = "sig-restart-" + std::to_string(++n);
        auto id = queue_command(terminal, support::format_sql_time(harness.clock.now()), signal,
            support::format_json_time(harness.clock.now() + 1min));
        trade_for(id, signal, "OPEN");
        if (c.step != Step::Queued) {
            ASSERT_EQ(polled_command_id(token), id);
        }
        if (c.step == Step::Executing || c.step == Step::ResultStoredAnswerLost) {
            ASSERT_EQ(ack(id, token).status, 200);
        }
        if (c.step == Step::ResultStoredAnswerLost) {
            ASSERT_EQ(report(id, filled, token).status, 200);
        }

        harness.restart();
        ASSERT_EQ(harness.status().state, bridge::BridgeStatus::State::Listening);
        harness.clock.advance(c.away);

        bool executing = c.step == Step::Executing || c.step == Step::ExecutingAckLost || c.step == Step::ResultStoredAnswerLost;
        if (executing) {
            // The kept result goes first, whatever the command's life.
            auto again = report(id, filled, token);
            EXPECT_EQ(again.status, 200) << again.body;
        } else {
            // A hand-out whose answer was lost stays leased for its time after the restart too.
            if (c.step == Step::HandedOutAnswerLost && c.away < 10s) {
                EXPECT_EQ(polled_command_id(token), "");
                harness.clock.advance(10s);
            }
            auto handed = polled_command_id(token);
            if (c.ends == "FILLED") {
                ASSERT_EQ(handed, id);
                ASSERT_EQ(ack(id, token).status, 200);
                ASSERT_EQ(report(id, filled, token).status, 200);
            } else {
                EXPECT_EQ(handed, "");
            }
        }
        EXPECT_EQ(polled_command_id(token), "") << "handed out again once its life ended";
        EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), c.ends);
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'DELIVERED_TO_EA'", id),
            c.step == Step::Queued && c.ends != "FILLED" ? 0 : 1);
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = ?", id, std::string(c.ends)), 1);
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM execution_results WHERE command_id = ?", id), c.ends == "FILLED" ? 1 : 0);
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT' "
                                "AND json_extract(payload_json, '$.commandId') = ?",
                      id),
            1);
        EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = ?", signal), c.ends == "FILLED" ? "OPEN" : "CANCELLED");
    }
}

// A connector that never got a fetch's answer (it gave up waiting, or the terminal stopped before
// reading it) asks again. The command must reach it while it can still be executed, and the command
// queued behind it must not expire while it waits.
TEST_F(BridgeFlow, ACommandWhoseFetchAnswerWasLostGoesOutAgainWhileItCanStillBeExecuted)
{
    auto issued = harness.clock.now();
    auto expires = issued + routing::routed_command_lifetime;
    auto received = support::format_sql_time(issued);
    auto lost = queue_command(terminal, received, std::nullopt, support::format_json_time(expires));
    auto behind = queue_command(terminal, received, std::nullopt, support::format_json_time(expires));
    ASSERT_EQ(polled_command_id(token), lost);

    std::string again;
    while (again.empty() && harness.clock.now() < expires) {
        harness.clock.advance(1s);
        again = polled_command_id(token);
    }
    EXPECT_EQ(again, lost);
    EXPECT_GT(std::chrono::duration_cast<std::chrono::seconds>(expires - harness.clock.now()).count(), 0)
        << "handed out again only once expired, so the connector cancels it";
    ASSERT_EQ(ack(lost, token).status, 200);
    ASSERT_EQ(report(lost, R"({"status":"FILLED","positionTicket":9001})", token).status, 200);
    EXPECT_EQ(polled_command_id(token), behind);
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", behind), "DELIVERED_TO_EA");
}

// Each way a command becomes due is committed after empty fetches, with a fetch between statement
// and commit: the fetch before the commit finds nothing, the one after it hands the command out.
TEST_F(BridgeFlow, ACommandCommittedAfterAnEmptyFetchIsHandedOutByTheNextFetch)
{
    auto delivered = queue_command(terminal, "2026-01-01T00:00:00+00:00");
    ASSERT_EQ(polled_command_id(token), delivered);
    ASSERT_EQ(ack(delivered, token).status, 200);
    // Acknowledged, so not due whatever its status says.
    harness.exec("UPDATE commands SET status = 'DELIVERED_TO_EA' WHERE command_id = ?", delivered);
    auto parked = queue_command(terminal, "2026-01-01T00:00:01+00:00");
    harness.exec("UPDATE commands SET status = 'RECEIVED' WHERE command_id = ?", parked);

    struct Case {
        std::string name;
        std::function<std::string(support::sqlite::Connection&)> make_due;
    };
    std::vector<Case> cases = {
        {"a new queued command",
            [&](support::sqlite::Connection& db) {
                return queue_command(terminal, "2026-01-01T00:00:02+00:00", std::nullopt, "2999-01-01T00:00:00Z", &db);
            }},
        {"a command moved to the queue",
            [&](support::sqlite::Connection& db) {
                EXPECT_TRUE(support::sqlite::execute(db, "UPDATE commands SET status = 'QUEUED_FOR_EA' WHERE command_id = ?", parked));
                return parked;
            }},
        {"a delivery no longer acknowledged, handed out before its lease",
            [&](support::sqlite::Connection& db) {
                harness.clock.advance(10s);
                EXPECT_TRUE(support::sqlite::execute(db,
                    "UPDATE ea_command_deliveries SET acknowledged_at = NULL, delivered_at = ? WHERE command_id = ?",
                    support::format_sql_time(harness.clock.now() - 10s), delivered));
                return delivered;
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(polled_command_id(token), "");
        ASSERT_EQ(polled_command_id(token), "");
        std::string due;
        {
            auto lease = harness.pool().acquire();
            ASSERT_TRUE(lease.has_value());
            auto transaction = support::sqlite::Transaction::begin(**lease);
            ASSERT_TRUE(transaction.has_value());
            due = c.make_due(**lease);
            EXPECT_EQ(polled_command_id(token), "");
            ASSERT_TRUE(transaction->commit().has_value());
        }
        EXPECT_EQ(polled_command_id(token), due);
        ASSERT_EQ(ack(due, token).status, 200);
    }
}

// While a terminal's fetches find nothing, the commands of a terminal that never polls still end
// when overdue.
TEST_F(BridgeFlow, EmptyFetchesStillEndOverdueCommandsOfOtherTerminals)
{
    auto absent = support::new_uuid_text();
    harness.register_terminal(absent);
    auto expiry = support::format_json_time(harness.clock.now() + 5s);
    auto waiting = queue_command(absent, support::format_sql_time(harness.clock.now()), std::nullopt, expiry);
    ASSERT_EQ(polled_command_id(token), "");
    ASSERT_EQ(polled_command_id(token), "");
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", waiting), "QUEUED_FOR_EA");
    harness.clock.advance(6s);
    ASSERT_EQ(polled_command_id(token), "");
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", waiting), "EXPIRED");
}

// A waiting row that does not read (edited by hand, written by an older build, damaged) is ended
// with what is wrong as its reason, not met again at every fetch: the sweeps and the fetch go on to
// the commands behind it. The cloud hears only of one whose id it can know.
TEST_F(BridgeFlow, AWaitingRowThatDoesNotReadIsEndedAndHoldsBackNoOtherCommand)
{
    struct Case {
        std::string_view name;
        bool other_terminal;
        bool overdue;
        std::string_view fault;  // "id" or "payload"
        std::string_view status;
        std::string_view reason;
        std::int64_t reported;
    };
    const Case cases[] = {
        {"overdue, id no UUID", false, true, "id", "EXPIRED", "stored command ID is invalid: ", 0},
        {"still live, id no UUID", false, false, "id", "CANCELLED", "stored command ID is invalid: ", 0},
        {"payload no JSON", false, false, "payload", "CANCELLED", "stored command payload is invalid", 1},
        {"another terminal's, overdue, id no UUID", true, true, "id", "EXPIRED", "stored command ID is invalid: ", 0},
    };
    auto other = support::new_uuid_text();
    harness.register_terminal(other);
    for (const auto& c : cases) {
        harness.clock.advance(2s);
        auto now = harness.clock.now();
        auto expiry = support::format_json_time(c.overdue ? now - 1s : now + 20s);
        auto bad = queue_command(c.other_terminal ? other : terminal, support::format_sql_time(now - 1min), std::nullopt, expiry);
        if (c.fault == "id") {
            harness.exec("UPDATE commands SET command_id = ? WHERE command_id = ?", "not-a-uuid-" + bad, bad);
            bad = "not-a-uuid-" + bad;
        } else {
            harness.exec("UPDATE commands SET payload_json = '{\"action\":' WHERE command_id = ?", bad);
        }
        auto good = queue_command(terminal, support::format_sql_time(now));

        EXPECT_EQ(polled_command_id(token), good) << c.name;
        EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", bad), c.status) << c.name;
        EXPECT_THAT(harness.text("SELECT json_extract(metadata_json, '$.reason') FROM command_events WHERE command_id = ?", bad),
            ::testing::StartsWith(std::string(c.reason)))
            << c.name;
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE json_extract(payload_json, '$.commandId') = ?", bad),
            c.reported)
            << c.name;
        ASSERT_EQ(ack(good, token).status, 200) << c.name;
        // Ended once: nothing more is written for it.
        harness.clock.advance(2s);
        EXPECT_EQ(polled_command_id(token), "") << c.name;
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ?", bad), 1) << c.name;
    }
}

// After a busy spell thousands of commands may be overdue for a terminal that is offline. A fetch
// ends its own terminal's overdue commands, so that none is handed out, and answers with the command
// it has queued; it does not first end the whole backlog, each in a transaction of its own, which
// held a freshly queued order back for seconds. The backlog ends over later fetches, a batch a
// second, the earliest first, whether the fetching terminal has something queued or not.
TEST_F(BridgeFlow, AFetchEndsItsOwnOverdueCommandsAndLeavesAnotherTerminalsBacklogToLaterSweeps)
{
    auto absent = support::new_uuid_text();
    harness.register_terminal(absent);
    auto now = harness.clock.now();
    auto received = support::format_sql_time(now - 2h);
    constexpr int backlog = 1450;
    {
        auto lease = harness.pool().acquire();
        ASSERT_TRUE(lease.has_value());
        auto transaction = support::sqlite::Transaction::begin(**lease);
        ASSERT_TRUE(transaction.has_value());
        // Expiries out of insertion order: the sweep goes by expiry, not by row.
        for (int i = 0; i < backlog; ++i) {
            auto expired_for = std::chrono::seconds(1 + i * 389 % backlog);
            queue_command(absent, received, std::nullopt, support::format_json_time(now - expired_for), &**lease);
        }
        ASSERT_TRUE(transaction->commit().has_value());
    }
    auto stale = queue_command(terminal, support::format_sql_time(now - 1h), std::nullopt, support::format_json_time(now - 1s));
    auto fresh = queue_command(terminal, support::format_sql_time(now), std::nullopt, "2999-01-01T00:00:00Z");

    auto absent_queued = [&] {
        return harness.count("SELECT COUNT(*) FROM commands WHERE terminal_id = ? AND status = 'QUEUED_FOR_EA'", absent);
    };
    // Every ended command expired no later than any still queued.
    auto earliest_ended_first = [&] {
        return harness.count("SELECT COALESCE((SELECT max(json_extract(payload_json, '$.payload.expires_at')) FROM commands "
                             "WHERE terminal_id = ? AND status = 'EXPIRED') > (SELECT min(json_extract(payload_json, "
                             "'$.payload.expires_at')) FROM commands WHERE terminal_id = ? AND status = 'QUEUED_FOR_EA'), 0)",
                   absent, absent)
            == 0;
    };

    EXPECT_EQ(polled_command_id(token), fresh);
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", stale), "EXPIRED");
    EXPECT_EQ(absent_queued(), backlog - std::int64_t(execution::overdue_sweep_batch));
    EXPECT_TRUE(earliest_ended_first());
    ASSERT_EQ(ack(fresh, token).status, 200);

    // Within the second, a fetch ends nothing of the other terminal's.
    ASSERT_EQ(polled_command_id(token), "");
    EXPECT_EQ(absent_queued(), backlog - std::int64_t(execution::overdue_sweep_batch));

    int fetches = 1;
    while (absent_queued() > 0 && fetches < 100) {
        auto before = absent_queued();
        harness.clock.advance(1s);
        ASSERT_EQ(polled_command_id(token), "");
        ++fetches;
        EXPECT_EQ(before - absent_queued(), std::min<std::int64_t>(before, execution::overdue_sweep_batch));
        ASSERT_TRUE(earliest_ended_first()) << "after fetch " << fetches;
    }
    EXPECT_EQ(absent_queued(), 0);
    EXPECT_EQ(fetches, (backlog + int(execution::overdue_sweep_batch) - 1) / int(execution::overdue_sweep_batch));
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT' "
                            "AND json_extract(payload_json, '$.status') = 'EXPIRED'"),
        backlog + 1);
}

TEST_F(BridgeFlow, ResultEndsTheCommandOnceAndNotifies)
{
    auto id = queue_command(terminal, "2026-01-01T00:00:00+00:00", "sig-9");
    trade_for(id, "sig-9", "OPEN");
    EXPECT_EQ(polled_command_id(token), id);

    struct Bad {
        std::string result;
        std::string error;
    };
    for (const auto& bad : std::vector<Bad> {{R"({"status":"filled"})", "result.status is not a supported terminal outcome"},
             {"[1]", "result.status is not a supported terminal outcome"},
             {R"({"status":"FAILED"})", "failed results require a valid errorCategory"},
             {R"({"status":"FAILED","errorCategory":"RETRYABLE"})", "failed results require retryPermitted"}}) {
        auto answer = report(id, bad.result, token);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"error":")" + bad.error + R"("})");
    }

    // A filled market entry that names no position is refused and leaves nothing but a note that
    // Activity shows; the same report again adds no second note.
    for (std::string bad : {R"({"status":"FILLED"})", R"({"status":"FILLED","positionTicket":0})",
             R"({"status":"PARTIALLY_FILLED","positionTicket":"9001","orderTicket":77})"}) {
        auto answer = report(id, bad, token);
        EXPECT_EQ(answer.status, 400) << bad;
        EXPECT_EQ(answer.body, R"({"error":"filled market entries require a positionTicket"})");
    }
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM execution_results"), 0);
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "DELIVERED_TO_EA");
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-9'"), "REQUESTED");
    EXPECT_EQ(harness.text("SELECT group_concat(json_extract(metadata_json, '$.reason'), '|') FROM command_events "
                           "WHERE command_id = ? AND metadata_json IS NOT NULL",
                  id),
        "the terminal reported a fill without a position ticket; check the position in MetaTrader");
    EXPECT_TRUE(harness.notifications().empty());

    auto filled = R"({"status":"FILLED","positionTicket":9001,"price":2345.60})";
    ASSERT_EQ(report(id, filled, token).status, 200);
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "FILLED");
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-9'"), "OPEN");
    EXPECT_EQ(harness.count("SELECT position_ticket FROM signal_trades WHERE signal_id = 'sig-9'"), 9001);
    EXPECT_EQ(harness.text("SELECT result_json FROM execution_results WHERE command_id = ?", id),
        R"({"positionTicket":9001,"price":2345.6,"status":"FILLED"})");
    EXPECT_EQ(harness.text("SELECT payload_json FROM outbound_events WHERE event_type = 'COMMAND_RESULT'"),
        R"({"account_id":"acc-1","action":"OPEN_POSITION","commandId":")" + id + R"(","occurred_at":")"
            + support::format_json_time(harness.clock.now())
            + R"(","open_price":2345.6,"result":{"positionTicket":9001,"price":2345.6,"status":"FILLED"},"side":"BUY",)"
              R"("signal_id":"sig-9","status":"FILLED","stop_loss":2300.5,"symbol":"XAUUSD","take_profit":null,"volume":0.01})");
    auto notes = harness.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].message, "Executed in MetaTrader.");

    // The same result in another spelling is a replay; another value is a conflict.
    auto replay = report(id, R"({ "price": 2345.6, "status": "FILLED", "positionTicket": 9001 })", token);
    EXPECT_EQ(replay.status, 200);
    auto conflict = report(id, R"({"status":"FILLED","positionTicket":9001,"price":2345})", token);
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, R"({"error":"commandId was reused with a different result"})");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT'"), 1);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'FILLED'", id), 1);
    EXPECT_EQ(harness.notifications().size(), 1u);
    // A filled command is never handed out again.
    EXPECT_EQ(member(poll(token).body, "command"), "null");
    // Acknowledging after the result leaves the status alone.
    EXPECT_EQ(ack(id, token).status, 200);
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "FILLED");
}

// A close the terminal filled only in part may say how much it closed; the trade keeps the rest.
// A volume that is no positive number is not taken for one.
TEST_F(BridgeFlow, APartlyFilledCloseLowersTheTradeByTheVolumeItReports)
{
    struct Case {
        std::string executed;
        std::string volume_after;
    };
    for (const auto& c : std::vector<Case> {{"0.3", "0.7"}, {"\"0.3\"", "1.0"}, {"-0.3", "1.0"}}) {
        SCOPED_TRACE(c.executed);
        auto signal = support::new_uuid_text();
        auto id = queue_command(terminal, "2026-01-01T00:00:00+00:00", signal);
        trade_for(id, signal, "CLOSE", 9001, 1.0);
        EXPECT_EQ(polled_command_id(token), id);
        ASSERT_EQ(report(id, R"({"status":"PARTIALLY_FILLED","positionTicket":9001,"executedVolume":)" + c.executed + "}", token).status, 200);
        EXPECT_EQ(harness.text("SELECT printf('%.1f', volume) FROM signal_trades WHERE signal_id = ?", signal), c.volume_after);
    }
}

TEST_F(BridgeFlow, FailedResultCarriesTheReasonAndAResultForAnEndedCommandIsRefused)
{
    auto id = queue_command(terminal, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(polled_command_id(token), id);
    ASSERT_EQ(report(id, R"({"status":"FAILED","errorCategory":"RETRYABLE","retryPermitted":false,"reason":"not enough money"})", token).status,
        200);
    auto notes = harness.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].message, "Not enough money");
    // Without a reason worth showing, the user still learns what happened.
    int n = 2;
    for (std::string reason : {"", R"(,"reason":"")", R"(,"reason":5)"}) {
        auto body = R"({"status":"FAILED","errorCategory":"UNKNOWN","retryPermitted":false)" + reason + "}";
        auto failed = queue_command(terminal, "2026-01-01T00:00:0" + std::to_string(n++) + "+00:00");
        EXPECT_EQ(polled_command_id(token), failed);
        ASSERT_EQ(report(failed, body, token).status, 200) << body;
        notes = harness.notifications();
        EXPECT_EQ(notes.back().message, "MetaTrader rejected the order.") << body;
    }
    EXPECT_EQ(harness.notifications().size(), 4u);

    auto second = queue_command(terminal, "2026-01-01T00:00:01+00:00");
    EXPECT_EQ(polled_command_id(token), second);
    harness.exec("UPDATE commands SET status = 'EXPIRED' WHERE command_id = ?", second);
    auto refused = report(second, R"({"status":"CANCELLED"})", token);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"error":"command is not awaiting an execution result"})");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM execution_results WHERE command_id = ?", second), 0);
}

TEST_F(BridgeFlow, AFailedResultLeavesNothingBehindAndCanBeSentAgain)
{
    auto id = queue_command(terminal, "2026-01-01T00:00:00+00:00", "sig-7");
    trade_for(id, "sig-7", "OPEN");
    EXPECT_EQ(polled_command_id(token), id);
    harness.exec("CREATE TRIGGER refuse_results BEFORE INSERT ON outbound_events WHEN NEW.event_type = 'COMMAND_RESULT' "
                 "BEGIN SELECT RAISE(ABORT, 'outbox is full'); END");
    auto filled = R"({"status":"FILLED","positionTicket":4242})";
    auto failed = report(id, filled, token);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"database operation failed"})");
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "DELIVERED_TO_EA");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM execution_results"), 0);
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-7'"), "REQUESTED");
    EXPECT_TRUE(harness.notifications().empty());

    harness.exec("DROP TRIGGER refuse_results");
    ASSERT_EQ(report(id, filled, token).status, 200);
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-7'"), "OPEN");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT'"), 1);
    EXPECT_EQ(harness.notifications().size(), 1u);
}

// While the disk takes no writes, a fetch hands nothing out that it could not mark as delivered,
// and a result that could not be stored is never answered as taken, so the connector keeps it and
// sends it again. Once the disk has room both go through, once.
TEST_F(BridgeFlow, ADiskThatTakesNoWritesNeitherHandsOutNorTakesInAndLosesNothing)
{
    struct Case {
        int code;
        std::int64_t ticket;
    };
    for (const auto& [code, ticket] : {Case {FailingDisk::full, 5001}, Case {FailingDisk::write_error, 5002}}) {
        SCOPED_TRACE(code);
        auto signal = support::new_uuid_text();
        auto id = queue_command(terminal, "2026-01-01T00:00:00+00:00", signal);
        trade_for(id, signal, "OPEN");
        auto notes_before = harness.notifications().size();
        FailingDisk disk(std::filesystem::path(harness.database_path()).parent_path(), code);

        auto fetched = poll(token);
        EXPECT_EQ(fetched.status, 500);
        EXPECT_EQ(fetched.body, R"({"error":"database operation failed"})");
        disk.make_room();
        EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "QUEUED_FOR_EA");
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_command_deliveries WHERE command_id = ?", id), 0);
        EXPECT_EQ(polled_command_id(token), id);

        disk.fill_up();
        auto filled = R"({"status":"FILLED","positionTicket":)" + std::to_string(ticket) + "}";
        auto refused = report(id, filled, token);
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body, R"({"error":"database operation failed"})");
        disk.make_room();
        EXPECT_GT(disk.refused_writes(), 0);
        EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "DELIVERED_TO_EA");
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM execution_results WHERE command_id = ?", id), 0);
        EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = ?", signal), "REQUESTED");
        EXPECT_EQ(harness.notifications().size(), notes_before);

        ASSERT_EQ(report(id, filled, token).status, 200);
        EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "FILLED");
        EXPECT_EQ(harness.count("SELECT position_ticket FROM signal_trades WHERE signal_id = ? AND state = 'OPEN'", signal), ticket);
        EXPECT_EQ(harness.notifications().size(), notes_before + 1);
    }
}

}
}
