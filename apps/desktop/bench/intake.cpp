// Signal intake throughput and latency on a real WAL database file:
//  - messages per second through store + parse + ingestion,
//  - time from an event sent on the source-event channel to the routing call (median and p99).

#include "database.hpp"
#include "signals/consumer.hpp"
#include "signals/store.hpp"
#include "support/channels.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace tessarine;
using Steady = std::chrono::steady_clock;

// Order matters here: BM_EventToRoutingCall indexes with n % 3, so the first three must stay
// routable, while event() cycles through all five. For n = 7 the former picks the xau/usd sell and
// the latter "EURUSD close 50%".
constexpr std::string_view texts[] = {
    "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900",
    "xau/usd sell now sl 2660.5 tp 2640.5",
    "EURUSD close 50%",
    "Good morning traders",
    "BUY EURUSD",
};

// Owns a throwaway folder and the pool opened in it. open() returns a freshly built object in
// place, so the destructor runs once per database; a copy would close and delete the same things
// again.
struct Database {
    std::filesystem::path folder;
    database::Pool pool;

    static Database open()
    {
        auto folder = std::filesystem::temp_directory_path() / ("tessarine-bench-intake-" + std::to_string(std::random_device {}()));
        std::filesystem::create_directories(folder);
        auto pool = database::connect((folder / "agent.db").string());
        if (!pool) {
            fprintf(stderr, "cannot open database: %s\n", pool.error().text().c_str());
            std::abort();
        }
        return Database {folder, std::move(*pool)};
    }
    ~Database()
    {
        // Closing comes first so that the pool has let go of the files before their folder is
        // removed.
        pool.close();
        // The error_code overload keeps a failed removal from throwing out of the destructor; the
        // folder is then simply left behind.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// The message id comes from n, so a caller that counts upwards on a fresh database never repeats
// one.
sources::SourceMessageEvent event(std::uint64_t n)
{
    sources::SourceMessageEvent e;
    e.account_id = "telegram:default";
    e.channel_id = "-100200";
    e.message_id = std::to_string(n);
    e.text = std::string(texts[n % std::size(texts)]);
    e.event_id = support::new_uuid_text();
    e.received_at = support::utc_now();
    e.source_created_at = e.received_at;
    return e;
}

void BM_StoreParseIngest(benchmark::State& state)
{
    Database db = Database::open();
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto stored = signals::store_source_message(db.pool, event(n++));
        if (!stored)
            state.SkipWithError(stored.error().text().c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_StoreParseIngest)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Notes when each signal reached routing; answers "claimed elsewhere" so nothing more is written.
class TimingRouter final : public routing::SignalRouter {
public:
    routing::RoutingAnswer route_entry_signal(support::sqlite::Connection&, std::string_view, const routing::RoutableSignal&,
        const routing::LocalRoutingSettings&) override
    {
        return reached();
    }
    routing::RoutingAnswer route_management_signal(support::sqlite::Connection&, std::string_view,
        const routing::RoutableSignal&, const routing::LocalRoutingSettings&) override
    {
        return reached();
    }
    // Takes the recorded time and clears the slot, so the next call waits for a new one. The
    // predicate also catches a signal routed before the wait began; five seconds without one gives
    // nullopt.
    std::optional<Steady::time_point> wait()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_reached.has_value(); }))
            return std::nullopt;
        auto at = *m_reached;
        m_reached.reset();
        return at;
    }

private:
    routing::RoutingAnswer reached()
    {
        // Read before locking, so time spent waiting for the mutex stays out of the figure.
        auto now = Steady::now();
        std::lock_guard lock(m_mutex);
        m_reached = now;
        m_changed.notify_all();
        return false;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Steady::time_point> m_reached;
};

void BM_EventToRoutingCall(benchmark::State& state)
{
    Database db = Database::open();
    {
        auto lease = db.pool.acquire();
        // Enabling is dated an hour back, so it precedes the timestamps of all events sent below.
        auto enabled = support::sqlite::execute(**lease,
            "UPDATE local_routing_settings SET enabled = 1, enabled_at = ? WHERE id = 1",
            support::format_sql_time(support::utc_now() - std::chrono::hours(1)));
        if (!enabled) {
            state.SkipWithError(enabled.error().text().c_str());
            return;
        }
    }
    auto router = std::make_shared<TimingRouter>();
    auto [sender, receiver] = support::channels::broadcast<sources::SourceMessageEvent>(signals::source_event_capacity);
    std::thread consumer(signals::run_local_signal_consumer,
        signals::ConsumerInputs {.pool = db.pool, .events = std::move(receiver), .notifications = std::nullopt, .router = router});

    std::vector<double> micros;
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Only routable outcomes: an entry or a management instruction.
        auto e = event(n++);
        e.text = std::string(texts[n % 3]);
        // The clock starts after the event is built, which keeps UUID and string work out of the
        // latency.
        auto sent = Steady::now();
        sender.send(std::move(e));
        // Waiting here keeps one event in flight, so samples hold no queueing behind earlier
        // events and the router's single slot is enough.
        auto reached = router->wait();
        if (!reached) {
            state.SkipWithError(("event " + std::to_string(n) + " never reached routing").c_str());
            // Leaves the loop rather than the function, because the consumer thread must still be
            // joined.
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(*reached - sent).count());
    }
    { auto gone = std::move(sender); }
    consumer.join();

    // With no samples, size() - 1 below would wrap around and the index would run off the vector.
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    // With 3000 samples, 0.5 gives index 1500 and 0.99 gives index 2970; the min keeps q = 1 on
    // the last element.
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_EventToRoutingCall)->Unit(benchmark::kMicrosecond)->Iterations(3000)->UseRealTime();

}

BENCHMARK_MAIN();
