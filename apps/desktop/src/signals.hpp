#pragma once

// The words of the notifications about a routed or refused signal.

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

}
