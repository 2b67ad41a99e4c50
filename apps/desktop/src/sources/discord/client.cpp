#include "sources/discord/client.hpp"

#include "runtime.hpp"
#include "secure_store.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <span>

namespace tessarine::sources::discord {

namespace asio = boost::asio;
namespace json = support::json;

namespace {

constexpr std::string_view rejected_stored_token = "The stored Discord token is no longer valid. Sign in again.";
constexpr std::string_view malformed_token
    = "that does not look like a Discord token. Copy the whole value, which has three parts separated by dots.";
constexpr std::string_view rejected_submitted_token
    = "Discord rejected this token. It may have been reset by signing out elsewhere or by a password change.";

// A token in use that zeroes itself when it goes.
struct TokenCopy {
    std::string text;
    ~TokenCopy() { support::secure_zero(text); }
};

bool rejects_credential(const SourceError& error)
{
    return error.kind() == SourceError::Kind::NotConfigured
        || (error.kind() == SourceError::Kind::Http && (error.status() == 401 || error.status() == 403));
}

// A decimal unsigned 64-bit number, digits only, as a REST path segment needs it.
bool is_decimal_id(std::string_view id)
{
    if (id.empty() || !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    return error == std::errc() && end == id.data() + id.size();
}

// Snowflakes grow with time; as decimals without leading zeros the longer one is the larger.
bool newer_id(std::string_view a, std::string_view b) { return a.size() != b.size() ? a.size() > b.size() : a > b; }

// A decimal id, ordered as the snowflake it stands for.
struct SnowflakeKey {
    std::string_view id;
    bool operator<(const SnowflakeKey& other) const { return newer_id(other.id, id); }
    bool operator==(const SnowflakeKey&) const = default;
};

// A message object's decimal id, else empty.
std::string_view id_of(const json::Value& message)
{
    const json::Value* id = message.is_object() ? message.find("id") : nullptr;
    return id && id->is_string() && is_decimal_id(id->as_string()) ? std::string_view(id->as_string()) : std::string_view();
}

std::optional<SnowflakeKey> snowflake_of(const json::Value& message)
{
    auto id = id_of(message);
    return id.empty() ? std::nullopt : std::optional<SnowflakeKey>(SnowflakeKey { id });
}

std::optional<support::TimePoint> posted_at(const json::Value& message)
{
    const json::Value* timestamp = message.is_object() ? message.find("timestamp") : nullptr;
    return timestamp && timestamp->is_string() ? support::parse_time(timestamp->as_string()) : std::nullopt;
}

std::string_view scheme_of(std::string_view url)
{
    auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

}

struct DiscordState {
    DiscordState(DiscordConfiguration config, std::filesystem::path folder, DiscordClientParts parts)
        : configuration(std::move(config))
        , account_id(std::string(to_lower_text(SourceType::Discord)) + ":" + configuration.account_id)
        , credential_folder(std::move(folder))
        , api(std::move(parts.api))
        , connector(std::move(parts.connector))
        , timing(std::move(parts.timing))
        , authorization(support::channels::watch(SourceAuthorizationState {}).first)
        , events(SourceType::Discord, configuration.event_capacity)
    {
    }

    ~DiscordState()
    {
        if (token)
            support::secure_zero(*token);
    }

    void set_token(std::optional<std::string> value)
    {
        std::unique_lock lock(token_mutex);
        if (token)
            support::secure_zero(*token);
        token = std::move(value);
    }

    std::optional<std::string> copy_token() const
    {
        std::shared_lock lock(token_mutex);
        return token;
    }

    void set_diagnostic(std::optional<std::string> text)
    {
        std::lock_guard lock(diagnostic_mutex);
        diagnostic = std::move(text);
    }

    // A channel's catch-up ended without all the channel received meanwhile, for this reason; or,
    // with none, it fetched all of it.
    void note_catch_up_gap(const std::string& channel, std::optional<std::string> reason)
    {
        std::lock_guard lock(diagnostic_mutex);
        if (reason)
            catch_up_gaps[channel] = std::move(*reason);
        else
            catch_up_gaps.erase(channel);
    }

    std::shared_ptr<StoredMessages> stored_messages() const
    {
        std::lock_guard lock(stored_mutex);
        return stored;
    }

    DiscordConfiguration configuration;
    std::string account_id;
    std::filesystem::path credential_folder;
    std::shared_ptr<DiscordApi> api;
    std::shared_ptr<GatewayConnector> connector;
    GatewayTiming timing;

    mutable std::shared_mutex token_mutex;
    std::optional<std::string> token;
    AuthorizationSender authorization;
    EventPublisher events;
    MonitoredChannelSet monitored;
    mutable std::mutex stored_mutex;
    std::shared_ptr<StoredMessages> stored;
    std::atomic<bool> transport_ready { false };
    std::atomic<bool> receive_loop_running { false };
    std::atomic<bool> initialized { false };
    mutable std::mutex diagnostic_mutex;
    std::optional<std::string> diagnostic;
    // The followed channels whose last catch-up left a gap, with why. The gateway's diagnostic comes
    // and goes with its connections; these stay in the runtime status, so the user learns of the
    // gap, until a later catch-up of the channel fetches all it missed.
    std::map<std::string, std::string, std::less<>> catch_up_gaps;
    // The current gateway task's stop signal. Everything a task reports about itself is done
    // under this lock and only while its signal is current and untriggered.
    std::mutex gateway_mutex;
    support::channels::StopSignal gateway_stop;
};

namespace {

// Whether a history request that failed so is worth making again: Discord busy or failing, the
// network, an answer that could not be read. A refusal (the channel gone, no access, the token
// rejected) stays one.
bool passing_failure(const SourceError& error)
{
    switch (error.kind()) {
    case SourceError::Kind::Timeout:
    case SourceError::Kind::Internal:
    case SourceError::Kind::InvalidResponse:
        return true;
    case SourceError::Kind::Http:
        return error.status() == 429 || error.status() >= 500;
    default:
        return false;
    }
}

// How far a channel's history was fetched; kept while a failed page waits to be asked again.
struct HistoryPaging {
    std::vector<json::Value> history;
    std::optional<std::string> before;
    unsigned page = 1;
    unsigned page_limit = max_catch_up_pages;
    // A later page was refused: what lay behind it stays unfetched, and the catch-up did not finish.
    bool cut_short = false;
    // Why it was cut short.
    std::string refusal;
    PageRetry retry;
};

// One page of a channel's history. A request that ends by an exception failed as one the network
// cut short does: the page is asked for again, and the channel's held live messages are not left
// behind with no catch-up to release them.
asio::awaitable<std::expected<std::vector<json::Value>, SourceError>> history_page(
    const DiscordApi& api, const std::string& token, const std::string& channel, const std::optional<std::string>& before)
{
    try {
        auto fetching = api.recent_messages(token, channel, before);
        co_return co_await std::move(fetching);
    } catch (const std::exception& error) {
        co_return std::unexpected(SourceError::internal(fmt::format("a history request broke off: {}", error.what())));
    }
}

// A channel's history, newest first, a page at a time back to what is stored or to the catch-up
// horizon, into paging: at most max_catch_up_pages pages beyond those the channel's held live
// messages fill (held_now counts them) and those stored above the gap it begins at (counted into
// paging's limit), since they are its newest history and a burst of them must not push out what the
// channel missed. A page that fails for a passing reason
// is to be asked for again, not before the rate-limit wait Discord named, if any: this says
// when, and the next call asks it, until all it could bring is too old to trade. The Closed error
// when the source stops: nothing is handed over, so the next catch-up fetches it all. A refusal on
// the first page is the error; on a later one the paging ends with what came so far, which is
// better handed over than lost, and paging says it was cut short.
asio::awaitable<std::expected<AskAgainAt, SourceError>> fetch_missed_history(const DiscordState& state, const std::string& token,
    const std::string& channel, const std::optional<std::string>& newest_stored, HistoryPaging& paging,
    const std::function<std::size_t()>& held_now, const support::channels::StopSignal& stop)
{
    for (;; ++paging.page) {
        if (stop.triggered())
            co_return std::unexpected(SourceError::closed());
        auto fetched = co_await history_page(*state.api, token, channel, paging.before);
        if (!fetched && passing_failure(fetched.error())) {
            auto reached = oldest_posted(paging.history, snowflake_of, posted_at);
            if (auto again = paging.retry.next_try(fetched.error(), paging.page, reached, fetched.error().retry_after()))
                co_return again;
            break;
        }
        if (!fetched) {
            if (paging.page == 1)
                co_return std::unexpected(std::move(fetched).error());
            log::warn(log_target, "could not fetch all the messages a Discord channel received meanwhile",
                { { "source", "discord" }, { "channel", channel }, { "pages", paging.page - 1 }, { "error", fetched.error().text() } });
            paging.cut_short = true;
            paging.refusal = fetched.error().text();
            break;
        }
        auto next = older_page_before(*fetched, newest_stored, support::utc_now());
        std::ranges::move(*fetched, std::back_inserter(paging.history));
        if (!next)
            break;
        // Each page must reach further back, or the paging would go round.
        if (paging.before && !newer_id(*paging.before, *next)) {
            log::warn(log_target, "Discord answered a page of a channel's history that reaches no further back",
                { { "source", "discord" }, { "channel", channel }, { "before", *paging.before } });
            break;
        }
        // Counted once the first page is in, so the count holds every live message it reached.
        if (paging.page == 1)
            paging.page_limit += pages_to_pass(held_now(), recent_message_limit);
        if (paging.page >= paging.page_limit) {
            log::warn(log_target, "a Discord channel's catch-up stopped at its page limit; older messages stay unfetched",
                { { "source", "discord" }, { "channel", channel }, { "pages", paging.page } });
            break;
        }
        paging.before = std::move(next);
    }
    co_return AskAgainAt {};
}

// The stored messages of a channel's history that Discord marks edited, as the MESSAGE_UPDATE
// events that would have announced their edits.
std::vector<FetchedEdit> fetched_edits(const std::vector<json::Value>& history, const CatchUpOrigin& origin,
    std::string_view account_id, const MonitoredChannelSet& monitored)
{
    std::vector<FetchedEdit> edits;
    for (const auto& message : history) {
        auto id = id_of(message);
        if (id.empty() || !origin.recent_texts.contains(id))
            continue;
        const json::Value* edited = message.find("edited_timestamp");
        auto edited_at = edited && edited->is_string() ? support::parse_time(edited->as_string()) : std::nullopt;
        if (!edited_at)
            continue;
        auto parsed = parse_message("MESSAGE_UPDATE", message, account_id, monitored);
        if (auto* event = std::get_if<SourceMessageEvent>(&parsed))
            edits.push_back({ std::move(*event), *edited_at });
    }
    return edits;
}

// One channel's catch-up: its recent messages that are not stored yet, and the edits of stored ones,
// go to the consumer like live ones, oldest first, and then the live messages it held back.
class ChannelCatchUpTurns {
public:
    ChannelCatchUpTurns(std::shared_ptr<DiscordState> state, support::channels::StopSignal stop, std::shared_ptr<CatchUpControl> control,
        std::string channel, std::uint64_t request)
        : m_state(std::move(state))
        , m_stop(std::move(stop))
        , m_control(std::move(control))
        , m_channel(std::move(channel))
        , m_request(request)
        , m_paging { .retry = PageRetry(m_control->waiting_since_of(m_channel), log_target, "a Discord channel",
                         { { "source", "discord" }, { "channel", m_channel } }) }
    {
    }

    asio::awaitable<AskAgainAt> turn()
    {
        auto again = co_await hand_over_missed_messages();
        // Once stopped, what the channel missed may not all have gone: a held live message stored
        // now would become the newest stored one, and the next catch-up would never fetch what lay
        // behind it. Held back, the next catch-up fetches them too.
        if (again || m_stop.triggered())
            co_return again;
        while (auto event = m_control->next_held(m_channel, m_request)) {
            if (event->kind == SourceMessageKind::New && m_control->was_handed(event->channel_id, event->message_id)) {
                log::debug(log_target, "a Discord message the catch-up already handed over arrived again",
                    { { "source", "discord" }, { "channel", event->channel_id }, { "message", event->message_id } });
                continue;
            }
            if (!co_await hand_over_missed(m_state->events, *m_control, std::move(*event), m_stop))
                break;
        }
        co_return std::nullopt;
    }

private:
    // How the history fetch ended.
    enum class Fetch { Whole, CutShort, Refused };

    asio::awaitable<AskAgainAt> hand_over_missed_messages()
    {
        auto stored = m_state->stored_messages();
        // Only a decimal id may become part of the request path.
        if (!stored || m_stop.triggered() || !is_decimal_id(m_channel))
            co_return std::nullopt;
        if (!m_origin) {
            auto origin = co_await read_catch_up_origin(*stored, m_state->account_id, m_channel);
            // Without it the channel's catch-up could not begin: it is read again, the channel's
            // live messages held meanwhile, or what the channel missed would never be fetched.
            if (!origin) {
                auto again = m_paging.retry.read_again(origin.error());
                if (!again)
                    m_state->note_catch_up_gap(m_channel, gap_text(origin.error()));
                co_return again;
            }
            m_origin = std::move(*origin);
            m_paging.page_limit += pages_to_pass(m_origin->stored.size(), recent_message_limit);
        }
        if (!m_fetch) {
            auto token = m_state->copy_token();
            if (!token) {
                m_fetch = Fetch::Refused;
            } else {
                TokenCopy copy { std::move(*token) };
                auto fetched = co_await fetch_missed_history(*m_state, copy.text, m_channel, m_origin->after, m_paging,
                    [this] { return m_control->held_count(m_channel); }, m_stop);
                if (fetched && *fetched)
                    co_return *fetched;
                if (!fetched) {
                    const auto& error = fetched.error();
                    if (error.kind() == SourceError::Kind::Closed)
                        co_return std::nullopt;
                    if (error.kind() == SourceError::Kind::Http && (error.status() == 403 || error.status() == 404))
                        log::debug(log_target, "skipping a Discord channel whose history this account cannot read",
                            { { "source", "discord" }, { "channel", m_channel } });
                    else
                        log::warn(log_target, "could not fetch the messages a Discord channel received meanwhile",
                            { { "source", "discord" }, { "channel", m_channel }, { "error", error.text() } });
                    m_refusal = error.text();
                }
                m_fetch = !fetched ? Fetch::Refused : m_paging.cut_short ? Fetch::CutShort : Fetch::Whole;
            }
        }
        if (*m_fetch != Fetch::Whole) {
            if (auto again = co_await mark_unfinished_catch_up(*stored, m_state->account_id, m_channel, *m_origin, m_paging.retry))
                co_return again;
        }
        if (!m_gap_noted) {
            m_gap_noted = true;
            m_state->note_catch_up_gap(m_channel, gap_reason());
        }
        if (*m_fetch == Fetch::Refused)
            co_return std::nullopt;
        auto edits = fetched_edits(m_paging.history, *m_origin, m_state->account_id, m_state->monitored);
        std::vector<SourceMessageEvent> missed;
        auto caught_up = messages_to_catch_up(std::move(m_paging.history), m_origin->after, m_origin->followed_since, support::utc_now());
        for (const auto& message : caught_up) {
            auto parsed = parse_message("MESSAGE_CREATE", message, m_state->account_id, m_state->monitored);
            auto* event = std::get_if<SourceMessageEvent>(&parsed);
            if (event && !m_origin->stored.contains(event->message_id))
                missed.push_back(std::move(*event));
        }
        auto handed = co_await hand_over_caught_up(m_state->events, *m_control, std::move(missed), std::move(edits), *stored,
            m_state->account_id, m_channel, *m_origin, *m_fetch == Fetch::Whole, false, m_stop, log_target);
        if (handed && *handed > 0)
            log::info(log_target, "fetched the messages a Discord channel received meanwhile",
                { { "source", "discord" }, { "channel", m_channel }, { "count", *handed } });
        co_return std::nullopt;
    }

    // Why the channel's catch-up leaves a gap, told in the window: it gave up on a page that kept
    // failing, or Discord refused the history. None when it fetched all the channel missed.
    std::optional<std::string> gap_reason() const
    {
        std::optional<std::string> why;
        if (*m_fetch == Fetch::Refused && !m_refusal.empty())
            why = m_refusal;
        else if (*m_fetch == Fetch::CutShort)
            why = m_paging.refusal;
        else
            why = m_paging.retry.gave_up();
        if (!why)
            return std::nullopt;
        return gap_text(*why);
    }

    std::string gap_text(std::string_view why) const
    {
        return fmt::format("The catch-up of Discord channel {} gave up on what the channel received meanwhile: {}.", m_channel, why);
    }

    std::shared_ptr<DiscordState> m_state;
    support::channels::StopSignal m_stop;
    std::shared_ptr<CatchUpControl> m_control;
    std::string m_channel;
    std::uint64_t m_request;
    // Where the catch-up begins, read at the first turn.
    std::optional<CatchUpOrigin> m_origin;
    std::optional<Fetch> m_fetch;
    // Why the first page was refused; empty when there was no token to ask with.
    std::string m_refusal;
    bool m_gap_noted = false;
    HistoryPaging m_paging;
};

// Live messages waiting for room in the signal pipeline, in order.
class HeldEvents final : public HeldDelivery {
public:
    HeldEvents(std::shared_ptr<DiscordState> state, std::vector<SourceMessageEvent> events, std::shared_ptr<CatchUpControl> catch_up)
        : m_state(std::move(state)), m_events(std::move(events)), m_catch_up(std::move(catch_up))
    {
    }

    bool try_again() override
    {
        for (; m_next < m_events.size(); ++m_next) {
            auto& event = m_events[m_next];
            if (event.kind == SourceMessageKind::New && m_catch_up->was_handed(event.channel_id, event.message_id)) {
                log::debug(log_target, "a Discord message the catch-up already handed over arrived again",
                    { { "source", "discord" }, { "channel", event.channel_id }, { "message", event.message_id } });
                continue;
            }
            auto status = m_state->events.try_publish(event);
            if (status == support::channels::SendStatus::Full)
                return false;
            if (status == support::channels::SendStatus::NoReceiver)
                log::debug(log_target, "a Discord message was dropped because nothing is consuming the queue", { { "source", "discord" } });
        }
        return true;
    }

    asio::awaitable<bool> room() override
    {
        auto waiting = m_state->events.room();
        co_return co_await std::move(waiting);
    }

private:
    std::shared_ptr<DiscordState> m_state;
    std::vector<SourceMessageEvent> m_events;
    std::size_t m_next = 0;
    std::shared_ptr<CatchUpControl> m_catch_up;
};

class TaskContext final : public GatewayTaskContext {
public:
    TaskContext(std::shared_ptr<DiscordState> state, support::channels::StopSignal stop, asio::any_io_executor executor)
        : m_state(std::move(state)), m_stop(std::move(stop)), m_scheme(scheme_of(m_state->configuration.gateway_url)),
          m_executor(std::move(executor))
    {
    }

    std::optional<std::string> current_token() override { return m_state->copy_token(); }

    void set_gateway_diagnostic(std::string text) override
    {
        guarded([&] { diagnose(text); });
    }

    void fail_gateway(std::string code, std::string message) override
    {
        guarded([&] {
            diagnose(message);
            m_state->authorization.send(SourceAuthorizationState::failed(std::move(code), std::move(message)));
        });
    }

    void set_transport_ready(bool value) override
    {
        guarded([&] { m_state->transport_ready = value; });
    }

    void set_receive_loop_running(bool value) override
    {
        guarded([&] { m_state->receive_loop_running = value; });
    }

    std::unique_ptr<HeldDelivery> handle_dispatch(std::string_view event, const json::Value& data, GatewaySession& session) override
    {
        if (event == "RESUMED") {
            mark_ready();
            return nullptr;
        }
        if (event == "READY") {
            session.record_ready(data, m_scheme);
            mark_ready();
            // A new session: what the channels received while none was open is fetched.
            request_catch_up();
            return nullptr;
        }
        auto parsed = parse_message(event, data, m_state->account_id, m_state->monitored);
        if (auto* message = std::get_if<SourceMessageEvent>(&parsed)) {
            log::debug(log_target, "a Discord message entered the signal pipeline",
                { { "source", "discord" }, { "channel", message->channel_id }, { "message", message->message_id } });
            // Held while its channel's catch-up is to come; the other channels' messages go meanwhile.
            auto due = m_catch_up->hold_or_release(std::move(*message));
            if (due.empty())
                return nullptr;
            auto held = std::make_unique<HeldEvents>(m_state, std::move(due), m_catch_up);
            if (held->try_again())
                return nullptr;
            return held;
        }
        const auto& skip = std::get<MessageSkip>(parsed);
        switch (skip.reason) {
        case MessageSkip::Reason::NotAMessage:
        case MessageSkip::Reason::NoContent:
            break;
        case MessageSkip::Reason::NotSelected:
            log::debug(log_target, "a Discord message arrived from a channel that is not selected",
                { { "source", "discord" }, { "channel", skip.channel_id } });
            break;
        case MessageSkip::Reason::Unreadable: {
            // A post that may have been a signal is dropped: worth a warning, without its text.
            std::vector<log::Field> fields { { "source", "discord" }, { "event", std::string(event) }, { "lacking", skip.lacking } };
            if (!skip.channel_id.empty())
                fields.emplace_back("channel", skip.channel_id);
            log::warn(log_target, "a Discord message came without its channel or its id and was dropped", fields);
            break;
        }
        case MessageSkip::Reason::EmptyText: {
            if (m_content_warning_given.exchange(true))
                break;
            bool user_mode = m_state->configuration.user_mode;
            auto text = user_mode ? user_content_warning : bot_content_warning;
            log::warn(log_target, text, { { "source", "discord" }, { "auth_mode", user_mode ? "USER" : "BOT" } });
            if (!user_mode)
                guarded([&] { m_state->set_diagnostic(std::string(text)); });
            break;
        }
        }
        return nullptr;
    }

private:
    template<typename F>
    void guarded(F action)
    {
        std::lock_guard lock(m_state->gateway_mutex);
        if (m_state->gateway_stop == m_stop && !m_stop.triggered())
            action();
    }

    void diagnose(const std::string& text)
    {
        log::warn(log_target, "Discord gateway problem", { { "source", "discord" }, { "message", text } });
        m_state->set_diagnostic(text);
    }

    void mark_ready()
    {
        guarded([&] {
            m_state->transport_ready = true;
            m_state->set_diagnostic(std::nullopt);
            m_state->authorization.send(SourceAuthorizationState(AuthorizationKind::Ready));
        });
    }

    void request_catch_up()
    {
        auto control = m_catch_up;
        {
            std::shared_lock monitored(m_state->monitored.mutex);
            if (!control->request(m_state->monitored.ids))
                return;
        }
        auto start = [state = m_state, stop = m_stop, control](const std::string& channel, std::uint64_t request) -> ChannelCatchUp {
            auto turns = std::make_shared<ChannelCatchUpTurns>(state, stop, control, channel, request);
            return [turns] { return turns->turn(); };
        };
        runtime::spawn_logged(m_executor, run_catch_ups(control, m_stop, std::move(start)), log_target, "the Discord catch-up failed",
            { { "source", "discord" } });
    }

    std::shared_ptr<DiscordState> m_state;
    support::channels::StopSignal m_stop;
    std::string m_scheme;
    asio::any_io_executor m_executor;
    std::atomic<bool> m_content_warning_given { false };
    std::shared_ptr<CatchUpControl> m_catch_up = std::make_shared<CatchUpControl>();
};

}

std::variant<SourceMessageEvent, MessageSkip> parse_message(
    std::string_view event, const json::Value& data, std::string_view account_id, const MonitoredChannelSet& monitored)
{
    using Reason = MessageSkip::Reason;
    SourceMessageKind kind;
    if (event == "MESSAGE_CREATE")
        kind = SourceMessageKind::New;
    else if (event == "MESSAGE_UPDATE")
        kind = SourceMessageKind::Edited;
    else
        return MessageSkip { Reason::NotAMessage, {} };
    const json::Value* channel = data.is_object() ? data.find("channel_id") : nullptr;
    if (!channel || !channel->is_string())
        return MessageSkip { Reason::Unreadable, {}, "channel_id" };
    {
        std::shared_lock lock(monitored.mutex);
        if (!monitored.ids.contains(channel->as_string()))
            return MessageSkip { Reason::NotSelected, channel->as_string() };
    }
    const json::Value* content = data.find("content");
    if (!content || !content->is_string())
        return MessageSkip { Reason::NoContent, {} };
    auto text = support::utf8::trim(content->as_string());
    if (text.empty())
        return MessageSkip { Reason::EmptyText, {} };
    const json::Value* id = data.find("id");
    if (!id || !id->is_string())
        return MessageSkip { Reason::Unreadable, channel->as_string(), "id" };

    SourceMessageEvent message;
    message.received_at = support::utc_now();
    message.account_id = std::string(account_id);
    message.channel_id = channel->as_string();
    message.message_id = id->as_string();
    message.text = std::string(text);
    // The reference's own id wins when it is there at all, even as null.
    const json::Value* reply = nullptr;
    const json::Value* reference = data.find("message_reference");
    if (reference && reference->is_object() && reference->find("message_id")) {
        reply = reference->find("message_id");
    } else if (const json::Value* referenced = data.find("referenced_message"); referenced && referenced->is_object()) {
        reply = referenced->find("id");
    }
    if (reply && reply->is_string())
        message.reply_to_message_id = reply->as_string();
    message.event_id = support::new_uuid_text();
    message.source_created_at = message.received_at;
    if (const json::Value* timestamp = data.find("timestamp"); timestamp && timestamp->is_string()) {
        if (auto parsed = support::parse_time(timestamp->as_string()))
            message.source_created_at = *parsed;
    }
    message.source = SourceType::Discord;
    message.kind = kind;
    return message;
}

void sort_discord_channels(std::vector<SourceChannel>& channels)
{
    struct Keyed {
        std::string parent;
        std::string title;
        SourceChannel channel;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(channels.size());
    for (auto& channel : channels)
        keyed.push_back({ support::utf8::to_lower(channel.parent_title.value_or("")), support::utf8::to_lower(channel.title), std::move(channel) });
    std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
        if (a.parent != b.parent)
            return a.parent < b.parent;
        return a.title < b.title;
    });
    channels.clear();
    for (auto& entry : keyed)
        channels.push_back(std::move(entry.channel));
}

std::optional<std::string> older_page_before(const std::vector<json::Value>& page, const std::optional<std::string>& newest_stored,
    support::TimePoint now)
{
    if (page.size() < recent_message_limit)
        return std::nullopt;
    const json::Value* oldest = nullptr;
    for (const auto& message : page) {
        auto id = id_of(message);
        if (!id.empty() && (!oldest || newer_id(id_of(*oldest), id)))
            oldest = &message;
    }
    if (!oldest || (newest_stored && !newer_id(id_of(*oldest), *newest_stored)))
        return std::nullopt;
    // A time that cannot be read stops nothing: the page limit still does.
    if (auto posted = posted_at(*oldest); posted && *posted < now - catch_up_horizon)
        return std::nullopt;
    return std::string(id_of(*oldest));
}

std::vector<json::Value> messages_to_catch_up(std::vector<json::Value> recent, const std::optional<std::string>& newest_stored,
    std::optional<support::TimePoint> followed_since, support::TimePoint now)
{
    std::optional<SnowflakeKey> stored;
    if (newest_stored)
        stored = SnowflakeKey { *newest_stored };
    return missed_messages(std::move(recent), stored, followed_since, now, snowflake_of, posted_at);
}

bool looks_like_token(std::string_view token)
{
    if (token.size() < 50 || token.size() > 128)
        return false;
    if (std::ranges::count(token, '.') != 2)
        return false;
    return std::ranges::all_of(token, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

DiscordClient::DiscordClient(DiscordConfiguration configuration, std::filesystem::path credential_folder, DiscordClientParts parts)
    : m_state(std::make_shared<DiscordState>(std::move(configuration), std::move(credential_folder), std::move(parts)))
{
}

DiscordClient::~DiscordClient()
{
    stop_gateway();
    // The gateway task holds the state, and with it the event channel, until it has ended; once
    // the agent's runtime has stopped it never does. The consumer must not wait for it.
    m_state->events.close();
}

std::string DiscordClient::account_id() const { return m_state->account_id; }

std::string DiscordClient::session_directory() const { return support::utf8::to_valid(m_state->configuration.session_directory.string()); }

SourceRuntimeStatus DiscordClient::runtime_status() const
{
    SourceRuntimeStatus status;
    status.source_type = SourceType::Discord;
    status.enabled = m_state->configuration.enabled;
    status.initialized = m_state->initialized;
    status.transport_ready = m_state->transport_ready;
    status.receive_loop_running = m_state->receive_loop_running;
    std::map<std::string, std::string, std::less<>> gaps;
    {
        std::lock_guard lock(m_state->diagnostic_mutex);
        status.diagnostic = m_state->diagnostic;
        gaps = m_state->catch_up_gaps;
    }
    // Only the channels still followed; each lock is taken alone.
    std::shared_lock monitored(m_state->monitored.mutex);
    for (const auto& [channel, gap] : gaps) {
        if (m_state->monitored.ids.contains(channel))
            status.diagnostic = status.diagnostic ? *status.diagnostic + " " + gap : gap;
    }
    return status;
}

AuthorizationReceiver DiscordClient::watch_authorization() const { return m_state->authorization.subscribe(); }

void DiscordClient::set_diagnostic(std::optional<std::string> diagnostic)
{
    m_state->set_diagnostic(std::move(diagnostic));
    m_state->initialized = false;
}

void DiscordClient::publish(SourceAuthorizationState state) const { m_state->authorization.send(std::move(state)); }

std::expected<std::string, SourceError> DiscordClient::require_token() const
{
    auto token = m_state->copy_token();
    if (!token)
        return std::unexpected(SourceError::not_configured("no Discord token has been supplied yet"));
    return std::move(*token);
}

boost::asio::awaitable<std::expected<DiscordUser, SourceError>> DiscordClient::check_token(std::string token) const
{
    auto checking = m_state->api->current_user(std::move(token));
    co_return co_await std::move(checking);
}

std::expected<void, SourceError> DiscordClient::store_token(const std::string& token)
{
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
    if (auto written = secure_store::write_source_token(m_state->credential_folder, token_store_name, bytes); !written)
        return std::unexpected(SourceError::credential_storage(written.error().text()));
    m_state->set_token(token);
    return {};
}

void DiscordClient::stop_gateway()
{
    {
        std::lock_guard lock(m_state->gateway_mutex);
        m_state->gateway_stop.trigger();
        // The stopped task may no longer report; it is as good as gone.
        m_state->receive_loop_running = false;
    }
    m_state->transport_ready = false;
}

void DiscordClient::start_gateway(const std::string& token, boost::asio::any_io_executor executor)
{
    support::channels::StopSignal stop;
    {
        std::lock_guard lock(m_state->gateway_mutex);
        m_state->gateway_stop.trigger();
        m_state->gateway_stop = stop;
        m_state->transport_ready = false;
        m_state->set_token(token);
        // Under the lock, so no report of the task just stopped can come after it.
        publish(SourceAuthorizationState(AuthorizationKind::Connecting));
    }
    GatewaySettings settings;
    settings.gateway_url = m_state->configuration.gateway_url;
    settings.user_mode = m_state->configuration.user_mode;
    settings.properties_json = discord_client_properties(m_state->configuration);
    settings.connector = m_state->connector;
    settings.stop = stop;
    settings.timing = m_state->timing;
    auto context = std::make_shared<TaskContext>(m_state, stop, executor);
    runtime::spawn_logged(std::move(executor), run_gateway(std::move(settings), std::move(context)), log_target,
        "the Discord gateway task failed", { { "source", "discord" } });
}

boost::asio::awaitable<std::expected<void, SourceError>> DiscordClient::start()
{
    if (!m_state->configuration.enabled)
        co_return std::unexpected(SourceError::not_configured("DISCORD_ENABLED is false"));
    if (m_state->initialized.exchange(true))
        co_return std::expected<void, SourceError> {};
    std::error_code ec;
    std::filesystem::create_directories(m_state->configuration.session_directory, ec);
    if (ec)
        co_return std::unexpected(SourceError::internal(ec.message()));

    auto stored = secure_store::read_source_token(m_state->credential_folder, token_store_name);
    if (!stored)
        co_return std::unexpected(SourceError::credential_storage(stored.error().text()));
    bool configured_only = false;
    if (!*stored) {
        if (!m_state->configuration.token) {
            publish(SourceAuthorizationState(AuthorizationKind::WaitingForToken));
            co_return std::expected<void, SourceError> {};
        }
        // A configured token is stored only once Discord has not turned it down.
        configured_only = true;
    } else {
        auto bytes = (*stored)->view();
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!support::utf8::is_valid(text))
            co_return std::unexpected(SourceError::credential_storage("the stored Discord token is not valid text; sign in again"));
        m_state->set_token(std::string(text));
    }

    TokenCopy token;
    if (configured_only) {
        token.text = *m_state->configuration.token;
    } else {
        auto required = require_token();
        if (!required)
            co_return std::unexpected(required.error());
        token.text = std::move(*required);
    }

    auto checked = co_await check_token(token.text);
    if (!checked && rejects_credential(checked.error())) {
        m_state->set_diagnostic(std::string(rejected_stored_token));
        m_state->initialized = true;
        publish(SourceAuthorizationState(AuthorizationKind::WaitingForToken));
        co_return std::expected<void, SourceError> {};
    }
    if (configured_only) {
        if (auto kept = store_token(token.text); !kept)
            co_return std::unexpected(kept.error());
    }
    if (!checked) {
        m_state->set_diagnostic(checked.error().text());
        m_state->initialized = true;
    }
    start_gateway(token.text, co_await boost::asio::this_coro::executor);
    co_return std::expected<void, SourceError> {};
}

boost::asio::awaitable<SourceAuthorizationState> DiscordClient::authorization_state() { co_return m_state->authorization.borrow(); }

boost::asio::awaitable<std::expected<void, SourceError>> DiscordClient::submit_authorization(SourceAuthorizationInput input)
{
    if (input.kind != SourceAuthorizationInput::Kind::Token) {
        support::secure_zero(input.value);
        co_return std::unexpected(SourceError::unsupported_authorization_input("Discord", std::string(to_text(input.kind))));
    }
    TokenCopy token { std::string(support::utf8::trim(input.value)) };
    support::secure_zero(input.value);
    if (!looks_like_token(token.text))
        co_return std::unexpected(SourceError::invalid_authorization_input(std::string(malformed_token)));
    auto checked = co_await check_token(token.text);
    if (!checked) {
        if (checked.error().kind() == SourceError::Kind::Http && checked.error().status() == 401)
            co_return std::unexpected(SourceError::invalid_authorization_input(std::string(rejected_submitted_token)));
        co_return std::unexpected(checked.error());
    }
    if (auto kept = store_token(token.text); !kept)
        co_return std::unexpected(kept.error());
    m_state->set_diagnostic(std::nullopt);
    log::info(log_target, "Discord token accepted",
        { { "source", "discord" }, { "auth_mode", std::string(*auth_mode()) }, { "user_id", checked->id } });
    start_gateway(token.text, co_await boost::asio::this_coro::executor);
    co_return std::expected<void, SourceError> {};
}

boost::asio::awaitable<std::expected<void, SourceError>> DiscordClient::logout()
{
    stop_gateway();
    if (auto deleted = secure_store::delete_source_token(m_state->credential_folder, token_store_name); !deleted)
        co_return std::unexpected(SourceError::credential_storage(deleted.error().text()));
    m_state->set_token(std::nullopt);
    publish(SourceAuthorizationState(AuthorizationKind::WaitingForToken));
    co_return std::expected<void, SourceError> {};
}

boost::asio::awaitable<std::expected<std::vector<SourceChannel>, SourceError>> DiscordClient::list_channels()
{
    auto required = require_token();
    if (!required)
        co_return std::unexpected(required.error());
    TokenCopy token { std::move(*required) };
    auto guilds = co_await m_state->api->guilds(token.text);
    if (!guilds)
        co_return std::unexpected(guilds.error());
    std::vector<SourceChannel> channels;
    for (auto& guild : *guilds) {
        // Only a decimal id may become part of the request path.
        if (!is_decimal_id(guild.id)) {
            log::debug(log_target, "skipping a Discord guild this account cannot list", { { "guild", guild.name } });
            continue;
        }
        auto listed = co_await m_state->api->guild_channels(token.text, guild.id);
        if (!listed) {
            const auto& error = listed.error();
            if (error.kind() == SourceError::Kind::Http && (error.status() == 403 || error.status() == 404)) {
                log::debug(log_target, "skipping a Discord guild this account cannot list", { { "guild", guild.name } });
                continue;
            }
            co_return std::unexpected(error);
        }
        guild_channel_records(std::move(*listed), guild.name, channels);
    }
    auto privates = co_await m_state->api->private_channels(token.text);
    if (!privates)
        co_return std::unexpected(privates.error());
    private_channel_records(std::move(*privates), channels);
    sort_discord_channels(channels);
    co_return channels;
}

boost::asio::awaitable<std::expected<void, SourceError>> DiscordClient::set_monitored_channels(std::vector<std::string> ids)
{
    auto limit = m_state->configuration.max_monitored_channels;
    if (ids.size() > limit)
        co_return std::unexpected(
            SourceError::invalid_authorization_input(fmt::format("at most {} Discord channels can be monitored at once", limit)));
    auto accepted = validate_channel_ids(SourceType::Discord, ids);
    if (!accepted)
        co_return std::unexpected(accepted.error());
    std::unique_lock lock(m_state->monitored.mutex);
    m_state->monitored.ids = std::move(*accepted);
    co_return std::expected<void, SourceError> {};
}

EventReceiver DiscordClient::subscribe() const { return m_state->events.subscribe(); }

void DiscordClient::attach_stored_messages(std::shared_ptr<StoredMessages> stored)
{
    std::lock_guard lock(m_state->stored_mutex);
    m_state->stored = std::move(stored);
}

std::size_t DiscordClient::backlog_high_water() const { return m_state->events.backlog_high_water(); }
std::size_t DiscordClient::events_published() const { return m_state->events.published(); }

boost::asio::awaitable<std::expected<void, SourceError>> DiscordClient::close()
{
    stop_gateway();
    m_state->initialized = false;
    publish(SourceAuthorizationState(AuthorizationKind::Closed));
    co_return std::expected<void, SourceError> {};
}

std::optional<std::string_view> DiscordClient::advisory() const
{
    if (m_state->configuration.user_mode)
        return user_mode_advisory;
    return std::nullopt;
}

std::optional<std::string_view> DiscordClient::auth_mode() const
{
    return m_state->configuration.user_mode ? std::string_view("USER") : std::string_view("BOT");
}

std::expected<std::shared_ptr<MessageSource>, SourceError> build_source(
    const DiscordConfiguration& configuration, const std::filesystem::path& credential_folder)
{
    auto rest = DiscordRestClient::create(configuration);
    if (!rest)
        return std::unexpected(rest.error());
    DiscordClientParts parts { std::move(*rest), make_websocket_connector(), GatewayTiming {} };
    return std::make_shared<DiscordClient>(configuration, credential_folder, std::move(parts));
}

}
