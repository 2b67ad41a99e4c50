// The connector at its shipped poll interval of 100 ms, against the agent in one process (the
// bridge on loopback, the real signal consumer and router over a WAL database file):
//  - a chat message sent to the signal consumer until the connector simulator, polling every
//    100 ms, holds its command; each message goes out at a random point of the poll interval, so
//    the median holds about half an interval of waiting;
//  - the share of one core the agent takes while 64 simulated terminals (or as many as the first
//    argument says) poll every 100 ms with nothing to hand out; and the same with the agent and the simulator held to one processor,
//    where a poll wakes no idle processor: on a virtual machine that wake-up can cost the agent
//    more than its own work for the poll, and the difference between the two figures shows it.
// The last line printed is one JSON object with both figures and the 1-minute load average
// (the machine is shared: the figures are bounds).

#include "agent_road.hpp"
#include "routing/router.hpp"
#include "runtime.hpp"
#include "signals/consumer.hpp"
#include "support/channels.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

namespace {

using namespace tessarine;
using namespace tessarine::bench::road;

constexpr double poll_interval_s = 0.1;
constexpr int messages = 100;
// Terminals polling while the agent's share of a core is measured, unless the first argument says.
constexpr int default_idle_terminals = 64;
constexpr auto cpu_window = std::chrono::seconds(10);

double load_average()
{
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

double cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The connector simulator as a child process, read line by line.
class Simulator {
public:
    Simulator(std::uint16_t port, std::string_view options)
    {
        auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/peers/connector_sim.py";
        auto command = fmt::format("/usr/bin/python3 {} run --port {} --token {} --interval {} {}", script.string(), port, bootstrap,
            poll_interval_s, options);
        m_pipe = ::popen(command.c_str(), "r");
        if (!m_pipe)
            abort_with("the connector simulator did not start");
    }
    ~Simulator()
    {
        if (m_pipe)
            ::pclose(m_pipe);
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    std::string line()
    {
        char buffer[65536];
        if (!std::fgets(buffer, sizeof buffer, m_pipe))
            abort_with("the connector simulator ended early");
        return buffer;
    }

    // The first terminal id of the "registered" line.
    std::string registered()
    {
        auto text = line();
        auto at = text.find("\"registered\": [\"");
        if (at == std::string::npos)
            abort_with("the connector simulator did not register: " + text);
        at += 16;
        return text.substr(at, text.find('"', at) - at);
    }

    // Waits for the simulator to end and answers its summary line.
    std::string finish()
    {
        auto summary = line();
        ::pclose(std::exchange(m_pipe, nullptr));
        return summary;
    }

private:
    FILE* m_pipe = nullptr;
};

struct Agent : BridgeAgent {
    Agent() : BridgeAgent(bootstrap) {}

    void route_to(const std::string& terminal) { set_up_routing({terminal}, true); }
};

// Message sent to the consumer until the simulator, polling every 100 ms, prints its command.
std::vector<double> post_to_connector_ms()
{
    Agent agent;
    Simulator simulator(agent.port, fmt::format("--terminals 1 --seconds 300 --events --stop-after {}", messages));
    agent.route_to(simulator.registered());

    auto [sender, receiver] = support::channels::broadcast<sources::SourceMessageEvent>(signals::source_event_capacity);
    std::thread consumer(signals::run_local_signal_consumer,
        signals::ConsumerInputs {.pool = agent.pool, .events = std::move(receiver), .notifications = std::nullopt,
            .router = std::make_shared<routing::LocalSignalRouter>()});

    std::mt19937 random(35);
    std::uniform_real_distribution<double> phase(0, poll_interval_s);
    std::vector<double> ms;
    for (int i = 0; i < messages; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double>(phase(random)));
        auto sent = Steady::now();
        sender.send(entry_message(static_cast<std::uint64_t>(i + 1)));
        auto line = simulator.line();
        if (line.find("\"delivered\"") == std::string::npos)
            abort_with("the connector simulator reported " + line);
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent).count());
    }
    auto summary = simulator.finish();
    if (summary.find("\"errors\": []") == std::string::npos)
        abort_with("the connector simulator reported errors: " + summary);
    { auto gone = std::move(sender); }
    consumer.join();
    return ms;
}

// The agent's share of one core while `terminals` terminals poll every 100 ms.
double idle_poll_cpu_percent(int terminals)
{
    Agent agent;
    auto seconds = std::chrono::duration<double>(cpu_window).count() + 3;
    Simulator simulator(agent.port, fmt::format("--terminals {} --seconds {}", terminals, seconds));
    simulator.registered();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto wall_start = Steady::now();
    double cpu_start = cpu_seconds();
    std::this_thread::sleep_for(cpu_window);
    double cpu = cpu_seconds() - cpu_start;
    double wall = std::chrono::duration<double>(Steady::now() - wall_start).count();
    auto summary = simulator.finish();
    if (summary.find("\"errors\": []") == std::string::npos)
        abort_with("the connector simulator reported errors: " + summary);
    return 100 * cpu / wall;
}

// As above with the agent's threads and the simulator on one processor, the last this process may
// use; threads and processes started meanwhile inherit the setting.
double idle_poll_cpu_percent_one_processor(int terminals)
{
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        abort_with("the processors this process may use are unknown");
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            last = cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0)
        abort_with("could not hold the benchmark to one processor");
    double percent = idle_poll_cpu_percent(terminals);
    ::sched_setaffinity(0, sizeof allowed, &allowed);
    return percent;
}

}

int main(int argc, char** argv)
{
    int idle_terminals = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_idle_terminals;
    runtime::tune_allocator();
    auto latencies = post_to_connector_ms();
    double load_after_posts = load_average();
    double cpu_percent = idle_poll_cpu_percent(idle_terminals);
    double load_after_idle = load_average();
    double cpu_percent_one_processor = idle_poll_cpu_percent_one_processor(idle_terminals);
    double load_after_one_processor = load_average();

    double p50 = percentile(latencies, 0.5);
    fmt::print("message -> command at a connector polling every 100 ms ({} messages): p50 {:.1f} ms, max {:.1f} ms "
               "(load {:.2f})\n",
        latencies.size(), p50, *std::ranges::max_element(latencies), load_after_posts);
    fmt::print("{} terminals polling every 100 ms: the agent takes {:.2f}% of one core (load {:.2f})\n", idle_terminals,
        cpu_percent, load_after_idle);
    fmt::print("the same on one processor shared with the simulator: {:.2f}% of one core (load {:.2f})\n",
        cpu_percent_one_processor, load_after_one_processor);
    fmt::print("{{\"post_to_connector_p50_ms_100ms_poll\":{:.1f},\"load_1m_post_to_connector\":{:.2f},"
               "\"agent_cpu_percent_{}_terminals_100ms_poll\":{:.2f},\"load_1m_agent_cpu\":{:.2f},"
               "\"agent_cpu_percent_{}_terminals_100ms_poll_one_processor\":{:.2f},\"load_1m_agent_cpu_one_processor\":{:.2f}}}\n",
        p50, load_after_posts, idle_terminals, cpu_percent, load_after_idle, idle_terminals, cpu_percent_one_processor,
        load_after_one_processor);
    return 0;
}
