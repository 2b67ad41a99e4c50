/*
 * Loads and stores the two trade-management flags of an account's followed channels, and answers
 * the two window commands built on them. Each command first resolves its source and request with
 * read_source_command, then passes a lambda to database::run, which gives it the connection. The
 * set command updates one row, stops with an error when no row matched, and otherwise reloads the
 * list, so both commands answer in the same form.
 */
#include "app/channel_management.hpp"

#include "app/commands.hpp"
#include "app/requests.hpp"
#include "app/source_command.hpp"
#include "database/async.hpp"
#include "lib.hpp"

#include <fmt/format.h>

namespace tessarine::app::channel_management {

namespace sqlite = support::sqlite;

namespace {

TextError sql_error(const sqlite::Error& e) { return TextError {e.text()}; }

}

Result<std::vector<SourceChannelManagement>, TextError> load_channel_management(sqlite::Connection& db, std::string_view account_id)
{
    auto stmt = db.prepare("SELECT channel_id, title, parent_title, manage_enabled, manage_fallback_recent "
                           "FROM source_monitored_channels WHERE account_id = ? ORDER BY parent_title, title");
    if (!stmt)
        return fail(sql_error(stmt.error()));
    if (auto bound = stmt->bind_all(account_id); !bound)
        return fail(sql_error(bound.error()));
    std::vector<SourceChannelManagement> channels;
    while (true) {
        // A step has three outcomes: an error, false once the rows are used up, or true with a row
        // to read. An account without channels ends on the first step and gets an empty list, not
        // an error.
        auto row = stmt->step();
        if (!row)
            return fail(sql_error(row.error()));
        if (!*row)
            return channels;
        // Columns are read by position, so this order must follow the SELECT list; any nonzero
        // flag counts as true.
        channels.push_back({stmt->text(0), stmt->text(1), stmt->optional_text(2), stmt->int64(3) != 0, stmt->int64(4) != 0});
    }
}

Result<bool, TextError> store_channel_management(sqlite::Connection& db, std::string_view account_id, std::string_view channel_id,
    bool manage_enabled, bool manage_fallback_recent)
{
    // The fallback is bound as the conjunction of both flags: enabled = false with fallback = true
    // stores false for both, so switching management off also discards an earlier fallback choice.
    auto changed = sqlite::execute(db,
        "UPDATE source_monitored_channels SET manage_enabled = ?, manage_fallback_recent = ? WHERE account_id = ? AND channel_id = ?",
        manage_enabled, manage_enabled && manage_fallback_recent, account_id, channel_id);
    if (!changed)
        return fail(sql_error(changed.error()));
    // SQLite counts the rows an UPDATE matched, even when the new values equal the old ones, so
    // storing the same flags again still gives true.
    return *changed > 0;
}

}

namespace tessarine::app::commands {

namespace asio = boost::asio;

asio::awaitable<Answer> get_source_channel_management(CommandCall& call)
{
    CO_TRY_ASSIGN(auto command, read_source_command(call, requests::read_source_request));
    auto job = [account = command.source->account_id()](database::Connection& db) {
        return channel_management::load_channel_management(db, account);
    };
    CO_TRY_ASSIGN(auto channels, with_text(co_await database::run(call.state->db, std::move(job))));
    co_return write_source_channel_management(channels);
}

asio::awaitable<Answer> set_source_channel_management(CommandCall& call)
{
    CO_TRY_ASSIGN(auto command, read_source_command(call, requests::read_source_channel_management_request));
    auto account = command.source->account_id();
    // Capturing by reference works because account and command live in this coroutine's frame,
    // which stays suspended until the awaited job has finished.
    auto store = [&account, &r = command.request](database::Connection& db) {
        return channel_management::store_channel_management(db, account, r.channel_id, r.manage_enabled, r.manage_fallback_recent);
    };
    CO_TRY_ASSIGN(auto changed, with_text(co_await database::run(call.state->db, std::move(store))));
    if (!changed)
        co_return std::unexpected(fmt::format("that {} channel is not being monitored", source_label(command.source->source_type())));
    // The whole list, read after the update, as other tasks may have changed it meanwhile.
    auto load = [&account](database::Connection& db) { return channel_management::load_channel_management(db, account); };
    CO_TRY_ASSIGN(auto channels, with_text(co_await database::run(call.state->db, std::move(load))));
    co_return write_source_channel_management(channels);
}

}
