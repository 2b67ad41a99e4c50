#pragma once

// Short messages for the user that the agent pushes to the window, where they appear as toasts.
// They are built here, carried on one broadcast channel and emitted by one forwarder task.

#include "routing/texts.hpp"
#include "support/channels.hpp"
#include "support/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::notifications {

// Where the forwarder delivers notifications: the window host implements it. emit must be
// thread-safe and must not wait for the front end.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

enum class NotificationLevel { Success, Info, Warning, Error };
std::string_view to_text(NotificationLevel); // "SUCCESS", "INFO", "WARNING", "ERROR"

struct AgentNotification {
    std::string id;
    NotificationLevel level { NotificationLevel::Info };
    std::string title;
    std::string message;
    std::optional<std::string> action_route;
    std::optional<std::string> action_label;
    support::TimePoint occurred_at {};

    // A fresh id, no action, occurred now.
    static AgentNotification create(NotificationLevel, std::string title, std::string message);
    AgentNotification set_action(std::string_view route, std::string_view label) &&;

    // Keys "id", "level", "title", "message", "actionRoute", "actionLabel", "occurredAt".
    std::string to_json() const;
};

// The event name the window listens for.
inline constexpr std::string_view event_name = "agent-notification";

// The short label of a trade command kind ("Position", "Partial close", ...), shared with routing.
using routing::action_kind_label;

// The notification for a command result that the terminal reported.
AgentNotification command_outcome(std::string_view status, std::string_view kind,
    std::optional<std::string_view> symbol, std::optional<std::string_view> reason);

// The channel from the producers (the bridge, the signal consumers) to the one forwarder. It
// never blocks a sender: a forwarder more than this far behind loses the oldest.
inline constexpr std::size_t notification_channel_capacity = 64;
using NotificationSender = support::channels::BroadcastSender<AgentNotification>;
using NotificationReceiver = support::channels::BroadcastReceiver<AgentNotification>;
std::pair<NotificationSender, NotificationReceiver> notification_channel();

// Emits every notification to the window as "agent-notification" until no sender is left; a
// loss is logged as a warning with its count and reception goes on.
boost::asio::awaitable<void> forward_notifications(std::shared_ptr<EventSink> sink, NotificationReceiver receiver);

}
