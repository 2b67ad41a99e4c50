#pragma once

// The records of the cloud WebSocket channel: what the agent sends (ClientPayload), what the
// service sends (ServerPayload), the envelope read from one inbound text, and the answer of the
// token request. Readers refuse a key given twice; writers are compact and cannot fail.

#include "protocol/envelope.hpp"
#include "protocol/error.hpp"
#include "protocol/trade_action.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessarine::cloud {

struct Hello {
    // The last inbound message the agent took; written as null when there is none.
    std::optional<support::Uuid> resume_after;
};

struct Acknowledged {
    support::Uuid message_id;
};

struct Event {
    support::Uuid event_id;
    // The outbox row's type exactly as stored.
    std::string event_type;
    support::json::Value payload;
};

using ClientPayload = std::variant<Hello, Acknowledged, Event>;

// {"type":..., then the variant's keys}; an EVENT's payload with every object's keys sorted.
support::json::Value to_json_value(const ClientPayload&);

struct TradeCommand {
    protocol::TradeAction command;
    bool operator==(const TradeCommand&) const = default;
};

struct EventAcknowledged {
    support::Uuid event_id;
    bool operator==(const EventAcknowledged&) const = default;
};

struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};

class ServerPayload {
public:
    using Variant = std::variant<TradeCommand, EventAcknowledged, Heartbeat>;

    ServerPayload() = default;
    ServerPayload(Variant value) : m_value(std::move(value)) {}

    const Variant& value() const { return m_value; }
    // "TRADE_COMMAND", "EVENT_ACKNOWLEDGED" or "HEARTBEAT".
    std::string_view type_name() const;

    // An object tagged by "type" (the tag anywhere, other keys skipped) or an array whose first
    // element is the tag. Errors carry no position.
    [[nodiscard]] static std::expected<ServerPayload, protocol::ProtocolError> deserialize(const support::json::Value&);
    // "type" first, then "command" or "event_id".
    std::string serialize() const;

    bool operator==(const ServerPayload&) const = default;

private:
    Variant m_value = Heartbeat {};
};

using ServerEnvelope = protocol::BasicEnvelope<ServerPayload>;

// One inbound text read as an envelope carrying a ServerPayload; errors carry the position.
[[nodiscard]] std::expected<ServerEnvelope, protocol::ProtocolError> parse_server_envelope(std::string_view text);

// An outbound envelope (version 2, a new message id, sent now) as text.
std::string client_envelope_text(const ClientPayload&);

inline constexpr std::uint64_t default_token_lifetime_seconds = 3600;

struct TokenResponse {
    std::string access_token;
    std::uint64_t expires_in_seconds = default_token_lifetime_seconds;
};

// {"accessToken", "expiresInSeconds"?} or [token] / [token, lifetime]; a null lifetime is refused.
[[nodiscard]] std::expected<TokenResponse, protocol::ProtocolError> parse_token_response(std::string_view body);

}
