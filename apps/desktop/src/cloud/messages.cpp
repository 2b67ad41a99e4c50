/*
 * Turns the cloud channel's records into JSON and back, and reads the token answer. Outbound, a
 * ClientPayload becomes a tagged object, which client_envelope_text wraps in an envelope. Inbound,
 * parse_server_envelope hands the payload value to ServerPayload::deserialize, which finds the tag
 * first and only then knows which fields to read. Tags travel between the functions as indexes
 * into server_tags, and both accepted shapes, object and array, end in from_fields unless the
 * array is a heartbeat. Failures are returned as ProtocolError values built by refuse.
 */
#include "cloud/messages.hpp"

#include "protocol/fields.hpp"
#include "protocol/reading.hpp"
#include "support/time.hpp"

#include <array>

namespace tessarine::cloud {

using support::json::Value;
using namespace protocol::reading;

namespace {

constexpr std::string_view server_payload_expectation = "internally tagged enum ServerPayload";
constexpr std::string_view trade_command_expectation = "struct variant ServerPayload::TradeCommand with 1 element";
constexpr std::string_view event_acknowledged_expectation = "struct variant ServerPayload::EventAcknowledged with 1 element";
constexpr std::string_view token_expectation = "struct TokenResponse with 2 elements";
// The order is a rule: each tag's index must equal that of its type in ServerPayload::Variant,
// because type_name looks up the variant's index here. The comparisons with 0, 1 and 2 below rest
// on the same order, so "EVENT_ACKNOWLEDGED" is 1 in all of them.
constexpr std::array<std::string_view, 3> server_tags {"TRADE_COMMAND", "EVENT_ACKNOWLEDGED", "HEARTBEAT"};

std::unexpected<protocol::ProtocolError> refuse(std::string text) { return std::unexpected(protocol::ProtocolError {std::move(text)}); }

Read<std::size_t> read_tag(const Value& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "variant identifier"));
    for (std::size_t i = 0; i < server_tags.size(); ++i)
        if (server_tags[i] == value.as_string())
            return i;
    return std::unexpected(unknown_variant(value.as_string(), server_tags));
}

// Adapts TradeAction's own reader to the form that required() takes, which reports an error as
// bare text and not as a ProtocolError.
Read<protocol::TradeAction> read_command(const Value& value)
{
    auto action = protocol::TradeAction::deserialize(value);
    if (!action)
        return std::unexpected(action.error().text());
    return std::move(*action);
}

// Builds the variant once its fields are read. The argument that does not belong to the tag is
// still default constructed and is dropped; a tag other than 0 or 1 gives a Heartbeat.
ServerPayload::Variant from_fields(std::size_t tag, protocol::TradeAction command, support::Uuid event_id)
{
    if (tag == 0)
        return TradeCommand {std::move(command)};
    if (tag == 1)
        return EventAcknowledged {event_id};
    return Heartbeat {};
}

std::expected<ServerPayload, protocol::ProtocolError> read_array_form(const support::json::Array& elements)
{
    if (elements.empty())
        return refuse(invalid_length(0, server_payload_expectation));
    auto tag = read_tag(elements[0]);
    if (!tag)
        return refuse(tag.error());
    // Skips the tag; the empty array was refused above, so the subtraction cannot wrap around.
    std::span<const Value> rest(elements.data() + 1, elements.size() - 1);
    protocol::TradeAction command;
    support::Uuid event_id;
    // A heartbeat has no field to read, so it is settled before the one-element field list is
    // built. ["HEARTBEAT"] is accepted, while ["HEARTBEAT", 1] is refused with a length of 1.
    if (*tag == 2) {
        if (!rest.empty())
            return refuse(invalid_length(rest.size(), elements_in_sequence(0)));
        return ServerPayload(Heartbeat {});
    }
    std::array<Field, 1> fields {*tag == 0 ? required("command", command, read_command) : required("event_id", event_id, read_uuid)};
    if (auto error = read_elements(rest, fields, *tag == 0 ? trade_command_expectation : event_acknowledged_expectation))
        return refuse(std::move(*error));
    return ServerPayload(from_fields(*tag, std::move(command), event_id));
}

}

Value to_json_value(const ClientPayload& payload)
{
    Value out = Value::object();
    std::visit(
        [&out](const auto& variant) {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, Hello>) {
                out.add("type", "HELLO");
                out.add("resume_after", variant.resume_after ? Value(variant.resume_after->to_string()) : Value(nullptr));
            } else if constexpr (std::is_same_v<T, Acknowledged>) {
                out.add("type", "ACKNOWLEDGED").add("message_id", variant.message_id.to_string());
            } else {
                // Generic values leave with their keys in ascending byte order.
                auto sorted = support::json::parse(support::json::to_canonical_string(variant.payload));
                // The keys are sorted by writing the payload canonically and parsing that text
                // again, so {"b":1,"a":2} leaves as {"a":2,"b":1}. If the second parse fails, the
                // payload is sent in the order it has.
                out.add("type", "EVENT")
                    .add("event_id", variant.event_id.to_string())
                    .add("event_type", variant.event_type)
                    .add("payload", sorted ? std::move(*sorted) : variant.payload);
            }
        },
        payload);
    return out;
}

std::string client_envelope_text(const ClientPayload& payload)
{
    return protocol::ProtocolEnvelope::create(to_json_value(payload), support::utc_now()).to_json();
}

std::string_view ServerPayload::type_name() const { return server_tags[m_value.index()]; }

std::expected<ServerPayload, protocol::ProtocolError> ServerPayload::deserialize(const Value& value)
{
    if (value.is_array())
        return read_array_form(value.as_array());
    if (!value.is_object())
        return refuse(invalid_type(value, server_payload_expectation));

    // A pass of its own finds the tag, since the variant's key may stand before "type". It runs
    // over every member even after a match, so a second "type" is refused also when it repeats the
    // same value. An unreadable first tag is reported before any duplicate.
    std::optional<std::size_t> tag;
    for (const auto& member : value.as_object()) {
        if (member.key != "type")
            continue;
        if (tag)
            return refuse(duplicate_field("type"));
        auto read = read_tag(member.value);
        if (!read)
            return refuse(read.error());
        tag = *read;
    }
    if (!tag)
        return refuse(missing_field("type"));

    protocol::TradeAction command;
    support::Uuid event_id;
    std::array<Field, 1> trade_fields {required("command", command, read_command)};
    std::array<Field, 1> ack_fields {required("event_id", event_id, read_uuid)};
    // Stays empty for a heartbeat, so read_members then has no field to fill or to miss.
    std::span<Field> fields;
    if (*tag == 0)
        fields = trade_fields;
    else if (*tag == 1)
        fields = ack_fields;
    if (auto error = read_members(value.as_object(), fields))
        return refuse(std::move(*error));
    return ServerPayload(from_fields(*tag, std::move(command), event_id));
}

std::string ServerPayload::serialize() const
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object().member_string("type", type_name());
    // A heartbeat matches neither branch and is written as its tag alone.
    if (const auto* trade = std::get_if<TradeCommand>(&m_value)) {
        writer.key("command");
        std::string command;
        trade->command.serialize(command);
        writer.raw(command);
    } else if (const auto* ack = std::get_if<EventAcknowledged>(&m_value)) {
        writer.member_string("event_id", ack->event_id.to_string());
    }
    writer.end_object();
    return out;
}

std::expected<ServerEnvelope, protocol::ProtocolError> parse_server_envelope(std::string_view text)
{
    protocol::PayloadReader<ServerPayload> reader = [](const Value& value) { return ServerPayload::deserialize(value); };
    return protocol::parse_envelope<ServerPayload>(text, reader);
}

std::expected<TokenResponse, protocol::ProtocolError> parse_token_response(std::string_view body)
{
    auto document = support::json::parse(body);
    if (!document)
        return refuse(document.error().text());
    // Errors found after parsing have no position of their own, so they are given the one where
    // the document ends. Syntax errors return earlier with the parser's own text.
    auto at_end = [&](std::string text) { return refuse(text + support::json::position_suffix(body, document->end_offset())); };

    TokenResponse token;
    // Shared by both shapes of the answer. An empty optional means success, and the value goes
    // straight into the token.
    auto read_lifetime = [&token](const Value& value) -> std::optional<std::string> {
        // Only a missing key gives the default; null is a value of the wrong type.
        auto lifetime = read_u64(value);
        if (!lifetime)
            return lifetime.error();
        token.expires_in_seconds = *lifetime;
        return std::nullopt;
    };
    if (document->is_array()) {
        const auto& elements = document->as_array();
        if (elements.empty())
            return at_end(invalid_length(0, token_expectation));
        auto access = read_text(elements[0]);
        if (!access)
            return at_end(access.error());
        token.access_token = std::move(*access);
        // ["t"] keeps the default of 3600 seconds and ["t", 60] sets 60. The lifetime is read
        // before the length is checked, so ["t", null, 1] is refused for the null and ["t", 60, 1]
        // for its length of 3.
        if (elements.size() >= 2) {
            if (auto error = read_lifetime(elements[1]))
                return at_end(std::move(*error));
        }
        if (elements.size() > 2)
            return at_end(invalid_length(elements.size(), elements_in_sequence(2)));
        return token;
    }
    if (!document->is_object())
        return at_end(invalid_type(*document, "struct TokenResponse"));
    std::array<Field, 2> fields {required("accessToken", token.access_token, read_text),
        Field {"expiresInSeconds", false, read_lifetime}};
    if (auto error = read_members(document->as_object(), fields))
        return at_end(std::move(*error));
    return token;
}

}
