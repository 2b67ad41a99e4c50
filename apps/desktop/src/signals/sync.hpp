#pragma once

// SIGNAL events for the cloud service: a snapshot of one message, its signal, its channel's title
// and its routed command's status, appended to the outbox.

#include "protocol/manage_intent.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessarine::signals {

// The 14 keys of a SIGNAL event, written in byte order of the keys.
struct SignalSyncPayload {
    std::optional<std::string> channel;
    std::optional<double> entry_price;
    std::optional<std::string> execution_status;
    std::optional<std::string> intent;
    std::optional<std::string> manage_summary;
    std::optional<std::string> rejection_reason;
    std::optional<std::string> routing_reason;
    std::optional<std::string> routing_status;
    std::optional<std::string> side;
    // The source message's id, not the normalized signal's.
    std::string signal_id;
    std::string status;
    std::optional<double> stop_loss;
    std::optional<std::string> symbol;
    std::optional<double> take_profit;

    std::string to_json() const;
};

// Both run on the caller's connection, so the event commits or rolls back with the caller's work.
// A message or signal that does not exist queues nothing and succeeds.
[[nodiscard]] Result<void, TextError> queue_signal_sync(support::sqlite::Connection&, std::string_view source_message_id);
[[nodiscard]] Result<void, TextError> queue_signal_sync_for_signal(support::sqlite::Connection&, std::string_view signal_id);
// The signal whose routed command this is, or the one it names, once that command has a result.
[[nodiscard]] Result<void, TextError> queue_signal_sync_for_command(support::sqlite::Connection&,
    std::string_view command_id, std::optional<std::string_view> signal_id);

// The instructions' labels joined with " + " in list order; empty for an empty list.
std::string join_intent_labels(const protocol::ManageIntentList&);

// The labels of a stored management instruction joined with " + "; none when it does not read or is empty.
std::optional<std::string> manage_summary(std::string_view manage_json);

}
