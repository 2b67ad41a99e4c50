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

#include <memory>
#include <optional>

#include <string_view>

namespace tessarine::signals {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::signals";

// Handles one event completely, in one write transaction: store or edit, parse and ingest, find the
// message's signal, route it; the notification goes out once it has committed. An edit of a message
// never stored is stored as new, but counted from when it was posted, so an old post edited today
// is not fresh; a signal is replaced only while nobody has claimed it. A step that fails takes back
// its own writes and ends the event. Failures are logged, and the answer only says whether the
// message was copied (false: not stored, or stored but not routed); the consumer goes on with the
// next event. A lock held elsewhere or a disk that takes no write (full or failing) is no failure
// of the event: it waits and is taken in again whole, and the user is told of the disk.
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
