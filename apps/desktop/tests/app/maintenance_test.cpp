#include "app/inbox.hpp"
#include "execution.hpp"
#include "maintenance.hpp"
#include "resync.hpp"
#include "routing/management.hpp"
#include "routing/routing_fixture.hpp"
#include "signals/store.hpp"
#include "signals/trade_results.hpp"

#include "support/clock.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace tessarine {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_text;

// 2026-03-01T09:30:00Z
const support::TimePoint noon_ish = support::TimePoint(std::chrono::seconds(1'772'357'400));

class MaintenanceTest : public testing::DatabaseTest {
protected:
    void outbox_row(std::string_view id, std::string_view type, std::string_view created_at, int attempts,
        std::optional<std::string_view> sent_at)
    {
        auto db = lease();
        auto done = support::sqlite::execute(*db,
            "INSERT INTO outbound_events (id, event_type, payload_json, created_at, attempt_count, next_attempt_at, sent_at) "
            "VALUES (?, ?, '{}', ?, ?, ?, ?)",
            id, type, created_at, attempts, created_at, sent_at ? std::optional<std::string>(*sent_at) : std::nullopt);
        ASSERT_TRUE(done) << done.error().text();
    }
    std::string health()
    {
        auto db = lease();
        auto read = resync::sync_health(*db);
        return read ? resync::to_json(*read) : "error: " + read.error().message;
    }
    std::optional<std::int64_t> count(std::string_view sql) { return query_int(*lease(), sql); }

    // One message with a signal routed to two destinations, its command with its events, result
    // and delivery, the trade ledger rows that must outlive a clearing, and an inbound message.
    void history()
    {
        exec_sql(*lease(), R"sql(
            INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('t1', 'MT5_LOCAL', 'One');
            INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at,
                received_at, processed_at, expires_at)
              VALUES ('m1', 'telegram:default', '-100', '1', 'BUY GOLD', 'PARSED', '2026-03-01T09:00:00+00:00',
                '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00', '2026-03-08T09:00:00+00:00');
            INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at)
              VALUES ('s1', 'm1', 2, 'GOLD', 'BUY', '2026-03-01T09:00:00+00:00');
            INSERT INTO signal_destination_routing (signal_id, destination_id, status, created_at)
              VALUES ('s1', 'd1', 'QUEUED', '2026-03-01T09:00:00+00:00'), ('s1', 'd2', 'REJECTED', '2026-03-01T09:00:00+00:00');
            INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id,
                source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at)
              VALUES ('s1', 'd1', 'telegram:default', '-100', 'm1', '1', 'c1', 'GOLD', 'XAUUSD', 'BUY', 0.1, 'CLOSED',
                '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00');
            INSERT INTO signal_trade_commands (command_id, trade_signal_id, intent, created_at)
              VALUES ('c1', 's1', 'ENTRY', '2026-03-01T09:00:00+00:00');
            INSERT INTO ticket_lineage (trade_signal_id, destination_id, ticket, superseded_by, command_id, created_at)
              VALUES ('s1', 'd1', 10, 11, 'c1', '2026-03-01T09:00:00+00:00');
            INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at, completed_at)
              VALUES ('c1', 2, 'a', 't1', 'OPEN_POSITION', 'FILLED', '{}', '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:01+00:00');
            INSERT INTO command_events (id, command_id, status, occurred_at) VALUES ('e1', 'c1', 'RECEIVED', '2026-03-01T09:00:00+00:00'),
              ('e2', 'c1', 'FILLED', '2026-03-01T09:00:01+00:00');
            INSERT INTO execution_results (command_id, terminal_id, result_json, received_at) VALUES ('c1', 't1', '{}', '2026-03-01T09:00:01+00:00');
            INSERT INTO ea_command_deliveries (command_id, terminal_id, delivered_at) VALUES ('c1', 't1', '2026-03-01T09:00:00+00:00');
            INSERT INTO ea_request_receipts (endpoint, request_id, terminal_id, response_json, created_at)
              VALUES ('result', 'r1', 't1', '{}', '2026-03-01T09:00:01+00:00');
            INSERT INTO cloud_inbox (message_id, protocol_version, message_type, payload_json, sent_at, received_at)
              VALUES ('i1', 2, 'TRADE_COMMAND', '{}', '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00');
            INSERT INTO application_logs (level, message, created_at) VALUES ('INFO', 'x', '2026-03-01T09:00:00+00:00');
            INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('pending_history_import_from', '1772000000', '2026-03-01T09:00:00+00:00');
        )sql");
        outbox_row("o1", "SIGNAL", "2026-03-01T09:00:00+00:00", 1, "2026-03-01T09:00:02+00:00");
    }
};

TEST_F(MaintenanceTest, HistoryImportChecksTheWindowThenAConnectedTerminalAndReplacesTheStoredStart)
{
    support::ManualClock clock(noon_ish);
    auto import = [&](std::int64_t days) {
        auto db = lease();
        auto done = resync::queue_history_import(*db, days, clock);
        return done ? std::string("queued") : done.error().message;
    };
    const std::string window = "history window must be between 1 and 3650 days";
    const std::string no_terminal = "no MetaTrader terminal is connected to import history from";
    for (auto days : {0, -5, 3651})
        EXPECT_EQ(import(days), window) << days;
    EXPECT_EQ(import(1), no_terminal);
    EXPECT_EQ(import(3650), no_terminal);
    exec_sql(*lease(), "INSERT INTO terminal_instances (id, destination_type, display_name, disconnected_at) "
                       "VALUES ('gone', 'MT4_LOCAL', 'Gone', '2026-03-01T08:00:00+00:00')");
    EXPECT_EQ(import(30), no_terminal);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_settings WHERE key = 'pending_history_import_from'"), 0);

    exec_sql(*lease(), "INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('mt4', 'MT4_LOCAL', 'Four')");
    testing::LogCapture log;
    EXPECT_EQ(import(30), "queued");
    EXPECT_EQ(query_text(*lease(), "SELECT value_json FROM agent_settings WHERE key = 'pending_history_import_from'"),
        std::to_string(1'772'357'400 - 2'592'000));
    clock.advance(std::chrono::milliseconds(61'500));
    EXPECT_EQ(import(7), "queued");
    EXPECT_EQ(query_text(*lease(), "SELECT value_json FROM agent_settings WHERE key = 'pending_history_import_from'"),
        std::to_string(1'772'357'461 - 604'800));
    EXPECT_EQ(query_text(*lease(), "SELECT updated_at FROM agent_settings WHERE key = 'pending_history_import_from'"),
        "2026-03-01T09:31:01.500+00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_settings WHERE key = 'pending_history_import_from'"), 1);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(R"("fields":{"message":"queued an MT5 account history import for the next EA heartbeat","days":7},"target":"tessarine_desktop_lib::resync")"),
        std::string::npos) << lines[1];
}

TEST_F(MaintenanceTest, SyncHealthCountsUnsentRowsByTypeWithFailingFromSixAttempts)
{
    EXPECT_EQ(health(), R"({"pending":0,"failing":0,"oldestPendingAt":null,"lastSyncedAt":null,"lastResyncAt":null,"pendingByType":[]})");

    outbox_row("a", "SIGNAL", "2026-03-01T09:00:00.250+00:00", 5, std::nullopt);
    outbox_row("b", "SIGNAL", "2026-03-01T08:59:00+00:00", 6, std::nullopt);
    outbox_row("c", "COMMAND_RESULT", "2026-03-01T09:10:00+00:00", 0, std::nullopt);
    outbox_row("d", "ACCOUNT_SNAPSHOT", "2026-03-01T07:00:00+00:00", 9, "2026-03-01T07:00:01+00:00");
    outbox_row("e", "ACCOUNT_SNAPSHOT", "2026-03-01T07:30:00+00:00", 1, "2026-03-01T07:45:00.000001+00:00");
    exec_sql(*lease(), R"(INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('last_resync_at', ' "2026-03-01T06:00:00+00:00" ', 'x'))");
    EXPECT_EQ(health(), R"({"pending":3,"failing":1,"oldestPendingAt":"2026-03-01T08:59:00Z","lastSyncedAt":"2026-03-01T07:45:00.000001Z",)"
                        R"("lastResyncAt":"2026-03-01T06:00:00Z","pendingByType":[{"eventType":"COMMAND_RESULT","pending":1},{"eventType":"SIGNAL","pending":2}]})");

    // A resync time that does not read is no time; a stored outbox time that does not read fails.
    for (std::string value : {"\"yesterday\"", "1772357400", "\"2026-03-01T06:00:00Z\" x", "{"}) {
        auto db = lease();
        ASSERT_TRUE(support::sqlite::execute(*db, "UPDATE agent_settings SET value_json = ? WHERE key = 'last_resync_at'", value));
        auto read = resync::sync_health(*db);
        ASSERT_TRUE(read) << value;
        EXPECT_EQ(read->last_resync_at, std::nullopt) << value;
    }
    outbox_row("f", "SIGNAL", "(not a time)", 0, std::nullopt);
    EXPECT_EQ(health(), R"x(error: local database error: error occurred while decoding column 0: "(not a time)" is not a valid time)x");
}

TEST_F(MaintenanceTest, ClearingRefusesUnsentEventsUnlessDiscardedAndAnswersWhatWasRemoved)
{
    history();
    outbox_row("u1", "SIGNAL", "2026-03-01T09:00:00+00:00", 0, std::nullopt);
    outbox_row("u2", "COMMAND_RESULT", "2026-03-01T09:00:00+00:00", 0, std::nullopt);
    support::ManualClock clock(noon_ish + std::chrono::milliseconds(5));

    auto refused = maintenance::clear_local_history(*lease(), false, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
        "2 trade event(s) have not reached the cloud yet. Wait for the outbox to drain, or confirm discarding them.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_events"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM source_messages"), 1);

    testing::LogCapture log;
    auto cleared = maintenance::clear_local_history(*lease(), true, clock);
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(maintenance::to_json(*cleared),
        R"({"counts":[{"table":"execution_results","rows":1},{"table":"command_events","rows":2},{"table":"ea_command_deliveries","rows":1},)"
        R"({"table":"ea_request_receipts","rows":1},{"table":"commands","rows":1},{"table":"normalized_signals","rows":1},)"
        R"({"table":"source_messages","rows":1},{"table":"outbound_events","rows":3},{"table":"cloud_inbox","rows":1},)"
        R"({"table":"application_logs","rows":1}],"totalRows":13,"unsentEvents":2})");
    for (auto table : maintenance::local_history_tables)
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
    // The cascades take the signal's routing and ledger rows; the command links, the lineage and
    // other settings stay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM signal_destination_routing"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM signal_trades"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM signal_trade_commands"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ticket_lineage"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM terminal_instances"), 1);
    EXPECT_EQ(query_text(*lease(), "SELECT value_json FROM agent_settings WHERE key = 'pending_history_import_from'"), "1772000000");
    EXPECT_EQ(query_text(*lease(), "SELECT value_json FROM agent_settings WHERE key = 'local_history_cleared_at'"),
        R"("2026-03-01T09:30:00.005Z")");
    EXPECT_EQ(query_text(*lease(), "SELECT updated_at FROM agent_settings WHERE key = 'local_history_cleared_at'"),
        "2026-03-01T09:30:00.005+00:00");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"INFO","fields":{"message":"local history cleared","rows":13,"discarded_unsent":2},"target":"tessarine_desktop_lib::maintenance")"),
        std::string::npos) << lines[0];

    // Nothing unsent: the flag does not matter.
    auto again = maintenance::clear_local_history(*lease(), false, clock);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->total_rows, 0);
}

TEST_F(MaintenanceTest, ClearingRefusesWhileACommandIsLiveAndRollsBackAFailedDelete)
{
    history();
    exec_sql(*lease(), "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
                       "VALUES ('c2', 2, 'a', 't1', 'CLOSE_POSITION', 'DELIVERED_TO_EA', '{}', '2026-03-01T09:05:00+00:00')");
    auto live = maintenance::clear_local_history(*lease(), true);
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().message,
        "1 trade command(s) are still being executed. Wait for them to finish before clearing local history.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM commands"), 2);

    exec_sql(*lease(), "UPDATE commands SET status = 'CANCELLED' WHERE command_id = 'c2';"
                       "CREATE TRIGGER refuse_message_delete BEFORE DELETE ON source_messages "
                       "BEGIN SELECT RAISE(ABORT, 'messages are pinned'); END;");
    auto failed = maintenance::clear_local_history(*lease(), true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
        "local database error: error returned from database: (code: 1811) messages are pinned");
    // The tables deleted before the failing one kept their rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_results"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM commands"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM normalized_signals"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM signal_trades"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_settings WHERE key = 'local_history_cleared_at'"), 0);
}

// Trades opened through the real router and filled as the terminal bridge fills them.
class ClearingBesideOpenTradesTest : public routing::testing::RoutingTest {
protected:
    void SetUp() override
    {
        RoutingTest::SetUp();
        add_terminal_destination("dest-a", {.id = std::string(routing::testing::terminal_a)});
        add_mapping("EURUSD", "EURUSD.m");
        add_mapping("GBPUSD", "GBPUSD.m");
        allow_management();
    }

    // Reports the command's fill in one transaction, as the bridge does with a result.
    void fill_command(const std::string& command_id, std::optional<std::int64_t> position_ticket)
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        auto& db = lease.connection();
        ASSERT_OK_AND_ASSIGN(auto transaction, support::sqlite::Transaction::begin(db));
        ASSERT_OK(execution::set_command_status(db, *support::Uuid::parse(command_id), "FILLED", std::nullopt, m_clock.now()));
        ASSERT_OK(signals::apply_command_result(db, command_id, "FILLED", {.position_ticket = position_ticket}, m_clock.now()));
        ASSERT_OK(transaction.commit());
    }

    std::string routed_command(const std::string& signal_id)
    {
        return query("SELECT routed_command_id FROM normalized_signals WHERE signal_id = ?", signal_id);
    }

    std::int64_t rows_of(std::string_view table) { return count(std::string(table)); }

    struct Trades {
        std::string open, break_even, other;
    };
    // An entry filled as position 101, moved to break-even by a reply (message 11), and a later
    // entry of another instrument filled as position 102.
    Trades open_two_trades()
    {
        Trades trades;
        trades.open = post("10", "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900");
        fill_command(routed_command(trades.open), 101);
        m_clock.advance(std::chrono::seconds(1));
        trades.break_even = post("11", "move sl to breakeven", "10");
        fill_command(routed_command(trades.break_even), std::nullopt);
        m_clock.advance(std::chrono::seconds(1));
        trades.other = post("12", "Sell GBPUSD @ 1.2650 SL 1.2700 TP 1.2550");
        fill_command(routed_command(trades.other), 102);
        return trades;
    }

    // A "close" (message 20) answering the message: its routing status and the positions the close
    // commands name.
    std::string close_answering(const std::string& message)
    {
        std::string close = post("20", "close", message);
        return status_of(close) + " "
            + query("SELECT group_concat(json_extract(payload_json, '$.payload.position_ticket'), ' ') FROM commands "
                    "WHERE action = 'CLOSE_POSITION'");
    }

    // The same answering the break-even reply.
    std::string close_answering_break_even() { return close_answering("11"); }

    // An entry filled as position 101, chat answering it (message 11) and answering that (13), a
    // greeting (14), and a later entry of another instrument filled as position 102. Answers the
    // first entry's signal.
    std::string open_trade_with_chat()
    {
        std::string open = post("10", "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900");
        fill_command(routed_command(open), 101);
        m_clock.advance(std::chrono::seconds(1));
        post("11", "looking good so far", "10");
        post("13", "patience everyone", "11");
        post("14", "good morning everyone");
        m_clock.advance(std::chrono::seconds(1));
        fill_command(routed_command(post("12", "Sell GBPUSD @ 1.2650 SL 1.2700 TP 1.2550")), 102);
        return open;
    }

    // The terminal reports position 101 closed.
    // The ids of the messages still stored, in order.
    std::string stored_message_ids()
    {
        return query("SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM source_messages ORDER BY message_id)");
    }

    void first_trade_closed()
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        ASSERT_OK(signals::close_trade_by_ticket(lease.connection(), "dest-a", 101, m_clock.now()));
    }
};

TEST_F(ClearingBesideOpenTradesTest, AnOpenTradeKeepsWhatItsManagementNeedsAndTheAnswerCountsWhatWent)
{
    // Open, then moved to break-even by a reply; a second trade that has ended.
    auto [open, break_even, ended] = open_two_trades();
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        ASSERT_OK(signals::close_trade_by_ticket(lease.connection(), "dest-a", 102, m_clock.now()));
    }
    post("13", "good morning everyone");
    ASSERT_EQ(query("SELECT group_concat(signal_id || ':' || state, ' ') FROM signal_trades ORDER BY opened_at"),
        open + ":OPEN " + ended + ":CLOSED");

    std::map<std::string, std::int64_t> before;
    for (auto table : maintenance::local_history_tables)
        before[std::string(table)] = rows_of(table);
    Result<maintenance::LocalDataSummary, TextError> cleared = std::unexpected(TextError {"not run"});
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        cleared = maintenance::clear_local_history(lease.connection(), true, m_clock);
    }
    ASSERT_TRUE(cleared) << cleared.error().message;

    // The ended trade and the messages of no live trade are gone; the answer names exactly what went.
    EXPECT_EQ(count("signal_trades WHERE signal_id = '" + ended + "'"), 0);
    EXPECT_EQ(stored_message_ids(), "10 11");
    EXPECT_EQ(query("SELECT group_concat(action, ' ') FROM (SELECT action FROM commands ORDER BY received_at)"),
        "OPEN_POSITION MOVE_STOP_TO_BREAK_EVEN");
    std::int64_t total = 0;
    for (const auto& [table, rows] : cleared->counts) {
        EXPECT_EQ(rows, before[table] - rows_of(table)) << table;
        total += rows;
    }
    EXPECT_EQ(cleared->total_rows, total);
    EXPECT_GT(total, 0);

    // A close that answers the break-even reply still reaches the open trade along the reply chain.
    m_clock.advance(std::chrono::seconds(1));
    std::string close = post("20", "close", "11");
    EXPECT_EQ(status_of(close), "QUEUED|-");
    EXPECT_EQ(count("commands WHERE action = 'CLOSE_POSITION' AND json_extract(payload_json, '$.payload.position_ticket') = 101"),
        1);

    // The terminal's report of the closed position retires the trade.
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        ASSERT_OK(signals::close_trade_by_ticket(lease.connection(), "dest-a", 101, m_clock.now()));
    }
    EXPECT_EQ(query("SELECT state FROM signal_trades WHERE signal_id = ?", open), "CLOSED");
}

// Deleting an inbox item keeps, as clearing does, what a trade still open needs: an instruction
// that acted on it stays, since a later reply to it reaches the trade along the reply chain. With
// the instruction gone the chain broke there, and a "close" answering it fell back to the channel's
// newest trade, another signal's. Once the trade has ended, the instruction goes.
TEST_F(ClearingBesideOpenTradesTest, DeletingAnInstructionOfAnOpenTradeIsRefusedUntilTheTradeEnds)
{
    allow_management(true);
    auto trades = open_two_trades();
    // The inbox item of a signal's message.
    auto delete_item_of = [&](const std::string& signal_id) -> Result<void, TextError> {
        auto lease = pool().acquire();
        if (!lease)
            return std::unexpected(TextError {lease.error().text()});
        return app::inbox::delete_item(lease->connection(),
            query("SELECT source_message_id FROM normalized_signals WHERE signal_id = ?", signal_id), m_clock);
    };

    auto deleted = delete_item_of(trades.break_even);
    EXPECT_EQ(deleted ? std::string("deleted") : deleted.error().message, app::inbox::open_trade_refusal);
    EXPECT_EQ(count("source_messages WHERE message_id = '11'"), 1);
    EXPECT_EQ(count("removed_source_messages"), 0);

    m_clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(close_answering_break_even(), "QUEUED|- 101");

    first_trade_closed();
    ASSERT_EQ(query("SELECT state FROM signal_trades WHERE signal_id = ?", trades.open), "CLOSED");
    EXPECT_TRUE(delete_item_of(trades.break_even));
    EXPECT_EQ(count("removed_source_messages WHERE message_id = '11'"), 1);
}

// A trade held longer than a message is kept keeps its instructions past their expiry, as it keeps
// its entry: the expiry purge took the break-even reply, and a "close" answering it a week later
// fell back to the channel's newest trade, another signal's. Ended, the trade lets them go.
TEST_F(ClearingBesideOpenTradesTest, TheInstructionsOfATradeStillOpenOutliveTheExpiryPurge)
{
    allow_management(true);
    auto trades = open_two_trades();
    m_clock.advance(signals::message_lifetime + std::chrono::hours(1));
    ASSERT_OK(signals::purge_expired_source_messages(pool(), m_clock));
    EXPECT_EQ(stored_message_ids(), "10 11 12");
    // The terminal stayed connected all week.
    exec("UPDATE terminal_instances SET last_seen_at = ?", support::format_sql_time(m_clock.now()));

    EXPECT_EQ(close_answering_break_even(), "QUEUED|- 101");

    first_trade_closed();
    ASSERT_EQ(query("SELECT state FROM signal_trades WHERE signal_id = ?", trades.open), "CLOSED");
    m_clock.advance(signals::message_lifetime);
    ASSERT_OK(signals::purge_expired_source_messages(pool(), m_clock));
    EXPECT_EQ(stored_message_ids(), "12");
}

// Channels answer their own chatter about a trade ("running +30 pips" answering the entry, a
// "close now" answering that): the reply chain runs through such messages, which no signal or
// command names. The purge took them a week on while the trade was still open, and the close fell
// back to the channel's newest trade, another signal's. Once the trade has ended they go.
TEST_F(ClearingBesideOpenTradesTest, TheChatOnAReplyChainToATradeStillOpenOutlivesTheExpiryPurge)
{
    allow_management(true);
    std::string open = open_trade_with_chat();

    m_clock.advance(signals::message_lifetime + std::chrono::hours(1));
    ASSERT_OK(signals::purge_expired_source_messages(pool(), m_clock));
    EXPECT_EQ(stored_message_ids(), "10 11 12 13");
    exec("UPDATE terminal_instances SET last_seen_at = ?", support::format_sql_time(m_clock.now()));

    EXPECT_EQ(close_answering("13"), "QUEUED|- 101");

    first_trade_closed();
    ASSERT_EQ(query("SELECT state FROM signal_trades WHERE signal_id = ?", open), "CLOSED");
    m_clock.advance(signals::message_lifetime);
    ASSERT_OK(signals::purge_expired_source_messages(pool(), m_clock));
    EXPECT_EQ(stored_message_ids(), "12");
}

// Deleting the chat on a live trade's reply chain from the inbox, or clearing local history, broke
// the chain as the purge did: a reply to the removed message was refused only while its key was
// kept, a week, and then a "close" answering it fell back to the channel's newest trade, another
// signal's. The chat stays, as through the purge, until the trade ends.
TEST_F(ClearingBesideOpenTradesTest, TheChatOnAReplyChainToATradeStillOpenIsKeptFromDeletingAndClearing)
{
    allow_management(true);
    open_trade_with_chat();
    auto delete_chat = [&]() -> Result<void, TextError> {
        auto lease = pool().acquire();
        if (!lease)
            return std::unexpected(TextError {lease.error().text()});
        return app::inbox::delete_item(lease->connection(), query("SELECT id FROM source_messages WHERE message_id = '11'"), m_clock);
    };

    auto deleted = delete_chat();
    EXPECT_EQ(deleted ? std::string("deleted") : deleted.error().message, app::inbox::open_trade_chain_refusal);
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        ASSERT_OK(maintenance::clear_local_history(lease.connection(), true, m_clock));
    }
    EXPECT_EQ(stored_message_ids(), "10 11 12 13");
    EXPECT_EQ(count("removed_source_messages WHERE message_id IN ('11', '13')"), 0);

    m_clock.advance(signals::message_lifetime + std::chrono::hours(1));
    ASSERT_OK(signals::purge_expired_source_messages(pool(), m_clock));
    exec("UPDATE terminal_instances SET last_seen_at = ?", support::format_sql_time(m_clock.now()));
    EXPECT_EQ(close_answering("11"), "QUEUED|- 101");

    first_trade_closed();
    EXPECT_TRUE(delete_chat());
}

// A reply chain ends at an entry: a "close" answering an entry whose trade has ended, or the chat
// on it, is refused, never carried on to the live trade that entry answered. The chain kept from
// removal ran on past such an entry, so that its message could not be deleted ("a reply still
// reaches an open trade", which none did), and the clearing, which takes the ended entry's signal
// first, left its message as mere chat: the chain then ran through it, and the close went to the
// live trade.
TEST_F(ClearingBesideOpenTradesTest, AnEndedEntryOnALiveTradesReplyChainEndsTheChainThroughDeletingAndClearing)
{
    open_trade_with_chat();
    // An entry answering the chat on the open trade (position 102, since ended) and chat answering it.
    fill_command(routed_command(post("15", "Sell GBPUSD @ 1.2650 SL 1.2700 TP 1.2550", "11")), 103);
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        ASSERT_OK(signals::close_trade_by_ticket(lease.connection(), "dest-a", 103, m_clock.now()));
    }
    post("16", "nice one", "15");
    m_clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(status_of(post("17", "close", "16")), std::string("BLOCKED|") + std::string(routing::reply_target_ended_refusal));

    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        auto deleted = app::inbox::delete_item(
            lease.connection(), query("SELECT id FROM source_messages WHERE message_id = '16'"), m_clock);
        EXPECT_TRUE(deleted) << deleted.error().message;
        ASSERT_OK(maintenance::clear_local_history(lease.connection(), true, m_clock));
    }
    EXPECT_EQ(stored_message_ids(), "10 11 12 13");

    m_clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(status_of(post("20", "close", "15")), std::string("BLOCKED|") + std::string(routing::reply_target_removed_refusal));
    EXPECT_EQ(count("commands WHERE action = 'CLOSE_POSITION'"), 0);
}

TEST_F(MaintenanceTest, AnEventQueuedWhileTheClearingWaitsForTheWriteLockIsNeverDropped)
{
    history();
    // Another writer holds the write lock with a new undelivered event; it commits while the
    // clearing, which saw no unsent event at first, waits to begin its transaction.
    auto writer = lease();
    exec_sql(*writer, "BEGIN IMMEDIATE; INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) "
                      "VALUES ('late', 'SIGNAL', '{}', '2026-03-01T09:00:00+00:00', '2026-03-01T09:00:00+00:00')");
    std::atomic<bool> done = false;
    Result<maintenance::LocalDataSummary, TextError> outcome = std::unexpected(TextError {"not run"});
    std::thread clearing([&] {
        auto db = lease();
        outcome = maintenance::clear_local_history(*db, false);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec_sql(*writer, "COMMIT");
    clearing.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message,
        "1 trade event(s) have not reached the cloud yet. Wait for the outbox to drain, or confirm discarding them.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbound_events WHERE id = 'late'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM source_messages"), 1);
}

}
}
