// Discord intake over a loopback WebSocket: how long 10,000 MESSAGE_CREATE dispatches from the
// fake Discord take to reach a consumer of the source's event channel (target: under 2 s), from
// the fake's first dispatch to the last event received.

#include "peers/fake_discord.hpp"
#include "runtime.hpp"
#include "sources/discord/client.hpp"
#include "support/log.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

namespace {

using namespace tessarine;
using namespace tessarine::sources::discord;

constexpr int messages = 10000;

// Times itself by the fake's clock instead of the loop's: starting the process, connecting and
// authorizing happen inside each iteration but stay out of the reported time.
void DiscordGatewayMessages(benchmark::State& state)
{
    log::set_filter(log::Filter::parse_or_info("warn"));
    // The random number keeps runs at the same time out of each other's folder. XDG_CONFIG_HOME
    // then points there for the whole process, so this comes before any client is created.
    auto folder = std::filesystem::temp_directory_path() / ("tessarine-bench-discord-" + std::to_string(std::random_device {}()));
    std::filesystem::create_directories(folder);
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    std::int64_t lost = 0;
    for (auto _ : state) {
        testing::FakeDiscordProcess fake;
        fake.command(R"({"op":"rest","path":"/api/v10/users/@me","responses":[{"status":200,"json":{"id":"1","username":"bench"}}]})");
        // The gateway script: send Hello (op 10) with a heartbeat interval of 60 s, wait for the
        // client's Identify (op 2), pause, send the burst, then hold the connection open. The
        // burst's channel id must be among the monitored channels set below.
        fake.command(R"({"op":"gateway","connections":[[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)"
                     R"({"sleep":0.3},{"burst":{"count":)"
            + std::to_string(messages) + R"(,"channel_id":"42","content":"BUY EURUSD @ 1.1000 SL 1.0950 TP 1.1100"}},{"hold":true}]]})");
        DiscordConfiguration configuration;
        configuration.user_mode = false;
        configuration.api_base_url = fake.api_base();
        configuration.gateway_url = fake.gateway_url();
        configuration.session_directory = folder / "discord" / "default";
        runtime::Runtime rt { 2 };
        auto client = std::make_shared<DiscordClient>(configuration, folder,
            DiscordClientParts { *DiscordRestClient::create(configuration), make_websocket_connector(), GatewayTiming {} });
        (void)rt.block_on(client->set_monitored_channels({ "42" }));
        // Subscribing comes before the authorization that starts the intake, so the receiver
        // exists before the first dispatch.
        auto events = client->subscribe();
        auto submitted = rt.block_on(client->submit_authorization(
            { sources::SourceAuthorizationInput::Kind::Token, "MTEyMzQ1Njc4OTAxMjM0NTY3OA.GhIjKl.abcdefghijklmnopqrstuvwxyz01234" }));
        if (!submitted) {
            state.SkipWithError(submitted.error().text().c_str());
            break;
        }
        int received = 0;
        while (received + lost < messages) {
            // The 30 s limit applies to each receive, not to the whole burst. A timeout or a
            // closed channel ends the loop, and the received counter then shows the shortfall.
            auto got = events.recv_blocking(std::chrono::seconds(30));
            // A lagged receive carries a number of missed events and no event, so it is not
            // counted as received.
            if (got.status == support::channels::RecvStatus::Lagged) {
                lost += static_cast<std::int64_t>(got.missed);
                continue;
            }
            if (got.status != support::channels::RecvStatus::Value)
                break;
            ++received;
        }
        double seconds = fake.seconds_since_burst_start();
        state.SetIterationTime(seconds);
        state.counters["received"] = received;
        // For example, 10,000 events in 0.5 s give 20,000 per second; zero seconds gives 0 instead
        // of a division by zero.
        state.counters["messages_per_second"] = seconds > 0 ? received / seconds : 0.0;
        (void)rt.block_on(client->close());
    }
    state.counters["lost_to_lag"] = static_cast<double>(lost);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}

// UseManualTime makes the library report the value given to SetIterationTime.
BENCHMARK(DiscordGatewayMessages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_MAIN();
