// The outbox sync worker against the fake cloud service over loopback TLS:
//  - CloudDrainStep: one drain step of 50 due rows (select, sign, build, POST, 50 guarded updates).
//  - CloudBacklog: 5,000 queued rows drained by the running worker (1 s ticks, 50 rows each); rows
//    per second until the outbox is empty.
#include "cloud/sync.hpp"
#include "database.hpp"
#include "pairing.hpp"
#include "runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/sqlite.hpp"
#include "support/test_support.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using namespace tessarine;

// A paired device with its own database and a fake service that knows it. The folders are declared
// first and so are removed last, after the pool and the service that may still use files in them.
struct Bench {
    tessarine::testing::TempDir dir;
    tessarine::testing::TempDir config_home;
    std::optional<database::Pool> pool;
    tessarine::testing::FakeCloud cloud;
    cloud::ClientOptions client;
    cloud::CloudSettings settings;
    std::string device_id;

    // The config folder is redirected before the database is opened and the identity made, so code
    // that looks it up from here on finds the temporary one.
    Bench()
    {
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        pool = *database::connect((dir / "agent.db").string());
        (void)pairing::ensure_device_identity(*pool, dir.path());
        auto lease = pool->acquire();
        // The identity made above is read back from its row, so the service is registered with the
        // same id and public key as the local device has.
        auto statement = (*lease)->prepare("SELECT id, public_key FROM devices");
        (void)statement->step();
        device_id = statement->text(0);
        cloud.register_device(device_id, statement->text(1));
        (void)support::sqlite::execute(**lease, "UPDATE devices SET paired_at = '2026-01-01T00:00:00+00:00'");
        // The fake service presents a certificate from its own authority, which TLS would refuse
        // without this file.
        client.extra_ca_file = cloud.ca_file();
        settings = {cloud.base_url(), "", std::nullopt};
    }

    // Rows are dated from an hour ago, one millisecond apart, so all are due at once and each has
    // its own place in time order; 5,000 rows span 5 seconds. One transaction around them avoids a
    // commit per row.
    void queue(int rows)
    {
        auto lease = pool->acquire();
        auto start = support::utc_now() - std::chrono::hours(1);
        (void)(*lease)->exec("BEGIN");
        for (int i = 0; i < rows; ++i) {
            auto at = support::format_sql_time(start + std::chrono::milliseconds(i));
            (void)support::sqlite::execute(**lease,
                "INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) VALUES (?, ?, ?, ?, ?)",
                support::new_uuid_text(), "COMMAND_RESULT",
                R"({"command_id":"5d0c3c1e-8a4f-4a53-9d59-0c1f2f7c1a11","status":"FILLED","ticket":123456,"price":1.08345,"volume":0.1})",
                at, at);
        }
        (void)(*lease)->exec("COMMIT");
    }

    // Takes a lease for just this count, so a caller that polls it holds no connection between
    // calls.
    std::int64_t unsent()
    {
        auto lease = pool->acquire();
        auto statement = (*lease)->prepare("SELECT COUNT(*) FROM outbound_events WHERE sent_at IS NULL");
        (void)statement->step();
        return statement->int64(0);
    }
};

void CloudDrainStep(benchmark::State& state)
{
    Bench bench;
    runtime::Runtime runtime(2);
    for (auto _ : state) {
        state.PauseTiming();
        bench.queue(50);
        state.ResumeTiming();
        auto drained = runtime.block_on(cloud::drain_outbox(bench.settings, bench.dir.path(), *bench.pool, bench.client));
        // The outbox is empty before each round, so anything left over means that the step did not
        // send its full 50 rows.
        if (!drained || bench.unsent() != 0) {
            state.SkipWithError(drained ? "rows left unsent" : drained.error().text().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 50);
}
// The work runs on the runtime's threads, so wall time is measured; this thread's CPU time would
// miss it.
BENCHMARK(CloudDrainStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void CloudBacklog(benchmark::State& state)
{
    constexpr int rows = 5000;
    for (auto _ : state) {
        state.PauseTiming();
        Bench bench;
        bench.queue(rows);
        runtime::Runtime runtime(2);
        state.ResumeTiming();
        auto started = std::chrono::steady_clock::now();
        auto [handle, receiver] = cloud::make_handle();
        runtime.spawn("sync worker",
            cloud::run_sync_worker(bench.settings, bench.dir.path(), *bench.pool, handle->status, receiver, {bench.client}));
        // At 50 rows per one-second tick, 5,000 rows need about 100 seconds, so the limit leaves
        // three times that.
        auto deadline = started + std::chrono::seconds(300);
        while (bench.unsent() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        // The worker uses the pool, the handle and the settings, so it is stopped before the end
        // of the iteration destroys them.
        runtime.stop();
        if (bench.unsent() > 0) {
            state.SkipWithError("the backlog did not drain within 300 s");
            break;
        }
        state.counters["rows_per_s"] = rows / seconds;
        state.ResumeTiming();
    }
}
BENCHMARK(CloudBacklog)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}

BENCHMARK_MAIN();
