// The file channel over the real bridge on loopback:
//  - FileChannelRoundTrip: a heartbeat request file renamed into place to its answer file becoming
//    visible, one request at a time; median and 99th percentile.
//  - FileChannelIdle: the share of one core the channel's loop takes while it watches 20
//    installations that send nothing.
#include "connectors/local/bridge/server.hpp"
#include "connectors/local/filechannel/filechannel.hpp"
#include "database.hpp"
#include "loopback_client.hpp"
#include "runtime.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace tessarine;
namespace bridge = connectors::local::bridge;
namespace filechannel = connectors::local::filechannel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The bridge is started with this token and the client registers its terminal with it, so both
// must use the same value.
constexpr std::string_view bootstrap = "bootstrap-token-for-the-benchmark-0123456789";

// A bridge over a fresh database with `installations` MetaTrader 5 installations, each with its
// transport folders, and the file channel watching them.
struct ChannelBench {
    fs::path dir;
    // Members are destroyed in reverse order, so the runtime outlives the pool, the bridge and the
    // channel declared after it.
    runtime::Runtime runtime {4};
    std::optional<database::Pool> pool;
    std::optional<bridge::BridgeHandle> handle;
    std::optional<filechannel::FileChannelHandle> channel;
    std::vector<fs::path> transport_folders;
    std::uint16_t port = 0;

    explicit ChannelBench(int installations)
    {
        dir = fs::temp_directory_path() / ("filechannel-bench-" + support::new_uuid_text());
        fs::create_directories(dir);
        pool.emplace(*database::connect((dir / "agent.db").string()));
        // Port 0 lets the system choose a free port, which is why the real one is read back from
        // the bridge's status below.
        handle.emplace(bridge::start(runtime.io(), 0, std::string(bootstrap), *pool, std::nullopt));
        while (handle->status->read_blocking()->state == bridge::BridgeStatus::State::Starting)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto address = *handle->status->read_blocking()->address;
        port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));

        auto lease = pool->acquire();
        // The folders and rows are all in place before the channel starts, so the wait at the end
        // of the constructor can expect the full number of installations.
        for (int i = 0; i < installations; ++i) {
            auto data = dir / fmt::format("terminal-{:02}", i);
            auto rpc = data / "MQL5/Files/Mirelock/rpc";
            fs::create_directories(rpc / "req");
            fs::create_directories(rpc / "res");
            transport_folders.push_back(rpc);
            (void)support::sqlite::execute(lease->connection(),
                "INSERT INTO terminal_installations (installation_id, executable_path, data_path, display_name, created_at, updated_at, "
                "platform) VALUES (?, ?, ?, 'Bench', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 'MT5_LOCAL')",
                support::new_uuid_text(), (data / "terminal64.exe").string(), data.string());
        }
        channel.emplace(filechannel::start(runtime.executor(), port, *pool));
        // The first cycle refreshes the watch list.
        while (channel->status_blocking().watched_installations != static_cast<std::uint64_t>(installations))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~ChannelBench()
    {
        // The order matters: the channel goes first, as it works against the bridge's port and the
        // pool; then the bridge, then the pool, and the files only once nothing has them open.
        channel.reset();
        handle->stop_and_wait();
        handle.reset();
        pool->close();
        fs::remove_all(dir);
    }
};

void FileChannelRoundTrip(benchmark::State& state)
{
    ChannelBench bench(1);
    bench::LoopbackClient client(bench.port);
    auto token = client.register_terminal(bootstrap, support::new_uuid_text());
    auto rpc = bench.transport_folders.front();
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        auto id = support::new_uuid_text();
        {
            // The request is written under a .tmp name, and the block closes the stream, which
            // flushes it. The rename to .req then makes the complete file appear in one step, so a
            // half-written request is never picked up.
            std::ofstream out(rpc / "req" / (id + ".tmp"), std::ios::binary);
            // The file holds the method, the path and the terminal's token on a line each, then
            // the JSON body. Every request has its own command id.
            out << "POST\n/v1/ea/heartbeat\n" << token << "\n{\"commandId\":\"" << support::new_uuid_text() << "\"}";
        }
        auto answer = rpc / "res" / (id + ".res");
        // The clock starts just before the rename, so writing the request is not part of the
        // latency.
        auto begin = Clock::now();
        fs::rename(rpc / "req" / (id + ".tmp"), rpc / "req" / (id + ".req"));
        // The answer is looked for about every 50 microseconds, so a latency can read too long by
        // roughly that pause and the thread's wake-up.
        while (!fs::exists(answer))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        fs::remove(answer);
    }
    std::ranges::sort(latencies_ms);
    // With the 1000 samples of the fixed iteration count, the median is the sorted entry at index
    // 500 and the 99th percentile the one at index 990.
    state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p99_ms"] = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    state.counters["served"] = static_cast<double>(bench.channel->status_blocking().requests_served);
}
BENCHMARK(FileChannelRoundTrip)->Iterations(1000)->Unit(benchmark::kMillisecond);

// CPU time of all threads in the process, so the runtime's threads are counted as well as the
// caller's.
double process_cpu_seconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void FileChannelIdle(benchmark::State& state)
{
    ChannelBench bench(static_cast<int>(state.range(0)));
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        auto cpu_before = process_cpu_seconds();
        auto begin = Clock::now();
        // This thread sleeps through the window and uses next to no processor time, so what is
        // measured is the work of the other threads, the idle bridge included.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        cpu += process_cpu_seconds() - cpu_before;
        wall += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    // For example, 0.05 s of CPU time over 10 s of wall time gives 0.5 percent.
    state.counters["cpu_percent_of_one_core"] = 100 * cpu / wall;
}
// The run with 0 installations is the baseline: its difference from the run with 20 is the cost of
// watching them. One iteration is enough, as it already averages over 10 s.
BENCHMARK(FileChannelIdle)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}

BENCHMARK_MAIN();
