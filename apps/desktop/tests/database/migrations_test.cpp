/*
 * Checks how a SQLite database gets its schema and what happens when its migration ledger does not
 * fit the build. A pinned list of scripts is held against the embedded copies, the files in the
 * source tree and the rows a fresh database records. Other tests ask SQLite for the query plan of
 * SQL strings taken from the program, so that a changed query or index cannot quietly bring back
 * full scans or sorts. The last ones open missing, damaged or newer databases and check the error
 * or warning, often also that no later migration ran.
 */
#include "connectors/local/bridge/routes.hpp"
#include "database.hpp"
#include "resync.hpp"
#include "routing/in_flight.hpp"
#include "signals/store.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/log.hpp"

#include <fmt/format.h>


namespace tessarine::testing {
namespace {

using database::Connection;

// One shipped script. Its place in the array gives its version: index 0 is version 1. The
// description is the file name without number and extension, with spaces for underscores, so
// 0014_ticket_lineage.sql gives "ticket lineage". The digest is 96 lowercase hex digits for 48
// bytes.
struct Pinned {
    std::string_view file;
    std::string_view description;
    std::string_view sha384;
};

// A script that has landed never changes: databases in the field record these digests and refuse
// to open when they differ.
constexpr Pinned pinned[] = {
    {"0001_phase0.sql", "phase0", "2e0a032a84834379594231004d4a4e19f4b05efd1b8d0833b3c54472db4e848be1f7a1c4044b44c885d73b3606aaafb6"},
    {"0002_phase2.sql", "phase2", "eaa6310436ec5ad2353633e03b2cc01030936acccb29c984f69e693ed322c3ade16c5cb315e753e877288ca0f1e3169c"},
    {"0003_phase3.sql", "phase3", "7c00361e3ff5b6789a419d1c8d7b2a446a1fccc3fd6af535771d22a2c8416a8712227ed28e7fb479190a5895d3eb2a67"},
    {"0004_phase4.sql", "phase4", "0e6b525284ed65c13d68e4a657b62eb7af4f783ca481a323b54a8e8129908af7b291a295ef58dcdd3a9837ae6e31a84b"},
    {"0005_phase5.sql", "phase5", "9c3602eae2e800764cc8e36487521e437c57f238d0aaf10d13d7e2b1373d9cd7393009030bd5f154863341b5372e87e2"},
    {"0006_phase6a_telegram.sql", "phase6a telegram", "12f8774e976d2507b5be4e16537ced032fc6129ad4c3cfac1db093a2b26aecea015edbd4d6c4cd5239e585463892fe84"},
    {"0007_telegram_channels.sql", "telegram channels", "d66e23f48d36c5d2ee5096fea27ea9c18f189c71dead6e5726315c30beec698cadb0ea4c060dfc976d8e64a3fa7e983a"},
    {"0008_local_signals.sql", "local signals", "035331ab9331d74efe5b4ce9992aa162b15a9b376e5b723a819f2ebfbe6632ba71f4ff565ca8095c6c036b82fa36e5ef"},
    {"0009_local_routing.sql", "local routing", "ad31fc00cfbf2986c2d1904aa6aa1651f14ab9c0fbda798e9c5b3c84650b1d6444517344b564005ed26b86e754fbe155"},
    {"0010_phase7_execution.sql", "phase7 execution", "03cb972d4732ccd557042610a38e5e37c18dc9f93a21508c7dc808eb7254776f7a09d8b0df66042d9f4a5415067e9eb7"},
    {"0011_phase8_mt5_provisioning.sql", "phase8 mt5 provisioning", "5fd7c0bd7970e12f213c144bebc863519c4b07413a606a59bf81571e90264446c97e58fb2dfd6e0879f4b6407fdfe42a"},
    {"0012_signal_management.sql", "signal management", "4a7b94ee2c1a73a4f1096c5606c8f794280b3a7388c253d5f63931e878ed2fdb16d815f98255fb18d95884040c699e40"},
    {"0013_terminal_platforms.sql", "terminal platforms", "b94b1db05d9c16779dbd72273b34f8c60e65f7dc14abe92638c38111b8beb4b1edb2ea128fc35ffe94c1823ba230f6b5"},
    {"0014_ticket_lineage.sql", "ticket lineage", "56d7cd722e02103908ec84de6a10e26e2630a7bf9ac06f9832de46daa86c957c31e008026491ba65063c8416e4f518c3"},
    {"0015_multi_destination_routing.sql", "multi destination routing", "93bef383b116a4e5dcdc6d3c22e451581ade2c88bcf4033b8864405107b94a4b8353c91c69f61d0ee13cdf9cd5ad32da"},
    {"0016_multi_source.sql", "multi source", "0864f1f4b1f01ea6faaf89befae30bf970b2c4d66cbe3ce4b392f95e1972df78e86a3a7ecf2dbdd021edafa1848afc72"},
    {"0017_close_on_fill.sql", "close on fill", "85cdf913137c4e9a6a1da74b85fe0a10a9426dfcbc4cff2be8775c1a004740bbf10532e62374f78913d53f3a98be7e2a"},
    {"0018_position_reports.sql", "position reports", "dddbd1f06064c6961301f98caf7cab0c836edd5619a269b1e90330acbb23575fc9b30527d5d5e63a64aea63b582e89b5"},
    {"0019_position_report_closes.sql", "position report closes", "45f21aeb6fd491a91c49ae91a2af28680251aaafbab0a2ed81548047c158eedceffa66afbcdf8a24cfc2b891298f2b1b"},
    {"0020_caught_up_messages.sql", "caught up messages", "9a502f5085332bc9b2f537545966b0befc3a2c7a96ce03cf90ece67f72da1bbcf7aecdf01e70fb333854d61f7ec24672"},
    {"0021_catch_up_marks.sql", "catch up marks", "3523f91b97a789fb422c3aa5d4ee9f896ec8f8182d7f8f5080907dda22680d6acb5d3b966f256e0a8fbaedd3badf152b"},
    {"0022_further_symbols.sql", "further symbols", "5d2337de1f6914eb1351de38b1b56635e455b5c425a55b4deb6fd1830b05e41e4d442723d4759010014ca15f3c085a91"},
    {"0023_removed_messages.sql", "removed messages", "433da2d318ec1bea4bda97d11fb982cb89ce35cab73bd8280254b569055d13504ada85edc2c9caf1f800ad1db68939c0"},
    {"0024_close_on_fill_yields.sql", "close on fill yields", "39e58b82a0b3ee145ffac19292dfd8ff27d766575919b1b8ade2b6f75c3f910e6b245a15a9a337de55965e0a9a13ce7a"},
    {"0025_pending_time_limits.sql", "pending time limits", "0e3c70b4e2ff06b09d0c8e26ff9cf23de6a5e5939b85e46b03a0759aa23a8e7b4715dfd722c5ff1b7ecfa90e1c30ab8c"},
    {"0026_trade_accounts.sql", "trade accounts", "d91846e9d6693975380ff03b8cc16a629140546d4f5c601d13df73c86524e810281c64f229e994565c3219eb00602051"},
    {"0027_one_symbol_no_order_expiry.sql", "one symbol no order expiry", "69ee63251ecb7895c75191f6f88aad8363a977fe46005874d9df41c23d3c8df60f028beac5b7203f1a794527be7cd180"},
};

TEST(Migrations, EmbeddedScriptsAreThePinnedOnes)
{
    ASSERT_OK_AND_ASSIGN(auto migrations, database::embedded_migrations());
    // Stops the test before the loop could read past either list. Adding a script means adding a
    // row to the pinned list as well.
    ASSERT_EQ(migrations.size(), std::size(pinned));
    for (std::size_t i = 0; i < migrations.size(); ++i) {
        SCOPED_TRACE(pinned[i].file);
        // Versions run from 1 without gaps, so the last of the 27 scripts is version 27.
        EXPECT_EQ(migrations[i].version, std::int64_t(i + 1));
        EXPECT_EQ(migrations[i].description, pinned[i].description);
        // An edit to a landed script, even to a comment or a space, changes this digest.
        EXPECT_EQ(support::to_hex(migrations[i].checksum), pinned[i].sha384);
        // Compares the embedded text with the file in the source tree, which catches a build that
        // still carries an older copy.
        EXPECT_EQ(read_file(source_dir() / "apps/desktop/migrations" / pinned[i].file), migrations[i].sql);
    }
}

class FreshDatabase : public DatabaseTest { };

TEST_F(FreshDatabase, RecordsEveryMigrationAndSeedsTheRoutingSettings)
{
    auto db = lease();
    // The order of the columns here fixes the indexes 0 to 5 used in the loop.
    auto stmt = db->prepare("SELECT version, description, success, checksum, execution_time, installed_on "
                            "FROM schema_migrations ORDER BY rowid");
    ASSERT_TRUE(stmt.has_value());
    std::size_t i = 0;
    while (*stmt->step()) {
        // Keeps a surplus ledger row from indexing past the pinned list; the count after the loop
        // catches missing rows.
        ASSERT_LT(i, std::size(pinned));
        EXPECT_EQ(stmt->int64(0), std::int64_t(i + 1));
        EXPECT_EQ(stmt->text(1), pinned[i].description);
        EXPECT_EQ(stmt->int64(2), 1);
        EXPECT_EQ(support::to_hex(stmt->blob(3)), pinned[i].sha384);
        EXPECT_GT(stmt->int64(4), 0) << "execution time is measured after the commit";
        // A date, a space and eight digits or colons: the shape SQLite gives CURRENT_TIMESTAMP,
        // with whole seconds and no zone.
        EXPECT_THAT(stmt->text(5), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));
        ++i;
    }
    EXPECT_EQ(i, std::size(pinned));

    // In SQLite a NULL makes a whole || chain NULL, so the nullable columns go through ifnull. The
    // expected text reads: row 1, routing off, no terminal, a fixed volume of 0.01, signals at
    // most 30 seconds old, no enabling time, stop loss required, and half of the position for a
    // partial close.
    EXPECT_EQ(query_text(*db, "SELECT id || '|' || enabled || '|' || ifnull(terminal_id, '-') || '|' || sizing_mode || '|' || "
                              "fixed_volume || '|' || max_signal_age_seconds || '|' || ifnull(enabled_at, '-') || '|' || "
                              "require_stop_loss || '|' || partial_close_fraction FROM local_routing_settings"),
        "1|0|-|FIXED_VOLUME|0.01|30|-|1|0.5");
    // The time differs from run to run, so only its form is checked.
    EXPECT_THAT(*query_text(*db, "SELECT updated_at FROM local_routing_settings"),
        ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"));
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM signal_trades"), 0);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM signal_trade_commands"), 0);
}

TEST_F(FreshDatabase, EveryConnectionHasTheSettings)
{
    // Take every connection the pool can give, so that the settings of each are seen.
    std::vector<database::Lease> leases;
    // The leases stay in the vector together. If each were returned before the next was taken, the
    // pool could hand out the same connection four times.
    for (int i = 0; i < 4; ++i)
        leases.push_back(lease());
    for (auto& db : leases) {
        // WAL mode is stored in the database file, but synchronous and foreign_keys belong to a
        // connection and have to be set on each one.
        EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
        // 1 is NORMAL.
        EXPECT_EQ(query_int(*db, "PRAGMA synchronous"), 1);
        // SQLite ignores foreign key clauses on a connection where this is off.
        EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
    }
}

TEST_F(FreshDatabase, ReopeningAppliesNothing)
{
    std::string before;
    {
        auto db = lease();
        // Install and run times are part of the text, so a migration that was run and recorded
        // again would change it even though the versions stay the same.
        before = *query_text(*db, "SELECT group_concat(version || installed_on || execution_time, ',') FROM schema_migrations");
    }
    // A second pool on the same file, while the fixture's own pool is still there.
    ASSERT_OK_AND_ASSIGN(auto again, database::connect(path()));
    ASSERT_OK_AND_ASSIGN(auto lease, again.acquire());
    EXPECT_EQ(query_text(*lease, "SELECT group_concat(version || installed_on || execution_time, ',') FROM schema_migrations"), before);
    ASSERT_OK_AND_ASSIGN(auto migrations, database::embedded_migrations());
    // Calls the migration step directly too, since its report says outright what was applied,
    // which connect does not return.
    ASSERT_OK_AND_ASSIGN(auto report, database::migrate(*lease, migrations));
    EXPECT_TRUE(report.applied.empty());
    EXPECT_FALSE(report.unknown_version);
}

TEST_F(FreshDatabase, TheNextCommandOfATerminalIsFoundThroughAnIndexWithoutSorting)
{
    auto db = lease();
    // Made at open, outside the migration ledger.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_commands_terminal_pending'"), 1);
    // The index is there while the ledger holds only the pinned scripts, so a database that has
    // run every migration still depends on the open to get it.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM schema_migrations"), std::ssize(pinned));

    exec_sql(*db, "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
                  "received_at) VALUES ('c1', 2, 'a', 't1', 'CLOSE_ALL', 'FILLED', '{}', 't')");
    // Uses the bridge's own SQL string, so a change to that query is checked here without touching
    // the test. EXPLAIN QUERY PLAN describes the query and does not run it.
    ASSERT_OK_AND_ASSIGN(auto plan, db->prepare("EXPLAIN QUERY PLAN " + std::string(connectors::local::bridge::next_command_sql)));
    ASSERT_OK(plan.bind(1, "t1"));
    std::string details;
    // Column 3 of a plan row is its readable detail; the columns before it only number the steps.
    while (*plan.step())
        details += plan.text(3) + "; ";
    EXPECT_THAT(details, ::testing::HasSubstr("USING INDEX idx_commands_terminal_pending (terminal_id=?)"));
    // SQLite writes TEMP B-TREE into the plan when it has to sort or group rows itself. Its
    // absence means the index already delivers them in the order the query wants.
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

TEST_F(FreshDatabase, SyncHealthCountsReadOnlyTheUnsentIndexInTypeOrder)
{
    auto db = lease();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_outbox_unsent_by_type'"), 1);
    // One unsent and one sent event of the same type.
    exec_sql(*db, "INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at, sent_at) "
                  "VALUES ('o1', 'SIGNAL', '{}', 't', 't', NULL), ('o2', 'SIGNAL', '{}', 't', 't', 't')");
    // Every count in one pass that visits no outbox row and sorts nothing.
    auto plan_of = [&](std::string_view sql, bool binds) -> std::string {
        // Joins the plan's details into one text. Failures come back as text as well, because the
        // ASSERT macros return nothing and cannot be used in a lambda that returns a string; such
        // a text lacks the index name, so the caller's check fails and prints the reason.
        auto plan = db->prepare("EXPLAIN QUERY PLAN " + std::string(sql));
        if (!plan)
            return "not prepared: " + plan.error().text();
        // The counting query takes the failing-attempt limit as its parameter; the query for the
        // oldest event is called without one.
        if (binds && !plan->bind(1, resync::failing_attempt_count))
            return "not bound";
        std::string details;
        while (*plan->step())
            details += plan->text(3) + "; ";
        return details;
    };
    auto counts = plan_of(resync::pending_by_type_sql, true);
    // COVERING means that the index holds every column the query needs, so the table itself is not
    // read. Adding a column to the query that the index lacks would lose this.
    EXPECT_THAT(counts, ::testing::HasSubstr("USING COVERING INDEX idx_outbox_unsent_by_type (sent_at=?)"));
    EXPECT_THAT(counts, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
    // The oldest waiting time reads the unsent rows in age order, never the index of every row:
    // the oldest is the first entry.
    EXPECT_THAT(plan_of(resync::oldest_pending_sql, false),
        ::testing::HasSubstr("USING COVERING INDEX idx_outbox_unsent_by_age (sent_at=?)"));
}

TEST_F(FreshDatabase, AQueuedCloseAsksOnlyTheTradesWaitingForAFill)
{
    auto db = lease();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_signal_trades_close_on_fill'"), 1);
    // The parameters stay unbound: SQLite can plan the query without their values.
    ASSERT_OK_AND_ASSIGN(auto plan, db->prepare("EXPLAIN QUERY PLAN " + std::string(routing::show_queued_close_sql)));
    std::string details;
    while (*plan.step())
        details += plan.text(3) + "; ";
    // In a plan, a key in parentheses marks a lookup that goes straight to the matching entries.
    EXPECT_THAT(details, ::testing::HasSubstr("idx_signal_trades_close_on_fill (close_on_fill_signal_id=?)"));
    // SCAN marks a walk through a whole table or index, whose cost grows with every trade ever
    // recorded.
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("SCAN signal_trades")));
}

// The trades sharing a position are looked for on every terminal of the account, so no longer by
// destination: by the ticket among the open trades, never through the whole ledger for each trade
// that an instruction reaches.
TEST_F(FreshDatabase, TheTradesSharingAPositionAreFoundWithoutReadingTheLedger)
{
    auto db = lease();
    // The column list is checked inside a small query of its own. That query names only the alias
    // t, so the alias o refused below comes from the column list, which looks up other trades for
    // each row.
    ASSERT_OK_AND_ASSIGN(auto plan, db->prepare("EXPLAIN QUERY PLAN SELECT " + std::string(signals::open_trade_columns)
                                        + " FROM signal_trades t WHERE t.signal_id = ?"));
    std::string details;
    while (*plan.step())
        details += plan.text(3) + "; ";
    // Each lookup of sharing trades has to start from the position ticket.
    EXPECT_THAT(details, ::testing::HasSubstr("idx_signal_trades_open_position (position_ticket=?)"));
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("SCAN o")));
}

TEST_F(FreshDatabase, TheLiveTradesAreFoundWithoutReadingTheLedger)
{
    auto db = lease();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_signal_trades_live'"), 1);
    // The reply chains the purges keep begin at the live trades: the window's inbox asks every few
    // seconds, and a read of the whole ledger holds intake's writes back for as long.
    ASSERT_OK_AND_ASSIGN(auto plan, db->prepare("EXPLAIN QUERY PLAN SELECT id FROM (" + signals::live_reply_chain_ids_sql() + ")"));
    // Every detail ends in a semicolon, and the last check below relies on that.
    std::string details;
    while (*plan.step())
        details += plan.text(3) + "; ";
    EXPECT_THAT(details, ::testing::HasSubstr("USING INDEX idx_signal_trades_live"));
    // With the semicolon this matches only a bare scan of the table. A plan step such as "SCAN
    // signal_trades USING INDEX idx_signal_trades_live" stays allowed, since it walks just the
    // entries of that index.
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("SCAN signal_trades;")));
}

// Columns of the tables that renames and rebuilds touched, in the order readers of SELECT * rely on.
TEST_F(FreshDatabase, RebuiltAndRenamedTablesHaveTheirFinalColumns)
{
    // The expected columns are one text joined by commas without spaces, just as group_concat
    // builds it.
    struct Case {
        std::string_view table;
        std::string_view columns;
    };
    const Case cases[] = {
        {"source_accounts", "id,session_directory,external_user_id,display_name,account_hint,authorization_status,created_at,"
                            "updated_at,last_connected_at,source_type"},
        {"source_monitored_channels", "account_id,channel_id,title,username,channel_type,selected_at,manage_enabled,"
                                      "manage_fallback_recent,source_type,parent_title"},
        {"source_messages", "id,account_id,channel_id,message_id,raw_text,status,rejection_reason,source_created_at,received_at,"
                            "processed_at,expires_at,duplicate_count,last_duplicate_at,reply_to_message_id,edited_at,source_type,caught_up"},
        {"normalized_signals", "signal_id,source_message_id,parser_version,symbol,side,entry_price,stop_loss,take_profit,"
                               "created_at,routing_status,routing_reason,routed_command_id,routed_at,intent,order_type,manage_json"},
        {"signal_trades", "signal_id,destination_id,account_id,channel_id,source_message_id,source_external_message_id,command_id,"
                          "provider_symbol,broker_symbol,side,volume,position_ticket,order_ticket,state,opened_at,updated_at,source_type,"
                          "close_on_fill_signal_id,close_on_fill_fraction,account_login,account_broker"},
        {"signal_trade_commands", "command_id,trade_signal_id,manage_signal_id,intent,created_at,destination_id"},
        {"ticket_lineage", "trade_signal_id,destination_id,ticket,superseded_by,command_id,created_at"},
        {"terminal_instances", "id,destination_type,display_name,last_seen_at,account_login,broker,installation_id,ea_version,"
                               "connected_at,disconnected_at,account_mode,margin_mode"},
        {"terminal_installations", "installation_id,executable_path,data_path,display_name,portable,installed_ea_version,"
                                   "installed_ea_hash,package_architecture,wizard_step,created_at,updated_at,revoked_at,platform"},
        {"local_routing_settings", "id,enabled,terminal_id,sizing_mode,fixed_volume,max_signal_age_seconds,enabled_at,updated_at,"
                                   "require_stop_loss,partial_close_fraction"},
        {"devices", "id,public_key,created_at,display_name,paired_at,revoked_at"},
        {"removed_source_messages", "account_id,source_type,channel_id,message_id,removed_at"},
    };
    auto db = lease();
    for (const auto& c : cases) {
        EXPECT_EQ(query_text(*db, fmt::format("SELECT group_concat(name, ',') FROM pragma_table_info('{}')", c.table)), c.columns)
            << c.table;
    }
    // The inner query sorts the names before they are joined, so a new table belongs at its
    // alphabetical place in the expected text. The NOT LIKE filter drops the tables SQLite keeps
    // for itself.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                              "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
        "agent_settings,application_logs,close_on_fill_yields,cloud_inbox,command_events,commands,destination_symbol_mappings,devices,"
        "ea_command_deliveries,ea_request_receipts,ea_sessions,execution_results,local_routing_settings,local_symbol_mappings,"
        "normalized_signals,outbound_events,position_reports,removed_source_messages,routing_destinations,schema_migrations,signal_destination_routing,signal_trade_commands,"
        "signal_trades,source_accounts,source_catch_up_marks,source_messages,source_monitored_channels,terminal_installations,terminal_instances,"
        "terminal_provisioning_credentials,ticket_lineage");
}

TEST(Migrations, AFolderThatDoesNotExistIsTheDatabaseErrorAndCreatesNothing)
{
    TempDir dir;
    auto missing = dir / "missing";
    auto pool = database::connect((missing / "agent.db").string());
    ASSERT_FALSE(pool.has_value());
    // Code 14 is SQLite's CANTOPEN.
    EXPECT_EQ(pool.error().text(), "error returned from database: (code: 14) unable to open database file");
    // Opening must not create folders. The migrate tool does create them, so that step has to stay
    // outside connect.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Migrations, AFileThatIsNotADatabaseFails)
{
    TempDir dir;
    // No SQLite header at the start. SQLite reads the header only when the file is first used, and
    // the error must still come out of connect.
    write_file(dir / "agent.db", std::string(4096, 'x'));
    auto pool = database::connect((dir / "agent.db").string());
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().text(), "error returned from database: (code: 26) file is not a database");
}

TEST(Migrations, AVersionThisBuildLacksIsWarnedAboutAndNothingIsApplied)
{
    TempDir dir;
    auto path = (dir / "agent.db").string();
    {
        ASSERT_OK_AND_ASSIGN(auto pool, database::connect(path));
        ASSERT_OK_AND_ASSIGN(auto lease, pool.acquire());
        // No script has version 9999, so the one-byte checksum has nothing to be compared with.
        // The enclosing scope lets go of the pool before the file is opened again.
        exec_sql(*lease, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                         "VALUES (9999, 'future', TRUE, x'00', 5)");
    }
    // Started only now, so lines logged by the first open do not count.
    LogCapture capture;
    // The open has to succeed: a version the build does not know is a warning and not an error.
    ASSERT_OK_AND_ASSIGN(auto pool, database::connect(path));
    auto lines = capture.lines();
    // Exactly one line, so the open logs nothing else at this point.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("level":"WARN")"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("target":"tessarine_desktop_lib::database")"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(
        R"("message":"the database records a migration this build does not ship, which usually means it has run a newer version; continuing with the migrations this build does know","version":9999})"));
}

TEST(Migrations, AnUnknownVersionStopsEvenMigrationsNeverRecorded)
{
    TempDir dir;
    // Migrations 1 to 14 are applied, which leaves 15 to 27 pending.
    ASSERT_OK_AND_ASSIGN(auto db, open_at_version((dir / "agent.db").string(), 14));
    exec_sql(db, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                 "VALUES (9999, 'future', TRUE, x'00', 5)");
    ASSERT_OK_AND_ASSIGN(auto migrations, database::embedded_migrations());
    ASSERT_OK_AND_ASSIGN(auto report, database::migrate(db, migrations));
    // The report carries the unknown version to the caller, and the pending migrations are held
    // back because of it.
    EXPECT_EQ(report.unknown_version, 9999);
    EXPECT_TRUE(report.applied.empty());
    // The added row would itself be the maximum, so it is filtered out.
    EXPECT_EQ(query_int(db, "SELECT MAX(version) FROM schema_migrations WHERE version < 9999"), 14);
    // A complete database has this table, so its absence shows that the later scripts did not run.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'routing_destinations'"), 0);
}

TEST(Migrations, AModifiedChecksumStopsBeforeTheLaterMigrations)
{
    TempDir dir;
    auto path = (dir / "agent.db").string();
    {
        ASSERT_OK_AND_ASSIGN(auto db, open_at_version(path, 3));
        // As long as a real SHA-384 digest, so only the content differs.
        exec_sql(db, "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 3");
    }
    auto pool = database::connect(path);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().text(), "migration 3 was previously applied but has been modified");
    // open_connection does not migrate, so this shows the ledger as the refused open left it.
    ASSERT_OK_AND_ASSIGN(auto db, database::open_connection(path));
    EXPECT_EQ(query_int(db, "SELECT MAX(version) FROM schema_migrations"), 3);
    // The table comes from a script after version 3, none of which may run once a recorded digest
    // fails to match.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ea_sessions'"), 0);
}

TEST(Migrations, APartiallyAppliedMigrationIsNamed)
{
    TempDir dir;
    auto path = (dir / "agent.db").string();
    {
        ASSERT_OK_AND_ASSIGN(auto db, open_at_version(path, 4));
        // Two rows are marked, and the error is expected to name the lower version, 2.
        exec_sql(db, "UPDATE schema_migrations SET success = FALSE WHERE version IN (2, 4)");
    }
    auto pool = database::connect(path);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().text(), "migration 2 is partially applied; fix the database and remove its row from schema_migrations");
}

TEST(Migrations, AFailingStatementRollsItsMigrationBackAndKeepsTheEarlierOnes)
{
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(auto all, database::embedded_migrations());
    ASSERT_OK_AND_ASSIGN(auto db, database::open_connection((dir / "agent.db").string()));
    // The first two real scripts come before the broken one, so there is earlier work that has to
    // survive its failure.
    std::vector<database::Migration> migrations = {all[0], all[1]};
    // The first statement succeeds and the second fails, so the rollback has a table to undo. The
    // checksum can stay empty, because version 3 has no recorded row to compare it with.
    database::Migration broken {3, "broken", "CREATE TABLE half_done (a);\nINSERT INTO nowhere VALUES (1);", {}};
    migrations.push_back(broken);

    auto report = database::migrate(db, migrations);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().text(), "while executing migration 3: error returned from database: (code: 1) no such table: nowhere");
    // Each migration commits on its own: 1 and 2 keep their rows and 3 leaves none.
    EXPECT_EQ(query_text(db, "SELECT group_concat(version) FROM schema_migrations"), "1,2");
    // SQLite can roll back CREATE TABLE like any other change, so the half-made table must be
    // gone.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_done'"), 0);

    // The next run retries from the failed migration.
    migrations.back().sql = "CREATE TABLE half_done (a);";
    // The changed text is accepted because the failed attempt recorded no digest. Had half_done
    // survived, this CREATE TABLE would fail.
    ASSERT_OK_AND_ASSIGN(auto retried, database::migrate(db, migrations));
    // Versions 1 and 2 are already recorded and are not listed again.
    EXPECT_EQ(retried.applied, std::vector<std::int64_t> {3});
}

}
}
