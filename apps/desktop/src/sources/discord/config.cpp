/*
 * Turns environment variables into a DiscordConfiguration, starting from the struct's defaults and
 * overriding only what is set. The first refused value ends the load with a DiscordConfigError, so
 * a caller gets either a complete configuration or one error. The client properties are fixed JSON
 * texts picked by the resulting user_mode.
 */
#include "sources/discord/config.hpp"

#include "config/environment.hpp"
#include "support/utf8.hpp"

namespace tessarine::sources::discord {

std::string DiscordConfigError::text() const
{
    switch (m_kind) {
    case Kind::InvalidAuthMode: return "DISCORD_AUTH_MODE must be 'bot' or 'user', not '" + m_value + "'";
    // The refused id is not kept in the error, so the message cannot quote it.
    case Kind::InvalidAccountId: return "DISCORD_ACCOUNT_ID contains unsupported characters";
    }
    return {};
}

std::string DiscordConfigError::debug_text() const
{
    switch (m_kind) {
    case Kind::InvalidAuthMode: return "InvalidAuthMode(\"" + m_value + "\")";
    case Kind::InvalidAccountId: return "InvalidAccountId";
    }
    return {};
}

std::expected<DiscordConfiguration, DiscordConfigError> DiscordConfiguration::load(const std::filesystem::path& data_dir)
{
    DiscordConfiguration configuration;

    if (auto value = config::read_variable("DISCORD_AUTH_MODE")) {
        auto mode = config::ascii_lower(*value);
        // An unset variable keeps user mode. "self" is an alias of "user", so "Self" is
        // lower-cased and accepted too.
        if (mode == "bot")
            configuration.user_mode = false;
        else if (mode == "user" || mode == "self")
            configuration.user_mode = true;
        else
            return std::unexpected(DiscordConfigError::invalid_auth_mode(std::move(mode)));
    }

    if (auto value = config::read_variable("DISCORD_TOKEN")) {
        auto trimmed = support::utf8::trim(*value);
        // A blank token counts as none and leaves the optional empty.
        if (!trimmed.empty())
            configuration.token = std::string(trimmed);
    }

    if (auto value = config::read_variable("DISCORD_ENABLED"))
        configuration.enabled = config::is_true_word(*value);

    if (auto value = config::read_variable("DISCORD_ACCOUNT_ID")) {
        if (value->empty() || !config::is_account_id_text(*value))
            return std::unexpected(DiscordConfigError::invalid_account_id());
        configuration.account_id = std::move(*value);
    }
    // Must follow the account id step, since the id names the folder: with the variable unset this
    // is data_dir/discord/default.
    configuration.session_directory = data_dir / "discord" / configuration.account_id;

    if (auto value = config::read_variable("DISCORD_API_BASE_URL"))
        configuration.api_base_url = std::move(*value);
    if (auto value = config::read_variable("DISCORD_GATEWAY_URL"))
        configuration.gateway_url = std::move(*value);
    return configuration;
}

// build_identify_payload inserts this text raw, so it must stay valid JSON with its keys sorted by
// hand.
std::string discord_client_properties(const DiscordConfiguration& configuration)
{
    if (!configuration.user_mode)
        return R"({"browser":"mirelock","device":"mirelock","os":"windows"})";
    return R"({"browser":"Chrome","browser_version":"125.0.0.0","client_build_number":300000,"device":"",)"
           R"("os":"Windows","os_version":"10","referrer":"","referring_domain":"","release_channel":"stable",)"
           R"("system_locale":"en-US"})";
}

}
