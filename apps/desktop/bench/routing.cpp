// Entry routing from a stored signal to validated commands, to 1, 4 and 16 destinations: signals
// routed per second, and the median time from a stored signal to its commands being QUEUED_FOR_EA.

#include "database.hpp"
#include "routing/local.hpp"
#include "routing/router.hpp"
#include "support/clock.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

namespace {

using namespace tessarine;
namespace sqlite = support::sqlite;

// The stored rows and the router's clock share this moment, so a signal is zero seconds old
// whenever it is routed, however long the benchmark runs, and stays within the 30 seconds allowed
// below.
const support::TimePoint routing_time = *support::parse_time("2026-03-01T09:30:00+00:00");

// Works in every build type, unlike assert. It also guards the routing calls and the final count,
// so a failure there ends the process instead of giving a figure.
void must(bool ok, std::string_view what)
{
    if (!ok) {
        fmt::print(stderr, "benchmark set-up failed: {}\n", what);
        std::abort();
    }
}

template<typename... Args>
void run(sqlite::Connection& db, std::string_view sql, const Args&... args)
{
    auto done = sqlite::execute(db, sql, args...);
    // On failure the database's message is shown, on success the unused SQL text. Both sides are
    // made string_view so that the conditional has one type, and done outlives the view into its
    // error.
    must(done.has_value(), done ? std::string_view(sql) : std::string_view(done.error().message));
}

// A database with `destinations` online MT5 terminals, each an enabled destination, one global
// mapping and local routing switched on.
database::Pool prepare_database(const std::filesystem::path& dir, int destinations)
{
    // Rows left by an earlier run in the same folder would be counted by the check at the end of
    // BM_RouteStoredSignal.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto pool = database::connect((dir / "agent.db").string());
    must(pool.has_value(), "open the database");
    auto lease = pool->acquire();
    must(lease.has_value(), "acquire");
    auto& db = **lease;
    auto now = support::format_sql_time(routing_time);
    // Routing and the destinations count as enabled one hour before any signal arrives, so no
    // signal predates them.
    auto before = support::format_sql_time(routing_time - std::chrono::hours(1));
    // An UPDATE changes nothing and reports no error if no row matches, so this relies on
    // database::connect having left a settings row with id 1.
    run(db, "UPDATE local_routing_settings SET enabled = 1, enabled_at = ?, fixed_volume = 0.1, max_signal_age_seconds = 30, "
            "require_stop_loss = 1 WHERE id = 1",
        before);
    // The fixed volume of 0.1 fits this mapping: it lies between 0.01 and 100 and is ten steps of
    // 0.01.
    run(db, "INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, updated_at) "
            "VALUES ('EURUSD', 'EURUSD.m', 0.01, 100, 0.01, ?)",
        now);
    for (int i = 0; i < destinations; ++i) {
        auto terminal = support::Uuid::v4().to_string();
        // last_seen_at equals the router's time, which is what makes the terminal count as online.
        // Logins run from 5000, so 16 destinations end at 5015.
        run(db, "INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, account_login, broker, "
                "margin_mode) VALUES (?, 'MT5_LOCAL', ?, ?, ?, 'Demo Broker', 'hedging')",
            terminal, fmt::format("Terminal {}", i), now, fmt::format("{}", 5000 + i));
        run(db, "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, enabled_at, "
                "created_at, updated_at) VALUES (?, 'MT5_LOCAL', ?, 1, ?, ?, ?)",
            fmt::format("dest-{:02}", i), terminal, before, before, before);
    }
    return std::move(*pool);
}

// A parsed entry signal as the message store leaves it, not yet routed.
std::string store_signal(sqlite::Connection& db, int n)
{
    auto message_id = support::Uuid::v4().to_string();
    auto signal_id = support::Uuid::v4().to_string();
    auto now = support::format_sql_time(routing_time);
    // The message goes in before the signal that refers to it. n serves as the message's number in
    // the channel, so it must differ between calls.
    run(db, "INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, "
            "received_at, processed_at, expires_at) VALUES (?, 'telegram:default', '-100200', ?, "
            "'Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900', 'PARSED', ?, ?, ?, '2026-03-08T09:30:00+00:00')",
        message_id, std::to_string(n), now, now, now);
    // The values are those of the raw text above, written directly, so no parser runs. For a BUY
    // the stop loss lies below the entry and the take profit above it.
    run(db, "INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, entry_price, "
            "stop_loss, take_profit, created_at) VALUES (?, ?, 2, 'EURUSD', 'BUY', 1.085, 1.082, 1.09, ?)",
        signal_id, message_id, now);
    return signal_id;
}

void BM_RouteStoredSignal(benchmark::State& state)
{
    const int destinations = static_cast<int>(state.range(0));
    // Each destination count has its own folder, so the three variants never share a database.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("tessarine-bench-routing-{}", destinations);
    auto pool = prepare_database(dir, destinations);
    support::ManualClock clock(routing_time);
    routing::LocalSignalRouter router(clock);
    // Held for the whole run to store signals and count commands; route_local_signal gets the pool
    // itself, not this connection.
    auto lease = pool.acquire();
    must(lease.has_value(), "acquire");

    std::vector<double> seconds;
    int n = 0;
    for (auto _ : state) {
        // Storing the signal comes before the clock starts, so its inserts are not part of the
        // result.
        auto signal_id = store_signal(**lease, ++n);
        auto start = std::chrono::steady_clock::now();
        auto routed = routing::route_local_signal(pool, router, {}, signal_id);
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        must(routed.has_value(), "route");
        // UseManualTime makes the library rely on this value alone, so it must be set in each
        // iteration.
        state.SetIterationTime(elapsed);
        seconds.push_back(elapsed);
    }
    {
        auto stmt = (*lease)->prepare("SELECT count(*) FROM commands WHERE status = 'QUEUED_FOR_EA'");
        must(stmt && stmt->step().value_or(false), "count");
        // The folder was emptied at the start, so the table holds this run's commands only: 100
        // signals to 16 destinations must give 1600. A signal rejected for any terminal would make
        // the routing look faster than it is.
        must(stmt->int64(0) == static_cast<std::int64_t>(n) * destinations, "every command queued for its terminal");
    }
    std::ranges::sort(seconds);
    state.SetItemsProcessed(state.iterations());
    state.counters["destinations"] = destinations;
    // Needs the sorted order. With 1000 samples the median is index 500 and the 99th percentile
    // index 990; with 10 samples the latter is index 9, the slowest. The factor turns seconds into
    // microseconds.
    state.counters["median_us"] = seconds.empty() ? 0 : seconds[seconds.size() / 2] * 1e6;
    state.counters["p99_us"] = seconds.empty() ? 0 : seconds[seconds.size() * 99 / 100] * 1e6;
}

}

// No iteration count is fixed, so the library may call the function several times with growing
// counts, and each call prepares a new database.
BENCHMARK(BM_RouteStoredSignal)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
