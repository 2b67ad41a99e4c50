#pragma once

// The Discord source's settings, read once from the environment at start-up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::sources::discord {

inline constexpr std::string_view default_api_base_url = "https://discord.com/api/v10";
inline constexpr std::string_view default_gateway_url = "wss://gateway.discord.gg/?v=10&encoding=json";
// How a refused REST or gateway address names its owner ("Discord address must use https ...").
inline constexpr std::string_view discord_address = "Discord";

class DiscordConfigError {
public:
    enum class Kind { InvalidAuthMode, InvalidAccountId };

    static DiscordConfigError invalid_auth_mode(std::string value) { return DiscordConfigError(Kind::InvalidAuthMode, std::move(value)); }
    static DiscordConfigError invalid_account_id() { return DiscordConfigError(Kind::InvalidAccountId, {}); }

    Kind kind() const { return m_kind; }
    // The refused mode, lower-cased; empty for InvalidAccountId.
    const std::string& value() const { return m_value; }
    std::string text() const;
    std::string debug_text() const;
    bool operator==(const DiscordConfigError&) const = default;

private:
    DiscordConfigError(Kind kind, std::string value) : m_kind(kind), m_value(std::move(value)) {}
    Kind m_kind;
    std::string m_value;
};

struct DiscordConfiguration {
    bool enabled { true };
    // True for a user-account token, false for a bot token.
    bool user_mode { true };
    std::optional<std::string> token;
    std::string account_id { "default" };
    std::filesystem::path session_directory;
    std::string api_base_url { default_api_base_url };
    std::string gateway_url { default_gateway_url };
    std::uint32_t event_capacity { 256 };
    std::uint32_t request_timeout_seconds { 15 };
    // The longest rate-limit wait honoured.
    double max_retry_after_seconds { 10.0 };
    std::uint32_t max_monitored_channels { 100 };

    // Reads DISCORD_AUTH_MODE, DISCORD_TOKEN, DISCORD_ENABLED, DISCORD_ACCOUNT_ID,
    // DISCORD_API_BASE_URL and DISCORD_GATEWAY_URL. Creates no folder.
    [[nodiscard]] static std::expected<DiscordConfiguration, DiscordConfigError> load(const std::filesystem::path& data_dir);
};

// The client-properties object sent with every gateway identification, as compact JSON text with
// its keys in ascending byte order. Depends only on user_mode.
std::string discord_client_properties(const DiscordConfiguration&);

}
