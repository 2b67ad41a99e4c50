#pragma once

// The cloud link task: it waits until the device holds a cloud credential, then runs one
// connection after another, backing off after each failure and starting again at once when the
// device is paired or unpaired. It reports only through the link status.

#include "cloud/https_client.hpp"
#include "cloud/session.hpp"
#include "cloud/status.hpp"
#include "database.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace tessarine::runtime {
class Runtime;
}

namespace tessarine::cloud {

// The reconnect delay after `attempt` failures: whole milliseconds drawn uniformly from
// [base x 500, base x 1000], base = 2^min(attempt, 6) seconds capped at 60.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const RandomSource& random = thread_random);

// Waits for the delay or a pairing change, whichever comes first: true for a change (then seen),
// false when the delay ran out or the watch is closed.
[[nodiscard]] boost::asio::awaitable<bool> sleep_or_pairing_change(
    std::chrono::steady_clock::duration delay, PairingChangeReceiver& receiver);

using ConnectionRunner = std::function<boost::asio::awaitable<Result<void, TextError>>(
    support::SecretBytes, const CloudSettings&, database::Pool, StatusLock&, PairingChangeReceiver&, SessionOptions)>;

struct LinkOptions {
    // Handed to every connection; its time scale and random source also drive the back-off.
    SessionOptions session;
    // The connection itself; run_connection unless a test stands in.
    ConnectionRunner connect;
};

// The task body. Returns only when the watch closes while the link waits unpaired.
boost::asio::awaitable<void> run_link_task(CloudSettings settings, std::filesystem::path data_dir, database::Pool pool,
    std::shared_ptr<StatusLock> status, PairingChangeReceiver receiver, LinkOptions options = {});

// Makes the link status and the pairing-change watch, spawns the link task and, in the HTTPS
// mode, the outbox sync worker on the runtime. Called once, after the device identity exists;
// cannot fail. The tasks it spawns run until the process ends.
std::shared_ptr<CloudHandle> start(CloudSettings settings, database::Pool pool, std::filesystem::path data_dir,
    runtime::Runtime& runtime, ClientOptions client = {});

}
