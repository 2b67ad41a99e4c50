// The two lists the window polls every 2 s while their screen is shown, called as the dispatcher
// calls their bodies: get_signal_inbox over 10,000 messages with signals and routing rows, and
// get_activity over 10,000 commands with events and results. Reports the median and the 90th
// percentile of one call; the aim is a median of at most 20 ms on a two-core machine.

#include "app/commands.hpp"
#include "bench_support.hpp"
#include "lib.hpp"
#include "runtime.hpp"
#include "support/json.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace tessarine;
using Clock = std::chrono::steady_clock;

// Messages received over the last days (none expired), every second one parsed into a signal
// routed to two destinations, each signal's command with two events and a result.
void fill(const database::Pool& pool, int rows)
{
    // The script runs as one batch, and its TEMP table is visible only to the connection that made
    // it, so every statement must share that connection. Table n holds 1 to {0}, and one i ties a
    // row's ids together: m000004, s000004 and the command ending in 000000000004. Of 10,000 rows
    // the 5,000 even ones are PARSED and get a signal; the 2,500 divisible by 4 stay QUEUED_FOR_EA
    // without completed_at; the 2,500 with i % 4 = 1 get a result. received_at moves one second
    // per row, so i = 10000 gives 2099-01-01T02:46:40. Doubled braces come out of fmt as the
    // single braces of the JSON.
    bench::exec_or_throw(pool, fmt::format(R"sql(
        INSERT INTO terminal_instances (id, destination_type, display_name) VALUES ('t1', 'MT5_LOCAL', 'One');
        INSERT INTO source_accounts (id, source_type, session_directory, authorization_status, created_at, updated_at)
          VALUES ('telegram:default', 'TELEGRAM', '/s', 'READY', 'x', 'x');
        INSERT INTO source_monitored_channels (account_id, source_type, channel_id, title, channel_type, selected_at)
          VALUES ('telegram:default', 'TELEGRAM', '-100', 'Gold Room', 'CHANNEL', 'x');
        CREATE TEMP TABLE n AS WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {0}) SELECT i FROM k;
        INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at, processed_at, expires_at)
          SELECT printf('m%06d', i), 'telegram:default', CASE i % 3 WHEN 0 THEN '-200' ELSE '-100' END, i, 'BUY GOLD 2350 SL 2340 TP 2360',
            CASE i % 2 WHEN 0 THEN 'PARSED' ELSE 'IGNORED' END, 'x',
            printf('2099-01-%02dT%02d:%02d:%02d+00:00', 1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60), 'x', '2099-12-31T00:00:00+00:00'
          FROM n;
        INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at, completed_at)
          SELECT printf('00000000-0000-4000-8000-%012d', i), 2, 'acc', 't1', 'OPEN_POSITION', CASE i % 4 WHEN 0 THEN 'QUEUED_FOR_EA' ELSE 'FILLED' END,
            '{{"payload":{{"symbol":"XAUUSD","expires_at":"2099-12-31T00:00:00Z","volume":0.1}}}}',
            printf('2099-01-%02dT%02d:%02d:%02d+00:00', 1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60),
            CASE i % 4 WHEN 0 THEN NULL ELSE printf('2099-01-%02dT%02d:%02d:%02d.5+00:00', 1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60) END
          FROM n;
        INSERT INTO command_events (id, command_id, status, occurred_at, metadata_json)
          SELECT printf('e%06da', i), printf('00000000-0000-4000-8000-%012d', i), 'QUEUED_FOR_EA', printf('2099-01-01T00:00:%02d+00:00', i % 60), NULL FROM n
          UNION ALL
          SELECT printf('e%06db', i), printf('00000000-0000-4000-8000-%012d', i), 'FILLED', printf('2099-01-01T00:01:%02d+00:00', i % 60), '{{"reason":"filled"}}' FROM n;
        INSERT INTO execution_results (command_id, terminal_id, result_json, received_at)
          SELECT printf('00000000-0000-4000-8000-%012d', i), 't1', '{{"reason":"market closed","errorCategory":"MARKET"}}', 'x' FROM n WHERE i % 4 = 1;
        INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, entry_price, stop_loss, take_profit, created_at,
            routing_status, routing_reason, routed_command_id)
          SELECT printf('s%06d', i), printf('m%06d', i), 2, 'XAUUSD', 'BUY', 2350, 2340, 2360, 'x', 'PARTIALLY_ROUTED', 'routing terminal is offline',
            printf('00000000-0000-4000-8000-%012d', i)
          FROM n WHERE i % 2 = 0;
        INSERT INTO signal_destination_routing (signal_id, destination_id, status, created_at)
          SELECT printf('s%06d', i), 'd1', 'QUEUED', 'x' FROM n WHERE i % 2 = 0
          UNION ALL SELECT printf('s%06d', i), 'd2', 'REJECTED', 'x' FROM n WHERE i % 2 = 0;
        DROP TABLE n;
    )sql", rows));
}

// Filling the database, timing the calls and checking the answer are shared by both benchmarks;
// only the body differs. A body is called with a CommandCall and gives work for block_on, whose
// answer is JSON text or an error.
void run_list(benchmark::State& state, app::Body body)
{
    // Declared first so that it is destroyed last: the database file opened by the pool lies
    // inside this directory.
    bench::ScratchDir dir;
    auto pool = bench::connect_or_throw(dir.file("agent.db"));
    fill(pool, 10'000);
    auto app_state = std::make_shared<lib::AppState>(lib::AppState {.db = pool, .environment = "bench", .data_dir = dir.path()});
    runtime::Runtime runtime(2);
    std::vector<double> latencies;
    std::string last;
    for (auto _ : state) {
        app::CommandCall call {"bench", app_state, {}};
        // The call is built before the clock starts, so a latency holds only the making of the
        // task, its run and the handing back of the answer.
        auto start = Clock::now();
        auto answer = runtime.block_on(body(call));
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A failed call ends the benchmark, since a quick error would otherwise enter the figures
        // as a fast answer.
        if (!answer)
            throw std::runtime_error(answer.error());
        // Only the latest answer is kept, and it is parsed after the loop so that the check costs
        // no measured time.
        last = std::move(*answer);
    }
    // Both lists are capped at 200 of the 10,000 rows.
    auto listed = support::json::parse(last);
    // An empty or short list would give flattering latencies, so anything but a full array of 200
    // stops the run and shows the first 200 characters of the answer.
    if (!listed || !listed->is_array() || listed->as_array().size() != 200)
        throw std::runtime_error("the list does not hold 200 items: " + last.substr(0, 200));
    std::sort(latencies.begin(), latencies.end());
    // Both indexes need the sorted order and at least one sample. With 50 samples the median is
    // index 25, the 26th smallest, and the 90th percentile is index 50 * 9 / 10 = 45, the 46th
    // smallest.
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
    // The runtime stops while the pool, the state and the directory its tasks may use still exist.
    runtime.stop();
}

void BM_SignalInboxOf10000Messages(benchmark::State& state) { run_list(state, app::commands::get_signal_inbox); }
// A fixed count makes the library call the function once instead of repeating it with growing
// counts, each of which would fill a new database. Real time is reported because the calling
// thread can wait in block_on without using its own CPU time.
BENCHMARK(BM_SignalInboxOf10000Messages)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_ActivityOf10000Commands(benchmark::State& state) { run_list(state, app::commands::get_activity); }
BENCHMARK(BM_ActivityOf10000Commands)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}

BENCHMARK_MAIN();
