/*
 * Builds the wording of the notifications raised while signals are copied into trades. The pair
 * from signal_label fits the label and subject that the placement builders join with a space to
 * start their titles. Each builder only returns a notification by value; showing it is left to the
 * caller.
 */
#include "signals.hpp"

#include "routing/texts.hpp"
#include "signals/sync.hpp"

#include <fmt/format.h>

namespace tessarine::signals {

using notifications::AgentNotification;
using notifications::NotificationLevel;

std::pair<std::string, std::string> signal_label(const routing::RoutableSignal& signal)
{
    if (signal.intent != "MANAGE")
        return {signal.side, signal.symbol};
    // A management signal may name no symbol, so "trade" stands in and a title still reads
    // "<label> trade queued".
    return {join_intent_labels(signal.manage), signal.symbol.empty() ? std::string("trade") : signal.symbol};
}

AgentNotification not_placed_notification(std::string_view label, std::string_view subject, std::string_view refusal)
{
    // Only the message is moved out, so the route and label read afterwards are still intact.
    auto explanation = routing::explain_refusal(refusal);
    return AgentNotification::create(NotificationLevel::Warning,
        std::string(label) + " " + std::string(subject) + " was not placed", std::move(explanation.message))
        .set_action(explanation.action_route, explanation.action_label);
}

AgentNotification queued_notification(std::string_view label, std::string_view subject)
{
    return AgentNotification::create(NotificationLevel::Info, std::string(label) + " " + std::string(subject) + " queued",
        "Sent to MetaTrader. Waiting for the connector to report the fill.");
}

AgentNotification partly_queued_notification(std::string_view label, std::string_view subject, std::int64_t queued,
    std::int64_t destinations, const DestinationRefusal& first, std::int64_t more)
{
    auto message = fmt::format("Sent to MetaTrader on {} of {} destinations. Not sent to {}: {}", queued, destinations,
        first.destination, first.reason);
    if (more > 0)
        message += fmt::format(" (+{} more)", more);
    // Added last to close the sentence with or without the count: 2 of 3 queued with more = 0 ends
    // "<reason>.", while more = 1 ends "<reason> (+1 more).". The reason should therefore carry no
    // full stop.
    message += ".";
    return AgentNotification::create(NotificationLevel::Warning,
        std::string(label) + " " + std::string(subject) + " partly queued", std::move(message))
        .set_action("/signals", "Review signals");
}

AgentNotification not_copied_notification()
{
    return AgentNotification::create(NotificationLevel::Error, "Message not copied",
        "The local database could not record a message from a followed channel, so it was not traded.");
}

AgentNotification waiting_notification()
{
    // A warning, not an error, because the messages are kept and copied later.
    return AgentNotification::create(NotificationLevel::Warning, "Copying is waiting",
        "The local database is locked. New messages are kept and copied once it is free.");
}

}
