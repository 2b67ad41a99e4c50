#pragma once

// Entry routing: one entry signal becomes at most one command per enabled destination, all written
// in one transaction together with the trade rows, the outcome of every destination considered and
// the signal's new routing status. The claim and the outcome rows serve management routing too.

#include "database.hpp"
#include "routing/local.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessarine::routing {

inline constexpr std::string_view stale_signal_refusal = "signal exceeded the configured freshness window";

// Older than the window; exactly the window still passes, and a signal from the future is fresh.
bool exceeds_freshness_window(support::TimePoint received_at, support::TimePoint now, std::int64_t max_age_seconds);

// True: commands were queued and everything committed. False: the signal had already left
// REVIEW_ONLY, nothing was written. Error: the reason no command is on its way to a terminal;
// only the refused destinations' outcome rows may stay written, and the commands the intake
// turned down with their cancelled trades. A destination whose command the intake turns down
// counts as refused.
[[nodiscard]] RoutingAnswer route_entry_signal(const database::Pool&, std::string_view signal_id,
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

// The last writes of a routed signal on its transaction: QUEUED when no destination refused,
// PARTIALLY_ROUTED otherwise, the first command's id and time, then the SIGNAL event.
[[nodiscard]] Result<void, TextError> record_routed_signal(support::sqlite::Connection&, std::string_view signal_id,
    bool partially, std::string_view first_command_id, support::TimePoint now);

}
