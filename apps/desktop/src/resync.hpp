#pragma once

// The full state resync: refills the cloud outbox with what the service needs to rebuild its view
// of this device (symbol mappings, a snapshot of each connected terminal, the newest messages with
// their signals) in one transaction, and records when it ran.

#include "database.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarine::resync {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::resync";

// The newest messages whose SIGNAL events a resync queues.
inline constexpr std::size_t resync_message_limit = 200;

struct ResyncSummary {
    std::uint64_t symbol_mappings = 0;
    std::uint64_t accounts = 0;
    std::uint64_t signals = 0;
    // 1 (the mappings) + accounts + signals.
    std::uint64_t queued_events = 0;
    bool operator==(const ResyncSummary&) const = default;
};

// {"symbolMappings":..,"accounts":..,"signals":..,"queuedEvents":..} for the window.
std::string to_json(const ResyncSummary&);

// Everything or nothing: a failure leaves no row of the run and the previous last_resync_at.
[[nodiscard]] Result<ResyncSummary, TextError> queue_full_resync(
    const database::Pool&, const support::Clock& = support::SystemClock::instance());

// One due outbox row with no account.
[[nodiscard]] Result<void, TextError> enqueue_outbound_event(support::sqlite::Connection&, std::string_view event_type,
    std::string_view payload_json, support::TimePoint now);

// The one-shot start-up run: logs its outcome and never fails the caller.
void run_startup_resync(const database::Pool&, const support::Clock& = support::SystemClock::instance());

}
