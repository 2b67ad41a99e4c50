/*
 * Turns the stored state of a source message into a JSON event row in outbound_events. The two
 * lookups, by signal and by command, only resolve source message ids and hand them to
 * queue_signal_sync, which reads the joined row, fills the payload and inserts it. Each call reads
 * the tables afresh, so a caller must write its own changes on the connection before it queues the
 * event. Errors come back with a phrase naming the step that failed.
 */
#include "signals/sync.hpp"

#include "routing/texts.hpp"
#include "signals/errors.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <vector>

namespace tessarine::signals {

namespace sqlite = support::sqlite;

namespace {

// Turns an empty text into none, so that an empty side or symbol is sent as null, just as a
// missing one is.
std::optional<std::string> non_empty(std::optional<std::string> text)
{
    if (text && text->empty())
        return std::nullopt;
    return text;
}

}

std::string SignalSyncPayload::to_json() const
{
    std::string out;
    support::json::Writer writer(out);
    // The key is written even when the value is missing, with null for it, so the set of keys is
    // the same in every event.
    auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        writer.key(key);
        value ? writer.string(*value) : writer.null();
    };
    auto number = [&](std::string_view key, std::optional<double> value) {
        writer.key(key);
        value ? writer.f64(*value) : writer.null();
    };
    // The order is kept by hand: a new key goes in at its sorted place, as routing_reason stands
    // before routing_status because "r" sorts before "s".
    writer.begin_object();
    text("channel", channel);
    number("entry_price", entry_price);
    text("execution_status", execution_status);
    text("intent", intent);
    text("manage_summary", manage_summary);
    text("rejection_reason", rejection_reason);
    text("routing_reason", routing_reason);
    text("routing_status", routing_status);
    text("side", side);
    writer.member_string("signal_id", signal_id);
    writer.member_string("status", status);
    number("stop_loss", stop_loss);
    text("symbol", symbol);
    number("take_profit", take_profit);
    writer.end_object();
    return out;
}

std::optional<std::string> manage_summary(std::string_view manage_json)
{
    auto intents = protocol::read_manage_intents(manage_json);
    if (!intents || intents->empty())
        return std::nullopt;
    return join_intent_labels(*intents);
}

std::string join_intent_labels(const protocol::ManageIntentList& intents)
{
    std::string labels;
    for (const auto& intent : intents) {
        // The separator goes before each label but the first, so labels A and B give "A + B" with
        // nothing trailing.
        if (!labels.empty())
            labels += " + ";
        labels += routing::manage_intent_label(intent);
    }
    return labels;
}

Result<void, TextError> queue_signal_sync(sqlite::Connection& connection, std::string_view source_message_id)
{
    constexpr std::string_view read_failed = "could not read signal for sync: ";
    // The left joins keep the message's row when it has no signal, channel or routed command;
    // those columns are then null. Only the first row is read.
    TRY_ASSIGN(auto stmt,
        prefixed(read_failed,
            connection.prepare(
                "SELECT m.id, c.title, m.status, m.rejection_reason, s.symbol, s.side, s.entry_price, s.stop_loss, "
                "s.take_profit, m.received_at, s.routing_status, s.routing_reason, cmd.status, s.intent, s.manage_json "
                "FROM source_messages m "
                "LEFT JOIN normalized_signals s ON s.source_message_id = m.id "
                "LEFT JOIN source_monitored_channels c ON c.account_id = m.account_id AND c.channel_id = m.channel_id "
                "LEFT JOIN commands cmd ON cmd.command_id = s.routed_command_id "
                "WHERE m.id = ?")));
    TRY(prefixed(read_failed, stmt.bind_all(source_message_id)));
    TRY_ASSIGN(bool row, prefixed(read_failed, stmt.step()));
    if (!row)
        return {};

    // Parsed before anything is written, so a message with an unreadable time fails here and
    // queues no event.
    auto received_at = support::parse_time(stmt.text(9));
    if (!received_at)
        return std::unexpected(TextError {std::string(read_failed) + "received_at is not a time: " + stmt.text(9)});

    // The numbers are positions in the select list above, counted from 0: m.id is 0 and
    // s.entry_price is 6. A column put in the middle shifts those after it.
    SignalSyncPayload payload {
        .channel = stmt.optional_text(1),
        .entry_price = stmt.optional_real(6),
        .execution_status = stmt.optional_text(12),
        .intent = stmt.optional_text(13),
        .manage_summary = std::nullopt,
        .rejection_reason = stmt.optional_text(3),
        .routing_reason = stmt.optional_text(11),
        .routing_status = stmt.optional_text(10),
        .side = non_empty(stmt.optional_text(5)),
        .signal_id = stmt.text(0),
        .status = stmt.text(2),
        .stop_loss = stmt.optional_real(7),
        .symbol = non_empty(stmt.optional_text(4)),
        .take_profit = stmt.optional_real(8),
    };
    if (auto manage_json = stmt.optional_text(14))
        payload.manage_summary = manage_summary(*manage_json);
    // The payload and the parsed time hold their own values by now, so the read can end before the
    // insert on the same connection.
    stmt.reset();

    // created_at takes the time the message was received, while next_attempt_at is the present, so
    // the event is due at once however old the message is.
    TRY(prefixed("could not queue signal for sync: ",
        sqlite::execute(connection,
            "INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, next_attempt_at) "
            "VALUES (?, NULL, 'SIGNAL', ?, ?, ?)",
            support::new_uuid_text(), payload.to_json(), support::format_sql_time(*received_at),
            support::format_sql_time(support::utc_now()))));
    return {};
}

Result<void, TextError> queue_signal_sync_for_signal(sqlite::Connection& connection, std::string_view signal_id)
{
    constexpr std::string_view failed = "could not resolve signal for sync: ";
    TRY_ASSIGN(auto stmt, prefixed(failed, connection.prepare("SELECT source_message_id FROM normalized_signals WHERE signal_id = ?")));
    TRY(prefixed(failed, stmt.bind_all(signal_id)));
    TRY_ASSIGN(bool row, prefixed(failed, stmt.step()));
    if (!row)
        return {};
    std::string source_message_id = stmt.text(0);
    return queue_signal_sync(connection, source_message_id);
}

Result<void, TextError> queue_signal_sync_for_command(
    sqlite::Connection& connection, std::string_view command_id, std::optional<std::string_view> signal_id)
{
    // A market entry names its signal; a pending order, a close or a stop move is its signal's
    // routed command only.
    constexpr std::string_view failed = "could not resolve signal for sync: ";
    // The ids are gathered first and the select goes out of scope before the first event is
    // queued.
    std::vector<std::string> message_ids;
    {
        // One select with OR gives a signal that meets both conditions once, so it is queued once.
        TRY_ASSIGN(auto stmt, prefixed(failed, connection.prepare("SELECT source_message_id FROM normalized_signals "
                                                                  "WHERE routed_command_id = ?1 OR signal_id = ?2")));
        TRY(prefixed(failed, stmt.bind_all(command_id, signal_id)));
        while (true) {
            TRY_ASSIGN(bool row, prefixed(failed, stmt.step()));
            if (!row)
                break;
            message_ids.push_back(stmt.text(0));
        }
    }
    // The first failure ends the loop; events queued before it stay on the connection until the
    // caller rolls back.
    for (const auto& message_id : message_ids) {
        TRY(queue_signal_sync(connection, message_id));
    }
    return {};
}

}
