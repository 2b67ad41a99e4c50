/*
 * Stores a note as one row of outbound_events and reads the settings row that holds the last
 * symbol-mapping sync time. The functions in the journal namespace do the SQL on a connection they
 * are given. The coroutines in the commands namespace decode the request, pass that work to
 * database::run as a job and turn its result into JSON text or an error message.
 */
#include "app/journal.hpp"

#include "app/commands.hpp"
#include "app/requests.hpp"
#include "database/async.hpp"
#include "lib.hpp"
#include "resync.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace tessarine::app::journal {

namespace sqlite = support::sqlite;
namespace json = support::json;

namespace {

// Counts by letting decode move offset past one code point a turn, so the limit is in characters,
// not bytes: "aé€" takes 6 bytes in UTF-8 and counts as 3.
std::size_t code_points(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        support::utf8::decode(text, offset);
    return count;
}

}

Result<std::string, TextError> add_journal_note(sqlite::Connection& db, std::string_view body, support::TimePoint now)
{
    auto trimmed = support::utf8::trim(body);
    // Measured after the trim, so a note of blanks alone has length 0 and is refused, and blanks
    // around a note of exactly 10000 characters do not push it over.
    auto length = code_points(trimmed);
    if (length < 1 || length > max_note_characters)
        return fail(TextError {"journal note must contain 1 to 10000 characters"});
    auto id = support::new_uuid_text();
    std::string payload;
    json::Writer(payload).begin_object().member_string("body", trimmed).end_object();
    // One text fills both created_at and next_attempt_at, so the first attempt is not put off past
    // the note's creation.
    auto time = support::format_sql_time(now);
    auto inserted = sqlite::execute(db,
        "INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, next_attempt_at) "
        "VALUES (?, NULL, 'JOURNAL_NOTE', ?, ?, ?)",
        id, payload, time, time);
    if (!inserted)
        return fail(TextError {"cloud persistence failed: " + inserted.error().text()});
    return id;
}

Result<SymbolMappingSyncStatus, TextError> symbol_mapping_sync_status(sqlite::Connection& db)
{
    auto failed = [](const sqlite::Error& e) { return TextError {"could not load symbol-mapping sync state: " + e.text()}; };
    auto stmt = db.prepare("SELECT value_json FROM agent_settings WHERE key = 'symbol_mappings_last_synced_at'");
    if (!stmt)
        return fail(failed(stmt.error()));
    auto row = stmt->step();
    if (!row)
        return fail(failed(row.error()));
    SymbolMappingSyncStatus status;
    // A missing row and a NULL value both leave the status as it was constructed; neither is an
    // error.
    if (*row && !stmt->is_null(0))
        status.last_synced_at = resync::stored_json_time(stmt->text(0));
    return status;
}

}

namespace tessarine::app::commands {

namespace asio = boost::asio;

asio::awaitable<Answer> add_journal_note(CommandCall& call)
{
    auto request = read_request(call, requests::read_journal_note_command_request);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    // The body is captured by reference: request stays in the coroutine's frame until the awaited
    // job is done. The time is taken here, so a wait before the job runs does not shift it.
    auto job = [&body = request->body, now = support::utc_now()](database::Connection& db) {
        return journal::add_journal_note(db, body, now);
    };
    auto id = co_await database::run(call.state->db, std::move(job));
    if (!id)
        co_return std::unexpected(std::move(id.error().message));
    std::string out;
    support::json::Writer(out).string(*id);
    co_return out;
}

asio::awaitable<Answer> get_symbol_mapping_sync_status(CommandCall& call)
{
    auto job = [](database::Connection& db) { return journal::symbol_mapping_sync_status(db); };
    auto status = co_await database::run(call.state->db, std::move(job));
    if (!status)
        co_return std::unexpected(std::move(status.error().message));
    co_return write_symbol_mapping_sync_status(*status);
}

}
