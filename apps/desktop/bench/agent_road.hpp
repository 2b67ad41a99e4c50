#pragma once

// The agent's main road in one process, as the end-to-end benchmarks drive it, in the agent's own
// configuration (its runtime threads, its pool, its allocator settings): a real database file, the
// bridge on loopback with 16 registered terminals, the signal consumer with the real router, and
// native connector clients polling over kept-alive connections.

#include "connectors/local/bridge/server.hpp"
#include "database.hpp"
#include "bench_support.hpp"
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

namespace tessarine::bench::road {

namespace bridge = connectors::local::bridge;
namespace sqlite = support::sqlite;
using Steady = std::chrono::steady_clock;

inline constexpr std::string_view bootstrap = "bootstrap-token-for-the-benchmark-0123456789";
inline constexpr int terminal_count = 16;
inline constexpr auto poll_phase = std::chrono::seconds(5);

[[noreturn]] inline void abort_with(std::string_view what)
{
    fmt::print(stderr, "benchmark: {}\n", what);
    std::exit(1);
}

template<typename... Args>
inline void run(sqlite::Connection& db, std::string_view sql, const Args&... args)
{
    auto done = sqlite::execute(db, sql, args...);
    if (!done)
        abort_with(fmt::format("{}: {}", sql, done.error().text()));
}

inline double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

struct Terminal {
    std::string id;
    std::string token;
};

// The agent's runtime and pool over a fresh database file, with the bridge listening on loopback.
struct BridgeAgent {
    ScratchDir dir;
    runtime::Runtime runtime;
    runtime::BridgeLoop bridge_loop;
    database::Pool pool;
    std::optional<bridge::BridgeHandle> bridge;
    std::uint16_t port = 0;

    explicit BridgeAgent(std::string_view bootstrap_token) : pool(bench::connect_or_throw(dir.file("agent.db")))
    {
        bridge.emplace(bridge::start(bridge_loop.runtime.io(), 0, std::string(bootstrap_token), pool, std::nullopt));
        auto deadline = Steady::now() + std::chrono::seconds(10);
        while (bridge->status->read_blocking()->state == bridge::BridgeStatus::State::Starting && Steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto address = bridge->status->read_blocking()->address;
        if (!address)
            abort_with("the bridge did not start");
        port = static_cast<std::uint16_t>(std::stoi(address->substr(address->find(':') + 1)));
    }

    // Routing on, EURUSD mapped, and one destination per terminal ("dest-00" on), taking signals
    // when `enabled`.
    void set_up_routing(const std::vector<std::string>& terminal_ids, bool enabled)
    {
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
        for (std::size_t i = 0; i < terminal_ids.size(); ++i) {
            run(**lease, "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, enabled_at, "
                         "created_at, updated_at) VALUES (?, 'MT5_LOCAL', ?, ?, ?, ?, ?)",
                fmt::format("dest-{:02}", i), terminal_ids[i], enabled, before, before, before);
        }
    }

    ~BridgeAgent()
    {
        bridge->stop_and_wait();
        bridge.reset();
        runtime.stop();
        bridge_loop.runtime.stop();
        pool.close();
    }
    BridgeAgent(const BridgeAgent&) = delete;
    BridgeAgent& operator=(const BridgeAgent&) = delete;
};

struct Agent : BridgeAgent {
    std::vector<Terminal> terminals;

    Agent() : BridgeAgent(bootstrap)
    {
        bench::LoopbackClient client(port);
        for (int i = 0; i < terminal_count; ++i) {
            auto id = support::new_uuid_text();
            auto token = client.register_terminal(bootstrap, id);
            if (token.empty())
                abort_with("a terminal could not register");
            terminals.push_back({id, token});
        }
        std::vector<std::string> ids;
        for (const auto& terminal : terminals)
            ids.push_back(terminal.id);
        set_up_routing(ids, false);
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

inline sources::SourceMessageEvent entry_message(std::uint64_t n)
{
    sources::SourceMessageEvent event;
    event.account_id = "telegram:default";
    event.channel_id = "-100200";
    event.message_id = std::to_string(n);
    event.text = "BUY EURUSD SL 1.0820 TP 1.0900";
    event.event_id = support::new_uuid_text();
    event.received_at = support::utc_now();
    // Dated a moment before it arrived, as a live post is: routing then reads the clock's lead.
    event.source_created_at = event.received_at - std::chrono::milliseconds(300);
    return event;
}

// The one signal consumer with the real router, on a thread of its own: messages go in through
// `sender`, its notices come out on `notices`.
struct RunningConsumer {
    using Events = support::channels::BroadcastSender<sources::SourceMessageEvent>;
    using Notices = support::channels::BroadcastReceiver<notifications::AgentNotification>;

    explicit RunningConsumer(const database::Pool& pool)
        : RunningConsumer(pool, support::channels::broadcast<sources::SourceMessageEvent>(signals::source_event_capacity),
              support::channels::broadcast<notifications::AgentNotification>(64))
    {
    }

    // Ends the consumer once it has read what was sent.
    void finish()
    {
        { auto gone = std::move(sender); }
        thread.join();
    }

    Events sender;
    Notices notices;
    std::thread thread;

private:
    RunningConsumer(const database::Pool& pool, std::pair<Events, support::channels::BroadcastReceiver<sources::SourceMessageEvent>> events,
        std::pair<support::channels::BroadcastSender<notifications::AgentNotification>, Notices> notes)
        : sender(std::move(events.first))
        , notices(std::move(notes.second))
        , thread(signals::run_local_signal_consumer,
              signals::ConsumerInputs {.pool = pool,
                  .events = std::move(events.second),
                  .notifications = std::move(notes.first),
                  .router = std::make_shared<routing::LocalSignalRouter>()})
    {
    }
};

struct RoadFigures {
    std::vector<double> to_queued_us;
    std::vector<double> to_connector_us;
};

// Sends `messages` entry signals one after another through the real consumer and router; each
// counts as queued when the consumer's "queued" notice arrives, which it sends once its
// transaction has committed. With a poller, each is also waited for at the connector of the first
// terminal. With a `pause`, the next message is sent that long after the last one was queued.
inline RoadFigures drive_messages(Agent& agent, int destinations, int messages, bool with_poller, std::uint64_t& next_message,
    std::chrono::milliseconds pause = {})
{
    agent.use_destinations(destinations);
    RunningConsumer consumer(agent.pool);
    auto& notices = consumer.notices;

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
        if (i > 0 && pause.count() > 0)
            std::this_thread::sleep_for(pause);
        auto sent = Steady::now();
        consumer.sender.send(entry_message(next_message++));
        auto notice = notices.recv_blocking(std::chrono::seconds(10));
        auto queued = Steady::now();
        if (notice.status != support::channels::RecvStatus::Value || !notice.value->title.ends_with(" queued"))
            abort_with(fmt::format("message {} was not queued for its terminals", i));
        figures.to_queued_us.push_back(std::chrono::duration<double, std::micro>(queued - sent).count());
        if (with_poller) {
            std::unique_lock lock(mutex);
            if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() > static_cast<std::size_t>(i); }))
                abort_with(fmt::format("command {} never reached the connector", i));
            figures.to_connector_us.push_back(std::chrono::duration<double, std::micro>(received[static_cast<std::size_t>(i)] - queued).count());
        }
    }
    polling = false;
    if (poller.joinable())
        poller.join();
    consumer.finish();
    return figures;
}

// The 16 terminals poll as fast as they can for the poll phase, each with nothing to fetch: what
// they had waiting is cancelled first. Commands of other terminals stay as they are.
inline double polls_per_second(Agent& agent)
{
    {
        auto lease = agent.pool.acquire();
        if (!lease)
            abort_with(lease.error().text());
        for (const auto& terminal : agent.terminals) {
            run(**lease, "UPDATE commands SET status = 'CANCELLED' WHERE status IN ('QUEUED_FOR_EA', 'DELIVERED_TO_EA') "
                         "AND terminal_id = ?",
                terminal.id);
        }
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

}
