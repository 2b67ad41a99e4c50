// Account snapshots, position events and closed positions: recorded once each per commandId.
#include "connectors/local/bridge/routes.hpp"

#include "routing/in_flight.hpp"
#include "signals/trade_results.hpp"
#include "support/log.hpp"

namespace tessarine::connectors::local::bridge {

namespace sqlite = support::sqlite;

ApiError module_error(const std::string& text)
{
    // The text of another module may end in the database's own words: those go to the log only.
    log::error(log_target, "MT5 bridge database operation failed", {{"error", text}});
    auto cut = text.find(": ");
    return ApiError {500, cut == std::string::npos ? text : text.substr(0, cut)};
}

ApiResult<SessionResponse> answer_on_disk(sqlite::Connection& db, const SessionResponse& response)
{
    if (auto synced = db.sync_commits(); !synced)
        return fail(database_error(synced.error()));
    return response;
}

ApiResult<void> queue_outbound_event(sqlite::Connection& db, const std::optional<std::string>& account_id,
    std::string_view event_type, const std::string& payload_json, support::TimePoint now)
{
    auto now_text = support::format_sql_time(now);
    auto inserted = sqlite::execute(db,
        "INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, next_attempt_at) VALUES (?, ?, ?, ?, ?, ?)",
        support::new_uuid_text(), account_id, event_type, payload_json, now_text, now_text);
    if (!inserted)
        return fail(database_error(inserted.error()));
    return {};
}

ApiResult<SessionResponse> record_event(const BridgeState& state, const Session& session, const EventRequest& request,
    std::string_view endpoint)
{
    auto now = state.clock->now();
    auto payload_text = write_sorted(request.payload.value());
    if (!payload_text)
        return fail(ApiError {400, "payload is not valid JSON"});
    auto request_id = request.command_id.to_string();
    auto terminal_text = session.terminal_id.to_string();

    auto lease = state.db.acquire();
    if (!lease)
        return fail(database_error(lease.error()));
    auto& db = lease->connection();

    // Only a position report with an integer ticket touches the ledger. Its destination is read
    // before the transaction, on the same connection, so a report never waits for a second one.
    std::optional<std::int64_t> ticket;
    std::optional<std::int64_t> order_ticket;
    std::string destination_id = terminal_text;
    bool closed_report = endpoint == "POSITION_CLOSED";
    if (closed_report || endpoint == "POSITION_EVENT") {
        ticket = integer_member(request.payload.value(), "position_ticket");
        // Older connectors do not name the deal's order; nor does a deal without one.
        order_ticket = integer_member(request.payload.value(), "order_ticket");
        if (order_ticket && *order_ticket <= 0)
            order_ticket.reset();
        if (ticket) {
            TRY_ASSIGN(auto row, select_row(db, "SELECT destination_id FROM routing_destinations WHERE terminal_id = ?", terminal_text));
            if (row)
                destination_id = row->text(0);
        }
    }

    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(database_error(transaction.error()));
    TRY_ASSIGN(auto receipt, select_row(db, "SELECT response_json FROM ea_request_receipts WHERE endpoint = ? AND request_id = ?",
                                 endpoint, request_id));
    if (receipt) {
        auto stored = read_session_response(receipt->text(0));
        if (!stored)
            return fail(ApiError {500, "stored receipt is invalid"});
        return answer_on_disk(db, *stored);
    }
    TRY(queue_outbound_event(db, std::nullopt, endpoint, *payload_text, now));
    if (ticket) {
        signals::PositionReport report {*ticket, order_ticket};
        auto moved = closed_report ? signals::close_trade_by_ticket(db, destination_id, *ticket, now)
                                   : signals::open_filled_pending_trade(db, destination_id, report, now);
        if (!moved)
            return fail(module_error(moved.error().text()));
        // A close that cancelled the order while it filled closes the position now.
        if (!closed_report) {
            if (auto followed = routing::queue_close_on_order_fill(db, destination_id, report.order(), now); !followed)
                return fail(module_error(followed.error().text()));
        }
    }
    SessionResponse response {request.command_id, now};
    auto inserted = sqlite::execute(db,
        "INSERT INTO ea_request_receipts (endpoint, request_id, terminal_id, response_json, created_at) VALUES (?, ?, ?, ?, ?)",
        endpoint, request_id, terminal_text, write_session_response(response), support::format_sql_time(now));
    if (!inserted)
        return fail(database_error(inserted.error()));
    if (auto committed = transaction->commit(); !committed)
        return fail(database_error(committed.error()));
    return answer_on_disk(db, response);
}

}
