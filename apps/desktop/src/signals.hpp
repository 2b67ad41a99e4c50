#pragma once

// The words of the notifications about a routed, refused or lost signal.

#include "notifications.hpp"
#include "routing/local.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tessarine::signals {

// (label, subject): "BUY" and "EURUSD" for an entry; the joined instruction labels and the symbol
// (or "trade") for a management signal.
std::pair<std::string, std::string> signal_label(const routing::RoutableSignal&);

// The WARNING "<label> <subject> was not placed", explained with the refusal's sentence and button.
notifications::AgentNotification not_placed_notification(std::string_view label, std::string_view subject,
    std::string_view refusal);

// The INFO "<label> <subject> queued".
notifications::AgentNotification queued_notification(std::string_view label, std::string_view subject);

// What a destination that refused a partly routed signal is called, and why it refused.
struct DestinationRefusal {
    std::string destination;
    std::string reason;
};

// The WARNING "<label> <subject> partly queued": on how many destinations it went, and the first
// refusal with how many more there were.
notifications::AgentNotification partly_queued_notification(std::string_view label, std::string_view subject,
    std::int64_t queued, std::int64_t destinations, const DestinationRefusal& first, std::int64_t more);

// The ERROR for a message that the local database could not take in or route: nothing of it trades.
notifications::AgentNotification not_copied_notification();

// The WARNING that copying waits for a database lock held elsewhere.
notifications::AgentNotification waiting_notification();

}
