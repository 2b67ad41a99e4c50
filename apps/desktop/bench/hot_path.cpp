// The main road through the agent, end to end in one process over a real database file, in the
// agent's own configuration (its runtime threads, its pool, its allocator settings):
//  - a chat message event sent to the signal consumer until its command is QUEUED_FOR_EA, with one
//    destination and with 16;
//  - from QUEUED_FOR_EA until a native connector client, polling over loopback HTTP, holds it;
//  - 16 native terminals polling for a bounded time: polls per second;
//  - opening a database with 100,000 routed signals.
// The last line printed is one JSON object with the headline figures.

#include "connectors/local/bridge/server.hpp"
#include "database.hpp"
#include "loopback_client.hpp"
#include "routing/router.hpp"
#include "runtime.hpp"
#include "signals/consumer.hpp"
#include "support/channels.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "trading_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace tessarine;
namespace bridge = connectors::local::bridge;
namespace sqlite = support::sqlite;
using Steady = std::chrono::steady_clock;

constexpr std::string_view bootstrap = "bootstrap-token-for-the-benchmark-0123456789";
constexpr int terminal_count = 16;
constexpr int one_destination_messages = 2000;
constexpr int sixteen_destination_messages = 300;
constexpr auto poll_phase = std::chrono::seconds(5);
constexpr int history_rows = 100'000;

[[noreturn]] void abort_with(std::string_view what)
{
    fmt::print(stderr, "bench_hot_path: {}\n", what);
    std::exit(1);
}

template<typename... Args>
void run(sqlite::Connection& db, std::string_view sql, const Args&... args)
{
    auto done = sqlite::execute(db, sql, args...);
    if (!done)
        abort_with(fmt::format("{}: {}", sql, done.error().text()));
}

double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

class ScratchDir {
public:
    ScratchDir()
    {
        auto pattern = (std::filesystem::temp_directory_path() / "tessarine-bench-hot-path-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            abort_with("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() { std::filesystem::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// The real router, noting when each routing run has committed its commands.
class TimedRouter final : public routing::SignalRouter {
public:
    routing::RoutingAnswer route_entry_signal(const database::Pool& pool, std::string_view signal_id,
        const routing::RoutableSignal& signal, const routing::LocalRoutingSettings& settings) override
    {
        auto answer = m_router.route_entry_signal(pool, signal_id, signal, settings);
        finished(answer);
        return answer;
    }
    routing::RoutingAnswer route_management_signal(const database::Pool& pool, std::string_view signal_id,
        const routing::RoutableSignal& signal, const routing::LocalRoutingSettings& settings) override
    {
        auto answer = m_router.route_management_signal(pool, signal_id, signal, settings);
        finished(answer);
        return answer;
    }

    // When the run finished and whether it queued commands; nothing after ten seconds.
    std::optional<std::pair<Steady::time_point, bool>> wait()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_outcome.has_value(); }))
            return std::nullopt;
        return std::exchange(m_outcome, std::nullopt);
    }

private:
    void finished(const routing::RoutingAnswer& answer)
    {
        auto now = Steady::now();
        std::lock_guard lock(m_mutex);
        m_outcome = {now, answer.has_value() && *answer};
        m_changed.notify_all();
    }

    routing::LocalSignalRouter m_router;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::pair<Steady::time_point, bool>> m_outcome;
};

struct Terminal {
    std::string id;
    std::string token;
};

struct Agent {
    ScratchDir dir;
    runtime::Runtime runtime;
    database::Pool pool;
    std::optional<bridge::BridgeHandle> bridge;
    std::uint16_t port = 0;
    std::vector<Terminal> terminals;

    Agent() : pool(bench::connect_or_throw(dir.file("agent.db")))
    {
        bridge.emplace(bridge::start(runtime.io(), 0, std::string(bootstrap), pool, std::nullopt));
        auto deadline = Steady::now() + std::chrono::seconds(10);
        while (bridge->status->read_blocking()->state == bridge::BridgeStatus::State::Starting && Steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto address = bridge->status->read_blocking()->address;
        if (!address)
            abort_with("the bridge did not start");
        port = static_cast<std::uint16_t>(std::stoi(address->substr(address->find(':') + 1)));

        bench::LoopbackClient client(port);
        for (int i = 0; i < terminal_count; ++i) {
            auto id = support::new_uuid_text();
            auto token = client.register_terminal(bootstrap, id);
            if (token.empty())
                abort_with("a terminal could not register");
            terminals.push_back({id, token});
        }
        auto lease = pool.acquire();
        if (!lease)
            abort_with(lease.error().text());
        auto before = support::format_sql_time(support::utc_now() - std::chrono::hours(1));
        run(**lease, "UPDATE local_routing_settings SET enabled = 1, enabled_at = ?, fixed_volume = 0.1, "
                     "max_signal_age_seconds = 30, require_stop_loss = 1 WHERE id = 1",
            before);
        run(**lease, "INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, "
                     "updated_at) VALUES ('EURUSD', 'EURUSD.m', 0.01, 100, 0.01, ?)",
            before);
        for (int i = 0; i < terminal_count; ++i) {
            run(**lease, "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, enabled_at, "
                         "created_at, updated_at) VALUES (?, 'MT5_LOCAL', ?, 0, ?, ?, ?)",
                fmt::format("dest-{:02}", i), terminals[static_cast<std::size_t>(i)].id, before, before, before);
        }
    }

    ~Agent()
    {
        bridge->stop_and_wait();
        bridge.reset();
        runtime.stop();
        pool.close();
    }

    // The first `count` destinations take signals; every terminal counts as just seen.
    void use_destinations(int count)
    {
        auto lease = pool.acquire();
        if (!lease)
            abort_with(lease.error().text());
        run(**lease, "UPDATE routing_destinations SET enabled = (destination_id < ?)", fmt::format("dest-{:02}", count));
        run(**lease, "UPDATE terminal_instances SET last_seen_at = ?", support::format_sql_time(support::utc_now()));
    }
};

sources::SourceMessageEvent entry_message(std::uint64_t n)
{
    sources::SourceMessageEvent event;
    event.account_id = "telegram:default";
    event.channel_id = "-100200";
    event.message_id = std::to_string(n);
    event.text = "BUY EURUSD SL 1.0820 TP 1.0900";
    event.event_id = support::new_uuid_text();
    event.received_at = support::utc_now();
    event.source_created_at = event.received_at;
    return event;
}

struct RoadFigures {
    std::vector<double> to_queued_us;
    std::vector<double> to_connector_us;
};

// Sends `messages` entry signals one after another; with a poller, each is also waited for at the
// connector of the first terminal.
RoadFigures drive_messages(Agent& agent, int destinations, int messages, bool with_poller, std::uint64_t& next_message)
{
    agent.use_destinations(destinations);
    auto router = std::make_shared<TimedRouter>();
    auto [sender, receiver] = support::channels::broadcast<sources::SourceMessageEvent>(signals::source_event_capacity);
    std::thread consumer(signals::run_local_signal_consumer,
        signals::ConsumerInputs {.pool = agent.pool, .events = std::move(receiver), .notifications = std::nullopt, .router = router});

    std::atomic<bool> polling = with_poller;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Steady::time_point> received;
    std::thread poller;
    if (with_poller) {
        poller = std::thread([&] {
            bench::LoopbackClient client(agent.port);
            const auto& token = agent.terminals.front().token;
            while (polling) {
                auto id = client.poll(token);
                if (id.empty())
                    continue;
                auto now = Steady::now();
                client.acknowledge(token, id);
                std::lock_guard lock(mutex);
                received.push_back(now);
                arrived.notify_all();
            }
        });
    }

    RoadFigures figures;
    for (int i = 0; i < messages; ++i) {
        auto sent = Steady::now();
        sender.send(entry_message(next_message++));
        auto routed = router->wait();
        if (!routed || !routed->second)
            abort_with(fmt::format("message {} was not queued for its terminals", i));
        figures.to_queued_us.push_back(std::chrono::duration<double, std::micro>(routed->first - sent).count());
        if (with_poller) {
            std::unique_lock lock(mutex);
            if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() > static_cast<std::size_t>(i); }))
                abort_with(fmt::format("command {} never reached the connector", i));
            figures.to_connector_us.push_back(std::chrono::duration<double, std::micro>(received[static_cast<std::size_t>(i)] - routed->first).count());
        }
    }
    polling = false;
    if (poller.joinable())
        poller.join();
    { auto gone = std::move(sender); }
    consumer.join();
    return figures;
}

double polls_per_second(Agent& agent)
{
    {
        // Idle terminals: nothing left to hand out.
        auto lease = agent.pool.acquire();
        if (!lease)
            abort_with(lease.error().text());
        run(**lease, "UPDATE commands SET status = 'CANCELLED' WHERE status IN ('QUEUED_FOR_EA', 'DELIVERED_TO_EA')");
    }
    std::atomic<std::int64_t> polls = 0;
    std::atomic<std::int64_t> failures = 0;
    std::vector<std::thread> threads;
    auto start = Steady::now() + std::chrono::milliseconds(300);
    auto end = start + poll_phase;
    for (const auto& terminal : agent.terminals) {
        threads.emplace_back([&, token = terminal.token] {
            bench::LoopbackClient client(agent.port);
            std::this_thread::sleep_until(start);
            std::int64_t mine = 0;
            while (Steady::now() < end) {
                auto body = client.exchange("GET", "/v1/ea/commands/next?requestId=" + support::new_uuid_text(), token, "");
                if (body.find("\"command\":null") == std::string::npos)
                    ++failures;
                ++mine;
            }
            polls += mine;
        });
    }
    for (auto& thread : threads)
        thread.join();
    if (failures > 0)
        fmt::print("  {} polls were not answered as idle polls\n", failures.load());
    return static_cast<double>(polls.load()) / std::chrono::duration<double>(poll_phase).count();
}

double database_open_ms()
{
    ScratchDir dir;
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
