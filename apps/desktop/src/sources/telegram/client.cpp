#include "sources/telegram/client.hpp"

#include "runtime.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

namespace tessarine::sources::telegram {

namespace asio = boost::asio;
namespace json = support::json;

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::sources::telegram::client";
constexpr std::int64_t no_client = std::numeric_limits<std::int64_t>::min();
// How long one poll of TDLib may take: the stop signal is tested between two polls.
constexpr double receive_poll_seconds = 0.25;
constexpr std::string_view phone_number_error = "phone number must use international format, for example +8801\xe2\x80\xa6";

std::string_view type_of(const json::Value& object)
{
    const auto* type = object.find("@type");
    return type && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
}

std::optional<std::int64_t> as_i64(const json::Value* value)
{
    if (!value)
        return std::nullopt;
    if (value->kind() == json::Kind::I64)
        return value->as_i64();
    if (value->kind() == json::Kind::U64 && value->as_u64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->as_u64());
    return std::nullopt;
}

// Follows object members one key after another; nothing when a step is missing.
const json::Value* member_path(const json::Value& root, std::initializer_list<std::string_view> keys)
{
    const json::Value* at = &root;
    for (auto key : keys) {
        if (!at->is_object())
            return nullptr;
        at = at->find(key);
        if (!at)
            return nullptr;
    }
    return at;
}

const std::string* string_at(const json::Value& root, std::initializer_list<std::string_view> keys)
{
    const auto* value = member_path(root, keys);
    return value && value->is_string() ? &value->as_string() : nullptr;
}

void set_member(json::Value& object, std::string_view key, json::Value value)
{
    for (auto& member : object.as_object()) {
        if (member.key == key) {
            member.value = std::move(value);
            return;
        }
    }
    object.add(std::string(key), std::move(value));
}

std::string decimal(std::int64_t value)
{
    return std::to_string(value);
}

bool is_blank(std::string_view text)
{
    return support::utf8::trim(text).empty();
}

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        support::utf8::decode(text, offset);
    return count;
}

// A chat or message id as text ('+' allowed, as a followed chat's id may be written).
std::optional<std::int64_t> parse_id(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> message_id_of(const json::Value& message)
{
    return message.is_object() ? as_i64(message.find("id")) : std::nullopt;
}

std::optional<support::TimePoint> posted_at(const json::Value& message)
{
    auto date = message.is_object() ? as_i64(message.find("date")) : std::nullopt;
    return date ? support::time_from_seconds(*date) : std::nullopt;
}

// Makes each missing folder of path with owner-only access: TDLib keeps the account's session
// there unencrypted.
std::expected<void, SourceError> create_private_directories(const std::filesystem::path& path)
{
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path() || partial.empty())
            continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(SourceError::internal(std::error_code(errno, std::generic_category()).message()
                + ": " + support::utf8::to_valid(partial.string())));
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec))
        return std::unexpected(SourceError::internal("not a folder: " + support::utf8::to_valid(path.string())));
    return {};
}

}

// ---------------------------------------------------------------------------------------------
// Shared state

struct TelegramClient::Shared {
    PendingRequests pending;
    MonitoredChannels monitored;
    Diagnostic diagnostic;
    std::atomic<std::int64_t> client_id {no_client};
    // Set while close runs: a Closed state then is the one close asked for.
    std::atomic<bool> closing {false};
    // Set while a log-out the user asked for is under way: the account leaving Ready then is meant.
    std::atomic<bool> logout_asked {false};
    // The account left Ready without anyone here asking; cleared once it is Ready again.
    std::atomic<bool> session_ended {false};
    // The account was signed in when the agent last ran, and has not said where it stands since.
    std::atomic<bool> signed_in_before {false};
    mutable std::mutex stored_mutex;
    std::shared_ptr<StoredMessages> stored;

    std::shared_ptr<StoredMessages> stored_messages() const
    {
        std::lock_guard lock(stored_mutex);
        return stored;
    }

    // Notes a state before it is published. An account that was signed in when the agent last ran
    // and now asks to sign in had its session ended while the agent was away.
    void note_state(AuthorizationKind kind)
    {
        if (kind == AuthorizationKind::Ready) {
            signed_in_before.store(false);
            session_ended.store(false);
        } else if ((kind == AuthorizationKind::WaitingForPhoneNumber || kind == AuthorizationKind::WaitingForQrConfirmation)
            && signed_in_before.exchange(false)) {
            session_ended.store(true);
        }
    }
};

void Diagnostic::set(std::optional<std::string> value)
{
    std::lock_guard lock(mutex);
    text = std::move(value);
}

std::optional<std::string> Diagnostic::get() const
{
    std::lock_guard lock(mutex);
    return text;
}

support::channels::OneShotReceiver<Reply> PendingRequests::insert(std::uint64_t number)
{
    auto [sender, receiver] = support::channels::oneshot<Reply>();
    std::lock_guard lock(m_mutex);
    m_slots.insert_or_assign(number, std::move(sender));
    return std::move(receiver);
}

std::optional<support::channels::OneShotSender<Reply>> PendingRequests::take(std::uint64_t number)
{
    std::lock_guard lock(m_mutex);
    auto found = m_slots.find(number);
    if (found == m_slots.end())
        return std::nullopt;
    auto sender = std::move(found->second);
    m_slots.erase(found);
    return sender;
}

void PendingRequests::fail_all(const SourceError& error)
{
    decltype(m_slots) slots;
    {
        std::lock_guard lock(m_mutex);
        slots.swap(m_slots);
    }
    for (auto& [number, sender] : slots)
        sender.send(std::unexpected(error));
}

// ---------------------------------------------------------------------------------------------
// Pure pieces

std::expected<SourceAuthorizationState, SourceError> parse_authorization_state(const json::Value& value)
{
    const json::Value* state = &value;
    if (type_of(value) == "updateAuthorizationState") {
        state = value.find("authorization_state");
        if (!state)
            return std::unexpected(SourceError::invalid_response("missing authorization_state"));
    }
    auto type = state->is_object() ? type_of(*state) : std::string_view();
    if (type == "authorizationStateWaitTdlibParameters")
        return AuthorizationKind::WaitingForParameters;
    if (type == "authorizationStateWaitPhoneNumber")
        return AuthorizationKind::WaitingForPhoneNumber;
    if (type == "authorizationStateWaitOtherDeviceConfirmation") {
        const auto* link = state->find("link");
        return SourceAuthorizationState::qr_confirmation(link && link->is_string() ? link->as_string() : std::string(), std::nullopt);
    }
    if (type == "authorizationStateWaitCode")
        return AuthorizationKind::WaitingForCode;
    if (type == "authorizationStateWaitPassword")
        return AuthorizationKind::WaitingForPassword;
    if (type == "authorizationStateReady")
        return AuthorizationKind::Ready;
    if (type == "authorizationStateLoggingOut" || type == "authorizationStateClosing")
        return AuthorizationKind::LoggingOut;
    if (type == "authorizationStateClosed")
        return AuthorizationKind::Closed;
    return SourceAuthorizationState::failed("UNKNOWN_AUTHORIZATION_STATE", "unsupported TDLib authorization state: " + std::string(type));
}

std::optional<SourceError> tdlib_error(const json::Value& object)
{
    if (!object.is_object() || type_of(object) != "error")
        return std::nullopt;
    auto code = as_i64(object.find("code")).value_or(-1);
    const auto* message = object.find("message");
    return SourceError::tdlib(code, message && message->is_string() ? message->as_string() : "unknown TDLib error");
}

json::Value tdlib_parameters(const TelegramConfiguration& configuration)
{
    auto directory = support::utf8::to_valid(configuration.session_directory.string());
    auto files = support::utf8::to_valid((configuration.session_directory / "files").string());
    json::Value request = json::Value::object();
    request.add("@type", "setTdlibParameters")
        .add("database_directory", directory)
        .add("files_directory", files)
        .add("database_encryption_key", "")
        .add("use_test_dc", false)
        .add("use_file_database", true)
        .add("use_chat_info_database", true)
        .add("use_message_database", true)
        .add("use_secret_chats", false)
        .add("api_id", configuration.api_id ? json::Value(*configuration.api_id) : json::Value(nullptr))
        .add("api_hash", configuration.api_hash ? json::Value(*configuration.api_hash) : json::Value(nullptr))
        .add("system_language_code", "en")
        // The account's list of sessions shows the device as it is.
        .add("device_model", "Linux desktop")
        .add("system_version", "Linux")
        .add("application_version", "0.1.0")
        .add("enable_storage_optimizer", true)
        .add("ignore_file_names", false);
    return request;
}

std::optional<SourceMessageEvent> parse_update(const json::Value& update, std::string_view account_id, const MonitoredChannels& monitored)
{
    auto type = type_of(update);
    bool edited = type == "updateMessageContent";
    if (!edited && type != "updateNewMessage")
        return std::nullopt;

    const json::Value* message = &update;
    if (!edited) {
        message = update.find("message");
        if (!message || !message->is_object())
            return std::nullopt;
    }
    auto chat_id = as_i64(message->find("chat_id"));
    if (!chat_id)
        return std::nullopt;
    auto channel_id = decimal(*chat_id);
    {
        std::shared_lock lock(monitored.mutex);
        if (!monitored.ids.contains(channel_id))
            return std::nullopt;
    }
    const auto* content = message->find(edited ? "new_content" : "content");
    if (!content || !content->is_object() || type_of(*content) != "messageText")
        return std::nullopt;
    const auto* text = string_at(*content, {"text", "text"});
    if (!text || is_blank(*text))
        return std::nullopt;

    SourceMessageEvent event;
    event.account_id = std::string(account_id);
    event.channel_id = std::move(channel_id);
    event.source = SourceType::Telegram;
    if (edited) {
        auto now = support::utc_now();
        event.event_id = support::new_uuid_text();
        auto message_id = as_i64(update.find("message_id"));
        if (!message_id)
            return std::nullopt;
        event.message_id = decimal(*message_id);
        event.text = *text;
        event.source_created_at = now;
        event.received_at = now;
        event.kind = SourceMessageKind::Edited;
        return event;
    }
    auto message_id = as_i64(message->find("id"));
    if (!message_id)
        return std::nullopt;
    event.message_id = decimal(*message_id);
    event.text = *text;
    // A reply to another chat's message (or to one of a chat TDLib does not know, named 0) carries
    // that chat's message id, which a message of this chat may carry too: it answers nothing here.
    auto reply_chat = as_i64(member_path(*message, {"reply_to", "chat_id"}));
    auto reply_to = as_i64(member_path(*message, {"reply_to", "message_id"}));
    if (reply_to && (!reply_chat || *reply_chat == *chat_id))
        event.reply_to_message_id = decimal(*reply_to);
    event.event_id = support::new_uuid_text();
    event.received_at = support::utc_now();
    // A date missing, or beyond what the clock can hold, is no posting time: arrival stands in.
    std::optional<support::TimePoint> posted;
    if (auto date = as_i64(message->find("date")))
        posted = support::time_from_seconds(*date);
    event.source_created_at = posted.value_or(event.received_at);
    event.kind = SourceMessageKind::New;
    return event;
}

SourceChannel channel_from_chat(const json::Value& chat, std::int64_t chat_id, SourceChannelType type)
{
    SourceChannel channel;
    channel.external_id = decimal(chat_id);
    const auto* title = chat.find("title");
    channel.title = title && title->is_string() ? title->as_string() : "Untitled chat";
    const auto* usernames = member_path(chat, {"usernames", "active_usernames"});
    if (usernames && usernames->is_array() && !usernames->as_array().empty() && usernames->as_array().front().is_string())
        channel.username = usernames->as_array().front().as_string();
    else if (const auto* username = chat.find("username"); username && username->is_string())
        channel.username = username->as_string();
    channel.source_type = SourceType::Telegram;
    channel.channel_type = type;
    return channel;
}

void sort_channels(std::vector<SourceChannel>& channels)
{
    std::vector<std::pair<std::string, SourceChannel>> keyed;
    keyed.reserve(channels.size());
    for (auto& channel : channels)
        keyed.emplace_back(support::utf8::to_lower(channel.title), std::move(channel));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    channels.clear();
    for (auto& [key, channel] : keyed)
        channels.push_back(std::move(channel));
}

std::optional<std::int64_t> older_history_from(const std::vector<json::Value>& page, std::int64_t from,
    std::optional<std::int64_t> newest_stored, support::TimePoint now)
{
    const json::Value* oldest = nullptr;
    for (const auto& message : page) {
        auto id = message_id_of(message);
        if (id && (!oldest || *id < *message_id_of(*oldest)))
            oldest = &message;
    }
    if (!oldest)
        return std::nullopt;
    auto id = *message_id_of(*oldest);
    if ((from != 0 && id >= from) || (newest_stored && id <= *newest_stored))
        return std::nullopt;
    // A date that cannot be read stops nothing: the page limit still does.
    if (auto posted = posted_at(*oldest); posted && *posted < now - catch_up_horizon)
        return std::nullopt;
    return id;
}

std::vector<json::Value> messages_to_catch_up(std::vector<json::Value> recent, std::optional<std::int64_t> newest_stored,
    std::optional<support::TimePoint> followed_since, support::TimePoint now)
{
    // A message's date has whole seconds: one posted in the second the chat was taken up counts.
    if (followed_since)
        followed_since = std::chrono::floor<std::chrono::seconds>(*followed_since);
    return missed_messages(std::move(recent), newest_stored, followed_since, now, message_id_of, posted_at);
}

std::expected<void, SourceError> validate_authorization_input(const SourceAuthorizationInput& input)
{
    using Kind = SourceAuthorizationInput::Kind;
    auto all_of = [](std::string_view text, auto predicate) {
        for (char c : text) {
            if (!predicate(c))
                return false;
        }
        return true;
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto alphanumeric = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    switch (input.kind) {
    case Kind::PhoneNumber: {
        auto number = support::utf8::trim(input.value);
        if (number.size() < 7 || number.size() > 20 || number.front() != '+' || !all_of(number.substr(1), digit))
            return std::unexpected(SourceError::invalid_authorization_input(std::string(phone_number_error)));
        return {};
    }
    case Kind::Code: {
        auto code = support::utf8::trim(input.value);
        if (code.size() < 3 || code.size() > 12 || !all_of(code, alphanumeric))
            return std::unexpected(SourceError::invalid_authorization_input("authorization code format is invalid"));
        return {};
    }
    case Kind::Password: {
        auto length = character_count(input.value);
        if (length < 1 || length > 256)
            return std::unexpected(SourceError::invalid_authorization_input("password must contain between 1 and 256 characters"));
        return {};
    }
    case Kind::QrCode:
        return {};
    case Kind::Token:
        return std::unexpected(SourceError::unsupported_authorization_input("Telegram", "TOKEN"));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The receive thread

// The catch-up of one TDLib instance; the control holds back the live messages of each chat whose
// catch-up is still to come.
struct ChatCatchUp {
    std::shared_ptr<CatchUpControl> control = std::make_shared<CatchUpControl>();
    // The members below are guarded by control->mutex.
    // Set from a loss of the connection or of the account until the next catch-up is asked for:
    // meanwhile every chat's live messages wait, since what TDLib hands over then may lie past a
    // gap that only that catch-up fetches. Set from the start too: before the account is ready
    // nothing is known of what the last run missed, and a message stored then would become the
    // newest stored one, where the catch-up begins, leaving the gap below it unfetched.
    bool waiting = true;
    // How often the account was signed out; a catch-up that began before cannot finish.
    std::uint64_t sign_outs = 0;

    void hold_all()
    {
        std::lock_guard lock(control->mutex);
        waiting = true;
    }

    void note_sign_out()
    {
        std::lock_guard lock(control->mutex);
        waiting = true;
        ++sign_outs;
    }

    void stop_waiting()
    {
        std::lock_guard lock(control->mutex);
        waiting = false;
    }

    std::uint64_t sign_out_count()
    {
        std::lock_guard lock(control->mutex);
        return sign_outs;
    }
};

// One chat's catch-up between its turns: what it began with and how far its history was fetched.
struct ChatPaging {
    ChatPaging(std::string id, std::uint64_t sign_outs_then, support::TimePoint waiting_since)
        : channel(std::move(id))
        , sign_outs(sign_outs_then)
        , retry(waiting_since, log_target, "a Telegram chat", {{"source", "telegram"}, {"chat", parse_id(channel).value_or(0)}})
    {
    }

    std::string channel;
    // How often the account was signed out when the catch-up was asked for.
    std::uint64_t sign_outs;
    // Where the catch-up begins, once read at the first turn, and the id it names as a number
    // (none: back to the horizon).
    std::optional<CatchUpOrigin> origin;
    std::optional<std::optional<std::int64_t>> newest;
    // How the history fetch ended: all of it, cut short by a later page, or refused.
    enum class Fetch { Whole, CutShort, Refused };
    std::optional<Fetch> fetch;
    std::vector<json::Value> history;
    std::int64_t from = 0;
    unsigned page = 1;
    unsigned page_limit = max_catch_up_pages;
    // A later page was refused: what lay behind it stays unfetched, and the catch-up did not finish.
    bool cut_short = false;
    // Whether a page was slow to come, which is told once.
    bool slow = false;
    PageRetry retry;
};

// Where the connection to Telegram stands, as far as a catch-up cares.
enum class Connection { Unknown, Ready, Lost };

struct ReceiveLoopContext {
    std::string account_id;
    support::channels::StopSignal stop;
    std::shared_ptr<TdJson> library;
    std::shared_ptr<TelegramClient::Shared> shared;
    AuthorizationSender authorization;
    std::shared_ptr<EventPublisher> events;
    // Where a closed instance is replaced and catch-ups run, never on this thread.
    asio::any_io_executor executor;
    std::weak_ptr<TelegramClient> client;
    std::shared_ptr<ChatCatchUp> catch_up = std::make_shared<ChatCatchUp>();
    // Read and written by the receive thread alone.
    bool account_ready = false;
    Connection connection = Connection::Unknown;
};

struct ReceiveLoop {
    static void run(ReceiveLoopContext& context);
    static void handle(ReceiveLoopContext& context, json::Value object);
    static void replace_closed_client(const ReceiveLoopContext& context);
    // TDLib skips updates a channel missed beyond about a hundred, and does not hand over again
    // what it handed over before a restart: once the account is ready, and again once the
    // connection is back after a loss, each followed chat's history is fetched. Live messages that
    // waited for it from then on wait for their chat's turn.
    static void request_catch_up(const ReceiveLoopContext& context);
    static void start_catch_up(const ReceiveLoopContext& context);
    static void note_connection(ReceiveLoopContext& context, const json::Value& update);
    // A live message waits while its chat's catch-up is still to come, and goes after what its chat
    // held back.
    static void hand_over_live(ReceiveLoopContext& context, SourceMessageEvent event);
    // Hands over what the chats whose catch-up is done held back.
    static void release_held(ReceiveLoopContext& context);
    static void publish_live(ReceiveLoopContext& context, std::vector<SourceMessageEvent> events);
};

void ReceiveLoop::run(ReceiveLoopContext& context)
{
    while (!context.stop.triggered()) {
        auto received = context.library->receive(receive_poll_seconds);
        if (!received) {
            context.shared->diagnostic.set(received.error().text());
            return;
        }
        release_held(context);
        if (!*received)
            continue;
        auto parsed = json::parse(**received);
        if (!parsed) {
            context.shared->diagnostic.set("invalid TDLib JSON: " + parsed.error().text());
            continue;
        }
        handle(context, std::move(*parsed));
    }
}

void ReceiveLoop::handle(ReceiveLoopContext& context, json::Value object)
{
    if (!object.is_object())
        return;
    // A reply finds its request by number, which no other request shares: the reply to a log-out
    // may come after the instance reported itself closed and was already replaced.
    if (const auto* extra = object.find("@extra"); extra && extra->kind() == json::Kind::U64) {
        // A kept session is ready as soon as TDLib answers where sign-in stands.
        if (type_of(object) == "authorizationStateReady" && !std::exchange(context.account_ready, true))
            request_catch_up(context);
        if (auto slot = context.shared->pending.take(extra->as_u64())) {
            if (auto error = tdlib_error(object))
                slot->send(std::unexpected(std::move(*error)));
            else
                slot->send(std::move(object));
        }
        return;
    }
    // Updates of an earlier instance (one being closed, or closed by TDLib) are not this source's.
    auto current = context.shared->client_id.load();
    if (auto from = as_i64(object.find("@client_id")); from && *from != current)
        return;
    if (type_of(object) == "updateAuthorizationState") {
        auto state = parse_authorization_state(object);
        if (!state)
            return;
        bool closed = state->kind == AuthorizationKind::Closed;
        bool ready = state->kind == AuthorizationKind::Ready;
        if (ready && !context.account_ready) {
            request_catch_up(context);
        } else if (!ready && context.account_ready) {
            context.catch_up->note_sign_out();
            bool meant = context.shared->logout_asked.exchange(false) || context.shared->closing.load();
            context.shared->session_ended.store(!meant);
        }
        context.shared->note_state(state->kind);
        context.account_ready = ready;
        context.authorization.send(std::move(*state));
        if (closed && !context.shared->closing.load())
            replace_closed_client(context);
        return;
    }
    if (type_of(object) == "updateConnectionState") {
        note_connection(context, object);
        return;
    }
    if (auto event = parse_update(object, context.account_id, context.shared->monitored))
        hand_over_live(context, std::move(*event));
}

void ReceiveLoop::note_connection(ReceiveLoopContext& context, const json::Value& update)
{
    const auto* state = string_at(update, {"state", "@type"});
    if (!state)
        return;
    if (*state == "connectionStateReady") {
        if (std::exchange(context.connection, Connection::Ready) == Connection::Lost && context.account_ready)
            request_catch_up(context);
    } else if (context.connection == Connection::Ready) {
        // Waiting for the network, connecting, or connecting to a proxy: the connection was lost.
        // Updating while connected: TDLib fetches what it was not sent meanwhile, and skips as much
        // of a channel that missed many; a gap all the same.
        context.connection = Connection::Lost;
        context.catch_up->hold_all();
    }
}

void ReceiveLoop::request_catch_up(const ReceiveLoopContext& context)
{
    start_catch_up(context);
    context.catch_up->stop_waiting();
}

void ReceiveLoop::start_catch_up(const ReceiveLoopContext& context)
{
    auto client = context.client.lock();
    if (!client || !context.executor || !context.shared->stored_messages())
        return;
    auto hold = context.catch_up;
    auto control = hold->control;
    {
        // Marked on this thread, before any later update is handled, so none of them overtakes it.
        std::shared_lock monitored(context.shared->monitored.mutex);
        if (!control->request(context.shared->monitored.ids))
            return;
    }
    // The task holds the client for as long as it runs.
    auto start = [client, stop = context.stop, hold](const std::string& channel, std::uint64_t) -> ChannelCatchUp {
        auto chat = std::make_shared<ChatPaging>(channel, hold->sign_out_count(), hold->control->waiting_since_of(channel));
        return [client, stop, hold, chat] { return client->catch_up(stop, hold, *chat); };
    };
    runtime::spawn_logged(context.executor, run_catch_ups(control, context.stop, std::move(start)), log_target,
        "the Telegram catch-up failed");
}

void ReceiveLoop::hand_over_live(ReceiveLoopContext& context, SourceMessageEvent event)
{
    auto& hold = *context.catch_up;
    {
        std::lock_guard lock(hold.control->mutex);
        if (hold.waiting) {
            hold.control->held[event.channel_id].push_back(std::move(event));
            return;
        }
    }
    publish_live(context, hold.control->hold_or_release(std::move(event)));
}

void ReceiveLoop::release_held(ReceiveLoopContext& context)
{
    auto& hold = *context.catch_up;
    std::vector<SourceMessageEvent> due;
    {
        std::lock_guard lock(hold.control->mutex);
        for (auto it = hold.control->held.begin(); it != hold.control->held.end();) {
            if (hold.waiting || hold.control->pending.contains(it->first)) {
                ++it;
                continue;
            }
            std::ranges::move(it->second, std::back_inserter(due));
            it = hold.control->held.erase(it);
        }
    }
    publish_live(context, std::move(due));
}

void ReceiveLoop::publish_live(ReceiveLoopContext& context, std::vector<SourceMessageEvent> events)
{
    for (auto& event : events) {
        if (event.kind == SourceMessageKind::New && context.catch_up->control->was_handed(event.channel_id, event.message_id)) {
            log::debug(log_target, "a Telegram message the catch-up already handed over arrived again",
                {{"source", "telegram"}, {"chat", event.channel_id}, {"message", event.message_id}});
            continue;
        }
        // While the consumer is a whole channel behind, this thread waits and TDLib keeps the rest.
        context.events->publish_blocking(std::move(event), context.stop);
    }
}

void ReceiveLoop::replace_closed_client(const ReceiveLoopContext& context)
{
    auto client = context.client.lock();
    if (!client || !context.executor)
        return;
    // The task holds the client for as long as it runs.
    auto replacing = [](std::shared_ptr<TelegramClient> owner) -> asio::awaitable<void> {
        auto task = owner->replace_closed_client();
        co_await std::move(task);
    };
    runtime::spawn_logged(context.executor, replacing(std::move(client)), log_target, "replacing the closed TDLib instance failed");
}

// ---------------------------------------------------------------------------------------------
// The client

std::shared_ptr<TelegramClient> TelegramClient::create(TelegramConfiguration configuration)
{
    // The client's own tasks (a catch-up, the replacement of a closed instance) hold it as well,
    // and a task of a runtime that has stopped never lets go. So the client stops receiving once
    // those who were handed it let go, whoever else still holds it.
    struct Owners {
        std::shared_ptr<TelegramClient> client;
        ~Owners() { client->stop_receiving(); }
    };
    auto owners = std::make_shared<Owners>(std::shared_ptr<TelegramClient>(new TelegramClient(std::move(configuration))));
    auto* client = owners->client.get();
    return std::shared_ptr<TelegramClient>(std::move(owners), client);
}

TelegramClient::TelegramClient(TelegramConfiguration configuration)
    : m_configuration(std::move(configuration))
    , m_account_id(make_account_id(SourceType::Telegram, m_configuration.account_id))
    , m_authorization(support::channels::watch<SourceAuthorizationState>(AuthorizationKind::Uninitialized).first)
    , m_events(std::make_shared<EventPublisher>(SourceType::Telegram, m_configuration.event_capacity))
    , m_shared(std::make_shared<Shared>())
{
}

TelegramClient::~TelegramClient() { stop_receiving(); }

void TelegramClient::stop_receiving()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancel.trigger();
        if (m_receive_thread && m_receive_thread->thread.joinable()) {
            if (m_receive_thread->thread.get_id() == std::this_thread::get_id())
                m_receive_thread->thread.detach();
            else
                m_receive_thread->thread.join();
        }
    }
    // No reply comes any more: a task still waiting for one ends now, not at its time-out, and a
    // later request fails at once.
    m_initialized.store(false);
    m_shared->pending.fail_all(SourceError::closed());
    // The consumer reads what was handed to it, then ends.
    m_events->close();
}

std::string TelegramClient::session_directory() const
{
    return support::utf8::to_valid(m_configuration.session_directory.string());
}

std::optional<int> TelegramClient::client_id() const
{
    auto id = m_shared->client_id.load();
    if (id == no_client)
        return std::nullopt;
    return static_cast<int>(id);
}

SourceRuntimeStatus TelegramClient::runtime_status() const
{
    SourceRuntimeStatus status;
    status.source_type = SourceType::Telegram;
    status.enabled = m_configuration.enabled;
    status.initialized = m_initialized.load();
    {
        std::lock_guard lock(m_mutex);
        status.transport_ready = m_library != nullptr;
        status.receive_loop_running = m_receive_thread.has_value();
    }
    status.diagnostic = m_shared->diagnostic.get();
    status.session_ended = m_shared->session_ended.load();
    return status;
}

void TelegramClient::set_diagnostic(std::optional<std::string> diagnostic)
{
    m_shared->diagnostic.set(std::move(diagnostic));
    m_initialized.store(false);
}

asio::awaitable<SourceAuthorizationState> TelegramClient::authorization_state()
{
    co_return m_authorization.borrow();
}

std::expected<void, SourceError> TelegramClient::require_authorization_state(AuthorizationKind required) const
{
    auto current = m_authorization.borrow();
    if (current.kind != required)
        return std::unexpected(SourceError::invalid_authorization_state(current.diagnostic_name()));
    return {};
}

asio::awaitable<Reply> TelegramClient::request(json::Value request)
{
    using namespace asio::experimental::awaitable_operators;
    if (!m_initialized.load())
        co_return std::unexpected(SourceError::closed());
    if (!request.is_object())
        co_return std::unexpected(SourceError::invalid_response("a request must be a JSON object"));

    auto number = m_next_request_number.fetch_add(1);
    set_member(request, "@extra", json::Value(number));
    auto reply = m_shared->pending.insert(number);

    std::shared_ptr<TdJson> library;
    {
        std::lock_guard lock(m_mutex);
        library = m_library;
    }
    auto client = client_id();
    if (!library || !client) {
        (void)m_shared->pending.take(number);
        co_return std::unexpected(SourceError::closed());
    }
    if (auto sent = library->send(*client, json::to_string(request)); !sent) {
        (void)m_shared->pending.take(number);
        co_return std::unexpected(sent.error());
    }

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::seconds(m_configuration.request_timeout_seconds));
    auto reply_wait = reply.recv();
    auto timer_wait = timer.async_wait(asio::use_awaitable);
    auto race = std::move(reply_wait) || std::move(timer_wait);
    auto first = co_await std::move(race);
    if (first.index() == 1) {
        (void)m_shared->pending.take(number);
        // A reply that came in the same moment still counts.
        auto late = reply.try_recv();
        if (late.status == support::channels::OneShotStatus::Value)
            co_return std::move(*late.value);
        co_return std::unexpected(SourceError::timeout());
    }
    auto result = std::get<0>(std::move(first));
    if (result.status == support::channels::OneShotStatus::Value)
        co_return std::move(*result.value);
    co_return std::unexpected(SourceError::closed());
}

asio::awaitable<std::expected<void, SourceError>> TelegramClient::start()
{
    // 1-2. Only one start does the work; a disabled source does none.
    if (m_initialized.exchange(true))
        co_return std::expected<void, SourceError> {};
    if (!m_configuration.enabled) {
        m_initialized.store(false);
        co_return std::unexpected(SourceError::not_configured("TELEGRAM_ENABLED is false"));
    }

    // 3. The session folder.
    if (auto created = create_private_directories(m_configuration.session_directory); !created)
        co_return std::unexpected(created.error());

    // 4. The library, loaded once per process.
    std::shared_ptr<TdJson> library;
    {
        std::lock_guard lock(m_mutex);
        library = m_library;
    }
    if (!library) {
        auto loaded = load_library(m_configuration.library_path);
        if (!loaded)
            co_return std::unexpected(loaded.error());
        library = std::move(*loaded);
    }

    // 5-7. A new TDLib instance, and a new stop signal for its thread.
    int client = library->create_client_id();
    support::channels::StopSignal stop;
    std::optional<ReceiveThread> previous;
    {
        std::lock_guard lock(m_mutex);
        m_library = library;
        // A thread left from a failed start stops; the new one takes over.
        m_cancel.trigger();
        m_cancel = stop;
        previous = std::move(m_receive_thread);
        m_receive_thread.reset();
    }
    m_shared->client_id.store(client);
    m_shared->closing.store(false);
    if (previous && previous->thread.joinable())
        previous->thread.detach();

    // 8-9. The receive thread.
    auto executor = co_await asio::this_coro::executor;
    ReceiveLoopContext context {m_account_id, stop, library, m_shared, m_authorization, m_events, executor, weak_from_this()};
    auto failed = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([context = std::move(context), failed]() mutable {
            pthread_setname_np(pthread_self(), "tdlib-receive");
            try {
                ReceiveLoop::run(context);
            } catch (...) {
                failed->store(true);
            }
        });
        std::lock_guard lock(m_mutex);
        m_receive_thread = ReceiveThread {std::move(thread), failed};
    } catch (const std::system_error& e) {
        co_return std::unexpected(SourceError::internal(e.what()));
    }

    // 10-11. Where sign-in stands; parameters when TDLib asks for them.
    auto brought_up = co_await bring_up_client();
    if (!brought_up)
        co_return brought_up;

    // 12.
    m_shared->diagnostic.set(std::nullopt);
    co_return std::expected<void, SourceError> {};
}

asio::awaitable<std::expected<void, SourceError>> TelegramClient::bring_up_client()
{
    json::Value ask = json::Value::object();
    ask.add("@type", "getAuthorizationState");
    auto reply = co_await request(std::move(ask));
    if (!reply)
        co_return std::unexpected(reply.error());
    auto state = parse_authorization_state(*reply);
    if (!state)
        co_return std::unexpected(state.error());
    bool needs_parameters = state->kind == AuthorizationKind::WaitingForParameters;
    m_shared->note_state(state->kind);
    m_authorization.send(std::move(*state));
    if (needs_parameters) {
        auto parameters = co_await request(tdlib_parameters(m_configuration));
        if (!parameters)
            co_return std::unexpected(parameters.error());
    }
    co_return std::expected<void, SourceError> {};
}

asio::awaitable<void> TelegramClient::replace_closed_client()
{
    std::shared_ptr<TdJson> library;
    {
        std::lock_guard lock(m_mutex);
        library = m_library;
    }
    if (!library || m_shared->closing.load() || !m_initialized.load())
        co_return;
    m_shared->client_id.store(library->create_client_id());
    auto brought_up = co_await bring_up_client();
    if (!brought_up)
        m_shared->diagnostic.set(brought_up.error().text());
}

asio::awaitable<std::expected<void, SourceError>> TelegramClient::submit_authorization(SourceAuthorizationInput input)
{
    using Kind = SourceAuthorizationInput::Kind;
    if (input.kind == Kind::Token)
        co_return std::unexpected(SourceError::unsupported_authorization_input("Telegram", "TOKEN"));

    auto required = input.kind == Kind::Code ? AuthorizationKind::WaitingForCode
        : input.kind == Kind::Password       ? AuthorizationKind::WaitingForPassword
                                             : AuthorizationKind::WaitingForPhoneNumber;
    if (auto allowed = require_authorization_state(required); !allowed)
        co_return std::unexpected(allowed.error());
    if (auto valid = validate_authorization_input(input); !valid)
        co_return std::unexpected(valid.error());

    json::Value request_object = json::Value::object();
    switch (input.kind) {
    case Kind::PhoneNumber: {
        json::Value settings = json::Value::object();
        settings.add("@type", "phoneNumberAuthenticationSettings")
            .add("allow_flash_call", false)
            .add("allow_missed_call", false)
            .add("is_current_phone_number", false)
            .add("allow_sms_retriever_api", false);
        request_object.add("@type", "setAuthenticationPhoneNumber")
            .add("phone_number", support::utf8::trim(input.value))
            .add("settings", std::move(settings));
        break;
    }
    case Kind::QrCode:
        request_object.add("@type", "requestQrCodeAuthentication").add("other_user_ids", json::Value::array());
        break;
    case Kind::Code:
        request_object.add("@type", "checkAuthenticationCode").add("code", support::utf8::trim(input.value));
        break;
    case Kind::Password:
        request_object.add("@type", "checkAuthenticationPassword").add("password", input.value);
        break;
    case Kind::Token:
        break;
    }
    auto reply = co_await request(std::move(request_object));
    if (!reply)
        co_return std::unexpected(reply.error());
    co_return std::expected<void, SourceError> {};
}

asio::awaitable<std::expected<void, SourceError>> TelegramClient::logout()
{
    if (auto allowed = require_authorization_state(AuthorizationKind::Ready); !allowed)
        co_return std::unexpected(allowed.error());
    json::Value request_object = json::Value::object();
    request_object.add("@type", "logOut");
    m_shared->logout_asked.store(true);
    auto reply = co_await request(std::move(request_object));
    if (!reply) {
        m_shared->logout_asked.store(false);
        co_return std::unexpected(reply.error());
    }
    co_return std::expected<void, SourceError> {};
}

asio::awaitable<std::expected<std::vector<SourceChannel>, SourceError>> TelegramClient::list_channels()
{
    if (auto allowed = require_authorization_state(AuthorizationKind::Ready); !allowed)
        co_return std::unexpected(allowed.error());

    json::Value chat_list = json::Value::object();
    chat_list.add("@type", "chatListMain");
    json::Value get_chats = json::Value::object();
    get_chats.add("@type", "getChats").add("chat_list", std::move(chat_list)).add("limit", 200);
    auto chats = co_await request(std::move(get_chats));
    if (!chats)
        co_return std::unexpected(chats.error());
    const auto* ids = chats->find("chat_ids");
    if (!ids || !ids->is_array())
        co_return std::unexpected(SourceError::invalid_response("getChats omitted chat_ids"));

    std::vector<SourceChannel> channels;
    for (const auto& element : ids->as_array()) {
        auto chat_id = as_i64(&element);
        if (!chat_id)
            continue;
        json::Value get_chat = json::Value::object();
        get_chat.add("@type", "getChat").add("chat_id", *chat_id);
        auto chat = co_await request(std::move(get_chat));
        if (!chat)
            co_return std::unexpected(chat.error());
        const auto* chat_type = string_at(*chat, {"type", "@type"});
        SourceChannelType type;
        if (chat_type && *chat_type == "chatTypeBasicGroup") {
            type = SourceChannelType::Group;
        } else if (chat_type && *chat_type == "chatTypeSupergroup") {
            type = SourceChannelType::Supergroup;
            if (auto supergroup_id = as_i64(member_path(*chat, {"type", "supergroup_id"}))) {
                json::Value get_supergroup = json::Value::object();
                get_supergroup.add("@type", "getSupergroup").add("supergroup_id", *supergroup_id);
                auto supergroup = co_await request(std::move(get_supergroup));
                if (!supergroup)
                    co_return std::unexpected(supergroup.error());
                const auto* is_channel = supergroup->find("is_channel");
                if (is_channel && is_channel->is_bool() && is_channel->as_bool())
                    type = SourceChannelType::Channel;
            }
        } else {
            continue;
        }
        channels.push_back(channel_from_chat(*chat, *chat_id, type));
    }
    sort_channels(channels);
    co_return channels;
}

asio::awaitable<std::expected<void, SourceError>> TelegramClient::set_monitored_channels(std::vector<std::string> ids)
{
    auto accepted = validate_channel_ids(SourceType::Telegram, ids);
    if (!accepted)
        co_return std::unexpected(accepted.error());
    {
        std::unique_lock lock(m_shared->monitored.mutex);
        m_shared->monitored.ids = std::move(*accepted);
    }
    co_return std::expected<void, SourceError> {};
}

void TelegramClient::note_signed_in_last_run() { m_shared->signed_in_before.store(true); }

void TelegramClient::attach_stored_messages(std::shared_ptr<StoredMessages> stored)
{
    std::lock_guard lock(m_shared->stored_mutex);
    m_shared->stored = std::move(stored);
}

namespace {

// Whether a history request that failed so is worth making again: TDLib's server failing or
// limiting the rate, an answer without its messages. A refusal (no such chat, no access) or the
// instance closing stays one.
bool passing_failure(const SourceError& error)
{
    if (error.kind() == SourceError::Kind::InvalidResponse)
        return true;
    return error.kind() == SourceError::Kind::Tdlib && (error.code() == 429 || error.code() >= 500);
}

// The wait TDLib names in a rate-limit refusal ("Too Many Requests: retry after 7").
std::optional<std::chrono::milliseconds> retry_after(const SourceError& error)
{
    constexpr std::string_view marker = "retry after ";
    const auto& text = error.detail();
    auto at = error.kind() == SourceError::Kind::Tdlib && error.code() == 429 ? text.find(marker) : std::string::npos;
    if (at == std::string::npos)
        return std::nullopt;
    std::uint32_t value = 0;
    const char* start = text.data() + at + marker.size();
    auto [end, failed] = std::from_chars(start, text.data() + text.size(), value);
    if (failed != std::errc() || end == start)
        return std::nullopt;
    return std::chrono::seconds(value);
}

}

// A chat's history, newest first, a page at a time back to what is stored or to the catch-up
// horizon; TDLib may answer a page with fewer messages than asked. At most max_catch_up_pages
// pages beyond those the chat's held live messages fill and those stored above the gap it begins
// at (counted into chat's limit): they are its newest history, and a burst of them must not push
// out what the chat missed, which would be lost and overtaken by them.
// A page that gets no answer in time is asked for again at the chat's next turn, the other chats
// having theirs meanwhile: the answer may wait unread behind live updates while the consumer is
// behind, or TDLib for the network, and the chat's live messages must not go before what it
// missed. One that fails for a passing reason is to be asked for again after a back-off (or the
// wait TDLib names). Either way this says when, and the next call asks it, until all it could
// bring is too old to trade. The Closed error when the source stops: nothing is handed over, so
// the next catch-up fetches it all. Another error on the first page is the error; on a later one
// the paging ends with what came so far, which is better handed over than lost, and chat says it
// was cut short.
asio::awaitable<std::expected<AskAgainAt, SourceError>> TelegramClient::fetch_missed_history(
    ChatPaging& chat, const std::function<std::size_t()>& held_now, const support::channels::StopSignal& stop)
{
    auto id = parse_id(chat.channel).value_or(0);
    auto newest_stored = *chat.newest;
    for (;; ++chat.page) {
        if (stop.triggered())
            co_return std::unexpected(SourceError::closed());
        json::Value ask = json::Value::object();
        ask.add("@type", "getChatHistory").add("chat_id", id).add("from_message_id", chat.from).add("offset", 0).add("limit", 100)
            .add("only_local", false);
        auto reply = co_await request(ask);
        if (!reply && reply.error().kind() == SourceError::Kind::Timeout && !stop.triggered()) {
            if (!std::exchange(chat.slow, true))
                log::warn(log_target, "a Telegram chat's history is slow to come; the chat's catch-up waits for it",
                    {{"source", "telegram"}, {"chat", id}, {"page", chat.page}});
            auto reached = oldest_posted(chat.history, message_id_of, posted_at);
            if (auto again = chat.retry.again_at_once(reply.error(), chat.page, reached))
                co_return again;
            break;
        }
        const auto* messages = reply ? reply->find("messages") : nullptr;
        if (!messages || !messages->is_array()) {
            auto error = reply ? SourceError::invalid_response("getChatHistory omitted messages") : reply.error();
            if (passing_failure(error)) {
                auto reached = oldest_posted(chat.history, message_id_of, posted_at);
                if (auto again = chat.retry.next_try(error, chat.page, reached, retry_after(error)))
                    co_return again;
                break;
            }
            if (chat.page == 1)
                co_return std::unexpected(std::move(error));
            log::warn(log_target, "could not fetch all the messages a Telegram chat received meanwhile",
                {{"source", "telegram"}, {"chat", id}, {"pages", chat.page - 1}, {"error", error.text()}});
            chat.cut_short = true;
            break;
        }
        auto fetched = messages->as_array();
        auto next = older_history_from(fetched, chat.from, newest_stored, support::utc_now());
        std::ranges::move(fetched, std::back_inserter(chat.history));
        if (!next)
            break;
        // Counted once the first page is in, so the count holds every live message it reached.
        if (chat.page == 1)
            chat.page_limit += pages_to_pass(held_now(), 100);
        if (chat.page >= chat.page_limit) {
            log::warn(log_target, "a Telegram chat's catch-up stopped at its page limit; older messages stay unfetched",
                {{"source", "telegram"}, {"chat", id}, {"pages", chat.page}});
            break;
        }
        chat.from = *next;
    }
    co_return AskAgainAt {};
}

namespace {

// The stored messages of a chat's history that TDLib dates an edit of, as the updateMessageContent
// that would have announced it.
std::vector<FetchedEdit> fetched_edits(const std::vector<json::Value>& history, const CatchUpOrigin& origin,
    std::string_view account_id, const MonitoredChannels& monitored)
{
    std::vector<FetchedEdit> edits;
    for (const auto& message : history) {
        auto id = message_id_of(message);
        if (!id || !origin.recent_texts.contains(decimal(*id)))
            continue;
        auto edit_date = as_i64(message.find("edit_date"));
        auto edited_at = edit_date && *edit_date > 0 ? support::time_from_seconds(*edit_date) : std::nullopt;
        const auto* chat = message.find("chat_id");
        const auto* content = message.find("content");
        if (!edited_at || !chat || !content)
            continue;
        json::Value update = json::Value::object();
        update.add("@type", "updateMessageContent").add("chat_id", *chat).add("message_id", *id).add("new_content", *content);
        if (auto event = parse_update(update, account_id, monitored))
            edits.push_back({std::move(*event), *edited_at});
    }
    return edits;
}

}

asio::awaitable<AskAgainAt> TelegramClient::catch_up(support::channels::StopSignal stop, std::shared_ptr<ChatCatchUp> hold, ChatPaging& chat)
{
    auto control = hold->control;
    auto stored = m_shared->stored_messages();
    const auto& channel = chat.channel;
    // Once the account is signed out, what a chat's history brought is cut short (TDLib refuses
    // the pages after), and its newest part handed over would leave the rest behind for good. So
    // nothing more is handed over: the chats' live messages wait, and the next sign-in's catch-up
    // fetches it all from the newest stored message.
    auto signed_out = [&] { return hold->sign_out_count() != chat.sign_outs; };
    if (!stored || stop.triggered() || !parse_id(channel) || signed_out())
        co_return std::nullopt;
    if (!chat.origin) {
        auto origin = co_await read_catch_up_origin(*stored, m_account_id, channel);
        // Without it the chat's catch-up could not begin: it is read again, the chat's live
        // messages held meanwhile, or what the chat missed would never be fetched.
        if (!origin)
            co_return chat.retry.read_again(origin.error());
        std::optional<std::int64_t> newest_id;
        if (origin->after) {
            newest_id = parse_id(*origin->after);
            if (!newest_id) {
                log::warn(log_target, "the newest stored Telegram message has no numeric id; only the freshness horizon is caught up",
                    {{"source", "telegram"}, {"chat", channel}, {"message", *origin->after}});
            }
        }
        chat.newest = newest_id;
        chat.origin = std::move(*origin);
        chat.page_limit += pages_to_pass(chat.origin->stored.size(), 100);
    }
    using Fetch = ChatPaging::Fetch;
    if (!chat.fetch) {
        auto recent = co_await fetch_missed_history(chat, [&] { return control->held_count(channel); }, stop);
        if (!recent && stop.triggered())
            co_return std::nullopt;
        if (signed_out()) {
            log::info(log_target, "the Telegram account was signed out during a chat's catch-up; the next sign-in catches it up",
                {{"source", "telegram"}, {"chat", channel}});
            co_return std::nullopt;
        }
        if (!recent)
            log::warn(log_target, "could not fetch the messages a Telegram chat received meanwhile",
                {{"source", "telegram"}, {"chat", channel}, {"error", recent.error().text()}});
        else if (*recent)
            co_return *recent;
        chat.fetch = !recent ? Fetch::Refused : chat.cut_short ? Fetch::CutShort : Fetch::Whole;
    }
    if (*chat.fetch != Fetch::Whole) {
        if (auto again = co_await mark_unfinished_catch_up(*stored, m_account_id, channel, *chat.origin, chat.retry))
            co_return again;
        if (*chat.fetch == Fetch::Refused)
            co_return std::nullopt;
    }
    auto edits = fetched_edits(chat.history, *chat.origin, m_account_id, m_shared->monitored);
    std::vector<SourceMessageEvent> missed;
    bool handed_before = false;
    for (auto& message : messages_to_catch_up(std::move(chat.history), *chat.newest, chat.origin->followed_since, support::utc_now())) {
        // Handed over exactly as TDLib announces a new message.
        json::Value update = json::Value::object();
        update.add("@type", "updateNewMessage").add("message", std::move(message));
        auto event = parse_update(update, m_account_id, m_shared->monitored);
        // A catch-up that begins below a gap one that did not finish left meets the live messages
        // stored since, and a second catch-up of the same run may meet a message the first already
        // handed over, which may not be stored yet.
        if (!event || chat.origin->stored.contains(event->message_id))
            continue;
        if (control->was_handed(event->channel_id, event->message_id))
            handed_before = true;
        else
            missed.push_back(std::move(*event));
    }
    auto handed = co_await hand_over_caught_up(*m_events, *control, std::move(missed), std::move(edits), *stored, m_account_id, channel,
        *chat.origin, *chat.fetch == Fetch::Whole, handed_before, stop, log_target);
    if (handed && *handed > 0)
        log::info(log_target, "fetched the messages a Telegram chat received meanwhile",
            {{"source", "telegram"}, {"chat", channel}, {"count", *handed}});
    co_return std::nullopt;
}

asio::awaitable<void> TelegramClient::close_tdlib_instance()
{
    using namespace asio::experimental::awaitable_operators;
    std::shared_ptr<TdJson> library;
    bool running = false;
    {
        std::lock_guard lock(m_mutex);
        library = m_library;
        running = m_receive_thread.has_value();
    }
    auto client = client_id();
    if (!library || !running || !client)
        co_return;
    auto watcher = m_authorization.subscribe();
    if (watcher.borrow().kind == AuthorizationKind::Closed)
        co_return;
    json::Value close_request = json::Value::object();
    close_request.add("@type", "close").add("@extra", m_next_request_number.fetch_add(1));
    if (!library->send(*client, json::to_string(close_request)))
        co_return;

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, m_configuration.close_wait);
    for (;;) {
        auto change = watcher.changed();
        auto timeout = deadline.async_wait(asio::use_awaitable);
        auto race = std::move(change) || std::move(timeout);
        auto first = co_await std::move(race);
        if (first.index() == 1 || std::get<0>(first) != support::channels::WatchStatus::Changed)
            co_return;
        if (watcher.borrow().kind == AuthorizationKind::Closed)
            co_return;
    }
}

asio::awaitable<std::expected<void, SourceError>> TelegramClient::close()
{
    m_shared->closing.store(true);
    co_await close_tdlib_instance();

    // 1-2. Stop the thread and take its handle.
    std::optional<ReceiveThread> receive_thread;
    {
        std::lock_guard lock(m_mutex);
        m_cancel.trigger();
        receive_thread = std::move(m_receive_thread);
        m_receive_thread.reset();
    }

    // 3. Join it on a thread of its own, never on a worker of the runtime.
    if (receive_thread) {
        auto [joined, waiting] = support::channels::oneshot<bool>();
        try {
            std::thread([handle = std::move(*receive_thread), joined = std::move(joined)]() mutable {
                handle.thread.join();
                joined.send(handle.failed->load());
            }).detach();
        } catch (const std::system_error& e) {
            co_return std::unexpected(SourceError::internal(e.what()));
        }
        auto result = co_await waiting.recv();
        if (result.status != support::channels::OneShotStatus::Value)
            co_return std::unexpected(SourceError::internal("the receive thread could not be joined"));
        if (*result.value)
            co_return std::unexpected(SourceError::internal("receive thread panicked"));
    }

    // 4-6.
    m_shared->pending.fail_all(SourceError::closed());
    m_initialized.store(false);
    m_authorization.send(AuthorizationKind::Closed);
    co_return std::expected<void, SourceError> {};
}

}
