#pragma once

// Databases for tests: a fresh file with the real migrations per test (a copy of one migrated once
// per test program), or a file brought only to an older version with the first scripts, to test
// what later migrations do to existing rows.

#include "database.hpp"
#include "sources/source.hpp"
#include "support/clock.hpp"
#include "support/test_support.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::testing {

// Opens the database at path through database::connect as the agent does. A missing file starts as
// a copy of a database migrated once per test program, so connect finds it up to date.
database::Result<database::Pool> connect_migrated(const std::string& path, database::PoolOptions = {});

// Each test gets its own folder and a database opened through connect_migrated.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    // The clock the pool times the commits of new commands by; the system's unless a test has its own.
    virtual const support::Clock* pool_clock() const { return nullptr; }

    database::Pool& pool() { return *m_pool; }
    const std::filesystem::path& dir() const { return m_dir.path(); }
    std::string path() const { return (m_dir / "agent.db").string(); }

    // A connection of the pool held for the caller's statement.
    database::Lease lease();

private:
    TempDir m_dir;
    std::optional<database::Pool> m_pool;
};

// Opens (creating) the file with the pool's connection settings and applies only the embedded
// migrations up to `version`.
database::Result<database::Connection> open_at_version(const std::string& path, std::int64_t version);

// Runs statements without parameters, failing the test on an error.
void exec_sql(database::Connection&, std::string_view sql);

// The first column of the first row, for counting and spot checks. Empty optional for NULL or no row.
std::optional<std::int64_t> query_int(database::Connection&, std::string_view sql);
std::optional<std::string> query_text(database::Connection&, std::string_view sql);

// Routing on with this freshness window, one connected MetaTrader 5 destination and a mapping for
// EURUSD.
void route_to_one_terminal(database::Connection&, int max_signal_age_seconds);

// Saves the account's channel selection as choosing channels in the window does, each channel of
// the source's usual kind with a placeholder title; fails the test on an error.
void save_selection(database::Connection&, std::string_view account_id, sources::SourceType, const std::vector<std::string>& ids);

// Leaves the database as an older build wrote it for the first start after an upgrade: a filled
// entry (signal s1, its command cmd-1 on terminal term-1, position ticket 12345) without its ledger
// row and no record of the repairs. Each ledger row the repair writes takes about `steps` steps of
// SQLite's machine longer, so a test can catch it under way.
void leave_ledger_repair_due(database::Connection&, std::int64_t steps);

}
