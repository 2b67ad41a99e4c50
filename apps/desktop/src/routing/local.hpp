#pragma once

// The local routing decision for one freshly stored signal: whether it is routed at all, entry or
// management routing, the BLOCKED mark of a refusal, and the notification that tells the user.

#include "database.hpp"
#include "notifications.hpp"
#include "protocol/manage_intent.hpp"
#include "signals/parser.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::routing {

// A normalized signal joined with its message, as routing reads it.
struct RoutableSignal {
    std::string symbol;
    std::string side;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::string account_id;
    support::TimePoint received_at {};
    // The chat service's own time of the message; none when it does not read as a time.
    std::optional<support::TimePoint> source_created_at;
    // How far this device's clock may run ahead of the chat service's: that much of the gap between
    // posting and arrival is no age.
    support::Nanoseconds clock_lead {};
    std::string intent;
    signals::parser::SignalOrderType order_type = signals::parser::SignalOrderType::Market;
    std::optional<double> entry_price;
    protocol::ManageIntentList manage;
    std::string channel_id;
};

// Row 1 of local_routing_settings.
struct LocalRoutingSettings {
    bool enabled = false;
    double fixed_volume = 0.01;
    std::int64_t max_signal_age_seconds = 30;
    std::optional<support::TimePoint> enabled_at;
    bool require_stop_loss = true;
    double partial_close_fraction = 0.5;
};

// The answer of entry and management routing: success with whether commands were queued, or the
// refusal text. Every answer but success with commands queued leaves the signal's status as it was.
struct RoutingRefusal {
    std::string reason;
};
using RoutingAnswer = std::expected<bool, RoutingRefusal>;

// Entry and management routing, as the local routing decision calls them, on the caller's
// connection and inside its write transaction. The routing module supplies the real one; the
// decision itself depends on nothing else of it.
class SignalRouter {
public:
    virtual ~SignalRouter() = default;
    virtual RoutingAnswer route_entry_signal(support::sqlite::Connection&, std::string_view signal_id,
        const RoutableSignal&, const LocalRoutingSettings&) = 0;
    virtual RoutingAnswer route_management_signal(support::sqlite::Connection&, std::string_view signal_id,
        const RoutableSignal&, const LocalRoutingSettings&) = 0;
};

// Where the outcome's notification goes; empty when nobody listens. Sending never fails the step.
using NotificationSend = std::function<void(notifications::AgentNotification)>;

// Acts only on a signal that is still REVIEW_ONLY, while routing is on and was switched on no later
// than the message arrived; success also when it did nothing. Runs in one write transaction of its
// own; a write lock held elsewhere is waited out for a bounded time.
[[nodiscard]] Result<void, TextError> route_local_signal(const database::Pool&, SignalRouter&, const NotificationSend&,
    std::string_view signal_id);

// The same on the caller's connection, inside the caller's write transaction: what it wrote is
// taken back when it fails, and nothing else. Answers the notification to send once the caller's
// transaction has committed, if any.
[[nodiscard]] Result<std::optional<notifications::AgentNotification>, TextError> route_local_signal(
    support::sqlite::Connection&, SignalRouter&, std::string_view signal_id);

// Whether a refusal or failure came from a busy or locked database, which clears on its own.
[[nodiscard]] bool is_transient_refusal(std::string_view reason);

// Whether a refusal or failure came from a disk that took no write (full or failing): no verdict
// on the signal either, but it clears only once the disk has room or works again.
[[nodiscard]] bool is_disk_failure(std::string_view reason);

// SQLite's own words in such a text ("database or disk is full"), or the whole text.
[[nodiscard]] std::string database_words(std::string_view reason);

// Runs `attempt` (which takes its own write transaction) again while it fails because the database
// is busy or locked, with a growing pause, for about two seconds; then its failure stands.
[[nodiscard]] Result<void, TextError> retry_while_locked(const std::function<Result<void, TextError>()>& attempt);

// What the start-up pass over stranded signals did: how many it routed (a refusal counts, it is
// recorded like any other), and the ones whose routing failed with the failure.
struct StrandedSignals {
    std::size_t routed = 0;
    std::vector<std::pair<std::string, TextError>> failed;
};

// A crash between storing a signal and routing it leaves the signal REVIEW_ONLY for good. Routes
// every such signal as its consumer would have, oldest first: still REVIEW_ONLY, without an outcome
// at any destination, received while routing was on. Freshness refuses the stale ones as it always
// does; signals received while routing was off are left alone. Fails only when nothing could be read.
[[nodiscard]] Result<StrandedSignals, TextError> route_stranded_signals(const database::Pool&, SignalRouter&,
    const NotificationSend&);

}
