#pragma once

// The Discord source: signs in with a bot or user-account token kept in protected storage, runs
// one gateway task at a time, lists the channels the account can follow and turns message events
// of the followed channels into source events.

#include "sources/discord/config.hpp"
#include "sources/discord/gateway.hpp"
#include "sources/discord/rest.hpp"
#include "sources/catch_up.hpp"
#include "sources/source.hpp"
#include "support/json.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarine::sources::discord {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::sources::discord";
inline constexpr std::string_view token_store_name = "discord";

inline constexpr std::string_view user_mode_advisory
    = "Signing in with your own Discord account uses an unofficial client session. Discord's terms of service prohibit this and "
      "accounts have been terminated for it. Use a bot token on a server you control unless you accept that risk.";
inline constexpr std::string_view bot_content_warning
    = "Discord is delivering messages with no text. Enable the Message Content Intent on the bot application, or this source can "
      "never read a signal.";
inline constexpr std::string_view user_content_warning = "A Discord message arrived with no text to parse.";

// Why a dispatch yields no event.
struct MessageSkip {
    enum class Reason { NotAMessage, Unreadable, NotSelected, NoContent, EmptyText };
    Reason reason;
    std::string channel_id; // NotSelected, and Unreadable when it has one
    std::string_view lacking; // Unreadable: the member without a text, "channel_id" or "id"
};

struct MonitoredChannelSet {
    mutable std::shared_mutex mutex;
    ChannelIdSet ids;
};

// MESSAGE_CREATE (NEW) or MESSAGE_UPDATE (EDITED) of a selected channel as an event.
std::variant<SourceMessageEvent, MessageSkip> parse_message(
    std::string_view event, const support::json::Value& data, std::string_view account_id, const MonitoredChannelSet& monitored);

// Guild names first, then "Direct messages" among them, by lower-cased parent title, then title.
void sort_discord_channels(std::vector<SourceChannel>&);

// After one page of a channel's history (newest first), the id to fetch the older messages
// before: the page's oldest decimal id, while the page is full and that message is newer than
// the newest stored one and not posted before catch_up_horizon of now. None once the page
// reaches back far enough.
std::optional<std::string> older_page_before(const std::vector<support::json::Value>& page,
    const std::optional<std::string>& newest_stored, support::TimePoint now);

// Of a channel's recent messages (Discord's message objects), those to hand over after a new
// session, oldest first and each id once: newer than the newest stored id or, with nothing
// stored, posted within catch_up_horizon of now; none posted before followed_since, the time the
// channel was last taken up. Messages without a decimal id are left out.
std::vector<support::json::Value> messages_to_catch_up(std::vector<support::json::Value> recent,
    const std::optional<std::string>& newest_stored, std::optional<support::TimePoint> followed_since, support::TimePoint now);

// A token of the expected shape: 50 to 128 bytes, three dot-separated parts, ASCII letters,
// digits, '-', '_' and '.' only.
bool looks_like_token(std::string_view);

// What the client shares with its gateway tasks.
struct DiscordState;

// Seams for tests; the defaults are the real REST client, connector and timings.
struct DiscordClientParts {
    std::shared_ptr<DiscordApi> api;
    std::shared_ptr<GatewayConnector> connector;
    GatewayTiming timing;
};

class DiscordClient final : public MessageSource {
public:
    DiscordClient(DiscordConfiguration, std::filesystem::path credential_folder, DiscordClientParts);
    ~DiscordClient() override;

    SourceType source_type() const override { return SourceType::Discord; }
    std::string account_id() const override;
    std::string session_directory() const override;
    SourceRuntimeStatus runtime_status() const override;
    AuthorizationReceiver watch_authorization() const override;
    void set_diagnostic(std::optional<std::string> diagnostic) override;
    boost::asio::awaitable<std::expected<void, SourceError>> start() override;
    boost::asio::awaitable<SourceAuthorizationState> authorization_state() override;
    boost::asio::awaitable<std::expected<void, SourceError>> submit_authorization(SourceAuthorizationInput input) override;
    boost::asio::awaitable<std::expected<void, SourceError>> logout() override;
    boost::asio::awaitable<std::expected<std::vector<SourceChannel>, SourceError>> list_channels() override;
    boost::asio::awaitable<std::expected<void, SourceError>> set_monitored_channels(std::vector<std::string> ids) override;
    EventReceiver subscribe() const override;
    boost::asio::awaitable<std::expected<void, SourceError>> close() override;
    std::optional<std::string_view> advisory() const override;
    std::optional<std::string_view> auth_mode() const override;
    void attach_stored_messages(std::shared_ptr<StoredMessages>) override;

    // The most message events the consumer has been behind, and those handed to it.
    std::size_t backlog_high_water() const;
    std::size_t events_published() const;

    // Writes the token to protected storage, then makes it the token in use.
    std::expected<void, SourceError> store_token(const std::string& token);
    // Stops the current gateway task and starts a new one with this token on executor.
    void start_gateway(const std::string& token, boost::asio::any_io_executor executor);
    void stop_gateway();

private:
    std::expected<std::string, SourceError> require_token() const;
    boost::asio::awaitable<std::expected<DiscordUser, SourceError>> check_token(std::string token) const;
    void publish(SourceAuthorizationState) const;

    std::shared_ptr<DiscordState> m_state;
};

// Builds the Discord source from its settings: the REST client (whose failure is the error), the
// WebSocket connector and the client. Starts nothing.
[[nodiscard]] std::expected<std::shared_ptr<MessageSource>, SourceError> build_source(
    const DiscordConfiguration&, const std::filesystem::path& credential_folder);

}
