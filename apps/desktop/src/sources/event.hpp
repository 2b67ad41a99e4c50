#pragma once

// One chat message as a message source hands it to its signal consumer.

#include "sources/error.hpp"
#include "support/channels.hpp"
#include "support/time.hpp"

#include <expected>

#include <optional>
#include <string>
#include <string_view>

namespace tessarine::sources {

enum class SourceType { Telegram, Discord };

// "TELEGRAM" or "DISCORD": the text stored in every source_type column.
constexpr std::string_view to_text(SourceType type)
{
    return type == SourceType::Discord ? "DISCORD" : "TELEGRAM";
}

// "telegram" or "discord": the prefix of the source's account id.
constexpr std::string_view to_lower_text(SourceType type)
{
    return type == SourceType::Discord ? "discord" : "telegram";
}

// Exactly one of the two stored texts.
constexpr std::optional<SourceType> parse_source_type(std::string_view text)
{
    if (text == "TELEGRAM")
        return SourceType::Telegram;
    if (text == "DISCORD")
        return SourceType::Discord;
    return std::nullopt;
}

// A source type named by the window: its ASCII letters are upper-cased first, so "telegram" and
// "Telegram" name the Telegram source. Any other text fails with UnknownSource carrying the
// upper-cased text.
std::expected<SourceType, SourceError> parse_requested_source_type(std::string_view text);

// The key of a source's account: the lower-case type, ':' and the configured account id, which
// holds no ':' ("telegram:default").
std::string make_account_id(SourceType, std::string_view configured_id);

enum class SourceMessageKind { New, Edited };

constexpr std::string_view to_text(SourceMessageKind kind)
{
    return kind == SourceMessageKind::Edited ? "EDITED" : "NEW";
}

struct SourceMessageEvent {
    // Prefixed with "telegram:" or "discord:", so the two sources never share a message key.
    std::string account_id;
    std::string channel_id;
    std::string message_id;
    std::string text;
    std::optional<std::string> reply_to_message_id;
    std::string event_id;
    // When the chat service says the message was posted, and when the client received it.
    support::TimePoint source_created_at {};
    support::TimePoint received_at {};
    SourceType source { SourceType::Telegram };
    SourceMessageKind kind { SourceMessageKind::New };
};

// Every source's event channel: the source's receiving worker sends, each subscriber receives.
using EventSender = support::channels::BroadcastSender<SourceMessageEvent>;
using EventReceiver = support::channels::BroadcastReceiver<SourceMessageEvent>;

}
