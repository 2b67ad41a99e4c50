#pragma once

// The Telegram source's settings, read once from the environment at start-up.

#include "config/environment.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::sources::telegram {

class TelegramConfigError {
public:
    enum class Kind { MissingCredentials, InvalidApiId, InvalidAccountId };

    static TelegramConfigError missing_credentials() { return TelegramConfigError(Kind::MissingCredentials); }
    static TelegramConfigError invalid_api_id(config::IntegerError cause) { return TelegramConfigError(Kind::InvalidApiId, cause); }
    static TelegramConfigError invalid_account_id() { return TelegramConfigError(Kind::InvalidAccountId); }

    Kind kind() const { return m_kind; }
    // The integer-parse error behind InvalidApiId; nothing for the other kinds.
    std::optional<config::IntegerError> cause() const { return m_cause; }
    std::string text() const;
    std::string debug_text() const;
    bool operator==(const TelegramConfigError&) const = default;

private:
    explicit TelegramConfigError(Kind kind, std::optional<config::IntegerError> cause = std::nullopt)
        : m_kind(kind), m_cause(cause) {}
    Kind m_kind;
    std::optional<config::IntegerError> m_cause;
};

struct TelegramConfiguration {
    bool enabled { false };
    std::optional<std::int32_t> api_id;
    std::optional<std::string> api_hash;
    std::string account_id { "default" };
    std::filesystem::path session_directory;
    std::filesystem::path library_path;
    std::uint32_t event_capacity { 256 };
    std::uint32_t request_timeout_seconds { 15 };
    // How long a close waits for TDLib to report the instance closed before it stops the thread anyway.
    std::chrono::milliseconds close_wait { std::chrono::seconds(10) };

    // Reads TELEGRAM_API_ID, TELEGRAM_API_HASH, TELEGRAM_ENABLED, TELEGRAM_ACCOUNT_ID and
    // TDLIB_LIBRARY_PATH. Touches no file.
    [[nodiscard]] static std::expected<TelegramConfiguration, TelegramConfigError> load(
        const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);
};

// The TDLib JSON library that ships in the resource folder, relative to it.
inline constexpr std::string_view tdlib_resource = "tdlib/libtdjson.so";
std::filesystem::path default_library_path(const std::filesystem::path& resource_dir);

}
