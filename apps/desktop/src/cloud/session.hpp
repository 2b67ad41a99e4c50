#pragma once

// One connection of the cloud link, from start to end. In the HTTPS mode it only reports the link
// up and waits for a pairing change. In the WebSocket mode it exchanges the stored credential for
// an access token, opens the WebSocket, says HELLO with the last message taken, and then serves
// the channel: one due outbox row a second as an EVENT, pings, and every inbound message stored
// and, for trade commands, taken into the local queue and acknowledged after the commit.
// It writes no log lines: it reports through the status and its error text.

#include "cloud/https_client.hpp"
#include "cloud/session_store.hpp"
#include "cloud/status.hpp"
#include "database.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessarine::cloud {

inline constexpr std::string_view token_route = "/v1/devices/token";
inline constexpr std::string_view parked_message_message = "parked a cloud message that cannot be taken";

// A lifetime shorter than this would renew faster than a connection is worth.
inline constexpr std::chrono::seconds min_token_lifetime {30};
inline constexpr std::chrono::seconds min_renewal_delay {30};
// A huge announced lifetime must not overflow the renewal timer.
inline constexpr std::chrono::hours max_renewal_delay {24};
inline constexpr float renewal_factor = 0.8f;
inline constexpr std::chrono::seconds ping_period {20};
// Silence longer than this at a heartbeat tick ends the connection.
inline constexpr std::chrono::seconds heartbeat_timeout {45};
inline constexpr std::chrono::seconds outbox_period {1};
// An EVENT not yet acknowledged goes out again this long after it was sent.
inline constexpr std::chrono::seconds event_resend_delay {10};
// A connection that stayed up this long (or took a message) has worked: the link's back-off
// starts over after it.
inline constexpr std::chrono::seconds working_connection_time {30};
// A service that never completes the opening handshake or a send must not hold the link.
inline constexpr std::chrono::seconds handshake_timeout {30};
inline constexpr std::chrono::seconds send_timeout {10};

// A whole number drawn uniformly from [low, high].
using RandomSource = std::function<std::uint64_t(std::uint64_t low, std::uint64_t high)>;
// Draws from a generator of the calling thread, seeded from the system.
std::uint64_t thread_random(std::uint64_t low, std::uint64_t high);

struct SessionOptions {
    // The token request's time-outs and the authorities trusted besides the system's.
    ClientOptions client;
    std::chrono::milliseconds handshake_timeout = cloud::handshake_timeout;
    std::chrono::milliseconds send_timeout = cloud::send_timeout;
    // Every period and delay of the session (renewal, heartbeat, outbox, resend) is multiplied by
    // this; tests shrink it to run in seconds.
    double time_scale = 1.0;
    RandomSource random = thread_random;
    // Failed deliveries of inbound messages, kept across connections by the link task.
    std::shared_ptr<session_store::FailedDeliveries> failed_deliveries;
    // Called before the call returns when the connection worked: it took a message, or stayed
    // CONNECTED for the working time.
    std::function<void()> on_working;
};

// A period or delay multiplied by the session's time scale.
std::chrono::steady_clock::duration scaled(std::chrono::duration<double> period, double scale);

// The delay before a token of this lifetime is renewed: lifetime x 0.8, at least 30 s, at most 24 h.
std::chrono::duration<double> renewal_delay(std::uint64_t lifetime_seconds);

// Runs one connection; success asks the link task to connect again at once, an error text to back
// off. The credential is wiped before the call returns.
[[nodiscard]] boost::asio::awaitable<Result<void, TextError>> run_connection(support::SecretBytes credential,
    const CloudSettings& settings, database::Pool pool, StatusLock& status, PairingChangeReceiver& receiver,
    SessionOptions options = {});

}
