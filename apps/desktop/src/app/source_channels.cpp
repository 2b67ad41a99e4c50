/*
 * Reads and replaces the set of channels an account follows, and keeps the running source and the
 * database table in step while doing so. The first half works on a SQLite connection; the commands
 * in the second half run those functions as jobs through database::run. A change passes through a
 * fixed order: fetch the source's channel list, check the requested ids against it, remember the
 * stored ids, switch the running source, then save. The remembered ids are what the source is
 * switched back to when the save fails.
 */
#include "app/source_channels.hpp"

// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/commands.hpp"
#include "app/requests.hpp"
#include "app/source_command.hpp"
#include "database/async.hpp"
#include "lib.hpp"
#include "support/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tessarine::app::source_channels {

namespace sqlite = support::sqlite;

namespace {

TextError sql_error(const sqlite::Error& e) { return TextError {e.text()}; }

// What a channel that stays chosen keeps from its row.
struct Kept {
    // Both flags start as false, so a channel without an earlier row begins with management off.
    bool manage_enabled = false;
    bool manage_fallback_recent = false;
    // When it was last taken up: a catch-up hands over nothing posted before it.
    std::string selected_at;
};

// Collects the account's rows by channel id, so that store_selection can look up what to carry
// over after it has deleted them. An account without rows gives an empty map, not an error.
Result<std::map<std::string, Kept, std::less<>>, TextError> current_rows(sqlite::Connection& db, std::string_view account_id)
{
    auto stmt = db.prepare(
        "SELECT channel_id, manage_enabled, manage_fallback_recent, selected_at FROM source_monitored_channels WHERE account_id = ?");
    if (!stmt)
        return fail(sql_error(stmt.error()));
    if (auto bound = stmt->bind_all(account_id); !bound)
        return fail(sql_error(bound.error()));
    std::map<std::string, Kept, std::less<>> rows;
    while (true) {
        auto row = stmt->step();
        if (!row)
            return fail(sql_error(row.error()));
        // A step that succeeds but holds false means there are no more rows; this is the normal
        // way out of the loop.
        if (!*row)
            return rows;
        // The column numbers follow the SELECT list above, so the two must be changed together.
        rows[stmt->text(0)] = Kept {stmt->int64(1) != 0, stmt->int64(2) != 0, stmt->text(3)};
    }
}

}

std::string unavailable_text(sources::SourceType type)
{
    return fmt::format("one or more selected {} channels are unavailable", source_label(type));
}

// Gives the ids as the table holds them, without comparing them with what the source currently
// offers. No rows give an empty vector.
Result<std::vector<std::string>, TextError> selected_channel_ids(sqlite::Connection& db, std::string_view account_id)
{
    // Each save writes the rows anew in its order; a channel's selected_at is older when it stayed.
    auto stmt = db.prepare("SELECT channel_id FROM source_monitored_channels WHERE account_id = ? ORDER BY rowid");
    if (!stmt)
        return fail(sql_error(stmt.error()));
    if (auto bound = stmt->bind_all(account_id); !bound)
        return fail(sql_error(bound.error()));
    std::vector<std::string> ids;
    while (true) {
        auto row = stmt->step();
        if (!row)
            return fail(sql_error(row.error()));
        if (!*row)
            return ids;
        ids.push_back(stmt->text(0));
    }
}

Result<void, TextError> store_selection(sqlite::Connection& db, std::string_view account_id, const std::vector<std::string>& ids,
    const std::map<std::string, const sources::SourceChannel*, std::less<>>& listed, const support::Clock& clock)
{
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(sql_error(transaction.error()));
    // Must come before the DELETE, which removes the flags and times that the new rows are to
    // carry. Reading inside the transaction ties the carried values to the rows being replaced.
    TRY_ASSIGN(auto rows, current_rows(db, account_id));
    if (auto deleted = sqlite::execute(db, "DELETE FROM source_monitored_channels WHERE account_id = ?", account_id); !deleted)
        return fail(sql_error(deleted.error()));
    for (const auto& id : ids) {
        // The result of find is dereferenced unchecked, so an id missing from listed would be
        // undefined behaviour. set_source_channels meets this condition by refusing unknown ids
        // first.
        const auto& channel = *listed.find(id)->second;
        auto kept = rows.find(id);
        // With stored rows A and B and the request B, C, channel B keeps its flags and time, C
        // gets two false flags and the current time, and A is gone. If A is chosen again later it
        // counts as new, because its row no longer exists.
        auto carried = kept == rows.end() ? Kept {false, false, support::format_sql_time(clock.now())} : kept->second;
        auto inserted = sqlite::execute(db,
            "INSERT INTO source_monitored_channels (account_id, source_type, channel_id, title, username, channel_type, "
            "parent_title, selected_at, manage_enabled, manage_fallback_recent) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            account_id, sources::to_text(channel.source_type), id, channel.title, channel.username,
            sources::to_text(channel.channel_type), channel.parent_title, carried.selected_at, carried.manage_enabled,
            carried.manage_fallback_recent);
        if (!inserted)
            return fail(sql_error(inserted.error()));
    }
    // The deletion and the new rows take effect together here; each earlier return leaves the
    // transaction uncommitted.
    if (auto committed = transaction->commit(); !committed)
        return fail(sql_error(committed.error()));
    return {};
}

}

namespace tessarine::app::commands {

namespace asio = boost::asio;
using sources::SourceChannel;

// Asks the source for its channels before reading the table, so a source that cannot list them
// ends the command without a database job.
asio::awaitable<Answer> get_source_channels(CommandCall& call)
{
    CO_TRY_ASSIGN(auto command, read_source_command(call, requests::read_source_request));
    auto listing = command.source->list_channels();
    CO_TRY_ASSIGN(auto listed, with_text(co_await std::move(listing)));
    auto job = [account = command.source->account_id()](database::Connection& db) {
        return source_channels::selected_channel_ids(db, account);
    };
    CO_TRY_ASSIGN(auto selected, with_text(co_await database::run(call.state->db, std::move(job))));
    co_return write_source_channels(SourceChannels {std::move(listed), std::move(selected)});
}

// Answers with the same shape as get_source_channels, built from the list fetched here and the
// requested ids.
asio::awaitable<Answer> set_source_channels(CommandCall& call)
{
    CO_TRY_ASSIGN(auto command, read_source_command(call, requests::read_source_channel_selection_request));
    const auto& source = command.source;
    const auto& ids = command.request.channel_ids;
    auto listing = source->list_channels();
    CO_TRY_ASSIGN(auto listed, with_text(co_await std::move(listing)));
    // Holds pointers into listed, so that vector must not be changed or moved from until the store
    // job is done. It is moved only in the final answer.
    std::map<std::string, const SourceChannel*, std::less<>> by_id;
    for (const auto& channel : listed)
        by_id.emplace(channel.external_id, &channel);
    // One unknown id refuses the whole request before the source or the table has been touched.
    for (const auto& id : ids)
        if (!by_id.contains(id))
            co_return std::unexpected(source_channels::unavailable_text(source->source_type()));

    auto account = source->account_id();
    // What the table holds now is what the running source is handed back if the table cannot
    // follow it, so the two never disagree.
    auto read_stored = [account](database::Connection& db) { return source_channels::selected_channel_ids(db, account); };
    CO_TRY_ASSIGN(auto stored, with_text(co_await database::run(call.state->db, std::move(read_stored))));

    // The source goes first: if it refuses the ids, the command ends with the table unchanged.
    auto following = source->set_monitored_channels(ids);
    CO_TRY(with_text(co_await std::move(following)));

    // Captures by reference, which works because these locals stay in the suspended coroutine's
    // frame while the job runs.
    auto store = [&account, &ids, &by_id](database::Connection& db) {
        return source_channels::store_selection(db, account, ids, by_id);
    };
    auto saved = co_await database::run(call.state->db, std::move(store));
    if (!saved) {
        // A failed restore is only logged; the window still receives the error of the save, which
        // is what caused the undo.
        auto restoring = source->set_monitored_channels(std::move(stored));
        auto restored = co_await std::move(restoring);
        if (!restored)
            log::warn(source_channels::log_target, "the running channel selection could not be restored after a failed save",
                {{"source", std::string(sources::to_text(source->source_type()))}, {"error", restored.error().text()}});
        co_return std::unexpected(std::move(saved.error().message));
    }
    co_return write_source_channels(SourceChannels {std::move(listed), ids});
}

}
