#include "routing/in_flight.hpp"

#include "execution.hpp"
#include "protocol/trade_action.hpp"
#include "routing/destinations.hpp"
#include "routing/entry.hpp"
#include "routing/insert.hpp"
#include "routing/management.hpp"
#include "routing/rows.hpp"
#include "signals/sync.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tessarine::routing {

namespace sqlite = support::sqlite;
using support::TimePoint;

namespace {

constexpr std::string_view trade_read_failed = "could not read the trade: ";

Result<void, TextError> written_or_refused(sqlite::Result<int>&& changed)
{
    if (!changed)
        return std::unexpected(persistence_failure(changed.error().text()));
    return {};
}

// What follows the trade's columns in a row that begins with them.
constexpr int after_trade = signals::open_trade_column_count;

// Whether the management signal asked to close its trades whole. A "cancel" that met an order on
// its way waits for it as a close does, but asks only that the order go: a position the order
// opened meanwhile is the trader's. A signal no longer stored, or no longer readable, asks for no
// close that nobody could show was asked for.
Result<bool, TextError> asks_whole_close(sqlite::Connection& db, std::string_view manage_signal_id)
{
    TRY_ASSIGN(auto row, read_first_row(db, trade_read_failed,
        "SELECT manage_json FROM normalized_signals WHERE signal_id = ?", manage_signal_id));
    auto stored = row ? row->optional_text(0) : std::nullopt;
    auto intents = stored ? protocol::read_manage_intents(*stored) : protocol::ManageIntentList {};
    return intents
        && std::ranges::any_of(*intents, [](const protocol::ManageIntent& intent) { return closes_whole_trade(intent); });
}

struct WaitingClose {
    signals::OpenSignalTrade trade;
    std::string manage_signal_id;
    std::optional<double> fraction;
    std::string account_id;
    std::string terminal_id;
    // The action of the trade's entry command.
    std::string entry_action;
};

// The trade `t` that `condition` finds, when a close waits for it, with its entry command.
template<typename... Args>
Result<std::optional<WaitingClose>, TextError> read_waiting_close(
    sqlite::Connection& db, std::string_view condition, const Args&... args)
{
    TRY_ASSIGN(auto row, read_first_row(db, trade_read_failed,
        "SELECT " + std::string(signals::open_trade_columns) + ", t.close_on_fill_signal_id, t.close_on_fill_fraction, "
        "c.account_id, c.terminal_id, c.action FROM signal_trades t JOIN commands c ON c.command_id = t.command_id "
        "WHERE t.close_on_fill_signal_id IS NOT NULL AND " + std::string(condition),
        args...));
    if (!row)
        return std::optional<WaitingClose> {};
    return WaitingClose {signals::read_open_trade(*row), row->text(after_trade), row->optional_real(after_trade + 1),
        row->text(after_trade + 2), row->text(after_trade + 3), row->text(after_trade + 4)};
}

Result<void, TextError> clear_waiting_close(sqlite::Connection& db, const signals::OpenSignalTrade& trade)
{
    return written_or_refused(sqlite::execute(db,
        "UPDATE signal_trades SET close_on_fill_signal_id = NULL, close_on_fill_fraction = NULL "
        "WHERE signal_id = ? AND destination_id = ?",
        trade.signal_id, trade.destination_id));
}

// The entry's own terminal, as the destination of its close: the close goes where the position is,
// whatever became of the routing destination since.
Result<std::optional<UsableDestination>, TextError> entry_destination(sqlite::Connection& db, const WaitingClose& waiting)
{
    auto terminal_uuid = support::Uuid::parse(waiting.terminal_id);
    auto account_uuid = support::Uuid::parse(waiting.account_id);
    if (!terminal_uuid || !account_uuid)
        return std::optional<UsableDestination> {};
    TRY_ASSIGN(auto row, read_first_row(db, trade_read_failed,
        "SELECT destination_type, margin_mode FROM terminal_instances WHERE id = ?", waiting.terminal_id));
    if (!row)
        return std::optional<UsableDestination> {};
    auto descriptor = PlatformDescriptor::for_destination_type(row->text(0));
    if (!descriptor)
        return std::optional<UsableDestination> {};
    auto margin_mode = row->optional_text(1);
    return UsableDestination {
        .destination_id = waiting.trade.destination_id,
        .terminal_id = waiting.terminal_id,
        .capabilities = descriptor->capabilities(margin_mode ? std::optional<std::string_view>(*margin_mode) : std::nullopt),
        .terminal_uuid = *terminal_uuid,
        .account_uuid = *account_uuid,
        .volume = 0,
    };
}

// Whether the waiting close's signal still has its outcome rows. The management message may have
// been deleted from the inbox meanwhile: the trade is still handled, only the row has no signal left
// to hang on.
Result<bool, TextError> close_outcome_shown(sqlite::Connection& db, const WaitingClose& waiting)
{
    TRY_ASSIGN(auto shown, read_first_row(db, trade_read_failed, "SELECT 1 FROM normalized_signals WHERE signal_id = ?",
        waiting.manage_signal_id));
    return shown.has_value();
}

// The destination's row once the waiting close is sent. The row also tells what the instruction did
// to the destination's other trades, so a refusal told there stays. The note that the close follows
// the fill goes, and so does a stop or target change that could not reach the entry, unless the
// close is a share: the rest of the position is still open with the stop it was sent with.
Result<void, TextError> record_sent_close(
    sqlite::Connection& db, const WaitingClose& waiting, std::string_view command_id, TimePoint now)
{
    TRY_ASSIGN(bool shown, close_outcome_shown(db, waiting));
    if (!shown)
        return {};
    return written_or_refused(sqlite::execute(db,
        "INSERT INTO signal_destination_routing (signal_id, destination_id, status, reason, command_id, created_at) "
        "VALUES (?1, ?2, 'QUEUED', NULL, ?3, ?4) ON CONFLICT (signal_id, destination_id) DO UPDATE SET "
        "status = 'QUEUED', command_id = excluded.command_id, "
        "reason = CASE WHEN reason = ?5 OR (reason = ?6 AND NOT ?7) THEN NULL ELSE reason END",
        waiting.manage_signal_id, waiting.trade.destination_id, command_id, support::format_sql_time(now),
        close_follows_fill_note, unfilled_entry_refusal, waiting.fraction.has_value()));
}

// The destination's row once the waiting close cannot go out, by the same rule as within the
// routing run: a row that carries another trade's command stays QUEUED with it, one that refused
// another trade stays REJECTED, and there the first reason told stays. A row that only noted what
// became of entries on their way takes what this close came to. A warning to look in the terminal
// outranks any other reason.
Result<void, TextError> record_unsent_close(sqlite::Connection& db, const WaitingClose& waiting, std::string_view status,
    std::string_view reason, TimePoint now)
{
    TRY_ASSIGN(bool shown, close_outcome_shown(db, waiting));
    if (!shown)
        return {};
    return written_or_refused(sqlite::execute(db,
        "INSERT INTO signal_destination_routing (signal_id, destination_id, status, reason, command_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, NULL, ?5) ON CONFLICT (signal_id, destination_id) DO UPDATE SET "
        "status = CASE WHEN command_id IS NOT NULL OR status = 'REJECTED' THEN status ELSE excluded.status END, "
        "reason = CASE WHEN reason IN (?6, ?7) THEN reason "
        "WHEN (command_id IS NULL AND status <> 'REJECTED') OR reason IS NULL OR excluded.reason IN (?6, ?7) "
        "THEN excluded.reason ELSE reason END",
        waiting.manage_signal_id, waiting.trade.destination_id, status, reason, support::format_sql_time(now),
        unknown_entry_note, gave_way_note));
}

// Why no close followed the fill, on the destination's outcome row. While another trade still waits
// for a fill the signal keeps saying that a close is to come; after that, one that shows no close
// of its own takes this as its note, and one that does drops its note. A warning to look in the
// terminal is the signal's note whatever else it shows, and no later note replaces it: the
// dashboard sees only the signal's.
// A refusal counts as routing does: the signal is partly routed while something else of it went
// or may still go, and blocked once nothing did.
Result<void, TextError> no_close(
    sqlite::Connection& db, const WaitingClose& waiting, std::string_view status, std::string_view reason, TimePoint now)
{
    TRY(record_unsent_close(db, waiting, status, reason, now));
    TRY(written_or_refused(sqlite::execute(db,
        "UPDATE normalized_signals SET routing_reason = CASE WHEN routing_reason IN (?3, ?4) THEN routing_reason "
        "WHEN ?1 IN (?3, ?4) THEN ?1 "
        "WHEN EXISTS (SELECT 1 FROM signal_trades WHERE close_on_fill_signal_id = ?2 AND state = 'REQUESTED') "
        "THEN routing_reason WHEN routed_command_id IS NULL THEN ?1 ELSE NULL END, "
        "routing_status = CASE WHEN routing_status NOT IN ('QUEUED', 'PARTIALLY_ROUTED') OR (?5 <> 'REJECTED' "
        "AND NOT EXISTS (SELECT 1 FROM signal_destination_routing WHERE signal_id = ?2 AND status = 'REJECTED')) "
        "THEN routing_status "
        "WHEN EXISTS (SELECT 1 FROM signal_destination_routing WHERE signal_id = ?2 AND status <> 'REJECTED') "
        "OR EXISTS (SELECT 1 FROM signal_trades WHERE close_on_fill_signal_id = ?2 AND state = 'REQUESTED') "
        "THEN 'PARTIALLY_ROUTED' ELSE 'BLOCKED' END "
        "WHERE signal_id = ?2",
        reason, waiting.manage_signal_id, unknown_entry_note, gave_way_note, status)));
    return signals::queue_signal_sync_for_signal(db, waiting.manage_signal_id);
}

// Remembers that the instruction sent nothing for the trade because of the close waiting for its fill.
Result<void, TextError> record_yield(
    sqlite::Connection& db, const signals::OpenSignalTrade& trade, std::string_view manage_signal_id, TimePoint now)
{
    return written_or_refused(sqlite::execute(db,
        "INSERT OR IGNORE INTO close_on_fill_yields (trade_signal_id, destination_id, manage_signal_id, created_at) "
        "VALUES (?, ?, ?, ?)",
        trade.signal_id, trade.destination_id, manage_signal_id, support::format_sql_time(now)));
}

// Whether a close that came to nothing for this reason leaves nothing open that another instruction
// could have acted on.
bool nothing_left_open(std::string_view reason)
{
    return reason == nothing_opened_note || reason == entry_withdrawn_note || reason == position_closed_note;
}

// Once the close waiting for the trade's fill is decided, the instructions that gave way to it are
// done with. Where it was not sent (`unsent`, why) and the trade may hold a position, each of them
// is told that nothing closed the trade: their own refusal said that this close would. They are
// never sent themselves: a share sized before the fill, or two of them, could close what the
// trader no longer wants closed.
Result<void, TextError> settle_yields(
    sqlite::Connection& db, const WaitingClose& waiting, std::optional<std::string_view> unsent, TimePoint now)
{
    const auto& trade = waiting.trade;
    if (unsent && !nothing_left_open(*unsent)) {
        std::vector<std::string> yielded;
        constexpr std::string_view prefix = "could not read the instructions waiting on the trade: ";
        TRY_ASSIGN(auto row, read_first_row(db, prefix,
            "SELECT manage_signal_id FROM close_on_fill_yields WHERE trade_signal_id = ? AND destination_id = ? "
            "ORDER BY created_at, rowid",
            trade.signal_id, trade.destination_id));
        while (row) {
            yielded.push_back(row->text(0));
            TRY(step_row(row, prefix));
        }
        auto note = *unsent == unknown_entry_note ? unknown_entry_note : gave_way_note;
        for (auto& signal_id : yielded) {
            TRY(no_close(db, WaitingClose {trade, std::move(signal_id), std::nullopt, {}, {}, {}}, "REJECTED", note, now));
        }
    }
    return written_or_refused(sqlite::execute(db,
        "DELETE FROM close_on_fill_yields WHERE trade_signal_id = ? AND destination_id = ?", trade.signal_id,
        trade.destination_id));
}

// The waiting close came to nothing at the fill: it says why, and so do those that gave way to it.
Result<void, TextError> close_not_sent(
    sqlite::Connection& db, const WaitingClose& waiting, std::string_view status, std::string_view reason, TimePoint now)
{
    TRY(no_close(db, waiting, status, reason, now));
    return settle_yields(db, waiting, reason, now);
}

// Queues the close that waited for the trade, as it stands now.
Result<void, TextError> send_waiting_close(sqlite::Connection& db, const WaitingClose& waiting, TimePoint now)
{
    const auto& trade = waiting.trade;
    // The order's position was reported opened and closed before the order's own result.
    if (trade.state == "CLOSED")
        return close_not_sent(db, waiting, "QUEUED", position_closed_note, now);
    // Filled into a netting position that holds the other side: a close would move it the wrong way.
    if (trade.position_opposed)
        return close_not_sent(db, waiting, "REJECTED", opposed_position_refusal, now);
    TRY_ASSIGN(auto destination, entry_destination(db, waiting));
    std::optional<ManagementCommand> command;
    if (destination) {
        LocalRoutingSettings settings;
        if (waiting.fraction) {
            // The entry was placed as a pending order: it opened nothing yet, but may still fill whole.
            if (trade.state == "PENDING" && trade.order_ticket)
                return close_not_sent(db, waiting, "REJECTED", pending_share_refusal, now);
            TRY_ASSIGN(double step, lot_step(db, trade));
            // The symbol's lot step may have grown since the share was asked for.
            if (trade.position_ticket && share_below_step(*waiting.fraction, trade.volume, step))
                return close_not_sent(db, waiting, "REJECTED", below_lot_step_refusal, now);
            command = build_management_command(
                protocol::ManageIntent {protocol::ManageIntent::Close {protocol::ClosePortion::fraction(*waiting.fraction)}},
                trade, *destination, settings, now, step);
        } else {
            // A "cancel" asks only that the order go: the position it opened before its result came,
            // reported first, is the trader's.
            bool placed_order = waiting.entry_action == protocol::to_text(protocol::TradeActionKind::PlacePendingOrder);
            if (trade.position_ticket && placed_order) {
                TRY_ASSIGN(bool whole, asks_whole_close(db, waiting.manage_signal_id));
                if (!whole)
                    return close_not_sent(db, waiting, "QUEUED", order_filled_note, now);
            }
            command = build_close_command(trade, *destination, settings, now);
        }
    }
    // Something opened here, but no close can reach it: the result named no ticket, or the entry's
    // terminal is gone. The trader has to look, not be told that nothing opened.
    if (!command)
        return close_not_sent(db, waiting, "REJECTED", unknown_entry_note, now);

    auto new_id = command->action.context().command_id.to_string();
    TRY(signals::link_command_to_trade(
        db, new_id, trade.signal_id, trade.destination_id, waiting.manage_signal_id, command->intent, now));
    TRY_ASSIGN(auto outcome, execution::store_and_accept_command(db, command->action, now, [&](std::string_view stored_as) {
        return insert_command(db, *destination, command->action.kind_name(), command->action, now, stored_as);
    }));
    if (auto refusal = execution::refusal_reason(outcome))
        return close_not_sent(db, waiting, "REJECTED", *refusal, now);
    if (command->closes_if_filled) {
        TRY_ASSIGN(bool whole, asks_whole_close(db, waiting.manage_signal_id));
        if (whole) {
            TRY(mark_close_if_order_fills(db, waiting.manage_signal_id, trade.signal_id, trade.destination_id, now));
        }
    }
    TRY(record_sent_close(db, waiting, new_id, now));
    // The signal now shows its close; its note goes once no other trade still waits for a fill.
    TRY(written_or_refused(sqlite::execute(
        db, show_queued_close_sql, new_id, waiting.manage_signal_id, unknown_entry_note, gave_way_note)));
    // Those that gave way to it hear of it once its outcome is known (`settle_yields_of_sent_close`):
    // should it fail or expire, nothing closed the trade.
    return signals::queue_signal_sync_for_signal(db, waiting.manage_signal_id);
}

// The result of a close sent at an entry's fill, or its end without one, decides the instructions
// that gave way to it: where it closed (`closed`) they are done with; where it did not they are told
// that nothing closed the trade, as for a close that was not sent. Their rows outlive the fill only
// while that close is out, so it is the trade's first close. While the trade is marked again (a
// whole close's cancel) or the same instruction has a later close out (the position that cancel
// missed), that one decides. Another instruction's close of the trade decides nothing for them.
Result<void, TextError> settle_yields_of_sent_close(
    sqlite::Connection& db, std::string_view command_id, bool closed, TimePoint now)
{
    constexpr std::string_view prefix = "could not read the closes of the trade: ";
    TRY_ASSIGN(auto row, read_first_row(db, prefix,
        "SELECT l.command_id, l.manage_signal_id, c.status FROM signal_trade_commands e "
        "JOIN signal_trades t ON t.signal_id = e.trade_signal_id AND t.destination_id = e.destination_id "
        "JOIN signal_trade_commands l ON l.trade_signal_id = t.signal_id AND l.destination_id = t.destination_id "
        "JOIN commands c ON c.command_id = l.command_id "
        "WHERE e.command_id = ? AND e.intent IN ('CLOSE', 'PARTIAL_CLOSE', 'CANCEL_PENDING') "
        "AND t.close_on_fill_signal_id IS NULL AND l.intent IN ('CLOSE', 'PARTIAL_CLOSE', 'CANCEL_PENDING') "
        "AND EXISTS (SELECT 1 FROM close_on_fill_yields y WHERE y.trade_signal_id = t.signal_id "
        "AND y.destination_id = t.destination_id) "
        "ORDER BY l.rowid",
        command_id));
    if (!row)
        return {};
    // The instruction whose close was sent at the fill.
    auto gave_way_to = row->optional_text(1);
    bool ended_is_theirs = false;
    while (row) {
        if (row->optional_text(1) == gave_way_to) {
            if (row->text(0) == command_id)
                ended_is_theirs = true;
            else if (!execution::is_final_status(row->text(2)))
                return {};
        }
        TRY(step_row(row, prefix));
    }
    if (!ended_is_theirs)
        return {};
    TRY_ASSIGN(auto trade, read_first_row(db, trade_read_failed,
        "SELECT " + std::string(signals::open_trade_columns) + " FROM signal_trades t "
        "JOIN signal_trade_commands l ON l.trade_signal_id = t.signal_id AND l.destination_id = t.destination_id "
        "WHERE l.command_id = ?",
        command_id));
    if (!trade)
        return {};
    WaitingClose waiting {signals::read_open_trade(*trade), {}, std::nullopt, {}, {}, {}};
    return settle_yields(db, waiting, closed ? std::nullopt : std::optional(gave_way_note), now);
}

// The result of a cancel that a whole close sent to a pending order. An order still pending keeps
// its mark: the report of its fill may yet come. One that filled before the cancel reached it is
// closed now; one that was cancelled or whose position ended needs nothing more.
Result<void, TextError> close_order_the_cancel_missed(sqlite::Connection& db, std::string_view command_id, TimePoint now)
{
    TRY_ASSIGN(auto link, read_first_row(db, trade_read_failed,
        "SELECT trade_signal_id, destination_id FROM signal_trade_commands WHERE command_id = ? AND intent = 'CANCEL_PENDING'",
        command_id));
    if (!link)
        return {};
    TRY_ASSIGN(auto waiting, read_waiting_close(db, "t.signal_id = ? AND t.destination_id = ?", link->text(0), link->text(1)));
    if (!waiting || waiting->trade.state == "PENDING")
        return {};
    TRY(clear_waiting_close(db, waiting->trade));
    if (waiting->trade.state != "OPEN")
        return {};
    return send_waiting_close(db, *waiting, now);
}

}

Result<SettledClose, TextError> settle_in_flight_close(
    sqlite::Connection& db, std::string_view manage_signal_id, const InFlightClose& close, TimePoint now)
{
    SettledClose settled;
    std::string entry_command;
    std::string entry_status;
    // What another instruction waits for the fill with: its signal, and its share or nothing for
    // the whole trade.
    std::optional<std::string> other_waiting;
    std::optional<double> other_fraction;
    {
        TRY_ASSIGN(auto row, read_first_row(db, trade_read_failed,
            "SELECT " + std::string(signals::open_trade_columns) + ", c.command_id, c.status, c.action, t.close_on_fill_signal_id, "
            "t.close_on_fill_fraction FROM signal_trades t "
            "JOIN commands c ON c.command_id = t.command_id WHERE t.signal_id = ? AND t.destination_id = ?",
            close.signal_id, close.destination_id));
        if (!row)
            return settled;
        settled.trade = signals::read_open_trade(*row);
        entry_command = row->text(after_trade);
        entry_status = row->text(after_trade + 1);
        auto waiting_signal = row->optional_text(after_trade + 3);
        if (waiting_signal && *waiting_signal != manage_signal_id) {
            other_waiting = std::move(waiting_signal);
            other_fraction = row->optional_real(after_trade + 4);
        }
        if (close.pending_order_only
            && row->text(after_trade + 2) != protocol::to_text(protocol::TradeActionKind::PlacePendingOrder))
            return settled;
    }
    const auto& state = settled.trade.state;
    if (state != "REQUESTED") {
        if (state == "OPEN" || state == "PENDING")
            settled.outcome = InFlightOutcome::Opened;
        return settled;
    }
    if (execution::is_final_status(entry_status))
        return settled;

    // A share of a trade that is not open yet can only be taken once its fill is known.
    if (!close.fraction && entry_status == execution::status::queued_for_ea) {
        TRY_ASSIGN(bool withdrawn, execution::cancel_undelivered_command(db, entry_command, closed_before_delivery_reason, now));
        if (withdrawn) {
            settled.trade.state = "CANCELLED";
            settled.outcome = InFlightOutcome::Withdrawn;
            return settled;
        }
    }
    // The part a second share takes depends on what the first leaves, which is known only once the
    // first is sent: it is refused rather than marked and never sent. Beside a whole close, which
    // a share never narrows, it is not sent either, and says so; so does a "cancel", whose mark in
    // the close's place would leave open a fill that beats the order's cancel. A share never takes
    // the mark of a "cancel" either: it says that the order goes instead.
    // Either way it is told, should the close it gives way to come to nothing.
    if ((close.fraction || close.pending_order_only) && other_waiting) {
        if (close.fraction && other_fraction) {
            TRY(record_yield(db, settled.trade, manage_signal_id, now));
            settled.outcome = InFlightOutcome::ShareWaiting;
            return settled;
        }
        if (!other_fraction) {
            TRY_ASSIGN(bool whole, asks_whole_close(db, *other_waiting));
            if (whole || close.fraction) {
                TRY(record_yield(db, settled.trade, manage_signal_id, now));
                settled.outcome = whole ? InFlightOutcome::WholeCloseWaiting : InFlightOutcome::CancelWaiting;
                return settled;
            }
        }
    }
    // A later full close replaces an earlier share; a share never narrows a full close.
    TRY(written_or_refused(sqlite::execute(db,
        "UPDATE signal_trades SET close_on_fill_signal_id = ?1, close_on_fill_fraction = ?2, updated_at = ?3 "
        "WHERE signal_id = ?4 AND destination_id = ?5 AND (?2 IS NULL OR close_on_fill_signal_id IS NULL)",
        manage_signal_id, close.fraction, support::format_sql_time(now), close.signal_id, close.destination_id)));
    // So does a "cancel". A share beside another waiting instruction returned above, so another's
    // mark found here was taken: that instruction is never sent, as the order goes once it is placed
    // or the whole trade is closed once it fills, and it stops saying that it follows the fill.
    // It, and whatever gave way to it, now give way to this one.
    if (other_waiting) {
        TRY(no_close(db, WaitingClose {settled.trade, *other_waiting, other_fraction, {}, {}, {}}, "REJECTED",
            close.pending_order_only ? cancel_waits_refusal : whole_close_took_over_refusal, now));
        TRY(record_yield(db, settled.trade, *other_waiting, now));
    }
    settled.outcome = InFlightOutcome::Marked;
    return settled;
}

Result<void, TextError> mark_close_if_order_fills(sqlite::Connection& db, std::string_view manage_signal_id,
    std::string_view trade_signal_id, std::string_view destination_id, TimePoint now)
{
    return written_or_refused(sqlite::execute(db,
        "UPDATE signal_trades SET close_on_fill_signal_id = ?, close_on_fill_fraction = NULL, updated_at = ? "
        "WHERE signal_id = ? AND destination_id = ? AND state = 'PENDING'",
        manage_signal_id, support::format_sql_time(now), trade_signal_id, destination_id));
}

namespace {

// The trade whose entry is the command, while it still belongs to it, when a close waits for it.
Result<std::optional<WaitingClose>, TextError> waiting_for_entry(sqlite::Connection& db, std::string_view command_id)
{
    return read_waiting_close(db,
        "t.command_id = ?1 AND EXISTS (SELECT 1 FROM signal_trade_commands l WHERE l.command_id = ?1 "
        "AND l.intent = 'OPEN' AND l.trade_signal_id = t.signal_id AND l.destination_id = t.destination_id)",
        command_id);
}

}

Result<void, TextError> queue_close_on_fill(sqlite::Connection& db, std::string_view command_id, std::string_view status,
    std::optional<double> executed_volume, TimePoint now)
{
    bool filled = status == execution::status::filled || status == execution::status::partially_filled;
    TRY_ASSIGN(auto waiting, waiting_for_entry(db, command_id));
    if (!waiting) {
        TRY(close_order_the_cancel_missed(db, command_id, now));
        return settle_yields_of_sent_close(db, command_id, filled, now);
    }
    TRY(clear_waiting_close(db, waiting->trade));

    // The terminal could not say whether the entry opened: without its ticket no close can be
    // built, and the trader has to look, not be told that nothing was open. Where it named the
    // order, the trade waits for that order's position (or has it already) as a placed order does,
    // and a whole close goes the same way; the volume a share would be taken of is unknown.
    if (status == execution::status::unknown_reconciliation_required) {
        const auto& trade = waiting->trade;
        bool watched = trade.order_ticket && (trade.state == "PENDING" || trade.state == "OPEN");
        if (waiting->fraction || !watched)
            return close_not_sent(db, *waiting, "REJECTED", unknown_entry_note, now);
        return send_waiting_close(db, *waiting, now);
    }
    // Nothing opened, so nothing was left to close: not a refusal, as for an entry withdrawn
    // before delivery.
    if (!filled)
        return close_not_sent(db, *waiting, "QUEUED", nothing_opened_note, now);
    // A part fill that does not say what it executed leaves the share unknown; one that does, the
    // trade holds at that volume, of which the share is taken.
    if (waiting->fraction && status != execution::status::filled && !executed_volume)
        return close_not_sent(db, *waiting, "REJECTED", unknown_fill_note, now);

    return send_waiting_close(db, *waiting, now);
}

Result<void, TextError> queue_close_on_order_fill(
    sqlite::Connection& db, std::string_view destination_id, std::int64_t order_ticket, TimePoint now)
{
    TRY_ASSIGN(auto waiting, read_waiting_close(db,
        "t.destination_id = ?1 AND t.order_ticket = ?2 AND t.position_ticket IS NOT NULL AND t.state = 'OPEN'",
        destination_id, order_ticket));
    if (!waiting)
        return {};
    TRY(clear_waiting_close(db, waiting->trade));
    return send_waiting_close(db, *waiting, now);
}

Result<void, TextError> drop_close_on_unrun_entry(
    sqlite::Connection& db, std::string_view command_id, bool delivered, TimePoint now)
{
    TRY_ASSIGN(auto waiting, waiting_for_entry(db, command_id));
    if (!waiting)
        return settle_yields_of_sent_close(db, command_id, false, now);
    TRY(clear_waiting_close(db, waiting->trade));
    if (!delivered)
        return close_not_sent(db, *waiting, "QUEUED", entry_withdrawn_note, now);
    // The terminal had it: it may have run it and its result been lost, and no late result is taken
    // in for the ended command, so a position it opened stays open unless the trader looks.
    return close_not_sent(db, *waiting, "REJECTED", unknown_entry_note, now);
}

}
