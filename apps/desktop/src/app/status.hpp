#pragma once

// The status of the agent's long-lived parts as the window polls them. None of these reads fails:
// a database that does not answer shows as a count of 0 or as not ready.

#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <chrono>
#include <cstdint>

namespace tessarine::app::status {

// A terminal seen within this time counts as live.
inline constexpr std::chrono::seconds live_terminal_window {90};

// Terminals not disconnected and seen at or after now minus the window; 0 when the count fails.
std::uint64_t live_terminal_count(support::sqlite::Connection&, support::TimePoint now);

// Whether "SELECT 1" answers 1.
bool database_answers(support::sqlite::Connection&);

}
