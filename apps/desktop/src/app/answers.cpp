/*
 * Turns database rows into the JSON answers the window reads. RowDecoder takes typed values from a
 * row and remembers the first fault, so a caller can read a whole row and check once. The signal
 * inbox is read in two passes, messages first and then their destination outcomes, which are
 * attached by message id. The writers append to one string through a shared json::Writer, where
 * each key must be followed by its value; absent values are written as null, so the keys of an
 * object do not vary.
 */
#include "app/answers.hpp"

#include "routing/in_flight.hpp"
#include "routing/texts.hpp"
#include "signals/sync.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessarine::app {

namespace json = support::json;
namespace sqlite = support::sqlite;

// The key is written in either case, so a reader sees null for a missing value and never a missing
// key. An empty string is still written as a string; callers that want null for it go through
// non_empty first.
void write_optional_text(json::Writer& writer, std::string_view key, const std::optional<std::string>& value)
{
    writer.key(key);
    if (value)
        writer.string(*value);
    else
        writer.null();
}

void write_optional_time(json::Writer& writer, std::string_view key, const std::optional<support::TimePoint>& value)
{
    writer.key(key);
    if (value)
        writer.string(support::format_json_time(*value));
    else
        writer.null();
}

void write_optional_number(json::Writer& writer, std::string_view key, const std::optional<double>& value)
{
    writer.key(key);
    if (value)
        writer.f64(*value);
    else
        writer.null();
}

void write_time(json::Writer& writer, std::string_view key, support::TimePoint value)
{
    writer.key(key).string(support::format_json_time(value));
}

// Keeps a reference to the statement, which must outlive the decoder and stay on the row being
// read.
RowDecoder::RowDecoder(sqlite::Statement& row) : m_row(row) {}

// Accepts TEXT only and converts nothing: a number or NULL records a mismatch and returns an empty
// string. That string is only a placeholder, so the caller must look at error before using it.
std::string RowDecoder::text(int column, std::string_view name)
{
    auto value = m_row.value(column);
    if (auto* s = std::get_if<std::string>(&value))
        return *s;
    mismatch(name, value, "TEXT");
    return {};
}

// NULL is a valid absence here and records no fault. A value of another type is still a mismatch,
// because it goes through text().
std::optional<std::string> RowDecoder::optional_text(int column, std::string_view name)
{
    if (m_row.is_null(column))
        return std::nullopt;
    return text(column, name);
}

// Accepts a stored INTEGER only; a REAL such as 2.0 is a mismatch, and the 0 returned then is a
// placeholder.
std::int64_t RowDecoder::integer(int column, std::string_view name)
{
    auto value = m_row.value(column);
    if (auto* n = std::get_if<std::int64_t>(&value))
        return *n;
    mismatch(name, value, "INTEGER");
    return 0;
}

// Takes an INTEGER as well, since SQLite can hand back a whole number that way: a price stored as
// 2350 becomes 2350.0. NULL and a mismatch both return nothing, and only error tells them apart.
std::optional<double> RowDecoder::optional_real(int column, std::string_view name)
{
    auto value = m_row.value(column);
    if (std::holds_alternative<sqlite::Null>(value))
        return std::nullopt;
    if (auto* d = std::get_if<double>(&value))
        return *d;
    if (auto* n = std::get_if<std::int64_t>(&value))
        return double(*n);
    mismatch(name, value, "REAL");
    return std::nullopt;
}

support::TimePoint RowDecoder::time(int column, std::string_view name)
{
    auto stored = text(column, name);
    // Stops at a fault from this column or an earlier one. Without this, the empty placeholder
    // from text() would go on to be parsed as a time.
    if (error)
        return {};
    auto parsed = support::parse_time(stored);
    if (!parsed) {
        fault(name, fmt::format("\"{}\" is not a valid time", stored));
        return {};
    }
    return *parsed;
}

std::optional<support::TimePoint> RowDecoder::optional_time(int column, std::string_view name)
{
    if (m_row.is_null(column))
        return std::nullopt;
    return time(column, name);
}

namespace {

// Names the stored type for the error text by its position in the variant, so the cases must
// follow the order of the alternatives in sqlite::Value.
std::string_view type_name(const sqlite::Value& value)
{
    switch (value.index()) {
    case 0:
        return "NULL";
    case 1:
        return "INTEGER";
    case 2:
        return "REAL";
    case 3:
        return "TEXT";
    default:
        return "BLOB";
    }
}

}

// A NULL status, for example, reads: error occurred while decoding column "status": mismatched
// types; the column holds NULL where TEXT is needed.
void RowDecoder::mismatch(std::string_view name, const sqlite::Value& value, std::string_view wanted)
{
    fault(name, fmt::format("mismatched types; the column holds {} where {} is needed", type_name(value), wanted));
}

void RowDecoder::fault(std::string_view name, std::string detail)
{
    // The first fault wins, so the message names the column where decoding went wrong first and
    // later faults in the row do not replace it.
    if (!error)
        error = TextError {fmt::format("error occurred while decoding column \"{}\": {}", name, detail)};
}

namespace {

constexpr std::string_view signal_inbox_query =
    "SELECT m.id AS id, COALESCE(c.title, m.channel_id) AS channel_title, m.status AS status, m.raw_text AS raw_text, "
    "m.rejection_reason AS rejection_reason, m.duplicate_count AS duplicate_count, s.intent AS intent, "
    "s.manage_json AS manage_json, s.order_type AS order_type, s.symbol AS symbol, s.side AS side, "
    "s.entry_price AS entry_price, s.stop_loss AS stop_loss, s.take_profit AS take_profit, m.received_at AS received_at, "
    "s.routing_status AS routing_status, s.routing_reason AS routing_reason, s.routed_command_id AS routed_command_id, "
    "cmd.status AS execution_status, "
    "(SELECT COUNT(*) FROM signal_destination_routing r WHERE r.signal_id = s.signal_id AND r.status = 'QUEUED') "
    "AS routed_destinations, "
    "(SELECT COUNT(*) FROM signal_destination_routing r WHERE r.signal_id = s.signal_id) AS total_destinations "
    "FROM source_messages m "
    "LEFT JOIN normalized_signals s ON s.source_message_id = m.id "
    "LEFT JOIN source_monitored_channels c ON c.account_id = m.account_id AND c.channel_id = m.channel_id "
    "LEFT JOIN commands cmd ON cmd.command_id = s.routed_command_id "
    "ORDER BY m.received_at DESC LIMIT ?";

// The destination outcomes of the signals of the listed messages.
constexpr std::string_view destination_outcomes_query =
    "SELECT s.source_message_id, COALESCE(NULLIF(d.label, ''), t.display_name, r.destination_id), r.status, r.reason, "
    "cmd.status "
    "FROM signal_destination_routing r "
    "JOIN normalized_signals s ON s.signal_id = r.signal_id "
    "LEFT JOIN routing_destinations d ON d.destination_id = r.destination_id "
    "LEFT JOIN terminal_instances t ON t.id = d.terminal_id "
    "LEFT JOIN commands cmd ON cmd.command_id = r.command_id "
    "WHERE s.source_message_id IN (SELECT id FROM source_messages ORDER BY received_at DESC LIMIT ?) "
    "ORDER BY d.created_at, r.destination_id";

// Treats an empty text like a missing one, so that it is written as null.
std::optional<std::string> non_empty(std::optional<std::string> text)
{
    if (text && text->empty())
        return std::nullopt;
    return text;
}

// Steps through the rows of one of the inbox queries, bound to the inbox's size; a row that does
// not decode fails the whole read, so what `take` kept of it is never used.
template <typename Take>
Result<void, TextError> for_each_inbox_row(database::Connection& db, std::string_view sql, Take take)
{
    auto stmt = db.prepare(sql);
    if (!stmt)
        return fail(TextError {stmt.error().text()});
    // Both queries take the same limit as their only parameter, which keeps the outcomes to the
    // same number of newest messages as the list.
    if (auto bound = stmt->bind_all(signal_inbox_limit); !bound)
        return fail(TextError {bound.error().text()});
    while (true) {
        auto more = stmt->step();
        if (!more)
            return fail(TextError {more.error().text()});
        if (!*more)
            return {};
        RowDecoder d(*stmt);
        // The callback runs before the error check and may therefore store placeholders; the
        // return below makes the caller discard them.
        take(d);
        if (d.error)
            return fail(std::move(*d.error));
    }
}

}

// The rows are complete only after both passes. If either fails, its error is returned and no
// partial list gets out.
Result<std::vector<SignalInboxRow>, TextError> read_signal_inbox_rows(database::Connection& db)
{
    std::vector<SignalInboxRow> rows;
    // The fields are initialized in the order written, which is also the column order of the
    // query, so the error names the leftmost faulty column.
    auto listed = for_each_inbox_row(db, signal_inbox_query, [&rows](RowDecoder& d) {
        rows.push_back(SignalInboxRow {
            .id = d.text(0, "id"),
            .channel_title = d.text(1, "channel_title"),
            .status = d.text(2, "status"),
            .raw_text = d.text(3, "raw_text"),
            .rejection_reason = d.optional_text(4, "rejection_reason"),
            .duplicate_count = d.integer(5, "duplicate_count"),
            .intent = d.optional_text(6, "intent"),
            .manage_json = d.optional_text(7, "manage_json"),
            .order_type = d.optional_text(8, "order_type"),
            .symbol = d.optional_text(9, "symbol"),
            .side = d.optional_text(10, "side"),
            .entry_price = d.optional_real(11, "entry_price"),
            .stop_loss = d.optional_real(12, "stop_loss"),
            .take_profit = d.optional_real(13, "take_profit"),
            .received_at = d.time(14, "received_at"),
            .routing_status = d.optional_text(15, "routing_status"),
            .routing_reason = d.optional_text(16, "routing_reason"),
            .routed_command_id = d.optional_text(17, "routed_command_id"),
            .execution_status = d.optional_text(18, "execution_status"),
            .routed_destinations = d.integer(19, "routed_destinations"),
            .total_destinations = d.integer(20, "total_destinations"),
        });
    });
    if (!listed)
        return fail(std::move(listed.error()));
    // Adds one outcome per destination, in the order the query sorts them. The label is the
    // destination's own if it is not empty, else the terminal's display name, else the destination
    // id.
    auto outcomes = for_each_inbox_row(db, destination_outcomes_query, [&rows](RowDecoder& d) {
        auto message_id = d.text(0, "source_message_id");
        DestinationOutcome outcome {
            .label = d.text(1, "destination_label"),
            .status = d.text(2, "status"),
            .reason = d.optional_text(3, "reason"),
            .execution_status = d.optional_text(4, "execution_status"),
        };
        // The two queries pick the newest messages separately, so an outcome can belong to a
        // message that the first one did not list; it is then left out. The search is linear, over
        // a list bounded by the inbox limit.
        auto row = std::ranges::find(rows, message_id, &SignalInboxRow::id);
        if (row != rows.end())
            row->destinations.push_back(std::move(outcome));
    });
    if (!outcomes)
        return fail(std::move(outcomes.error()));
    return rows;
}

// Writes one message as an object. What comes from its signal, such as prices and routing, is null
// when the message has no signal, while the two destination counts are then 0.
void write_signal_inbox_item(json::Writer& writer, const SignalInboxRow& row)
{
    writer.begin_object()
        .member_string("id", row.id)
        .member_string("channelTitle", row.channel_title)
        .member_string("status", row.status)
        .member_string("text", row.raw_text);
    write_optional_text(writer, "rejectionReason", row.rejection_reason);
    writer.member_i64("duplicateCount", row.duplicate_count);
    write_optional_text(writer, "intent", row.intent);
    // The stored JSON itself is not sent, only the summary made from it; without stored JSON, or
    // without a summary, the value is null.
    write_optional_text(writer, "manageSummary", row.manage_json ? signals::manage_summary(*row.manage_json) : std::nullopt);
    write_optional_text(writer, "orderType", row.order_type);
    write_optional_text(writer, "symbol", non_empty(row.symbol));
    write_optional_text(writer, "side", non_empty(row.side));
    write_optional_number(writer, "entryPrice", row.entry_price);
    write_optional_number(writer, "stopLoss", row.stop_loss);
    write_optional_number(writer, "takeProfit", row.take_profit);
    write_time(writer, "receivedAt", row.received_at);
    write_optional_text(writer, "routingStatus", row.routing_status);
    write_optional_text(writer, "routingReason", row.routing_reason);
    // The window marks such a line as needing the trader, whatever the routing status says.
    writer.key("routingReasonNeedsAction")
        .boolean(row.routing_reason && routing::needs_action_in_terminal(*row.routing_reason));
    // The key is written first and exactly one value must follow, either the explanation object or
    // null.
    writer.key("routingExplanation");
    if (row.routing_reason)
        routing::write_refusal_explanation(writer, routing::explain_refusal(*row.routing_reason));
    else
        writer.null();
    write_optional_text(writer, "routedCommandId", row.routed_command_id);
    write_optional_text(writer, "executionStatus", row.execution_status);
    writer.member_i64("routedDestinations", row.routed_destinations)
        .member_i64("totalDestinations", row.total_destinations);
    // The array is written even when there are no outcomes, so the reader gets [] and not null.
    writer.key("destinations").begin_array();
    for (const auto& outcome : row.destinations) {
        writer.begin_object().member_string("label", outcome.label).member_string("status", outcome.status);
        write_optional_text(writer, "reason", outcome.reason);
        // Without a reason the test is skipped and the flag is false, so it is a boolean in every
        // outcome.
        writer.key("reasonNeedsAction").boolean(outcome.reason && routing::needs_action_in_terminal(*outcome.reason));
        write_optional_text(writer, "executionStatus", outcome.execution_status);
        writer.end_object();
    }
    writer.end_array().end_object();
}

// The writer appends to out, which must exist before it and is returned once the array is closed.
// The order of the rows is kept, and no rows give an empty array.
std::string write_signal_inbox(const std::vector<SignalInboxRow>& rows)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& row : rows)
        write_signal_inbox_item(writer, row);
    writer.end_array();
    return out;
}

// Symbol, completion time and detail may be absent and are written as null; a command that has not
// completed therefore still has its completedAt key.
void write_activity_item(json::Writer& writer, const ActivityItem& item)
{
    writer.begin_object()
        .member_string("commandId", item.command_id)
        .member_string("action", item.action)
        .member_string("status", item.status);
    write_optional_text(writer, "symbol", item.symbol);
    writer.member_string("terminalId", item.terminal_id);
    write_time(writer, "receivedAt", item.received_at);
    write_optional_time(writer, "completedAt", item.completed_at);
    write_optional_text(writer, "detail", item.detail);
    writer.end_object();
}

std::string write_activity(const std::vector<ActivityItem>& items)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& item : items)
        write_activity_item(writer, item);
    writer.end_array();
    return out;
}

std::string write_agent_status(const AgentStatus& status)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object()
        .member_string("version", status.version)
        .member_string("environment", status.environment)
        .key("databaseReady")
        .boolean(status.database_ready);
    write_time(writer, "startedAt", status.started_at);
    writer.end_object();
    return out;
}

// A status without a sync time gives null for lastSyncedAt, not an empty object.
std::string write_symbol_mapping_sync_status(const SymbolMappingSyncStatus& status)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    write_optional_time(writer, "lastSyncedAt", status.last_synced_at);
    writer.end_object();
    return out;
}

}
