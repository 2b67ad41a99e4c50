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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The same on a connection the caller holds (and no transaction of the caller's).
[[nodiscard]] Result<ResyncSummary, TextError> queue_full_resync(
    support::sqlite::Connection&, const support::Clock& = support::SystemClock::instance());

// One due outbox row with no account.
[[nodiscard]] Result<void, TextError> enqueue_outbound_event(support::sqlite::Connection&, std::string_view event_type,
    std::string_view payload_json, support::TimePoint now);

// How many days of account history a connector may be asked to report, and the attempts after
// which an undelivered outbox row counts as failing.
inline constexpr std::int64_t history_window_min_days = 1;
inline constexpr std::int64_t history_window_max_days = 3650;
inline constexpr std::int64_t failing_attempt_count = 6;

// Parks the start of the history window (now - days, whole Unix seconds, as a JSON number) under
// `pending_history_import_from`, where the bridge hands it to the next connector heartbeat. Needs
// a connected terminal; a second call replaces the value.
[[nodiscard]] Result<void, TextError> queue_history_import(
    support::sqlite::Connection&, std::int64_t days, const support::Clock& = support::SystemClock::instance());

struct PendingType {
    std::string event_type;
    std::int64_t pending = 0;
    bool operator==(const PendingType&) const = default;
};

// The state of the cloud outbox.
struct SyncHealth {
    std::int64_t pending = 0;
    std::int64_t failing = 0;
    std::optional<support::TimePoint> oldest_pending_at;
    std::optional<support::TimePoint> last_synced_at;
    std::optional<support::TimePoint> last_resync_at;
    std::vector<PendingType> pending_by_type; // ordered by event type
    bool operator==(const SyncHealth&) const = default;
};

// The unsent rows' counts, per type with how many of each are failing, in one pass over an index
// made at open that holds only unsent rows; the totals are their sums. Binds failing_attempt_count.
inline constexpr std::string_view pending_by_type_sql
    = "SELECT event_type, COUNT(*), SUM(attempt_count >= ?) FROM outbound_events WHERE sent_at IS NULL "
      "GROUP BY event_type ORDER BY event_type";
// The oldest waiting time: the first entry of the unsent rows in age order.
inline constexpr std::string_view oldest_pending_sql = "SELECT MIN(created_at) FROM outbound_events WHERE sent_at IS NULL";

// Four separate reads, no transaction; writes nothing.
[[nodiscard]] Result<SyncHealth, TextError> sync_health(support::sqlite::Connection&);

// {"pending":..,"failing":..,"oldestPendingAt":..,"lastSyncedAt":..,"lastResyncAt":..,"pendingByType":[..]}
std::string to_json(const SyncHealth&);

// A setting stored as a JSON string holding an RFC 3339 time; anything else reads as none.
std::optional<support::TimePoint> stored_json_time(std::string_view value_json);

// The one-shot start-up run: logs its outcome and never fails the caller.
void run_startup_resync(const database::Pool&, const support::Clock& = support::SystemClock::instance());

}
