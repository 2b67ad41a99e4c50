#pragma once

// The signal consumer of one message source: every event of the source's channel becomes a stored
// message (or an edit of one), its parse outcome and, for a signal, a local routing decision.

#include "database.hpp"
#include "notifications.hpp"
#include "routing/local.hpp"
#include "signals/late_posts.hpp"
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

// How long a trouble of the database that was told (a disk that refused writes, the write lock held
// elsewhere) must stay away before it counts as over.
inline constexpr std::chrono::seconds outage_settle_time {30};

// What the window hears of a trouble that comes and goes, carried from one event to the next: once
// when it begins, and once it is over, when it was not met for the settle time. A trouble that
// flaps is then one outage, not a toast for every message that met it.
class Outage {
public:
    // Log and tell the user that the trouble began (with the database's error), or is over.
    using Begun = void (*)(const routing::NotificationSend&, std::string_view error);
    using Over = void (*)(const routing::NotificationSend&);

    Outage(const support::Clock& clock, Begun begun, Over over, std::chrono::milliseconds settle_time)
        : m_clock(&clock), m_begun(begun), m_over(over), m_settle_time(settle_time) {}

    // The trouble was met: the first time of an outage it is told.
    void met(const routing::NotificationSend&, std::string_view error);
    // An outage that was told ends once the trouble was not met for the settle time.
    void check_over(const routing::NotificationSend&);
    // How long to wait before check_over may end the outage told; none while no outage is.
    std::optional<std::chrono::steady_clock::duration> time_to_check() const;

private:
    const support::Clock* m_clock;
    Begun m_begun;
    Over m_over;
    std::chrono::milliseconds m_settle_time;
    bool m_told = false;
    std::chrono::steady_clock::time_point m_last_met {};
};

// The troubles that make a message wait rather than fail: a disk that takes no writes (full or
// failing), told until it takes them again, and the write lock held elsewhere (a long pass of the
// agent's own, a backup tool or another program), told when copying begins to wait.
struct StoreOutages {
    explicit StoreOutages(const support::Clock&, std::chrono::milliseconds settle_time = outage_settle_time);

    void check_over(const routing::NotificationSend&);
    // The sooner of the two outages' times.
    std::optional<std::chrono::steady_clock::duration> time_to_check() const;

    Outage disk;
    Outage lock;
};

// Handles one event completely, in one write transaction: store or edit, parse and ingest, find the
// message's signal, route it; the notification goes out once it has committed. An edit of a message
// never stored is stored as new, but counted from when it was posted, so an old post edited today
// is not fresh; a signal is replaced only while nobody has claimed it. A step that fails takes back
// its own writes and ends the event. Failures are logged, and the answer only says whether the
// message was copied (false: not stored, or stored but not routed); the consumer goes on with the
// next event. A lock held elsewhere or a disk that takes no write (full or failing) is no failure
// of the event: it waits and is taken in again whole, and the user is told of it through
// `outages`. Without them, the event's troubles are its own, over as soon as it is stored.
bool handle_source_event(const database::Pool&, routing::SignalRouter&, const routing::NotificationSend&,
    const sources::SourceMessageEvent&, StoreOutages& outages, const support::Clock& = support::SystemClock::instance());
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
