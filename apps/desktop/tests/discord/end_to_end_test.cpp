// A Discord message goes from the fake gateway through the source's start-up and the real
// signal consumer into source_messages; one from a channel that is not selected does not.
#include "discord/gateway_fixture.hpp"

#include "notifications.hpp"
#include "sources/discord/client.hpp"
#include "support/fake_source.hpp"
#include "sources/registry.hpp"
#include "support/database_fixture.hpp"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;
using namespace sources::discord;

class DiscordEndToEnd : public DatabaseTest {
protected:
    DiscordEndToEnd() { ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1); }

    std::optional<std::int64_t> wait_count(const std::string& sql, std::int64_t at_least)
    {
        std::optional<std::int64_t> found;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto db = lease();
            found = query_int(*db, sql);
            if (found.value_or(0) >= at_least)
                break;
            std::this_thread::sleep_for(20ms);
        }
        return found;
    }

    TempDir config_home;
    runtime::Runtime rt { 2 };
    FakeDiscord fake;
};

TEST_F(DiscordEndToEnd, SelectedChannelMessagesReachTheSignalStore)
{
    {
        auto db = lease();
        exec_sql(*db, "INSERT INTO source_accounts (id, source_type, session_directory, authorization_status, created_at, updated_at) "
                      "VALUES ('discord:default', 'DISCORD', '/s', 'UNINITIALIZED', 'x', 'x');"
                      "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, source_type) "
                      "VALUES ('discord:default', '42', 'signals', 'GUILD_TEXT', 'x', 'DISCORD')");
    }
    fake.rest("/api/v10/users/@me", R"([{"status":200,"json":{"id":"555","username":"trader"}}])");
    auto create = [](std::string_view channel, std::string_view id, std::string_view content) {
        return R"({"send":{"op":0,"t":"MESSAGE_CREATE","s":3,"d":{"id":")" + std::string(id) + R"(","channel_id":")" + std::string(channel)
            + R"(","content":")" + std::string(content) + R"(","timestamp":"2026-03-01T10:00:00+00:00","author":{"id":"1","username":"a"}}}})";
    };
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)"
                 R"({"send":{"op":0,"t":"READY","s":1,"d":{"session_id":"s","resume_gateway_url":"ws://x"}}},)"
        + create("99", "700", "BUY GBPUSD @ 1.2500") + "," + create("42", "701", "BUY EURUSD @ 1.1000\\nSL 1.0950\\nTP 1.1100")
        + R"(,{"hold":true}]])");

    DiscordConfiguration configuration;
    configuration.user_mode = false;
    configuration.token = "MTEyMzQ1Njc4OTAxMjM0NTY3OA.GhIjKl.abcdefghijklmnopqrstuvwxyz01234";
    configuration.api_base_url = fake.api_base();
    configuration.gateway_url = fake.gateway_url();
    configuration.session_directory = dir() / "discord" / "default";
    auto source = build_source(configuration, dir());
    ASSERT_TRUE(source.has_value()) << source.error().text();

    auto sink = std::make_shared<RecordingSink>();
    auto [sender, receiver] = notifications::notification_channel();
    ASSERT_OK(rt.block_on(sources::initialize_source(pool(), rt.executor(), sink, *source, sender)));

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1), 1);
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_accounts WHERE authorization_status = 'READY'", 1), 1);
    std::this_thread::sleep_for(300ms);
    auto db = lease();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM source_messages"), 1);
    EXPECT_EQ(query_text(*db, "SELECT account_id || '|' || channel_id || '|' || message_id || '|' || source_type FROM source_messages"),
        "discord:default|42|701|DISCORD");
    EXPECT_EQ(query_text(*db, "SELECT raw_text FROM source_messages"), "BUY EURUSD @ 1.1000\nSL 1.0950\nTP 1.1100");
    EXPECT_TRUE(std::filesystem::exists(dir() / "source-discord-token.bin"));
}

}
}
