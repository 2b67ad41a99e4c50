#pragma once

// The outbox sync worker of the HTTPS mode: every second it sends up to 50 due outbox rows as one
// signed batch, and every 900 seconds the device heartbeat, one at a time on one task.

#include "cloud/https_client.hpp"
#include "cloud/status.hpp"
#include "database.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/stop_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::cloud {

inline constexpr std::size_t max_batch_rows = 50;
inline constexpr std::chrono::seconds drain_period {1};
inline constexpr std::chrono::seconds heartbeat_period {900};
// A refused row is not offered again for 30 days; a batch the service turned away waits 10 s.
inline constexpr std::chrono::seconds refused_row_delay {2'592'000};
inline constexpr std::chrono::seconds rejected_batch_delay {10};
// A row that cannot be put into any batch is stepped over this often before it is parked.
inline constexpr std::int64_t max_unsendable_attempts = 6;

inline constexpr std::string_view drain_failed_message = "outbox drain failed; local execution continues unaffected";
inline constexpr std::string_view heartbeat_failed_message = "device heartbeat failed";
inline constexpr std::string_view heartbeat_succeeded_message = "device heartbeat succeeded";
inline constexpr std::string_view parked_row_message = "parked an outbox row that cannot be sent";

struct SyncOutboxRow {
    std::string id;
    std::string event_type;
    std::string payload_json;
    std::string created_at;
    std::int64_t attempt_count = 0;
};

// Steps over an outbox row that cannot be sent, so it never holds back the rows behind it: one
// more attempt and due again after `retry_delay`, or, at the last allowed attempt, parked for 30
// days with a warning that names the row and its error. Fails with the database's own error, which
// each caller words its way.
[[nodiscard]] Result<void, support::sqlite::Error> step_over_unsendable(database::Connection&, const std::string& id,
    std::string_view event_type, std::int64_t attempt_count, std::string_view error, support::TimePoint now,
    std::chrono::milliseconds retry_delay = rejected_batch_delay);

// The event type's name in a sync batch, or nothing for a type the service does not take.
std::optional<std::string_view> wire_type(std::string_view event_type);

// The body of POST /v1/sync/events; fails when a row has an unknown type or a payload that is
// not JSON.
[[nodiscard]] Result<support::json::Value, TextError> build_sync_batch(std::string_view device_id,
    std::string_view timestamp, std::string_view signature, const std::vector<SyncOutboxRow>& rows);

// What an answer of the service said of this device: it took the request, or refused the device
// (401 or 403) for a reason, given as the sentence shown to the user.
struct DeviceVerdict {
    bool refused = false;
    std::string reason;
};
using VerdictSink = std::function<void(DeviceVerdict)>;

// The verdict of an answer's status and body, if it gives one: 2xx takes the device, 401 and 403
// refuse it; other statuses say nothing of the device.
std::optional<DeviceVerdict> verdict_of(unsigned status, std::string_view body);

// One drain step. A batch that gets an answer reports the verdict to `verdict`, when given.
[[nodiscard]] boost::asio::awaitable<Result<void, TextError>> drain_outbox(const CloudSettings& settings,
    const std::filesystem::path& data_dir, database::Pool pool, ClientOptions client = {}, VerdictSink verdict = {});

// The worker's two periodic timers. The first tick of each is due at the start; ticks missed
// while a step ran come due at once, one per call, until the timer has caught up.
class SyncSchedule {
public:
    using Clock = std::chrono::steady_clock;
    enum class Tick { Heartbeat, Drain };

    explicit SyncSchedule(Clock::time_point start, Clock::duration heartbeat = heartbeat_period, Clock::duration drain = drain_period);

    // The tick due at `now`, advancing its timer by one period; when both are due, `coin` picks
    // (true for the heartbeat). Nothing when neither is due.
    std::optional<Tick> take_due(Clock::time_point now, const std::function<bool()>& coin);
    Clock::time_point next_due() const;

private:
    Clock::duration m_heartbeat_period;
    Clock::duration m_drain_period;
    Clock::time_point m_next_heartbeat;
    Clock::time_point m_next_drain;
};

struct SyncOptions {
    ClientOptions client;
    // Both periods are multiplied by this; tests shrink it.
    double time_scale = 1.0;
    // Each drain holds a pass of the gate, so a normal stop lets a batch the service may have taken
    // record its answer.
    support::StopGate stop_gate = {};
};

// The task body; returns once the stop gate closes. A pairing change brings the heartbeat and the
// drain due at once.
// In the link status, a heartbeat or batch that the service refuses (401, 403) turns CONNECTED into
// BACKING_OFF with the service's reason, and the next request it takes brings CONNECTED back.
boost::asio::awaitable<void> run_sync_worker(CloudSettings settings, std::filesystem::path data_dir, database::Pool pool,
    std::shared_ptr<StatusLock> status, PairingChangeReceiver receiver, SyncOptions options = {});

}
