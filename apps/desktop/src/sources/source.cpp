/*
 * Turns the sources' states, channel types and input kinds into the texts that are stored, shown
 * or sent to the window, and reads some of them back. Each enum has a table whose rows stand in
 * the enum's order, so a value's number is its row; the parse functions search the same table and
 * cast the row back. The to_json methods build on those texts and write their keys in a fixed
 * order. Separately, validate_channel_ids checks a requested selection and builds a new set,
 * leaving it to the caller to put that set in place. Nothing here keeps state between calls.
 */
#include "sources/source.hpp"

#include "support/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

namespace tessarine::sources {

namespace {

struct StateNames {
    std::string_view stored;
    std::string_view diagnostic;
};

// Indexed by SourceAuthorizationState::Kind without a range check, so a new kind needs its row at
// the same position: CONNECTING is row 7 because Connecting is the eighth enumerator.
constexpr std::array<StateNames, 12> state_names {{
    {"UNINITIALIZED", "Uninitialized"},
    {"WAITING_FOR_PARAMETERS", "WaitingForParameters"},
    {"WAITING_FOR_PHONE_NUMBER", "WaitingForPhoneNumber"},
    {"WAITING_FOR_QR_CONFIRMATION", "WaitingForQrConfirmation"},
    {"WAITING_FOR_CODE", "WaitingForCode"},
    {"WAITING_FOR_PASSWORD", "WaitingForPassword"},
    {"WAITING_FOR_TOKEN", "WaitingForToken"},
    {"CONNECTING", "Connecting"},
    {"READY", "Ready"},
    {"LOGGING_OUT", "LoggingOut"},
    {"CLOSED", "Closed"},
    {"FAILED", "Failed"},
}};

// Row order is that of SourceChannelType. Moving a text here changes both what to_text writes and
// what parse_channel_type answers.
constexpr std::array<std::string_view, 6> channel_type_texts {"PRIVATE", "GROUP", "SUPERGROUP", "CHANNEL", "GUILD_TEXT", "UNKNOWN"};
constexpr std::array<std::string_view, 5> input_kind_texts {"PHONE_NUMBER", "QR_CODE", "CODE", "PASSWORD", "TOKEN"};

// An absent value still writes its key, with null, so the object has the same keys whatever is
// set.
void write_optional_string(support::json::Writer& writer, std::string_view key, const std::optional<std::string>& value)
{
    writer.key(key);
    if (value)
        writer.string(*value);
    else
        writer.null();
}

// Digits only after an optional sign; the value must fit the integer type.
template<typename Integer>
bool reads_as_decimal(std::string_view id, bool minus_allowed)
{
    std::string_view digits = id;
    bool negative = false;
    // At most one sign is taken off. A '-' that is not allowed stays in digits and fails the digit
    // check below, as does the second sign of "+-5".
    if (!digits.empty() && (digits.front() == '+' || (minus_allowed && digits.front() == '-'))) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Catches both an empty id and a sign standing alone.
    if (digits.empty())
        return false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    // from_chars reads a leading '-' itself but no '+'.
    // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on a one-character literal joined to a string.
    std::string text;
    // The minus goes back on before the range check because the lowest signed value has no
    // positive counterpart: -9223372036854775808 fits std::int64_t, 9223372036854775808 does not.
    if (negative)
        text.push_back('-');
    text += digits;
    Integer value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Too many digits show up here as an error from from_chars: 18446744073709551616 is one past
    // the unsigned 64-bit range and is refused.
    return error == std::errc() && end == text.data() + text.size();
}

}

std::string_view SourceAuthorizationState::stored_text() const
{
    return state_names[static_cast<std::size_t>(kind)].stored;
}

// Only the two kinds that carry data add braces. A QR state without an expiry, as Telegram's
// parser makes it, ends in "expires_at: None }".
std::string SourceAuthorizationState::diagnostic_name() const
{
    std::string name(state_names[static_cast<std::size_t>(kind)].diagnostic);
    if (kind == Kind::Failed) {
        name += " { code: ";
        support::json::append_string(name, code);
        name += ", message: ";
        support::json::append_string(name, message);
        name += " }";
    } else if (kind == Kind::WaitingForQrConfirmation) {
        name += " { link: ";
        support::json::append_string(name, link);
        name += ", expires_at: ";
        if (expires_at) {
            name += "Some(";
            support::json::append_string(name, support::format_json_time(*expires_at));
            name += ")";
        } else {
            name += "None";
        }
        name += " }";
    }
    return name;
}

std::string SourceAuthorizationState::to_json() const
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object().member_string("state", stored_text());
    // The data members are written by kind, not by whether they are filled, so a link left in a
    // state of another kind does not reach the window.
    if (kind == Kind::WaitingForQrConfirmation) {
        writer.member_string("link", link);
        writer.key("expiresAt");
        if (expires_at)
            writer.string(support::format_json_time(*expires_at));
        else
            writer.null();
    } else if (kind == Kind::Failed) {
        writer.member_string("code", code).member_string("message", message);
    }
    writer.end_object();
    return out;
}

std::string SourceRuntimeStatus::to_json() const
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object()
        .member_string("sourceType", to_text(source_type))
        .key("enabled").boolean(enabled)
        .key("initialized").boolean(initialized)
        .key("transportReady").boolean(transport_ready)
        .key("receiveLoopRunning").boolean(receive_loop_running);
    write_optional_string(writer, "diagnostic", diagnostic);
    writer.key("sessionEnded").boolean(session_ended);
    writer.end_object();
    return out;
}

std::string_view to_text(SourceChannelType type)
{
    return channel_type_texts[static_cast<std::size_t>(type)];
}

// The match is exact, letter case included. "UNKNOWN" is a type of its own and gives Unknown,
// while a text outside the table gives nullopt.
std::optional<SourceChannelType> parse_channel_type(std::string_view text)
{
    for (std::size_t i = 0; i < channel_type_texts.size(); ++i) {
        if (channel_type_texts[i] == text)
            return static_cast<SourceChannelType>(i);
    }
    return std::nullopt;
}

std::string SourceChannel::to_json() const
{
    std::string out;
    support::json::Writer writer(out);
    writer.begin_object()
        .member_string("sourceType", to_text(source_type))
        .member_string("externalId", external_id)
        .member_string("title", title);
    write_optional_string(writer, "username", username);
    writer.member_string("channelType", to_text(channel_type));
    write_optional_string(writer, "parentTitle", parent_title);
    writer.end_object();
    return out;
}

std::string_view to_text(SourceAuthorizationInput::Kind kind)
{
    return input_kind_texts[static_cast<std::size_t>(kind)];
}

std::optional<SourceAuthorizationInput::Kind> parse_authorization_input_kind(std::string_view text)
{
    for (std::size_t i = 0; i < input_kind_texts.size(); ++i) {
        if (input_kind_texts[i] == text)
            return static_cast<SourceAuthorizationInput::Kind>(i);
    }
    return std::nullopt;
}

// Returns at the first bad id and drops the partly built set, so a caller that assigns only on
// success keeps its old selection whole. An empty list is valid and gives an empty set.
std::expected<ChannelIdSet, SourceError> validate_channel_ids(SourceType type, const std::vector<std::string>& ids)
{
    ChannelIdSet accepted;
    for (const auto& id : ids) {
        if (type == SourceType::Telegram) {
            // The sign rule differs by source: "-1001" passes here as a Telegram id but is refused
            // in the branch below.
            if (!reads_as_decimal<std::int64_t>(id, true))
                return std::unexpected(SourceError::invalid_authorization_input("channel id is invalid"));
        } else if (!reads_as_decimal<std::uint64_t>(id, false)) {
            return std::unexpected(SourceError::invalid_authorization_input("'" + id + "' is not a Discord channel id"));
        }
        accepted.insert(id);
    }
    return accepted;
}

}
