#pragma once

// The agent's deployment settings, read once from environment variables at start-up.

#include "config/environment.hpp"
#include "sources/discord/config.hpp"
#include "sources/telegram/config.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

inline constexpr std::string_view default_cloud_api_url = "https://api.mirelock.app";
inline constexpr std::string_view default_cloud_ws_url = "wss://api.mirelock.app/v1/agent";
inline constexpr std::uint16_t default_local_api_port = 17850;

class ConfigError {
public:
    enum class Kind { InvalidPort, ParsePort, Telegram, Discord };

    static ConfigError invalid_port() { return ConfigError(Kind::InvalidPort); }
    static ConfigError parse_port(config::IntegerError cause)
    {
        ConfigError error(Kind::ParsePort);
        error.m_cause = cause;
        return error;
    }
    static ConfigError telegram(sources::telegram::TelegramConfigError inner)
    {
        ConfigError error(Kind::Telegram);
        error.m_telegram = std::move(inner);
        return error;
    }
    static ConfigError discord(sources::discord::DiscordConfigError inner)
    {
        ConfigError error(Kind::Discord);
        error.m_discord = std::move(inner);
        return error;
    }

    Kind kind() const { return m_kind; }
    // The integer-parse error behind a bad port or Telegram API id, if that is the fault.
    std::optional<config::IntegerError> cause() const;
    const std::optional<sources::telegram::TelegramConfigError>& telegram_error() const { return m_telegram; }
    const std::optional<sources::discord::DiscordConfigError>& discord_error() const { return m_discord; }

    // What the user sees.
    std::string text() const;
    // The variant name, with the inner value in parentheses.
    std::string debug_text() const;

private:
    explicit ConfigError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    std::optional<config::IntegerError> m_cause;
    std::optional<sources::telegram::TelegramConfigError> m_telegram;
    std::optional<sources::discord::DiscordConfigError> m_discord;
};

struct AgentConfiguration {
    std::string environment { "development" };
    std::filesystem::path database_path;
    std::string log_level { "info" };
    std::optional<std::string> local_api_bootstrap_token;
    std::string cloud_api_url { default_cloud_api_url };
    std::string cloud_ws_url { default_cloud_ws_url };
    // The cloud service's configuration-signing key (standard Base64 of 32 bytes), from
    // CLOUD_CONFIG_VERIFYING_KEY; without it every configuration update is refused.
    std::optional<std::string> config_verifying_key;
    sources::telegram::TelegramConfiguration telegram;
    sources::discord::DiscordConfiguration discord;
    std::uint16_t local_api_port { default_local_api_port };

    // Reads the port first, then the Telegram and the Discord settings, then the rest; the first
    // error ends the load. Nothing is logged (logging is not installed yet).
    [[nodiscard]] static std::expected<AgentConfiguration, ConfigError> load(
        const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);
};

}
