#pragma once

// A new database file opened the way the agent opens it (every migration applied), for tests
// that need the real schema.

#include "database.hpp"
#include "support/sqlite.hpp"
#include "support/test_support.hpp"

#include <optional>
#include <string>

namespace tessarine::testing {

// One more connection to the file, with the settings of the agent's pooled connections.
inline support::sqlite::Connection open_test_connection(const std::string& path)
{
    auto db = database::open_connection(path);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
    return std::move(*db);
}

class FreshDatabase {
public:
    FreshDatabase()
        : m_path((m_dir / "agent.db").string())
    {
        auto pool = database::connect(m_path);
        EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().text());
        m_pool.emplace(std::move(*pool));
        auto lease = m_pool->acquire();
        EXPECT_TRUE(lease.has_value());
        m_lease.emplace(std::move(*lease));
    }
    ~FreshDatabase()
    {
        m_lease.reset();
        m_pool->close();
    }
    support::sqlite::Connection& db() { return m_lease->connection(); }
    const database::Pool& pool() const { return *m_pool; }
    const std::string& path() const { return m_path; }

private:
    TempDir m_dir;
    std::string m_path;
    std::optional<database::Pool> m_pool;
    std::optional<database::Lease> m_lease;
};

// The single value of a query, as text (NULL as "NULL").
inline std::string query_text(support::sqlite::Connection& db, const std::string& sql)
{
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement)
        return {};
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    if (!row || !*row)
        return {};
    return statement->optional_text(0).value_or("NULL");
}

inline std::int64_t query_count(support::sqlite::Connection& db, const std::string& sql)
{
    return std::stoll(query_text(db, sql));
}

}
