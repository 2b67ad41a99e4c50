#pragma once

// Discord's REST API, read-only: the current user, the user's guilds, a guild's channels and the
// private channels, a channel's history. The source uses it to check a token, to list the channels
// a user can pick and to fetch what a channel received while no gateway session was open; live
// messages arrive over the gateway.

#include "sources/error.hpp"
#include "sources/source.hpp"
#include "sources/discord/config.hpp"
#include "support/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::sources::discord {

struct DiscordUser {
    std::string id;
    std::string username;
    std::optional<std::string> global_name;
    std::optional<std::string> discriminator;

    // The global name, else username#discriminator (unless it is "0"), else the user name.
    std::string display_name() const;
    bool operator==(const DiscordUser&) const = default;
};

struct DiscordChannel {
    std::string id;
    std::optional<std::string> name;
    std::uint8_t type { 0 };
    std::optional<std::string> guild_id;
    std::vector<DiscordUser> recipients;

    // The name, else the recipients' display names joined with ", ", else "Channel <id>".
    std::string display_name() const;
    bool operator==(const DiscordChannel&) const = default;
};

struct DiscordGuild {
    std::string id;
    std::string name;
    bool operator==(const DiscordGuild&) const = default;
};

// Strict readers of Discord's records: a listed key given twice, a required key missing or of the
// wrong type, a `type` that is not an integer from 0 to 255, null `recipients` are refused; other
// keys are ignored. The error is a description without prefix.
std::expected<DiscordUser, std::string> read_user(const support::json::Value&);
std::expected<DiscordChannel, std::string> read_channel(const support::json::Value&);
std::expected<DiscordGuild, std::string> read_guild(const support::json::Value&);

// Text channels (0) and announcement channels (5) of a guild, titled by their display names,
// under the guild's name. Other types are dropped.
void guild_channel_records(std::vector<DiscordChannel> channels, const std::string& guild_name, std::vector<SourceChannel>& output);
// Text (0), direct (1), group (3) and announcement (5) channels under "Direct messages"; only
// groups become GROUP, the others PRIVATE.
void private_channel_records(std::vector<DiscordChannel> channels, std::vector<SourceChannel>& output);

// What the Discord client needs of the REST API; each call takes the token to use.
class DiscordApi {
public:
    virtual ~DiscordApi() = default;
    virtual boost::asio::awaitable<std::expected<DiscordUser, SourceError>> current_user(std::string token) const = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<DiscordGuild>, SourceError>> guilds(std::string token) const = 0;
    // guild_id goes into the path as it stands: callers pass only decimal ids.
    virtual boost::asio::awaitable<std::expected<std::vector<DiscordChannel>, SourceError>> guild_channels(
        std::string token, std::string guild_id) const = 0;
    // A 403 or 404 answer is an empty list.
    virtual boost::asio::awaitable<std::expected<std::vector<DiscordChannel>, SourceError>> private_channels(std::string token) const = 0;
    // One page of the channel's history as Discord's message objects, newest first, at most
    // recent_message_limit: its newest messages or, with before, those older than that message.
    // channel_id and before go into the request as they stand: callers pass only decimal ids.
    virtual boost::asio::awaitable<std::expected<std::vector<support::json::Value>, SourceError>> recent_messages(
        std::string token, std::string channel_id, std::optional<std::string> before) const = 0;
};

// How many messages a page of a channel's history asks for: the most Discord gives at once.
inline constexpr unsigned recent_message_limit = 100;

// The wait when Discord names none.
inline constexpr double default_retry_after_seconds = 1.0;

// Channel lists of large servers stay far below this; a longer answer counts as unreadable.
inline constexpr std::size_t max_answer_bytes = 8 * 1024 * 1024;

inline constexpr std::string_view user_mode_user_agent
    = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 Safari/537.36";
inline constexpr std::string_view bot_mode_user_agent = "DiscordBot (https://github.com/mirelock/tessarine, 0.1.0)";

class DiscordRestClient final : public DiscordApi {
public:
    // Plain http is used only where the base URL says so, and only towards a loopback host: the
    // token must not cross a network in clear. Never fails in this build.
    [[nodiscard]] static std::expected<std::shared_ptr<DiscordRestClient>, SourceError> create(const DiscordConfiguration&);

    boost::asio::awaitable<std::expected<DiscordUser, SourceError>> current_user(std::string token) const override;
    boost::asio::awaitable<std::expected<std::vector<DiscordGuild>, SourceError>> guilds(std::string token) const override;
    boost::asio::awaitable<std::expected<std::vector<DiscordChannel>, SourceError>> guild_channels(
        std::string token, std::string guild_id) const override;
    boost::asio::awaitable<std::expected<std::vector<DiscordChannel>, SourceError>> private_channels(std::string token) const override;
    boost::asio::awaitable<std::expected<std::vector<support::json::Value>, SourceError>> recent_messages(
        std::string token, std::string channel_id, std::optional<std::string> before) const override;

    const std::string& base_url() const { return m_base_url; }

    DiscordRestClient(std::string base_url, bool user_mode, std::chrono::seconds timeout, double max_retry_after_seconds);

private:
    // Fetches one endpoint with the single rate-limit retry and parses the 2xx body as JSON.
    boost::asio::awaitable<std::expected<support::json::Value, SourceError>> get(const std::string& token, std::string_view path) const;

    std::string m_base_url;
    bool m_user_mode;
    // Per attempt: connecting, sending and reading the answer.
    std::chrono::seconds m_timeout;
    double m_max_retry_after_seconds;
};

}
