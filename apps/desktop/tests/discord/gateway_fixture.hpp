/*
 * Runs one gateway task on its own runtime and keeps what the task reports where a test thread can
 * wait for it. GatewayRun builds the settings and a shared RecordingContext, start() spawns the
 * task, and the task's callbacks then change the context's fields under its mutex and wake whoever
 * sits in wait(). A test sets fields such as hold_event or token before start(), so the task sees
 * them from its first step. Destroying the run triggers the stop signal and gives the task a
 * bounded time to report its end.
 */
#pragma once

// Runs one gateway task against the fake Discord with a context that records what the task
// reports.

#include "discord/fake_discord.hpp"

#include "runtime.hpp"
#include "sources/discord/config.hpp"
#include "sources/discord/gateway.hpp"

#include <condition_variable>
#include <mutex>

namespace tessarine::testing {

// A delivery that stays held until the test releases it.
class HeldUntilReleased final : public sources::discord::HeldDelivery {
public:
    explicit HeldUntilReleased(support::channels::StopSignal release) : m_release(std::move(release)) {}
    bool try_again() override { return m_release.triggered(); }
    boost::asio::awaitable<bool> room() override
    {
        auto waiting = m_release.wait();
        co_return co_await std::move(waiting);
    }

private:
    support::channels::StopSignal m_release;
};

class RecordingContext final : public sources::discord::GatewayTaskContext {
public:
    explicit RecordingContext(std::string configured_scheme) : m_scheme(std::move(configured_scheme)) {}

    std::optional<std::string> current_token() override
    {
        std::lock_guard lock(mutex);
        return token;
    }
    void set_gateway_diagnostic(std::string text) override { note([&] { diagnostics.push_back(std::move(text)); }); }
    void fail_gateway(std::string code, std::string message) override { note([&] { failures.emplace_back(code, message); }); }
    void set_transport_ready(bool value) override { note([&] { transport_ready = value; }); }
    void set_receive_loop_running(bool value) override
    {
        // ended is a latch: receive_loop_running is also false before the task starts, so that
        // flag alone cannot tell a finished run from one not yet begun.
        note([&] {
            receive_loop_running = value;
            if (!value)
                ended = true;
        });
    }
    // READY is recorded as the client does; every event name is kept.
    std::unique_ptr<sources::discord::HeldDelivery> handle_dispatch(
        std::string_view event, const support::json::Value& data, sources::discord::GatewaySession& session) override
    {
        // Done before the event is noted, so a test woken by READY finds the session already
        // recorded.
        if (event == "READY")
            session.record_ready(data, m_scheme);
        note([&] {
            events.emplace_back(event);
            if (event == "READY" || event == "RESUMED")
                transport_ready = true;
        });
        // The event is already in events at this point, so a test sees a held dispatch as soon as
        // it is handed over. Once release is triggered, later dispatches of the same name pass
        // straight through.
        if (hold_event && event == *hold_event && !release.triggered())
            return std::make_unique<HeldUntilReleased>(release);
        return nullptr;
    }

    // Waits until predicate (called with the mutex held) holds.
    template<typename Predicate>
    bool wait(Predicate predicate, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        // The mutex is not recursive: a predicate reads the fields directly and must not call
        // anything that locks again, such as GatewayRun::diagnostics().
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> token { "MTA.gateway-token.x" };
    std::vector<std::string> diagnostics;
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<std::string> events;
    bool transport_ready = false;
    bool receive_loop_running = false;
    bool ended = false;
    // Dispatches of this name are held until release is triggered.
    std::optional<std::string> hold_event;
    support::channels::StopSignal release;

private:
    template<typename F>
    void note(F change)
    {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
    std::string m_scheme;
};

// Short times, so reconnections take milliseconds; the first beat comes at once.
inline sources::discord::GatewayTiming fast_timing()
{
    sources::discord::GatewayTiming timing;
    // Equal steps make the wait the same however many attempts failed; tests about the back-off
    // itself put their own steps here.
    timing.backoff = { std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(20),
        std::chrono::milliseconds(20), std::chrono::milliseconds(20) };
    timing.hello_timeout = std::chrono::seconds(1);
    timing.jitter = [] { return 0.0; };
    return timing;
}

class GatewayRun {
public:
    GatewayRun(std::string url, bool user_mode, sources::discord::GatewayTiming timing = fast_timing())
        : context(std::make_shared<RecordingContext>(url.substr(0, url.find("://"))))
    {
        sources::discord::DiscordConfiguration configuration;
        configuration.user_mode = user_mode;
        settings.gateway_url = std::move(url);
        settings.user_mode = user_mode;
        settings.properties_json = sources::discord::discord_client_properties(configuration);
        settings.connector = sources::discord::make_websocket_connector(std::chrono::seconds(10));
        settings.stop = stop;
        settings.timing = std::move(timing);
    }
    ~GatewayRun()
    {
        stop.trigger();
        // A run that was never started has no end to wait for, hence the check of started.
        context->wait([&] { return context->ended || !started; }, std::chrono::seconds(15));
    }

    void start()
    {
        started = true;
        rt.spawn("gateway", sources::discord::run_gateway(settings, context));
    }
    bool wait_ended(std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        return context->wait([&] { return context->ended; }, timeout);
    }

    // The diagnostics so far, for failure messages.
    std::string diagnostics()
    {
        std::lock_guard lock(context->mutex);
        std::string out;
        for (const auto& text : context->diagnostics)
            out += "[" + text + "] ";
        return out;
    }

    // Declared first and so destroyed last, after the context and the settings.
    runtime::Runtime rt { 2 };
    support::channels::StopSignal stop;
    sources::discord::GatewaySettings settings;
    std::shared_ptr<RecordingContext> context;
    bool started = false;
};

inline std::string frame_text(const support::json::Value& frame) { return frame.find("data")->as_string(); }

}
