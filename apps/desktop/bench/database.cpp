// Open time of a database with a long trading history (the back-fills run at every open) and the
// cost of the local data summary on a large history.

#include "database.hpp"
#include "maintenance.hpp"
#include "trading_history.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

using namespace tessarine;
namespace fs = std::filesystem;
using bench::connect_or_throw;
using bench::exec_or_throw;
using bench::fill_trading_history;

// Owns a fresh directory from construction to destruction. Each benchmark declares it before its
// pool, so the pool is destroyed first and the files are removed last.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tessarine-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer;
        // afterwards the string holds the name of the directory it created.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() { fs::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

constexpr int history_rows = 100'000;

// Every open after the first: the ledger is complete and the back-fills find nothing to add.
void BM_OpenWithLongHistory(benchmark::State& state)
{
    ScratchDir dir;
    auto path = dir.file("agent.db");
    fill_trading_history(path, history_rows);
    connect_or_throw(path).close(); // the first open builds the ledger rows
    // The close is timed together with the open, so the figure is the cost of a whole open and
    // close cycle.
    for (auto _ : state) {
        auto pool = connect_or_throw(path);
        pool.close();
    }
    state.counters["signals"] = history_rows;
}
BENCHMARK(BM_OpenWithLongHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first open after an upgrade: back-fill 1 writes every ledger row and back-fill 2 links them.
void BM_FirstOpenRebuildingTheLedger(benchmark::State& state)
{
    ScratchDir dir;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round gets its own file, agent-0.db and then agent-1.db, because a file opened once
        // before would already have its ledger. Building the history falls in the paused part.
        auto path = dir.file(fmt::format("agent-{}.db", round++).c_str());
        fill_trading_history(path, history_rows);
        state.ResumeTiming();
        auto pool = connect_or_throw(path);
        pool.close();
    }
    state.counters["signals"] = history_rows;
}
// The count is fixed at two because every iteration builds another history of 100,000 rows, which
// takes time even though it is not measured.
BENCHMARK(BM_FirstOpenRebuildingTheLedger)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LocalDataSummaryMillionRows(benchmark::State& state)
{
    ScratchDir dir;
    auto path = dir.file("agent.db");
    auto pool = connect_or_throw(path);
    {
        // The block ends the lease before the timed loop, where the summary is given the pool
        // itself.
        auto lease = pool.acquire();
        if (!lease)
            throw std::runtime_error(lease.error().text());
        // One transaction writes all rows: 400,000 events, 300,000 commands and 300,000 messages,
        // which make the million checked below. Every fourth event has no sent_at, so 100,000 are
        // unsent and 300,000 sent.
        exec_or_throw(**lease, R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000)
INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at, sent_at)
SELECT 'e' || i, 'SIGNAL', '{"signal_id":"x"}', 't', 't', CASE WHEN i % 4 = 0 THEN NULL ELSE 't' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
SELECT 'c' || i, 2, 'acc', 'term', 'OPEN_POSITION', 'FILLED', '{}', 't' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at,
                             processed_at, expires_at)
SELECT 'm' || i, 'telegram:default', 'chan', i, 'text', 'IGNORED', 't', 't', 't', 't' FROM n;
COMMIT;
)sql");
    }
    for (auto _ : state) {
        auto summary = maintenance::local_data_summary(pool);
        // The total must match exactly, so a failed summary or a change in which rows it counts
        // stops the benchmark instead of yielding a figure for other work.
        if (!summary || summary->total_rows != 1'000'000)
            throw std::runtime_error("unexpected summary");
        benchmark::DoNotOptimize(summary);
    }
    state.counters["rows"] = 1'000'000;
}
BENCHMARK(BM_LocalDataSummaryMillionRows)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
