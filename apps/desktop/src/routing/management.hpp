#pragma once

// Management routing: a post that acts on trades already opened (close, partial close, break-even,
// new stop or target, cancel a pending order, close everything) is bound to the open trades that
// earlier entries of the same channel opened, and becomes one command per applicable pair of
// instruction and trade, written in one transaction.

#include "database.hpp"
#include "protocol/manage_intent.hpp"
#include "protocol/trade_action.hpp"
#include "routing/destinations.hpp"
#include "routing/local.hpp"
#include "signals/ledger.hpp"
#include "support/clock.hpp"
#include "support/time.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessarine::routing {

// Reply chains are followed this many messages deep at most.
inline constexpr int max_reply_chain_steps = 6;

// Whether a replied message (?1, in the channel ?2, ?3) is an entry or opened a trade: a row when
// it is. A trade is reached through its signal, whose message it keeps, so that no index of the
// ledger by message costs every routed trade a write; the "+" keeps the planner on the signal's
// trades instead of every trade of the channel.
inline constexpr std::string_view reply_target_entry_sql =
    "SELECT 1 FROM normalized_signals WHERE source_message_id = ?1 AND intent = 'ENTRY' UNION ALL "
    "SELECT 1 FROM normalized_signals s JOIN signal_trades t ON t.signal_id = s.signal_id "
    "WHERE s.source_message_id = ?1 AND +t.account_id = ?2 AND +t.channel_id = ?3 AND +t.source_message_id = ?1 LIMIT 1";

// One planned command and what it acts on.
struct ManagementCommand {
    protocol::TradeAction action;
    // CLOSE, PARTIAL_CLOSE, BREAK_EVEN, SET_STOP, SET_TARGET or CANCEL_PENDING; "close all"
    // becomes a CLOSE or CANCEL_PENDING per trade of its channel.
    std::string intent;
    UsableDestination destination;
    // The entry signal of the trade it acts on; absent only for a command that acts on no single
    // trade.
    std::optional<std::string> trade_signal_id;
    // A pending order's cancel that a whole close sends: a fill that beats it is closed.
    bool closes_if_filled = false;
};

// Same answers as entry routing. A destination whose command the intake turns down counts as
// refused: the signal is partially routed, or, when nothing was queued, the answer is the intake's
// reason and only the turned-down commands, their links and the outcome rows stay written.
[[nodiscard]] RoutingAnswer route_management_signal(support::sqlite::Connection&, std::string_view signal_id,
    const RoutableSignal&, const LocalRoutingSettings&, const support::Clock& = support::SystemClock::instance());

// Whether the management instruction (its signal) could have acted on the trades of an entry of its
// channel (its message id and instrument), had the entry come first, by the way routing picks
// trades: it answers the entry, or closes all without a sure instrument, or falls back on the
// channel's newest trade, or names the entry's instrument under any name the common names or the
// trader's mappings give it. One whose reply chain stops at another entry, one that names nothing
// where the channel allows no fallback, and one that could only reach another instrument's trades
// are no.
[[nodiscard]] Result<bool, TextError> could_manage_entry(support::sqlite::Connection&, std::string_view instruction_signal_id,
    std::string_view entry_message_id, std::string_view entry_symbol);

// The command one instruction makes for one trade, or nothing when the trade cannot take it yet (no
// ticket) or the share to close rounds to nothing or to the whole. Never anything for CLOSE_ALL.
// A whole close of a position that other trades share closes the trade's own volume only.
// A share is rounded down onto `step` when the symbol trades in steps coarser than 0.01 lots.
std::optional<ManagementCommand> build_management_command(const protocol::ManageIntent&,
    const signals::OpenSignalTrade&, const UsableDestination&, const LocalRoutingSettings&, support::TimePoint now,
    double step = 0.01);

// The step in which the trade's destination trades its symbol: its mapping's, or 0.01 lots when
// no mapping gives a coarser one.
[[nodiscard]] Result<double, TextError> lot_step(support::sqlite::Connection&, const signals::OpenSignalTrade&);

// Whether the instruction closes the whole trade ("close", "close all"), as opposed to a share of it
// or the cancel of an order.
bool closes_whole_trade(const protocol::ManageIntent&);

// The whole of a trade: CLOSE_POSITION of its position, else CANCEL_PENDING_ORDER of its order;
// nothing while it has neither ticket.
std::optional<ManagementCommand> build_close_command(const signals::OpenSignalTrade&, const UsableDestination&,
    const LocalRoutingSettings&, support::TimePoint now);

// fraction x volume rounded down to 0.01: the lots a partial close takes.
double partial_close_volume(double fraction, double trade_volume);

// Whether that share comes to less than one lot of `step`.
bool share_below_step(double fraction, double trade_volume, double step);

// A channel whose instructions never act on trades: the trader manages what its entries open.
inline constexpr std::string_view manage_not_allowed_refusal = "this channel is not allowed to manage trades";
inline constexpr std::string_view reply_target_ended_refusal = "the signal this message answers has no open trade";
inline constexpr std::string_view reply_target_removed_refusal = "the message this one answers was removed";
inline constexpr std::string_view reply_names_another_instrument_refusal =
    "the message names another instrument than the signal it answers";
inline constexpr std::string_view below_lot_step_refusal = "the part to close is smaller than the lot step";
inline constexpr std::string_view already_closing_refusal = "the trade is already being closed";
// A close of a trade whose netting position holds the other side too: the terminal would close the
// position's lots, the wrong way for the smaller side and more than is there for the larger one.
inline constexpr std::string_view opposed_position_refusal =
    "the trade shares a netting position with a trade of the other side; close it in the terminal";
// A "cancel", or a whole close, of a pending order whose cancel is already on its way.
inline constexpr std::string_view already_cancelling_refusal = "the order is already being cancelled";
// A stop or target change for a trade with no position yet (its entry on its way, or a pending
// order): only a position's stop and target can be changed.
inline constexpr std::string_view unfilled_entry_refusal =
    "the entry has not filled yet, so its stop and target were not changed";
// How the refusal of an instruction for a trade begins whose terminal is now logged in to another
// account than the one holding the trade; the logins follow.
inline constexpr std::string_view other_account_refusal_start = "the terminal is logged in to another account";
// A share of a trade that is still a pending order: an order is cancelled whole or not at all.
inline constexpr std::string_view pending_share_refusal = "the pending order has not filled yet, so no part of it was closed";

}
