#pragma once

// Closing a trade whose entry is still on its way: an entry the connector has not fetched yet is
// withdrawn and never sent; one it already has leaves the trade marked, and the fill report that
// opens the trade queues the close at once. A channel's "close all" so never leaves behind a
// position that was being opened while it arrived.

#include "signals/ledger.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <optional>
#include <string_view>

namespace tessarine::routing {

// The status reason of a withdrawn entry command.
inline constexpr std::string_view closed_before_delivery_reason = "closed by a later instruction before delivery";

// What the inbox says of a management signal that reached entries in flight.
inline constexpr std::string_view entry_withdrawn_note = "the entry was cancelled before it reached the terminal";
inline constexpr std::string_view close_follows_fill_note = "the close is sent once the entry fills";
inline constexpr std::string_view nothing_opened_note = "the entry did not open, so there was nothing to close";
inline constexpr std::string_view order_filled_note = "the order filled before it could be cancelled, so its position was left open";
inline constexpr std::string_view position_closed_note = "the position had already closed, so there was nothing to close";
inline constexpr std::string_view unknown_entry_note =
    "the entry's outcome is unknown, so nothing was closed: check the terminal and close the position there if it opened";
inline constexpr std::string_view unknown_fill_note = "the entry was only partly filled, so the part to close is unknown";
// What an instruction that sent nothing because another close waited for the entry's fill says once
// that close came to nothing while the trade may hold a position: it was not sent, or, sent at the
// fill, it failed, expired, was never confirmed or ended with an unknown outcome. Like the warning that the entry's outcome is
// unknown, it sends the trader to the terminal and outranks any other reason.
inline constexpr std::string_view gave_way_note =
    "the close this instruction gave way to did not go through or its outcome is unknown, so the trade may still be open: check the terminal and act on it there";
// Whether a reason is one of the warnings that send the trader to the terminal to act there.
constexpr bool needs_action_in_terminal(std::string_view reason)
{
    return reason == unknown_entry_note || reason == gave_way_note;
}
// The refusal of a share that reached an entry for which another share already waits.
inline constexpr std::string_view share_waits_refusal = "another part of this trade is already to be closed once the entry fills";
// The refusal of a share or a "cancel" that reached an entry whose whole trade another instruction
// closes once it fills.
inline constexpr std::string_view whole_close_waits_refusal = "the whole trade is already to be closed once the entry fills";
// The refusal of a share or a "cancel" waiting for an entry on its way whose mark a later whole
// close took: that close takes the order or the position.
inline constexpr std::string_view whole_close_took_over_refusal = "a later instruction closes the whole trade once the entry fills";
// The refusal of a share of an order on its way that a "cancel" withdraws once it is placed: one that
// reached it after the "cancel", or one whose mark a later "cancel" took.
inline constexpr std::string_view cancel_waits_refusal = "the order is to be cancelled once it is placed";

// Shows a management signal's close once it is queued; its note stays while another of its trades
// still waits for a fill, and a warning to look in the terminal stays for good (?1 the close's
// command, ?2 the management signal, ?3 and ?4 the warnings).
inline constexpr std::string_view show_queued_close_sql =
    "UPDATE normalized_signals SET routed_command_id = COALESCE(routed_command_id, ?1), "
    "routing_reason = CASE WHEN routing_reason IN (?3, ?4) OR EXISTS (SELECT 1 FROM signal_trades "
    "WHERE close_on_fill_signal_id = ?2 AND state = 'REQUESTED') "
    "THEN routing_reason ELSE NULL END WHERE signal_id = ?2";

// A close that matched a trade still REQUESTED.
struct InFlightClose {
    std::string_view signal_id;
    std::string_view destination_id;
    // The share to close; nothing for the whole trade.
    std::optional<double> fraction;
    // Acts only on a pending order's entry (a "cancel" instruction).
    bool pending_order_only = false;
};

enum class InFlightOutcome {
    // The entry had not been fetched: it is CANCELLED and its trade with it.
    Withdrawn,
    // The connector has the entry: the close follows its fill.
    Marked,
    // The entry was filled meanwhile: the trade (as it is now) takes an ordinary command.
    Opened,
    // A share, where another instruction's share already waits for the fill: refused.
    ShareWaiting,
    // A share or a "cancel", where another instruction's whole close already waits for the fill:
    // refused, as the whole close takes the order or the position.
    WholeCloseWaiting,
    // A share, where another instruction's "cancel" already waits for the order: refused, as the
    // mark is the cancel's.
    CancelWaiting,
    // Nothing to do: the entry ended without opening, or the instruction does not apply to it.
    Untouched,
};

struct SettledClose {
    InFlightOutcome outcome = InFlightOutcome::Untouched;
    // The trade as it stands inside the transaction.
    signals::OpenSignalTrade trade;
};

// Decides on the routing transaction, from the entry command's status read there, so a fetch or a
// fill that raced the routing run is seen.
[[nodiscard]] Result<SettledClose, TextError> settle_in_flight_close(
    support::sqlite::Connection&, std::string_view manage_signal_id, const InFlightClose&, support::TimePoint now);

// Run by the result handler after the trade took the result of its entry command: a close waiting
// for that fill is queued (CLOSE_POSITION, CANCEL_PENDING_ORDER or PARTIAL_CLOSE on the trade's
// terminal) and becomes the management signal's command. A close that cannot go out (the entry did
// not open, a share of an unknown or too small volume, the intake turned it down) is written with
// its reason on the destination's outcome row and the signal's note instead; only a database
// failure is an error. The result of a marked order's cancel closes the position the order opened
// meanwhile. The result of a close sent at a fill decides the instructions that gave way to it:
// they are told that nothing closed the trade unless it filled. Nothing happens for any other
// command. `executed_volume`: what a part fill says it executed, of which the trade now holds and a
// share is taken.
[[nodiscard]] Result<void, TextError> queue_close_on_fill(support::sqlite::Connection&, std::string_view command_id,
    std::string_view status, std::optional<double> executed_volume, support::TimePoint now);

// Run when a command ends without a result: withdrawn or expired in the queue, or handed out and
// never acknowledged (`delivered`). For an entry, a close waiting for its fill is never sent: its
// mark goes, and its outcome row and signal say that the entry was cancelled, or, once handed out,
// that its outcome is unknown and the trader is to look in the terminal. For a close sent at an
// entry's fill, the instructions that gave way to it are told that nothing closed the trade.
[[nodiscard]] Result<void, TextError> drop_close_on_unrun_entry(
    support::sqlite::Connection&, std::string_view command_id, bool delivered, support::TimePoint now);

// Marks a pending order's trade to which a whole close sends its cancel: should the order fill
// before the cancel reaches it, the position is closed once both the fill and the cancel's result
// are known. Only a trade still PENDING is marked.
[[nodiscard]] Result<void, TextError> mark_close_if_order_fills(support::sqlite::Connection&,
    std::string_view manage_signal_id, std::string_view trade_signal_id, std::string_view destination_id,
    support::TimePoint now);

// Run by the bridge once a position report opened the trade of a pending order (`order_ticket` on
// the destination): a whole close that cancelled the order while it was filling is queued now.
[[nodiscard]] Result<void, TextError> queue_close_on_order_fill(
    support::sqlite::Connection&, std::string_view destination_id, std::int64_t order_ticket, support::TimePoint now);

}
