/*
 * Resolves message sources by name, turns sign-in JSON into typed input, and writes the source
 * answers as JSON text. Input passes through read_source_authorization_request, which delegates
 * the nested part to read_source_authorization_input; a command then uses mask_account_hint to
 * obtain a form fit for display. On the way out, the write functions append to one string through
 * a json::Writer and embed the output of each to_json call unchanged. Reading stops at the first
 * complaint, which is returned as text.
 */
#include "app/sources.hpp"

#include "app/answers.hpp"
#include "lib.hpp"
#include "protocol/reading.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>

#include <array>

namespace tessarine::app {

namespace json = support::json;
namespace reading = protocol::reading;
using sources::SourceAuthorizationInput;

Result<std::shared_ptr<sources::MessageSource>, std::string> resolve_source(
    const sources::SourceRegistry& registry, std::string_view source_type)
{
    auto source = registry.find(source_type);
    if (!source)
        return std::unexpected(source.error().text());
    return std::move(*source);
}

Result<std::shared_ptr<sources::MessageSource>, std::string> resolve_source(const lib::AppState& state, std::string_view source_type)
{
    return resolve_source(state.sources, source_type);
}

// Gives a hint for a token or a phone number. The other kinds yield nullopt, which tells
// submit_source_authorization to leave the stored hint alone.
std::optional<std::string> mask_account_hint(const SourceAuthorizationInput& input)
{
    using Kind = SourceAuthorizationInput::Kind;
    if (input.kind == Kind::Token) {
        auto trimmed = support::utf8::trim(input.value);
        // The offsets of the characters, so the last four are cut whole.
        std::vector<std::size_t> starts;
        // Each pass records where a character begins and relies on decode to move offset past it.
        // Counting bytes instead could cut a multi-byte character in half.
        for (std::size_t offset = 0; offset < trimmed.size();) {
            starts.push_back(offset);
            support::utf8::decode(trimmed, offset);
        }
        if (starts.empty())
            return "***";
        // For the token abcdefgh there are eight starts, so from is starts[4], which is 4, and the
        // hint ends in efgh.
        auto from = starts.size() <= 4 ? 0 : starts[starts.size() - 4];
        return "\u2022\u2022\u2022" + std::string(trimmed.substr(from));
    }
    if (input.kind == Kind::PhoneNumber) {
        std::string digits;
        // Keeps the ASCII digits and drops the plus sign, spaces and dashes, so the spelling of a
        // number does not alter its hint.
        for (char c : input.value)
            if (c >= '0' && c <= '9')
                digits += c;
        // In so short a number the first two and last two digits would overlap; this also keeps
        // size() - 2 below from wrapping around.
        if (digits.size() <= 3)
            return "***";
        // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on a one-character literal joined to a string.
        std::string masked(1, '+');
        // The input +1 555 0100 has the digits 15550100 and becomes +15***00.
        masked += std::string_view(digits).substr(0, 2);
        masked += "***";
        masked += std::string_view(digits).substr(digits.size() - 2);
        return masked;
    }
    return std::nullopt;
}

namespace {

// These spellings are only listed in the complaint about an unknown kind. Parsing is done by
// parse_authorization_input_kind, so a new kind has to be added in both places.
constexpr std::array<std::string_view, 5> input_kinds {"PHONE_NUMBER", "QR_CODE", "CODE", "PASSWORD", "TOKEN"};

// Names a kind for the complaint about an array of the wrong length, where it differs from the
// upper-case spelling used in the JSON.
std::string_view variant_name(SourceAuthorizationInput::Kind kind)
{
    switch (kind) {
    case SourceAuthorizationInput::Kind::PhoneNumber:
        return "PhoneNumber";
    case SourceAuthorizationInput::Kind::QrCode:
        return "QrCode";
    case SourceAuthorizationInput::Kind::Code:
        return "Code";
    case SourceAuthorizationInput::Kind::Password:
        return "Password";
    case SourceAuthorizationInput::Kind::Token:
        // Leaves the switch for the shared return below, so the function returns a value on each
        // path.
        break;
    }
    return "Token";
}

request::Read<SourceAuthorizationInput::Kind> read_kind(const json::Value& value)
{
    if (!value.is_string())
        return std::unexpected(reading::invalid_type(value, "variant identifier"));
    auto kind = sources::parse_authorization_input_kind(value.as_string());
    if (!kind)
        return std::unexpected(reading::unknown_variant(value.as_string(), input_kinds));
    return *kind;
}

// The value of a valued kind, named but never quoted in a complaint.
request::Read<std::string> read_value(const json::Value& value)
{
    if (!value.is_string())
        return std::unexpected(std::string("invalid type for field `value`, expected a string"));
    return value.as_string();
}

}

// Accepts two shapes: an object such as {"kind":"CODE","value":"x"}, whose members may come in
// either order, and an array such as ["CODE","x"], where position decides. Other members of an
// object are ignored.
request::Read<SourceAuthorizationInput> read_source_authorization_input(const json::Value& value)
{
    using Kind = SourceAuthorizationInput::Kind;
    SourceAuthorizationInput input;
    if (value.is_object()) {
        const json::Value* kind = nullptr;
        const json::Value* text = nullptr;
        // Values are counted rather than refused at once, because whether a second one matters
        // depends on the kind, which may come later in the object.
        std::size_t values = 0;
        for (const auto& member : value.as_object()) {
            if (member.key == "kind") {
                if (kind)
                    return std::unexpected(reading::duplicate_field("kind"));
                kind = &member.value;
            } else if (member.key == "value") {
                ++values;
                if (!text)
                    text = &member.value;
            }
        }
        if (!kind)
            return std::unexpected(reading::missing_field("kind"));
        auto read = read_kind(*kind);
        if (!read)
            return std::unexpected(std::move(read.error()));
        input.kind = *read;
        // A QR code carries no value, so any value members are ignored here, even repeated ones or
        // ones that are not strings.
        if (input.kind == Kind::QrCode)
            return input;
        if (values > 1)
            return std::unexpected(reading::duplicate_field("value"));
        if (!text)
            return std::unexpected(reading::missing_field("value"));
        auto read_text = read_value(*text);
        if (!read_text)
            return std::unexpected(std::move(read_text.error()));
        input.value = std::move(*read_text);
        return input;
    }
    if (value.is_array()) {
        const auto& elements = value.as_array();
        // Must precede the access to elements[0], and it also keeps the unsigned size() - 1 below
        // from wrapping around.
        if (elements.empty())
            return std::unexpected(reading::missing_field("kind"));
        auto read = read_kind(elements[0]);
        if (!read)
            return std::unexpected(std::move(read.error()));
        input.kind = *read;
        // Unlike the object form, the array form is strict about extras: ["QR_CODE","x"] has one
        // element after the kind where none is wanted and is refused, as is ["CODE"] with none
        // where one is wanted.
        std::size_t wanted = input.kind == Kind::QrCode ? 0 : 1;
        if (elements.size() - 1 != wanted)
            return std::unexpected(reading::invalid_length(elements.size() - 1,
                fmt::format("struct variant SourceAuthorizationInput::{} with {} element{}", variant_name(input.kind), wanted,
                    wanted == 1 ? "" : "s")));
        if (wanted == 0)
            return input;
        auto read_text = read_value(elements[1]);
        if (!read_text)
            return std::unexpected(std::move(read_text.error()));
        input.value = std::move(*read_text);
        return input;
    }
    return std::unexpected(reading::invalid_type(value, "internally tagged enum SourceAuthorizationInput"));
}

request::Read<SourceAuthorizationRequest> read_source_authorization_request(const json::Value& value)
{
    SourceAuthorizationRequest record;
    // Ties each JSON name to a member of record, which read_record then fills in place; both
    // fields are required.
    std::vector fields {
        request::required("sourceType", record.source_type, request::text),
        request::required("input", record.input, read_source_authorization_input),
    };
    auto read = request::read_record(value, "SourceAuthorizationRequest", fields);
    if (!read)
        return std::unexpected(std::move(read.error()));
    return record;
}

std::string_view source_label(sources::SourceType type)
{
    // Any type other than Discord is labelled Telegram, so a further source type would need its
    // own case here.
    return type == sources::SourceType::Discord ? "Discord" : "Telegram";
}

// Appends one object to a writer the caller has already opened, and closes what it opens. The
// runtime and authorization texts go in raw, so they must be complete JSON values.
void write_source_summary(json::Writer& writer, const SourceSummary& summary)
{
    writer.begin_object()
        .member_string("sourceType", sources::to_text(summary.source_type))
        .member_string("label", source_label(summary.source_type))
        .key("runtime")
        .raw(summary.runtime.to_json())
        .key("authorization")
        .raw(summary.authorization.to_json());
    write_optional_text(writer, "accountHint", summary.account_hint);
    write_optional_text(writer, "displayName", summary.display_name);
    writer.member_i64("monitoredChannelCount", summary.monitored_channel_count);
    write_optional_text(writer, "advisory", summary.advisory);
    write_optional_text(writer, "authMode", summary.auth_mode);
    writer.end_object();
}

// An empty list gives an empty array. The writer appends to out, which is therefore declared first
// and returned once the array is closed.
std::string write_source_summaries(const std::vector<SourceSummary>& summaries)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& summary : summaries)
        write_source_summary(writer, summary);
    writer.end_array();
    return out;
}

// Channels keep the listing's order and ids the order of the selection. The two are not matched
// here, so an id read from the table may name a channel that is not in the list.
std::string write_source_channels(const SourceChannels& channels)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object().key("channels").begin_array();
    for (const auto& channel : channels.channels)
        writer.raw(channel.to_json());
    writer.end_array().key("selectedChannelIds").begin_array();
    for (const auto& id : channels.selected_channel_ids)
        writer.string(id);
    writer.end_array().end_object();
    return out;
}

// Each pass closes its own object, so the array stays well formed for any number of channels,
// including none.
std::string write_source_channel_management(const std::vector<SourceChannelManagement>& channels)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& channel : channels) {
        writer.begin_object().member_string("channelId", channel.channel_id).member_string("title", channel.title);
        write_optional_text(writer, "parentTitle", channel.parent_title);
        writer.key("manageEnabled")
            .boolean(channel.manage_enabled)
            .key("manageFallbackRecent")
            .boolean(channel.manage_fallback_recent)
            .end_object();
    }
    writer.end_array();
    return out;
}

}
