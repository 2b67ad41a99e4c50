// The maintenance window commands on a large local history, called through the dispatcher's
// database path: get_sync_health on a 100,000-row outbox with 32 calls in flight (the screens
// poll it), and clear_local_history of 200,000 rows across the ten history tables.

#include "database.hpp"
#include "database/async.hpp"
#include "maintenance.hpp"
#include "resync.hpp"
#include "runtime.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace tessarine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owns a fresh directory under the system's temporary folder and removes it with all its contents
// at the end of its life. Declare it before the pool that opens a file in it: locals are destroyed
// in reverse order, so the pool then goes first.
class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp replaces the six X characters in place, which is why the path is a mutable
        // string and is stored only after the call.
        std::string pattern = (fs::temp_directory_path() / "tessarine-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() { fs::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

// Turns a failed connect into an exception, as the benchmarks have no use for a run without a
// database.
database::Pool connect_or_throw(const std::string& path)
{
    auto pool = database::connect(path);
    if (!pool)
        throw std::runtime_error(pool.error().text());
    return std::move(*pool);
}

// Runs the whole script on one leased connection, and the lease ends with the call. A script that
// uses a temporary table must create, use and drop it in a single call, since SQLite keeps such
// tables per connection.
void exec_or_throw(const database::Pool& pool, const std::string& sql)
{
    auto lease = pool.acquire();
    if (!lease)
        throw std::runtime_error(lease.error().text());
    if (auto done = (*lease)->exec(sql); !done)
        throw std::runtime_error(done.error().text());
}

// `rows` outbox rows over four event types; one in `undelivered_every` undelivered, some of those
// failing.
void fill_outbox(const database::Pool& pool, int rows, int undelivered_every)
{
    // Only the braces belong to fmt, so the payload is written doubled and arrives as {}, while
    // the % marks are left for SQLite's printf. Row i is placed i seconds into the day and wraps
    // after 24 hours: i = 3661 gets 01:01:01 and i = 100000 gets 03:46:40. With undelivered_every
    // at 100, 1,000 of 100,000 rows have no sent_at; with 5, 20,000 have none.
    exec_or_throw(pool, fmt::format(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
        INSERT INTO outbound_events (id, event_type, payload_json, created_at, attempt_count, next_attempt_at, sent_at)
        SELECT printf('e%08d', i), CASE i % 4 WHEN 0 THEN 'SIGNAL' WHEN 1 THEN 'COMMAND_RESULT' WHEN 2 THEN 'ACCOUNT_SNAPSHOT' ELSE 'POSITION_EVENT' END,
          '{{}}', printf('2026-03-01T%02d:%02d:%02d+00:00', (i / 3600) % 24, (i / 60) % 60, i % 60), i % 9,
          printf('2026-03-01T%02d:%02d:%02d+00:00', (i / 3600) % 24, (i / 60) % 60, i % 60),
          CASE WHEN i % {} = 0 THEN NULL ELSE printf('2026-03-02T%02d:%02d:%02d+00:00', (i / 3600) % 24, (i / 60) % 60, i % 60) END
        FROM n;)sql", rows, undelivered_every));
}

// 20,000 rows in each of the ten history tables, every command final and every event delivered;
// each command opened its signal's trade, which has ended.
void fill_history(const database::Pool& pool)
{
    // The number i ties the rows together: command c7 belongs to signal s7 of message m7. Rows are
    // written before those that name them, which also suits enforced foreign keys. The benchmark
    // below compares the cleared total with 200,000, so a new row count here needs a new figure
    // there.
    exec_or_throw(pool, R"sql(
        INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('t1', 'MT5_LOCAL', 'One');
        CREATE TEMP TABLE n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20000) SELECT i FROM k;
        INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
          SELECT 'c' || i, 2, 'a', 't1', 'OPEN_POSITION', 'FILLED', '{}', '2026-03-01T09:00:00+00:00' FROM n;
        INSERT INTO execution_results (command_id, terminal_id, result_json, received_at) SELECT 'c' || i, 't1', '{}', 'x' FROM n;
        INSERT INTO command_events (id, command_id, status, occurred_at) SELECT 'e' || i, 'c' || i, 'FILLED', 'x' FROM n;
        INSERT INTO ea_command_deliveries (command_id, terminal_id, delivered_at) SELECT 'c' || i, 't1', 'x' FROM n;
        INSERT INTO ea_request_receipts (endpoint, request_id, terminal_id, response_json, created_at) SELECT 'r', 'r' || i, 't1', '{}', 'x' FROM n;
        INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at, processed_at, expires_at)
          SELECT 'm' || i, 'telegram:default', 'c', i, 'BUY GOLD', 'PARSED', 'x', 'x', 'x', 'x' FROM n;
        INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at)
          SELECT 's' || i, 'm' || i, 2, 'GOLD', 'BUY', 'x' FROM n;
        INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id,
            source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at)
          SELECT 's' || i, 't1', 'telegram:default', 'c', 'm' || i, i, 'c' || i, 'GOLD', 'XAUUSD', 'BUY', 0.1, 'CLOSED', 'x', 'x' FROM n;
        INSERT INTO signal_trade_commands (command_id, trade_signal_id, destination_id, intent, created_at)
          SELECT 'c' || i, 's' || i, 't1', 'OPEN', 'x' FROM n;
        INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at, sent_at)
          SELECT 'o' || i, 'SIGNAL', '{}', 'x', 'x', '2026-03-01T09:00:00+00:00' FROM n;
        INSERT INTO cloud_inbox (message_id, protocol_version, message_type, payload_json, sent_at, received_at)
          SELECT 'i' || i, 2, 'TRADE_COMMAND', '{}', 'x', 'x' FROM n;
        INSERT INTO application_logs (level, message, created_at) SELECT 'INFO', 'x', 'x' FROM n;
        DROP TABLE n;
    )sql");
}

// The pool is taken by value so that the coroutine keeps its own handle across the suspension; the
// latencies and the mutex are references and must outlive the call.
boost::asio::awaitable<void> one_health_call(database::Pool pool, std::vector<double>& latencies, std::mutex& mutex)
{
    auto start = Clock::now();
    auto health = co_await database::run(pool, [](database::Connection& db) { return resync::sync_health(db); });
    // Taken before the mutex is locked, so waiting for other calls to store their sample is not
    // counted. Time spent waiting inside database::run is.
    auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!health)
        throw std::runtime_error(health.error().message);
    std::scoped_lock lock(mutex);
    latencies.push_back(elapsed);
}

// Rounds of concurrent calls; reports the median and the 95th percentile of one call. The first
// argument is the share of undelivered rows (1 in 100 as a healthy outbox holds them, 1 in 5 for a
// backlog after a long cloud outage), the second the calls in flight.
void BM_SyncHealth(benchmark::State& state)
{
    // Setup stays outside the loop: the calls only read the outbox, so one filled database serves
    // all the rounds.
    ScratchDir dir;
    auto pool = connect_or_throw(dir.file("agent.db"));
    fill_outbox(pool, 100'000, int(state.range(0)));
    runtime::Runtime runtime;
    std::vector<double> latencies;
    std::mutex mutex;
    const int in_flight = int(state.range(1));
    for (auto _ : state) {
        // Set to the full number before the first spawn, because an early call can finish while
        // later ones are still being started.
        std::atomic<int> left = in_flight;
        std::condition_variable done;
        std::mutex wait_mutex;
        for (int i = 0; i < in_flight; ++i) {
            // An exception from the call reaches this handler as its argument and is counted down
            // like a normal end, so the round still completes; that call leaves no sample.
            boost::asio::co_spawn(runtime.executor(), one_health_call(pool, latencies, mutex), [&](std::exception_ptr) {
                if (--left == 0) {
                    std::scoped_lock lock(wait_mutex);
                    done.notify_all();
                }
            });
        }
        std::unique_lock lock(wait_mutex);
        done.wait(lock, [&] { return left == 0; });
    }
    std::sort(latencies.begin(), latencies.end());
    // With 32 calls in flight, 20 rounds give 640 samples, and the sorted positions are 320 and
    // 608. With one call there are 20 samples, and the positions are 10 and 19.
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
    runtime.stop();
}
// Real time is used because the work runs on the runtime's threads while the benchmark's own
// thread mostly waits.
BENCHMARK(BM_SyncHealth)->Args({100, 32})->Args({100, 1})->Args({5, 32})->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_ClearLocalHistoryOf200000Rows(benchmark::State& state)
{
    // Clearing uses up the history, so each iteration fills a new database with the timer paused.
    // The lease is also taken before the timer resumes, which keeps getting a connection out of
    // the figure.
    for (auto _ : state) {
        state.PauseTiming();
        ScratchDir dir;
        auto pool = connect_or_throw(dir.file("agent.db"));
        fill_history(pool);
        auto lease = pool.acquire();
        if (!lease)
            throw std::runtime_error(lease.error().text());
        state.ResumeTiming();
        auto cleared = maintenance::clear_local_history(**lease, false);
        // A wrong total ends the benchmark, as the time of a clear that removed fewer or more rows
        // could not be compared.
        if (!cleared || cleared->total_rows != 200'000)
            throw std::runtime_error(cleared ? fmt::format("cleared {} rows", cleared->total_rows) : cleared.error().message);
    }
}
BENCHMARK(BM_ClearLocalHistoryOf200000Rows)->Unit(benchmark::kMillisecond)->Iterations(3);

}

BENCHMARK_MAIN();
