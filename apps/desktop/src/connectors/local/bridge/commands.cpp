// Command delivery, acknowledgement and execution results.
#include "connectors/local/bridge/routes.hpp"

#include "execution.hpp"
#include "notifications.hpp"
#include "routing/in_flight.hpp"
#include "routing/insert.hpp"
#include "signals/sync.hpp"
#include "signals/trade_results.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <cmath>

namespace tessarine::connectors::local::bridge {

namespace sqlite = support::sqlite;

ApiError module_error(const std::string& text);

namespace {

constexpr int max_delivery_attempts = 3;

struct Candidate {
    std::string command_id;
    std::string payload_json;
    std::int64_t rowid = 0;
    std::string account_id;
    std::optional<std::string> expires_at;
};

ApiResult<std::optional<Candidate>> oldest_eligible(sqlite::Connection& db, const std::string& terminal_text)
{
    TRY_ASSIGN(auto row, select_row(db, next_command_sql, terminal_text));
    if (!row)
        return std::optional<Candidate> {};
    return std::optional<Candidate> { Candidate {
        row->text(0), row->text(1), row->int64(2), row->text(3), row->optional_text(4) } };
}

ApiResult<std::optional<std::string>> read_status(sqlite::Connection& db, const std::string& command_text)
{
    TRY_ASSIGN(auto row, select_row(db, "SELECT status FROM commands WHERE command_id = ?", command_text));
    if (!row)
        return std::optional<std::string> {};
    return std::optional<std::string> {row->text(0)};
}

enum class Delivery { Delivered, Moved, Leased };

// A command handed out and not yet acknowledged goes out again only after this long since it last
// went: a second connector of the terminal (attached to a second chart) would otherwise execute it
// while the first still does, whenever the first's acknowledgement is late (the connectors also
// keep to one working chart a terminal). A connector acknowledges a command as soon as it has it
// and gives up on a request after at most 8 s. One whose fetch answer was lost gets the command
// once the lease has passed, so the lease must end well within the command's life: at its end the
// connector cancels the command, and those queued behind it, which wait meanwhile, expire.
constexpr std::chrono::seconds hand_out_lease {10};
static_assert(hand_out_lease < routing::routed_command_lifetime / 2);

using Monotonic = std::chrono::steady_clock::time_point;

bool within_lease(Monotonic at, Monotonic now) { return now - at < hand_out_lease; }

void forget_ended_leases(const BridgeState& state, Monotonic now)
{
    state.hand_outs->erase_if([&](Monotonic at) { return !within_lease(at, now); });
}

// Notes a command's first hand-out. The lease is counted on the monotonic clock, so that a time
// sync or a correction of the system time neither ends it at once nor draws it out.
void note_first_hand_out(const BridgeState& state, const support::Uuid& command_id, Monotonic now)
{
    forget_ended_leases(state, now);
    state.hand_outs->put(command_id, now);
}

// Claims the next hand-out of an unacknowledged command, first delivered at `first`. Only when
// this run of the agent did not hand it out (it was handed out before a restart) does the stored
// delivery time count, read on the system clock as it was written.
bool hand_out_again(const BridgeState& state, const support::Uuid& command_id, support::TimePoint first, support::TimePoint now,
    Monotonic monotonic)
{
    if (!state.hand_outs->find(command_id) && now >= first && now - first < hand_out_lease)
        return false;
    forget_ended_leases(state, monotonic);
    return state.hand_outs->put_unless(command_id, monotonic, [&](Monotonic at) { return within_lease(at, monotonic); });
}

// Records the hand-over inside one transaction. The status is read again there: a sweep or a
// result may have ended the command since it was selected, and an ended command never leaves
// its final status.
ApiResult<Delivery> deliver(const BridgeState& state, sqlite::Connection& db, const support::Uuid& command_id,
    const Candidate& candidate, const std::string& terminal_text, support::TimePoint delivered)
{
    auto monotonic = state.clock->monotonic_now();
    auto command_text = command_id.to_string();
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(database_error(transaction.error()));
    TRY_ASSIGN(auto status, read_status(db, command_text));
    if (status != "QUEUED_FOR_EA" && status != "DELIVERED_TO_EA")
        return Delivery::Moved;
    auto inserted = sqlite::execute(db,
        "INSERT INTO ea_command_deliveries (command_id, terminal_id, delivered_at) VALUES (?, ?, ?) ON CONFLICT(command_id) DO NOTHING",
        command_text, terminal_text, support::format_sql_time(delivered));
    if (!inserted)
        return fail(database_error(inserted.error()));
    if (*inserted == 1) {
        auto moved = execution::transition_command_status(db, command_text, execution::status::queued_for_ea,
            execution::status::delivered_to_ea, std::nullopt, delivered);
        if (!moved)
            return fail(transition_error(moved.error().text()));
        if (!*moved)
            return Delivery::Moved;
        note_first_hand_out(state, command_id, monotonic);
    } else {
        // Handed out before: only while it is still unacknowledged, and not within its lease.
        TRY_ASSIGN(auto row, select_row(db, "SELECT acknowledged_at IS NULL, delivered_at FROM ea_command_deliveries WHERE command_id = ?",
                                  command_text));
        if (!row || row->int64(0) == 0)
            return Delivery::Moved;
        auto first = support::parse_time(row->text(1));
        if (!hand_out_again(state, command_id, first.value_or(delivered), delivered, monotonic))
            return Delivery::Leased;
        // Its lease is over and the terminal asks again, so its connector holds no result for it
        // (a connector sends what it holds before it fetches). Past its life, it goes no more: a
        // terminal whose clock runs behind, or an older connector, would trade the stale signal.
        if (candidate.expires_at && execution::outlived(state.db, candidate.rowid, *candidate.expires_at, delivered)) {
            auto ended = execution::end_unacknowledged_command(db, command_text, candidate.account_id, delivered);
            if (!ended)
                return fail(transition_error(ended.error().text()));
            if (auto committed = transaction->commit(); !committed)
                return fail(database_error(committed.error()));
            return Delivery::Moved;
        }
    }
    if (auto committed = transaction->commit(); !committed)
        return fail(database_error(committed.error()));
    return Delivery::Delivered;
}

std::string json_number_or_null(std::optional<double> value)
{
    if (!value || !std::isfinite(*value))
        return "null";
    return write_json_double(*value);
}

std::string json_text_or_null(const std::optional<std::string>& value) { return value ? write_json_string(*value) : "null"; }

struct DeliveredCommand {
    std::string account_id;
    std::string status;
    std::string action;
    std::optional<std::string> symbol;
    std::optional<std::string> side;
    std::optional<double> volume;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::string> signal_id;
};

ApiResult<std::optional<DeliveredCommand>> read_delivered(sqlite::Connection& db, const std::string& command_text,
    const std::string& terminal_text)
{
    TRY_ASSIGN(auto select, select_row(db,
        "SELECT c.account_id, c.status, c.action, json_extract(c.payload_json, '$.payload.symbol'), "
        "json_extract(c.payload_json, '$.payload.side'), json_extract(c.payload_json, '$.payload.volume'), "
        "json_extract(c.payload_json, '$.payload.stop_loss'), json_extract(c.payload_json, '$.payload.take_profit'), "
        "json_extract(c.payload_json, '$.payload.signal_id') "
        "FROM commands c JOIN ea_command_deliveries d ON d.command_id = c.command_id WHERE c.command_id = ? AND d.terminal_id = ?",
        command_text, terminal_text));
    if (!select)
        return std::optional<DeliveredCommand> {};
    return std::optional<DeliveredCommand> {DeliveredCommand {select->text(0), select->text(1), select->text(2),
        select->optional_text(3), select->optional_text(4), select->optional_real(5), select->optional_real(6),
        select->optional_real(7), select->optional_text(8)}};
}

std::string command_result_payload(const DeliveredCommand& command, const std::string& command_text, std::string_view status,
    const support::json::Value& result, const std::string& result_json, support::TimePoint now)
{
    // Only a positive price is an open price. Kept as a plain number: g++ 12 takes the payload of an
    // empty optional here for one that may be read uninitialized.
    double price = number_member(result, "price").value_or(0.0);
    std::string out = "{\"account_id\":" + write_json_string(command.account_id);
    out += ",\"action\":" + write_json_string(command.action);
    out += ",\"commandId\":" + write_json_string(command_text);
    out += ",\"occurred_at\":" + write_json_string(support::format_json_time(now));
    out += ",\"open_price\":" + (price > 0 ? json_number_or_null(price) : std::string("null"));
    out += ",\"result\":" + result_json;
    out += ",\"side\":" + json_text_or_null(command.side);
    out += ",\"signal_id\":" + json_text_or_null(command.signal_id);
    out += ",\"status\":" + write_json_string(status);
    out += ",\"stop_loss\":" + json_number_or_null(command.stop_loss);
    out += ",\"symbol\":" + json_text_or_null(command.symbol);
    out += ",\"take_profit\":" + json_number_or_null(command.take_profit);
    out += ",\"volume\":" + json_number_or_null(command.volume);
    out += "}";
    return out;
}

std::optional<std::int64_t> ticket(const support::json::Value& result, std::string_view key)
{
    auto value = integer_member(result, key);
    if (value && *value > 0)
        return value;
    return std::nullopt;
}

constexpr std::string_view fill_without_ticket_refusal = "filled market entries require a positionTicket";
constexpr std::string_view fill_without_ticket_note =
    "the terminal reported a fill without a position ticket; check the position in MetaTrader";

// Activity shows the newest reason of a command without a result; a connector that sends the same
// result again adds no second row.
ApiResult<void> note_fill_without_ticket(sqlite::Connection& db, const std::string& command_text, const std::string& status,
    support::TimePoint now)
{
    TRY_ASSIGN(auto noted, select_row(db,
        "SELECT 1 FROM command_events WHERE command_id = ? AND json_extract(metadata_json, '$.reason') = ?", command_text,
        fill_without_ticket_note));
    if (noted)
        return {};
    auto recorded = execution::record_command_event(db, *support::Uuid::parse(command_text), status, fill_without_ticket_note, now);
    if (!recorded)
        return fail(transition_error(recorded.error().text()));
    return {};
}

constexpr std::string_view invalid_payload = "stored command payload is invalid";

// A waiting command whose stored row does not read is ended, not refused at every fetch: it would
// stay its terminal's oldest and hold back every command queued behind it.
ApiResult<void> end_undeliverable(sqlite::Connection& db, const Candidate& candidate, const std::string& reason, bool report,
    support::TimePoint now)
{
    log::error(log_target, "a waiting command's stored row does not read; it is ended without being handed out",
        {{"commandId", candidate.command_id}, {"error", reason}});
    if (auto ended = execution::end_undeliverable_command(db, candidate.command_id, candidate.account_id, reason, now, report);
        !ended)
        return fail(transition_error(ended.error().text()));
    return {};
}

// Every fetch ends its own terminal's overdue commands before its look-up. Those of the other
// terminals, some of which may not poll at all, end here, once a second and a bounded number at a
// time: after a long absence thousands may be overdue, and ending them all at once held up the
// fetch that did it, and the freshly queued order it was to hand out, for seconds.
constexpr std::chrono::seconds overdue_sweep_interval {1};

ApiResult<void> sweep_now_and_then(const BridgeState& state, support::TimePoint now)
{
    std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto last = state.sweep_at->load();
    if (at >= last && at - last < std::chrono::duration_cast<std::chrono::nanoseconds>(overdue_sweep_interval).count())
        return {};
    if (!state.sweep_at->compare_exchange_strong(last, at))
        return {};
    if (auto swept = execution::expire_overdue_commands(state.db, now); !swept)
        return fail(transition_error(swept.error().text()));
    return {};
}

// A terminal that fetches is running, although only its heartbeat, every 15 s, is the sign of
// life that routing reads. After the agent was away longer than routing's limit, every terminal
// would count as offline until its next heartbeat, and a signal caught up in that time would be
// refused; so a fetch marks its terminal as seen too, at most once in this interval, and only
// when no heartbeat has done so meanwhile.
constexpr std::chrono::seconds seen_mark_interval {30};

void mark_seen_now_and_then(const BridgeState& state, const support::Uuid& terminal_id, support::TimePoint now)
{
    if (auto marked = state.seen_marks->find(terminal_id); marked && now >= *marked && now - *marked < seen_mark_interval)
        return;
    // Put first: a failed write is tried again at the next interval, not at every fetch, and the
    // heartbeat writes the same anyway.
    state.seen_marks->put(terminal_id, now);
    auto lease = state.db.acquire();
    if (!lease) {
        log::warn(log_target, "could not mark a fetching terminal as seen", {{"error", lease.error().text()}});
        return;
    }
    auto marked = sqlite::execute(lease->connection(),
        "UPDATE terminal_instances SET last_seen_at = ? WHERE id = ? AND (last_seen_at IS NULL OR last_seen_at < ?)",
        support::format_sql_time(now), terminal_id.to_string(), support::format_sql_time(now - seen_mark_interval));
    if (!marked)
        log::warn(log_target, "could not mark a fetching terminal as seen", {{"error", marked.error().text()}});
}

}

ApiResult<NextCommandResponse> commands_next(const BridgeState& state, const Session& session, const NextCommandQuery& query)
{
    auto now = state.clock->now();
    mark_seen_now_and_then(state, session.terminal_id, now);
    TRY(sweep_now_and_then(state, now));
    auto terminal_text = session.terminal_id.to_string();
    auto lease = state.db.acquire();
    if (!lease)
        return fail(database_error(lease.error()));
    auto& db = lease->connection();
    // Never handed out once its life is over.
    if (auto swept = execution::expire_overdue_commands_of(state.db, db, session.terminal_id, now); !swept)
        return fail(transition_error(swept.error().text()));

    // A candidate that another request ended meanwhile is skipped and the next one looked up.
    for (int attempt = 0; attempt < max_delivery_attempts; ++attempt) {
        TRY_ASSIGN(auto candidate, oldest_eligible(db, terminal_text));
        if (!candidate)
            return NextCommandResponse {query.request_id, std::nullopt};
        auto command = read_any_json(candidate->payload_json);
        auto fault = execution::unreadable_command_id(candidate->command_id);
        if (fault || !command) {
            TRY(end_undeliverable(db, *candidate, fault ? *fault : std::string(invalid_payload), !fault, now));
            continue;
        }
        auto delivered = state.clock->now();
        auto id = support::Uuid::parse(candidate->command_id);
        TRY_ASSIGN(auto outcome, deliver(state, db, *id, *candidate, terminal_text, delivered));
        if (outcome == Delivery::Moved)
            continue;
        // Younger commands wait behind it; it goes again once the lease ends.
        if (outcome == Delivery::Leased)
            return NextCommandResponse {query.request_id, std::nullopt};
        auto text = write_sorted(command->value());
        if (!text)
            return fail(ApiError {500, std::string(invalid_payload)});
        // The terminal executes what it is handed. Its message, signal, command and hand-out go to
        // disk first: taken back by a power cut, the message would come again with the source's
        // catch-up and be traded a second time.
        if (auto synced = db.sync_commits(); !synced)
            return fail(database_error(synced.error()));
        return NextCommandResponse {query.request_id, std::move(*text)};
    }
    return NextCommandResponse {query.request_id, std::nullopt};
}

ApiResult<SessionResponse> command_ack(const BridgeState& state, const Session& session, const support::Uuid& command_id,
    const CommandReceiptRequest& request)
{
    if (request.command_id != command_id)
        return fail(ApiError {400, "path and body commandId differ"});
    auto now = state.clock->now();
    auto command_text = command_id.to_string();
    auto lease = state.db.acquire();
    if (!lease)
        return fail(database_error(lease.error()));
    auto& db = lease->connection();

    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(database_error(transaction.error()));
    auto updated = sqlite::execute(db,
        "UPDATE ea_command_deliveries SET acknowledged_at = COALESCE(acknowledged_at, ?) WHERE command_id = ? AND terminal_id = ?",
        support::format_sql_time(now), command_text, session.terminal_id.to_string());
    if (!updated)
        return fail(database_error(updated.error()));
    if (*updated == 0)
        return fail(command_not_delivered());
    TRY_ASSIGN(auto status, read_status(db, command_text));
    if (!status)
        return fail(database_error(sqlite::Error {0, "delivered command has no commands row"}));
    if (*status == execution::status::delivered_to_ea) {
        auto moved = execution::transition_command_status(db, command_text, execution::status::delivered_to_ea,
            execution::status::acknowledged_by_ea, std::nullopt, now);
        if (!moved)
            return fail(transition_error(moved.error().text()));
    }
    if (auto committed = transaction->commit(); !committed)
        return fail(database_error(committed.error()));
    return SessionResponse {command_id, now};
}

ApiResult<std::string> validate_result(const support::json::Value& result)
{
    auto status = string_member(result, "status");
    static constexpr std::string_view statuses[] = {"FILLED", "PARTIALLY_FILLED", "CANCELLED", "FAILED", "UNKNOWN_RECONCILIATION_REQUIRED"};
    if (!status || std::ranges::find(statuses, *status) == std::end(statuses))
        return fail(ApiError {400, "result.status is not a supported terminal outcome"});
    if (*status == "FAILED" || *status == "UNKNOWN_RECONCILIATION_REQUIRED") {
        static constexpr std::string_view categories[] = {"UNKNOWN", "RETRYABLE", "NON_RETRYABLE", "REQUIRES_USER_ACTION"};
        auto category = string_member(result, "errorCategory");
        if (!category || std::ranges::find(categories, *category) == std::end(categories))
            return fail(ApiError {400, "failed results require a valid errorCategory"});
        if (!bool_member(result, "retryPermitted"))
            return fail(ApiError {400, "failed results require retryPermitted"});
    }
    return *status;
}

ApiResult<SessionResponse> command_result(const BridgeState& state, const Session& session, const support::Uuid& command_id,
    const ResultRequest& request)
{
    if (request.command_id != command_id)
        return fail(ApiError {400, "path and body commandId differ"});
    auto now = state.clock->now();
    const auto& result = request.result.value();
    auto result_json = write_sorted(result);
    if (!result_json)
        return fail(ApiError {400, "result is not valid JSON"});
    auto command_text = command_id.to_string();
    auto terminal_text = session.terminal_id.to_string();
    SessionResponse response {command_id, now};

    auto lease = state.db.acquire();
    if (!lease)
        return fail(database_error(lease.error()));
    auto& db = lease->connection();
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(database_error(transaction.error()));

    TRY_ASSIGN(auto command, read_delivered(db, command_text, terminal_text));
    if (!command)
        return fail(command_not_delivered());
    TRY_ASSIGN(auto status, validate_result(result));
    if (command->action == "OPEN_POSITION" && (status == "FILLED" || status == "PARTIALLY_FILLED")
        && !ticket(result, "positionTicket")) {
        // Taken in, it would leave an open position that no later instruction can find. Nothing is
        // stored, so a corrected result still counts; Activity tells the trader to look.
        TRY(note_fill_without_ticket(db, command_text, command->status, now));
        if (auto committed = transaction->commit(); !committed)
            return fail(database_error(committed.error()));
        log::warn(log_target, "the connector reported a filled market entry without its position ticket",
            {{"commandId", command_text}});
        return fail(ApiError {400, std::string(fill_without_ticket_refusal)});
    }
    TRY_ASSIGN(auto stored, select_row(db, "SELECT result_json FROM execution_results WHERE command_id = ?", command_text));
    if (stored) {
        if (stored->text(0) == *result_json)
            return answer_on_disk(db, response);
        return fail(ApiError::conflict("commandId was reused with a different result"));
    }
    auto inserted = sqlite::execute(db,
        "INSERT INTO execution_results (command_id, terminal_id, result_json, received_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(command_id) DO NOTHING",
        command_text, terminal_text, *result_json, support::format_sql_time(now));
    if (!inserted)
        return fail(database_error(inserted.error()));
    if (*inserted == 0) {
        if (auto committed = transaction->commit(); !committed)
            return fail(database_error(committed.error()));
        return answer_on_disk(db, response);
    }
    static constexpr std::string_view awaiting[] = {"DELIVERED_TO_EA", "SUBMITTED_TO_MT5", "ACKNOWLEDGED_BY_EA", "SUBMITTED_TO_DESTINATION"};
    if (std::ranges::find(awaiting, command->status) == std::end(awaiting))
        return fail(ApiError::conflict("command is not awaiting an execution result"));
    auto moved = execution::transition_command_status(db, command_text, command->status, status, std::nullopt, now);
    if (!moved)
        return fail(transition_error(moved.error().text()));
    if (!*moved)
        return fail(ApiError::conflict("command is not awaiting an execution result"));
    auto executed = number_member(result, "executedVolume");
    if (executed && !(std::isfinite(*executed) && *executed > 0))
        executed.reset();
    signals::ResultTickets tickets {ticket(result, "positionTicket"), ticket(result, "orderTicket"), ticket(result, "remainingTicket"),
        executed};
    if (auto applied = signals::apply_command_result(db, command_text, status, tickets, now); !applied)
        return fail(module_error(applied.error().text()));
    if (auto followed = routing::queue_close_on_fill(db, command_text, status, executed, now); !followed)
        return fail(module_error(followed.error().text()));
    TRY(queue_outbound_event(db, command->account_id, "COMMAND_RESULT",
        command_result_payload(*command, command_text, status, result, *result_json, now), now));
    auto named = command->signal_id ? std::optional<std::string_view>(*command->signal_id) : std::nullopt;
    if (auto synced = signals::queue_signal_sync_for_command(db, command_text, named); !synced)
        return fail(module_error(synced.error().text()));
    if (auto committed = transaction->commit(); !committed)
        return fail(database_error(committed.error()));

    if (state.notifications) {
        // A send without a listening receiver is lost; the result stands all the same.
        auto reason = string_member(result, "reason").value_or("");
        state.notifications->send(notifications::command_outcome(status, command->action,
            command->symbol ? std::optional<std::string_view>(*command->symbol) : std::nullopt, std::string_view(reason)));
    }
    return answer_on_disk(db, response);
}

}
