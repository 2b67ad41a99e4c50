#pragma once

// The trade ledger: what each entry signal opened on each destination, and which trade every
// command acts on. Routing and the terminal bridge share these operations.

#include "database.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::signals {

// One open trade (REQUESTED, OPEN or PENDING) of a channel.
struct OpenSignalTrade {
    std::string signal_id;
    std::string destination_id;
    std::string provider_symbol;
    std::string broker_symbol;
    std::string side;
    double volume = 0;
    std::optional<std::int64_t> position_ticket;
    std::optional<std::int64_t> order_ticket;
    std::string state;
    bool operator==(const OpenSignalTrade&) const = default;
};

// Newest first; narrowed to one originating message and/or one symbol (provider or broker) when given.
[[nodiscard]] Result<std::vector<OpenSignalTrade>, TextError> open_trades_for_channel(support::sqlite::Connection&,
    std::string_view account_id, std::string_view channel_id, std::optional<std::string_view> source_message_id,
    std::optional<std::string_view> symbol);

// Records which trade a command acts on; linking the same command again replaces the link.
[[nodiscard]] Result<void, TextError> link_command_to_trade(support::sqlite::Connection&, std::string_view command_id,
    std::string_view trade_signal_id, std::string_view destination_id, std::optional<std::string_view> manage_signal_id,
    std::string_view intent, support::TimePoint created_at);

// A closed trade never changes state again through this.
[[nodiscard]] Result<void, TextError> set_trade_state(support::sqlite::Connection&, std::string_view signal_id,
    std::string_view destination_id, std::string_view state, support::TimePoint updated_at);

// Cancels the trade that this command was to open, while the trade still waits for it (REQUESTED
// and still carrying this command). For an opening command that ended without reaching the terminal.
[[nodiscard]] Result<void, TextError> cancel_trade_opened_by(
    support::sqlite::Connection&, std::string_view command_id, support::TimePoint updated_at);

[[nodiscard]] Result<void, TextError> touch_trade(support::sqlite::Connection&, std::string_view signal_id,
    std::string_view destination_id, support::TimePoint updated_at);

}
