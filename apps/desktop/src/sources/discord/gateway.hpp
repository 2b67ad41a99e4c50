#pragma once

// The gateway session: the long-running task that keeps one Discord source connected to the
// gateway. It identifies or resumes, keeps the heartbeat, hands every dispatch to the client,
// obeys the server's control opcodes and close codes, and reconnects with a back-off until it is
// stopped or meets a condition that needs the user.

#include "sources/discord/transport.hpp"
#include "support/channels.hpp"
#include "support/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::sources::discord {

// What the session remembers across the connections of one task.
struct GatewaySession {
    std::optional<std::uint64_t> seq;
    std::optional<std::string> session_id;
    std::optional<std::string> resume_gateway_url;

    void clear();
    // READY's session id and resume URL (the gateway query added when the URL has none). A resume
    // URL is kept only when its scheme is configured_scheme ("ws" or "wss"), so a server cannot
    // move RESUME, and the token in it, to a plain connection.
    void record_ready(const support::json::Value& data, std::string_view configured_scheme);
};

struct GatewayFrame {
    enum class Kind { Hello, Dispatch, HeartbeatRequest, HeartbeatAck, Reconnect, InvalidSession, Unknown };
    Kind kind { Kind::Unknown };
    // Hello: milliseconds, 41250 when the payload names no usable value.
    std::uint64_t heartbeat_interval { 0 };
    // Dispatch: the event name and its data (null when absent).
    std::string event;
    support::json::Value data;
    // InvalidSession: whether the session may be resumed.
    bool resumable { false };

    static GatewayFrame parse(const support::json::Value& payload);
};

inline constexpr std::uint64_t default_heartbeat_interval_ms = 41250;
inline constexpr std::uint64_t gateway_intents = 37377; // guilds, guild and direct messages, message content

// Payloads as compact JSON with keys in ascending byte order. properties_json is the
// client-properties object as JSON text.
std::string build_heartbeat_payload(std::optional<std::uint64_t> seq);
std::string build_resume_payload(std::string_view token, std::string_view session_id, std::uint64_t seq);
std::string build_identify_payload(std::string_view token, std::string_view properties_json, bool bot, std::uint64_t intents);

// A message the signal pipeline has no room for yet: its consumer is a whole channel behind.
// The session stops reading until it has gone, but keeps its heartbeat.
class HeldDelivery {
public:
    virtual ~HeldDelivery() = default;
    // Tries again; true once the message has gone (or nothing consumes messages any more).
    virtual bool try_again() = 0;
    // Completes when there may be room; true when the wait was cancelled.
    virtual boost::asio::awaitable<bool> room() = 0;
};

// The client's side of one gateway task. Every report but current_token and handle_dispatch is
// dropped by the implementation once the task's stop signal is triggered, so a task being
// replaced cannot overwrite its successor's status.
class GatewayTaskContext {
public:
    virtual ~GatewayTaskContext() = default;
    // A copy of the token, or none.
    virtual std::optional<std::string> current_token() = 0;
    virtual void set_gateway_diagnostic(std::string text) = 0;
    // The diagnostic becomes the message and the state FAILED{code, message}.
    virtual void fail_gateway(std::string code, std::string message) = 0;
    virtual void set_transport_ready(bool) = 0;
    virtual void set_receive_loop_running(bool) = 0;
    // One dispatch (op 0); returns quickly and never fails. A message that cannot enter the signal
    // pipeline yet comes back held, and the session reads nothing further until it has gone.
    virtual std::unique_ptr<HeldDelivery> handle_dispatch(
        std::string_view event, const support::json::Value& data, GatewaySession& session) = 0;
};

// Times of the session; tests shorten them.
struct GatewayTiming {
    // Back-off before reconnecting, by attempt (the last one repeats); a session that reached
    // READY or RESUMED starts again from the first.
    std::array<std::chrono::milliseconds, 5> backoff { std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
        std::chrono::seconds(15), std::chrono::seconds(30) };
    // A connection that brings no HELLO within this ends and backs off.
    std::chrono::milliseconds hello_timeout { std::chrono::seconds(60) };
    // The heartbeat interval is clamped to this range.
    std::chrono::milliseconds min_heartbeat { 1000 };
    std::chrono::milliseconds max_heartbeat { 120000 };
    // Where in the first interval the first beat falls: a value in [0, 1).
    std::function<double()> jitter;
};

// A uniformly distributed value in [0, 1) from this thread's generator.
double heartbeat_jitter();

struct GatewaySettings {
    std::string gateway_url;
    bool user_mode { true };
    // The client-properties object as JSON text, sent with every IDENTIFY.
    std::string properties_json;
    std::shared_ptr<GatewayConnector> connector;
    support::channels::StopSignal stop;
    GatewayTiming timing;
};

// The task body; it runs itself on a strand, as the transport's receive needs. Returns when the stop signal fires, on a fatal close code, or when the token is
// rejected or gone.
boost::asio::awaitable<void> run_gateway(GatewaySettings, std::shared_ptr<GatewayTaskContext>);

}
