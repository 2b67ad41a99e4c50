#pragma once

// A new database file with every migration applied, for tests that need the real schema.

#include "support/embedded.hpp"
#include "support/sqlite.hpp"
#include "support/test_support.hpp"

#include <string>

namespace tessarine::testing {

inline support::sqlite::Connection open_test_connection(const std::string& path)
{
    auto db = support::sqlite::Connection::open(path);
    EXPECT_TRUE(db.has_value());
    auto pragmas = db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000; "
                            "PRAGMA foreign_keys = ON;");
    EXPECT_TRUE(pragmas.has_value()) << (pragmas ? "" : pragmas.error().text());
    return std::move(*db);
}

class FreshDatabase {
public:
    FreshDatabase()
        : m_path((m_dir / "agent.db").string())
        , m_db(open_test_connection(m_path))
    {
        for (const auto& migration : embedded::migrations()) {
            auto applied = m_db.exec(migration.data);
            EXPECT_TRUE(applied.has_value()) << migration.path << ": " << (applied ? "" : applied.error().text());
        }
    }
    support::sqlite::Connection& db() { return m_db; }
    const std::string& path() const { return m_path; }

private:
    TempDir m_dir;
    std::string m_path;
    support::sqlite::Connection m_db;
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
