#pragma once

// The life of a trade command row: its status vocabulary, the guarded moves between statuses,
// the status events, the intake that takes a new command in, and the sweep that ends queued
// commands whose time ran out.

#include "support/result.hpp"
#include "support/time.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <variant>

namespace tessarine::database {
class Pool;
}
namespace tessarine::protocol {
class TradeAction;
}
namespace tessarine::support {
class Uuid;
}
namespace tessarine::support::json {
class Value;
}
namespace tessarine::support::sqlite {
class Connection;
struct Error;
}

namespace tessarine::execution {

using Error = TextError;
using support::TimePoint;
using support::sqlite::Connection;

inline constexpr std::string_view log_target = "tessarine_desktop_lib::execution";

namespace status {
inline constexpr std::string_view received = "RECEIVED";
inline constexpr std::string_view validating = "VALIDATING";
inline constexpr std::string_view queued_for_ea = "QUEUED_FOR_EA";
inline constexpr std::string_view delivered_to_ea = "DELIVERED_TO_EA";
inline constexpr std::string_view acknowledged_by_ea = "ACKNOWLEDGED_BY_EA";
inline constexpr std::string_view submitted_to_mt5 = "SUBMITTED_TO_MT5";
inline constexpr std::string_view submitted_to_destination = "SUBMITTED_TO_DESTINATION";
inline constexpr std::string_view filled = "FILLED";
inline constexpr std::string_view partially_filled = "PARTIALLY_FILLED";
inline constexpr std::string_view cancelled = "CANCELLED";
inline constexpr std::string_view failed = "FAILED";
inline constexpr std::string_view unknown_reconciliation_required = "UNKNOWN_RECONCILIATION_REQUIRED";
inline constexpr std::string_view rejected = "REJECTED";
// The statuses in which a command may still get its result, as an SQL list.
inline constexpr std::string_view awaiting_result_sql = "'RECEIVED', 'VALIDATING', 'QUEUED_FOR_EA', 'DELIVERED_TO_EA', "
                                                        "'ACKNOWLEDGED_BY_EA', 'SUBMITTED_TO_MT5', 'SUBMITTED_TO_DESTINATION'";
inline constexpr std::string_view expired = "EXPIRED";
}

inline constexpr std::string_view expired_at_intake_reason = "command expired before execution";
inline constexpr std::string_view expired_while_queued_reason = "command expired while waiting for EA";
inline constexpr std::string_view expired_unacknowledged_reason = "command expired before the EA acknowledged it";

// How validation judged a command.
struct Valid {
    bool operator==(const Valid&) const = default;
};
struct Rejected {
    std::string message;
    bool operator==(const Rejected&) const = default;
};
struct Expired {
    bool operator==(const Expired&) const = default;
};
using ValidationOutcome = std::variant<Valid, Rejected, Expired>;

// Why a command was not taken in: the validation message, or the intake's expiry reason; nothing
// for a valid command.
std::optional<std::string> refusal_reason(const ValidationOutcome&);

// Judges one command against the clock and the rules of its kind; pure, cannot fail.
ValidationOutcome validate_command(const protocol::TradeAction&, TimePoint now);

// The symbol, side, volume and account of a command as the cloud service reads them: an object
// with the members account_id, side, symbol and volume.
support::json::Value command_summary(const protocol::TradeAction&);

// Final statuses set `completed_at` when written and are never left.
bool is_final_status(std::string_view);

// Whether the life cycle lets a command move from one status to the other.
bool is_allowed_transition(std::string_view from, std::string_view to);

// "execution persistence failed: " and the database's own text.
Error persistence_error(const support::sqlite::Error&);

// Inserts one status event; metadata {"reason": ...} when a reason is given.
[[nodiscard]] Result<void, Error> record_command_event(Connection&, const support::Uuid& command_id,
    std::string_view status, std::optional<std::string_view> reason, TimePoint now);

// Writes the status, whatever the current one, and its event. For callers that checked the
// current status themselves in the same transaction.
[[nodiscard]] Result<void, Error> set_command_status(Connection&, const support::Uuid& command_id,
    std::string_view status, std::optional<std::string_view> reason, TimePoint now);

// Moves the command from `from` to `to` only while its status is still `from`, and records the
// event only when it moved. True when this call moved it; false when the row was not in `from`
// (another party won, or it never was). A move the life cycle does not allow is refused
// without touching the row.
[[nodiscard]] Result<bool, Error> transition_command_status(Connection&, std::string_view command_id,
    std::string_view from, std::string_view to, std::optional<std::string_view> reason, TimePoint now);
[[nodiscard]] Result<bool, Error> transition_command_status(Connection&, const support::Uuid& command_id,
    std::string_view from, std::string_view to, std::optional<std::string_view> reason, TimePoint now);

// Queues the COMMAND_RESULT outbox row of a command that intake rejected or expired.
[[nodiscard]] Result<void, Error> queue_command_result(
    Connection&, const protocol::TradeAction&, std::string_view status, std::string_view reason, TimePoint now);

// Takes in a command that was just inserted with status RECEIVED, on the inserting transaction:
// RECEIVED, VALIDATING, then QUEUED_FOR_EA, REJECTED or EXPIRED. Every outcome is a success and
// is answered, so that routing does not report a command that never reaches the terminal as
// sent; an error means the caller must abandon its transaction. A command that is no longer
// RECEIVED is refused without any write, so a command is never taken in twice. A rejected or
// expired command cancels the trade it was linked to open, if that trade still waits for it.
[[nodiscard]] Result<ValidationOutcome, Error> accept_command(Connection&, const protocol::TradeAction&, TimePoint now);

// A new command stored through `insert` and taken in on the caller's transaction, with the rows,
// events and outcome of an insert as RECEIVED followed by `accept_command`. `insert` writes the
// command's row with the status it is given: QUEUED_FOR_EA for a command that intake passes, so
// that its row is written once; RECEIVED for one it refuses, which `accept_command` then ends.
// What a refused command's intake touches (the trade it was to open) must be written before.
[[nodiscard]] Result<ValidationOutcome, Error> store_and_accept_command(Connection&, const protocol::TradeAction&,
    TimePoint now, const std::function<Result<void, Error>(std::string_view status)>& insert);

// Withdraws a command that is still queued, before any connector fetched it: CANCELLED with the
// reason, its event, a COMMAND_RESULT outbox row, and the trade it was to open cancelled. Runs on
// the caller's transaction; false when the command had already left the queue.
[[nodiscard]] Result<bool, Error> cancel_undelivered_command(
    Connection&, std::string_view command_id, std::string_view reason, TimePoint now);

// Null for a stored command id that reads as a UUID; otherwise what is wrong with it, as the text
// its command is ended with.
[[nodiscard]] std::optional<std::string> unreadable_command_id(std::string_view command_id);

// Ends, in a transaction of its own, a waiting command whose stored row cannot be handed out (its
// id is no UUID, its payload does not read): CANCELLED with `reason`, from the queue or from a
// hand-out never acknowledged, and the trade it was to open cancelled. Left waiting it would stay
// the oldest command of its terminal and hold back, at every fetch, every one queued behind it. The
// cloud hears of it only when `report`: it never issued an id that is no UUID. False when the
// command no longer waited.
[[nodiscard]] Result<bool, Error> end_undeliverable_command(Connection&, std::string_view command_id,
    std::string_view account_id, std::string_view reason, TimePoint now, bool report);

// Ends a command a connector was handed and never acknowledged, once its life is over and its
// hand-out lease has run out: CANCELLED with a reason that says so, its event, a COMMAND_RESULT
// outbox row, and the trade it was to open cancelled, as for an expired queued command. Runs on the
// caller's transaction; false when the command was no longer DELIVERED_TO_EA.
[[nodiscard]] Result<bool, Error> end_unacknowledged_command(
    Connection&, std::string_view command_id, std::string_view account_id, TimePoint now);

// Whether a command's life is over, given its stored expiry as text: for a command the pool
// committed in this run, by the time passed on the monotonic clock since its commit; otherwise by
// the system time.
[[nodiscard]] bool outlived(const database::Pool&, std::int64_t rowid, std::string_view expires_at, TimePoint now);

// Ends every queued command whose expiry has passed, each in its own transaction on the given
// connection, with an EXPIRED event and a COMMAND_RESULT outbox row; the trade an expired command
// was to open is cancelled in the same transaction. Judged by the stored expiries alone.
[[nodiscard]] Result<void, Error> expire_overdue_commands(Connection&, TimePoint now);

// How many overdue commands one sweep of every terminal ends at most. After a long absence
// thousands may be overdue, each ended in a transaction of its own: the request that sweeps ends a
// few of them, the earliest first, and later sweeps the rest.
inline constexpr std::size_t overdue_sweep_batch = 100;

// Ends the earliest overdue queued commands of every terminal, at most `overdue_sweep_batch` of them,
// as above, except that a command the pool committed in this run ends once it has lived, on the
// monotonic clock, the time its expiry gave it at its commit: a change of the system time since
// neither draws it out nor cuts it short. The connection is one of the pool's.
[[nodiscard]] Result<void, Error> expire_overdue_commands(const database::Pool&, Connection&, TimePoint now);
// The same on a connection of the pool.
[[nodiscard]] Result<void, Error> expire_overdue_commands(const database::Pool&, TimePoint now);
// Ends every overdue queued command of one terminal, judged as the sweep judges them: what its
// fetch must do before it looks for the next command to hand out.
[[nodiscard]] Result<void, Error> expire_overdue_commands_of(
    const database::Pool&, Connection&, const support::Uuid& terminal_id, TimePoint now);

}
