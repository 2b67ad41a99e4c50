#pragma once

// One chat message as a message source hands it to its signal consumer.

#include "support/time.hpp"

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

constexpr std::optional<SourceType> parse_source_type(std::string_view text)
{
    if (text == "TELEGRAM")
        return SourceType::Telegram;
    if (text == "DISCORD")
        return SourceType::Discord;
    return std::nullopt;
}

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

}
