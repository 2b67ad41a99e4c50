#pragma once

// Trade commands: one instruction for one trading terminal, stored as JSON in `payload_json`,
// received from the cloud inside TRADE_COMMAND messages and handed to the connector.

#include "protocol/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tessarine::support::json {
class Value;
}

namespace tessarine::protocol {

enum class Side : std::uint8_t { Buy, Sell };
std::string_view to_text(Side); // "BUY", "SELL"

enum class OrderType : std::uint8_t { BuyLimit, SellLimit, BuyStop, SellStop };
std::string_view to_text(OrderType); // "BUY_LIMIT", "SELL_LIMIT", "BUY_STOP", "SELL_STOP"

// The five values every command carries: which command, for which account and terminal, issued
// when and valid until when.
struct CommandContext {
    support::Uuid command_id;
    support::Uuid account_id;
    support::Uuid terminal_id;
    support::TimePoint issued_at;
    support::TimePoint expires_at;
    bool operator==(const CommandContext&) const = default;
};

// A market order. It carries the context values as fields of its own, around `signal_id`.
struct OpenPositionCommand {
    support::Uuid command_id;
    support::Uuid signal_id;
    support::Uuid account_id;
    support::Uuid terminal_id;
    std::string symbol;
    Side side = Side::Buy;
    double volume = 0.0;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::uint32_t> allowed_slippage_points;
    std::uint64_t magic_number = 0;
    std::optional<std::string> comment;
    support::TimePoint issued_at;
    support::TimePoint expires_at;
    bool operator==(const OpenPositionCommand&) const = default;
};

struct PlacePendingOrderCommand {
    CommandContext context;
    std::string symbol;
    OrderType order_type = OrderType::BuyLimit;
    double volume = 0.0;
    double price = 0.0;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    // Seconds since 1970-01-01T00:00:00Z at which the pending order expires.
    std::optional<std::int64_t> expiration_unix;
    std::optional<std::uint32_t> allowed_slippage_points;
    std::uint64_t magic_number = 0;
    std::optional<std::string> comment;
    bool operator==(const PlacePendingOrderCommand&) const = default;
};

struct ModifyPositionCommand {
    CommandContext context;
    std::uint64_t position_ticket = 0;
    std::string symbol;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    bool operator==(const ModifyPositionCommand&) const = default;
};

// Closes one position.
struct PositionCommand {
    CommandContext context;
    std::uint64_t position_ticket = 0;
    std::string symbol;
    std::optional<std::uint32_t> allowed_slippage_points;
    bool operator==(const PositionCommand&) const = default;
};

struct PartialCloseCommand {
    CommandContext context;
    std::uint64_t position_ticket = 0;
    std::string symbol;
    double volume = 0.0; // the volume to close
    std::optional<std::uint32_t> allowed_slippage_points;
    bool operator==(const PartialCloseCommand&) const = default;
};

struct CancelPendingOrderCommand {
    CommandContext context;
    std::uint64_t order_ticket = 0;
    std::string symbol;
    bool operator==(const CancelPendingOrderCommand&) const = default;
};

struct BreakEvenCommand {
    CommandContext context;
    std::uint64_t position_ticket = 0;
    std::string symbol;
    std::int32_t offset_points = 0;
    bool operator==(const BreakEvenCommand&) const = default;
};

struct CloseAllCommand {
    CommandContext context;
    std::optional<std::string> symbol;
    std::optional<std::uint64_t> magic_number;
    std::optional<std::uint32_t> allowed_slippage_points;
    bool operator==(const CloseAllCommand&) const = default;
};

// The kinds, numbered as on the wire.
enum class TradeActionKind : std::uint8_t {
    OpenPosition,
    PlacePendingOrder,
    ModifyPosition,
    ClosePosition,
    PartialClose,
    CancelPendingOrder,
    MoveStopToBreakEven,
    CloseAll,
};
inline constexpr std::size_t trade_action_kind_count = 8;
// "OPEN_POSITION", ..., "CLOSE_ALL"
std::string_view to_text(TradeActionKind);
std::optional<TradeActionKind> parse_trade_action_kind(std::string_view);

class TradeAction {
public:
    // Alternatives in the order of TradeActionKind.
    using Payload = std::variant<OpenPositionCommand, PlacePendingOrderCommand, ModifyPositionCommand,
        PositionCommand, PartialCloseCommand, CancelPendingOrderCommand, BreakEvenCommand, CloseAllCommand>;

    TradeAction() = default;
    template<typename Command>
        requires std::is_constructible_v<Payload, Command>
    TradeAction(Command command) : m_payload(std::move(command))
    {
    }

    const Payload& payload() const { return m_payload; }
    TradeActionKind kind() const { return static_cast<TradeActionKind>(m_payload.index()); }
    std::string_view kind_name() const { return to_text(kind()); }
    // The five context values; for OPEN_POSITION they are the record's own fields.
    CommandContext context() const;

    // Appends {"action":...,"payload":{...}} in written key order. Writing cannot fail: a value
    // that JSON cannot hold (a NaN volume) is written as null.
    void serialize(std::string& out) const;
    std::string to_json() const;

    // Reads a command from a parsed JSON value: an object with "action" and "payload" in any
    // order, or the array [kind, payload].
    [[nodiscard]] static std::expected<TradeAction, ProtocolError> deserialize(const support::json::Value&);
    // Reads the payload record of a known kind.
    [[nodiscard]] static std::expected<Payload, ProtocolError> deserialize_payload(TradeActionKind, const support::json::Value&);
    // Parses text and reads it; errors carry " at line L column C".
    [[nodiscard]] static std::expected<TradeAction, ProtocolError> from_json(std::string_view text);

    bool operator==(const TradeAction&) const = default;

private:
    Payload m_payload;
};

}
