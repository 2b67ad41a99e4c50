/*
 * Moves due rows of the outbound_events table to the service in signed batches and sends the
 * device heartbeat, all from one coroutine loop, so two requests of this worker never overlap. On
 * each turn the loop asks a SyncSchedule which step is due; a drain reads the paired device and
 * its due rows, splits off the rows no batch can carry, posts the rest and writes each row's
 * outcome back. A row leaves the queue only when sent_at is set, which takes a 2xx answer that was
 * read and recorded, so the same event_id can reach the service more than once. Verdicts on the
 * device are gathered while a step runs and reach the shared link status at the top of the next
 * turn.
 */
#include "cloud/sync.hpp"

// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cloud/database_error.hpp"
#include "cloud/endpoint.hpp"
#include "cloud/session.hpp"
#include "database/async.hpp"
#include "pairing.hpp"
#include "protocol/reading.hpp"
#include "secure_store.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <limits>
#include <random>
#include <unordered_set>

namespace tessarine::cloud {

namespace {

using TextResult = Result<void, TextError>;

TextError database_failure(const support::sqlite::Error& error) { return TextError {database_error_text(error)}; }

// Shared by the check of a single row and the building of a batch, so both word the same fault
// alike.
std::string unsupported_type_text(std::string_view event_type)
{
    return "unsupported outbox event type " + std::string(event_type);
}

// A device row may exist with no paired_at, so callers check `paired` as well as whether a device
// was found.
struct DeviceChoice {
    std::string id;
    bool paired = false;
};

// The first device that is not revoked, if any.
Result<std::optional<DeviceChoice>, TextError> choose_device(database::Connection& db)
{
    auto statement = db.prepare("SELECT id, paired_at FROM devices WHERE revoked_at IS NULL ORDER BY created_at LIMIT 1");
    if (!statement)
        return fail(database_failure(statement.error()));
    auto found = statement->step();
    if (!found)
        return fail(database_failure(found.error()));
    if (!*found)
        return std::optional<DeviceChoice>();
    return std::optional<DeviceChoice>(DeviceChoice {statement->text(0), !statement->is_null(1)});
}

// Oldest rows come first, at most 50 of them; the rest wait for later drains. next_attempt_at is
// compared with the bound text of `now`, so whatever writes that column has to use the form of
// format_sql_time, as the updates below do.
Result<std::vector<SyncOutboxRow>, TextError> due_rows(database::Connection& db, const std::string& now)
{
    auto statement = db.prepare("SELECT id, event_type, payload_json, created_at, attempt_count FROM outbound_events "
                                "WHERE sent_at IS NULL AND next_attempt_at <= ? ORDER BY created_at LIMIT ?");
    if (!statement)
        return fail(database_failure(statement.error()));
    if (auto bound = statement->bind_all(now, std::int64_t(max_batch_rows)); !bound)
        return fail(database_failure(bound.error()));
    std::vector<SyncOutboxRow> rows;
    for (;;) {
        auto row = statement->step();
        if (!row)
            return fail(database_failure(row.error()));
        if (!*row)
            break;
        rows.push_back({statement->text(0), statement->text(1), statement->text(2), statement->text(3), statement->int64(4)});
    }
    return rows;
}

// Every update is guarded, so a row already marked sent is never changed again.
constexpr std::string_view postpone_sql
    = "UPDATE outbound_events SET attempt_count = attempt_count + 1, next_attempt_at = ? WHERE id = ? AND sent_at IS NULL";
// The attempt that succeeds is counted too: a row taken on its first try ends with attempt_count
// 1.
constexpr std::string_view mark_sent_sql
    = "UPDATE outbound_events SET sent_at = ?, attempt_count = attempt_count + 1 WHERE id = ? AND sent_at IS NULL";

// Binds the time first and the id second, the order both statements above expect. An id whose row
// is already marked sent matches nothing, and that still counts as success.
TextResult run_update(database::Connection& db, std::string_view sql, const std::string& time, const std::string& id)
{
    auto updated = support::sqlite::execute(db, sql, time, id);
    if (!updated)
        return fail(database_failure(updated.error()));
    return {};
}

// `row` points into the vector the rows were read into, so that vector must outlive this and must
// not grow or be reordered meanwhile.
struct Unsendable {
    const SyncOutboxRow* row;
    std::string error;
};

// A row no batch can carry: its type is unknown or its payload is not JSON.
std::optional<std::string> why_unsendable(const SyncOutboxRow& row)
{
    // The type is checked first, so a row with both faults is reported for its type.
    if (!wire_type(row.event_type))
        return unsupported_type_text(row.event_type);
    auto payload = support::json::parse(row.payload_json);
    if (!payload)
        return "invalid outbox payload: " + payload.error().text();
    return std::nullopt;
}

// Rows that cannot be sent are stepped over so they never hold back the rows behind them.
TextResult step_over(database::Connection& db, const std::vector<Unsendable>& rows, support::TimePoint now)
{
    for (const auto& unsendable : rows) {
        const auto& row = *unsendable.row;
        if (auto stepped = step_over_unsendable(db, row.id, row.event_type, row.attempt_count, unsendable.error, now); !stepped)
            return fail(database_failure(stepped.error()));
    }
    return {};
}

// The refused ids of a 2xx answer: objects of its "errors" array with a string "event_id".
std::unordered_set<std::string> refused_ids(const support::json::Value& answer)
{
    // Anything of another shape is passed over without an error, and the rows it may have meant
    // count as taken. For {"errors":[{"event_id":"a"},{"event_id":7}]} only "a" is refused; an
    // answer without an "errors" array refuses nothing.
    std::unordered_set<std::string> refused;
    const auto* errors = answer.is_object() ? answer.find("errors") : nullptr;
    if (!errors || !errors->is_array())
        return refused;
    for (const auto& entry : errors->as_array()) {
        const auto* id = entry.is_object() ? entry.find("event_id") : nullptr;
        if (id && id->is_string())
            refused.insert(id->as_string());
    }
    return refused;
}

// The seed is read from secure storage again for each batch. A failed read, a missing identity and
// one of the wrong length each end the drain before anything is sent, and the rows stay due.
Result<std::string, TextError> sign_batch(const std::filesystem::path& data_dir, std::string_view text)
{
    auto stored = secure_store::read(data_dir, pairing::device_identity_file);
    if (!stored)
        return fail(TextError {"device identity unavailable: " + stored.error().text()});
    if (!*stored)
        return fail(TextError {"device identity is missing from secure storage"});
    if ((*stored)->size() != pairing::seed_bytes)
        return fail(TextError {"device identity is invalid"});
    auto signature = pairing::sign_with_seed((*stored)->view(), text);
    if (!signature)
        return fail(TextError {"device identity is invalid"});
    return std::move(*signature);
}

}

Result<void, support::sqlite::Error> step_over_unsendable(database::Connection& db, const std::string& id,
    std::string_view event_type, std::int64_t attempt_count, std::string_view error, support::TimePoint now,
    std::chrono::milliseconds retry_delay)
{
    // `attempt_count` is the stored value before this attempt. With a limit of 6, counts 0 to 4
    // are retried after `retry_delay`, and count 5 gives 6 >= 6 and parks the row. A parked row
    // that comes due again is still over the limit, so it is parked and logged again.
    bool park = attempt_count + 1 >= max_unsendable_attempts;
    auto due = support::format_sql_time(now + (park ? std::chrono::milliseconds(refused_row_delay) : retry_delay));
    // The new due time is stored before the warning, so a failed update never logs a row as
    // parked.
    if (auto updated = support::sqlite::execute(db, postpone_sql, due, id); !updated)
        return fail(updated.error());
    if (park)
        log::warn(log_target, parked_row_message,
            {{"event_id", id}, {"event_type", std::string(event_type)}, {"attempts", attempt_count + 1},
                {"error", std::string(error)}});
    return {};
}

// The match is exact, including case. The returned view refers to a string literal and outlives
// the argument. A type missing from this table makes its rows unsendable, so they end up parked.
std::optional<std::string_view> wire_type(std::string_view event_type)
{
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"SIGNAL", "signal"},
        {"JOURNAL_NOTE", "journal"},
        {"COMMAND_RESULT", "trade"},
        {"POSITION_EVENT", "trade_opened"},
        {"POSITION_CLOSED", "trade_closed"},
        {"SYMBOL_MAPPINGS", "symbol_mappings"},
        {"ACCOUNT_SNAPSHOT", "account_snapshot"},
    };
    for (auto [type, wire] : names)
        if (type == event_type)
            return wire;
    return std::nullopt;
}

// Unknown types are collected so that one error names them all, but a payload that does not parse
// ends the build at once. A batch with an unknown type in its first row and broken JSON in its
// second therefore fails with the payload's error.
Result<support::json::Value, TextError> build_sync_batch(std::string_view device_id, std::string_view timestamp,
    std::string_view signature, const std::vector<SyncOutboxRow>& rows)
{
    using support::json::Value;
    Value events = Value::array();
    std::vector<std::pair<std::string, std::string>> unsupported;
    for (const auto& row : rows) {
        auto wire = wire_type(row.event_type);
        if (!wire) {
            unsupported.emplace_back(unsupported_type_text(row.event_type), row.id);
            continue;
        }
        auto payload = support::json::parse(row.payload_json);
        if (!payload)
            return fail(TextError {"invalid outbox payload: " + payload.error().text()});
        Value event = Value::object();
        event.add("event_id", row.id).add("occurred_at", row.created_at).add("payload", std::move(*payload)).add("type", *wire);
        events.push(std::move(event));
    }
    if (!unsupported.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < unsupported.size(); ++i) {
            if (i > 0)
                list += ", ";
            list += "Object {\"error\": String(" + protocol::reading::quoted(unsupported[i].first) + "), \"event_id\": String("
                + protocol::reading::quoted(unsupported[i].second) + ")}";
        }
        return fail(TextError {"outbox batch has unsupported event types: " + list + "]"});
    }
    Value batch = Value::object();
    batch.add("device_id", device_id).add("events", std::move(events)).add("signature", signature).add("timestamp", timestamp);
    return batch;
}

namespace {
// The statuses by which the service says it does not accept this device (unknown, revoked, or a
// signature it cannot check).
bool refuses_device(unsigned status) { return status == 401 || status == 403; }
}

std::optional<DeviceVerdict> verdict_of(unsigned status, std::string_view body)
{
    // The default verdict means the device was accepted, with no reason.
    if (status >= 200 && status <= 299)
        return DeviceVerdict {};
    if (refuses_device(status))
        return DeviceVerdict {true, pairing::map_pairing_service_error(status, body)};
    return std::nullopt;
}

boost::asio::awaitable<Result<void, TextError>> drain_outbox(const CloudSettings& settings,
    const std::filesystem::path& data_dir, database::Pool pool, ClientOptions client, VerdictSink verdict)
{
    // Nothing leaves before the user paired this device, nor after they unpaired it.
    struct Due {
        // Left empty when there is no device or it is not paired, so a device found here is a
        // paired one.
        std::optional<DeviceChoice> device;
        std::vector<SyncOutboxRow> rows;
    };
    auto reading = database::run(pool, [](database::Connection& db) -> Result<Due, TextError> {
        TRY_ASSIGN(auto device, choose_device(db));
        if (!device || !device->paired)
            return Due {};
        TRY_ASSIGN(auto rows, due_rows(db, support::format_sql_time(support::utc_now())));
        return Due {std::move(device), std::move(rows)};
    });
    CO_TRY_ASSIGN(auto due, co_await std::move(reading));
    if (!due.device || due.rows.empty())
        co_return TextResult {};

    // These entries point into `due.rows`, which stays untouched in this coroutine's frame until
    // the end, while `sendable` holds copies.
    std::vector<Unsendable> unsendable;
    std::vector<SyncOutboxRow> sendable;
    for (const auto& row : due.rows) {
        if (auto why = why_unsendable(row))
            unsendable.push_back({&row, std::move(*why)});
        else
            sendable.push_back(row);
    }
    // The step still reports what held rows back, in the words a whole batch would fail with.
    std::optional<TextError> held_back;
    if (!unsendable.empty()) {
        // Built only for its error text, hence the empty timestamp and signature; this batch is
        // never sent. It repeats the checks that split the rows, so it should fail as well, and
        // the first row's own error stands in if it does not.
        auto whole = build_sync_batch(due.device->id, "", "", due.rows);
        held_back = whole ? TextError {unsendable.front().error} : whole.error();
        // Stepping over comes before the request, so these rows move out of the way even when
        // signing or sending fails later.
        auto stepping = database::run(pool, [&](database::Connection& db) { return step_over(db, unsendable, support::utc_now()); });
        CO_TRY(co_await std::move(stepping));
    }
    // There was at least one due row, so with none sendable some row was unsendable and
    // `held_back` is set.
    if (sendable.empty())
        co_return fail(std::move(*held_back));

    // The same stamp goes into the signed text, "sync.<device id>.<timestamp>", and into the
    // batch's timestamp field. Taking the time twice could put a timestamp into the body that the
    // signature does not match.
    auto stamp = pairing::now_timestamp();
    CO_TRY_ASSIGN(auto signature, sign_batch(data_dir, "sync." + due.device->id + "." + stamp.text));
    CO_TRY_ASSIGN(auto batch, build_sync_batch(due.device->id, stamp.text, signature, sendable));

    Request request;
    request.url = join_route(settings.cloud_api_url, "/v1/sync/events");
    request.json_body = support::json::to_canonical_string(batch);
    auto sending = send(std::move(request), client);
    auto answer = co_await std::move(sending);
    // Without an answer no row is changed: the attempt is not counted and the same rows are due
    // again at the next drain tick.
    if (!answer)
        co_return fail(TextError {"sync drain request failed: " + answer.error().text()});
    // The verdict is handed over before the outcome is recorded, so a database error below does
    // not lose it. A 401 or 403 whose body could not be read still refuses the device, judged with
    // an empty body.
    if (verdict) {
        if (auto said = verdict_of(answer->status, answer->body_error ? std::string_view() : answer->body))
            verdict(std::move(*said));
    }

    // The status speaks for the whole batch, so every row in it waits 10 seconds and counts one
    // more attempt. However high that count grows, rows are not parked here; only unsendable rows
    // and those refused by id are.
    if (!answer->is_success()) {
        unsigned status = answer->status;
        auto postponing = database::run(pool, [&](database::Connection& db) -> TextResult {
            auto later = support::format_sql_time(support::utc_now() + rejected_batch_delay);
            for (const auto& row : sendable) {
                TRY(run_update(db, postpone_sql, later, row.id));
            }
            return {};
        });
        CO_TRY(co_await std::move(postponing));
        co_return fail(TextError {"sync drain was rejected with status " + status_text(status)});
    }

    // Without a readable body it is unknown which ids were refused, so nothing is marked sent or
    // postponed and the rows go out again at the next drain tick.
    if (answer->body_error)
        co_return fail(TextError {"invalid sync drain response: " + *answer->body_error});
    auto parsed = support::json::parse(answer->body);
    if (!parsed)
        co_return fail(TextError {"invalid sync drain response: " + parsed.error().text()});
    auto refused = refused_ids(*parsed);
    auto recording = database::run(pool, [&](database::Connection& db) -> TextResult {
        auto now = support::utc_now();
        auto sent_at = support::format_sql_time(now);
        auto parked = support::format_sql_time(now + refused_row_delay);
        // One clock reading serves the whole batch. With rows a and b and only b refused, a gets
        // sent_at and leaves the queue, while b stays unsent with its next attempt 30 days away.
        // Both count one more attempt.
        for (const auto& row : sendable) {
            bool was_refused = refused.contains(row.id);
            TRY(run_update(db, was_refused ? postpone_sql : mark_sent_sql, was_refused ? parked : sent_at, row.id));
        }
        return {};
    });
    CO_TRY(co_await std::move(recording));
    // The sendable rows are recorded by now; the failure returned here only tells the caller of
    // the rows that were stepped over.
    if (held_back)
        co_return fail(std::move(*held_back));
    co_return TextResult {};
}

SyncSchedule::SyncSchedule(Clock::time_point start, Clock::duration heartbeat, Clock::duration drain)
    : m_heartbeat_period(heartbeat)
    , m_drain_period(drain)
    , m_next_heartbeat(start)
    , m_next_drain(start)
{
}

std::optional<SyncSchedule::Tick> SyncSchedule::take_due(Clock::time_point now, const std::function<bool()>& coin)
{
    bool heartbeat_due = m_next_heartbeat <= now;
    bool drain_due = m_next_drain <= now;
    if (!heartbeat_due && !drain_due)
        return std::nullopt;
    // The coin is tossed only when both are due. The timer that loses keeps its due time, so its
    // tick is not lost, only taken by a later call.
    if (heartbeat_due && (!drain_due || coin())) {
        // The timer advances from its own due time, not from `now`, which keeps the ticks evenly
        // spaced. A drain due at 1 s but first asked for at 3.5 s is handed out for 1, 2 and 3 s
        // by three calls, and is then next due at 4 s.
        m_next_heartbeat += m_heartbeat_period;
        return Tick::Heartbeat;
    }
    m_next_drain += m_drain_period;
    return Tick::Drain;
}

SyncSchedule::Clock::time_point SyncSchedule::next_due() const { return std::min(m_next_heartbeat, m_next_drain); }

namespace {

// What the worker last showed of the service's verdicts: the reason of a refusal it put into the
// link status, and how many refusals came one after another.
struct ShownRefusal {
    std::optional<std::string> reason;
    std::uint32_t count = 0;
};

// A refusal replaces CONNECTED (or an earlier refusal) with BACKING_OFF and the service's reason;
// an acceptance brings back CONNECTED only over a refusal this worker showed. Any other state is
// the link task's and stays.
boost::asio::awaitable<void> show_verdict(StatusLock& status, const DeviceVerdict& verdict, ShownRefusal& shown)
{
    // The write lock is held from the check to the last change, so the link task cannot alter the
    // status in between.
    auto locking = status.write();
    auto guard = co_await std::move(locking);
    // The status counts as this worker's refusal only while both the state and the detail are
    // still what it wrote. Once the link task has stored something else, neither branch below
    // mistakes that for its own.
    bool showing_refusal = shown.reason && guard->state == CloudConnectionState::BackingOff && guard->detail == shown.reason;
    if (verdict.refused) {
        if (guard->state != CloudConnectionState::Connected && !showing_refusal)
            co_return;
        // The first refusal over CONNECTED shows 1, the next one in a row 2, and so on. At the
        // largest value the count starts again at 1 instead of wrapping to 0.
        shown.count = showing_refusal && shown.count < std::numeric_limits<std::uint32_t>::max() ? shown.count + 1 : 1;
        shown.reason = verdict.reason;
        guard->state = CloudConnectionState::BackingOff;
        guard->connected_at.reset();
        guard->reconnect_attempt = shown.count;
        guard->detail = verdict.reason;
        co_return;
    }
    if (showing_refusal) {
        guard->state = CloudConnectionState::Connected;
        guard->connected_at = support::utc_now();
        guard->reconnect_attempt = 0;
        guard->detail = std::string(https_mode_detail);
    }
    // An acceptance also ends the run of refusals when nothing was on show, so the next refusal
    // counts from 1.
    shown = {};
}

}

// Each turn shows the gathered verdicts, takes in a pairing change, then asks for one tick and
// either sleeps or runs that step. Failed steps are logged and the loop goes on; only the closed
// stop gate ends it.
boost::asio::awaitable<void> run_sync_worker(CloudSettings settings, std::filesystem::path data_dir, database::Pool pool,
    std::shared_ptr<StatusLock> status, PairingChangeReceiver receiver, SyncOptions options)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    std::mt19937 random(std::random_device {}());
    auto coin = [&random] { return std::bernoulli_distribution(0.5)(random); };
    const auto heartbeat_every = scaled(heartbeat_period, options.time_scale);
    const auto drain_every = scaled(drain_period, options.time_scale);
    SyncSchedule schedule(SyncSchedule::Clock::now(), heartbeat_every, drain_every);
    // Verdicts arrive while a step runs and are shown once it is over.
    std::vector<DeviceVerdict> verdicts;
    auto collect = [&verdicts](DeviceVerdict verdict) { verdicts.push_back(std::move(verdict)); };
    ShownRefusal shown;
    bool watching = true;
    for (;;) {
        // Every `continue` below leads back here, so a step's verdicts are shown before the worker
        // sleeps, starts another step or returns.
        for (const auto& verdict : verdicts) {
            auto showing = show_verdict(*status, verdict, shown);
            co_await std::move(showing);
        }
        verdicts.clear();
        // A new pairing is confirmed and its queued rows leave at once, not at the next ticks.
        if (watching && receiver.has_changed()) {
            // This marks the change as seen. Otherwise has_changed() would stay true and every
            // turn would start the schedule afresh.
            auto seeing = receiver.changed();
            co_await std::move(seeing);
            schedule = SyncSchedule(SyncSchedule::Clock::now(), heartbeat_every, drain_every);
        }
        auto tick = schedule.take_due(SyncSchedule::Clock::now(), coin);
        if (!tick) {
            timer.expires_at(schedule.next_due());
            // Once the watch is closed, waiting on it would end at once each time and the loop
            // would spin, so only the timer is awaited from then on.
            if (!watching) {
                auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                co_await std::move(waiting);
                continue;
            }
            // A copy waits, so a change that loses the race to the timer stays unseen on the receiver.
            PairingChangeReceiver watcher = receiver;
            auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || watcher.changed();
            auto woken = co_await std::move(waiting);
            // Index 1 means the watch finished first. A real change needs nothing more here,
            // because `receiver` has not seen it yet and the next turn picks it up.
            if (woken.index() == 1 && std::get<1>(woken) == support::channels::WatchStatus::Closed)
                watching = false;
            continue;
        }
        // The gate is looked at only when a tick is due, so a sleeping worker notices a stop at
        // its next tick, normally within one drain period.
        if (options.stop_gate.closed())
            co_return;
        if (*tick == SyncSchedule::Tick::Drain) {
            // The pass lives to the end of this block and so covers the request and the recording
            // of its answer.
            auto pass = options.stop_gate.enter();
            if (!pass)
                co_return;
            auto draining = drain_outbox(settings, data_dir, pool, options.client, collect);
            auto drained = co_await std::move(draining);
            if (!drained)
                log::warn(log_target, drain_failed_message, {{"error", drained.error().text()}});
            continue;
        }
        // The heartbeat, like the drain, waits until the user has paired this device.
        auto checking = database::run(pool, [](database::Connection& db) { return choose_device(db); });
        auto device = co_await std::move(checking);
        // The heartbeat's tick is already spent here. After a database error, an unpaired device
        // or a failed request, the next try comes a full period later, unless a pairing change
        // restarts the schedule.
        if (!device) {
            log::warn(log_target, heartbeat_failed_message, {{"error", device.error().text()}});
            continue;
        }
        if (!*device || !(*device)->paired)
            continue;
        auto beating = pairing::send_device_heartbeat(pool, data_dir, settings.cloud_api_url, settings.config_verifying_key, options.client);
        auto beat = co_await std::move(beating);
        if (beat) {
            log::debug(log_target, heartbeat_succeeded_message);
            collect({});
            continue;
        }
        log::warn(log_target, heartbeat_failed_message, {{"error", beat.error().text()}});
        using Kind = pairing::PairingError::Kind;
        auto kind = beat.error().kind();
        auto answered = beat.error().service_status();
        // Only a 401 or 403 counts against the device. A heartbeat that failed for another reason,
        // such as a status of 500, gives no verdict and leaves the link status as it is.
        if (kind == Kind::CloudRejected && refuses_device(answered))
            collect({true, beat.error().text()});
        else if (kind == Kind::InvalidConfigUpdate || kind == Kind::ConfigSignature)
            collect({}); // the service took the heartbeat; only its update was refused
    }
}

}
