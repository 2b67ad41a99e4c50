/*
 * Loads the agent's settings from environment variables and turns a bad one into an error with
 * wording for users and for debugging. load stops at the first fault among the port, Telegram and
 * Discord settings and wraps the inner error in a ConfigError; the settings after them have
 * defaults or stay empty and do not fail the load. A ConfigError's kind decides which inner error
 * is read.
 */
#include "config.hpp"

#include "support/utf8.hpp"

namespace tessarine {

std::optional<config::IntegerError> ConfigError::cause() const
{
    if (m_kind == Kind::ParsePort)
        return m_cause;
    if (m_kind == Kind::Telegram && m_telegram)
        return m_telegram->cause();
    return std::nullopt;
}

// With LOCAL_API_PORT set to 70000, the text is "LOCAL_API_PORT is not numeric: number too large
// to fit in target type"; Telegram and Discord errors supply their own wording.
std::string ConfigError::text() const
{
    switch (m_kind) {
    case Kind::InvalidPort: return "LOCAL_API_PORT must not be zero";
    case Kind::ParsePort:
        return "LOCAL_API_PORT is not numeric: " + std::string(config::to_text(m_cause.value_or(config::IntegerError::InvalidDigit)));
    case Kind::Telegram: return m_telegram ? m_telegram->text() : std::string();
    case Kind::Discord: return m_discord ? m_discord->text() : std::string();
    }
    return {};
}

std::string ConfigError::debug_text() const
{
    switch (m_kind) {
    case Kind::InvalidPort: return "InvalidPort";
    case Kind::ParsePort: return "ParsePort(" + std::string(config::to_text(m_cause.value_or(config::IntegerError::InvalidDigit))) + ")";
    case Kind::Telegram: return "Telegram(" + (m_telegram ? m_telegram->debug_text() : std::string()) + ")";
    case Kind::Discord: return "Discord(" + (m_discord ? m_discord->debug_text() : std::string()) + ")";
    }
    return {};
}

std::expected<AgentConfiguration, ConfigError> AgentConfiguration::load(
    const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir)
{
    AgentConfiguration configuration;

    // The default applies when the variable is unset or not valid UTF-8. A variable set to an
    // empty text is still parsed and fails as Empty.
    auto port = config::parse_u16(config::read_variable("LOCAL_API_PORT").value_or("17850"));
    if (!port)
        return std::unexpected(ConfigError::parse_port(port.error()));
    // 0 parses as a number, so it is refused separately.
    if (*port == 0)
        return std::unexpected(ConfigError::invalid_port());
    configuration.local_api_port = *port;

    auto telegram = sources::telegram::TelegramConfiguration::load(data_dir, resource_dir);
    if (!telegram)
        return std::unexpected(ConfigError::telegram(std::move(telegram).error()));
    configuration.telegram = std::move(*telegram);

    auto discord = sources::discord::DiscordConfiguration::load(data_dir);
    if (!discord)
        return std::unexpected(ConfigError::discord(std::move(discord).error()));
    configuration.discord = std::move(*discord);

    // A variable that is set but empty still replaces the default here; the same holds for the log
    // level and the two cloud URLs.
    if (auto value = config::read_variable("AGENT_ENV"))
        configuration.environment = std::move(*value);
    configuration.database_path = data_dir / "agent.db";
    if (auto value = config::read_variable("LOG_LEVEL"))
        configuration.log_level = std::move(*value);
    // A blank token is no token; a real one is kept exactly as set.
    if (auto value = config::read_variable("LOCAL_API_BOOTSTRAP_TOKEN"); value && !support::utf8::trim(*value).empty())
        configuration.local_api_bootstrap_token = std::move(*value);
    if (auto value = config::read_variable("CLOUD_API_URL"))
        configuration.cloud_api_url = std::move(*value);
    if (auto value = config::read_variable("CLOUD_WS_URL"))
        configuration.cloud_ws_url = std::move(*value);
    // Unlike the token, the key is stored trimmed.
    if (auto value = config::read_variable("CLOUD_CONFIG_VERIFYING_KEY"); value && !support::utf8::trim(*value).empty())
        configuration.config_verifying_key = std::string(support::utf8::trim(*value));
    return configuration;
}

}
