/*
 * Fills the cloud outbox table `outbound_events` and reports on its state. A full resync opens one
 * transaction in `queue_on`, reads mappings, connected terminals and recent messages, turns them
 * into events through `enqueue_outbound_event` and `signals::queue_signal_sync`, stamps
 * `last_resync_at`, and commits last. `sync_health` later reads the same outbox and that stamp
 * back. `queue_history_import` leaves a separate request in `agent_settings`. SQL failures pass
 * through `checked`, so callers see a `TextError` in the wording of `cloud::database_error_text`.
 */
#include "resync.hpp"

#include "cloud/database_error.hpp"
#include "routing/settings.hpp"
#include "signals/sync.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

namespace tessarine::resync {

namespace sqlite = support::sqlite;
namespace json = support::json;
using support::TimePoint;

namespace {

TextError database_error(const sqlite::Error& error)
{
    return TextError {cloud::database_error_text(error)};
}

// Bridges the two error types so that `TRY` and `TRY_ASSIGN` can be used on SQL calls in functions
// returning `TextError`. It takes the result as an rvalue and moves the value out, which lets
// statements and transactions pass through.
template<typename T>
Result<T, TextError> checked(sqlite::Result<T>&& result)
{
    if (!result)
        return std::unexpected(database_error(result.error()));
    // A void result has no value to dereference, so it needs a branch of its own at compile time.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// Runs a query and hands every row to `each`.
template<typename Each, typename... Args>
Result<void, TextError> for_each_row(sqlite::Connection& db, std::string_view sql, Each&& each, const Args&... args)
{
    // The statement lives only inside this function, so the query is finished by the time the
    // caller goes on to write. `args` bind to the `?` marks in the order given, although they come
    // after the callback in the call.
    TRY_ASSIGN(auto stmt, checked(db.prepare(sql)));
    TRY(checked(stmt.bind_all(args...)));
    while (true) {
        TRY_ASSIGN(bool row, checked(stmt.step()));
        if (!row)
            return {};
        // The callback sees the statement positioned on the current row and must copy what it
        // needs, because the next `step` moves on. It has no way to stop the loop or report an
        // error.
        each(stmt);
    }
}

// One connected row of `terminal_instances`. The field order must match the column order of the
// SELECT in `queue_on`, which fills it by position. The optional fields are nullable columns.
struct TerminalSnapshot {
    std::string id;
    std::string destination_type;
    std::string display_name;
    std::optional<std::string> account_login;
    std::optional<std::string> broker;
    std::optional<std::string> account_mode;
    std::optional<std::string> margin_mode;
    std::optional<std::string> ea_version;
};

// Writes the key even without a value, as null, so the payload has the same set of keys for each
// terminal.
void optional_member(json::Writer& writer, std::string_view key, const std::optional<std::string>& value)
{
    writer.key(key);
    if (value)
        writer.string(*value);
    else
        writer.null();
}

std::string account_snapshot_payload(const TerminalSnapshot& terminal, TimePoint observed_at)
{
    std::string payload;
    json::Writer writer(payload);
    writer.begin_object();
    optional_member(writer, "account_login", terminal.account_login);
    optional_member(writer, "account_mode", terminal.account_mode);
    optional_member(writer, "broker", terminal.broker);
    // A constant, which holds because `queue_on` selects only terminals whose `disconnected_at` is
    // NULL. A caller passing other rows would have to change this.
    writer.key("connected").boolean(true);
    writer.member_string("destination_type", terminal.destination_type);
    optional_member(writer, "ea_version", terminal.ea_version);
    optional_member(writer, "margin_mode", terminal.margin_mode);
    writer.member_string("observed_at", support::format_json_time(observed_at));
    writer.member_string("terminal_id", terminal.id);
    writer.member_string("terminal_name", terminal.display_name);
    writer.end_object();
    return payload;
}

Result<ResyncSummary, TextError> queue_on(sqlite::Connection& db, TimePoint now)
{
    // Each `TRY` below returns before the commit at the end, so a failure part way leaves the
    // events queued so far uncommitted.
    TRY_ASSIGN(auto transaction, checked(sqlite::Transaction::begin(db)));
    ResyncSummary summary;

    std::vector<routing::SymbolMapping> mappings;
    TRY(for_each_row(db,
        "SELECT provider_symbol, broker_symbol, volume_min, volume_max, volume_step FROM local_symbol_mappings "
        "ORDER BY provider_symbol",
        [&](sqlite::Statement& row) {
            mappings.push_back({row.text(0), row.text(1), row.real(2), row.real(3), row.real(4)});
        }));
    // The reference stays "default" when no routing settings row exists, when its terminal is not
    // in `terminal_instances`, or when that terminal has no login.
    std::string account_ref = "default";
    TRY(for_each_row(db,
        "SELECT t.account_login FROM local_routing_settings s JOIN terminal_instances t ON t.id = s.terminal_id "
        "WHERE s.id = 1",
        [&](sqlite::Statement& row) {
            if (auto login = row.optional_text(0))
                account_ref = *login;
        }));
    // Queued even when there are no mappings, with an empty list, which is why the event count
    // starts at 1.
    TRY(enqueue_outbound_event(db, "SYMBOL_MAPPINGS", routing::symbol_mappings_payload(account_ref, mappings), now));
    summary.symbol_mappings = mappings.size();
    summary.queued_events = 1;

    std::vector<TerminalSnapshot> terminals;
    TRY(for_each_row(db,
        "SELECT id, destination_type, display_name, account_login, broker, account_mode, margin_mode, ea_version "
        "FROM terminal_instances WHERE disconnected_at IS NULL",
        [&](sqlite::Statement& row) {
            terminals.push_back({row.text(0), row.text(1), row.text(2), row.optional_text(3), row.optional_text(4),
                row.optional_text(5), row.optional_text(6), row.optional_text(7)});
        }));
    for (const auto& terminal : terminals) {
        TRY(enqueue_outbound_event(db, "ACCOUNT_SNAPSHOT", account_snapshot_payload(terminal, now), now));
    }
    summary.accounts = terminals.size();
    // With 12 mappings, 2 terminals and 200 messages the total is 1 + 2 + 200 = 203: the mappings
    // share one event.
    summary.queued_events += terminals.size();

    // Only ids are collected here. `queue_signal_sync` is called after the SELECT has ended,
    // newest message first.
    std::vector<std::string> messages;
    TRY(for_each_row(db, "SELECT id FROM source_messages ORDER BY received_at DESC LIMIT ?",
        [&](sqlite::Statement& row) { messages.push_back(row.text(0)); },
        static_cast<std::int64_t>(resync_message_limit)));
    for (const auto& message_id : messages) {
        TRY(signals::queue_signal_sync(db, message_id));
    }
    summary.signals = messages.size();
    summary.queued_events += messages.size();

    std::string resynced_at;
    // `append_string` adds the JSON quotes, so the column holds a JSON string, the form
    // `stored_json_time` accepts. The `updated_at` column takes the SQL time format instead.
    json::append_string(resynced_at, support::format_json_time(now));
    TRY(checked(sqlite::execute(db,
        "INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('last_resync_at', ?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
        resynced_at, support::format_sql_time(now))));
    // The success line is logged, and the summary returned, only once the commit has gone through.
    TRY(checked(transaction.commit()));

    log::info(log_target, "queued a full state resync",
        {{"mappings", summary.symbol_mappings}, {"terminals", summary.accounts}, {"signals", summary.signals}});
    return summary;
}

}

std::string to_json(const ResyncSummary& summary)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object()
        .member_u64("symbolMappings", summary.symbol_mappings)
        .member_u64("accounts", summary.accounts)
        .member_u64("signals", summary.signals)
        .member_u64("queuedEvents", summary.queued_events)
        .end_object();
    return out;
}

// A stored JSON string holding an RFC 3339 time; anything else reads as none.
std::optional<TimePoint> stored_json_time(std::string_view value_json)
{
    // Text that does not parse, or a JSON value of another type such as a number, gives none
    // instead of an error, so a damaged setting cannot make `sync_health` fail.
    auto value = json::parse(value_json);
    if (!value || !value->is_string())
        return std::nullopt;
    return support::parse_time(value->as_string());
}

namespace {

constexpr std::string_view history_import_key = "pending_history_import_from";

// Reads column 0 without checking that a row came back, so it is only for queries that yield one
// whatever the table holds, such as `COUNT(*)` without GROUP BY.
Result<std::int64_t, TextError> count_of(sqlite::Connection& db, std::string_view sql)
{
    TRY_ASSIGN(auto stmt, checked(db.prepare(sql)));
    TRY(checked(stmt.step()));
    return stmt.int64(0);
}

// A time column as the SQL layer decodes it: none for NULL, an error for a text that is no time.
Result<std::optional<TimePoint>, TextError> optional_time_of(sqlite::Connection& db, std::string_view sql)
{
    TRY_ASSIGN(auto stmt, checked(db.prepare(sql)));
    TRY_ASSIGN(bool row, checked(stmt.step()));
    // `MIN` and `MAX` over no rows still return one row holding NULL, so an empty outbox ends here
    // through the NULL test.
    if (!row || stmt.is_null(0))
        return std::optional<TimePoint> {};
    auto text = stmt.text(0);
    auto time = support::parse_time(text);
    if (!time)
        return std::unexpected(TextError {fmt::format(
            "local database error: error occurred while decoding column 0: \"{}\" is not a valid time", text)});
    return std::optional<TimePoint> {*time};
}

void optional_time_member(json::Writer& writer, std::string_view key, const std::optional<TimePoint>& time)
{
    writer.key(key);
    if (time)
        writer.string(support::format_json_time(*time));
    else
        writer.null();
}

}

Result<void, TextError> queue_history_import(sqlite::Connection& db, std::int64_t days, const support::Clock& clock)
{
    // Both bounds are allowed. Checking first also keeps the multiplication below small: at most
    // 3650 * 86,400 = 315,360,000 seconds.
    if (days < history_window_min_days || days > history_window_max_days)
        return fail(TextError {fmt::format("history window must be between {} and {} days", history_window_min_days,
            history_window_max_days)});
    TRY_ASSIGN(auto connected, count_of(db, "SELECT COUNT(*) FROM terminal_instances WHERE disconnected_at IS NULL"));
    if (connected == 0)
        return fail(TextError {"no MetaTrader terminal is connected to import history from"});
    // For 30 days this goes back 2,592,000 seconds and drops the fraction downwards, so the window
    // never starts later than asked. The bare digits are already a valid JSON number and need no
    // quoting.
    auto start = std::chrono::floor<std::chrono::seconds>(clock.now() - std::chrono::seconds(days * 86'400));
    auto seconds = std::to_string(start.time_since_epoch().count());
    TRY(checked(sqlite::execute(db,
        "INSERT INTO agent_settings (key, value_json, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json, updated_at=excluded.updated_at",
        history_import_key, seconds, support::format_sql_time(clock.now()))));
    log::info(log_target, "queued an MT5 account history import for the next EA heartbeat", {{"days", days}});
    return {};
}

Result<SyncHealth, TextError> sync_health(sqlite::Connection& db)
{
    // One statement after another: no transaction holds them together.
    SyncHealth health;
    // Rows of ("A", 3, 1) and ("B", 2, 0) give pending 5 and failing 1: failing rows are part of
    // pending, not added to it. An empty outbox yields no groups and leaves both totals at 0.
    TRY(for_each_row(db, pending_by_type_sql,
        [&](sqlite::Statement& row) {
            health.pending_by_type.push_back({row.text(0), row.int64(1)});
            health.pending += row.int64(1);
            health.failing += row.int64(2);
        },
        failing_attempt_count));
    TRY_ASSIGN(health.oldest_pending_at, optional_time_of(db, oldest_pending_sql));
    TRY_ASSIGN(health.last_synced_at, optional_time_of(db, "SELECT MAX(sent_at) FROM outbound_events WHERE sent_at IS NOT NULL"));
    {
        TRY_ASSIGN(auto stmt, checked(db.prepare("SELECT value_json FROM agent_settings WHERE key = ?")));
        TRY(checked(stmt.bind_all(std::string_view("last_resync_at"))));
        TRY_ASSIGN(bool row, checked(stmt.step()));
        // A device that has never resynced has no such row, and `last_resync_at` stays empty.
        if (row && !stmt.is_null(0))
            health.last_resync_at = stored_json_time(stmt.text(0));
    }
    return health;
}

std::string to_json(const SyncHealth& health)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object().member_i64("pending", health.pending).member_i64("failing", health.failing);
    optional_time_member(writer, "oldestPendingAt", health.oldest_pending_at);
    optional_time_member(writer, "lastSyncedAt", health.last_synced_at);
    optional_time_member(writer, "lastResyncAt", health.last_resync_at);
    writer.key("pendingByType").begin_array();
    for (const auto& type : health.pending_by_type)
        writer.begin_object().member_string("eventType", type.event_type).member_i64("pending", type.pending).end_object();
    writer.end_array().end_object();
    return out;
}

// Runs on the caller's connection and so joins a transaction open there, as in `queue_on`. Each
// call makes a new id, so queuing the same payload twice gives two rows. `created_at` and
// `next_attempt_at` get the same text, which makes the row due at once.
Result<void, TextError> enqueue_outbound_event(
    sqlite::Connection& db, std::string_view event_type, std::string_view payload_json, TimePoint now)
{
    auto now_text = support::format_sql_time(now);
    TRY(checked(sqlite::execute(db,
        "INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, next_attempt_at) "
        "VALUES (?, NULL, ?, ?, ?, ?)",
        support::new_uuid_text(), event_type, payload_json, now_text, now_text)));
    return {};
}

Result<ResyncSummary, TextError> queue_full_resync(sqlite::Connection& db, const support::Clock& clock)
{
    return queue_on(db, clock.now());
}

Result<ResyncSummary, TextError> queue_full_resync(const database::Pool& pool, const support::Clock& clock)
{
    // The time is taken before waiting for a connection, so the snapshots and the stamp carry the
    // moment of the request.
    TimePoint now = clock.now();
    auto lease = pool.acquire();
    if (!lease)
        return std::unexpected(TextError {"local database error: " + lease.error().text()});
    return queue_on(**lease, now);
}

// Turns a failure into a warning, so start-up goes on without the resync. On success this line
// follows the one `queue_on` has already logged.
void run_startup_resync(const database::Pool& pool, const support::Clock& clock)
{
    auto summary = queue_full_resync(pool, clock);
    if (summary)
        log::info(log_target, "queued startup state resync", {{"events", summary->queued_events}});
    else
        log::warn(log_target, "startup state resync failed", {{"error", summary.error().message}});
}

}
