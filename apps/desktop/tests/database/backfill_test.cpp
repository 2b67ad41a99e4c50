// The repairs of a database an older build wrote: a filled entry without its ledger row gets one,
// and every ledger row gets the link to its opening command; once they are recorded as complete,
// later opens leave the ledger alone.

#include "database.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace tessarine::testing {
namespace {

class Backfill : public DatabaseTest {
protected:
    // One routed entry signal with its message, opening command and result.
    void insert_filled_entry(std::string_view result_json, std::string_view status = "FILLED",
        std::string_view payload = R"({"payload":{"symbol":"XAUUSD.b","volume":0.25}})")
    {
        auto db = lease();
        exec_sql(*db, R"sql(
INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT5_LOCAL', 'MT5');
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at, source_type)
VALUES ('m1', 'discord:default', 'chan', '42', 'BUY XAUUSD', 'PARSED', 't1', '2026-03-01T09:00:00+00:00', 't1', 't9', 'DISCORD');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, routing_status,
                                routed_command_id, routed_at)
VALUES ('s1', 'm1', 2, 'XAUUSD', 'BUY', 't1', 'QUEUED', 'cmd-1', '2026-03-01T09:00:01+00:00');
)sql");
        auto inserted = support::sqlite::execute(*db,
            "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
            "VALUES ('cmd-1', 2, 'acc', 'term-1', 'OPEN_POSITION', ?, ?, 't1')",
            status, payload);
        ASSERT_OK(inserted);
        ASSERT_OK(support::sqlite::execute(*db,
            "INSERT INTO execution_results (command_id, terminal_id, result_json, received_at) VALUES ('cmd-1', 'term-1', ?, 't2')",
            result_json));
    }

    // A filled entry whose signal has the given rowid, its position ticket the same number.
    void insert_entry_at(database::Connection& db, std::int64_t rowid, std::string_view signal, std::string_view message,
        std::string_view command)
    {
        ASSERT_OK(support::sqlite::execute(db,
            "INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, "
            "received_at, processed_at, expires_at) "
            "VALUES (?, 'telegram:default', 'chan', ?, 'BUY XAUUSD', 'PARSED', 't1', 't1', 't1', 't9')",
            message, std::to_string(rowid)));
        ASSERT_OK(support::sqlite::execute(db,
            "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
            "received_at) VALUES (?, 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED', '{}', 't1')",
            command));
        ASSERT_OK(support::sqlite::execute(db,
            "INSERT INTO normalized_signals (rowid, signal_id, source_message_id, parser_version, symbol, side, created_at, "
            "routing_status, routed_command_id, routed_at) "
            "VALUES (?, ?, ?, 2, 'XAUUSD', 'BUY', 't1', 'QUEUED', ?, '2026-03-01T09:00:01+00:00')",
            rowid, signal, message, command));
        ASSERT_OK(support::sqlite::execute(db,
            "INSERT INTO execution_results (command_id, terminal_id, result_json, received_at) VALUES (?, 'term-1', ?, 't2')",
            command, fmt::format(R"({{"positionTicket":{}}})", rowid)));
    }

    // Every signal's ledger row as it should be, in the signals' order, and the rows there are.
    static constexpr std::string_view expected_rows_sql =
        "SELECT group_concat(signal_id || ':' || source_message_id || ':' || routed_command_id || ':' || position, ' ') "
        "FROM (SELECT rowid AS position, * FROM normalized_signals ORDER BY rowid)";
    static constexpr std::string_view ledger_rows_sql =
        "SELECT group_concat(signal_id || ':' || source_message_id || ':' || command_id || ':' || position_ticket, ' ') "
        "FROM (SELECT * FROM signal_trades ORDER BY rowid)";

    // Opens the database as the first start of this build does on a file an older build wrote,
    // which holds no record of the repairs.
    void reopen()
    {
        forget_repairs();
        open_again();
    }

    void forget_repairs() { exec_sql(*lease(), "DELETE FROM agent_settings WHERE key = 'trade_ledger_backfilled'"); }

    void open_again()
    {
        auto pool = database::connect(path());
        ASSERT_TRUE(pool.has_value()) << pool.error().text();
    }

    std::optional<std::string> repairs_record()
    {
        return query_text(*lease(), "SELECT value_json FROM agent_settings WHERE key = 'trade_ledger_backfilled'");
    }

    std::string ledger()
    {
        auto db = lease();
        return query_text(*db, "SELECT group_concat(signal_id || '|' || destination_id || '|' || account_id || '|' || source_type "
                               "|| '|' || channel_id || '|' || source_message_id || '|' || source_external_message_id || '|' || "
                               "command_id || '|' || provider_symbol || '|' || broker_symbol || '|' || side || '|' || volume "
                               "|| '|' || ifnull(position_ticket, '-') || '|' || ifnull(order_ticket, '-') || '|' || state || "
                               "'|' || opened_at, ' ') FROM signal_trades")
            .value_or("");
    }

    // The indexes of both ledger tables as the schema defines them.
    std::string ledger_indexes()
    {
        return query_text(*lease(), "SELECT group_concat(name || ': ' || ifnull(sql, '-'), char(10)) FROM (SELECT name, sql "
                                    "FROM sqlite_schema WHERE type = 'index' AND tbl_name IN ('signal_trades', "
                                    "'signal_trade_commands') ORDER BY name)")
            .value_or("");
    }
};

TEST_F(Backfill, AFilledEntryWithoutALedgerRowGetsOneUnderItsTerminal)
{
    insert_filled_entry(R"({"positionTicket":12345,"orderTicket":777})");
    reopen();
    EXPECT_EQ(ledger(), "s1|term-1|discord:default|DISCORD|chan|m1|42|cmd-1|XAUUSD|XAUUSD.b|BUY|0.25|12345|777|OPEN|"
                        "2026-03-01T09:00:01+00:00");
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT command_id || '|' || trade_signal_id || '|' || destination_id || '|' || "
                              "ifnull(manage_signal_id, '-') || '|' || intent FROM signal_trade_commands"),
        "cmd-1|s1|term-1|-|OPEN");
    EXPECT_THAT(*query_text(*db, "SELECT updated_at FROM signal_trades"), ::testing::MatchesRegex("[0-9-]{10} [0-9:]{8}"));
}

TEST_F(Backfill, TheDestinationOfTheTerminalIsUsedWhenThereIsOne)
{
    insert_filled_entry(R"({"positionTicket":12345})", "PARTIALLY_FILLED", "not json at all");
    {
        auto db = lease();
        exec_sql(*db, "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, created_at, updated_at) "
                      "VALUES ('dest-a', 'MT5_LOCAL', 'term-1', 't', 't')");
        exec_sql(*db, "UPDATE normalized_signals SET routed_at = NULL");
    }
    reopen();
    // A payload that is not JSON leaves the signal's symbol and a volume of 0; the time falls back
    // to the message's receipt.
    EXPECT_EQ(ledger(), "s1|dest-a|discord:default|DISCORD|chan|m1|42|cmd-1|XAUUSD|XAUUSD|BUY|0.0|12345|-|OPEN|"
                        "2026-03-01T09:00:00+00:00");
}

TEST_F(Backfill, EntriesWithoutAPositionTicketOrNotFilledGetNoRow)
{
    struct Case {
        std::string_view result;
        std::string_view status;
    };
    const Case cases[] = {
        {R"({"positionTicket":0})", "FILLED"},
        {R"({"orderTicket":5})", "FILLED"},
        {"{not json", "FILLED"},
        {R"({"positionTicket":12345})", "ACKNOWLEDGED_BY_EA"},
        {R"({"positionTicket":12345})", "FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.result, c.status));
        {
            auto db = lease();
            exec_sql(*db, "DELETE FROM execution_results; DELETE FROM commands; DELETE FROM source_messages; "
                          "DELETE FROM terminal_instances");
        }
        insert_filled_entry(c.result, c.status);
        reopen();
        EXPECT_EQ(ledger(), "");
    }
}

TEST_F(Backfill, ALedgerRowWithoutItsLinkIsLinkedWhenEveryFilledEntryHasItsRow)
{
    // A complete filled entry, and a trade still on its way whose link is missing.
    insert_filled_entry(R"({"positionTicket":12345})");
    reopen();
    {
        auto db = lease();
        exec_sql(*db, R"sql(
INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, source_external_message_id,
                           command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at)
VALUES ('s1', 'term-2', 'discord:default', 'chan', 'm1', '42', 'cmd-2', 'XAUUSD', 'XAUUSD', 'BUY', 0.1, 'REQUESTED', 'a', 'b');
)sql");
    }
    reopen();
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(command_id || ':' || trade_signal_id || ':' || destination_id || ':' || intent, ' ') "
                              "FROM (SELECT * FROM signal_trade_commands ORDER BY command_id)"),
        "cmd-1:s1:term-1:OPEN cmd-2:s1:term-2:OPEN");
}

TEST_F(Backfill, AnExistingLedgerRowAndAnExistingLinkStayAsTheyAre)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    {
        auto db = lease();
        exec_sql(*db, R"sql(
INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, source_external_message_id,
                           command_id, provider_symbol, broker_symbol, side, volume, position_ticket, state, opened_at, updated_at)
VALUES ('s1', 'term-1', 'discord:default', 'chan', 'm1', '42', 'cmd-1', 'XAUUSD', 'XAUUSD', 'BUY', 0, 999, 'CLOSED', 'a', 'b');
INSERT INTO signal_trade_commands (command_id, trade_signal_id, manage_signal_id, intent, created_at, destination_id)
VALUES ('cmd-1', 'other', 'x', 'PARTIAL_CLOSE', 'c', 'elsewhere');
)sql");
    }
    reopen();
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT state || position_ticket || updated_at FROM signal_trades"), "CLOSED999b");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM signal_trades"), 1);
    EXPECT_EQ(query_text(*db, "SELECT trade_signal_id || intent || destination_id FROM signal_trade_commands"), "otherPARTIAL_CLOSEelsewhere");
}

// A first open after an upgrade can take seconds before any window shows: its log tells how far the
// rebuild has come, and where the time of each table went.
TEST_F(Backfill, TheRebuildLogsItsProgressAndTheTimeOfEachStage)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    forget_repairs();
    LogCapture logs;
    open_again();
    EXPECT_THAT(logs.containing("rebuilding the trade ledger of filled entries"),
        ::testing::ElementsAre(::testing::HasSubstr(R"("signals_checked":1,"signals_total":1,"rows_added":1})")));
    auto committed = logs.containing("filled table committed");
    ASSERT_EQ(committed.size(), 2u);
    for (std::size_t i = 0; i < committed.size(); ++i) {
        EXPECT_THAT(committed[i], ::testing::ContainsRegex(fmt::format(
            R"("table":"{}","fill_ms":[0-9]+,"indexes_ms":[0-9]+,"commit_ms":[0-9]+)", i == 0 ? "signal_trades" : "signal_trade_commands")));
    }
}

// The signal sits beyond the first passes of the repair, which walks the signals in ranges.
TEST_F(Backfill, RunOnceOnAnOldDatabaseAndNeverAgain)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    exec_sql(*lease(), "UPDATE normalized_signals SET rowid = 250001");
    EXPECT_EQ(repairs_record(), "1"); // a new database has nothing to repair
    reopen();
    EXPECT_EQ(repairs_record(), "1");
    EXPECT_EQ(query_text(*lease(), "SELECT signal_id || position_ticket FROM signal_trades"), "s112345");
    EXPECT_EQ(query_text(*lease(), "SELECT command_id FROM signal_trade_commands"), "cmd-1");

    // Later opens read the record alone: what is missing now stays missing.
    exec_sql(*lease(), "DELETE FROM signal_trade_commands; DELETE FROM signal_trades");
    open_again();
    open_again();
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trades"), 0);
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trade_commands"), 0);

    // A record of an earlier round of repairs does not count.
    exec_sql(*lease(), "UPDATE agent_settings SET value_json = '0' WHERE key = 'trade_ledger_backfilled'");
    open_again();
    EXPECT_EQ(repairs_record(), "1");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trades"), 1);
}

// A repair that stops between its two parts leaves neither: the ledger is never left with rows
// that have no link. The next open does the whole work.
TEST_F(Backfill, AnInterruptedRepairIsCompletedAtTheNextOpen)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    forget_repairs();
    exec_sql(*lease(), "CREATE TRIGGER stop_links BEFORE INSERT ON signal_trade_commands "
                       "BEGIN SELECT RAISE(ABORT, 'stopped half-way'); END");
    {
        ASSERT_OK_AND_ASSIGN(auto pool, database::connect(path()));
        auto repaired = pool.repaired();
        ASSERT_FALSE(repaired.has_value());
        EXPECT_THAT(repaired.error().text(), ::testing::HasSubstr("stopped half-way"));
    }
    EXPECT_EQ(repairs_record(), std::nullopt);
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trades"), 0);
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trade_commands"), 0);

    exec_sql(*lease(), "DROP TRIGGER stop_links");
    open_again();
    EXPECT_EQ(repairs_record(), "1");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trades"), 1);
    EXPECT_EQ(query_text(*lease(), "SELECT command_id || trade_signal_id || intent FROM signal_trade_commands"), "cmd-1s1OPEN");
}

// The ledger is rebuilt in one transaction: an open that stops in a later range of signals leaves
// no part of it behind, and the next open rebuilds it whole.
TEST_F(Backfill, ALedgerRebuildStoppedInALaterRangeLeavesNothingAndIsRedone)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    {
        auto db = lease();
        exec_sql(*db, R"sql(
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at, source_type)
VALUES ('m2', 'discord:default', 'chan', '43', 'SELL XAUUSD', 'PARSED', 't1', 't1', 't1', 't9', 'DISCORD');
INSERT INTO normalized_signals (rowid, signal_id, source_message_id, parser_version, symbol, side, created_at,
                                routing_status, routed_command_id, routed_at)
VALUES (250001, 's2', 'm2', 2, 'XAUUSD', 'SELL', 't1', 'QUEUED', 'cmd-2', 't1');
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
VALUES ('cmd-2', 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED', '{}', 't1');
INSERT INTO execution_results (command_id, terminal_id, result_json, received_at)
VALUES ('cmd-2', 'term-1', '{"positionTicket":555}', 't2');
CREATE TRIGGER stop_ledger BEFORE INSERT ON signal_trades WHEN NEW.signal_id = 's2'
BEGIN SELECT RAISE(ABORT, 'stopped in a later range'); END;
)sql");
    }
    // The empty ledger is rebuilt without its indexes; the failure brings them back.
    auto indexes = ledger_indexes();
    ASSERT_THAT(indexes, ::testing::HasSubstr("idx_signal_trades_command: CREATE INDEX"));
    forget_repairs();
    {
        ASSERT_OK_AND_ASSIGN(auto pool, database::connect(path()));
        auto repaired = pool.repaired();
        ASSERT_FALSE(repaired.has_value());
        EXPECT_THAT(repaired.error().text(), ::testing::HasSubstr("stopped in a later range"));
    }
    EXPECT_EQ(repairs_record(), std::nullopt);
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trades"), 0);
    EXPECT_EQ(ledger_indexes(), indexes);

    exec_sql(*lease(), "DROP TRIGGER stop_ledger");
    open_again();
    EXPECT_EQ(repairs_record(), "1");
    EXPECT_EQ(query_text(*lease(), "SELECT group_concat(signal_id || ':' || position_ticket, ' ') "
                                   "FROM (SELECT * FROM signal_trades ORDER BY signal_id)"),
        "s1:12345 s2:555");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trade_commands"), 2);
}

// An empty ledger is filled with its indexes set aside and made again afterwards; one that holds
// rows is repaired in place. Both give the same rows, value for value, and the same indexes.
TEST_F(Backfill, ARebuildOfAnEmptyLedgerMatchesARepairInPlace)
{
    struct Entry {
        std::string_view status;
        std::string_view action;
        std::string_view intent;
        std::string_view terminal;
        std::string_view payload;
        std::string_view result;
        std::optional<std::string_view> routed_at;
    };
    constexpr std::string_view payload = R"({"payload":{"symbol":"XAUUSD.b","volume":0.25}})";
    const Entry entries[] = {
        {"FILLED", "OPEN_POSITION", "ENTRY", "term-1", payload, R"({"positionTicket":101,"orderTicket":201})",
            "2026-03-01T09:00:01+00:00"},
        // A terminal without a destination, a payload that is not JSON and no routing time.
        {"PARTIALLY_FILLED", "OPEN_POSITION", "ENTRY", "term-2", "not json", R"({"positionTicket":102})", std::nullopt},
        {"FILLED", "OPEN_POSITION", "ENTRY", "term-1", payload, "{broken", "t"},
        {"FAILED", "OPEN_POSITION", "ENTRY", "term-1", payload, R"({"positionTicket":104})", "t"},
        {"FILLED", "OPEN_POSITION", "ENTRY", "term-1", payload, R"({"positionTicket":0})", "t"},
        {"FILLED", "OPEN_POSITION", "MANAGE", "term-1", payload, R"({"positionTicket":106})", "t"},
        {"FILLED", "CLOSE_POSITION", "ENTRY", "term-2", payload, R"({"positionTicket":107})", "t"},
        {"FILLED", "OPEN_POSITION", "ENTRY", "term-2", R"({"payload":{"volume":2}})", R"({"positionTicket":108})", "t8"},
    };
    {
        auto db = lease();
        exec_sql(*db, R"sql(
INSERT INTO terminal_instances (id, destination_type, display_name)
VALUES ('term-1', 'MT5_LOCAL', 'MT5'), ('term-2', 'MT5_LOCAL', 'MT5');
INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, created_at, updated_at)
VALUES ('dest-a', 'MT5_LOCAL', 'term-1', 't', 't');
)sql");
        int i = 0;
        for (const auto& e : entries) {
            ++i;
            auto m = fmt::format("m{}", i);
            auto c = fmt::format("cmd-{}", i);
            ASSERT_OK(support::sqlite::execute(*db,
                "INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, "
                "received_at, processed_at, expires_at, source_type) "
                "VALUES (?, 'discord:default', 'chan', ?, 'BUY XAUUSD', 'PARSED', 't1', ?, 't1', 't9', 'DISCORD')",
                m, std::to_string(40 + i), fmt::format("received-{}", i)));
            ASSERT_OK(support::sqlite::execute(*db,
                "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
                "received_at) VALUES (?, 2, 'acc', ?, ?, ?, ?, 't1')",
                c, e.terminal, e.action, e.status, e.payload));
            ASSERT_OK(support::sqlite::execute(*db,
                "INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, "
                "routing_status, routed_command_id, routed_at, intent) "
                "VALUES (?, ?, 2, 'XAUUSD', 'BUY', 't1', 'QUEUED', ?, ?, ?)",
                fmt::format("s{}", i), m, c, e.routed_at, e.intent));
            ASSERT_OK(support::sqlite::execute(*db,
                "INSERT INTO execution_results (command_id, terminal_id, result_json, received_at) VALUES (?, ?, ?, 't2')", c,
                e.terminal, e.result));
        }
    }
    // Every column but the time of writing, with its type.
    auto rows = [this] {
        auto db = lease();
        auto trades = query_text(*db, R"sql(
SELECT group_concat(row, char(10)) FROM (
  SELECT quote(signal_id) || ' ' || quote(destination_id) || ' ' || quote(account_id) || ' ' || quote(source_type) || ' ' ||
         quote(channel_id) || ' ' || quote(source_message_id) || ' ' || quote(source_external_message_id) || ' ' ||
         quote(command_id) || ' ' || quote(provider_symbol) || ' ' || quote(broker_symbol) || ' ' || quote(side) || ' ' ||
         quote(volume) || ' ' || quote(position_ticket) || ' ' || quote(order_ticket) || ' ' || quote(state) || ' ' ||
         quote(opened_at) || ' ' || quote(close_on_fill_signal_id) || ' ' || quote(close_on_fill_fraction) AS row
  FROM signal_trades WHERE command_id <> 'kept' ORDER BY signal_id, destination_id)
)sql");
        auto links = query_text(*db, R"sql(
SELECT group_concat(row, char(10)) FROM (
  SELECT quote(command_id) || ' ' || quote(trade_signal_id) || ' ' || quote(destination_id) || ' ' || quote(manage_signal_id)
         || ' ' || quote(intent) AS row
  FROM signal_trade_commands WHERE command_id <> 'kept' ORDER BY command_id)
)sql");
        return trades.value_or("") + "\n--\n" + links.value_or("");
    };

    auto indexes = ledger_indexes();
    reopen();
    auto rebuilt = rows();
    EXPECT_EQ(ledger_indexes(), indexes);
    EXPECT_EQ(query_text(*lease(), "SELECT group_concat(signal_id || '>' || destination_id, ' ') "
                                   "FROM (SELECT * FROM signal_trades ORDER BY signal_id)"),
        "s1>dest-a s2>term-2 s8>term-2");

    // The same repair with a row already in each table, which keeps their indexes in place.
    exec_sql(*lease(), R"sql(
DELETE FROM signal_trade_commands;
DELETE FROM signal_trades;
INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, source_external_message_id,
                           command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at)
VALUES ('s4', 'term-1', 'discord:default', 'chan', 'm4', '44', 'kept', 'XAUUSD', 'XAUUSD', 'BUY', 0.1, 'CLOSED', 'a', 'b');
INSERT INTO signal_trade_commands (command_id, trade_signal_id, manage_signal_id, intent, created_at, destination_id)
VALUES ('kept', 's4', NULL, 'OPEN', 'c', 'term-1');
)sql");
    reopen();
    EXPECT_EQ(rows(), rebuilt);
    EXPECT_EQ(ledger_indexes(), indexes);
}

// The ledger is rebuilt in ranges of signals by rowid, while its rows are keyed by signal id: the
// signals on both sides of each range's edge, with ids running against their rowids, each get
// their row and their link. The rows are written in the signals' order, which decides between
// trades opened at the same time (the channel's newest trade is the first written of them).
TEST_F(Backfill, SignalsAtTheEdgesOfTheRangesEachGetTheirRowInTheSignalsOrder)
{
    struct Case {
        std::string_view name;
        std::vector<std::int64_t> rowids;
    };
    const Case cases[] = {
        {"the last signal ends a range", {1, 99'999, 100'000, 100'001, 199'999, 200'000, 200'001, 300'000}},
        {"the last signal is alone in its range", {100'000, 100'001, 200'000, 300'001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto db = lease();
            exec_sql(*db, "DELETE FROM signal_trade_commands; DELETE FROM signal_trades; DELETE FROM execution_results; "
                          "DELETE FROM normalized_signals; DELETE FROM commands; DELETE FROM source_messages; "
                          "DELETE FROM terminal_instances; "
                          "INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT5_LOCAL', 'MT5')");
            // Signal ids fall as the rowids rise; command and message ids follow neither.
            const auto count = std::ssize(c.rowids);
            for (std::int64_t i = 0; i < count; ++i)
                insert_entry_at(*db, c.rowids[std::size_t(i)], fmt::format("s{}", 9 - i), fmt::format("m{}", (i * 5 + 1) % count),
                    fmt::format("cmd-{}", (i * 3 + 2) % count));
        }
        reopen();
        // Every signal's row, in the order of the signals' rowids, and its link.
        auto db = lease();
        EXPECT_EQ(query_text(*db, ledger_rows_sql), query_text(*db, expected_rows_sql));
        EXPECT_EQ(query_text(*db, "SELECT group_concat(l.trade_signal_id || '>' || l.command_id, ' ') FROM ("
                                  "SELECT * FROM signal_trades ORDER BY rowid) t "
                                  "JOIN signal_trade_commands l ON l.command_id = t.command_id AND l.trade_signal_id = t.signal_id"),
            query_text(*db, "SELECT group_concat(signal_id || '>' || routed_command_id, ' ') "
                            "FROM (SELECT * FROM normalized_signals ORDER BY rowid)"));
    }
}

// The repairs run with foreign keys unchecked, on a connection of their own: the pool's connections
// check them.
TEST_F(Backfill, ForeignKeysAreCheckedAgainAfterTheRepairs)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    forget_repairs();
    auto pool = database::connect(path());
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    ASSERT_OK(pool->repaired());
    ASSERT_OK_AND_ASSIGN(auto db, pool->acquire());
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM signal_trades"), 1);
    auto orphan = support::sqlite::execute(*db, R"sql(
INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, source_external_message_id,
                           command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at)
VALUES ('no-such-signal', 'term-1', 'discord:default', 'chan', 'm1', '42', 'cmd-9', 'XAUUSD', 'XAUUSD', 'BUY', 0.1, 'OPEN', 'a', 'b')
)sql");
    ASSERT_FALSE(orphan.has_value());
    EXPECT_THAT(orphan.error().text(), ::testing::HasSubstr("FOREIGN KEY constraint failed"));
}

// Without a write-ahead log nothing else can read beside the rebuild's write transaction: its own
// connection reads each range before writing it.
TEST_F(Backfill, ALedgerRebuildWithoutAWriteAheadLogReadsOnItsOwnConnection)
{
    {
        auto db = lease();
        exec_sql(*db, "INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT5_LOCAL', 'MT5')");
        insert_entry_at(*db, 1, "s3", "m1", "cmd-2");
        insert_entry_at(*db, 100'000, "s2", "m2", "cmd-1");
        insert_entry_at(*db, 100'001, "s1", "m3", "cmd-3");
    }
    pool().close();
    ASSERT_OK_AND_ASSIGN(auto db, database::open_connection(path()));
    exec_sql(db, "PRAGMA journal_mode = DELETE");
    ASSERT_EQ(query_text(db, "PRAGMA journal_mode"), "delete");
    ASSERT_OK(database::backfill_signal_trades(db));
    EXPECT_EQ(query_text(db, ledger_rows_sql), query_text(db, expected_rows_sql));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM signal_trades"), 3);
}

// A unique index decides which rows a repair keeps, so it stays while the others are set aside:
// of two entries it holds apart, the second is skipped and the open goes on.
TEST_F(Backfill, AUniqueIndexOfTheLedgerKeepsDeciding)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    exec_sql(*lease(), R"sql(
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at, source_type)
VALUES ('m2', 'discord:default', 'chan', '43', 'SELL XAUUSD', 'PARSED', 't1', 't1', 't1', 't9', 'DISCORD');
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
VALUES ('cmd-2', 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED', '{}', 't1');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, routing_status,
                                routed_command_id, routed_at)
VALUES ('s2', 'm2', 2, 'XAUUSD', 'SELL', 't1', 'QUEUED', 'cmd-2', 't1');
INSERT INTO execution_results (command_id, terminal_id, result_json, received_at)
VALUES ('cmd-2', 'term-1', '{"positionTicket":555}', 't2');
CREATE UNIQUE INDEX one_trade_per_channel ON signal_trades (account_id, channel_id);
)sql");
    reopen();
    EXPECT_EQ(repairs_record(), "1");
    EXPECT_EQ(query_text(*lease(), "SELECT group_concat(signal_id) FROM signal_trades"), "s1");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'one_trade_per_channel'"), 1);
}

// The repair runs on after the open has answered, its write transaction begun before: the agent's
// writers, and its readers that decide on trades (routing, the bridge's reports, the start-up resync,
// each in a write transaction), wait for its commit however far it runs past their busy timeout, and
// see the repaired ledger. A plain read goes on beside it, as the window's views do, and sees the
// ledger as it was.
class LedgerRepairUnderWay : public Backfill {
protected:
    // Short beside the repair, which the waits must outlast several times over, yet long enough for
    // two writers it held to take their turns after its commit on a loaded machine.
    static constexpr auto busy_timeout = std::chrono::milliseconds(150);

    // Each ledger row the repair writes takes about `steps` steps of SQLite's machine longer.
    void slow_repair(std::int64_t steps)
    {
        exec_sql(*lease(), fmt::format("CREATE TRIGGER slow_repair AFTER INSERT ON signal_trades BEGIN SELECT count(*) FROM "
                                       "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                       "SELECT i FROM n); END",
            steps));
    }

    database::Pool open_during_repair()
    {
        forget_repairs();
        auto pool = database::connect(path(), {.busy_timeout = busy_timeout});
        EXPECT_TRUE(pool.has_value()) << pool.error().text();
        return std::move(*pool);
    }

    static std::string save_setting(database::Pool& pool, std::string_view key)
    {
        auto lease = pool.acquire();
        if (!lease)
            return lease.error().text();
        auto saved = support::sqlite::execute(**lease, "INSERT INTO agent_settings (key, value_json, updated_at) VALUES (?, '1', 't')", key);
        return saved ? "saved" : database::Error::from(saved.error()).text();
    }
};

TEST_F(LedgerRepairUnderWay, WritersAndTheReadersThatDecideWaitForItsCommitAndSeeTheRepairedLedger)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    slow_repair(10'000'000);
    auto pool = open_during_repair();

    // As the window's views read: no wait, the ledger as it was.
    EXPECT_EQ(query_int(*pool.acquire().value(), "SELECT COUNT(*) FROM signal_trades"), 0);

    auto started = std::chrono::steady_clock::now();
    std::string seen;
    std::thread router([&] {
        auto db = pool.acquire();
        ASSERT_TRUE(db.has_value());
        ASSERT_OK_AND_ASSIGN(auto transaction, support::sqlite::Transaction::begin(**db));
        seen = query_text(**db, "SELECT group_concat(l.command_id || ':' || t.position_ticket) FROM signal_trades t "
                                "JOIN signal_trade_commands l ON l.command_id = t.command_id")
                   .value_or("none");
        ASSERT_OK(support::sqlite::execute(**db, "INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('routed', '1', 't')"));
        ASSERT_OK(transaction.commit());
    });
    EXPECT_EQ(save_setting(pool, "written"), "saved");
    router.join();
    auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(seen, "cmd-1:12345");
    EXPECT_GT(waited, 3 * busy_timeout) << "the repair ended before the waits could outlast their timeout";
    ASSERT_OK(pool.repaired());
    EXPECT_EQ(repairs_record(), "1");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM agent_settings WHERE key IN ('routed', 'written')"), 2);
}

// A failed repair leaves the ledger as it was: nothing may be written on it, neither by the writers
// it held nor later, and the next start repeats the repair.
TEST_F(LedgerRepairUnderWay, AFailedRepairRefusesTheWritersItHeldAndEveryLaterOne)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    slow_repair(5'000'000);
    exec_sql(*lease(), "CREATE TRIGGER stop_links BEFORE INSERT ON signal_trade_commands "
                       "BEGIN SELECT RAISE(ABORT, 'the disk gave up'); END");
    {
        auto pool = open_during_repair();
        EXPECT_EQ(save_setting(pool, "held"), database::refused_commit_text);
        auto repaired = pool.repaired();
        ASSERT_FALSE(repaired.has_value());
        EXPECT_THAT(repaired.error().text(), ::testing::HasSubstr("the disk gave up"));
        EXPECT_EQ(save_setting(pool, "later"), database::refused_commit_text);
        pool.close();
    }
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM agent_settings WHERE key IN ('held', 'later')"), 0);
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trades"), 0);
    EXPECT_EQ(repairs_record(), std::nullopt);

    exec_sql(*lease(), "DROP TRIGGER stop_links; DROP TRIGGER slow_repair");
    open_again();
    EXPECT_EQ(repairs_record(), "1");
    EXPECT_EQ(query_text(*lease(), "SELECT command_id || trade_signal_id || intent FROM signal_trade_commands"), "cmd-1s1OPEN");
}

// A quit during the repair does not wait for it: the close stops it, refuses the writer it held, and
// the next start repairs the ledger whole.
TEST_F(LedgerRepairUnderWay, ACloseStopsItAndTheNextOpenRepairsTheLedger)
{
    insert_filled_entry(R"({"positionTicket":12345})");
    // Far longer than any test may run.
    slow_repair(std::int64_t {1} << 40);
    {
        auto pool = open_during_repair();
        std::string held;
        std::thread writer([&] { held = save_setting(pool, "held"); });
        // Its connection taken, the writer goes on to wait for the lock.
        while (pool.idle() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pool.close();
        writer.join();
        EXPECT_EQ(held, database::refused_commit_text);
        auto repaired = pool.repaired();
        ASSERT_FALSE(repaired.has_value());
        EXPECT_THAT(repaired.error().text(), ::testing::HasSubstr("stopped"));
    }
    EXPECT_EQ(repairs_record(), std::nullopt);
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM signal_trades"), 0);

    exec_sql(*lease(), "DROP TRIGGER slow_repair");
    open_again();
    EXPECT_EQ(repairs_record(), "1");
    EXPECT_EQ(query_text(*lease(), "SELECT signal_id || position_ticket FROM signal_trades"), "s112345");
}

}
}
