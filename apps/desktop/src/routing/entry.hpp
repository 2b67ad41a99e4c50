#pragma once

// Entry routing: one entry signal becomes at most one command per enabled destination, all written
// in one transaction together with the trade rows, the outcome of every destination considered and
// the signal's new routing status. The claim, the outcome rows, the intake step and the end of a run
// serve management routing too.

#include "database.hpp"
#include "protocol/trade_action.hpp"
#include "routing/destinations.hpp"
#include "routing/local.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::routing {

inline constexpr std::string_view stale_signal_refusal = "signal exceeded the configured freshness window";

// When a signal counts as posted: the chat service's own creation time, moved on by how far this
// device's clock may be ahead of the service's, when that is earlier than the arrival (a backlog
// delivered late), otherwise the arrival. A creation time that is missing or in the future counts
// as the arrival.
support::TimePoint posted_at(const RoutableSignal&);

// Posted longer ago than the window; exactly the window still passes, and a signal from the future
// is fresh.
bool exceeds_freshness_window(support::TimePoint posted, support::TimePoint now, std::int64_t max_age_seconds);

// True: commands were queued and everything committed. False: the signal had already left
// REVIEW_ONLY, nothing was written. Error: the reason no command is on its way to a terminal;
// only the refused destinations' outcome rows may stay written, and the commands the intake
// turned down with their cancelled trades. A destination whose command the intake turns down
// counts as refused.
[[nodiscard]] RoutingAnswer route_entry_signal(support::sqlite::Connection&, std::string_view signal_id,
    const RoutableSignal&, const LocalRoutingSettings&, const support::Clock& = support::SystemClock::instance());

// REVIEW_ONLY to ROUTING on the caller's transaction; false when the signal was not REVIEW_ONLY.
[[nodiscard]] Result<bool, TextError> claim_signal(support::sqlite::Connection&, std::string_view signal_id);

// One row per signal and destination: a later call replaces status, reason and command id and keeps
// the first call's time.
[[nodiscard]] Result<void, TextError> record_destination_outcome(support::sqlite::Connection&,
    std::string_view signal_id, std::string_view destination_id, std::string_view status,
    std::optional<std::string_view> reason, std::optional<std::string_view> command_id, support::TimePoint created_at);

// The first refusal's reason, or the general one when there is none.
std::string refusal_text(std::optional<std::string_view> first_reason);

// What a routing run has queued and refused so far, on its transaction.
struct RoutingTally {
    std::vector<DestinationRefusal> refusals;
    // The first command the intake queued, if any.
    std::optional<std::string> first_queued;
    // The destinations the intake queued a command for.
    std::set<std::string, std::less<>> queued_at;
    // What the inbox says of a run that reached entries still in flight; such a run counts as
    // routed even when it queued no command of its own.
    std::optional<std::string> note;
};

// Stores a command for the destination and takes it in on the run's transaction; the trade it is
// to open and its links come first. A queued command gets its QUEUED outcome row; one the intake
// turns down goes nowhere, so its destination counts as refused with the intake's reason.
[[nodiscard]] Result<void, TextError> take_in_routed_command(support::sqlite::Connection&, std::string_view signal_id,
    const UsableDestination&, const protocol::TradeAction&, RoutingTally&, support::TimePoint now);

// The end of a run that claimed its signal: the refused destinations' outcome rows, written last so
// that a destination with a refused command shows the refusal, then the routed signal and the
// commit. A destination that also queued a command in the run stays QUEUED with that command, and
// its first refusal becomes the row's reason. When nothing was queued the signal goes back to
// REVIEW_ONLY for the caller to block, the turned-down commands and their results are committed,
// and the answer is the first refusal's reason.
[[nodiscard]] Result<bool, TextError> finish_routing(
    support::sqlite::Transaction&, std::string_view signal_id, const RoutingTally&, support::TimePoint now);

// The last writes of a routed signal on its transaction: QUEUED when no destination refused,
// PARTIALLY_ROUTED otherwise, the first command's id (if any), the note (if any) and the time,
// then the SIGNAL event.
[[nodiscard]] Result<void, TextError> record_routed_signal(support::sqlite::Connection&, std::string_view signal_id,
    bool partially, std::optional<std::string_view> first_command_id, std::optional<std::string_view> note,
    support::TimePoint now);

}
