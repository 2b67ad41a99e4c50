#pragma once

// The frame of every message on the cloud WebSocket channel: protocol version, message id, send
// time and one payload object.

#include "protocol/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::protocol {

// The only version this agent writes or accepts.
inline constexpr std::uint16_t protocol_version = 2;
// Larger messages are refused unread, so a peer cannot make the agent parse without bound.
inline constexpr std::size_t max_cloud_message_bytes = 1'048'576;

template<typename Payload>
struct BasicEnvelope {
    std::uint16_t protocol_version = protocol::protocol_version;
    support::Uuid message_id;
    support::TimePoint sent_at;
    Payload payload;
};

// An outgoing envelope carries its payload as a JSON object whose first member is "type".
struct ProtocolEnvelope : BasicEnvelope<support::json::Value> {
    // Version 2, a new random message id, sent now.
    static ProtocolEnvelope create(support::json::Value payload, support::TimePoint now);

    // Appends the compact text with the keys protocol_version, message_id, sent_at, payload.
    void serialize(std::string& out) const;
    std::string to_json() const;
};

// Reads a payload value; an error is its text without a position.
template<typename Payload>
using PayloadReader = std::function<std::expected<Payload, ProtocolError>(const support::json::Value&)>;

namespace detail {
struct EnvelopeHeader {
    std::uint16_t protocol_version = 0;
    support::Uuid message_id;
    support::TimePoint sent_at;
};
// Walks the envelope in `text`, calling read_payload at the payload member. Errors carry the
// position where reading stopped.
[[nodiscard]] std::expected<EnvelopeHeader, ProtocolError> read_envelope(std::string_view text,
    const std::function<std::optional<std::string>(const support::json::Value&)>& read_payload);
}

// Parses an envelope from text: an object with the four keys in any order (other keys skipped)
// or an array of exactly four elements. The version is read but not judged here.
template<typename Payload>
[[nodiscard]] std::expected<BasicEnvelope<Payload>, ProtocolError> parse_envelope(std::string_view text,
    const PayloadReader<Payload>& read_payload)
{
    std::optional<Payload> payload;
    auto header = detail::read_envelope(text, [&](const support::json::Value& value) -> std::optional<std::string> {
        auto read = read_payload(value);
        if (!read)
            return read.error().text();
        payload = std::move(*read);
        return std::nullopt;
    });
    if (!header)
        return std::unexpected(header.error());
    return BasicEnvelope<Payload> {header->protocol_version, header->message_id, header->sent_at, std::move(*payload)};
}

// The payload kept as its JSON value.
[[nodiscard]] std::expected<BasicEnvelope<support::json::Value>, ProtocolError> parse_envelope(std::string_view text);

// Why a received message was not taken.
struct EnvelopeError {
    enum class Kind { TooLarge, Invalid, UnsupportedVersion };
    Kind kind = Kind::Invalid;
    std::string message;
    const std::string& text() const { return message; }
};

// A received message as the cloud link takes it: refused unread above the size limit ("cloud
// message exceeded size limit"), then parsed ("invalid cloud message: ..."), then its version
// checked ("unsupported protocol version N").
template<typename Payload>
[[nodiscard]] std::expected<BasicEnvelope<Payload>, EnvelopeError> receive_envelope(std::string_view text,
    const PayloadReader<Payload>& read_payload)
{
    if (text.size() > max_cloud_message_bytes)
        return std::unexpected(EnvelopeError {EnvelopeError::Kind::TooLarge, "cloud message exceeded size limit"});
    auto envelope = parse_envelope<Payload>(text, read_payload);
    if (!envelope)
        return std::unexpected(EnvelopeError {EnvelopeError::Kind::Invalid, "invalid cloud message: " + envelope.error().text()});
    if (envelope->protocol_version != protocol_version)
        return std::unexpected(EnvelopeError {EnvelopeError::Kind::UnsupportedVersion,
            "unsupported protocol version " + std::to_string(envelope->protocol_version)});
    return std::move(*envelope);
}

}
