// Databases written by earlier versions, built with only the first scripts and holding the rows that
// later migrations rename, re-key or move, opened by this build.

#include "database.hpp"
#include "support/database_fixture.hpp"

namespace tessarine::testing {
namespace {

// Each test runs in two steps on one file: at_version() creates it with an old schema and the test
// fills it, then upgraded() opens it through the pool and the test compares the migrated rows with
// expected text. The first connection lives in an inner block, so it is gone before the pool opens
// the file. The row scripts therefore use the table and column names of their own version, while
// the checks after upgraded() use today's names. Most checks join a table's rows into one string,
// so a lost, extra or changed row shows up in a single comparison.
class OlderDatabase : public ::testing::Test {
protected:
    std::string path() const { return (m_dir / "agent.db").string(); }

    // Throws instead of using ASSERT_*, because GoogleTest's fatal assertions return without a
    // value and so compile only in void functions. The thrown text ends the test before it can
    // work on a database that was not opened.
    database::Connection at_version(std::int64_t version)
    {
        auto db = open_at_version(path(), version);
        if (!db)
            throw std::runtime_error(db.error().text());
        // The result object is the local here, not the connection inside it, so a plain return of
        // *db would ask for a copy. The explicit move hands the connection itself to the caller.
        return std::move(*db);
    }

    // Opens the file as the agent does and answers a connection of the migrated database.
    database::Lease upgraded()
    {
        auto pool = database::connect(path());
        if (!pool)
            throw std::runtime_error(pool.error().text());
        // The pool moves into the fixture because the lease returned below comes from it; a pool
        // left in the local variable would be destroyed when this function returns, before the
        // test runs its first query.
        m_pool.emplace(std::move(*pool));
        // A failed repair is raised before a connection is acquired, so no test goes on to compare
        // rows in a database whose repair reported an error.
        if (auto repaired = m_pool->repaired(); !repaired)
            throw std::runtime_error(repaired.error().text());
        auto lease = m_pool->acquire();
        if (!lease)
            throw std::runtime_error(lease.error().text());
        // The number is the newest migration, whichever version the test started from, so adding a
        // migration means raising it here. EXPECT rather than ASSERT lets the test carry on and
        // show which rows differ as well.
        EXPECT_EQ(query_int(**lease, "SELECT MAX(version) FROM schema_migrations"), 27);
        EXPECT_EQ(query_int(**lease, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
        return std::move(*lease);
    }

private:
    // Declared before the pool so that it is destroyed after it: members go in reverse order, and
    // the database file's directory must outlast the pool that uses the file.
    TempDir m_dir;
    std::optional<database::Pool> m_pool;
};

// The two accounts cover both forms of id: 'default' has no prefix and must become
// 'telegram:default', while 'discord:main' already has one and must stay as it is. Each has a
// channel and a message, so the new key has to reach the child tables too.
constexpr std::string_view version_8_rows = R"sql(
INSERT INTO telegram_accounts (id, tdlib_directory, phone_masked, authorization_status, created_at, updated_at)
VALUES ('default', '/data/telegram', '+44 ***12', 'READY', 't0', 't0'),
       ('discord:main', '/data/discord', NULL, 'READY', 't0', 't0');
INSERT INTO telegram_monitored_channels (account_id, channel_id, title, channel_type, selected_at)
VALUES ('default', '-100', 'Gold calls', 'channel', 't1'),
       ('discord:main', '555', 'signals', 'text', 't1');
INSERT INTO telegram_signal_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at,
                                      received_at, processed_at, expires_at)
VALUES ('m1', 'default', '-100', '42', 'BUY XAUUSD SL 2300', 'PARSED', 't2', 't2', 't2', 't9'),
       ('m2', 'discord:main', '555', '43', 'hello', 'IGNORED', 't2', 't2', 't2', 't9');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, stop_loss, created_at)
VALUES ('s1', 'm1', 2, 'XAUUSD', 'BUY', 2300, 't2');
)sql";

TEST_F(OlderDatabase, FromVersion8AccountsGainTheirSourcePrefixEverywhere)
{
    {
        // The block ends this connection's life before upgraded() opens the same path; without it
        // the old connection would still be open while the migrations run.
        auto db = at_version(8);
        exec_sql(db, version_8_rows);
    }
    auto db = upgraded();
    // In SQL a NULL operand makes the whole || expression NULL, and group_concat skips NULLs.
    // Without ifnull the discord:main row, which has no hint, would vanish from the text instead
    // of showing '-'. The ordered subquery keeps the rows in a steady sequence.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(id || ':' || session_directory || ':' || ifnull(account_hint, '-') || ':' "
                              "|| source_type, ' ') FROM (SELECT * FROM source_accounts ORDER BY id)"),
        "discord:main:/data/discord:-:TELEGRAM telegram:default:/data/telegram:+44 ***12:TELEGRAM");
    // The two manage flags are printed without a separator, so 00 means that both are 0. The old
    // rows had neither flag nor a parent title, and a carried-over channel must not come out with
    // management switched on.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(account_id || '/' || channel_id || '/' || manage_enabled || manage_fallback_recent "
                              "|| '/' || source_type || '/' || ifnull(parent_title, '-'), ' ') "
                              "FROM (SELECT * FROM source_monitored_channels ORDER BY account_id)"),
        "discord:main/555/00/TELEGRAM/- telegram:default/-100/00/TELEGRAM/-");
    EXPECT_EQ(query_text(*db, "SELECT group_concat(id || '=' || account_id, ' ') FROM (SELECT * FROM source_messages ORDER BY id)"),
        "m1=telegram:default m2=discord:main");
    // The version 8 row gave none of these four values, so this pins what an old signal gets: it
    // is an entry at market, left for review and not queued for routing.
    EXPECT_EQ(query_text(*db, "SELECT routing_status || ' ' || intent || ' ' || order_type || ' ' || ifnull(manage_json, '-') "
                              "FROM normalized_signals WHERE signal_id = 's1'"),
        "REVIEW_ONLY ENTRY MARKET -");

    // The channels still belong to their accounts: deleting an account takes its channels along,
    // and deleting a message takes its signal along.
    exec_sql(*db, "DELETE FROM source_accounts WHERE id = 'telegram:default'");
    // SQLite acts on a cascade only where the connection has foreign keys enabled, so this depends
    // on the leased connection's setting as well as on the migrated table's reference.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM source_monitored_channels WHERE account_id = 'telegram:default'"), 0);
    exec_sql(*db, "DELETE FROM source_messages WHERE id = 'm1'");
    // s1 was the only signal inserted, so the count needs no filter.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM normalized_signals"), 0);
}

// The routing settings are changed with UPDATE, which relies on the row already being there at
// version 12; on an empty table it would silently do nothing. Of the three trade commands, cmd-1
// and cmd-2 have a row in commands and cmd-gone has none.
constexpr std::string_view version_12_rows = R"sql(
INSERT INTO devices (id, public_key, created_at) VALUES ('0123456789abcdef', 'key', 't0');
INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT5_LOCAL', 'Main MT5');
INSERT INTO mt5_installations (installation_id, executable_path, data_path, display_name, created_at, updated_at)
VALUES ('inst-1', '/mt5/terminal64.exe', '/mt5/data', 'MetaTrader 5', 't0', 't0');
INSERT INTO mt5_provisioning_credentials (id, installation_id, device_id, credential_hash, expires_at, created_at)
VALUES ('cred-1', 'inst-1', '0123456789abcdef', 'hash', 't5', 't0');
UPDATE local_routing_settings SET enabled = 1, terminal_id = 'term-1', enabled_at = '2026-03-01T09:30:00+00:00';
INSERT INTO telegram_accounts (id, tdlib_directory, authorization_status, created_at, updated_at)
VALUES ('default', '/data/telegram', 'READY', 't0', 't0');
INSERT INTO telegram_signal_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at,
                                      received_at, processed_at, expires_at)
VALUES ('m1', 'default', '-100', '42', 'BUY XAUUSD', 'PARSED', 't2', 't2', 't2', 't9');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, routing_status,
                                routed_command_id)
VALUES ('s1', 'm1', 2, 'XAUUSD', 'BUY', 't2', 'QUEUED', 'cmd-1');
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
VALUES ('cmd-1', 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED', '{}', 't2'),
       ('cmd-2', 2, 'acc', 'term-1', 'PARTIAL_CLOSE', 'QUEUED_FOR_EA', '{}', 't3');
INSERT INTO signal_trades (signal_id, account_id, channel_id, source_message_id, telegram_message_id, command_id,
                           provider_symbol, broker_symbol, side, volume, position_ticket, state, opened_at, updated_at)
VALUES ('s1', 'default', '-100', 'm1', '42', 'cmd-1', 'XAUUSD', 'XAUUSD.a', 'BUY', 0.1, 12345, 'OPEN', 't2', 't3');
INSERT INTO signal_trade_commands (command_id, trade_signal_id, manage_signal_id, intent, created_at)
VALUES ('cmd-1', 's1', NULL, 'OPEN', 't2'), ('cmd-2', 's1', 's2', 'PARTIAL_CLOSE', 't3'), ('cmd-gone', 's1', 's3', 'CLOSE', 't4');
)sql";

// Covers one configured terminal and everything hanging from it: the installation with its
// credential, the destination made from the routing settings, and the trade and commands that must
// now name that destination.
TEST_F(OlderDatabase, FromVersion12InstallationsAndTheConfiguredTerminalCarryOver)
{
    {
        auto db = at_version(12);
        exec_sql(db, version_12_rows);
    }
    auto db = upgraded();
    // Installations are MetaTrader 5 ones and their credentials still point at them.
    EXPECT_EQ(query_text(*db, "SELECT i.installation_id || ' ' || i.platform || ' ' || c.id FROM terminal_installations i "
                              "JOIN terminal_provisioning_credentials c ON c.installation_id = i.installation_id"),
        "inst-1 MT5_LOCAL cred-1");
    // Renaming a table in SQLite leaves its indexes under their old names, so the index is checked
    // by itself: present under the new name here, absent under the old one below.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_terminal_provisioning_installation'"), 1);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_mt5_provisioning_installation'"), 0);
    // Credentials go before the installations they point at, so the second delete meets no row
    // that still refers to an installation.
    exec_sql(*db, "DELETE FROM terminal_provisioning_credentials");
    exec_sql(*db, "DELETE FROM terminal_installations");

    // The configured terminal became the one destination, switched on at the same moment.
    EXPECT_EQ(query_text(*db, "SELECT destination_id || '|' || destination_type || '|' || terminal_id || '|' || "
                              "ifnull(broker_account_id, '-') || '|' || label || '|' || enabled || '|' || volume_multiplier "
                              "|| '|' || ifnull(fixed_volume, '-') || '|' || enabled_at FROM routing_destinations"),
        "term-1|MT5_LOCAL|term-1|-|Main MT5|1|1.0|-|2026-03-01T09:30:00+00:00");
    // Creating the destination must not clear the setting it was made from.
    EXPECT_EQ(query_text(*db, "SELECT terminal_id FROM local_routing_settings"), "term-1");

    // One row shows several changes together: the account is re-keyed from 'default', message 42
    // sits under the renamed column, and the destination is the configured terminal, while broker
    // symbol, ticket and state are untouched.
    EXPECT_EQ(query_text(*db, "SELECT signal_id || '|' || destination_id || '|' || account_id || '|' || "
                              "source_external_message_id || '|' || broker_symbol || '|' || position_ticket || '|' || state "
                              "|| '|' || source_type FROM signal_trades"),
        "s1|term-1|telegram:default|42|XAUUSD.a|12345|OPEN|TELEGRAM");
    // The destination follows the command and not the trade. All three rows belong to s1, which is
    // on term-1, yet cmd-gone stays NULL because no command row tells which terminal it went to.
    // The row itself is still kept.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(command_id || '=' || ifnull(destination_id, 'NULL'), ' ') "
                              "FROM (SELECT * FROM signal_trade_commands ORDER BY command_id)"),
        "cmd-1=term-1 cmd-2=term-1 cmd-gone=NULL");
}

// Shared by two tests, so it leaves the configured terminal unset and each test decides that. The
// trades sit on different terminals, and one lineage row names a signal that has no trade. No
// trade commands are inserted, so those found later come from the migration.
constexpr std::string_view version_14_rows = R"sql(
INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT4_LOCAL', 'Broker MT4'),
                                                                           ('term-2', 'MT5_LOCAL', 'Other MT5');
INSERT INTO telegram_signal_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at,
                                      received_at, processed_at, expires_at)
VALUES ('m1', 'default', '-100', '42', 'BUY', 'PARSED', 't2', 't2', 't2', 't9'),
       ('m2', 'default', '-100', '43', 'SELL', 'PARSED', 't2', 't2', 't2', 't9');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at)
VALUES ('s1', 'm1', 2, 'XAUUSD', 'BUY', 't2'), ('s2', 'm2', 2, 'EURUSD', 'SELL', 't2');
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
VALUES ('cmd-1', 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED', '{}', 't2'),
       ('cmd-2', 2, 'acc', 'term-2', 'OPEN_POSITION', 'FILLED', '{}', 't2');
INSERT INTO signal_trades (signal_id, account_id, channel_id, source_message_id, telegram_message_id, command_id,
                           provider_symbol, broker_symbol, side, volume, position_ticket, state, opened_at, updated_at)
VALUES ('s1', 'default', '-100', 'm1', '42', 'cmd-1', 'XAUUSD', 'XAUUSD', 'BUY', 0.05, 1001, 'OPEN', 't2', 't3'),
       ('s2', 'default', '-100', 'm2', '43', 'cmd-2', 'EURUSD', 'EURUSD', 'SELL', 0.1, 2001, 'OPEN', 't2', 't3');
INSERT INTO ticket_lineage (trade_signal_id, ticket, superseded_by, command_id, created_at)
VALUES ('s1', 1000, 1001, 'cmd-9', 't3'), ('s-missing', 7, 8, 'cmd-8', 't3');
)sql";

TEST_F(OlderDatabase, FromVersion14EveryLedgerAndLineageRowIsKeptUnderItsDestination)
{
    {
        auto db = at_version(14);
        exec_sql(db, version_14_rows);
        // Only the terminal is set; the enabled flag and its time are left alone. That is why the
        // destination below is expected switched off, as 'term-1 0 -'.
        exec_sql(db, "UPDATE local_routing_settings SET terminal_id = 'term-1'");
    }
    auto db = upgraded();
    EXPECT_EQ(query_text(*db, "SELECT destination_id || ' ' || enabled || ' ' || ifnull(enabled_at, '-') FROM routing_destinations"),
        "term-1 0 -");
    // The trade whose terminal is no destination falls to the only destination there was.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(signal_id || '=' || destination_id, ' ') FROM "
                              "(SELECT * FROM signal_trades ORDER BY signal_id)"),
        "s1=term-1 s2=term-1");
    // Lineage takes its destination from the trade of the same signal. s-missing has no trade, so
    // it becomes UNASSIGNED even though a single destination exists. It sorts first because '-'
    // comes before '1'.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(trade_signal_id || '/' || destination_id || '/' || ticket || '>' || "
                              "superseded_by, ' ') FROM (SELECT * FROM ticket_lineage ORDER BY trade_signal_id)"),
        "s-missing/UNASSIGNED/7>8 s1/term-1/1000>1001");
    // SQLite keeps the statement's text, so this compares wording as well as meaning: a different
    // column order, or just different spacing in the script, fails it.
    EXPECT_EQ(query_text(*db, "SELECT sql FROM sqlite_master WHERE name = 'idx_ticket_lineage_ticket'"),
        "CREATE INDEX idx_ticket_lineage_ticket ON ticket_lineage (destination_id, ticket)");
    // The back-fill linked each carried-over trade to its opening command.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(command_id || '=' || trade_signal_id || '/' || destination_id || '/' || intent, ' ') "
                              "FROM (SELECT * FROM signal_trade_commands ORDER BY command_id)"),
        "cmd-1=s1/term-1/OPEN cmd-2=s2/term-1/OPEN");
}

// Same rows as the test above but with no terminal configured, so there is no destination to fall
// back on and nothing may be dropped for lack of one.
TEST_F(OlderDatabase, FromVersion14WithoutAConfiguredTerminalTradesAreUnassigned)
{
    {
        auto db = at_version(14);
        exec_sql(db, version_14_rows);
    }
    auto db = upgraded();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM routing_destinations"), 0);
    // UNASSIGNED names no row in routing_destinations, yet upgraded() has already expected a clean
    // foreign key check, so the column cannot be a foreign key to that table. Both values are
    // equal, so the query needs no ordering.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(destination_id, ' ') FROM signal_trades"), "UNASSIGNED UNASSIGNED");
    EXPECT_EQ(query_text(*db, "SELECT group_concat(destination_id, ' ') FROM ticket_lineage"), "UNASSIGNED UNASSIGNED");
}

// A management signal names one instrument and an entry no expiry of its own: a database made
// before the columns for either came, and one that filled them, both keep every signal and every
// other value, and end with the same columns.
constexpr std::string_view signal_columns = "signal_id,source_message_id,parser_version,symbol,side,entry_price,stop_loss,"
                                            "take_profit,created_at,routing_status,routing_reason,routed_command_id,routed_at,"
                                            "intent,order_type,manage_json";

// Put in front of the signals in two tests, because each signal refers to m1 or m2. It already
// uses source_messages, so it fits only versions after that rename, such as 16 and 26.
constexpr std::string_view two_signal_messages = R"sql(
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at)
VALUES ('m1', 'telegram:default', '-100', '42', 'BUY LIMIT GOLD @ 2340 SL 2330 TP 2360', 'PARSED', 't2', 't2', 't2', 't9'),
       ('m2', 'telegram:default', '-100', '43', 'Close GBPJPY and USDJPY', 'PARSED', 't3', 't3', 't3', 't9');
)sql";

TEST_F(OlderDatabase, FromVersion16SignalsKeepTheirValues)
{
    {
        auto db = at_version(16);
        // The string_view is turned into a std::string first so that + can join the signals to it.
        exec_sql(db, std::string(two_signal_messages) + R"sql(
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, intent, symbol, side, order_type, entry_price,
                                stop_loss, take_profit, created_at)
VALUES ('s1', 'm1', 2, 'ENTRY', 'GOLD', 'BUY', 'BUY_LIMIT', 2340, 2330, 2360, 't2');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, intent, symbol, side, order_type, manage_json,
                                created_at)
VALUES ('s2', 'm2', 2, 'MANAGE', 'GBPJPY', '', 'MARKET', '[{"type":"CLOSE","portion":{"type":"FULL"}}]', 't3');
)sql");
    }
    auto db = upgraded();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('normalized_signals')"), signal_columns);
    // Prices are written as 2340 and read back as 2340.0 because the column stores them as
    // floating point. The raw string spares the quotes in the JSON from escaping.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(signal_id || ' ' || intent || ' ' || symbol || ' ' || order_type || ' ' || "
                              "ifnull(entry_price, '-') || ' ' || ifnull(manage_json, '-'), ' | ') FROM normalized_signals"),
        R"(s1 ENTRY GOLD BUY_LIMIT 2340.0 - | s2 MANAGE GBPJPY MARKET - [{"type":"CLOSE","portion":{"type":"FULL"}}])");
}

TEST_F(OlderDatabase, FromVersion26TheInstrumentListAndTheOrderExpiryGo)
{
    {
        auto db = at_version(26);
        // Here both short-lived columns hold data, an expiry on s1 and USDJPY as a further symbol
        // on s2, so dropping them is tested on filled rows and not just on empty ones.
        exec_sql(db, std::string(two_signal_messages) + R"sql(
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, intent, symbol, side, order_type, entry_price,
                                stop_loss, take_profit, order_expires_at, created_at, routing_status)
VALUES ('s1', 'm1', 2, 'ENTRY', 'GOLD', 'BUY', 'BUY_LIMIT', 2340, 2330, 2360, '2026-03-01T11:30:00+00:00', 't2', 'QUEUED');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, intent, symbol, side, order_type, manage_json,
                                further_symbols, created_at)
VALUES ('s2', 'm2', 2, 'MANAGE', 'GBPJPY', '', 'MARKET', '[{"type":"CLOSE","portion":{"type":"FULL"}}]', 'USDJPY', 't3');
)sql");
    }
    auto db = upgraded();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('normalized_signals')"), signal_columns);
    // QUEUED was set on s1 and must survive, which a rebuild that fell back to defaults would
    // lose. s2 was given no status and shows REVIEW_ONLY; it keeps GBPJPY, its own symbol.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(signal_id || ' ' || symbol || ' ' || routing_status || ' ' || "
                              "ifnull(take_profit, '-'), ' | ') FROM normalized_signals"),
        "s1 GOLD QUEUED 2360.0 | s2 GBPJPY REVIEW_ONLY -");
}

// The terminal's account at the upgrade need not be the one that holds the trades from before, so
// none is made up for them: they go by their destination, as they did.
TEST_F(OlderDatabase, FromVersion25TradesFromBeforeAreOnNoKnownAccount)
{
    {
        auto db = at_version(25);
        // term-1 has a login and broker that a migration could wrongly copy, and term-2 has
        // neither. The trades cover open, closed and still requested without a ticket, and s1 is
        // traded on both destinations, so signal and destination together identify a trade.
        exec_sql(db, R"sql(
INSERT INTO terminal_instances (id, destination_type, display_name, account_login, broker)
VALUES ('term-1', 'MT5_LOCAL', 'One', '5001', 'Demo Broker'), ('term-2', 'MT5_LOCAL', 'Two', NULL, NULL);
INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, created_at, updated_at)
VALUES ('dest-1', 'MT5_LOCAL', 'term-1', 't0', 't0'), ('dest-2', 'MT5_LOCAL', 'term-2', 't0', 't0');
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at)
VALUES ('m1', 'telegram:default', '-100', '41', 'BUY GOLD', 'PARSED', 't2', 't2', 't2', 't9'),
       ('m2', 'telegram:default', '-100', '42', 'BUY GOLD', 'PARSED', 't2', 't2', 't2', 't9'),
       ('m3', 'telegram:default', '-100', '43', 'BUY GOLD', 'PARSED', 't2', 't2', 't2', 't9');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at)
VALUES ('s1', 'm1', 2, 'GOLD', 'BUY', 't2'), ('s2', 'm2', 2, 'GOLD', 'BUY', 't2'), ('s3', 'm3', 2, 'GOLD', 'BUY', 't2');
INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, source_external_message_id,
                           command_id, provider_symbol, broker_symbol, side, volume, position_ticket, state, opened_at, updated_at)
VALUES ('s1', 'dest-1', 'telegram:default', '-100', 'm1', '41', 'c1', 'GOLD', 'GOLD', 'BUY', 0.1, 11, 'OPEN', 't2', 't2'),
       ('s2', 'dest-1', 'telegram:default', '-100', 'm2', '42', 'c2', 'GOLD', 'GOLD', 'BUY', 0.1, 12, 'CLOSED', 't2', 't2'),
       ('s3', 'dest-1', 'telegram:default', '-100', 'm3', '43', 'c3', 'GOLD', 'GOLD', 'BUY', 0.1, NULL, 'REQUESTED', 't2', 't2'),
       ('s1', 'dest-2', 'telegram:default', '-100', 'm1', '41', 'c4', 'GOLD', 'GOLD', 'BUY', 0.1, 13, 'OPEN', 't2', 't2');
)sql");
    }
    auto db = upgraded();
    // Had the terminal's account been copied, s1/dest-1 would read 5001/Demo Broker. Ordering by
    // signal alone would leave the sequence of the two s1 rows open, hence the second sort key.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(row, ' ') FROM (SELECT signal_id || '/' || destination_id || '=' "
                              "|| ifnull(account_login, '-') || '/' || ifnull(account_broker, '-') AS row "
                              "FROM signal_trades ORDER BY signal_id, destination_id)"),
        "s1/dest-1=-/- s1/dest-2=-/- s2/dest-1=-/- s3/dest-1=-/-");
}

}
}
