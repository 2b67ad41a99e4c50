/*
 * Turns the results of trade commands into short user messages and carries them to the window as
 * JSON. A producer builds a message, through command_outcome or directly with create and
 * set_action, and sends it into the channel that notification_channel opens. At the other end
 * forward_notifications takes messages out one at a time, serialises each and gives the text to
 * the sink. The two sides share nothing but that channel, so a slow or failing window shows up as
 * lost messages and not as an error for the producer.
 */
#include "notifications.hpp"

#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

#include <exception>

namespace tessarine::notifications {

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::notifications";

// An absent text is written as null instead of leaving its key out, so the object has the same
// seven keys with or without an action.
void append_optional(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        log::append_json_string(out, *text);
    else
        out += "null";
}

}

std::string_view to_text(NotificationLevel level)
{
    switch (level) {
    case NotificationLevel::Success: return "SUCCESS";
    case NotificationLevel::Info: return "INFO";
    case NotificationLevel::Warning: return "WARNING";
    case NotificationLevel::Error: return "ERROR";
    }
    // Reached only when the value lies outside the enumeration; without it such a value would run
    // off the end of the function, which is undefined behaviour.
    return "INFO";
}

AgentNotification AgentNotification::create(NotificationLevel level, std::string title, std::string message)
{
    AgentNotification notification;
    notification.id = support::new_uuid_text();
    notification.level = level;
    notification.title = std::move(title);
    notification.message = std::move(message);
    notification.occurred_at = support::utc_now();
    return notification;
}

// Works on an expiring object only, as in create(...).set_action(...), and moves that object out
// as the result. A named notification has to be passed through std::move first and is not to be
// used afterwards.
AgentNotification AgentNotification::set_action(std::string_view route, std::string_view label) &&
{
    action_route = std::string(route);
    action_label = std::string(label);
    return std::move(*this);
}

std::string AgentNotification::to_json() const
{
    std::string out = "{\"id\":";
    log::append_json_string(out, id);
    out += ",\"level\":";
    log::append_json_string(out, to_text(level));
    out += ",\"title\":";
    log::append_json_string(out, title);
    out += ",\"message\":";
    log::append_json_string(out, message);
    out += ",\"actionRoute\":";
    append_optional(out, action_route);
    out += ",\"actionLabel\":";
    append_optional(out, action_label);
    out += ",\"occurredAt\":";
    log::append_json_string(out, support::format_json_time(occurred_at));
    out.push_back('}');
    return out;
}

// Statuses are compared exactly, and one that matches none of the four tests is reported as a
// failure. The title joins label, symbol and outcome: label "Position" with symbol "EURUSD" and
// status "FILLED" gives "Position EURUSD filled", and without a symbol "Position filled". The
// reason is used for failures only.
AgentNotification command_outcome(std::string_view status, std::string_view kind,
    std::optional<std::string_view> symbol, std::optional<std::string_view> reason)
{
    std::string subject = action_kind_label(kind);
    if (symbol) {
        subject.push_back(' ');
        subject.append(*symbol);
    }
    constexpr std::string_view activity_route = "/activity";
    constexpr std::string_view activity_label = "View activity";

    if (status == "FILLED")
        return AgentNotification::create(NotificationLevel::Success, subject + " filled", "Executed in MetaTrader.");
    if (status == "CANCELLED")
        return AgentNotification::create(NotificationLevel::Info, subject + " cancelled", "The order was cancelled in MetaTrader.");
    if (status == "PARTIALLY_FILLED")
        return AgentNotification::create(NotificationLevel::Warning, subject + " partially filled",
            "Only part of the requested volume was executed. Check the position before acting on it.")
            .set_action(activity_route, activity_label);
    if (status == "UNKNOWN_RECONCILIATION_REQUIRED")
        return AgentNotification::create(NotificationLevel::Error, subject + " needs checking",
            "MetaTrader did not confirm the outcome. Verify the position in your terminal before trading it again.")
            .set_action(activity_route, activity_label);
    // A blank reason tells the user nothing: the standard text stands in for it.
    bool told = reason && !support::utf8::trim(*reason).empty();
    // Trimming serves the blank test alone; upper_first receives the reason as it came in.
    std::string message = told ? support::utf8::upper_first(*reason) : std::string("MetaTrader rejected the order.");
    return AgentNotification::create(NotificationLevel::Error, subject + " failed", std::move(message))
        .set_action(activity_route, activity_label);
}

std::pair<NotificationSender, NotificationReceiver> notification_channel()
{
    return support::channels::broadcast<AgentNotification>(notification_channel_capacity);
}

// Sink and receiver are taken by value so that the coroutine frame owns them: it outlives the call
// that started it, and a reference could dangle after the first suspension.
boost::asio::awaitable<void> forward_notifications(std::shared_ptr<EventSink> sink, NotificationReceiver receiver)
{
    for (;;) {
        auto received = co_await receiver.recv();
        switch (received.status) {
        case support::channels::RecvStatus::Value:
            try {
                sink->emit(event_name, received.value->to_json());
            } catch (const std::exception&) {
                // A window that cannot take the event costs this notification only.
            }
            break;
        case support::channels::RecvStatus::Lagged:
            log::warn(log_target, "dropped agent notifications while the UI was busy", { { "count", received.missed } });
            break;
        case support::channels::RecvStatus::Empty:
            break;
        // Both end the task, since no further message can be expected; the other statuses lead
        // back to the next recv.
        case support::channels::RecvStatus::Closed:
        case support::channels::RecvStatus::Cancelled:
            co_return;
        }
    }
}

}
