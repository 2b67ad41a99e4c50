/*
 * Implements a message source whose answers are plain public fields, and an event sink that stores
 * what it is given. A test sets the fields, hands the source to the code under test, and later
 * reads the counters and recorded arguments. States set for a step go out through a watch channel
 * when that step runs, while publish() and send() let the test push a state or an event at a
 * moment of its own choice. Refused calls are recorded too, so a test can tell a call that failed
 * from one that was never made.
 */
#pragma once

// A message source that does what the test tells it, for tests that need no chat service: the
// state it starts in, the channels it lists, the steps it refuses, and what it records of the calls.

#include "notifications.hpp"
#include "sources/source.hpp"

#include <atomic>
#include <functional>
#include <mutex>

namespace tessarine::testing {

// The coroutine methods are Asio awaitables, which start suspended: nothing is counted, recorded
// or published until the caller awaits them.
class FakeSource final : public sources::MessageSource {
public:
    // Only the sending half of each channel is kept; receivers come from watch_authorization() and
    // subscribe(). The event channel is made with a capacity of 256.
    explicit FakeSource(sources::SourceType type, bool enabled)
        : m_type(type), m_enabled(enabled)
        , m_authorization(support::channels::watch<sources::SourceAuthorizationState>(sources::AuthorizationKind::Uninitialized).first)
        , m_events(support::channels::broadcast<sources::SourceMessageEvent>(256).first) {}

    // What start does: publish this state and answer with this result.
    std::optional<sources::SourceAuthorizationState> state_on_start;
    // Returned after state_on_start is published, so a test can have a start that both reports a
    // state and fails.
    std::optional<sources::SourceError> start_error;
    std::atomic<int> starts {0};
    // The last list that was accepted. It stays empty until then, which differs from an accepted
    // list without channels.
    std::optional<std::vector<std::string>> monitored;
    // Event receivers counted when start() last ran, or -1 before the first start; it shows
    // whether the code under test subscribed before starting.
    std::atomic<int> subscribers_at_start {-1};

    // Scripted answers; a set error makes the call fail with it and change nothing.
    std::vector<sources::SourceChannel> channels;
    std::optional<sources::SourceError> list_error;
    std::optional<sources::SourceError> monitor_error;
    std::optional<sources::SourceError> submit_error;
    std::optional<sources::SourceError> logout_error;
    // Published once a step is taken.
    std::optional<sources::SourceAuthorizationState> state_after_submit;
    std::optional<sources::SourceAuthorizationState> state_after_logout;
    std::optional<std::string> advisory_text;
    std::optional<std::string> auth_mode_text;
    bool transport_ready = false;
    bool receive_loop_running = false;
    // What the calls handed over, in order.
    std::vector<sources::SourceAuthorizationInput> submitted;
    // Every list passed in, including those refused by monitor_error or by the check of the ids.
    std::vector<std::vector<std::string>> monitor_calls;
    int logouts = 0;

    sources::SourceType source_type() const override { return m_type; }
    std::string account_id() const override { return sources::make_account_id(m_type, "default"); }
    std::string session_directory() const override { return "/sessions/" + std::string(sources::to_lower_text(m_type)); }
    sources::SourceRuntimeStatus runtime_status() const override
    {
        std::lock_guard lock(m_mutex);
        return {m_type, m_enabled, m_initialized, transport_ready, receive_loop_running, m_diagnostic};
    }
    sources::AuthorizationReceiver watch_authorization() const override { return m_authorization.subscribe(); }
    // Clears the initialized flag whatever is passed, even no text. A later start() sets the flag
    // again but leaves the diagnostic as it is.
    void set_diagnostic(std::optional<std::string> diagnostic) override
    {
        std::lock_guard lock(m_mutex);
        m_diagnostic = std::move(diagnostic);
        m_initialized = false;
    }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> start() override
    {
        ++starts;
        subscribers_at_start = static_cast<int>(m_events.receiver_count());
        {
            // The lock ends with this block, before the state is published, so it is not held
            // while the channel is at work. The flag stays set even if start_error then makes the
            // call fail.
            std::lock_guard lock(m_mutex);
            m_initialized = true;
        }
        if (state_on_start)
            m_authorization.send(*state_on_start);
        if (start_error)
            co_return std::unexpected(*start_error);
        co_return std::expected<void, sources::SourceError> {};
    }
    boost::asio::awaitable<sources::SourceAuthorizationState> authorization_state() override { co_return m_authorization.borrow(); }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> submit_authorization(sources::SourceAuthorizationInput input) override
    {
        // Recorded before the error is looked at, so a refused input shows up here while
        // state_after_submit is not published.
        submitted.push_back(input);
        if (submit_error)
            co_return std::unexpected(*submit_error);
        if (state_after_submit)
            m_authorization.send(*state_after_submit);
        co_return std::expected<void, sources::SourceError> {};
    }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> logout() override
    {
        ++logouts;
        if (logout_error)
            co_return std::unexpected(*logout_error);
        if (state_after_logout)
            m_authorization.send(*state_after_logout);
        co_return std::expected<void, sources::SourceError> {};
    }
    boost::asio::awaitable<std::expected<std::vector<sources::SourceChannel>, sources::SourceError>> list_channels() override
    {
        if (list_error)
            co_return std::unexpected(*list_error);
        co_return channels;
    }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> set_monitored_channels(std::vector<std::string> ids) override
    {
        // A copy, because the ids are still needed for the check and for the final move into
        // monitored.
        monitor_calls.push_back(ids);
        if (monitor_error)
            co_return std::unexpected(*monitor_error);
        // Without a scripted error the ids still pass the real check for this source type. Only a
        // list that passes replaces monitored; after a refusal the earlier one stands.
        auto checked = sources::validate_channel_ids(m_type, ids);
        if (!checked)
            co_return std::unexpected(checked.error());
        monitored = std::move(ids);
        co_return std::expected<void, sources::SourceError> {};
    }
    sources::EventReceiver subscribe() const override { return m_events.subscribe(); }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> close() override { co_return std::expected<void, sources::SourceError> {}; }
    // The view points into advisory_text, so it holds only until the test changes that field;
    // auth_mode() works the same way.
    std::optional<std::string_view> advisory() const override { return advisory_text; }
    std::optional<std::string_view> auth_mode() const override { return auth_mode_text; }

    void publish(sources::SourceAuthorizationState state) { m_authorization.send(std::move(state)); }
    bool send(sources::SourceMessageEvent event) { return m_events.send(std::move(event)); }

private:
    sources::SourceType m_type;
    bool m_enabled;
    // Guards m_initialized and m_diagnostic alone; mutable so that the const runtime_status() can
    // lock it.
    mutable std::mutex m_mutex;
    bool m_initialized {false};
    std::optional<std::string> m_diagnostic;
    sources::AuthorizationSender m_authorization;
    sources::EventSender m_events;
};

// Keeps every emitted window event in order.
class RecordingSink final : public notifications::EventSink {
public:
    // Runs inside emit, before the event is recorded.
    std::function<void()> on_emit;

    void emit(std::string_view event, std::string payload_json) override
    {
        // Called before the lock is taken, so the callback may call events() without a deadlock,
        // and it does not yet find this event there.
        if (on_emit)
            on_emit();
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_events;
};

}
