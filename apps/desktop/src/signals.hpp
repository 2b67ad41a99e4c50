#pragma once

// The words of the notifications about a routed, refused or lost signal.

#include "notifications.hpp"
#include "routing/local.hpp"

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

// The ERROR for a message that the local database could not take in or route: nothing of it trades.
notifications::AgentNotification not_copied_notification();

// The WARNING that copying waits for a database lock held elsewhere.
notifications::AgentNotification waiting_notification();

}
