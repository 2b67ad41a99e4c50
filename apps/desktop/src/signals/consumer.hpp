#pragma once

// The signal consumer of one message source: every event of the source's channel becomes a stored
// message (or an edit of one), its parse outcome and, for a signal, a local routing decision.

#include "database.hpp"
#include "notifications.hpp"
#include "routing/local.hpp"
#include "sources/event.hpp"
#include "support/clock.hpp"
#include "support/channels.hpp"
#include "support/result.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <string_view>

namespace tessarine::signals {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::signals";

// How long a disk that refused writes must take them before the window hears they are saved again.
inline constexpr std::chrono::seconds disk_settle_time {30};

// What the window hears of a disk that takes no writes (full or failing), carried from one event to
// the next: once when an outage begins, and once it is over, when no write was refused for the
// settle time. A disk that flaps between refusing and taking writes is then one outage, not a pair
// of toasts for every message that met a refusal.
class DiskOutage {
public:
    explicit DiskOutage(const support::Clock& clock, std::chrono::milliseconds settle_time = disk_settle_time)
        : m_clock(&clock), m_settle_time(settle_time) {}

    // A write was refused: the first refusal of an outage is logged and told.
    void refused(const routing::NotificationSend&, std::string_view error);
    // Writes go through: an outage that was told ends once none was refused for the settle time.
    void check_over(const routing::NotificationSend&);
    // How long to wait before check_over may end the outage told; none while no outage is.
    std::optional<std::chrono::steady_clock::duration> time_to_check() const;

private:
    const support::Clock* m_clock;
    std::chrono::milliseconds m_settle_time;
    bool m_told = false;
    std::chrono::steady_clock::time_point m_last_refusal {};
};

// Handles one event completely, in one write transaction: store or edit, parse and ingest, find the
// message's signal, route it; the notification goes out once it has committed. An edit of a message
// never stored is stored as new, but counted from when it was posted, so an old post edited today
// is not fresh; a signal is replaced only while nobody has claimed it. A step that fails takes back
// its own writes and ends the event. Failures are logged, and the answer only says whether the
// message was copied (false: not stored, or stored but not routed); the consumer goes on with the
// next event. A lock held elsewhere or a disk that takes no write (full or failing) is no failure
// of the event: it waits and is taken in again whole, and the user is told of the disk through
// `outage`. Without one, the event is an outage of its own, over as soon as it is stored.
bool handle_source_event(const database::Pool&, routing::SignalRouter&, const routing::NotificationSend&,
    const sources::SourceMessageEvent&, DiskOutage& outage, const support::Clock& = support::SystemClock::instance());
bool handle_source_event(const database::Pool&, routing::SignalRouter&, const routing::NotificationSend&,
    const sources::SourceMessageEvent&, const support::Clock& = support::SystemClock::instance());

// Where a source's events buffer for its consumer; beyond this the oldest are lost.
inline constexpr std::size_t source_event_capacity = 256;

struct ConsumerInputs {
    database::Pool pool;
    support::channels::BroadcastReceiver<sources::SourceMessageEvent> events;
    // Absent: no notification is ever sent, everything else works the same.
    std::optional<support::channels::BroadcastSender<notifications::AgentNotification>> notifications;
    std::shared_ptr<routing::SignalRouter> router;
    const support::Clock* clock = &support::SystemClock::instance();
};

// Purges expired messages once, then handles the events one after another in channel order until
// every sender of the channel is gone. A lag is logged with the number of events lost.
void run_local_signal_consumer(ConsumerInputs);

// Runs the consumer on a thread of its own, which nothing needs to join: it ends with its channel.
void spawn_local_signal_consumer(ConsumerInputs);

}
