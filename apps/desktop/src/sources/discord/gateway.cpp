#include "sources/discord/gateway.hpp"

#include "support/crypto.hpp"
#include "support/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <random>
#include <variant>

namespace tessarine::sources::discord {

namespace asio = boost::asio;
namespace json = support::json;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

void GatewaySession::clear()
{
    seq.reset();
    session_id.reset();
    resume_gateway_url.reset();
}

void GatewaySession::record_ready(const json::Value& data, std::string_view configured_scheme)
{
    const json::Value* id = data.is_object() ? data.find("session_id") : nullptr;
    session_id = id && id->is_string() ? std::optional<std::string>(id->as_string()) : std::nullopt;
    const json::Value* url = data.is_object() ? data.find("resume_gateway_url") : nullptr;
    resume_gateway_url.reset();
    if (!url || !url->is_string())
        return;
    std::string text = url->as_string();
    auto colon = text.find("://");
    if (colon == std::string::npos || text.substr(0, colon) != configured_scheme)
        return;
    if (text.find('?') == std::string::npos) {
        while (!text.empty() && text.back() == '/')
            text.pop_back();
        text += "/?v=10&encoding=json";
    }
    resume_gateway_url = std::move(text);
}

GatewayFrame GatewayFrame::parse(const json::Value& payload)
{
    GatewayFrame frame;
    const json::Value* op = payload.is_object() ? payload.find("op") : nullptr;
    if (!op || op->kind() != json::Kind::U64)
        return frame;
    switch (op->as_u64()) {
    case 10: {
        frame.kind = Kind::Hello;
        frame.heartbeat_interval = default_heartbeat_interval_ms;
        const json::Value* d = payload.find("d");
        const json::Value* interval = d && d->is_object() ? d->find("heartbeat_interval") : nullptr;
        if (interval && interval->kind() == json::Kind::U64)
            frame.heartbeat_interval = interval->as_u64();
        break;
    }
    case 0: {
        const json::Value* t = payload.find("t");
        if (!t || !t->is_string())
            return frame;
        frame.kind = Kind::Dispatch;
        frame.event = t->as_string();
        if (const json::Value* d = payload.find("d"))
            frame.data = *d;
        break;
    }
    case 1:
        frame.kind = Kind::HeartbeatRequest;
        break;
    case 11:
        frame.kind = Kind::HeartbeatAck;
        break;
    case 7:
        frame.kind = Kind::Reconnect;
        break;
    case 9: {
        frame.kind = Kind::InvalidSession;
        const json::Value* d = payload.find("d");
        frame.resumable = d && d->is_bool() && d->as_bool();
        break;
    }
    default:
        break;
    }
    return frame;
}

std::string build_heartbeat_payload(std::optional<std::uint64_t> seq)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object().key("d");
    if (seq)
        writer.u64(*seq);
    else
        writer.null();
    writer.member_u64("op", 1).end_object();
    return out;
}

std::string build_resume_payload(std::string_view token, std::string_view session_id, std::uint64_t seq)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object().key("d").begin_object();
    writer.member_u64("seq", seq).member_string("session_id", session_id).member_string("token", token);
    writer.end_object().member_u64("op", 6).end_object();
    return out;
}

std::string build_identify_payload(std::string_view token, std::string_view properties_json, bool bot, std::uint64_t intents)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object().key("d").begin_object();
    if (bot) {
        writer.key("compress").boolean(false).member_u64("intents", intents);
    } else {
        writer.member_u64("capabilities", 30717).key("compress").boolean(false);
        writer.key("presence").begin_object().key("activities").begin_array().end_array();
        writer.key("afk").boolean(false).member_u64("since", 0).member_string("status", "online").end_object();
    }
    writer.key("properties").raw(properties_json).member_string("token", token);
    writer.end_object().member_u64("op", 2).end_object();
    return out;
}

double heartbeat_jitter()
{
    thread_local std::mt19937_64 generator { std::random_device {}() };
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::sources::discord::gateway";

// Why one connection ended.
struct ConnectionEnd {
    // Unreadable: the client closed after a payload it could not read, to resume before it.
    enum class Kind { Stopped, Closed, Failed, Unreadable } kind { Kind::Stopped };
    std::optional<std::uint16_t> code;   // Closed
    std::optional<SourceError> error;    // Failed
};

ConnectionEnd stopped() { return { ConnectionEnd::Kind::Stopped, std::nullopt, std::nullopt }; }
ConnectionEnd closed(std::optional<std::uint16_t> code) { return { ConnectionEnd::Kind::Closed, code, std::nullopt }; }
ConnectionEnd failed(SourceError error) { return { ConnectionEnd::Kind::Failed, std::nullopt, std::move(error) }; }
ConnectionEnd unreadable() { return { ConnectionEnd::Kind::Unreadable, std::nullopt, std::nullopt }; }

// How much of a payload that is not JSON the log shows: enough to tell a cut-off frame from
// something else, too little to reach a message's text.
constexpr std::size_t logged_payload_prefix_bytes = 16;

// The payload's first bytes with anything but printable ASCII replaced.
std::string payload_prefix(std::string_view payload)
{
    std::string prefix(payload.substr(0, logged_payload_prefix_bytes));
    for (char& c : prefix)
        if (c < 0x20 || c > 0x7e)
            c = '?';
    return prefix;
}

// How long a failed send waits for the close frame that may explain it.
constexpr std::chrono::seconds close_after_send_grace { 2 };

asio::awaitable<void> sleep_until(Clock::time_point when)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
}

// One connection attempt and its outcome, shared with the task that makes it.
struct ConnectAttempt {
    std::optional<std::expected<std::unique_ptr<GatewayConnection>, SourceError>> result;
    support::channels::StopSignal done;
};

asio::awaitable<void> connect_into(std::shared_ptr<GatewayConnector> connector, std::string url, std::shared_ptr<ConnectAttempt> attempt)
{
    auto connecting = connector->connect(std::move(url));
    attempt->result = co_await std::move(connecting);
    attempt->done.trigger();
}

struct FatalClose {
    std::uint16_t code;
    std::string_view message;
};

constexpr std::string_view intents_refused
    = "Discord refused the requested gateway intents. Enable the message content intent on the bot application, or use a user token.";
constexpr FatalClose fatal_closes[] = {
    { 4004, "Discord rejected the token. Paste a current one to sign in again." },
    { 4010, "Discord rejected the shard configuration." },
    { 4011, "This account is on too many servers for a single connection." },
    { 4012, "This build uses a gateway version Discord retired." },
    { 4013, intents_refused },
    { 4014, intents_refused },
};

class Task {
public:
    Task(GatewaySettings settings, std::shared_ptr<GatewayTaskContext> context)
        : m_settings(std::move(settings)), m_context(std::move(context))
    {
        if (!m_settings.timing.jitter)
            m_settings.timing.jitter = heartbeat_jitter;
    }

    asio::awaitable<void> run()
    {
        m_context->set_receive_loop_running(true);
        m_session.clear();
        m_attempt = 0;
        m_unreadable_at.reset();
        while (!m_settings.stop.triggered()) {
            m_session_worked = false;
            auto end = co_await connection();
            if (!finish(end))
                break;
            // A working session: the next routine reconnect waits the first step again. Not after a
            // payload that could not be read again where the last one could not (the same seq, so
            // most likely the same payload sent again on the resume): that backs off.
            bool unreadable = end.kind == ConnectionEnd::Kind::Unreadable;
            bool unreadable_again = unreadable && m_unreadable_at && *m_unreadable_at == m_session.seq;
            if (m_session_worked && !unreadable_again)
                m_attempt = 0;
            m_unreadable_at = unreadable ? std::optional(m_session.seq) : std::nullopt;
            // Back-off.
            auto delay = m_settings.timing.backoff[std::min<std::size_t>(m_attempt, m_settings.timing.backoff.size() - 1)];
            if (m_attempt < std::numeric_limits<std::uint32_t>::max())
                ++m_attempt;
            auto sleeping = sleep_until(Clock::now() + delay);
            auto stopping = support::channels::wait_for_stop(m_settings.stop);
            auto waited = co_await (std::move(sleeping) || std::move(stopping));
            if (waited.index() == 1)
                break;
        }
        m_context->set_receive_loop_running(false);
        m_context->set_transport_ready(false);
    }

private:
    // One connection, from connect to its end.
    asio::awaitable<ConnectionEnd> connection()
    {
        bool resuming = m_session.resume_gateway_url && m_session.session_id && m_session.seq;
        std::string url = resuming ? *m_session.resume_gateway_url : m_settings.gateway_url;

        // The attempt runs as a task of its own that the stop signal only stops waiting for:
        // cancelling a task spawned onto another executor is unsafe in this Asio version.
        auto attempt = std::make_shared<ConnectAttempt>();
        asio::co_spawn(co_await asio::this_coro::executor, connect_into(m_settings.connector, url, attempt), asio::detached);
        auto finishing = support::channels::wait_for_stop(attempt->done);
        auto stopping = support::channels::wait_for_stop(m_settings.stop);
        auto raced = co_await (std::move(finishing) || std::move(stopping));
        if (raced.index() == 1)
            co_return stopped();
        auto connected = std::move(*attempt->result);
        if (!connected) {
            m_context->set_gateway_diagnostic(connected.error().text());
            co_return closed(std::nullopt); // backs off without further report
        }
        std::unique_ptr<GatewayConnection> socket = std::move(*connected);

        auto token = m_context->current_token();
        if (!token)
            co_return failed(SourceError::not_configured("the Discord token was cleared while connecting"));
        m_token = std::move(*token);
        auto end = co_await converse(*socket);
        support::secure_zero(m_token);
        socket.reset();
        m_context->set_transport_ready(false);
        co_return end;
    }

    asio::awaitable<ConnectionEnd> close_and(GatewayConnection& socket, ConnectionEnd end)
    {
        auto closing = socket.close();
        co_await std::move(closing);
        co_return end;
    }

    asio::awaitable<std::expected<void, SourceError>> send(GatewayConnection& socket, std::string payload)
    {
        // The transport zeroes the payload, which may carry the token, once it is written.
        auto sending = socket.send(std::move(payload));
        co_return co_await std::move(sending);
    }

    // A send fails at once when the server's close frame has just arrived (the WebSocket layer is
    // already closing), so the close that explains it is still queued: it decides how the
    // connection ends, or a fatal code such as a rejected token would turn into reconnecting.
    asio::awaitable<ConnectionEnd> after_failed_send(GatewayConnection& socket, SourceError error)
    {
        auto receiving = socket.receive();
        auto waiting = sleep_until(Clock::now() + close_after_send_grace);
        auto raced = co_await (std::move(receiving) || std::move(waiting));
        if (raced.index() == 0) {
            auto received = std::move(std::get<0>(raced));
            if (received && *received && (*received)->kind == GatewayMessage::Kind::Close)
                co_return closed((*received)->close_code);
        }
        co_return failed(std::move(error));
    }

    // The heartbeat of one connection.
    struct Heartbeat {
        bool hello_received = false;
        bool awaiting_ack = false;
        // Since the last beat, reading was held back or frames kept coming: its acknowledgement
        // may be queued unread behind them (a burst can fill the socket's buffers for seconds), so
        // its absence proves nothing. Only a connection silent for a whole interval is dead.
        bool ack_may_be_queued = false;
        std::chrono::milliseconds interval { 0 };
        // Before HELLO: when the connection gives up waiting for it; after: the next beat.
        Clock::time_point due;
    };

    // What is due at heartbeat.due: the end of a connection that brought no HELLO or stopped
    // acknowledging, or the next beat. holding: reading is held back right now.
    asio::awaitable<std::optional<ConnectionEnd>> beat(GatewayConnection& socket, Heartbeat& heartbeat, bool holding)
    {
        if (!heartbeat.hello_received)
            co_return co_await close_and(socket, failed(SourceError::gateway("the Discord gateway sent no HELLO")));
        if (heartbeat.awaiting_ack && !heartbeat.ack_may_be_queued)
            co_return co_await close_and(socket, failed(SourceError::gateway("the Discord gateway stopped acknowledging heartbeats")));
        auto sent = co_await send(socket, build_heartbeat_payload(m_session.seq));
        if (!sent)
            co_return co_await after_failed_send(socket, sent.error());
        heartbeat.awaiting_ack = true;
        heartbeat.ack_may_be_queued = holding;
        // A late beat is not caught up: the next is one interval after this one.
        heartbeat.due = Clock::now() + heartbeat.interval;
        co_return std::nullopt;
    }

    // Waits, reading nothing, until the held message has entered the signal pipeline; the
    // heartbeat goes on meanwhile. Nothing when the message has gone, else the connection's end.
    asio::awaitable<std::optional<ConnectionEnd>> deliver_held(GatewayConnection& socket, HeldDelivery& held, Heartbeat& heartbeat)
    {
        heartbeat.ack_may_be_queued = true;
        while (!held.try_again()) {
            if (m_settings.stop.triggered())
                co_return co_await close_and(socket, stopped());
            if (Clock::now() >= heartbeat.due) {
                if (auto end = co_await beat(socket, heartbeat, true))
                    co_return end;
                continue;
            }
            auto stopping = support::channels::wait_for_stop(m_settings.stop);
            auto ticking = sleep_until(heartbeat.due);
            auto room = held.room();
            co_await (std::move(stopping) || std::move(ticking) || std::move(room));
        }
        co_return std::nullopt;
    }

    asio::awaitable<ConnectionEnd> converse(GatewayConnection& socket)
    {
        const auto& timing = m_settings.timing;
        Heartbeat heartbeat;
        heartbeat.due = Clock::now() + timing.hello_timeout;

        for (;;) {
            if (m_settings.stop.triggered())
                co_return co_await close_and(socket, stopped());
            if (Clock::now() >= heartbeat.due) {
                if (auto end = co_await beat(socket, heartbeat, false))
                    co_return std::move(*end);
                continue;
            }

            auto stopping = support::channels::wait_for_stop(m_settings.stop);
            auto ticking = sleep_until(heartbeat.due);
            auto receiving = socket.receive();
            auto raced = co_await (std::move(stopping) || std::move(ticking) || std::move(receiving));
            if (raced.index() != 2)
                continue; // the checks above act on the stop signal or the due time
            auto received = std::move(std::get<2>(raced));
            if (!received)
                co_return failed(received.error());
            if (!*received)
                co_return closed(std::nullopt);
            auto& message = **received;
            if (message.kind == GatewayMessage::Kind::Close)
                co_return closed(message.close_code);
            heartbeat.ack_may_be_queued = true;

            auto parsed = json::parse(message.text);
            if (!parsed) {
                // Its seq cannot be read, and the next payload would move the seq past it: a message
                // it carried would be lost. Resumed from the last seq read, Discord sends it again.
                bool resumable = m_session.session_id && m_session.seq;
                log::warn(log_target, "the Discord gateway sent a payload that is not JSON",
                    { { "source", "discord" }, { "error", parsed.error().text() }, { "bytes", message.text.size() },
                        { "starts_with", payload_prefix(message.text) }, { "resumes", resumable } });
                m_context->set_gateway_diagnostic(resumable
                        ? "the Discord gateway sent a payload that is not JSON; the session is resumed to have it again"
                        : "the Discord gateway sent a payload that is not JSON; the connection is made again");
                co_return co_await close_and(socket, unreadable());
            }
            const auto seq_before = m_session.seq;
            if (parsed->is_object()) {
                if (const json::Value* s = parsed->find("s"); s && s->kind() == json::Kind::U64)
                    m_session.seq = s->as_u64();
            }
            auto frame = GatewayFrame::parse(*parsed);
            switch (frame.kind) {
            case GatewayFrame::Kind::Hello: {
                heartbeat.interval = std::clamp(std::chrono::milliseconds(std::min<std::uint64_t>(frame.heartbeat_interval, 1u << 30)),
                    timing.min_heartbeat, timing.max_heartbeat);
                double jitter = std::clamp(timing.jitter(), 0.0, 1.0);
                heartbeat.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(heartbeat.interval * jitter);
                heartbeat.hello_received = true;
                heartbeat.awaiting_ack = false;
                std::string payload = m_session.session_id && m_session.seq
                    ? build_resume_payload(m_token, *m_session.session_id, *m_session.seq)
                    : build_identify_payload(m_token, m_settings.properties_json, !m_settings.user_mode, gateway_intents);
                auto sent = co_await send(socket, std::move(payload));
                if (!sent)
                    co_return co_await after_failed_send(socket, sent.error());
                break;
            }
            case GatewayFrame::Kind::Dispatch: {
                if (frame.event == "READY" || frame.event == "RESUMED")
                    m_session_worked = true;
                auto held = m_context->handle_dispatch(frame.event, frame.data, m_session);
                if (held) {
                    if (auto end = co_await deliver_held(socket, *held, heartbeat)) {
                        // The message never reached the pipeline: a RESUME asks for it again.
                        m_session.seq = seq_before;
                        co_return std::move(*end);
                    }
                }
                break;
            }
            case GatewayFrame::Kind::HeartbeatRequest: {
                auto sent = co_await send(socket, build_heartbeat_payload(m_session.seq));
                if (!sent)
                    co_return co_await after_failed_send(socket, sent.error());
                break;
            }
            case GatewayFrame::Kind::HeartbeatAck:
                heartbeat.awaiting_ack = false;
                break;
            case GatewayFrame::Kind::Reconnect:
                co_return co_await close_and(socket, closed(1001));
            case GatewayFrame::Kind::InvalidSession:
                if (!frame.resumable)
                    m_session.clear();
                co_return co_await close_and(socket, closed(1001));
            case GatewayFrame::Kind::Unknown:
                break;
            }
        }
    }

    // Acts on a connection's end; false when the task ends.
    bool finish(const ConnectionEnd& end)
    {
        switch (end.kind) {
        case ConnectionEnd::Kind::Stopped:
            return false;
        case ConnectionEnd::Kind::Unreadable:
            return true;
        case ConnectionEnd::Kind::Closed:
            if (!end.code)
                return true;
            if (*end.code == 4007 || *end.code == 4009) {
                m_session.clear();
                return true;
            }
            for (const auto& fatal : fatal_closes) {
                if (fatal.code == *end.code) {
                    m_context->fail_gateway("GATEWAY_CLOSED", std::string(fatal.message));
                    return false;
                }
            }
            return true;
        case ConnectionEnd::Kind::Failed: {
            const auto& error = *end.error;
            m_context->set_gateway_diagnostic(error.text());
            bool rejected = error.kind() == SourceError::Kind::NotConfigured
                || (error.kind() == SourceError::Kind::Http && (error.status() == 401 || error.status() == 403));
            if (rejected) {
                m_context->fail_gateway("CREDENTIAL_REJECTED", "Discord rejected the stored token.");
                return false;
            }
            return true;
        }
        }
        return true;
    }

    GatewaySettings m_settings;
    std::shared_ptr<GatewayTaskContext> m_context;
    GatewaySession m_session;
    std::string m_token;
    // Back-offs since the task started or its last session became ready.
    std::uint32_t m_attempt = 0;
    // The current connection reached READY or RESUMED.
    bool m_session_worked = false;
    // The seq read last when the previous connection ended on a payload it could not read.
    std::optional<std::optional<std::uint64_t>> m_unreadable_at;
};

}

asio::awaitable<void> run_gateway(GatewaySettings settings, std::shared_ptr<GatewayTaskContext> context)
{
    // On a strand, so that the race of step 6 and the transport's receive never run at once.
    Task task(std::move(settings), std::move(context));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, task.run(), asio::use_awaitable);
}

}
