#pragma once
// How a terminal's reports move the trade ledger: an execution result advances the trade of its
// command, a position report opens a filled pending order's trade, and a closed-position report
// retires the trade that holds the ticket.
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::signals {

// The tickets an execution result carries; each present only as a JSON integer above zero. With
// them the volume that a partly filled order reports it executed, when it names one above zero.
struct ResultTickets {
    std::optional<std::int64_t> position_ticket;
    std::optional<std::int64_t> order_ticket;
    std::optional<std::int64_t> remaining_ticket;
    std::optional<double> executed_volume;
};

// Moves the trade that the command belongs to by the reported result. Runs on the caller's
// transaction; a command linked to no single trade changes nothing. A pending order whose position
// the terminal reported before this result opens on that position at once; so does an entry whose
// outcome the terminal could not tell but whose order it named, which otherwise waits as a pending
// order does.
[[nodiscard]] Result<void, TextError> apply_command_result(support::sqlite::Connection&, const std::string& command_id,
    std::string_view status, const ResultTickets&, support::TimePoint now);

// Retires the open trades of a destination that hold the ticket, unless the ticket was replaced
// by a partial close or such a replacement is still in flight.
[[nodiscard]] Result<void, TextError> close_trade_by_ticket(support::sqlite::Connection&, const std::string& destination_id,
    std::int64_t ticket, support::TimePoint now);

// A terminal's report of a deal on a position.
struct PositionReport {
    std::int64_t position_ticket = 0;
    // The order of the deal, where the terminal names it: on a netting account a pending order's
    // fill joins a position of another ticket. A terminal that does not name it opens an order's
    // position under the order's own ticket.
    std::optional<std::int64_t> order_ticket;

    std::int64_t order() const { return order_ticket.value_or(position_ticket); }
};

// A position reported for a pending order the destination holds is that order, filled: the trade
// becomes OPEN with that position, so instructions that act on positions reach it. The report is
// kept while an entry of the destination is still on its way, so an order whose result comes after
// it opens as its result makes it PENDING; reports no such entry can claim are forgotten.
[[nodiscard]] Result<void, TextError> open_filled_pending_trade(support::sqlite::Connection&,
    const std::string& destination_id, const PositionReport&, support::TimePoint now);

}
