// A long day of the agent's main road in one process, in the agent's own configuration: chat
// messages go through the one signal consumer and the real router to the bridge, where a connector
// fetches, acknowledges and reports each command filled, while the other terminals poll with
// nothing to fetch (half over kept-alive connections, half over a new connection for each poll)
// and send their heartbeats. After each round the process's resident memory is printed, with its
// heap and its mapped files apart, and the size of the write-ahead log: a structure that grows with
// traffic shows as a heap that climbs round after round instead of levelling off once SQLite's page
// caches are full, a log that is never emptied as a log and a mapped index that grow by the round.
//
// Usage: bench_soak [rounds] [messages per round] [milliseconds between messages]

#include "agent_road.hpp"

#include <fmt/format.h>

#include <fstream>
#include <string>

namespace {

using namespace tessarine;
using namespace tessarine::bench::road;

constexpr int default_rounds = 10;
constexpr int default_messages = 1000;
// Idle polls of each of the other terminals per round.
constexpr int idle_polls = 200;

// A line of /proc/self/status, in KiB: "VmRSS" (all resident memory), "RssAnon" (the heap and
// the stacks: what the agent's own structures take) or "RssFile" (mapped files: the database's
// shared memory index among them).
std::int64_t status_kib(std::string_view key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stoll(line.substr(key.size() + 1));
    }
    return -1;
}

// The first terminal's connector: takes each command, acknowledges it and reports it filled.
void fill_commands(const Agent& agent, std::atomic<bool>& running, std::atomic<std::int64_t>& filled)
{
    bench::LoopbackClient client(agent.port);
    const auto& token = agent.terminals.front().token;
    std::int64_t ticket = 1'000'000;
    while (running) {
        auto id = client.poll(token);
        if (id.empty())
            continue;
        client.acknowledge(token, id);
        auto body = fmt::format(R"({{"commandId":"{}","result":{{"status":"FILLED","positionTicket":{},"price":1.085,)"
                                R"("executedVolume":0.1}}}})",
            id, ++ticket);
        auto answer = client.exchange("POST", "/v1/ea/commands/" + id + "/result", token, body);
        if (answer.find("\"acceptedAt\"") == std::string::npos)
            abort_with(fmt::format("the fill of {} was not taken: {}", id, answer));
        ++filled;
    }
}

// The other terminals poll with nothing to fetch and beat their heartbeats.
void poll_idly(const Agent& agent)
{
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < agent.terminals.size(); ++i) {
        threads.emplace_back([&, i, token = agent.terminals[i].token] {
            bool fresh_connections = i % 2 == 0;
            std::optional<bench::LoopbackClient> kept;
            if (!fresh_connections)
                kept.emplace(agent.port);
            for (int poll = 0; poll < idle_polls; ++poll) {
                std::optional<bench::LoopbackClient> once;
                auto& client = fresh_connections ? once.emplace(agent.port) : *kept;
                auto body = client.exchange("GET", "/v1/ea/commands/next?requestId=" + support::new_uuid_text(), token, "");
                if (body.find("\"command\":null") == std::string::npos)
                    abort_with("an idle poll was not answered as one: " + body);
                if (poll % 20 == 0)
                    client.exchange("POST", "/v1/ea/heartbeat", token, R"({"commandId":")" + support::new_uuid_text() + R"("})");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

}

int main(int argc, char** argv)
{
    runtime::tune_allocator();
    int rounds = argc > 1 ? std::stoi(argv[1]) : default_rounds;
    int messages = argc > 2 ? std::stoi(argv[2]) : default_messages;
    auto pause = std::chrono::milliseconds(argc > 3 ? std::stoi(argv[3]) : 0);

    Agent agent;
    agent.use_destinations(1);
    RunningConsumer consumer(agent.pool);
    std::atomic<bool> running = true;
    std::atomic<std::int64_t> filled = 0;
    std::thread connector(fill_commands, std::cref(agent), std::ref(running), std::ref(filled));

    fmt::print("{} rounds of {} messages, each routed, fetched, acknowledged and filled; {} idle polls per other terminal\n",
        rounds, messages, idle_polls);
    fmt::print("start: resident {} KiB, of it heap {} KiB\n", status_kib("VmRSS"), status_kib("RssAnon"));
    std::int64_t first_round_kib = 0;
    std::uint64_t next_message = 1;
    for (int round = 1; round <= rounds; ++round) {
        auto began = Steady::now();
        std::thread idle([&] { poll_idly(agent); });
        for (int i = 0; i < messages; ++i) {
            std::this_thread::sleep_for(pause);
            consumer.sender.send(entry_message(next_message++));
            auto notice = consumer.notices.recv_blocking(std::chrono::seconds(10));
            if (notice.status != support::channels::RecvStatus::Value)
                abort_with(fmt::format("message {} got no notice", next_message - 1));
            // The connector stays within a few commands of the chat.
            while (filled + 8 < static_cast<std::int64_t>(next_message - 1))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        idle.join();
        auto seconds = std::chrono::duration<double>(Steady::now() - began).count();
        std::error_code unknown;
        auto log_size = std::filesystem::file_size(agent.dir.file("agent.db-wal"), unknown);
        auto kib = status_kib("RssAnon");
        if (round == 1)
            first_round_kib = kib;
        fmt::print("round {:>3}: {:>6} filled, {:.1f} s; resident {} KiB, of it heap {} KiB ({:+} since round 1) and mapped files "
                   "{} KiB; write-ahead log {} MiB\n",
            round, filled.load(), seconds, status_kib("VmRSS"), kib, kib - first_round_kib, status_kib("RssFile"),
            unknown ? 0 : log_size >> 20);
        std::fflush(stdout);
    }
    running = false;
    connector.join();
    consumer.finish();
    return 0;
}
