/*
 * Gives tests their databases and fills them with the rows a scenario needs. A migrated template
 * is built on first use and copied to each path that does not exist yet; the pool opened on the
 * copy then hands out leases. The other helpers work on a single connection: some run SQL and
 * report errors as test failures, others seed routing, a ledger repair or a channel selection on
 * top of the migrated schema.
 */
#include "support/database_fixture.hpp"

#include "app/source_channels.hpp"

#include "support/time.hpp"

#include <filesystem>
#include <stdexcept>

namespace tessarine::testing {

namespace {

// A database that connect has brought through every migration and back-fill, made once per test
// program and closed, so that it is one file with no write-ahead log beside it. Applying them
// all is most of what opening a new database costs under the sanitizers.
const std::filesystem::path& migrated_template()
{
    // The folder is declared before the file because members are initialised in that order and the
    // file's path is built from it.
    struct Template {
        TempDir dir;
        std::filesystem::path file = dir / "migrated.db";

        Template()
        {
            {
                auto pool = database::connect(file.string());
                if (!pool)
                    throw std::runtime_error("migrating the template database failed: " + pool.error().text());
                pool->close();
            }
            // Only the main file is copied later, so anything still held in a file beside it would
            // be missing from the copies.
            for (const char* suffix : {"-wal", "-shm", "-journal"}) {
                if (std::filesystem::exists(file.string() + suffix))
                    throw std::runtime_error(std::string("the template database left its ") + suffix + " file");
            }
        }
    };
    // Built by the first caller, while other threads wait; if the constructor throws, the next
    // call tries again.
    static const Template made;
    return made.file;
}

}

database::Result<database::Pool> connect_migrated(const std::string& path, database::PoolOptions options)
{
    // A file that exists is left alone, so a test can call this again on its path and find the
    // rows it wrote.
    if (!std::filesystem::exists(path))
        std::filesystem::copy_file(migrated_template(), path);
    return database::connect(path, options);
}

void DatabaseTest::SetUp()
{
    // Runs in SetUp rather than the constructor so that a derived test's pool_clock is the one
    // called. A derived SetUp has to call this one before it uses the pool, which is empty until
    // the last line here.
    database::PoolOptions options;
    options.clock = pool_clock();
    ASSERT_OK_AND_ASSIGN(auto pool, connect_migrated(path(), options));
    m_pool.emplace(std::move(pool));
}

database::Lease DatabaseTest::lease()
{
    auto lease = m_pool->acquire();
    // Thrown so that the test stops and reports it; a fresh pool does not fail here in practice.
    if (!lease)
        throw std::runtime_error("acquire failed: " + lease.error().text());
    return std::move(*lease);
}

database::Result<database::Connection> open_at_version(const std::string& path, std::int64_t version)
{
    TRY_ASSIGN(auto all, database::embedded_migrations());
    std::vector<database::Migration> wanted;
    // Keeps the embedded order and includes the version asked for: 3 picks 1, 2 and 3 but not 4.
    for (auto& m : all) {
        if (m.version <= version)
            wanted.push_back(m);
    }
    TRY_ASSIGN(auto db, database::open_connection(path));
    TRY(database::migrate(db, wanted));
    return db;
}

void exec_sql(database::Connection& db, std::string_view sql)
{
    // A failure is recorded but does not stop the test, so later statements still run.
    auto done = db.exec(sql);
    EXPECT_TRUE(done.has_value()) << sql << "\nfailed: " << (done ? "" : done.error().text());
}

namespace {

// An empty result can mean no row, a NULL or an error; only the error also fails the test. The
// reader runs only on a row whose first column has a value, and its result becomes a T before the
// statement is destroyed.
template<typename T, typename Read>
std::optional<T> query_first(database::Connection& db, std::string_view sql, Read read)
{
    auto stmt = db.prepare(sql);
    if (!stmt) {
        ADD_FAILURE() << sql << "\nfailed: " << stmt.error().text();
        return std::nullopt;
    }
    // Two layers: the outer one says whether the step worked, the inner one whether it found a
    // row.
    auto row = stmt->step();
    if (!row) {
        ADD_FAILURE() << sql << "\nfailed: " << row.error().text();
        return std::nullopt;
    }
    if (!*row || stmt->is_null(0))
        return std::nullopt;
    return read(*stmt);
}

}

std::optional<std::int64_t> query_int(database::Connection& db, std::string_view sql)
{
    return query_first<std::int64_t>(db, sql, [](auto& s) { return s.int64(0); });
}

std::optional<std::string> query_text(database::Connection& db, std::string_view sql)
{
    return query_first<std::string>(db, sql, [](auto& s) { return s.text(0); });
}

void route_to_one_terminal(database::Connection& db, int max_signal_age_seconds)
{
    // One reading of the clock serves all the times, so routing and the destination have been
    // enabled for exactly an hour when the terminal was last seen. The settings row is updated,
    // not inserted: without a row of id 1 nothing would change and no error would show.
    auto now = support::utc_now();
    auto text = [](auto time) { return support::format_sql_time(time); };
    exec_sql(db, "UPDATE local_routing_settings SET enabled = 1, enabled_at = '" + text(now - std::chrono::hours(1))
            + "', max_signal_age_seconds = " + std::to_string(max_signal_age_seconds) + ", require_stop_loss = 1 WHERE id = 1;"
              "INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, account_login, broker, margin_mode) "
              "VALUES ('aaaaaaaa-0000-4000-8000-00000000000a', 'MT5_LOCAL', 'Terminal', '" + text(now) + "', '5001', 'Demo', 'hedging');"
              "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, volume_multiplier, "
              "enabled_at, created_at, updated_at) VALUES ('dest-a', 'MT5_LOCAL', 'aaaaaaaa-0000-4000-8000-00000000000a', 1, 1, '"
            + text(now - std::chrono::hours(1)) + "', 'x', 'x');"
              "INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, updated_at) "
              "VALUES ('EURUSD', 'EURUSD', 0.01, 100, 0.01, 'x')");
}

void leave_ledger_repair_due(database::Connection& db, std::int64_t steps)
{
    // The times are tokens that sort as text, t1 before t2 before t9. The last statement removes
    // the mark that a migrated database may already carry.
    exec_sql(db, R"sql(
INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('term-1', 'MT5_LOCAL', 'MT5');
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at, source_type)
VALUES ('m1', 'telegram:default', 'chan', '42', 'BUY XAUUSD', 'PARSED', 't1', 't1', 't1', 't9', 'TELEGRAM');
INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, routing_status,
                                routed_command_id, routed_at)
VALUES ('s1', 'm1', 2, 'XAUUSD', 'BUY', 't1', 'QUEUED', 'cmd-1', 't1');
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
VALUES ('cmd-1', 2, 'acc', 'term-1', 'OPEN_POSITION', 'FILLED', '{}', 't1');
INSERT INTO execution_results (command_id, terminal_id, result_json, received_at)
VALUES ('cmd-1', 'term-1', '{"positionTicket":12345}', 't2');
DELETE FROM agent_settings WHERE key = 'trade_ledger_backfilled';
)sql");
    // For each inserted row the trigger counts from 1 to steps and drops the result, so 1000 steps
    // means 1000 generated rows. It stays in the database and slows later inserts too, and a
    // second call on the same database fails because the trigger exists.
    exec_sql(db, "CREATE TRIGGER slow_repair AFTER INSERT ON signal_trades BEGIN SELECT count(*) FROM "
                 "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        + std::to_string(steps) + ") SELECT i FROM n); END");
}

void save_selection(database::Connection& db, std::string_view account_id, sources::SourceType type, const std::vector<std::string>& ids)
{
    auto kind = type == sources::SourceType::Discord ? sources::SourceChannelType::GuildText : sources::SourceChannelType::Supergroup;
    std::vector<sources::SourceChannel> channels;
    for (const auto& id : ids)
        channels.push_back({id, "signals", std::nullopt, std::nullopt, type, kind});
    // Holds pointers into the vector, so it is filled only once that is complete; a push_back
    // after this could move the channels and leave the pointers dangling. An id given twice keeps
    // its first channel.
    std::map<std::string, const sources::SourceChannel*, std::less<>> listed;
    for (const auto& channel : channels)
        listed.emplace(channel.external_id, &channel);
    auto saved = app::source_channels::store_selection(db, account_id, ids, listed);
    // Returns from this helper only; the calling test goes on unless it checks for the failure.
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
}

}
