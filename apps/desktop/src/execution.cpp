#include "execution.hpp"

#include "database.hpp"
#include "protocol/reading.hpp"
#include "protocol/trade_action.hpp"
#include "routing/in_flight.hpp"
#include "routing/symbols.hpp"
#include "signals/ledger.hpp"
#include "signals/sync.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace tessarine::execution {

namespace sqlite = support::sqlite;
namespace json = support::json;

namespace {

constexpr std::array final_statuses {
    status::filled,
    status::failed,
    status::expired,
    status::rejected,
    status::cancelled,
    status::partially_filled,
    status::unknown_reconciliation_required,
};

struct Move {
    std::string_view from;
    std::string_view to;
};

// Every move of the life cycle. Results may arrive for a command the connector has, whether it
// acknowledged it or not; nothing leaves a final status.
constexpr std::array allowed_moves {
    Move { status::received, status::validating },
    Move { status::validating, status::queued_for_ea },
    Move { status::validating, status::rejected },
    Move { status::validating, status::expired },
    Move { status::queued_for_ea, status::expired },
    // A later instruction withdrew it before the connector fetched it.
    Move { status::queued_for_ea, status::cancelled },
    Move { status::queued_for_ea, status::delivered_to_ea },
    Move { status::delivered_to_ea, status::acknowledged_by_ea },
    Move { status::delivered_to_ea, status::filled },
    Move { status::delivered_to_ea, status::partially_filled },
    Move { status::delivered_to_ea, status::cancelled },
    Move { status::delivered_to_ea, status::failed },
    Move { status::delivered_to_ea, status::unknown_reconciliation_required },
    Move { status::acknowledged_by_ea, status::filled },
    Move { status::acknowledged_by_ea, status::partially_filled },
    Move { status::acknowledged_by_ea, status::cancelled },
    Move { status::acknowledged_by_ea, status::failed },
    Move { status::acknowledged_by_ea, status::unknown_reconciliation_required },
    Move { status::submitted_to_mt5, status::filled },
    Move { status::submitted_to_mt5, status::partially_filled },
    Move { status::submitted_to_mt5, status::cancelled },
    Move { status::submitted_to_mt5, status::failed },
    Move { status::submitted_to_mt5, status::unknown_reconciliation_required },
    Move { status::submitted_to_destination, status::filled },
    Move { status::submitted_to_destination, status::partially_filled },
    Move { status::submitted_to_destination, status::cancelled },
    Move { status::submitted_to_destination, status::failed },
    Move { status::submitted_to_destination, status::unknown_reconciliation_required },
};

std::optional<std::string> reason_metadata(std::optional<std::string_view> reason)
{
    if (!reason)
        return std::nullopt;
    std::string text;
    json::Writer(text).begin_object().member_string("reason", *reason).end_object();
    return text;
}

Result<void, Error> insert_event(Connection& db, std::string_view command_id, std::string_view status,
    std::optional<std::string_view> reason, std::string_view occurred_at)
{
    auto inserted = sqlite::execute(db,
        "INSERT INTO command_events (id, command_id, status, occurred_at, metadata_json) VALUES (?, ?, ?, ?, ?)",
        support::new_uuid_text(), command_id, status, occurred_at, reason_metadata(reason));
    if (!inserted)
        return fail(persistence_error(inserted.error()));
    return {};
}

Result<void, Error> insert_event(Connection& db, std::string_view command_id, std::string_view status,
    std::optional<std::string_view> reason, TimePoint now)
{
    return insert_event(db, command_id, status, reason, support::format_sql_time(now));
}

Result<bool, Error> guarded_update(Connection& db, std::string_view command_id, std::string_view from,
    std::string_view to, TimePoint now)
{
    auto changed = is_final_status(to)
        ? sqlite::execute(db, "UPDATE commands SET status = ?, completed_at = ? WHERE command_id = ? AND status = ?", to,
              support::format_sql_time(now), command_id, from)
        : sqlite::execute(db, "UPDATE commands SET status = ? WHERE command_id = ? AND status = ?", to, command_id, from);
    if (!changed)
        return fail(persistence_error(changed.error()));
    return *changed == 1;
}

}

bool is_final_status(std::string_view status)
{
    return std::ranges::find(final_statuses, status) != final_statuses.end();
}

bool is_allowed_transition(std::string_view from, std::string_view to)
{
    return std::ranges::any_of(allowed_moves, [&](const Move& move) { return move.from == from && move.to == to; });
}

Error persistence_error(const sqlite::Error& cause)
{
    return Error { "execution persistence failed: " + cause.text() };
}

Result<void, Error> record_command_event(Connection& db, const support::Uuid& command_id, std::string_view status,
    std::optional<std::string_view> reason, TimePoint now)
{
    return insert_event(db, command_id.to_string(), status, reason, now);
}

Result<void, Error> set_command_status(Connection& db, const support::Uuid& command_id, std::string_view status,
    std::optional<std::string_view> reason, TimePoint now)
{
    auto id = command_id.to_string();
    auto changed = is_final_status(status)
        ? sqlite::execute(db, "UPDATE commands SET status = ?, completed_at = ? WHERE command_id = ?", status,
              support::format_sql_time(now), id)
        : sqlite::execute(db, "UPDATE commands SET status = ? WHERE command_id = ?", status, id);
    if (!changed)
        return fail(persistence_error(changed.error()));
    return insert_event(db, id, status, reason, now);
}

Result<bool, Error> transition_command_status(Connection& db, std::string_view command_id, std::string_view from,
    std::string_view to, std::optional<std::string_view> reason, TimePoint now)
{
    if (!is_allowed_transition(from, to))
        return fail(Error { "command status cannot change from " + std::string(from) + " to " + std::string(to) });
    TRY_ASSIGN(bool moved, guarded_update(db, command_id, from, to, now));
    if (!moved)
        return false;
    TRY(insert_event(db, command_id, to, reason, now));
    return true;
}

Result<bool, Error> transition_command_status(Connection& db, const support::Uuid& command_id, std::string_view from,
    std::string_view to, std::optional<std::string_view> reason, TimePoint now)
{
    return transition_command_status(db, command_id.to_string(), from, to, reason, now);
}

namespace {

struct OverdueCommand {
    std::string command_id;
    std::string account_id;
    std::int64_t rowid = 0;
    std::string expires_at;
};

// Every row of a statement with one bound text, each made by `decode` from the statement.
template<typename Decode>
auto read_rows(Connection& db, const std::string& sql, const std::string& bound_text, Decode decode)
    -> Result<std::vector<std::invoke_result_t<Decode&, sqlite::Statement&>>, Error>
{
    auto statement = db.prepare(sql);
    if (!statement)
        return fail(persistence_error(statement.error()));
    if (auto bound = statement->bind_all(bound_text); !bound)
        return fail(persistence_error(bound.error()));
    std::vector<std::invoke_result_t<Decode&, sqlite::Statement&>> rows;
    while (true) {
        auto row = statement->step();
        if (!row)
            return fail(persistence_error(row.error()));
        if (!*row)
            break;
        rows.push_back(decode(*statement));
    }
    return rows;
}

// The queued commands whose stored expiry is no later than `until`, as text, earliest first; of one
// terminal when one is given. Each goes to `take` until it answers false. The stored expiry ends in
// "Z" and the bound time in "+00:00"; they compare as text. The indexes of queued expiries are named
// because the planner, without statistics, prefers the status index, which walks the whole queue;
// the status is spelt out and the expiry written as those indexes have them. The cost then follows
// the overdue commands read, not the queue.
template<typename Take>
Result<void, Error> read_overdue_commands(
    Connection& db, const std::string& until, std::optional<std::string_view> terminal_id, Take take)
{
    static const std::string every_terminal = fmt::format("SELECT command_id, account_id, rowid, {0} FROM commands "
                                                          "INDEXED BY idx_commands_queued_expiry "
                                                          "WHERE status = 'QUEUED_FOR_EA' AND {0} <= ? ORDER BY {0}",
        database::queued_command_expiry);
    static const std::string one_terminal = fmt::format("SELECT command_id, account_id, rowid, {0} FROM commands "
                                                        "INDEXED BY idx_commands_terminal_queued_expiry "
                                                        "WHERE terminal_id = ? AND status = 'QUEUED_FOR_EA' AND {0} <= ? ORDER BY {0}",
        database::queued_command_expiry);
    auto statement = db.prepare(terminal_id ? one_terminal : every_terminal);
    if (!statement)
        return fail(persistence_error(statement.error()));
    auto bound = terminal_id ? statement->bind_all(*terminal_id, until) : statement->bind_all(until);
    if (!bound)
        return fail(persistence_error(bound.error()));
    while (true) {
        auto row = statement->step();
        if (!row)
            return fail(persistence_error(row.error()));
        if (!*row || !take(OverdueCommand { statement->text(0), statement->text(1), statement->int64(2), statement->text(3) }))
            return {};
    }
}

// Those of the given rows that still wait for their terminal, queued or handed out and not yet
// acknowledged, in one statement: the life of either is judged by its commit.
Result<std::vector<std::int64_t>, Error> still_waiting(Connection& db, const std::vector<std::int64_t>& rowids)
{
    std::string list;
    json::Writer writer(list);
    writer.begin_array();
    for (auto rowid : rowids)
        writer.i64(rowid);
    writer.end_array();
    // CROSS JOIN keeps the list the outer loop: the other way round it is read again for every row.
    return read_rows(db,
        "SELECT c.rowid FROM json_each(?) j CROSS JOIN commands c ON c.rowid = j.value "
        "WHERE c.status IN ('QUEUED_FOR_EA', 'DELIVERED_TO_EA')",
        list, [](sqlite::Statement& row) { return row.int64(0); });
}

// The COMMAND_RESULT outbox row of a command that ended without being executed by its terminal.
Result<void, Error> queue_unexecuted_result(Connection& db, std::string_view command_id, std::string_view account_id,
    std::string_view status, std::string_view reason, TimePoint now)
{
    std::string payload;
    json::Writer(payload)
        .begin_object()
        .member_string("commandId", command_id)
        .member_string("reason", reason)
        .member_string("status", status)
        .end_object();
    auto time = support::format_sql_time(now);
    auto inserted = sqlite::execute(db,
        "INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, next_attempt_at) "
        "VALUES (?, ?, 'COMMAND_RESULT', ?, ?, ?)",
        support::new_uuid_text(), account_id, payload, time, time);
    if (!inserted)
        return fail(persistence_error(inserted.error()));
    return {};
}

// Moves a command that has not reached its terminal's hands for good (queued, or handed out and
// never acknowledged) to a final status with its event and outbox row; the trade it was to open is
// cancelled with it. False when the command no longer had the status `from`. The cloud hears of it
// only when `report`.
Result<bool, Error> end_unexecuted(Connection& db, std::string_view command_id, std::string_view account_id,
    std::string_view from, std::string_view status, std::string_view reason, TimePoint now, bool report = true)
{
    TRY_ASSIGN(bool moved, transition_command_status(db, command_id, from, status, reason, now));
    if (!moved)
        return false;
    if (report) {
        TRY(queue_unexecuted_result(db, command_id, account_id, status, reason, now));
    }
    TRY(signals::cancel_trade_opened_by(db, command_id, now));
    TRY(signals::drop_close_on_order_fill(db, command_id));
    TRY(routing::drop_close_on_unrun_entry(db, command_id, from != status::queued_for_ea, now));
    // No terminal result will sync its signal: the dashboard would keep it queued.
    TRY(signals::queue_signal_sync_for_command(db, command_id, std::nullopt));
    return true;
}

// The same in a transaction of its own, from the first of `from` the command still has.
Result<bool, Error> end_unexecuted_alone(Connection& db, std::string_view command_id, std::string_view account_id,
    std::initializer_list<std::string_view> from, std::string_view status, std::string_view reason, TimePoint now, bool report)
{
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction)
        return fail(persistence_error(transaction.error()));
    bool moved = false;
    for (auto each : from) {
        TRY_ASSIGN(moved, end_unexecuted(db, command_id, account_id, each, status, reason, now, report));
        if (moved)
            break;
    }
    auto committed = transaction->commit();
    if (!committed)
        return fail(persistence_error(committed.error()));
    return moved;
}

// Ends each command, each in its own transaction; `ended` gets the rows of those it moved. One whose
// stored id is no UUID ends too, with the fault as its reason, rather than stopping the sweep at it
// for good and, with the sweep, every later command and its terminal's fetch.
Result<void, Error> expire_each(
    Connection& db, const std::vector<OverdueCommand>& overdue, TimePoint now, std::vector<std::int64_t>* ended = nullptr)
{
    for (const auto& command : overdue) {
        auto fault = unreadable_command_id(command.command_id);
        if (fault)
            log::error(log_target, "a queued command's stored id is no UUID; it is ended without being handed out",
                {{"commandId", command.command_id}, {"error", *fault}});
        TRY_ASSIGN(bool moved, end_unexecuted_alone(db, command.command_id, command.account_id, {status::queued_for_ea},
                                   status::expired, fault ? std::string_view(*fault) : expired_while_queued_reason, now, !fault));
        if (moved && ended)
            ended->push_back(command.rowid);
    }
    return {};
}

// The queued commands whose life is over, of one terminal or of every one, at most `most` of them
// and the earliest first.
Result<void, Error> expire_outlived(const database::Pool& pool, Connection& db, TimePoint now,
    std::optional<std::string_view> terminal_id, std::size_t most)
{
    // The system time may have been set since a command of this run was queued: an hour back, and
    // its stored expiry would keep a stale signal alive for that hour; forward, and a live one
    // would end at once. Its life is counted on the monotonic clock from its commit instead: it
    // ends once the system time as it would read without the change reaches its expiry. Only a
    // command from before a restart goes by the system time.
    auto new_commands = pool.new_commands();
    // Every command that may be due by either reading; the cost follows those, not the queue.
    auto until = std::max(now, new_commands.latest.value_or(now));
    std::vector<OverdueCommand> overdue;
    TRY(read_overdue_commands(db, support::format_sql_time(until), terminal_id, [&](OverdueCommand&& command) {
        if (outlived(pool, command.rowid, command.expires_at, now))
            overdue.push_back(std::move(command));
        return overdue.size() < most;
    }));
    // Forgotten are the commands this call ended and those found no longer waiting; one left for a
    // later call, or ended by another meanwhile, keeps its commit time until it is.
    std::vector<std::int64_t> settled;
    if (!new_commands.to_review.empty()) {
        TRY_ASSIGN(auto queued, still_waiting(db, new_commands.to_review));
        std::unordered_set<std::int64_t> waiting(queued.begin(), queued.end());
        for (auto rowid : new_commands.to_review) {
            if (!waiting.contains(rowid))
                settled.push_back(rowid);
        }
    }
    TRY(expire_each(db, overdue, now, &settled));
    pool.forget_new_commands(settled);
    return {};
}

}

Result<void, Error> expire_overdue_commands(Connection& db, TimePoint now)
{
    std::vector<OverdueCommand> overdue;
    TRY(read_overdue_commands(db, support::format_sql_time(now), std::nullopt, [&](OverdueCommand&& command) {
        overdue.push_back(std::move(command));
        return true;
    }));
    return expire_each(db, overdue, now);
}

bool outlived(const database::Pool& pool, std::int64_t rowid, std::string_view expires_at, TimePoint now)
{
    auto committed = pool.new_command(rowid);
    return expires_at <= support::format_sql_time(committed ? committed->committed_at + committed->since_commit : now);
}

Result<void, Error> expire_overdue_commands(const database::Pool& pool, Connection& db, TimePoint now)
{
    return expire_outlived(pool, db, now, std::nullopt, overdue_sweep_batch);
}

Result<void, Error> expire_overdue_commands_of(
    const database::Pool& pool, Connection& db, const support::Uuid& terminal_id, TimePoint now)
{
    auto terminal_text = terminal_id.to_string();
    return expire_outlived(pool, db, now, terminal_text, std::numeric_limits<std::size_t>::max());
}

using routing::is_positive_finite;
using routing::is_valid_symbol;

namespace {

// The connector refuses longer comments.
constexpr std::size_t max_comment_bytes = 128;

template<typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

bool optional_positive_finite(const std::optional<double>& value)
{
    return !value || is_positive_finite(*value);
}

bool comment_fits(const std::optional<std::string>& comment)
{
    return !comment || comment->size() <= max_comment_bytes;
}

std::optional<std::string> check(bool passed, std::string_view message)
{
    if (passed)
        return std::nullopt;
    return std::string(message);
}

// The first failing check of the command's kind, if any.
std::optional<std::string> kind_fault(const protocol::TradeAction& action, TimePoint now)
{
    constexpr std::string_view volume_message = "volume must be a positive finite number";
    constexpr std::string_view symbol_message = "symbol is invalid";
    constexpr std::string_view position_message = "position ticket or symbol is invalid";
    constexpr std::string_view comment_message = "comment exceeds 128 bytes";
    return std::visit(
        Overloaded {
            [&](const protocol::OpenPositionCommand& c) -> std::optional<std::string> {
                if (!is_valid_symbol(c.symbol))
                    return std::string(symbol_message);
                if (!is_positive_finite(c.volume))
                    return std::string(volume_message);
                if (!optional_positive_finite(c.stop_loss) || !optional_positive_finite(c.take_profit))
                    return "stopLoss and takeProfit must be positive finite numbers";
                return check(comment_fits(c.comment), comment_message);
            },
            [&](const protocol::PlacePendingOrderCommand& c) -> std::optional<std::string> {
                if (!is_valid_symbol(c.symbol))
                    return std::string(symbol_message);
                if (!is_positive_finite(c.volume))
                    return std::string(volume_message);
                if (!is_positive_finite(c.price) || !optional_positive_finite(c.stop_loss)
                    || !optional_positive_finite(c.take_profit))
                    return "pending price and optional SL/TP must be positive finite numbers";
                auto now_unix = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
                if (c.expiration_unix && *c.expiration_unix <= now_unix)
                    return "pending order expiration must be in the future";
                return check(comment_fits(c.comment), comment_message);
            },
            [&](const protocol::ModifyPositionCommand& c) -> std::optional<std::string> {
                if (c.position_ticket == 0 || !is_valid_symbol(c.symbol))
                    return std::string(position_message);
                if (!c.stop_loss && !c.take_profit)
                    return "at least one of stopLoss or takeProfit is required";
                return check(optional_positive_finite(c.stop_loss) && optional_positive_finite(c.take_profit),
                    "SL/TP must be positive finite numbers");
            },
            [&](const protocol::PositionCommand& c) {
                return check(c.position_ticket != 0 && is_valid_symbol(c.symbol), position_message);
            },
            [&](const protocol::PartialCloseCommand& c) -> std::optional<std::string> {
                if (!is_positive_finite(c.volume))
                    return std::string(volume_message);
                return check(c.position_ticket != 0 && is_valid_symbol(c.symbol), position_message);
            },
            [&](const protocol::CancelPendingOrderCommand& c) {
                return check(c.order_ticket != 0 && is_valid_symbol(c.symbol), "order ticket or symbol is invalid");
            },
            [&](const protocol::BreakEvenCommand& c) {
                return check(c.position_ticket != 0 && is_valid_symbol(c.symbol), position_message);
            },
            [&](const protocol::CloseAllCommand& c) {
                return check(!c.symbol || is_valid_symbol(*c.symbol), symbol_message);
            },
        },
        action.payload());
}

// The summary members of each kind: symbol, side and volume, null where the kind has none.
struct Summary {
    json::Value symbol;
    json::Value side;
    json::Value volume;
};

json::Value finite_or_null(double volume)
{
    if (!std::isfinite(volume))
        return json::Value(nullptr);
    return json::Value(volume);
}

json::Value text_or_null(const std::optional<std::string>& text)
{
    if (!text)
        return json::Value(nullptr);
    return json::Value(*text);
}

Summary summary_of(const protocol::TradeAction& action)
{
    return std::visit(Overloaded {
                          [](const protocol::OpenPositionCommand& c) {
                              return Summary { c.symbol, protocol::to_text(c.side), finite_or_null(c.volume) };
                          },
                          [](const protocol::PlacePendingOrderCommand& c) {
                              return Summary { c.symbol, nullptr, finite_or_null(c.volume) };
                          },
                          [](const protocol::PartialCloseCommand& c) {
                              return Summary { c.symbol, nullptr, finite_or_null(c.volume) };
                          },
                          [](const protocol::CloseAllCommand& c) {
                              return Summary { text_or_null(c.symbol), nullptr, nullptr };
                          },
                          [](const auto& c) { return Summary { c.symbol, nullptr, nullptr }; },
                      },
        action.payload());
}

}

ValidationOutcome validate_command(const protocol::TradeAction& action, TimePoint now)
{
    auto context = action.context();
    if (context.expires_at <= now)
        return Expired {};
    if (context.expires_at <= context.issued_at)
        return Rejected { "expiresAt must be after issuedAt" };
    if (auto fault = kind_fault(action, now))
        return Rejected { std::move(*fault) };
    return Valid {};
}

std::optional<std::string> refusal_reason(const ValidationOutcome& outcome)
{
    if (const auto* rejected = std::get_if<Rejected>(&outcome))
        return rejected->message;
    if (std::holds_alternative<Expired>(outcome))
        return std::string(expired_at_intake_reason);
    return std::nullopt;
}

json::Value command_summary(const protocol::TradeAction& action)
{
    auto summary = summary_of(action);
    auto object = json::Value::object();
    object.add("account_id", action.context().account_id.to_string())
        .add("side", std::move(summary.side))
        .add("symbol", std::move(summary.symbol))
        .add("volume", std::move(summary.volume));
    return object;
}

Result<void, Error> queue_command_result(Connection& db, const protocol::TradeAction& action, std::string_view status,
    std::string_view reason, TimePoint now)
{
    auto context = action.context();
    auto payload = command_summary(action);
    payload.add("commandId", context.command_id.to_string()).add("status", status).add("reason", reason);
    auto time = support::format_sql_time(now);
    auto inserted = sqlite::execute(db,
        "INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, next_attempt_at) "
        "VALUES (?, ?, 'COMMAND_RESULT', ?, ?, ?)",
        support::new_uuid_text(), context.account_id.to_string(), json::to_sorted_string(payload), time, time);
    if (!inserted)
        return fail(persistence_error(inserted.error()));
    return {};
}

namespace {

// Where intake leaves a command with this outcome.
std::string_view intake_status(const ValidationOutcome& outcome)
{
    if (std::holds_alternative<Valid>(outcome))
        return status::queued_for_ea;
    return std::holds_alternative<Rejected>(outcome) ? status::rejected : status::expired;
}

// The events of an intake, one for every step the command passed.
Result<void, Error> insert_intake_events(Connection& db, std::string_view command_id, std::string_view final_status,
    std::optional<std::string_view> reason, TimePoint now)
{
    auto occurred_at = support::format_sql_time(now);
    TRY(insert_event(db, command_id, status::received, std::nullopt, occurred_at));
    TRY(insert_event(db, command_id, status::validating, std::nullopt, occurred_at));
    return insert_event(db, command_id, final_status, reason, occurred_at);
}

}

Result<ValidationOutcome, Error> accept_command(Connection& db, const protocol::TradeAction& action, TimePoint now)
{
    auto id_text = action.context().command_id.to_string();
    auto outcome = validate_command(action, now);
    auto reason = refusal_reason(outcome);
    auto final_status = intake_status(outcome);
    // The command passes VALIDATING inside this transaction, where nobody else sees it: one
    // update takes it from RECEIVED to where intake leaves it, and the events tell every step.
    // The guard on RECEIVED takes a command in once; the events follow the guarded update so
    // that a refused second intake leaves no trace.
    TRY_ASSIGN(bool taken, guarded_update(db, id_text, status::received, final_status, now));
    if (!taken)
        return fail(Error { "command " + id_text + " is not awaiting intake" });
    TRY(insert_intake_events(db, id_text, final_status, reason, now));
    if (!reason)
        return outcome;
    TRY(queue_command_result(db, action, final_status, *reason, now));
    // A trade that waits for a command that will never run would stay open for good.
    TRY(signals::cancel_trade_opened_by(db, id_text, now));
    return outcome;
}

Result<ValidationOutcome, Error> store_and_accept_command(Connection& db, const protocol::TradeAction& action,
    TimePoint now, const std::function<Result<void, Error>(std::string_view status)>& insert)
{
    auto outcome = validate_command(action, now);
    if (!std::holds_alternative<Valid>(outcome)) {
        TRY(insert(status::received));
        return accept_command(db, action, now);
    }
    // Stored as intake leaves it: the row and its indexes are written once, not three times.
    TRY(insert(status::queued_for_ea));
    TRY(insert_intake_events(db, action.context().command_id.to_string(), status::queued_for_ea, std::nullopt, now));
    return outcome;
}

Result<bool, Error> cancel_undelivered_command(Connection& db, std::string_view command_id, std::string_view reason, TimePoint now)
{
    std::string account_id;
    {
        auto statement = db.prepare("SELECT account_id FROM commands WHERE command_id = ?");
        if (!statement)
            return fail(persistence_error(statement.error()));
        if (auto bound = statement->bind_all(command_id); !bound)
            return fail(persistence_error(bound.error()));
        auto row = statement->step();
        if (!row)
            return fail(persistence_error(row.error()));
        if (!*row)
            return false;
        account_id = statement->text(0);
    }
    return end_unexecuted(db, command_id, account_id, status::queued_for_ea, status::cancelled, reason, now);
}

std::optional<std::string> unreadable_command_id(std::string_view command_id)
{
    if (support::Uuid::parse(command_id))
        return std::nullopt;
    return "stored command ID is invalid: " + protocol::reading::uuid_fault(command_id);
}

Result<bool, Error> end_undeliverable_command(Connection& db, std::string_view command_id, std::string_view account_id,
    std::string_view reason, TimePoint now, bool report)
{
    return end_unexecuted_alone(
        db, command_id, account_id, {status::queued_for_ea, status::delivered_to_ea}, status::cancelled, reason, now, report);
}

Result<bool, Error> end_unacknowledged_command(
    Connection& db, std::string_view command_id, std::string_view account_id, TimePoint now)
{
    // EXPIRED is reached from the queue only; CANCELLED is what the connector itself reports for a
    // command it finds expired.
    return end_unexecuted(
        db, command_id, account_id, status::delivered_to_ea, status::cancelled, expired_unacknowledged_reason, now);
}

Result<void, Error> expire_overdue_commands(const database::Pool& pool, TimePoint now)
{
    auto lease = pool.acquire();
    if (!lease)
        return fail(Error { "execution persistence failed: " + lease.error().text() });
    return expire_overdue_commands(pool, lease->connection(), now);
}

}
