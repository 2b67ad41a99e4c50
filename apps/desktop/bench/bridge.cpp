// Load on the terminal bridge over loopback:
//  - BridgePollLoad: 16 simulated terminals (the connector simulator, one process each) poll as fast
//    as they can for a bounded time; polls per second and the median and 99th percentile latency.
//  - BridgeQueuedToReceived: a connector polling at full speed on a kept-alive connection; the time
//    from a command committed as queued to its arrival at the connector.
#include "connectors/local/bridge/server.hpp"
#include "loopback_client.hpp"
#include "runtime.hpp"
#include "database.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace tessarine;
namespace bridge = connectors::local::bridge;

// The bridge is started with this token and every terminal registers with it, so both sides must
// read it from here. It also goes onto a shell command line unquoted in BridgePollLoad, which
// works because it holds only letters, digits and hyphens.
constexpr std::string_view bootstrap = "bootstrap-token-for-the-benchmark-0123456789";

// One running bridge over a database in a directory of its own, built afresh by each benchmark
// function. The runtime is declared before the pool and the handle, so it is destroyed after them:
// the bridge runs on the runtime's io and must be gone first.
struct Bench {
    std::filesystem::path dir;
    runtime::Runtime runtime {4};
    std::optional<database::Pool> pool;
    std::optional<bridge::BridgeHandle> handle;
    std::uint16_t port = 0;

    Bench()
    {
        // A fresh UUID in the name keeps commands and terminals of an earlier or parallel run out
        // of this database.
        dir = std::filesystem::temp_directory_path() / ("bridge-bench-" + support::new_uuid_text());
        std::filesystem::create_directories(dir);
        pool.emplace(*database::connect((dir / "agent.db").string()));
        // Port 0 lets the system pick a free port, so the real one has to be read back from the
        // status below.
        handle.emplace(bridge::start(runtime.io(), 0, std::string(bootstrap), *pool, std::nullopt));
        // The start continues in the background; the address is read only once the state has left
        // Starting.
        while (handle->status->read_blocking()->state == bridge::BridgeStatus::State::Starting)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto address = *handle->status->read_blocking()->address;
        port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    }
    // The order matters: the bridge stops before the pool it uses is closed, and the database
    // files are removed only after both.
    ~Bench()
    {
        handle->stop_and_wait();
        handle.reset();
        pool->close();
        std::filesystem::remove_all(dir);
    }
};

// Finds the key in the form `"key": ` with exactly one space, and parses the number behind it. The
// 4 added to the key's length covers two quotes, the colon and the space, so "p99_ms" skips 10
// characters. A missing key gives -1, so a counter of -1 means that the simulator printed no such
// figure.
double number_after(const std::string& json, const std::string& key)
{
    auto at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::stod(json.substr(at + key.size() + 4));
}

// The counters are parsed from the simulator's own output. The time that the library reports spans
// the whole child process, interpreter start included, and is not the figure to read.
void BridgePollLoad(benchmark::State& state)
{
    Bench bench;
    auto terminals = state.range(0);
    std::string line;
    for (auto _ : state) {
        // Two steps up from this source file lead to apps/desktop, so the source tree must still
        // be in place when the benchmark runs.
        auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/peers/connector_sim.py";
        auto command = fmt::format("/usr/bin/python3 {} load --port {} --token {} --terminals {} --seconds 5", script.string(), bench.port,
            bootstrap, terminals);
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        line.clear();
        // Output longer than the buffer arrives in pieces and is joined here. Reading runs to the
        // end of the output before pclose, which then waits for the child.
        while (pipe && std::fgets(buffer, sizeof buffer, pipe))
            line += buffer;
        if (pipe)
            ::pclose(pipe);
    }
    state.counters["polls_per_second"] = number_after(line, "polls_per_second");
    state.counters["median_ms"] = number_after(line, "median_ms");
    state.counters["p99_ms"] = number_after(line, "p99_ms");
    state.counters["failures"] = number_after(line, "failures");
    state.SetLabel(line.substr(0, line.find('\n')));
}
BENCHMARK(BridgePollLoad)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

using Client = bench::LoopbackClient;

std::string register_terminal(Client& client, const std::string& terminal) { return client.register_terminal(bootstrap, terminal); }

// The same load from native clients (one thread and one kept-alive connection per terminal), so
// the figures show the agent's cost rather than the simulator's.
void BridgePollLoadNative(benchmark::State& state)
{
    Bench bench;
    auto terminals = static_cast<int>(state.range(0));
    // Sized before the threads start and never resized after that; each thread appends only to its
    // own element, so no lock is needed.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(terminals));
    double seconds = 5;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        // The half second ahead leaves time to connect and register, which keeps both out of the
        // measured window. A thread that is late skips the sleep but still stops at the shared
        // end.
        auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (int t = 0; t < terminals; ++t) {
            threads.emplace_back([&, t] {
                Client client(bench.port);
                auto token = register_terminal(client, support::new_uuid_text());
                std::this_thread::sleep_until(start);
                auto end = start + std::chrono::duration<double>(seconds);
                while (std::chrono::steady_clock::now() < end) {
                    auto begin = std::chrono::steady_clock::now();
                    auto body = client.exchange("GET", "/v1/ea/commands/next?requestId=" + support::new_uuid_text(), token, "");
                    latencies[static_cast<std::size_t>(t)].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
                    benchmark::DoNotOptimize(body);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    std::vector<double> all;
    for (auto& one : latencies)
        all.insert(all.end(), one.begin(), one.end());
    std::ranges::sort(all);
    // Divides by the planned window and not by measured time: 60,000 polls in 5 seconds give
    // 12,000 per second.
    state.counters["polls_per_second"] = static_cast<double>(all.size()) / seconds;
    if (!all.empty()) {
        // Indexes into the sorted samples: with 200 of them the median is element 100 and the 99th
        // percentile element 198.
        state.counters["median_ms"] = all[all.size() / 2];
        state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
}
BENCHMARK(BridgePollLoadNative)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// Two threads take part: this one writes commands straight into the database, the poller fetches
// them over HTTP and records when each arrived. They meet in `received`, keyed by command id and
// guarded by the mutex.
void BridgeQueuedToReceived(benchmark::State& state)
{
    Bench bench;
    auto terminal = support::new_uuid_text();
    Client client(bench.port);
    auto token = register_terminal(client, terminal);

    std::atomic<bool> running = true;
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> received;
    std::thread poller([&] {
        Client poll_client(bench.port);
        while (running) {
            auto body = poll_client.exchange("GET", "/v1/ea/commands/next?requestId=" + support::new_uuid_text(), token, "");
            // An idle answer holds no quoted command id, and the loop then polls again at once.
            // The 14 below is the length of the searched text, and 36 that of a UUID in text form.
            auto at = body.find("\"command_id\":\"");
            if (at == std::string::npos)
                continue;
            // Stamped before the acknowledgement, so that round trip stays out of the latency. The
            // arrival is recorded only after it, so the next command is queued when the poller is
            // done with this one.
            auto now = std::chrono::steady_clock::now();
            auto id = body.substr(at + 14, 36);
            poll_client.exchange("POST", "/v1/ea/commands/" + id + "/ack", token, R"({"commandId":")" + id + R"("})");
            std::lock_guard lock(mutex);
            // If a command is delivered twice, emplace keeps the first arrival.
            received.emplace(id, now);
        }
    });

    std::vector<double> latencies_ms;
    // One connection is held for all iterations, so the wait for a lease is never part of a
    // latency.
    auto lease = bench.pool->acquire();
    for (auto _ : state) {
        auto id = support::new_uuid_text();
        auto payload = fmt::format(R"({{"action":"CLOSE_ALL","payload":{{"command_id":"{}","account_id":"a","terminal_id":"{}",)"
                                   R"("issued_at":"2026-01-01T00:00:00Z","expires_at":"2999-01-01T00:00:00Z","allowed_slippage_points":20}}}})",
            id, terminal);
        // Taken before the insert, so the latency includes the time that the insert itself needs.
        auto queued_at = std::chrono::steady_clock::now();
        (void)support::sqlite::execute(lease->connection(),
            "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
            "VALUES (?, 2, 'a', ?, 'CLOSE_ALL', 'QUEUED_FOR_EA', ?, ?)",
            id, terminal, payload, support::format_sql_time(support::utc_now()));
        while (true) {
            {
                // The lock lives in its own block so that it is free during the yield; otherwise
                // the poller could hardly get in to record an arrival. The spin adds nothing to
                // the figure, which uses the poller's timestamp.
                std::lock_guard lock(mutex);
                if (auto it = received.find(id); it != received.end()) {
                    latencies_ms.push_back(std::chrono::duration<double, std::milli>(it->second - queued_at).count());
                    break;
                }
            }
            std::this_thread::yield();
        }
    }
    // The poller looks at the flag between requests, so the join waits for the exchange under way.
    // It must finish before the locals it holds by reference go away.
    running = false;
    poller.join();
    std::ranges::sort(latencies_ms);
    if (!latencies_ms.empty()) {
        state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
        state.counters["p99_ms"] = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    }
}
BENCHMARK(BridgeQueuedToReceived)->Iterations(300)->Unit(benchmark::kMillisecond);

}

// glibc returns freed memory of its thread arenas to the system as soon as the top of a heap passes
// the trim threshold; on a virtual machine each such madvise is a cross-CPU TLB flush, and with
// one per request it cost the bridge four fifths of its throughput. The agent's entry point is the
// place for the same setting; the benchmark makes it so its figures show the bridge.
int main(int argc, char** argv)
{
    // Setting the variable to any value, even an empty one, keeps glibc's defaults for comparison.
    // Otherwise the limits are 256 MiB for trimming and 32 MiB for separate mappings, set before
    // any benchmark starts its threads.
    if (!std::getenv("BRIDGE_BENCH_DEFAULT_MALLOC")) {
        ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
        ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
