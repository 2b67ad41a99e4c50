#include "maintenance.hpp"

#include <fmt/format.h>

namespace tessarine::maintenance {

namespace {

TextError local_database_error(const std::string& text) { return TextError {"local database error: " + text}; }

Result<std::int64_t, TextError> count(database::Connection& db, const std::string& sql)
{
    auto stmt = db.prepare(sql);
    if (!stmt)
        return std::unexpected(local_database_error(stmt.error().text()));
    auto row = stmt->step();
    if (!row)
        return std::unexpected(local_database_error(row.error().text()));
    return stmt->int64(0);
}

// Runs the eleven counts, each through `with_connection`.
template<typename WithConnection>
Result<LocalDataSummary, TextError> summarise(WithConnection&& with_connection)
{
    LocalDataSummary summary;
    summary.counts.reserve(local_history_tables.size());
    for (auto table : local_history_tables) {
        // The table names are fixed above; no outside text reaches the statement.
        TRY_ASSIGN(auto rows, with_connection(fmt::format("SELECT COUNT(*) FROM {}", table)));
        summary.counts.push_back(TableRowCount {std::string(table), rows});
        summary.total_rows += rows;
    }
    TRY_ASSIGN(summary.unsent_events, with_connection("SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NULL"));
    return summary;
}

}

Result<LocalDataSummary, TextError> local_data_summary(const database::Pool& pool)
{
    return summarise([&](const std::string& sql) -> Result<std::int64_t, TextError> {
        auto lease = pool.acquire();
        if (!lease)
            return std::unexpected(local_database_error(lease.error().text()));
        return count(lease->connection(), sql);
    });
}

Result<LocalDataSummary, TextError> local_data_summary(database::Connection& db)
{
    return summarise([&](const std::string& sql) { return count(db, sql); });
}

std::string to_json(const LocalDataSummary& summary)
{
    std::string out = R"({"counts":[)";
    for (std::size_t i = 0; i < summary.counts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += fmt::format(R"({{"table":"{}","rows":{}}})", summary.counts[i].table, summary.counts[i].rows);
    }
    out += fmt::format(R"(],"totalRows":{},"unsentEvents":{}}})", summary.total_rows, summary.unsent_events);
    return out;
}

}
