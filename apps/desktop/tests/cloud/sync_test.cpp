/*
 * Runs the outbox drain, the batch builder, the tick schedule and the sync worker, mostly against
 * a fake cloud service held by the fixture, and compares what the service received with what
 * outbound_events says afterwards. The outbox tests share one path: pair the device, insert rows,
 * script the service's answers, drain, then read the rows back by id. The batch and schedule tests
 * pass in rows and times directly and need neither database nor service. The worker tests run on a
 * second runtime, so they poll for a result instead of reading it straight after a call.
 */
#include "cloud/sync.hpp"
#include "cloud_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <random>
#include <thread>

namespace tessarine {
namespace {

using testing::CloudTest;

// What the tests read back of one outbox row. Times stay as the database's text, so that their
// written form can be checked as well as their value.
struct Row {
    std::string id;
    // Empty while the column is NULL, which is how a waiting row is told from a delivered one.
    std::optional<std::string> sent_at;
    // Rises on a delivery as well as on a refusal: a row sent at the first try ends with 1, not 0.
    std::int64_t attempts = 0;
    std::string next_attempt_at;
};

class SyncTest : public CloudTest {
protected:
    // The fake service is reached by its base URL; no test here starts a listener on the socket
    // address.
    cloud::CloudSettings settings() { return {cloud().base_url(), "wss://127.0.0.1:1/v1/agent", std::nullopt}; }

    // Runs one drain step and blocks until it ends. A step sends at most one batch, so a longer
    // backlog needs several calls.
    Result<void, TextError> drain(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        return run(cloud::drain_outbox(settings(), data_dir(), pool(), client(timeout)));
    }

    // Rows created one second apart from an hour ago, inserted in shuffled order so that only
    // created_at can give their order. Answers their ids, oldest first.
    std::vector<std::string> insert_rows(int count, std::string type = "SIGNAL",
        std::string payload = R"( { "z": 1, "a": [1, 2.5] } )")
    {
        // m_inserted carries the sequence on from one call to the next: after 120 rows the next
        // one starts 3480 s ago, later than those before it. More than 3600 rows in one test would
        // reach into the future, where a row is not yet due.
        auto start = support::utc_now() - std::chrono::hours(1) + std::chrono::seconds(m_inserted);
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; i < count; ++i)
            rows.emplace_back(support::new_uuid_text(), support::format_sql_time(start + std::chrono::seconds(i)));
        m_inserted += count;
        // The copy is shuffled for inserting, while rows keeps the time order that the returned
        // ids need.
        auto shuffled = rows;
        // The fixed seed gives the same insertion order on each run, so a failure can be repeated.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        auto db = lease();
        for (const auto& [id, created_at] : shuffled) {
            // created_at is bound a second time as next_attempt_at, which lies in the past and
            // makes the row due at the first drain. The columns left out rely on the table's
            // defaults; the tests count on no sent_at and 0 attempts.
            auto inserted = support::sqlite::execute(*db,
                "INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) VALUES (?, ?, ?, ?, ?)",
                id, type, payload, created_at, created_at);
            // A non-fatal check, because the fatal assertions can only be used in functions that
            // return void.
            EXPECT_TRUE(inserted.has_value());
        }
        std::vector<std::string> ids;
        for (auto& row : rows)
            ids.push_back(row.first);
        return ids;
    }

    // The id must name an inserted row, since the columns are read straight after the check.
    Row row(const std::string& id)
    {
        auto db = lease();
        auto statement = db->prepare("SELECT id, sent_at, attempt_count, next_attempt_at FROM outbound_events WHERE id = ?");
        EXPECT_TRUE(statement && statement->bind_all(id) && statement->step().value_or(false));
        return {statement->text(0), statement->optional_text(1), statement->int64(2), statement->text(3)};
    }

    // Counts waiting rows whether or not they are due, so rows held back or parked are included.
    std::int64_t unsent()
    {
        auto db = lease();
        return *testing::query_int(*db, "SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NULL");
    }

    // The number as the service saw it: a drain that finds nothing due leaves it unchanged.
    std::uint64_t sync_requests() { return cloud().stats().find("requests")->find("sync")->as_u64(); }

    // next_attempt_at lies delay after a moment between the two times.
    static void expect_moved(const Row& r, support::TimePoint before, support::TimePoint after, std::chrono::seconds delay)
    {
        auto next = support::parse_time(r.next_attempt_at);
        // Leaves this helper, not the calling test, and keeps the comparisons below from reading
        // an empty result.
        ASSERT_TRUE(next.has_value()) << r.next_attempt_at;
        // The millisecond gives room for a stored time cut to a coarser fraction than the clock's.
        // With before at 12:00:00.0007 and a delay of 10 s, a stored 12:00:10.000 still passes.
        // Cutting makes a time earlier, so the upper bound needs no such room.
        EXPECT_GE(*next, before + delay - std::chrono::milliseconds(1)) << r.id;
        EXPECT_LE(*next, after + delay) << r.id;
        EXPECT_TRUE(r.next_attempt_at.ends_with("+00:00")) << r.next_attempt_at;
    }

private:
    // Rows this test has inserted so far, used as an offset in seconds. The test framework builds
    // a new fixture for each test, so it starts at 0.
    int m_inserted = 0;
};

TEST_F(SyncTest, ABacklogLeavesOldestFirstInBatchesOfFifty)
{
    // An unpaired device drains successfully without making a request, so the checks below depend
    // on this pairing.
    pair_directly();
    auto ids = insert_rows(120);
    // Three steps carry 50, 50 and 20 rows; the fourth finds the outbox empty and must still
    // succeed.
    for (int step = 0; step < 4; ++step)
        ASSERT_OK(drain());
    auto stats = cloud().stats();
    EXPECT_EQ(support::json::to_string(*stats.find("batch_sizes")), "[50,50,20]");
    const auto& events = stats.find("events")->as_array();
    // Fatal, because the loop uses the same index for ids, which holds 120 entries.
    ASSERT_EQ(events.size(), 120u);
    // The service lists events as they arrived and ids runs oldest first, so equal positions prove
    // the order within a batch and from one batch to the next.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].find("event_id")->as_string(), ids[i]) << i;
        EXPECT_EQ(events[i].find("type")->as_string(), "signal");
    }
    // The stored text has z first and extra spaces. It travels as a JSON value rather than as a
    // quoted string, and prints with sorted keys and no spaces.
    EXPECT_EQ(support::json::to_string(*events[0].find("payload")), R"({"a":[1,2.5],"z":1})");
    EXPECT_TRUE(events[0].find("occurred_at")->as_string().ends_with("+00:00"));
    EXPECT_EQ(unsent(), 0);
    auto first = row(ids[0]);
    EXPECT_EQ(first.attempts, 1);
    EXPECT_TRUE(first.sent_at && first.sent_at->ends_with("+00:00"));
    EXPECT_EQ(sync_requests(), 3u) << "an empty outbox makes no request";
}

// Sets two kinds of refusal side by side: an answer that names single rows, which parks just
// those, and an error status, which holds back the whole batch for a short time.
TEST_F(SyncTest, TheServiceDecidesRowByRow)
{
    pair_directly();
    auto ids = insert_rows(50);
    // Indices count from 0 within the batch. The 50 rows fill exactly one batch in age order, so
    // index 1 is ids[1].
    cloud().script("sync", R"([{"kind":"errors","indices":[1]}])");
    // The drain reads the clock somewhere between these two moments, so the new due time is
    // checked against a range.
    auto before = support::utc_now();
    ASSERT_OK(drain());
    auto after = support::utc_now();
    auto refused = row(ids[1]);
    EXPECT_FALSE(refused.sent_at.has_value());
    EXPECT_EQ(refused.attempts, 1);
    // 2,592,000 s is 30 × 86,400 s, or 30 days. A row the service refuses by name is parked at its
    // first attempt, without the shorter waits first.
    expect_moved(refused, before, after, std::chrono::seconds(2'592'000));
    EXPECT_TRUE(row(ids[0]).sent_at.has_value());
    EXPECT_TRUE(row(ids[49]).sent_at.has_value());
    EXPECT_EQ(unsent(), 1);

    // A 503 moves every row of its batch 10 s on; until then nothing is offered again.
    auto more = insert_rows(3);
    cloud().script("sync", R"([{"kind":"status","status":503,"raw":""}])");
    before = support::utc_now();
    auto rejected = drain();
    after = support::utc_now();
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().text(), "sync drain was rejected with status 503 Service Unavailable");
    for (const auto& id : more) {
        auto r = row(id);
        EXPECT_FALSE(r.sent_at.has_value());
        EXPECT_EQ(r.attempts, 1);
        expect_moved(r, before, after, std::chrono::seconds(10));
    }
    // By now three rows wait 10 s and one waits 30 days, so the next drain succeeds with nothing
    // to send and the count stays put.
    auto requests = sync_requests();
    ASSERT_OK(drain());
    EXPECT_EQ(sync_requests(), requests);
}

// When no usable answer arrives, the attempt is not counted and the rows stay due. The cases can
// therefore run one after another on the same five rows without resetting them.
TEST_F(SyncTest, FailuresBeforeAnAnswerLeaveEveryRowAsItWas)
{
    pair_directly();
    auto ids = insert_rows(5);
    // Just the start of the error is compared, since what follows may hold a parser's or the
    // system's own words. The size 1048577 in the table is 1024 × 1024 + 1, the smallest body over
    // the limit.
    struct Case {
        std::string label, action, expected_start;
        std::chrono::seconds timeout {30};
    };
    // Only the hung service needs its time-out to end the request, and the test waits it out: a few
    // seconds, still many handshakes long on a loaded machine. The others have room, so a slow
    // moment cannot leave a step unused for the next case to meet.
    const Case cases[] = {
        {"hung service", R"([{"kind":"hang"}])", "sync drain request failed: request timed out after 3 s", std::chrono::seconds(3)},
        {"non-JSON answer", R"([{"kind":"non_json"}])", "invalid sync drain response: "},
        {"answer over 1 MiB", R"([{"kind":"large","status":200,"size":1048577}])",
            "invalid sync drain response: answer body exceeds 1048576 bytes"},
        {"dropped after storing", R"([{"kind":"drop_after_storing"}])", "sync drain request failed: reading the answer failed"},
    };
    for (const auto& c : cases) {
        cloud().script("sync", c.action);
        auto result = drain(c.timeout);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_THAT(result.error().text(), ::testing::StartsWith(c.expected_start)) << c.label;
        for (const auto& id : ids) {
            auto r = row(id);
            EXPECT_FALSE(r.sent_at.has_value()) << c.label;
            EXPECT_EQ(r.attempts, 0) << c.label;
        }
    }
    // An answer of exactly 1 MiB is read; the next tick delivers the same rows.
    cloud().script("sync", R"([{"kind":"large","status":200,"size":1048576}])");
    ASSERT_OK(drain());
    EXPECT_EQ(unsent(), 0);
    // The non-JSON and the dropped answers came after the service had stored the events: it saw
    // the same ids twice, which is why it must tell duplicates apart by id.
    auto stats = cloud().stats();
    // The pointers are checked before use, so that unexpected statistics are printed instead of
    // ending the test run with a crash.
    const auto* counts = stats.is_object() ? stats.find("event_counts") : nullptr;
    ASSERT_TRUE(counts && counts->find(ids[0])) << support::json::to_string(stats);
    // Two, not three: the final delivery got a scripted answer and added nothing to the count,
    // like the hung and the oversized ones.
    EXPECT_EQ(counts->find(ids[0])->as_u64(), 2u);
}

TEST_F(SyncTest, RowsWaitOutAServiceThatIsDown)
{
    pair_directly();
    auto ids = insert_rows(3);
    auto base = cloud().base_url();
    cloud().stop_serving();
    auto down = drain();
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().text(), "sync drain request failed: connecting failed: Connection refused (127.0.0.1:"
            + std::to_string(cloud().port()) + ")");
    EXPECT_EQ(unsent(), 3);
    EXPECT_EQ(row(ids[0]).attempts, 0);

    // The service back (on a new port): the next tick delivers.
    testing::FakeCloud restarted;
    ASSERT_TRUE(restarted.started());
    // The new service starts with records of its own, so it must be told this device's id and
    // public key before it can accept its requests.
    restarted.register_device(device_id, public_key);
    auto options = client();
    // The client must trust the new service's certificate authority in place of the stopped one's.
    options.extra_ca_file = restarted.ca_file();
    // The settings are written out here because settings() still names the stopped service.
    ASSERT_OK(run(cloud::drain_outbox({restarted.base_url(), "", std::nullopt}, data_dir(), pool(), options)));
    EXPECT_EQ(unsent(), 0);
}

// Four separate inserts put the two bad rows between two good ones in age, so the delivery of the
// last row proves that the drain went on past them.
TEST_F(SyncTest, RowsThatCannotBeSentAreSteppedOverThenParked)
{
    pair_directly();
    auto first = insert_rows(1);
    auto unknown_type = insert_rows(1, "TELEMETRY");
    auto bad_payload = insert_rows(1, "SIGNAL", "{not json");
    auto last = insert_rows(1);
    testing::LogCapture logs;
    auto before = support::utc_now();
    auto result = drain();
    auto after = support::utc_now();
    ASSERT_FALSE(result.has_value());
    // Both bad rows fail in this step, yet the error returned is the payload's; the unsupported
    // type shows in the row and in the log.
    EXPECT_THAT(result.error().text(), ::testing::StartsWith("invalid outbox payload: "));
    EXPECT_TRUE(row(first[0]).sent_at.has_value());
    EXPECT_TRUE(row(last[0]).sent_at.has_value());
    for (const auto& id : {unknown_type[0], bad_payload[0]}) {
        auto r = row(id);
        EXPECT_FALSE(r.sent_at.has_value());
        EXPECT_EQ(r.attempts, 1);
        expect_moved(r, before, after, std::chrono::seconds(10));
    }
    EXPECT_EQ(cloud().stats().find("events")->as_array().size(), 2u);

    // The sixth failure parks the row for 30 days and says which row and why.
    {
        auto db = lease();
        // Five earlier failures make the next one the sixth. Setting next_attempt_at back to
        // created_at makes the rows due now instead of in 10 s.
        testing::exec_sql(*db, "UPDATE outbound_events SET attempt_count = 5, next_attempt_at = created_at WHERE sent_at IS NULL");
    }
    before = support::utc_now();
    ASSERT_FALSE(drain().has_value());
    after = support::utc_now();
    for (const auto& id : {unknown_type[0], bad_payload[0]}) {
        auto r = row(id);
        EXPECT_EQ(r.attempts, 6);
        expect_moved(r, before, after, std::chrono::seconds(2'592'000));
    }
    auto lines = logs.lines();
    // The capture began before the first drain, so a total of 2 also shows that the first failure,
    // at attempt 1, did not log a parking.
    auto parked = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("parked an outbox row that cannot be sent") != std::string::npos
            && line.find("\"WARN\"") != std::string::npos;
    });
    EXPECT_EQ(parked, 2);
    // The id and the reason must stand on the same line, or a reader of the log could not match
    // them.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(unknown_type[0]) != std::string::npos
            && line.find("unsupported outbox event type TELEMETRY") != std::string::npos;
    }));
}

// The service takes the batch, but the local note of it fails halfway: rows recorded earlier stay
// recorded, and the drain reports the database error.
TEST_F(SyncTest, AFailedUpdateEndsTheStepAndKeepsTheRowsBeforeIt)
{
    pair_directly();
    auto ids = insert_rows(3);
    {
        auto db = lease();
        // The trigger matches ids[1], the middle row by age. ABORT undoes the refused statement
        // alone, so the update of ids[0] before it can stand.
        testing::exec_sql(*db, "CREATE TRIGGER refuse_third BEFORE UPDATE ON outbound_events WHEN OLD.id = '" + ids[1]
                + "' BEGIN SELECT RAISE(ABORT, 'row is locked'); END");
    }
    auto result = drain();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().text(), ::testing::StartsWith("local database error: "));
    EXPECT_THAT(result.error().text(), ::testing::HasSubstr("row is locked"));
    EXPECT_TRUE(row(ids[0]).sent_at.has_value());
    EXPECT_FALSE(row(ids[1]).sent_at.has_value());
    EXPECT_FALSE(row(ids[2]).sent_at.has_value());
    // Still 0, so the step ended at the failure without going on to the youngest row.
    EXPECT_EQ(row(ids[2]).attempts, 0);
}

TEST_F(SyncTest, NothingLeavesWhileTheDeviceIsUnpaired)
{
    // The service knows the device, so what holds the rows back is the missing paired_at in the
    // local database.
    cloud().register_device(device_id, public_key);
    insert_rows(3);
    // Being unpaired is not an error: the step succeeds and leaves the rows for later.
    ASSERT_OK(drain());
    EXPECT_EQ(sync_requests(), 0u);
    EXPECT_EQ(unsent(), 3);
    {
        auto db = lease();
        testing::exec_sql(*db, "UPDATE devices SET paired_at = '2026-01-01T00:00:00+00:00'");
    }
    ASSERT_OK(drain());
    EXPECT_EQ(unsent(), 0);
}

TEST(SyncBatch, BuildsTheSignedBodyOrSaysWhichRowsCannotGo)
{
    using cloud::SyncOutboxRow;
    // The first payload names z twice and the later value wins, so {"c":"é"} goes out and the null
    // inside the earlier one disappears with it. COMMAND_RESULT goes out as trade, so the outgoing
    // type is not simply the stored one in lower case.
    std::vector<SyncOutboxRow> rows = {
        {"e1", "COMMAND_RESULT", R"( {"z": {"c": "x", "b": null}, "a": [1, 2.5], "z": {"c": "é"}} )", "2026-03-01T09:30:00+00:00"},
        {"e2", "ACCOUNT_SNAPSHOT", "[]", "2026-03-01T09:30:01.5+00:00"},
    };
    // Timestamp and signature are handed in and must come out unchanged, so no key is needed here.
    auto batch = cloud::build_sync_batch("dev_0123456789abcdef", "2026-03-01T09:30:02.000Z", "c2ln", rows);
    ASSERT_OK(batch);
    EXPECT_EQ(support::json::to_canonical_string(*batch),
        R"({"device_id":"dev_0123456789abcdef","events":[{"event_id":"e1","occurred_at":"2026-03-01T09:30:00+00:00",)"
        R"("payload":{"a":[1,2.5],"z":{"c":"é"}},"type":"trade"},{"event_id":"e2","occurred_at":"2026-03-01T09:30:01.5+00:00",)"
        R"("payload":[],"type":"account_snapshot"}],"signature":"c2ln","timestamp":"2026-03-01T09:30:02.000Z"})");

    // Types match by case, so lower-case signal is refused. The quote in the next id and the line
    // break in its type check the escaping in the error text.
    rows.push_back({"e3", "signal", "{}", "t"});
    rows.push_back({"e\"4", "BAD\nTYPE", "{}", "t"});
    // One unsupported row fails the whole batch, and the error lists both bad rows in order,
    // leaving out e1 and e2.
    auto unsupported = cloud::build_sync_batch("d", "t", "s", rows);
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_EQ(unsupported.error().text(),
        R"(outbox batch has unsupported event types: [Object {"error": String("unsupported outbox event type signal"), )"
        R"("event_id": String("e3")}, Object {"error": String("unsupported outbox event type BAD\nTYPE"), )"
        R"("event_id": String("e\"4")}])");

    // A payload that is not JSON stops the batch even after unsupported rows.
    rows.push_back({"e5", "SIGNAL", "{\"a\":", "t"});
    auto invalid = cloud::build_sync_batch("d", "t", "s", rows);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_THAT(invalid.error().text(), ::testing::StartsWith("invalid outbox payload: "));
}

TEST(SyncSchedule, BothTimersFireAtStartAndMissedTicksComeAtOnce)
{
    using Tick = cloud::SyncSchedule::Tick;
    // Times are passed in, so hours of ticks can be tested without sleeping.
    auto start = cloud::SyncSchedule::Clock::now();
    // With both timers due at the same moment the coin decides: heads gives the heartbeat first,
    // tails the drain.
    for (bool heads : {true, false}) {
        cloud::SyncSchedule schedule(start);
        auto coin = [heads] { return heads; };
        auto first = schedule.take_due(start, coin);
        auto second = schedule.take_due(start, coin);
        EXPECT_EQ(first, heads ? Tick::Heartbeat : Tick::Drain);
        EXPECT_EQ(second, heads ? Tick::Drain : Tick::Heartbeat);
        EXPECT_EQ(schedule.take_due(start, coin), std::nullopt);
        EXPECT_EQ(schedule.next_due(), start + std::chrono::seconds(1));
    }
    // A drain that took 3.5 s: three drain ticks come due one after another, then the timer waits.
    cloud::SyncSchedule schedule(start);
    auto never = [] { return false; };
    // These two calls use up the ticks due at the start, one for each timer.
    schedule.take_due(start, never);
    schedule.take_due(start, never);
    // At 3.5 s the drain ticks of seconds 1, 2 and 3 are due and that of second 4 is not.
    auto late = start + std::chrono::milliseconds(3500);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(schedule.take_due(late, never), Tick::Drain) << i;
    EXPECT_EQ(schedule.take_due(late, never), std::nullopt);
    auto next_heartbeat = start + std::chrono::seconds(900);
    cloud::SyncSchedule fresh(start);
    fresh.take_due(start, never);
    fresh.take_due(start, never);
    int drains = 0;
    std::optional<Tick> tick;
    // The loop ends at the first answer that is not a drain and keeps it in tick, so the check
    // below can tell a heartbeat from nothing due.
    while ((tick = fresh.take_due(next_heartbeat, never)) == Tick::Drain)
        ++drains;
    EXPECT_EQ(drains, 900); // the drain due at the same moment as the heartbeat goes first on this coin
    EXPECT_EQ(tick, Tick::Heartbeat);
}

TEST_F(SyncTest, TheWorkerDeliversAndNeverLogsSecrets)
{
    testing::LogCapture logs;
    // At debug level the detailed lines are captured too, so the search for secrets covers them.
    log::set_filter(log::Filter::parse_or_info("debug"));
    auto token = cloud().issue_token();
    auto handle = cloud::make_handle().first;
    // A full pairing rather than pair_directly, so that there is a real token and a credential to
    // look for in the log.
    ASSERT_OK(run(pairing::complete_pairing({pool(), data_dir(), cloud().base_url(), handle, client()}, token, "Desk")));
    auto credential = cloud().stats().find("devices")->find(device_id)->find("credential")->as_string();
    // 60 rows make a batch of 50 and one of 10; the scripted 500 meets the first.
    auto ids = insert_rows(60);
    cloud().script("sync", R"([{"kind":"status","status":500,"raw":"no"}])");
    cloud().script("heartbeat", R"([{"kind":"status","status":503,"raw":""}])");

    runtime::Runtime worker_runtime(1);
    worker_runtime.spawn("sync worker", cloud::run_sync_worker(settings(), data_dir(), pool(), handle->status,
                                            cloud::make_handle().second, {client()}));
    // The 500 holds the rows for 10 s; everything is delivered well within the bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (unsent() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stopped before the statistics and the log are read, so that neither grows during the checks.
    worker_runtime.stop();
    EXPECT_EQ(unsent(), 0);
    auto stats = cloud().stats();
    // The heartbeat fires at the start and is next due after 900 s, far beyond the 40 s bound. The
    // count of 1 shows that the failed one was not repeated early.
    EXPECT_EQ(stats.find("requests")->find("heartbeat")->as_u64(), 1u);

    auto lines = logs.lines();
    auto has = [&](std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("sync drain was rejected with status 500 Internal Server Error"));
    EXPECT_TRUE(has("device heartbeat failed"));
    EXPECT_FALSE(has(token));
    EXPECT_FALSE(has(credential));
}

// The worker as the HTTPS mode runs it, at a tenth of real time, beside a link shown connected.
class SyncWorkerTest : public SyncTest {
protected:
    // A fatal assertion leaves the test body early, so the worker is also stopped here, while the
    // fixture it uses still exists. After a normal stop this does nothing more.
    void TearDown() override { stop_worker(); }

    void start_worker()
    {
        // The receiver comes from the same pair as the handle kept here, so a pairing completed
        // through m_handle reaches the worker.
        auto [handle, receiver] = cloud::make_handle();
        m_handle = handle;
        // Set before the worker starts, so that a later change of status can be put down to the
        // worker.
        run(cloud::set_status(*handle->status, cloud::CloudConnectionState::Connected, 0, std::string(cloud::https_mode_detail)));
        m_worker.emplace(1);
        // The factor 0.1 turns the 1 s drain interval into 0.1 s and the 900 s heartbeat interval
        // into 90 s.
        m_worker->spawn("sync worker",
            cloud::run_sync_worker(settings(), data_dir(), pool(), handle->status, std::move(receiver), {client(), 0.1}));
    }

    void stop_worker()
    {
        if (m_worker)
            m_worker->stop();
        // The handle goes while the runtime still exists: dropping it wakes the worker's wait for a
        // pairing change, and that wake is posted to the runtime's executor.
        m_handle.reset();
        m_worker.reset();
    }

    cloud::CloudStatus status() { return run(cloud::read_status(*m_handle->status)); }
    std::uint64_t heartbeats() { return cloud().stats().find("requests")->find("heartbeat")->as_u64(); }

    std::shared_ptr<cloud::CloudHandle> m_handle;

private:
    // Optional, so that one test can start a worker, stop it and start another on a new runtime.
    std::optional<runtime::Runtime> m_worker;
};

TEST_F(SyncWorkerTest, ARefusedDeviceShowsTheServicesReasonUntilTheServiceTakesItAgain)
{
    using cloud::CloudConnectionState;
    pair_directly();
    // The scripted answer holds just the code device_revoked; the status must show this sentence
    // for it.
    const std::string reason = "This device was revoked from the dashboard. Restore it there before pairing again.";
    for (std::string route : {"heartbeat", "sync"}) {
        SCOPED_TRACE(route);
        // A heartbeat of the other case says nothing of the device, so only the route under test decides.
        if (route == "sync") {
            // An empty outbox makes no request, so without a row the scripted sync answer would
            // not be met.
            insert_rows(1);
            cloud().script("heartbeat", R"([{"kind":"status","status":503,"raw":""}])");
        }
        // Scripted before the worker starts, because both timers fire at once.
        cloud().script(route, R"([{"kind":"status","status":403,"body":{"error":{"code":"device_revoked"}}}])");
        start_worker();
        ASSERT_TRUE(wait_until([&] { return status().detail == reason; })) << cloud::to_json(status());
        auto refused = status();
        EXPECT_EQ(refused.state, CloudConnectionState::BackingOff);
        EXPECT_EQ(refused.reconnect_attempt, 1u);
        EXPECT_FALSE(refused.connected_at.has_value());

        // The next batch the service takes brings the link back.
        insert_rows(1);
        ASSERT_TRUE(wait_until([&] { return status().state == CloudConnectionState::Connected; })) << cloud::to_json(status());
        EXPECT_EQ(status().detail, std::string(cloud::https_mode_detail));
        EXPECT_TRUE(status().connected_at.has_value());
        // Ends this case's worker before the next case scripts its answers, which the old worker
        // could otherwise use up.
        stop_worker();
    }
}

TEST_F(SyncWorkerTest, APairingSendsAHeartbeatAtOnce)
{
    pair_directly();
    start_worker();
    // Waits for the heartbeat sent at the start, so that the second one can be put down to the new
    // pairing.
    ASSERT_TRUE(wait_until([&] { return heartbeats() == 1; }));
    // Paired again: the next heartbeat tick is 90 s away at this scale, yet one goes out now.
    ASSERT_OK(run(pairing::complete_pairing({pool(), data_dir(), cloud().base_url(), m_handle, client()}, cloud().issue_token(), "Desk")));
    EXPECT_TRUE(wait_until([&] { return heartbeats() == 2; }));
}

}
}
