/*
 * Answers the activity command: it first expires overdue commands, then reads the newest ones with
 * their outcome and writes them as JSON. The order matters, since a command whose time has just
 * run out must be listed with its new status. Both steps run in one database job on one
 * connection, and a failure in either gives an error in place of a list.
 */
#include "app/activity.hpp"

#include "app/commands.hpp"
#include "database/async.hpp"
#include "execution.hpp"
#include "lib.hpp"

namespace tessarine::app::activity {

namespace sqlite = support::sqlite;

namespace {

// The detail is the result's reason (with its error category in brackets), else the reason of the
// newest event that carries metadata. CAST keeps a reason written as a number readable as text.
constexpr std::string_view activity_query =
    "SELECT c.command_id, c.action, c.status, CAST(json_extract(c.payload_json, '$.payload.symbol') AS TEXT), "
    "c.terminal_id, c.received_at, c.completed_at, CAST(COALESCE("
    "(SELECT CASE WHEN json_extract(r.result_json, '$.errorCategory') IS NULL THEN json_extract(r.result_json, '$.reason') "
    "ELSE json_extract(r.result_json, '$.reason') || ' [' || json_extract(r.result_json, '$.errorCategory') || ']' END "
    "FROM execution_results r WHERE r.command_id = c.command_id), "
    "(SELECT json_extract(e.metadata_json, '$.reason') FROM command_events e "
    "WHERE e.command_id = c.command_id AND e.metadata_json IS NOT NULL ORDER BY e.occurred_at DESC LIMIT 1)) AS TEXT) "
    "FROM commands c ORDER BY c.received_at DESC LIMIT ?";

TextError load_error(std::string cause) { return TextError {"could not load activity: " + std::move(cause)}; }

}

Result<std::vector<ActivityItem>, TextError> load_activity(sqlite::Connection& db)
{
    // The limit is the query's only parameter. The loop ends through its returns alone: a failed
    // step, no further row, or a row that does not decode.
    auto stmt = db.prepare(activity_query);
    if (!stmt)
        return fail(load_error(stmt.error().text()));
    if (auto bound = stmt->bind_all(activity_limit); !bound)
        return fail(load_error(bound.error().text()));
    std::vector<ActivityItem> items;
    while (true) {
        auto more = stmt->step();
        if (!more)
            return fail(load_error(more.error().text()));
        if (!*more)
            return items;
        // A new decoder for each row starts without an error. Columns are found by position, in
        // the order of the SELECT, and the names serve only the error text; a column added to the
        // query must keep the two in step.
        RowDecoder d(*stmt);
        ActivityItem item {
            .command_id = d.text(0, "command_id"),
            .action = d.text(1, "action"),
            .status = d.text(2, "status"),
            .symbol = d.optional_text(3, "symbol"),
            .terminal_id = d.text(4, "terminal_id"),
            .received_at = d.time(5, "received_at"),
            .completed_at = d.optional_time(6, "completed_at"),
            .detail = d.optional_text(7, "detail"),
        };
        // Checked once after all the columns are read, since a faulty column yields a placeholder
        // and records its error. The item is dropped with the rest of the list.
        if (d.error)
            return fail(load_error(std::move(d.error->message)));
        items.push_back(std::move(item));
    }
}

Result<std::vector<ActivityItem>, TextError> expire_and_load_activity(sqlite::Connection& db, support::TimePoint now)
{
    // The expiry's own error is passed on as it is, without the prefix that load_error adds.
    if (auto expired = execution::expire_overdue_commands(db, now); !expired)
        return fail(std::move(expired.error()));
    return load_activity(db);
}

Result<std::vector<ActivityItem>, TextError> expire_and_load_activity(const database::Pool& pool, sqlite::Connection& db,
    support::TimePoint now)
{
    if (auto expired = execution::expire_overdue_commands(pool, db, now); !expired)
        return fail(std::move(expired.error()));
    return load_activity(db);
}

}

namespace tessarine::app::commands {

boost::asio::awaitable<Answer> get_activity(CommandCall& call)
{
    // One instant bounds the expiry and is every time it writes.
    auto job = [pool = call.state->db, now = support::utc_now()](database::Connection& db) {
        return activity::expire_and_load_activity(pool, db, now);
    };
    auto items = co_await database::run(call.state->db, std::move(job));
    if (!items)
        co_return std::unexpected(std::move(items.error().message));
    co_return write_activity(*items);
}

}
