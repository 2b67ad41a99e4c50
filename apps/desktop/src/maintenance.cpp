#include "maintenance.hpp"

#include "execution.hpp"
#include "signals/ledger.hpp"
#include "signals/store.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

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

namespace {

TextError unsent_refusal(std::int64_t unsent)
{
    return TextError {fmt::format(
        "{} trade event(s) have not reached the cloud yet. Wait for the outbox to drain, or confirm discarding them.", unsent)};
}

Result<std::int64_t, TextError> live_commands(database::Connection& db)
{
    auto stmt = db.prepare("SELECT status, COUNT(*) FROM commands GROUP BY status");
    if (!stmt)
        return std::unexpected(local_database_error(stmt.error().text()));
    std::int64_t live = 0;
    while (true) {
        auto row = stmt->step();
        if (!row)
            return std::unexpected(local_database_error(row.error().text()));
        if (!*row)
            return live;
        if (!execution::is_final_status(stmt->text(0)))
            live += stmt->int64(1);
    }
}

// The ids of the messages on live trades' reply chains, as a JSON array. Read before any signal
// goes: an entry's signal is what ends a chain, and an ended entry's message left without it would
// pass for chat, through which a reply reached the live trade.
Result<std::string, TextError> live_reply_chain_ids(database::Connection& db)
{
    auto stmt = db.prepare("SELECT json_group_array(id) FROM (" + signals::live_reply_chain_ids_sql() + ")");
    if (!stmt)
        return std::unexpected(local_database_error(stmt.error().text()));
    auto row = stmt->step();
    if (!row)
        return std::unexpected(local_database_error(row.error().text()));
    return stmt->text(0);
}

// Clears one table of the list, children before parents, and answers how many rows went.
Result<std::int64_t, TextError> clear_table(
    database::Connection& db, std::string_view table, support::TimePoint now, const std::string& chain_ids)
{
    if (table == "source_messages") {
        // The signals left are the kept ones. The removed messages' keys stay, so that a catch-up
        // fetching one of them again stores nothing. The chat on a live trade's reply chain stays
        // with the trade, as through the expiry purge: a reply to it must still reach the trade.
        auto removed = signals::remove_source_messages(db, now,
            "NOT EXISTS (SELECT 1 FROM normalized_signals s WHERE s.source_message_id = source_messages.id) "
            "AND id NOT IN (SELECT value FROM json_each(?))",
            chain_ids);
        if (!removed)
            return std::unexpected(local_database_error(removed.error().text()));
        return *removed;
    }
    std::string sql;
    if (table == "commands") {
        // A command no signal sent came from the cloud service, and its row is what keeps the service
        // sending it again from placing a second order.
        sql = std::string(signals::live_trade_records)
            + "DELETE FROM commands WHERE command_id NOT IN (SELECT command_id FROM kept_commands WHERE command_id IS NOT NULL) "
              "AND EXISTS (SELECT 1 FROM signal_trade_commands l WHERE l.command_id = commands.command_id)";
    } else if (table == "normalized_signals") {
        sql = std::string(signals::live_trade_records)
            + "DELETE FROM normalized_signals "
              "WHERE signal_id NOT IN (SELECT signal_id FROM kept_signals WHERE signal_id IS NOT NULL)";
    } else {
        // The table names are fixed; no outside text reaches the statement.
        sql = fmt::format("DELETE FROM {}", table);
    }
    auto deleted = support::sqlite::execute(db, sql);
    if (!deleted)
        return std::unexpected(local_database_error(deleted.error().text()));
    return *deleted;
}

}

Result<LocalDataSummary, TextError> clear_local_history(database::Connection& db, bool discard_unsent, const support::Clock& clock)
{
    TRY_ASSIGN(auto before, local_data_summary(db));
    if (before.unsent_events > 0 && !discard_unsent)
        return fail(unsent_refusal(before.unsent_events));

    auto transaction = support::sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(local_database_error(transaction.error().text()));

    // Counted again under the write lock: an event queued since the first look is refused, not
    // dropped.
    TRY_ASSIGN(auto unsent, count(db, "SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NULL"));
    if (unsent > 0 && !discard_unsent)
        return fail(unsent_refusal(unsent));
    TRY_ASSIGN(auto live, live_commands(db));
    if (live > 0)
        return fail(TextError {fmt::format(
            "{} trade command(s) are still being executed. Wait for them to finish before clearing local history.", live)});

    // The answer names what this transaction removes; the whole outbox goes.
    auto now = clock.now();
    TRY_ASSIGN(auto chain_ids, live_reply_chain_ids(db));
    LocalDataSummary removed;
    removed.unsent_events = unsent;
    for (auto table : local_history_tables) {
        TRY_ASSIGN(auto rows, clear_table(db, table, now, chain_ids));
        removed.counts.push_back(TableRowCount {std::string(table), rows});
        removed.total_rows += rows;
    }
    std::string cleared_at;
    support::json::append_string(cleared_at, support::format_json_time(now));
    auto upsert = support::sqlite::execute(db,
        "INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('local_history_cleared_at', ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json, updated_at=excluded.updated_at",
        cleared_at, support::format_sql_time(clock.now()));
    if (!upsert)
        return fail(local_database_error(upsert.error().text()));
    if (auto committed = transaction->commit(); !committed)
        return fail(local_database_error(committed.error().text()));

    clear_local_history_log(removed.total_rows, removed.unsent_events);
    return removed;
}

void clear_local_history_log(std::int64_t rows, std::int64_t discarded_unsent)
{
    log::info(log_target, "local history cleared", {{"rows", rows}, {"discarded_unsent", discarded_unsent}});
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
