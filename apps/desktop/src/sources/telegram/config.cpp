#include "sources/telegram/config.hpp"

#include "support/utf8.hpp"

#include <cstdlib>

namespace tessarine::sources::telegram {

std::string TelegramConfigError::text() const
{
    switch (m_kind) {
    case Kind::MissingCredentials: return "TELEGRAM_API_ID and TELEGRAM_API_HASH are required when Telegram is enabled";
    case Kind::InvalidApiId:
        return "TELEGRAM_API_ID is invalid: " + std::string(config::to_text(m_cause.value_or(config::IntegerError::InvalidDigit)));
    case Kind::InvalidAccountId: return "TELEGRAM_ACCOUNT_ID contains unsupported characters";
    }
    return {};
}

std::string TelegramConfigError::debug_text() const
{
    switch (m_kind) {
    case Kind::MissingCredentials: return "MissingCredentials";
    case Kind::InvalidApiId: return "InvalidApiId(" + std::string(config::to_text(m_cause.value_or(config::IntegerError::InvalidDigit))) + ")";
    case Kind::InvalidAccountId: return "InvalidAccountId";
    }
    return {};
}

std::filesystem::path default_library_path(const std::filesystem::path& resource_dir)
{
    return resource_dir / tdlib_resource;
}

std::expected<TelegramConfiguration, TelegramConfigError> TelegramConfiguration::load(
    const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir)
{
    TelegramConfiguration configuration;

    // A bad id stops start-up even when Telegram is switched off.
    if (auto value = config::read_variable("TELEGRAM_API_ID")) {
        auto id = config::parse_i32(*value);
        if (!id)
            return std::unexpected(TelegramConfigError::invalid_api_id(id.error()));
        configuration.api_id = *id;
    }

    if (auto value = config::read_variable("TELEGRAM_API_HASH"); value && !support::utf8::trim(*value).empty())
        configuration.api_hash = std::move(*value);

    bool both_credentials = configuration.api_id.has_value() && configuration.api_hash.has_value();
    if (auto value = config::read_variable("TELEGRAM_ENABLED"))
        configuration.enabled = config::is_true_word(*value);
    else
        configuration.enabled = both_credentials;
    if (configuration.enabled && !both_credentials)
        return std::unexpected(TelegramConfigError::missing_credentials());

    if (auto value = config::read_variable("TELEGRAM_ACCOUNT_ID")) {
        if (!config::is_account_id_text(*value))
            return std::unexpected(TelegramConfigError::invalid_account_id());
        configuration.account_id = std::move(*value);
    }

    // Any value is taken as a file-system name, valid UTF-8 or not.
    if (const char* path = std::getenv("TDLIB_LIBRARY_PATH"))
        configuration.library_path = std::filesystem::path(path);
    else
        configuration.library_path = default_library_path(resource_dir);

    configuration.session_directory = data_dir / "telegram" / configuration.account_id / "tdlib";
    return configuration;
}

}
