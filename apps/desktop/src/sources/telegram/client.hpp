#pragma once

// The Telegram source: signs an account in through TDLib's JSON interface, lists its group chats
// and channels, and turns new and edited text messages of the followed chats into source events.
// A "tdlib-receive" thread polls TDLib and hands every object to its place: replies to the request
// waiting for them (matched by "@extra"), sign-in states to the authorization channel, messages
// to the event channel. TDLib does not announce every message a chat received while the agent was
// away or offline, so once the account is ready, and again once a lost connection is back, each
// followed chat's recent history is fetched and what is not stored yet handed over too, with the
// edits made meanwhile of what is.

#include "sources/catch_up.hpp"
#include "sources/source.hpp"
#include "sources/telegram/config.hpp"
#include "sources/telegram/tdjson.hpp"
#include "support/channels.hpp"
#include "support/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessarine::sources::telegram {

// The chats whose messages become events; replaced as a whole, read for every message update.
struct MonitoredChannels {
    mutable std::shared_mutex mutex;
    ChannelIdSet ids;
};

// The last problem of the source, shown in its runtime status.
struct Diagnostic {
    mutable std::mutex mutex;
    std::optional<std::string> text;

    void set(std::optional<std::string> value);
    std::optional<std::string> get() const;
};

using Reply = std::expected<support::json::Value, SourceError>;

// Requests sent and not yet answered, by their "@extra" number.
class PendingRequests {
public:
    support::channels::OneShotReceiver<Reply> insert(std::uint64_t number);
    // The waiting request's slot, taken out of the table.
    std::optional<support::channels::OneShotSender<Reply>> take(std::uint64_t number);
    // Completes every waiting request with the error.
    void fail_all(const SourceError&);

private:
    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, support::channels::OneShotSender<Reply>> m_slots;
};

// Sign-in state of a TDLib authorization-state object, bare or inside updateAuthorizationState.
[[nodiscard]] std::expected<SourceAuthorizationState, SourceError> parse_authorization_state(const support::json::Value&);

// Tdlib { code, message } for an object of type "error"; nothing for any other object.
std::optional<SourceError> tdlib_error(const support::json::Value&);

// The setTdlibParameters request, its parameters at the top level.
support::json::Value tdlib_parameters(const TelegramConfiguration&);

// A new or edited text message of a followed chat as an event; nothing for anything else.
std::optional<SourceMessageEvent> parse_update(const support::json::Value&, std::string_view account_id, const MonitoredChannels&);

// The channel record of a getChat reply, with the type already worked out.
SourceChannel channel_from_chat(const support::json::Value& chat, std::int64_t chat_id, SourceChannelType);

// By title after full Unicode lower-casing, byte by byte; equal titles keep their order.
void sort_channels(std::vector<SourceChannel>&);

// After one page of a chat's history (TDLib's message objects, newest first) asked from `from` (0:
// the newest message), the id to ask the older messages from: the page's oldest id, while that
// message lies before `from`, after the newest stored one, and was not posted before
// catch_up_horizon of now. None once the page reaches back far enough or brings nothing older.
std::optional<std::int64_t> older_history_from(const std::vector<support::json::Value>& page, std::int64_t from,
    std::optional<std::int64_t> newest_stored, support::TimePoint now);

// Of a chat's recent messages, those to hand over after the account came back, oldest first and
// each id once: newer than the newest stored id or, with nothing stored, posted within
// catch_up_horizon of now; none posted before followed_since, the time the chat was last taken up
// (to the second, as Telegram dates messages). Messages without an integer id are left out.
std::vector<support::json::Value> messages_to_catch_up(std::vector<support::json::Value> recent,
    std::optional<std::int64_t> newest_stored, std::optional<support::TimePoint> followed_since, support::TimePoint now);

// Checks a sign-in input's text; nothing is sent for a refused one.
[[nodiscard]] std::expected<void, SourceError> validate_authorization_input(const SourceAuthorizationInput&);

struct ReceiveLoop;
struct ChatCatchUp;
struct ChatPaging;

class TelegramClient final : public MessageSource, public std::enable_shared_from_this<TelegramClient> {
public:
    // Builds the client; touches neither the disk nor TDLib. Once every copy of the answer is gone
    // the client stops receiving, as its destructor does, also while a task of its own still
    // holds it.
    static std::shared_ptr<TelegramClient> create(TelegramConfiguration);
    ~TelegramClient() override;

    SourceType source_type() const override { return SourceType::Telegram; }
    std::string account_id() const override { return m_account_id; }
    std::string session_directory() const override;
    SourceRuntimeStatus runtime_status() const override;
    AuthorizationReceiver watch_authorization() const override { return m_authorization.subscribe(); }
    void set_diagnostic(std::optional<std::string> diagnostic) override;
    boost::asio::awaitable<std::expected<void, SourceError>> start() override;
    boost::asio::awaitable<SourceAuthorizationState> authorization_state() override;
    boost::asio::awaitable<std::expected<void, SourceError>> submit_authorization(SourceAuthorizationInput input) override;
    boost::asio::awaitable<std::expected<void, SourceError>> logout() override;
    boost::asio::awaitable<std::expected<std::vector<SourceChannel>, SourceError>> list_channels() override;
    boost::asio::awaitable<std::expected<void, SourceError>> set_monitored_channels(std::vector<std::string> ids) override;
    EventReceiver subscribe() const override { return m_events->subscribe(); }
    // The most message events the consumer has been behind.
    std::size_t backlog_high_water() const { return m_events->backlog_high_water(); }
    boost::asio::awaitable<std::expected<void, SourceError>> close() override;
    std::optional<std::string_view> advisory() const override { return std::nullopt; }
    std::optional<std::string_view> auth_mode() const override { return std::nullopt; }
    void attach_stored_messages(std::shared_ptr<StoredMessages>) override;
    void note_signed_in_last_run() override;

    // Sends one request (its "@extra" replaced by the next request number) and waits for the reply,
    // at most the configured request time-out.
    boost::asio::awaitable<Reply> request(support::json::Value request);

    // InvalidAuthorizationState with the current state's name unless the state is `required`.
    std::expected<void, SourceError> require_authorization_state(AuthorizationKind required) const;

    // The client id of the current TDLib instance, if one was made.
    std::optional<int> client_id() const;

    // What the receive thread works with; shared with the client.
    struct Shared;

private:
    friend struct ReceiveLoop;
    explicit TelegramClient(TelegramConfiguration);

    // Stops the receive thread and waits for it, fails the requests waiting for a reply and ends
    // the event channel.
    void stop_receiving();

    // Asks TDLib where sign-in stands, publishes it, and answers a parameters request.
    boost::asio::awaitable<std::expected<void, SourceError>> bring_up_client();
    // After TDLib closed the instance by itself (a log-out, a session ended elsewhere): a new
    // instance on the same folder, so the account can sign in again without a restart.
    boost::asio::awaitable<void> replace_closed_client();
    // Closes the TDLib instance and waits a bounded time for it to report Closed, so a later start
    // finds its database unlocked.
    boost::asio::awaitable<void> close_tdlib_instance();
    // A turn of one chat's catch-up: the chat's messages that TDLib never announced and are not
    // stored yet, and the edits of stored ones it never announced, go to the consumer like live
    // ones, oldest first.
    boost::asio::awaitable<AskAgainAt> catch_up(support::channels::StopSignal stop, std::shared_ptr<ChatCatchUp> hold, ChatPaging& chat);
    // held_now: how many live messages of the chat are held back at the moment.
    boost::asio::awaitable<std::expected<AskAgainAt, SourceError>> fetch_missed_history(
        ChatPaging& chat, const std::function<std::size_t()>& held_now, const support::channels::StopSignal& stop);

    struct ReceiveThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> failed;
    };

    TelegramConfiguration m_configuration;
    std::string m_account_id;
    AuthorizationSender m_authorization;
    // Shared with the receive thread, which waits for room while the consumer is behind.
    std::shared_ptr<EventPublisher> m_events;
    std::shared_ptr<Shared> m_shared;
    std::atomic<std::uint64_t> m_next_request_number {1};
    std::atomic<bool> m_initialized {false};

    mutable std::mutex m_mutex; // guards the three members below, each held only to copy or swap
    std::shared_ptr<TdJson> m_library;
    support::channels::StopSignal m_cancel;
    std::optional<ReceiveThread> m_receive_thread;
};

}
