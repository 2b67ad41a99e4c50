// The main road through the agent, end to end in one process over a real database file, in the
// agent's own configuration (its runtime threads, its pool, its allocator settings):
//  - a chat message event sent to the signal consumer until its command is QUEUED_FOR_EA, with one
//    destination and with 16;
//  - from QUEUED_FOR_EA until a native connector client, polling over loopback HTTP, holds it;
//  - 16 native terminals polling for a bounded time: polls per second;
//  - opening a database with 100,000 routed signals.
// The last line printed is one JSON object with the headline figures.

#include "agent_road.hpp"
#include "trading_history.hpp"

#include <fmt/format.h>

#include <vector>

namespace {

using namespace tessarine;
using namespace tessarine::bench::road;

constexpr int one_destination_messages = 2000;
constexpr int sixteen_destination_messages = 300;
constexpr int history_rows = 100'000;

double database_open_ms()
{
    bench::ScratchDir dir;
    auto path = dir.file("history.db");
    bench::fill_trading_history(path, history_rows);
    bench::connect_or_throw(path).close(); // the first open builds the ledger rows
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        auto start = Steady::now();
        auto pool = bench::connect_or_throw(path);
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
        pool.close();
    }
    return percentile(ms, 0.5);
}

}

int main()
{
    runtime::tune_allocator();
    std::uint64_t next_message = 1;
    RoadFigures one;
    RoadFigures sixteen;
    double polls = 0;
    {
        Agent agent;
        one = drive_messages(agent, 1, one_destination_messages, true, next_message);
        sixteen = drive_messages(agent, terminal_count, sixteen_destination_messages, false, next_message);
        polls = polls_per_second(agent);
    }
    double open_ms = database_open_ms();

    double queued_p50 = percentile(one.to_queued_us, 0.5);
    double queued_p99 = percentile(one.to_queued_us, 0.99);
    double queued_16_p50 = percentile(sixteen.to_queued_us, 0.5);
    double connector_p50 = percentile(one.to_connector_us, 0.5);
    fmt::print("message -> QUEUED_FOR_EA, 1 destination ({} messages): p50 {:.0f} us, p99 {:.0f} us\n", one.to_queued_us.size(),
        queued_p50, queued_p99);
    fmt::print("message -> QUEUED_FOR_EA, 16 destinations ({} messages): p50 {:.0f} us, p99 {:.0f} us\n",
        sixteen.to_queued_us.size(), queued_16_p50, percentile(sixteen.to_queued_us, 0.99));
    fmt::print("QUEUED_FOR_EA -> connector over loopback HTTP: p50 {:.0f} us, p99 {:.0f} us\n", connector_p50,
        percentile(one.to_connector_us, 0.99));
    fmt::print("16 terminals polling for {} s: {:.0f} polls/s\n", poll_phase.count(), polls);
    fmt::print("database open with {} signals: {:.1f} ms (median of 5)\n", history_rows, open_ms);
    fmt::print("{{\"message_to_queued_p50_us\":{:.0f},\"message_to_queued_p99_us\":{:.0f},\"message_to_queued_16_p50_us\":{:.0f},"
               "\"queued_to_connector_p50_us\":{:.0f},\"polls_per_s_16\":{:.0f},\"db_open_100k_ms\":{:.1f}}}\n",
        queued_p50, queued_p99, queued_16_p50, connector_p50, polls, open_ms);
    return 0;
}
