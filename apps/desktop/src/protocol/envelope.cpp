/*
 * Builds and writes the outgoing envelope, and reads a received one from an object or an array.
 * Reading runs in one pass: the text is parsed, a table of four fields is set up, and read_members
 * or read_elements drives the readers in that table. The readers share stopped_at, which each one
 * moves to the end of its value before reading, so a failure can be turned into a position in the
 * text. The payload does not pass through the header; the caller's callback takes it.
 */
#include "protocol/envelope.hpp"

#include "protocol/fields.hpp"
#include "protocol/reading.hpp"

#include <array>

namespace tessarine::protocol {

using support::json::Value;
using namespace reading;

ProtocolEnvelope ProtocolEnvelope::create(Value payload, support::TimePoint now)
{
    ProtocolEnvelope envelope;
    envelope.message_id = support::Uuid::v4();
    envelope.sent_at = now;
    envelope.payload = std::move(payload);
    return envelope;
}

void ProtocolEnvelope::serialize(std::string& out) const
{
    support::json::Writer w(out);
    w.begin_object()
        .member_u64("protocol_version", protocol_version)
        .member_string("message_id", message_id.to_string())
        .member_string("sent_at", support::format_json_time(sent_at))
        .member("payload", payload)
        .end_object();
}

std::string ProtocolEnvelope::to_json() const
{
    std::string out;
    out.reserve(128);
    serialize(out);
    return out;
}

namespace detail {

std::expected<EnvelopeHeader, ProtocolError> read_envelope(std::string_view text,
    const std::function<std::optional<std::string>(const Value&)>& read_payload)
{
    auto document = support::json::parse(text);
    if (!document)
        return std::unexpected(ProtocolError {document.error().text()});
    const Value& value = *document;

    EnvelopeHeader header;
    // Where the reader stands when a field fails: the end of the value it was reading.
    std::size_t stopped_at = value.end_offset();
    // Setting stopped_at before the reader runs matters: when the reader fails, the offset already
    // names the failing value.
    auto track = [&stopped_at](auto reader) {
        return [reader, &stopped_at](const Value& v) {
            stopped_at = v.end_offset();
            return reader(v);
        };
    };
    // The callback's filled optional means failure, the reverse of std::expected. The true
    // returned here only satisfies required(), which needs a target to assign.
    auto payload_reader = [&](const Value& v) -> std::expected<bool, std::string> {
        stopped_at = v.end_offset();
        if (auto error = read_payload(v))
            return std::unexpected(std::move(*error));
        return true;
    };
    bool payload_read = false;
    // The order of this table is the element order of the array form, and also decides which
    // missing field is named first: `{}` reports protocol_version.
    std::array<Field, 4> fields {required("protocol_version", header.protocol_version, track(read_u16)),
        required("message_id", header.message_id, track(read_uuid)),
        required("sent_at", header.sent_at, track(read_date_time)),
        required("payload", payload_read, payload_reader)};

    auto fail_at = [&](std::string message, std::size_t offset) {
        return std::unexpected(ProtocolError {message + support::json::position_suffix(text, offset)});
    };
    if (value.is_object()) {
        const support::json::Member* failed = nullptr;
        if (auto error = read_members(value.as_object(), fields, nullptr, &failed)) {
            if (!failed) // a missing field, known only at the end of the object
                return fail_at(*error, value.end_offset());
            // A repeated key is refused as soon as the key is read.
            bool repeated = error->starts_with("duplicate field");
            return fail_at(*error, repeated ? failed->key_end : stopped_at);
        }
        return header;
    }
    if (value.is_array()) {
        const auto& elements = value.as_array();
        // Cutting the span at four keeps read_elements from reporting a surplus itself. With five
        // elements the first four are read, and any error in them comes before the surplus is
        // refused below.
        std::span<const Value> first_four(elements.data(), std::min<std::size_t>(elements.size(), 4));
        if (auto error = read_elements(first_four, fields, "struct ProtocolEnvelope with 4 elements")) {
            // This matches the wording of invalid_length, so the two must change together.
            bool short_array = error->starts_with("invalid length");
            return fail_at(*error, short_array ? value.end_offset() : stopped_at);
        }
        if (elements.size() > 4)
            return fail_at("trailing characters", elements[3].end_offset() + 1);
        return header;
    }
    return fail_at(invalid_type(value, "struct ProtocolEnvelope"), value.end_offset());
}

}

std::expected<BasicEnvelope<Value>, ProtocolError> parse_envelope(std::string_view text)
{
    PayloadReader<Value> keep = [](const Value& v) -> std::expected<Value, ProtocolError> { return v; };
    return parse_envelope<Value>(text, keep);
}

}
