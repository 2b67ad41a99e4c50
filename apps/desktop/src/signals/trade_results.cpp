#include "signals/trade_results.hpp"

#include "execution.hpp"
#include "routing/platform.hpp"
#include "signals/ledger.hpp"

#include <algorithm>

namespace tessarine::signals {

namespace sqlite = support::sqlite;

namespace {

TextError with_cause(std::string_view phrase, const sqlite::Error& error) { return TextError {std::string(phrase) + error.text()}; }

struct Link {
    std::string trade_signal_id;
    std::string intent;
    std::string destination_id;
};

// The position a command closes whole, or nothing for any other command.
Result<std::optional<std::int64_t>, TextError> closed_position_ticket(sqlite::Connection& db, const std::string& command_id)
{
    constexpr std::string_view phrase = "could not read the command's position: ";
    auto select = db.prepare("SELECT json_extract(payload_json, '$.payload.position_ticket') FROM commands "
                             "WHERE command_id = ? AND action = 'CLOSE_POSITION'");
    if (!select)
        return fail(with_cause(phrase, select.error()));
    if (auto bound = select->bind_all(command_id); !bound)
        return fail(with_cause(phrase, bound.error()));
    auto row = select->step();
    if (!row)
        return fail(with_cause(phrase, row.error()));
    return *row ? select->optional_int64(0) : std::nullopt;
}

// A partly filled entry holds the volume it executed, where the terminal says so; never more than
// it ordered, as later shares of the trade are taken of this volume. Taken as it is: rounded to
// hundredths, a part fill below half of one held no volume, and one above held more than it
// executed, which the close of a position others share would take from their lots.
// The trade's account is the one its terminal is logged in to as the result comes: a command waits
// for whichever account the terminal is on when it fetches it, and a change of account ends the
// connector's session, so the result comes from a session of the account that ran it.
Result<void, TextError> entry_update(sqlite::Connection& db, const std::string& command_id, const Link& link,
    const ResultTickets& tickets, std::optional<double> executed, std::string_view state, support::TimePoint now)
{
    auto updated = sqlite::execute(db,
        "UPDATE signal_trades SET position_ticket = COALESCE(?, position_ticket), order_ticket = COALESCE(?, order_ticket), "
        "volume = COALESCE(MIN(ROUND(?, 8), volume), volume), state = ?, updated_at = ?, "
        "(account_login, account_broker) = (SELECT i.account_login, i.broker FROM commands c "
        "JOIN terminal_instances i ON i.id = c.terminal_id WHERE c.command_id = ?) "
        "WHERE signal_id = ? AND destination_id = ?",
        tickets.position_ticket, tickets.order_ticket, executed, state, support::format_sql_time(now), command_id,
        link.trade_signal_id, link.destination_id);
    if (!updated)
        return fail(with_cause("could not update the trade: ", updated.error()));
    return {};
}

// The share of the position the command asked to close, if it names one.
Result<std::optional<double>, TextError> requested_share(sqlite::Connection& db, const std::string& command_id)
{
    std::optional<double> volume;
    {
        auto select = db.prepare("SELECT json_extract(payload_json, '$.payload.volume') FROM commands WHERE command_id = ?");
        if (!select)
            return fail(with_cause("could not read the partial close volume: ", select.error()));
        if (auto bound = select->bind_all(command_id); !bound)
            return fail(with_cause("could not read the partial close volume: ", bound.error()));
        auto row = select->step();
        if (!row)
            return fail(with_cause("could not read the partial close volume: ", row.error()));
        if (*row)
            volume = select->optional_real(0);
    }
    if (!volume || !(*volume > 0))
        return std::optional<double> {};
    return volume;
}

// Lowers the trade's volume by what was closed, to a close when nothing remains. To eight places,
// as a part fill holds its volume: rounded to hundredths, a rest below half of one ended a trade
// whose position was still open, and a rest of thousandths was held larger than it is.
Result<void, TextError> lower_volume(sqlite::Connection& db, const Link& link, double closed, support::TimePoint now)
{
    auto lowered = sqlite::execute(db,
        "UPDATE signal_trades SET volume = MAX(ROUND(volume - ?1, 8), 0), "
        "state = CASE WHEN ROUND(volume - ?1, 8) <= 0 THEN 'CLOSED' ELSE state END, updated_at = ?2 "
        "WHERE signal_id = ?3 AND destination_id = ?4 AND state <> 'CLOSED'",
        closed, support::format_sql_time(now), link.trade_signal_id, link.destination_id);
    if (!lowered)
        return fail(with_cause("could not update the trade: ", lowered.error()));
    return {};
}

// Where the terminal carries the rest of the position on a new ticket, the trade follows it and
// the old ticket is remembered as replaced.
Result<void, TextError> follow_remaining_ticket(sqlite::Connection& db, const std::string& command_id, const Link& link,
    const ResultTickets& tickets, support::TimePoint now)
{
    if (!tickets.remaining_ticket)
        return {};
    auto now_text = support::format_sql_time(now);
    auto remaining = *tickets.remaining_ticket;

    std::optional<std::int64_t> current;
    {
        auto select = db.prepare("SELECT position_ticket FROM signal_trades WHERE signal_id = ? AND destination_id = ?");
        if (!select)
            return fail(with_cause("could not read the trade's ticket: ", select.error()));
        if (auto bound = select->bind_all(link.trade_signal_id, link.destination_id); !bound)
            return fail(with_cause("could not read the trade's ticket: ", bound.error()));
        auto row = select->step();
        if (!row)
            return fail(with_cause("could not read the trade's ticket: ", row.error()));
        if (*row)
            current = select->optional_int64(0);
    }
    if (current && *current == remaining)
        return {};
    if (current && *current >= 1) {
        auto recorded = sqlite::execute(db,
            "INSERT OR IGNORE INTO ticket_lineage (trade_signal_id, destination_id, ticket, superseded_by, command_id, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            link.trade_signal_id, link.destination_id, *current, remaining, command_id, now_text);
        if (!recorded)
            return fail(with_cause("could not record the ticket succession: ", recorded.error()));
    }
    auto rebound = sqlite::execute(db,
        "UPDATE signal_trades SET position_ticket = ?, updated_at = ? WHERE signal_id = ? AND destination_id = ? AND state <> 'CLOSED'",
        remaining, now_text, link.trade_signal_id, link.destination_id);
    if (!rebound)
        return fail(with_cause("could not rebind the trade's ticket: ", rebound.error()));
    return {};
}

// A filled share lowers the volume by what the command asked. A partly filled result closed less:
// the volume goes down by what it says it executed, never by more than was asked; one that does
// not say is left as it was rather than lowered by a share that was not closed, and the trade is
// not ended by it, as part of what was asked is still open.
Result<void, TextError> partial_close(sqlite::Connection& db, const std::string& command_id, const Link& link,
    bool whole, std::optional<double> executed, const ResultTickets& tickets, support::TimePoint now)
{
    std::optional<double> closed;
    if (whole || executed) {
        TRY_ASSIGN(auto requested, requested_share(db, command_id));
        closed = whole ? requested : requested ? std::min(*executed, *requested) : executed;
    }
    if (closed) {
        TRY(lower_volume(db, link, *closed, now));
    } else {
        TRY(touch_trade(db, link.trade_signal_id, link.destination_id, now));
        // A filled share of no stated size leaves nothing to follow.
        if (whole)
            return {};
    }
    return follow_remaining_ticket(db, command_id, link, tickets, now);
}

// A report of that order ticket kept from before the command was queued is of another order: the
// terminal was logged in to an account on another server, whose tickets run apart from these.
Result<void, TextError> forget_reports_before(
    sqlite::Connection& db, const std::string& destination_id, std::int64_t order_ticket, const std::string& command_id)
{
    auto forgotten = sqlite::execute(db,
        "DELETE FROM position_reports WHERE destination_id = ? AND order_ticket = ? "
        "AND received_at < (SELECT received_at FROM commands WHERE command_id = ?)",
        destination_id, order_ticket, command_id);
    if (!forgotten)
        return fail(with_cause("could not keep the position report: ", forgotten.error()));
    return {};
}

// A report is kept for the result of an entry still on its way to the terminal, which may come
// after it; one that came before the entry was queued is of another order (see above). The rest
// can no longer open anything: reports of every position event would otherwise pile up for good.
// The oldest entry on its way is looked up once, and what came before it is found by its arrival:
// an entry that never hears its result keeps every later report, and looking the entries up again
// for each report kept made every position event dearer than the last.
Result<void, TextError> forget_unclaimed_reports(sqlite::Connection& db, const std::string& destination_id)
{
    constexpr std::string_view failed = "could not forget the position reports: ";
    std::optional<std::string> oldest_waiting;
    {
        // The statuses in which a command may still get its result; the status index finds them.
        static const std::string sql = "SELECT MIN(c.received_at) FROM commands c JOIN signal_trade_commands l "
                                       "ON l.command_id = c.command_id WHERE c.status IN ("
            + std::string(execution::status::awaiting_result_sql) + ") AND l.intent = 'OPEN' AND l.destination_id = ?";
        auto select = db.prepare(sql);
        if (!select)
            return fail(with_cause(failed, select.error()));
        if (auto bound = select->bind_all(destination_id); !bound)
            return fail(with_cause(failed, bound.error()));
        auto row = select->step();
        if (!row)
            return fail(with_cause(failed, row.error()));
        if (*row)
            oldest_waiting = select->optional_text(0);
    }
    auto forgotten = oldest_waiting
        ? sqlite::execute(db, "DELETE FROM position_reports WHERE destination_id = ? AND received_at < ?", destination_id, *oldest_waiting)
        : sqlite::execute(db, "DELETE FROM position_reports WHERE destination_id = ?", destination_id);
    if (!forgotten)
        return fail(with_cause(failed, forgotten.error()));
    return {};
}

// Opens the destination's pending order of that ticket on the position kept for the order, if the
// terminal reported one: the report and the order's result may come in either order. A position
// reported closed as well closes the trade: nothing is left there to manage. Only a trade of the
// account the terminal is logged in to now: another account's order tickets run apart.
Result<void, TextError> open_reported_order(
    sqlite::Connection& db, const std::string& destination_id, std::int64_t order_ticket, support::TimePoint now)
{
    static const std::string statement =
        "UPDATE signal_trades SET position_ticket = (SELECT position_ticket FROM position_reports "
        "WHERE destination_id = ?1 AND order_ticket = ?2), "
        "state = (SELECT CASE WHEN closed_at IS NULL THEN 'OPEN' ELSE 'CLOSED' END FROM position_reports "
        "WHERE destination_id = ?1 AND order_ticket = ?2), updated_at = ?3 "
        "WHERE destination_id = ?1 AND order_ticket = ?2 AND position_ticket IS NULL AND state = 'PENDING' "
        "AND EXISTS (SELECT 1 FROM position_reports WHERE destination_id = ?1 AND order_ticket = ?2) AND "
        + on_terminal_account_sql("signal_trades");
    auto opened = sqlite::execute(db, statement, destination_id, order_ticket, support::format_sql_time(now));
    if (!opened)
        return fail(with_cause("could not open the trade: ", opened.error()));
    return {};
}

// Whether the terminal reported the position closed before the entry that opened it had its
// result: its reports may overtake a result the connector could not hand over at once. Only a
// report since the entry was queued counts; an older one is of another order.
Result<bool, TextError> reported_closed(
    sqlite::Connection& db, const std::string& destination_id, std::int64_t position_ticket, const std::string& command_id)
{
    auto select = db.prepare("SELECT 1 FROM position_reports WHERE destination_id = ? AND position_ticket = ? "
                             "AND closed_at IS NOT NULL AND received_at >= (SELECT received_at FROM commands WHERE command_id = ?)");
    if (!select)
        return fail(with_cause("could not read the position reports: ", select.error()));
    if (auto bound = select->bind_all(destination_id, position_ticket, command_id); !bound)
        return fail(with_cause("could not read the position reports: ", bound.error()));
    auto row = select->step();
    if (!row)
        return fail(with_cause("could not read the position reports: ", row.error()));
    return *row;
}

}

namespace {

// Whether a partial close on this platform and margin mode ends the ticket and carries the rest
// on a new one; a platform without a descriptor does not.
bool partial_close_replaces_ticket(std::string_view destination_type, const std::optional<std::string>& margin_mode)
{
    auto descriptor = routing::PlatformDescriptor::for_destination_type(destination_type);
    if (!descriptor)
        return false;
    return descriptor->capabilities(margin_mode ? std::optional<std::string_view>(*margin_mode) : std::nullopt).partial_close_mode
        == routing::PartialCloseMode::ReplacesTicket;
}

}

Result<void, TextError> apply_command_result(sqlite::Connection& db, const std::string& command_id, std::string_view status,
    const ResultTickets& tickets, support::TimePoint now)
{
    std::optional<Link> link;
    {
        auto select = db.prepare("SELECT trade_signal_id, intent, destination_id FROM signal_trade_commands WHERE command_id = ?");
        if (!select)
            return fail(with_cause("could not resolve the command's trade: ", select.error()));
        if (auto bound = select->bind_all(command_id); !bound)
            return fail(with_cause("could not resolve the command's trade: ", bound.error()));
        auto row = select->step();
        if (!row)
            return fail(with_cause("could not resolve the command's trade: ", row.error()));
        if (*row)
            link = Link {select->text(0), select->text(1), select->optional_text(2).value_or("")};
    }
    if (!link)
        return {};

    bool filled = status == "FILLED" || status == "PARTIALLY_FILLED";
    auto executed = status == "PARTIALLY_FILLED" ? tickets.executed_volume : std::nullopt;
    const auto& intent = link->intent;
    if (intent == "OPEN") {
        // An entry the terminal could not confirm, but whose order it named, may have opened a
        // position: it waits for the report of that order as a placed pending order does, so that
        // the channel's later instructions reach the position. The trader is still asked to check.
        // Where the order filled in part, the result says how much, and later shares go by that.
        bool named_in_doubt = status == "UNKNOWN_RECONCILIATION_REQUIRED" && tickets.order_ticket;
        if (named_in_doubt)
            executed = tickets.executed_volume;
        std::string_view state = filled ? (tickets.position_ticket ? "OPEN" : "PENDING")
            : named_in_doubt            ? "PENDING"
            : status == "CANCELLED"     ? "CANCELLED"
                                        : "FAILED";
        if (filled && tickets.position_ticket) {
            TRY_ASSIGN(bool closed, reported_closed(db, link->destination_id, *tickets.position_ticket, command_id));
            if (closed)
                state = "CLOSED";
        }
        TRY(entry_update(db, command_id, *link, tickets, executed, state, now));
        if (state == "PENDING" && tickets.order_ticket) {
            TRY(forget_reports_before(db, link->destination_id, *tickets.order_ticket, command_id));
            TRY(open_reported_order(db, link->destination_id, *tickets.order_ticket, now));
        }
        return forget_unclaimed_reports(db, link->destination_id);
    }
    // A close or cancel the terminal did only in part leaves the rest of the position or order in
    // place: the trade stays, lowered by what the close says it executed, so that the next
    // instruction still reaches it.
    bool whole = status == "FILLED";
    if (whole && intent == "CLOSE") {
        TRY(set_trade_state(db, link->trade_signal_id, link->destination_id, "CLOSED", now));
        // The close of a whole position ends every trade it held, as the position's report does: one
        // close takes a netting position whose trades were all closed by one instruction.
        TRY_ASSIGN(auto ticket, closed_position_ticket(db, command_id));
        return ticket ? close_trade_by_ticket(db, link->destination_id, *ticket, now) : Result<void, TextError> {};
    }
    if (executed && intent == "CLOSE")
        return lower_volume(db, *link, *executed, now);
    if (whole && intent == "CANCEL_PENDING")
        return set_trade_state(db, link->trade_signal_id, link->destination_id, "CANCELLED", now);
    if (filled && intent == "PARTIAL_CLOSE")
        return partial_close(db, command_id, *link, whole, executed, tickets, now);
    return touch_trade(db, link->trade_signal_id, link->destination_id, now);
}

Result<void, TextError> close_trade_by_ticket(sqlite::Connection& db, const std::string& destination_id, std::int64_t ticket,
    support::TimePoint now)
{
    if (ticket <= 0)
        return {};
    {
        auto select = db.prepare("SELECT COUNT(*) FROM ticket_lineage WHERE destination_id = ? AND ticket = ?");
        if (!select)
            return fail(with_cause("could not read the ticket's lineage: ", select.error()));
        if (auto bound = select->bind_all(destination_id, ticket); !bound)
            return fail(with_cause("could not read the ticket's lineage: ", bound.error()));
        auto row = select->step();
        if (!row)
            return fail(with_cause("could not read the ticket's lineage: ", row.error()));
        if (*row && select->int64(0) > 0)
            return {};
    }
    {
        auto select = db.prepare(
            "SELECT ti.destination_type, ti.margin_mode, c.status FROM signal_trades st "
            "JOIN signal_trade_commands stc ON stc.trade_signal_id = st.signal_id AND stc.intent = 'PARTIAL_CLOSE' "
            "AND (stc.destination_id = st.destination_id OR stc.destination_id IS NULL) "
            "JOIN commands c ON c.command_id = stc.command_id "
            "JOIN terminal_instances ti ON ti.id = c.terminal_id "
            "LEFT JOIN execution_results er ON er.command_id = c.command_id "
            "WHERE st.destination_id = ? AND st.position_ticket = ? AND st.state <> 'CLOSED' AND er.command_id IS NULL");
        if (!select)
            return fail(with_cause("could not read in-flight partial closes: ", select.error()));
        if (auto bound = select->bind_all(destination_id, ticket); !bound)
            return fail(with_cause("could not read in-flight partial closes: ", bound.error()));
        while (true) {
            auto row = select->step();
            if (!row)
                return fail(with_cause("could not read in-flight partial closes: ", row.error()));
            if (!*row)
                break;
            // A command that ended without a result (rejected at intake, expired in the queue) never
            // reached the terminal, so it cannot be what closed the ticket.
            if (execution::is_final_status(select->text(2)))
                continue;
            if (partial_close_replaces_ticket(select->text(0), select->optional_text(1)))
                return {};
        }
    }
    // An order whose result is still to come must not open on this position then.
    auto noted = sqlite::execute(db,
        "UPDATE position_reports SET closed_at = ?1 WHERE destination_id = ?2 AND position_ticket = ?3 AND closed_at IS NULL",
        support::format_sql_time(now), destination_id, ticket);
    if (!noted)
        return fail(with_cause("could not keep the position report: ", noted.error()));
    // A pending order whose fill was never reported closes under its own ticket, which its position took.
    // The report is of the account the terminal is logged in to now, whose tickets may equal those
    // of another account's trades.
    static const std::string retire =
        "UPDATE signal_trades SET state = 'CLOSED', updated_at = ?1 WHERE destination_id = ?2 AND state <> 'CLOSED' "
        "AND (position_ticket = ?3 OR (position_ticket IS NULL AND order_ticket = ?3 AND state = 'PENDING')) AND "
        + on_terminal_account_sql("signal_trades");
    auto retired = sqlite::execute(db, retire, support::format_sql_time(now), destination_id, ticket);
    if (!retired)
        return fail(with_cause("could not close the trade: ", retired.error()));
    return forget_unclaimed_reports(db, destination_id);
}

Result<void, TextError> open_filled_pending_trade(sqlite::Connection& db, const std::string& destination_id,
    const PositionReport& report, support::TimePoint now)
{
    if (report.position_ticket <= 0 || report.order() <= 0)
        return {};
    // The first report of an order names the position its fill went to; later deals do not move it.
    auto kept = sqlite::execute(db,
        "INSERT OR IGNORE INTO position_reports (destination_id, order_ticket, position_ticket, received_at) "
        "VALUES (?, ?, ?, ?)",
        destination_id, report.order(), report.position_ticket, support::format_sql_time(now));
    if (!kept)
        return fail(with_cause("could not keep the position report: ", kept.error()));
    TRY(open_reported_order(db, destination_id, report.order(), now));
    return forget_unclaimed_reports(db, destination_id);
}

}
