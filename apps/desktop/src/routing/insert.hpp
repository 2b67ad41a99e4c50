#pragma once

// Writing a routed command: the entry command a signal becomes for one destination, the commands
// row of any routed command, and the trade an entry command opens. All of it runs on the routing
// transaction.

#include "execution.hpp"
#include "protocol/trade_action.hpp"
#include "routing/destinations.hpp"
#include "routing/local.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarine::routing {

// How long a routed command may wait for its terminal.
inline constexpr std::chrono::seconds routed_command_lifetime {30};
inline constexpr std::uint32_t routed_slippage_points = 20;
// Marks the positions this agent opened, so CLOSE_ALL can find them.
inline constexpr std::uint64_t routed_magic_number = 260719;
inline constexpr std::string_view routed_comment = "local Telegram signal";
inline constexpr std::int64_t routed_protocol_version = 2;

// OPEN_POSITION for a market signal, PLACE_PENDING_ORDER for a pending one, with a new command id.
// The error is the reason this destination cannot take the signal.
[[nodiscard]] Result<protocol::TradeAction, TextError> build_entry_command(std::string_view signal_id,
    const RoutableSignal&, const UsableDestination&, std::string_view broker_symbol, double volume,
    support::TimePoint now);

// Checks the destination can carry the command, then inserts it with `status`. Intake of a
// command inserted as RECEIVED is the caller's next step on the same connection.
[[nodiscard]] Result<void, TextError> insert_command(support::sqlite::Connection&, const UsableDestination&,
    std::string_view action_kind, const protocol::TradeAction&, support::TimePoint received_at,
    std::string_view status = execution::status::received);

// What every ledger row of one signal's entry takes from the signal and its message, read once
// for all its destinations.
struct EntryTradeSource {
    support::sqlite::Value account_id;
    support::sqlite::Value source_type;
    support::sqlite::Value channel_id;
    support::sqlite::Value source_message_id;
    support::sqlite::Value source_external_message_id;
    support::sqlite::Value provider_symbol;
    support::sqlite::Value side;
};

// The signal's side of its ledger rows; none when there is no such signal or message.
[[nodiscard]] Result<std::optional<EntryTradeSource>, TextError> read_entry_trade_source(support::sqlite::Connection&,
    std::string_view signal_id);

// The REQUESTED ledger row of an entry command; replaces an earlier row of the same signal and
// destination.
[[nodiscard]] Result<void, TextError> record_entry_trade(support::sqlite::Connection&, const EntryTradeSource&,
    std::string_view signal_id, std::string_view destination_id, std::string_view command_id,
    std::string_view broker_symbol, double volume, support::TimePoint now);

}
