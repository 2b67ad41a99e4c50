// Chat intake under a burst: messages posted into a followed Discord channel by the fake Discord,
// through the gateway, the source's event channel and the real signal consumer into
// source_messages. Reports messages per second from the fake's first dispatch to the last stored
// row, the most events the consumer fell behind (the channel holds 256; beyond that the source
// waits), the longest time from a message's posting to its stored row, and the machine's 1-minute
// load average (other builds and tests share it: the figures are lower bounds).

#include "bench_support.hpp"
#include "notifications.hpp"
#include "peers/fake_discord.hpp"
#include "runtime.hpp"
#include "sources/discord/client.hpp"
#include "sources/registry.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace tessarine;
using namespace tessarine::sources::discord;
using Steady = std::chrono::steady_clock;

double query_number(const database::Pool& pool, const char* sql)
{
    auto lease = pool.acquire();
    if (!lease)
        throw std::runtime_error(lease.error().text());
    auto statement = (*lease)->prepare(sql);
    if (!statement || !statement->step().value_or(false) || statement->is_null(0))
        return 0;
    return statement->real(0);
}

void SourceBurst(benchmark::State& state)
{
    const auto messages = state.range(0);
    log::set_filter(log::Filter::parse_or_info("warn"));
    for (auto _ : state) {
        bench::ScratchDir folder;
        ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
        auto pool = bench::connect_or_throw(folder.file("agent.db"));
        bench::exec_or_throw(pool,
            "INSERT INTO source_accounts (id, source_type, session_directory, authorization_status, created_at, updated_at) "
            "VALUES ('discord:default', 'DISCORD', '/s', 'UNINITIALIZED', 'x', 'x');"
            "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, source_type) "
            "VALUES ('discord:default', '42', 'signals', 'GUILD_TEXT', 'x', 'DISCORD')");

        testing::FakeDiscordProcess fake;
        fake.command(R"({"op":"rest","path":"/api/v10/users/@me","responses":[{"status":200,"json":{"id":"1","username":"bench"}}]})");
        fake.command(R"({"op":"gateway","connections":[[{"send":{"op":10,"d":{"heartbeat_interval":41250}}},{"expect":2},)"
                     R"({"send":{"op":0,"t":"READY","s":1,"d":{"session_id":"s","resume_gateway_url":"ws://x"}}},)"
                     R"({"sleep":0.3},{"burst":{"count":)"
            + std::to_string(messages) + R"(,"channel_id":"42","content":"BUY EURUSD @ 1.1000 SL 1.0950 TP 1.1100"}},{"hold":true}]]})");
        DiscordConfiguration configuration;
        configuration.user_mode = false;
        configuration.token = "MTEyMzQ1Njc4OTAxMjM0NTY3OA.GhIjKl.abcdefghijklmnopqrstuvwxyz01234";
        configuration.api_base_url = fake.api_base();
        configuration.gateway_url = fake.gateway_url();
        configuration.session_directory = folder.path() / "discord" / "default";
        runtime::Runtime rt { 2 };
        auto source = build_source(configuration, folder.path());
        if (!source) {
            state.SkipWithError(source.error().text().c_str());
            break;
        }
        auto [sender, receiver] = notifications::notification_channel();
        auto started = rt.block_on(sources::initialize_source(pool, rt.executor(), nullptr, *source, sender));
        if (!started) {
            state.SkipWithError(started.error().text().c_str());
            break;
        }

        auto deadline = Steady::now() + std::chrono::minutes(15);
        double stored = 0;
        while (stored < static_cast<double>(messages) && Steady::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stored = query_number(pool, "SELECT COUNT(*) FROM source_messages");
        }
        double seconds = fake.seconds_since_burst_start();
        state.SetIterationTime(seconds);
        state.counters["stored"] = stored;
        state.counters["messages_per_second"] = seconds > 0 ? stored / seconds : 0.0;
        state.counters["behind_high_water"] = static_cast<double>(dynamic_cast<DiscordClient&>(**source).backlog_high_water());
        state.counters["lag_high_water_s"] = query_number(pool,
            "SELECT MAX((julianday(processed_at) - julianday(source_created_at)) * 86400.0) FROM source_messages");
        double load[1] = { 0 };
        if (::getloadavg(load, 1) == 1)
            state.counters["load_average_1m"] = load[0];
        (void)rt.block_on((*source)->close());
    }
}

}

BENCHMARK(SourceBurst)->Arg(30000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_MAIN();
