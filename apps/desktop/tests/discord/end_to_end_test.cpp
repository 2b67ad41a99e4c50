// A Discord message goes from the fake gateway through the source's start-up and the real
// signal consumer into source_messages; one from a channel that is not selected does not.
#include "discord/gateway_fixture.hpp"

#include "app/inbox.hpp"
#include "maintenance.hpp"
#include "notifications.hpp"
#include "routing/router.hpp"
#include "signals/consumer.hpp"
#include "signals/store.hpp"
#include "sources/discord/client.hpp"
#include "support/fake_source.hpp"
#include "sources/registry.hpp"
#include "support/clock.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/stored_messages.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;
using namespace sources::discord;
using sources::SourceError;

class DiscordEndToEnd : public DatabaseTest {
protected:
    DiscordEndToEnd() { ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1); }

    std::optional<std::int64_t> wait_count(const std::string& sql, std::int64_t at_least, std::chrono::seconds timeout = 20s)
    {
        std::optional<std::int64_t> found;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto db = lease();
            found = query_int(*db, sql);
            if (found.value_or(0) >= at_least)
                break;
            std::this_thread::sleep_for(20ms);
        }
        return found;
    }

    // The Discord account and one channel followed for years, as a previous run left them.
    void follow_channel(std::string_view channel)
    {
        auto db = lease();
        exec_sql(*db, "INSERT OR IGNORE INTO source_accounts (id, source_type, session_directory, authorization_status, created_at, updated_at) "
                      "VALUES ('discord:default', 'DISCORD', '/s', 'UNINITIALIZED', 'x', 'x');"
                      "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, source_type) "
                      "VALUES ('discord:default', '" + std::string(channel) + "', 'signals', 'GUILD_TEXT', '"
                + support::format_sql_time(*support::parse_time("2020-01-01T00:00:00Z")) + "', 'DISCORD')");
    }

    // What choosing channels in the window does: the running source follows them, and the
    // selection is saved.
    void choose_channels(sources::MessageSource& source, const std::vector<std::string>& ids)
    {
        ASSERT_TRUE(rt.block_on(source.set_monitored_channels(ids)).has_value());
        save_selection(*lease(), "discord:default", sources::SourceType::Discord, ids);
    }

    // A message of the channel that the last run stored.
    void store_message(std::string_view channel, std::string_view message_id, support::TimePoint at)
    {
        auto text = support::format_sql_time(at);
        auto db = lease();
        exec_sql(*db, "INSERT INTO source_messages (id, account_id, source_type, channel_id, message_id, raw_text, status, source_created_at, "
                      "received_at, processed_at, expires_at) VALUES ('m-" + std::string(channel) + "-" + std::string(message_id)
                + "', 'discord:default', 'DISCORD', '" + std::string(channel) + "', '" + std::string(message_id) + "', 'hello', 'IGNORED', '"
                + text + "', '" + text + "', '" + text + "', '" + support::format_sql_time(support::utc_now() + 24h) + "')");
    }

    // Adds count messages with rising ids from first and this text and age to the channel's
    // history on the fake, a slice per command so that no line grows long.
    void post_history(std::string_view channel, std::uint64_t first, int count, std::string_view content, int age)
    {
        for (int start = 0; start < count; start += 100) {
            std::string messages;
            for (int i = start; i < std::min(count, start + 100); ++i)
                messages += std::string(messages.empty() ? "" : ",") + R"({"id":")" + std::to_string(first + static_cast<std::uint64_t>(i))
                    + R"(","content":")" + std::string(content) + R"(","age":)" + std::to_string(age) + "}";
            auto answer = fake.command(R"({"op":"post","channel_id":")" + std::string(channel) + R"(","messages":[)" + messages + "]}");
            ASSERT_TRUE(answer.find("ok")->as_bool());
        }
    }

    // A followed channel with a message stored two hours ago (id channel * 1000) and the entry
    // posted after it while the agent was away (the next id), age seconds ago. Answers the gateway
    // frame of its close (the id after) that comes live.
    std::string channel_with_missed_entry(const std::string& channel, int age)
    {
        follow_channel(channel);
        auto base = std::stoull(channel) * 1000;
        store_message(channel, std::to_string(base), support::utc_now() - 2h);
        post_history(channel, base + 1, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", age);
        return R"({"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":")" + std::to_string(base + 2) + R"(","channel_id":")" + channel
            + R"(","content":"close EURUSD","author":{"id":"1","username":"a"}}}})";
    }

    // What each channel stored, as "channel:count:lowest-highest id" in channel order.
    std::string stored_per_channel()
    {
        auto db = lease();
        return query_text(*db, "SELECT group_concat(summary, ' ') FROM (SELECT channel_id || ':' || COUNT(*) || ':' "
                               "|| MIN(CAST(message_id AS INTEGER)) || '-' || MAX(CAST(message_id AS INTEGER)) AS summary "
                               "FROM source_messages GROUP BY channel_id ORDER BY channel_id)").value_or("");
    }

    // Pairs of a channel's messages stored in the other order than they were posted.
    std::int64_t stored_out_of_order()
    {
        auto db = lease();
        return query_int(*db, "SELECT COUNT(*) FROM source_messages a JOIN source_messages b ON a.channel_id = b.channel_id "
                              "AND a.rowid < b.rowid AND CAST(a.message_id AS INTEGER) > CAST(b.message_id AS INTEGER)").value_or(-1);
    }

    // The channel-history requests made so far, as path and query.
    std::vector<std::string> history_requests()
    {
        std::vector<std::string> fetched;
        for (const auto& request : FakeDiscord::matching(fake.log(), "http"))
            if (request.find("path")->as_string().find("/channels/") != std::string::npos)
                fetched.push_back(request.find("path")->as_string() + "?" + request.find("query")->as_string());
        return fetched;
    }

    // A bot of the fake, which knows its token.
    DiscordConfiguration configured()
    {
        fake.rest("/api/v10/users/@me", R"([{"status":200,"json":{"id":"555","username":"trader"}}])");
        DiscordConfiguration configuration;
        configuration.user_mode = false;
        configuration.token = "MTEyMzQ1Njc4OTAxMjM0NTY3OA.GhIjKl.abcdefghijklmnopqrstuvwxyz01234";
        configuration.api_base_url = fake.api_base();
        configuration.gateway_url = fake.gateway_url();
        configuration.session_directory = dir() / "discord" / "default";
        return configuration;
    }

    // Builds the source against the fake and runs its start-up with the real signal consumer;
    // wrap, when given, stands between the source and its REST client.
    std::shared_ptr<sources::MessageSource> start_source(
        std::function<std::shared_ptr<DiscordApi>(std::shared_ptr<DiscordApi>)> wrap = {})
    {
        auto configuration = configured();
        auto source = build_source(configuration, dir());
        if (wrap) {
            auto rest = DiscordRestClient::create(configuration);
            EXPECT_TRUE(rest.has_value());
            source = std::make_shared<DiscordClient>(configuration, dir(),
                DiscordClientParts { wrap(std::move(*rest)), make_websocket_connector(), GatewayTiming {} });
        }
        EXPECT_TRUE(source.has_value()) << source.error().text();
        auto [sender, receiver] = notifications::notification_channel();
        auto initialized = rt.block_on(sources::initialize_source(pool(), rt.executor(), std::make_shared<RecordingSink>(), *source, sender));
        EXPECT_TRUE(initialized.has_value()) << initialized.error().text();
        if (initialized)
            consumers_ended.push_back(*initialized);
        return *source;
    }

    struct Unconsumed {
        std::shared_ptr<sources::MessageSource> source;
        sources::EventReceiver events;
    };

    // Builds the source against the fake and starts it following the channel with no consumer: the
    // test takes what it hands over from events, and nothing of it is stored.
    Unconsumed start_unconsumed(const std::string& channel)
    {
        auto built = build_source(configured(), dir());
        if (!built)
            throw std::runtime_error(built.error().text());
        auto source = *built;
        EXPECT_TRUE(rt.block_on(source->set_monitored_channels({ channel })).has_value());
        source->attach_stored_messages(sources::pool_stored_messages(pool()));
        auto events = source->subscribe();
        EXPECT_TRUE(rt.block_on(source->start()).has_value());
        return { std::move(source), std::move(events) };
    }

    // A signal consumer ends once its source is gone (the test's handle goes with its body). It is
    // waited for, so that it never outlives the database and runtime it works on.
    void TearDown() override
    {
        for (const auto& ended : consumers_ended)
            EXPECT_TRUE(ended.wait_blocking(std::chrono::seconds(60)));
    }

    TempDir config_home;
    runtime::Runtime rt { 2 };
    FakeDiscord fake;
    std::vector<support::channels::StopSignal> consumers_ended;
};

constexpr std::string_view ready_frame = R"({"send":{"op":0,"t":"READY","s":1,"d":{"session_id":"s","resume_gateway_url":"ws://x"}}})";

TEST_F(DiscordEndToEnd, SelectedChannelMessagesReachTheSignalStore)
{
    follow_channel("42");
    auto create = [](std::string_view channel, std::string_view id, std::string_view content) {
        return R"({"send":{"op":0,"t":"MESSAGE_CREATE","s":3,"d":{"id":")" + std::string(id) + R"(","channel_id":")" + std::string(channel)
            + R"(","content":")" + std::string(content) + R"(","timestamp":"2026-03-01T10:00:00+00:00","author":{"id":"1","username":"a"}}}})";
    };
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + ","
        + create("99", "700", "BUY GBPUSD @ 1.2500") + "," + create("42", "701", "BUY EURUSD @ 1.1000\\nSL 1.0950\\nTP 1.1100")
        + R"(,{"hold":true}]])");
    auto source = start_source();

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

// The consumer is far slower than the gateway: the source waits for it instead of dropping, and
// the heartbeat keeps the connection alive while the reading waits.
TEST_F(DiscordEndToEnd, ABurstOfThirtyThousandMessagesIsStoredWholeWhileTheGatewayStaysConnected)
{
    constexpr int burst = 30000;
    follow_channel("42");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":1000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"burst":{"count":)" + std::to_string(burst) + R"(,"channel_id":"42","content":"Good morning traders"}},{"hold":true}]])");
    auto source = start_source();
    auto* client = dynamic_cast<DiscordClient*>(source.get());
    ASSERT_NE(client, nullptr);
    // Another writer holds the database for a while early in the burst, so the consumer surely falls
    // a whole channel behind, however fast it is beside the fake.
    EXPECT_GE(wait_count("SELECT COUNT(*) FROM source_messages", 1, 60s).value_or(0), 1);
    {
        auto holder = lease();
        exec_sql(*holder, "BEGIN IMMEDIATE");
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             client->backlog_high_water() < 256 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        exec_sql(*holder, "COMMIT");
    }
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", burst, 900s), burst);
    double stored_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();

    // The consumer fell a whole channel behind, so the source was held back, and lost nothing.
    EXPECT_EQ(client->backlog_high_water(), std::size_t(256));
    {
        auto db = lease();
        EXPECT_EQ(query_int(*db, "SELECT COUNT(DISTINCT message_id) FROM source_messages"), burst);
        EXPECT_EQ(query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    }
    // One connection all along, beating about once a second from the burst to its end; the fake
    // answers every beat.
    auto log = fake.log();
    EXPECT_EQ(FakeDiscord::matching(log, "ws_open").size(), 1u);
    EXPECT_TRUE(FakeDiscord::matching(log, "ws_end").empty());
    double burst_at = FakeDiscord::matching(log, "burst_start").at(0).find("t")->to_double();
    std::vector<double> beats { burst_at };
    for (const auto& beat : FakeDiscord::matching(log, "frame", 1))
        if (beat.find("t")->to_double() > burst_at)
            beats.push_back(beat.find("t")->to_double());
    beats.push_back(stored_at);
    // A heartbeat held up by the waiting reader would leave a gap as long as most of the burst; a
    // busy machine delays single beats by a few seconds, which real intervals of 40 s absorb.
    double allowed_gap = std::max(3.0, (stored_at - burst_at) / 4);
    for (std::size_t i = 1; i < beats.size(); ++i)
        EXPECT_LT(beats[i] - beats[i - 1], allowed_gap) << "no heartbeat for a while before " << beats[i] - burst_at << " s into the burst";
    auto status = source->runtime_status();
    EXPECT_TRUE(status.transport_ready);
    EXPECT_EQ(status.diagnostic, std::nullopt);
}

// The agent stops while its consumer is a whole channel behind: the source is released with its
// runtime already stopped, as at the agent's stop. Every message handed to the consumer is stored,
// in order, and the consumer ends as soon as it has, instead of being left waiting on a channel
// that the abandoned gateway task keeps open.
TEST_F(DiscordEndToEnd, AStopStoresEveryMessageHandedToTheConsumerAndEndsIt)
{
    constexpr int burst = 600;
    constexpr int capacity = 256;
    follow_channel("42");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"await":"burst"},{"burst":{"count":)" + std::to_string(burst) + R"(,"channel_id":"42","content":"Good morning traders"}},{"hold":true}]])");
    auto source = start_source();
    auto* client = dynamic_cast<DiscordClient*>(source.get());
    ASSERT_NE(client, nullptr);
    // Another writer holds the database: the consumer waits on the first message and the channel
    // fills behind it; the rest of the burst stays with the gateway.
    std::optional<database::Lease> holder(lease());
    exec_sql(**holder, "BEGIN IMMEDIATE");
    fake.command(R"({"op":"release","label":"burst"})");
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         client->backlog_high_water() < std::size_t(capacity) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(client->backlog_high_water(), std::size_t(capacity));

    auto ended = consumers_ended.at(0);
    std::optional<sources::SourceRegistry> registry(std::in_place, std::vector {std::move(source)}, consumers_ended);
    rt.stop();
    // The channel filled either behind the first message the consumer took, or before it took any:
    // the gateway, stopped with the runtime, handed over one more in the first case.
    auto handed = client->events_published();
    EXPECT_TRUE(handed == std::size_t(capacity) || handed == std::size_t(capacity + 1)) << handed;
    std::thread writer_done([&] {
        std::this_thread::sleep_for(200ms);
        exec_sql(**holder, "COMMIT");
        holder.reset();
    });
    registry.reset();
    writer_done.join();
    EXPECT_TRUE(ended.triggered());
    // Every message handed over, from the burst's first id on, in order.
    EXPECT_EQ(stored_per_channel(), "42:" + std::to_string(handed) + ":1000000-" + std::to_string(1000000 + handed - 1));
    EXPECT_EQ(stored_out_of_order(), 0);
}

// What the followed channel received while the agent was down is fetched once the gateway is
// ready again: the fresh message is routed once, the old one stored and refused as too old.
TEST_F(DiscordEndToEnd, MessagesPostedWhileTheAgentWasDownAreFetchedAndRoutedOnce)
{
    follow_channel("42");
    route_to_one_terminal(*lease(), 60);
    store_message("42", "1000", support::utc_now() - 2h);
    // Posted meanwhile: one before the stored message (never fetched again), one too old to
    // trade, one fresh, two dated where no clock reaches (their arrival counts); and one in a
    // channel nobody follows.
    fake.command(R"({"op":"post","channel_id":"42","messages":[{"id":"999","content":"SELL EURUSD @ 1.0850 SL 1.0880 TP 1.0800","age":7300},)"
                 R"({"id":"1001","content":"BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900","age":600},{"id":"1002","content":"BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900","age":2},)"
                 R"({"id":"1004","content":"BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900","timestamp":"2300-01-01T00:00:00+00:00"},)"
                 R"({"id":"1005","content":"BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900","timestamp":"1600-01-01T00:00:00+00:00"}]})");
    fake.command(R"({"op":"post","channel_id":"77","messages":[{"id":"1003","content":"BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900","age":2}]})");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + R"(,{"hold":true}]])");
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM normalized_signals WHERE routing_status != 'REVIEW_ONLY'", 4), 4);
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(message_id || ':' || ifnull(s.routing_status || ':' || ifnull(s.routing_reason, '-'), m.status), ' ') "
                              "FROM (SELECT * FROM source_messages ORDER BY message_id) m LEFT JOIN normalized_signals s ON s.source_message_id = m.id"),
        "1000:IGNORED 1001:BLOCKED:signal exceeded the configured freshness window 1002:QUEUED:- 1004:QUEUED:- 1005:QUEUED:-");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM commands"), 3);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM source_messages WHERE message_id IN ('1004', '1005') AND source_created_at = received_at"), 2);
    EXPECT_EQ(query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    // One catch-up, of the followed channel only.
    EXPECT_EQ(history_requests(), (std::vector<std::string> { "/api/v10/channels/42/messages?limit=100" }));
}

// The user stopped following a channel (42) for a while and took it up again. The entry posted
// meanwhile came live and was passed over, as the channel was not followed. A later session of the
// gateway, after Discord dropped the one before (4009), catches the channel up from its newest
// stored message, below that entry: it must not trade it, as the user chose not to follow it then.
// What a channel followed all along (43) missed during the disconnection is still caught up.
TEST_F(DiscordEndToEnd, APostMadeWhileTheChannelWasNotFollowedIsNotTradedByALaterCatchUp)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    follow_channel("42");
    follow_channel("43");
    route_to_one_terminal(*lease(), 600);
    store_message("42", "1000", support::utc_now() - 2h);
    store_message("43", "43000", support::utc_now() - 2h);
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"await":"posted"},{"send":{"op":0,"t":"MESSAGE_CREATE","s":2,"d":{"id":"1001","channel_id":"42",)"
          R"("content":")" + std::string(entry) + R"(","author":{"id":"1","username":"a"}}}},)"
          R"({"await":"reconnect"},{"close":4009}],[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)"
          R"({"await":"missed"},)"
        + std::string(ready_frame) + R"(,{"hold":true}]])");
    auto requests_reach = [&](std::size_t count) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(20ms))
            if (history_requests().size() >= count)
                return true;
        return false;
    };
    auto source = start_source();
    ASSERT_TRUE(requests_reach(2));

    choose_channels(*source, { "43" });
    post_history("42", 1001, 1, entry, 0);
    fake.command(R"({"op":"release","label":"posted"})");
    std::this_thread::sleep_for(500ms);
    choose_channels(*source, { "42", "43" });
    fake.command(R"({"op":"release","label":"reconnect"})");
    ASSERT_EQ(fake.wait_for("ws_open", 2).size(), 2u);
    post_history("43", 43001, 1, entry, 0);
    fake.command(R"({"op":"release","label":"missed"})");

    ASSERT_TRUE(requests_reach(4));
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '43001'", 1), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "42:1:1000-1000 43:2:43000-43001");
    auto db = lease();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM commands"), 1);
    // The channel taken up again keeps its new time; the one that stayed chosen keeps its old one.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM source_monitored_channels WHERE selected_at < '"
                  + support::format_sql_time(support::utc_now() - 24h) + "'"), 1);
}

// The user removed stored messages: all of them by clearing local history, or inbox items one by
// one. Once the source is back, its catch-up fetches one of them (1001) again from the channel's
// history, and the channel edits another (1003) live. Neither is stored or traded again, a fresh
// entry posted meanwhile (1002) still is.
struct Removal {
    std::string_view name;
    std::function<void(database::Connection&)> remove;
};

void PrintTo(const Removal& removal, std::ostream* out) { *out << removal.name; }

class DiscordRemovedMessages : public DiscordEndToEnd, public ::testing::WithParamInterface<Removal> { };

TEST_P(DiscordRemovedMessages, AreNotStoredOrTradedAgainWhenFetchedOrEdited)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    follow_channel("42");
    route_to_one_terminal(*lease(), 120);
    auto posted = support::utc_now() - 30s;
    store_message("42", "1000", support::utc_now() - 2h);
    store_message("42", "1001", posted);
    store_message("42", "1003", posted);
    GetParam().remove(*lease());
    auto kept = query_text(*lease(), "SELECT ifnull(group_concat(message_id, ' '), '') FROM (SELECT message_id FROM source_messages ORDER BY message_id)");

    post_history("42", 1001, 1, entry, 30);
    post_history("42", 1002, 1, entry, 20);
    auto edit = R"({"send":{"op":0,"t":"MESSAGE_UPDATE","d":{"id":"1003","channel_id":"42","content":")" + std::string(entry)
        + R"(","timestamp":")" + support::format_json_time(posted) + R"(","author":{"id":"1","username":"a"}}}})";
    auto after = R"({"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":"1004","channel_id":"42","content":"Good morning traders",)"
                 R"("author":{"id":"1","username":"a"}}}})";
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + "," + edit + ","
        + after + R"(,{"hold":true}]])");
    auto source = start_source();

    // The live message after the edit is stored last: all before it was taken in.
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '1004'", 1), 1);
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(message_id || ':' || ifnull(s.routing_status, m.status), ' ') "
                              "FROM (SELECT * FROM source_messages ORDER BY message_id) m LEFT JOIN normalized_signals s ON s.source_message_id = m.id"),
        (kept->empty() ? "" : *kept + ":IGNORED ") + "1002:QUEUED 1004:IGNORED");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM commands"), 1);
}

INSTANTIATE_TEST_SUITE_P(ByTheUser, DiscordRemovedMessages,
    ::testing::Values(
        Removal { "ClearingLocalHistory",
            [](database::Connection& db) { ASSERT_OK(maintenance::clear_local_history(db, false)); } },
        Removal { "DeletingInboxItems",
            [](database::Connection& db) {
                for (auto id : { "m-42-1001", "m-42-1003" })
                    ASSERT_OK(app::inbox::delete_item(db, id));
            } }),
    [](const ::testing::TestParamInfo<Removal>& param) { return std::string(param.param.name); });

// The user deleted an inbox item (42001) a week and an hour ago, when the channel's newest stored
// message was 42000. A day ago a catch-up of the channel ended short and marked its gap after 42000,
// where the next catch-up begins: the deleted message lies in that gap. Its key stays while the mark
// counts, so the catch-up that fetches the gap does not store it again, though a message's lifetime
// has passed since the deletion.
TEST_F(DiscordEndToEnd, AMessageRemovedBelowAMarkStaysOutWhileTheMarkCounts)
{
    follow_channel("42");
    auto removed_at = support::utc_now() - 24h * 7 - 1h;
    store_message("42", "42000", removed_at - 1h);
    store_message("42", "42001", removed_at - 1h);
    support::ManualClock then(removed_at);
    ASSERT_OK(app::inbox::delete_item(*lease(), "m-42-42001", then));
    ASSERT_OK(signals::mark_unfinished_catch_up(*lease(), "discord:default", "42", std::optional<std::string>("42000"),
        support::utc_now() - 24h));
    post_history("42", 42001, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", static_cast<int>((24h * 7 + 2h) / 1s));
    post_history("42", 42002, 1, "Good morning traders", 60);
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + R"(,{"hold":true}]])");
    auto source = start_source();

    // The gap's last message carries the mark away as it is stored.
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '42002'", 1), 1);
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM source_messages ORDER BY message_id)"),
        "42000 42002");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM source_catch_up_marks"), 0);
}

// Busy channels chatted on for pages while the agent was away, with a signal still fresh enough
// to trade far behind the chatter. The history is paged back to what is stored (42) or to the
// freshness horizon (43); a channel chattier than the page cap (40) is cut short and lets the
// channels after it have their turn; one whose second page fails once (41) asks for it again.
TEST_F(DiscordEndToEnd, CatchUpPagesBackThroughChatterToTheSignalBehindIt)
{
    for (auto channel : { "40", "41", "42", "43" })
        follow_channel(channel);
    route_to_one_terminal(*lease(), 600);
    constexpr std::string_view signal = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    constexpr std::string_view chatter = "Good morning traders";
    post_history("40", 5000, 1100, chatter, 60);
    post_history("41", 3000, 150, chatter, 60);
    fake.rest("/api/v10/channels/41/messages?limit=100&before=3050", R"([{"status":500,"json":{"message":"500: Internal Server Error"}},{"from_history":true}])");
    // 42 stored 1000 and already had the hundred before it; all of them are within the horizon.
    store_message("42", "1000", support::utc_now() - 400s);
    post_history("42", 900, 101, chatter, 400);
    post_history("42", 1001, 1, signal, 300);
    post_history("42", 1002, 250, chatter, 100);
    // 43 stored nothing; its first 150 signals are too old to trade.
    post_history("43", 2000, 150, signal, 900);
    post_history("43", 2150, 1, signal, 300);
    post_history("43", 2151, 250, chatter, 100);
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + R"(,{"hold":true}]])");
    LogCapture logs;
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM normalized_signals WHERE routing_status != 'REVIEW_ONLY'", 2), 2);
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1000 + 150 + 252 + 251), 1000 + 150 + 252 + 251);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "40:1000:5100-6099 41:150:3000-3149 42:252:1000-1251 43:251:2150-2400");
    // Handed over oldest first, once each.
    EXPECT_EQ(stored_out_of_order(), 0);
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(m.message_id || ':' || s.routing_status, ' ') FROM normalized_signals s "
                              "JOIN source_messages m ON s.source_message_id = m.id"),
        "1001:QUEUED 2150:QUEUED");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM commands"), 2);
    EXPECT_EQ(query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);

    std::vector<std::string> expected;
    auto fetched = [&](std::string_view channel, std::vector<std::string> befores) {
        for (const auto& before : befores)
            expected.push_back("/api/v10/channels/" + std::string(channel) + "/messages?limit=100" + (before.empty() ? "" : "&before=" + before));
    };
    fetched("40", { "", "6000", "5900", "5800", "5700", "5600", "5500", "5400", "5300", "5200" });
    fetched("41", { "", "3050", "3050" });
    fetched("42", { "", "1152", "1052" });
    fetched("43", { "", "2301", "2201" });
    // Per channel in the order asked: the others have their turns while 41 waits to ask again.
    auto requests = history_requests();
    std::ranges::stable_sort(requests, {}, [](const std::string& request) { return request.substr(0, request.find("/messages")); });
    EXPECT_EQ(requests, expected);
    // Each channel cut short says so, once.
    log::flush();
    auto logged = [&](std::string_view text) {
        std::vector<std::string> channels;
        for (const auto& line : logs.lines())
            if (line.find(text) != std::string::npos)
                channels.push_back(line.substr(line.find(R"("channel":")") + 11, 2));
        return channels;
    };
    EXPECT_EQ(logged("catch-up stopped at its page limit"), std::vector<std::string> { "40" });
    EXPECT_EQ(logged("could not be fetched; it is asked for again"), std::vector<std::string> { "41" });
}

// While a channel is caught up, its history requests may fail for a passing reason: Discord
// failing or limiting the rate, the connection dropped, an answer that cannot be read, on the
// first page or a later one. The page is asked for again while the channel's live messages wait,
// so the entry posted while the agent was away is not skipped and its close, arriving live, is
// not stored without it.
TEST_F(DiscordEndToEnd, AHistoryPageThatFailsForAPassingReasonIsAskedForAgain)
{
    struct Case {
        std::string channel;
        std::string page;
        std::string failures;
    };
    std::vector<Case> cases {
        { "41", "", R"({"status":500,"json":{"message":"500: Internal Server Error"}})" },
        { "42", "", R"({"status":200,"body":"[{\"id\":"})" },
        { "43", "", R"({"status":429,"json":{"retry_after":0.1}},{"status":429,"json":{"retry_after":0.1}})" },
        { "44", "", R"({"reset":true})" },
        { "45", "&before=45021", R"({"status":502,"body":"Bad Gateway"})" },
    };
    route_to_one_terminal(*lease(), 600);
    std::string live;
    for (const auto& [channel, page, failures] : cases) {
        follow_channel(channel);
        auto base = std::stoull(channel) * 1000;
        store_message(channel, std::to_string(base), support::utc_now() - 2h);
        post_history(channel, base + 1, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 90);
        post_history(channel, base + 2, 119, "Good morning traders", 60);
        fake.rest("/api/v10/channels/" + channel + "/messages?limit=100" + page, "[" + failures + R"(,{"from_history":true}])");
        live += R"({"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":")" + std::to_string(base + 121) + R"(","channel_id":")" + channel
            + R"(","content":"close EURUSD","author":{"id":"1","username":"a"}}}},)";
    }
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + "," + live
        + R"({"hold":true}]])");
    LogCapture logs;
    auto source = start_source();

    constexpr std::int64_t each = 1 + 1 + 119 + 1;
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 5 * each, 60s), 5 * each);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "41:122:41000-41121 42:122:42000-42121 43:122:43000-43121 44:122:44000-44121 45:122:45000-45121");
    EXPECT_EQ(stored_out_of_order(), 0);
    auto db = lease();
    EXPECT_EQ(query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM normalized_signals WHERE routing_status = 'QUEUED'"), 5);
    log::flush();
    EXPECT_EQ(logs.containing("gave up"), std::vector<std::string> {});
}

// Discord limits the rate of history requests. A page refused twice for the rate (the request's
// own retry included) is asked for again no sooner than the wait Discord named, not at the
// catch-up's first step of back-off, which would be refused again.
TEST_F(DiscordEndToEnd, AHistoryPageRefusedForTheRateIsAskedAgainOnlyAfterTheWaitDiscordNamed)
{
    follow_channel("41");
    store_message("41", "41000", support::utc_now() - 2h);
    post_history("41", 41001, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 30);
    const std::string limited = R"({"status":429,"json":{"retry_after":2.0,"message":"You are being rate limited."}})";
    fake.rest("/api/v10/channels/41/messages?limit=100", "[" + limited + "," + limited + R"(,{"from_history":true}])");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + R"(,{"hold":true}]])");
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 2), 2);
    std::vector<double> asked;
    for (const auto& request : FakeDiscord::matching(fake.log(), "http"))
        if (request.find("path")->as_string() == "/api/v10/channels/41/messages")
            asked.push_back(request.find("t")->to_double());
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_GE(asked[1] - asked[0], 1.95);
    EXPECT_GE(asked[2] - asked[1], 1.95);
}

// A page that keeps failing is given up only once all it could bring is too old to trade: then
// the channel says so once, and what came and its live messages go. A channel the account can no
// longer read is refused for good and not asked again. Both gaps show in the source's status, with
// their reasons, until a later catch-up of the channel fetches all it missed.
TEST_F(DiscordEndToEnd, APageThatKeepsFailingIsGivenUpOnceWhatItHoldsIsTooOldToTrade)
{
    follow_channel("42");
    follow_channel("43");
    store_message("42", "1000", support::utc_now() - 2h);
    post_history("42", 1001, 100, "Good morning traders", 585);
    fake.rest("/api/v10/channels/42/messages?limit=100&before=1001", R"([{"status":503,"json":{"message":"503: Service Unavailable"}}])");
    fake.rest("/api/v10/channels/43/messages?limit=100", R"([{"status":403,"json":{"message":"Missing Access"}}])");
    auto live = [](std::string_view channel, std::string_view id) {
        return R"({"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":")" + std::string(id) + R"(","channel_id":")" + std::string(channel)
            + R"(","content":"close EURUSD","author":{"id":"1","username":"a"}}}},)";
    };
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + ","
        + live("42", "1101") + live("43", "3001") + R"({"await":"new session"},{"close":4009}],)"
        + R"([{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + R"(,{"hold":true}]])");
    LogCapture logs;
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1 + 100 + 1 + 1, 60s), 1 + 100 + 1 + 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "42:102:1000-1101 43:1:3001-3001");
    auto requests = history_requests();
    auto asked = [&](std::string_view request) { return std::ranges::count(requests, std::string(request)); };
    // Asked again after 1, 2 and 5 s; the next wait would end past the horizon.
    EXPECT_EQ(asked("/api/v10/channels/42/messages?limit=100&before=1001"), 4);
    EXPECT_EQ(asked("/api/v10/channels/43/messages?limit=100"), 1);
    log::flush();
    auto gave_up = logs.containing("gave up");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_NE(gave_up[0].find(R"("channel":"42")"), std::string::npos) << gave_up[0];
    EXPECT_NE(gave_up[0].find(R"("level":"WARN")"), std::string::npos) << gave_up[0];
    const std::string gap_42 = "The catch-up of Discord channel 42 gave up on what the channel received meanwhile: "
                               "Discord HTTP 503: 503: Service Unavailable.";
    const std::string gap_43 = "The catch-up of Discord channel 43 gave up on what the channel received meanwhile: "
                               "Discord HTTP 403: Missing Access.";
    EXPECT_EQ(source->runtime_status().diagnostic, gap_42 + " " + gap_43);

    // Discord answers 42's history again; the next session's catch-up of 42 is whole.
    fake.rest("/api/v10/channels/42/messages?limit=100&before=1001", R"([{"from_history":true}])");
    fake.command(R"({"op":"release","label":"new session"})");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (source->runtime_status().diagnostic != gap_43 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source->runtime_status().diagnostic, gap_43);
}

// A channel whose history keeps failing for a while waits for its next try without holding back
// the channel after it: that one's missed and live messages go at once, not behind the failing
// one's back-off (by then a live signal could be too old to trade). The failing channel is still
// caught up whole, its live message after what it missed.
TEST_F(DiscordEndToEnd, AChannelWhosePageKeepsFailingDoesNotHoldBackTheOthers)
{
    route_to_one_terminal(*lease(), 600);
    std::string live;
    for (std::string channel : { "41", "42" })
        live += channel_with_missed_entry(channel, 90) + ",";
    fake.rest("/api/v10/channels/41/messages?limit=100", R"([{"status":503,"json":{"message":"503: Service Unavailable"}},)"
                                                          R"({"status":503,"json":{"message":"503: Service Unavailable"}},{"from_history":true}])");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + "," + live
        + R"({"hold":true}]])");
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 6, 30s), 6);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "41:3:41000-41002 42:3:42000-42002");
    EXPECT_EQ(stored_out_of_order(), 0);
    auto db = lease();
    // All of 42 was stored before anything 41's catch-up brought.
    EXPECT_EQ(query_int(*db, "SELECT (SELECT MAX(rowid) FROM source_messages WHERE channel_id = '42') < "
                             "(SELECT MIN(rowid) FROM source_messages WHERE channel_id = '41' AND message_id != '41000')"),
        1);
    EXPECT_EQ(query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM normalized_signals WHERE routing_status = 'QUEUED'"), 2);
    EXPECT_EQ(std::ranges::count(history_requests(), std::string("/api/v10/channels/41/messages?limit=100")), 3);
}

// Discord's history answers 599 for a while, and meanwhile the gateway drops the connection, refuses
// the resume and opens a new session: each new session's catch-up asks the page again on its
// schedule. Once the history answers, what the channel missed goes in order ahead of the live
// messages held for it, and a live message posted later is stored at once.
TEST_F(DiscordEndToEnd, LiveMessagesFlowAgainAfterFailingHistoryPagesAndReconnects)
{
    follow_channel("42");
    store_message("42", "42000", support::utc_now() - 2h);
    post_history("42", 42001, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 30);
    const std::string failing = R"({"status":599,"json":{"message":"599: Network Connect Timeout"}})";
    fake.rest("/api/v10/channels/42/messages?limit=100",
        "[" + failing + "," + failing + "," + failing + "," + failing + "," + failing + R"(,{"from_history":true}])");
    auto live = [](std::string_view id, int seq) {
        return R"({"send":{"op":0,"t":"MESSAGE_CREATE","s":)" + std::to_string(seq) + R"(,"d":{"id":")" + std::string(id)
            + R"(","channel_id":"42","content":"Good morning traders","author":{"id":"1","username":"a"}}}})";
    };
    const std::string hello = R"({"send":{"op":10,"d":{"heartbeat_interval":60000}}})";
    const std::string ready = R"({"send":{"op":0,"t":"READY","s":1,"d":{"session_id":"s","resume_gateway_url":")" + fake.gateway_url()
        + R"("}}})";
    fake.gateway("[[" + hello + R"(,{"expect":2},)" + ready + "," + live("42002", 2) + R"(,{"sleep":1.5},{"abort":true}],)"
        + "[" + hello + R"(,{"expect":6},{"send":{"op":9,"d":false}},{"hold":true}],)"
        + "[" + hello + R"(,{"expect":2},)" + ready + "," + live("42003", 2) + R"(,{"await":"later"},)" + live("42004", 3)
        + R"(,{"hold":true}]])");
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 4, 60s), 4);
    fake.command(R"({"op":"release","label":"later"})");
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 5, 30s), 5);
    EXPECT_EQ(stored_per_channel(), "42:5:42000-42004");
    EXPECT_EQ(stored_out_of_order(), 0);
    EXPECT_EQ(query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(std::ranges::count(history_requests(), std::string("/api/v10/channels/42/messages?limit=100")), 6);
}

// A message posted live right after the reconnect comes after what the channel posted while the
// agent was away, however slowly the history arrives: a close must never overtake its entry. The
// live message the history also holds is handed over once.
TEST_F(DiscordEndToEnd, LiveMessagesWaitForTheirChannelsCatchUp)
{
    follow_channel("42");
    {
        auto db = lease();
        exec_sql(*db, "INSERT INTO source_messages (id, account_id, source_type, channel_id, message_id, raw_text, status, source_created_at, "
                      "received_at, processed_at, expires_at) VALUES ('m-1', 'discord:default', 'DISCORD', '42', '1000', 'hello', 'IGNORED', "
                      "'2026-03-01 09:00:00', '2026-03-01 09:00:00', '2026-03-01 09:00:00', '2300-01-01 00:00:00')");
    }
    auto message = [](std::string_view id, std::string_view content) {
        return R"({"id":")" + std::string(id) + R"(","channel_id":"42","content":")" + std::string(content)
            + R"(","timestamp":"2026-03-01T10:00:00+00:00","author":{"id":"1","username":"a"}})";
    };
    auto entry = message("1001", "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900");
    auto close = message("1002", "close EURUSD");
    auto later = message("1003", "EURUSD running nicely");
    // The history, newest first, answers late; it already holds the first live message.
    fake.rest("/api/v10/channels/42/messages", R"([{"status":200,"delay":1,"json":[)" + close + "," + entry + "," + message("1000", "hello") + "]}]");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"send":{"op":0,"t":"MESSAGE_CREATE","s":2,"d":)" + close + R"(}},{"send":{"op":0,"t":"MESSAGE_CREATE","s":3,"d":)" + later
        + R"(}},{"hold":true}]])");
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 4), 4);
    auto db = lease();
    // Marked as the catch-up's, what it fetched, and only that.
    EXPECT_EQ(query_text(*db, "SELECT group_concat(message_id || ':' || ifnull(caught_up, '-'), ' ') FROM "
                              "(SELECT message_id, caught_up FROM source_messages ORDER BY rowid)"),
        "1000:- 1001:1 1002:1 1003:0");
    EXPECT_EQ(query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
}

// The agent stops while a channel's catch-up still waits for its history, the channel's close held
// back meanwhile: nothing of the channel is stored then (the close would leave the entry below it
// behind for good), so the next start fetches it all, in order.
TEST_F(DiscordEndToEnd, AStopWhileTheHistoryIsFetchedStoresNoLiveMessageAheadOfIt)
{
    follow_channel("42");
    store_message("42", "1000", support::utc_now() - 2h);
    post_history("42", 1001, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 90);
    post_history("42", 1002, 100, "Good morning traders", 60);
    post_history("42", 1102, 1, "close EURUSD", 1);
    // The newest page answers late, after the stop; the page behind it then is never asked for.
    fake.rest("/api/v10/channels/42/messages?limit=100", R"([{"delay":1.5,"from_history":true},{"from_history":true}])");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"send":{"op":0,"t":"MESSAGE_CREATE","s":2,"d":{"id":"1102","channel_id":"42","content":"close EURUSD",)"
          R"("author":{"id":"1","username":"a"}}}},{"hold":true}],)"
          R"([{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + R"(,{"hold":true}]])");
    auto source = start_source();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (history_requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(history_requests().size(), 1u);
    // The live close reaches the source while the page is still on its way.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rt.block_on(source->close()).has_value());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(stored_per_channel(), "42:1:1000-1000");

    ASSERT_TRUE(rt.block_on(source->start()).has_value());
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1 + 101 + 1), 1 + 101 + 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "42:103:1000-1102");
    EXPECT_EQ(stored_out_of_order(), 0);
}

// A channel's catch-up ends on a refusal while its live messages go on: a channel whose history
// this account cannot read (41) or that Discord no longer finds (42) still delivers them, and one
// whose second page is refused (43) hands over the first. They become the newest stored messages,
// yet the entry each channel posted below them while the agent was away is not lost: after the
// reconnect the catch-up begins where the refused one did, and hands over only what is not stored.
// The entry trades, unless a later instruction of its channel (42's close) was acted on before it.
TEST_F(DiscordEndToEnd, ACatchUpEndedByARefusalLeavesItsGapToTheNextOne)
{
    struct Case {
        std::string channel;
        std::string page;
        std::int64_t stored_first;
        std::string live;
    };
    std::vector<Case> cases {
        { "41", "", 2, "Good morning traders" },
        { "42", "", 2, "close EURUSD" },
        { "43", "&before=43022", 1 + 100, "Good morning traders" },
    };
    route_to_one_terminal(*lease(), 600);
    std::string live;
    std::int64_t stored_first = 0;
    for (const auto& [channel, page, count, text] : cases) {
        follow_channel(channel);
        auto base = std::stoull(channel) * 1000;
        store_message(channel, std::to_string(base), support::utc_now() - 2h);
        post_history(channel, base + 1, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 90);
        post_history(channel, base + 2, 119, "Good morning traders", 60);
        post_history(channel, base + 121, 1, text, 1);
        auto refusal = channel == "42" ? R"({"status":404,"json":{"message":"Unknown Channel","code":10003}})"
                                       : R"({"status":403,"json":{"message":"Missing Access","code":50001}})";
        fake.rest("/api/v10/channels/" + channel + "/messages?limit=100" + page, "[" + std::string(refusal) + R"(,{"from_history":true}])");
        live += R"({"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":")" + std::to_string(base + 121) + R"(","channel_id":")" + channel
            + R"(","content":")" + text + R"(","author":{"id":"1","username":"a"}}}},)";
        stored_first += count;
    }
    // 42's close acts, on nothing yet; an instruction the channel may not give would act on nothing at all.
    exec_sql(*lease(), "UPDATE source_monitored_channels SET manage_enabled = 1 WHERE channel_id = '42'");
    // The second connection ends the first as Discord ends a session that timed out: a new session, caught up anew.
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + "," + live
        + R"({"await":"reconnect"},{"close":4009}],[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"hold":true}]])");
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", stored_first), stored_first);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "41:2:41000-41121 42:2:42000-42121 43:101:43000-43121");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks"), 3);

    fake.command(R"({"op":"release","label":"reconnect"})");
    constexpr std::int64_t each = 1 + 1 + 119 + 1;
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 3 * each, 30s), 3 * each);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "41:122:41000-41121 42:122:42000-42121 43:122:43000-43121");
    auto db = lease();
    EXPECT_EQ(query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(query_text(*db, "SELECT group_concat(summary, ' ') FROM (SELECT m.message_id || ':' || s.intent || ':' || s.routing_status "
                              "|| ':' || ifnull(s.routing_reason, '-') AS summary FROM normalized_signals s JOIN source_messages m "
                              "ON s.source_message_id = m.id ORDER BY m.message_id)"),
        "41001:ENTRY:QUEUED:- 42001:ENTRY:BLOCKED:" + std::string(signals::overtaken_entry_refusal)
            + " 42121:MANAGE:BLOCKED:no open trade from this channel matches this message 43001:ENTRY:QUEUED:-");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM commands"), 2);
    // Caught up whole: the next catch-up begins after the newest stored message again.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM source_catch_up_marks"), 0);
}

// A provider corrected a post while the agent was away: 1000, stored as chatter, now reads as an
// entry, and the close (1001) came after the correction. The catch-up hands the edit over as a live
// edit, before the close, so the entry trades and the close acts on it. 999 shows an edit too, but
// the text stored, and 998 was posted too long ago to trade whatever it says now: neither is handed
// over. A new session catches the channel up again: the edit, taken in already, is not handed over
// again, and nothing trades twice.
TEST_F(DiscordEndToEnd, AnEditMadeWhileTheAgentWasAwayIsTakenInOnce)
{
    follow_channel("42");
    route_to_one_terminal(*lease(), 600);
    exec_sql(*lease(), "UPDATE source_monitored_channels SET manage_enabled = 1 WHERE channel_id = '42'");
    store_message("42", "998", support::utc_now() - 700s);
    store_message("42", "999", support::utc_now() - 90s);
    store_message("42", "1000", support::utc_now() - 60s);
    fake.command(R"({"op":"post","channel_id":"42","messages":[{"id":"998","content":"SELL EURUSD @ 1.0850 SL 1.0880 TP 1.0800",)"
                 R"("age":700,"edited_age":45},{"id":"999","content":"hello","age":90,"edited_age":50},)"
                 R"({"id":"1000","content":"BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900","age":60,"edited_age":40},)"
                 R"({"id":"1001","content":"close EURUSD","age":20}]})");
    // Held behind the second catch-up, it tells when that one is over.
    auto live = R"({"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":"1002","channel_id":"42","content":"Good morning traders",)"
                R"("author":{"id":"1","username":"a"}}}},)";
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"await":"reconnect"},{"close":4009}],[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)"
        + std::string(ready_frame) + "," + live + R"({"hold":true}]])");
    auto source = start_source();
    auto signals = [&] {
        return query_text(*lease(), "SELECT group_concat(summary, ' ') FROM (SELECT m.message_id || ':' || s.intent || ':' "
                                    "|| s.routing_status || ':' || ifnull(s.routing_reason, '-') AS summary FROM normalized_signals s "
                                    "JOIN source_messages m ON s.source_message_id = m.id ORDER BY m.message_id)");
    };
    auto edited = [&] {
        return query_text(*lease(), "SELECT group_concat(message_id || ':' || ifnull(edited_at, '-'), ' ') FROM "
                                    "(SELECT * FROM source_messages WHERE message_id IN ('998', '999', '1000') ORDER BY CAST(message_id AS INTEGER))");
    };

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM normalized_signals WHERE routing_status != 'REVIEW_ONLY'", 2), 2);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(signals(), "1000:ENTRY:QUEUED:- 1001:MANAGE:QUEUED:the entry was cancelled before it reached the terminal");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(query_text(*lease(), "SELECT raw_text FROM source_messages WHERE message_id = '1000'"), "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900");
    auto edited_once = edited();
    EXPECT_TRUE(edited_once && edited_once->starts_with("998:- 999:- 1000:") && !edited_once->ends_with(":-")) << edited_once.value_or("");

    fake.command(R"({"op":"release","label":"reconnect"})");
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '1002'", 1, 30s), 1);
    EXPECT_EQ(history_requests().size(), 2u);
    EXPECT_EQ(edited(), edited_once);
    EXPECT_EQ(signals(), "1000:ENTRY:QUEUED:- 1001:MANAGE:QUEUED:the entry was cancelled before it reached the terminal");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
}

// The connection drops and Discord resumes the session, replaying from the sequence number sent:
// here also the entry and its edit, already taken in. The entry is stored and traded once, the
// edit changes nothing, and the resumed session fetches no history (the replay is the gap).
TEST_F(DiscordEndToEnd, AResumedSessionsReplayOfWhatWasStoredIsTakenInOnce)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    follow_channel("42");
    route_to_one_terminal(*lease(), 600);
    store_message("42", "42000", support::utc_now() - 2h);
    auto dispatch = [](std::string_view event, int seq, std::string_view id, std::string_view content) {
        return R"({"send":{"op":0,"t":")" + std::string(event) + R"(","s":)" + std::to_string(seq) + R"(,"d":{"id":")" + std::string(id)
            + R"(","channel_id":"42","content":")" + std::string(content) + R"(","timestamp":")"
            + support::format_json_time(support::utc_now() - 5s) + R"(","author":{"id":"1","username":"a"}}}},)";
    };
    auto resume_url = fake.gateway_url().substr(0, fake.gateway_url().find("/?"));
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)"
        R"({"send":{"op":0,"t":"READY","s":1,"d":{"session_id":"s","resume_gateway_url":")" + resume_url + R"("}}},)"
        + dispatch("MESSAGE_CREATE", 2, "42001", entry) + dispatch("MESSAGE_UPDATE", 3, "42001", entry)
        + R"({"await":"drop"},{"abort":true}],[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":6},)"
        + dispatch("MESSAGE_CREATE", 2, "42001", entry) + dispatch("MESSAGE_UPDATE", 3, "42001", entry)
        + R"({"send":{"op":0,"t":"RESUMED","s":4,"d":{}}},)" + dispatch("MESSAGE_CREATE", 5, "42002", "Good morning traders")
        + R"({"hold":true}]])");
    auto source = start_source();
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM normalized_signals WHERE routing_status = 'QUEUED'", 1), 1);
    fake.command(R"({"op":"release","label":"drop"})");

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '42002'", 1), 1);
    auto resumes = fake.wait_for("frame", 1, 20, 6);
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_NE(frame_text(resumes[0]).find(R"("seq":3,)"), std::string::npos) << frame_text(resumes[0]);
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM source_messages ORDER BY rowid)"),
        "42000 42001 42002");
    EXPECT_EQ(query_text(*db, "SELECT group_concat(m.message_id || ':' || s.routing_status, ' ') FROM source_messages m "
                              "JOIN normalized_signals s ON s.source_message_id = m.id"),
        "42001:QUEUED");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(history_requests(), (std::vector<std::string> { "/api/v10/channels/42/messages?limit=100" }));
}

// The bot may see the channel but not read its history, so the entry posted while the agent was away
// stays unfetched, and the close that came live after it acts on nothing. Then the entry is edited:
// Discord hands the edit over live, and it is the first the agent hears of the entry. Stored now,
// it came after its close, which was spent already: like an entry a catch-up fetches late, it is not
// traded, or its position would stay open with nothing to close it.
TEST_F(DiscordEndToEnd, AnEditOfAnEntryNeverStoredIsNotTradedAfterItsCloseWasSpent)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    follow_channel("42");
    route_to_one_terminal(*lease(), 600);
    exec_sql(*lease(), "UPDATE source_monitored_channels SET manage_enabled = 1 WHERE channel_id = '42'");
    store_message("42", "42000", support::utc_now() - 2h);
    post_history("42", 42001, 1, entry, 90);
    fake.rest("/api/v10/channels/42/messages?limit=100", R"([{"status":403,"json":{"message":"Missing Access","code":50001}}])");
    auto live = [](std::string_view event, std::string_view id, std::string_view content, std::string_view more) {
        return R"({"send":{"op":0,"t":")" + std::string(event) + R"(","d":{"id":")" + std::string(id) + R"(","channel_id":"42","content":")"
            + std::string(content) + R"(")" + std::string(more) + R"(,"author":{"id":"1","username":"a"}}}},)";
    };
    auto posted = R"(,"timestamp":")" + support::format_json_time(support::utc_now() - 90s) + R"(")";
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + ","
        + live("MESSAGE_CREATE", "42121", "close EURUSD", "") + live("MESSAGE_UPDATE", "42001", entry, posted)
        + live("MESSAGE_CREATE", "42122", "Good morning traders", "") + R"({"hold":true}]])");
    auto source = start_source();

    // The live message after the edit is stored last: all before it was taken in.
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '42122'", 1), 1);
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(summary, ' ') FROM (SELECT m.message_id || ':' || s.intent || ':' || s.routing_status "
                              "|| ':' || ifnull(s.routing_reason, '-') AS summary FROM normalized_signals s JOIN source_messages m "
                              "ON s.source_message_id = m.id ORDER BY m.message_id)"),
        "42001:ENTRY:BLOCKED:" + std::string(signals::overtaken_entry_refusal)
            + " 42121:MANAGE:BLOCKED:no open trade from this channel matches this message");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM commands"), 0);
}

// A mark made as long ago as the history is kept lies below it: the live messages stored after it
// may be purged, and a catch-up from it would store them again as missed and load every id stored
// since. It no longer counts: the catch-up begins after the newest stored message and the mark goes
// (41), or a channel whose history is still refused is marked anew there (43). How old the message
// it begins after is tells nothing: a mark made a day ago still fetches its gap, although that
// message was purged long since (42).
TEST_F(DiscordEndToEnd, AMarkAsOldAsTheKeptHistoryNoLongerCounts)
{
    struct Case {
        std::string channel;
        std::chrono::hours marked_ago;
        bool refused;
    };
    const std::vector<Case> cases {
        { "41", 24h * 7, false },
        { "42", 24h, false },
        { "43", 24h * 8, true },
    };
    std::string live;
    for (const auto& [channel, marked_ago, refused] : cases) {
        follow_channel(channel);
        auto base = std::stoull(channel) * 1000;
        // Posted before the mark was made; then the live message stored an hour ago, the newest stored.
        post_history(channel, base + 1, 3, "Good morning traders", static_cast<int>((marked_ago + 1h) / 1s));
        post_history(channel, base + 150, 1, "Good morning traders", 3600);
        store_message(channel, std::to_string(base + 150), support::utc_now() - 1h);
        exec_sql(*lease(), "INSERT INTO source_catch_up_marks (account_id, channel_id, after_message_id, marked_at) "
                           "VALUES ('discord:default', '" + channel + "', '" + std::to_string(base) + "', '"
                + support::format_sql_time(support::utc_now() - marked_ago) + "')");
        if (refused) {
            fake.rest("/api/v10/channels/" + channel + "/messages?limit=100",
                R"([{"status":403,"json":{"message":"Missing Access","code":50001}}])");
            live += R"({"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":")" + std::to_string(base + 151) + R"(","channel_id":")" + channel
                + R"(","content":"Good morning traders","author":{"id":"1","username":"a"}}}},)";
        } else {
            post_history(channel, base + 151, 1, "Good morning traders", 60);
        }
    }
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + "," + live
        + R"({"hold":true}]])");
    auto source = start_source();

    constexpr std::int64_t stored = 2 + 5 + 2;
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", stored), stored);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "41:2:41150-41151 42:5:42001-42151 43:2:43150-43151");
    auto db = lease();
    EXPECT_EQ(query_text(*db, "SELECT group_concat(channel_id || ':' || after_message_id, ' ') FROM source_catch_up_marks"), "43:43150");
    // 43's mark is the one its catch-up just made.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM source_catch_up_marks WHERE marked_at > '"
                      + support::format_sql_time(support::utc_now() - 1h) + "'"), 1);
}

// The catch-up that fetches the gap an earlier one left hands it to the consumer, and the mark goes
// only as the last of it is stored. An agent killed before that (its consumer still behind; here
// none stores anything) fetches the gap again at its next start, although the live message stored
// since is newer than all of it.
TEST_F(DiscordEndToEnd, AGapStaysMarkedUntilWhatWasFetchedFromItIsStored)
{
    follow_channel("42");
    store_message("42", "42000", support::utc_now() - 2h);
    store_message("42", "42121", support::utc_now() - 30s);
    exec_sql(*lease(), "INSERT INTO source_catch_up_marks (account_id, channel_id, after_message_id, marked_at) "
                       "VALUES ('discord:default', '42', '42000', 'x')");
    post_history("42", 42001, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 90);
    post_history("42", 42002, 119, "Good morning traders", 60);
    post_history("42", 42121, 2, "Good morning traders", 30);
    // The first session's live message goes once the channel's catch-up has ended.
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":"42123","channel_id":"42","content":"Good morning traders","author":{"id":"1","username":"a"}}}})"
        + R"(,{"hold":true}],[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"hold":true}]])");
    {
        auto [source, events] = start_unconsumed("42");
        std::vector<std::string> handed;
        while (handed.empty() || handed.back() != "42123") {
            auto next = events.recv_blocking(20s);
            ASSERT_EQ(next.status, support::channels::RecvStatus::Value);
            handed.push_back(next.value->message_id);
        }
        EXPECT_EQ(handed.size(), std::size_t(120 + 1 + 1));
        EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks"), 1);
        EXPECT_TRUE(rt.block_on(source->close()).has_value());
    }

    post_history("42", 42123, 1, "Good morning traders", 10);
    auto source = start_source();
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1 + 120 + 3), 1 + 120 + 3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "42:124:42000-42123");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks"), 0);
}

// A catch-up that began at a mark and ended on a refusal leaves its gap to the mark, which the
// catch-up before it had already handed over the last of its gap with. That gap's end, stored
// after the refusal, takes away no mark the refused catch-up stood on: the message posted while
// the second connection was down is fetched at the next start, though the live one stored after
// the refusal is newer.
TEST_F(DiscordEndToEnd, AGapsEndStoredLateLeavesTheMarkAnotherCatchUpStoodOn)
{
    follow_channel("42");
    store_message("42", "42000", support::utc_now() - 2h);
    store_message("42", "42121", support::utc_now() - 30s);
    exec_sql(*lease(), "INSERT INTO source_catch_up_marks (account_id, channel_id, after_message_id, marked_at) "
                       "VALUES ('discord:default', '42', '42000', '" + support::format_sql_time(support::utc_now() - 1h) + "')");
    post_history("42", 42001, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 90);
    post_history("42", 42002, 119, "Good morning traders", 60);
    post_history("42", 42121, 1, "Good morning traders", 30);
    // The first session's catch-up fetches the gap; the second one's history is refused, the next start's is not.
    fake.rest("/api/v10/channels/42/messages?limit=100",
        R"([{"from_history":true},{"status":403,"json":{"message":"Missing Access","code":50001}},{"from_history":true}])");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"await":"reconnect"},{"close":4009}],[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)"
        + std::string(ready_frame)
        + R"(,{"send":{"op":0,"t":"MESSAGE_CREATE","d":{"id":"42123","channel_id":"42","content":"Good morning traders","author":{"id":"1","username":"a"}}}})"
        + R"(,{"hold":true}],[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"hold":true}]])");
    std::vector<sources::SourceMessageEvent> handed;
    {
        auto [source, events] = start_unconsumed("42");
        auto next_handed = [&] {
            auto next = events.recv_blocking(20s);
            EXPECT_EQ(next.status, support::channels::RecvStatus::Value);
            if (next.status == support::channels::RecvStatus::Value)
                handed.push_back(*next.value);
            return next.status == support::channels::RecvStatus::Value;
        };
        while (handed.size() < 120 && next_handed()) {
        }
        ASSERT_EQ(handed.back().message_id, "42120");
        // Posted while the connection is down.
        post_history("42", 42122, 1, "close EURUSD", 5);
        fake.command(R"({"op":"release","label":"reconnect"})");
        ASSERT_TRUE(next_handed());
        ASSERT_EQ(handed.back().message_id, "42123");
        EXPECT_TRUE(rt.block_on(source->close()).has_value());
    }
    // Stored only now, as by a consumer that fell behind.
    routing::LocalSignalRouter router;
    for (const auto& event : handed)
        signals::handle_source_event(pool(), router, {}, event);
    EXPECT_EQ(query_text(*lease(), "SELECT group_concat(channel_id || ':' || ifnull(after_message_id, '-'), ' ') FROM source_catch_up_marks"),
        "42:42000");

    auto source = start_source();
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 124), 124);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "42:124:42000-42123");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks"), 0);
}

// Over a thousand live messages come before the first page of the channel's history: they are its
// newest history, and the page limit grows with them, so the entry posted below them while the
// agent was away is still reached.
TEST_F(DiscordEndToEnd, ABurstBeforeTheFirstPageDoesNotPushOutWhatTheChannelMissed)
{
    follow_channel("42");
    store_message("42", "999000", support::utc_now() - 2h);
    post_history("42", 999001, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 90);
    post_history("42", 999002, 99, "Good morning traders", 60);
    // The burst's own ids, as Discord keeps them in the history too.
    post_history("42", 1000000, 1100, "hello", 1);
    fake.rest("/api/v10/channels/42/messages?limit=100", R"([{"delay":2,"from_history":true},{"from_history":true}])");
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame)
        + R"(,{"burst":{"count":1100,"channel_id":"42","content":"hello"}},{"hold":true}]])");
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1 + 100 + 1100, 60s), 1 + 100 + 1100);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "42:1201:999000-1001099");
    EXPECT_EQ(stored_out_of_order(), 0);
    EXPECT_EQ(query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
}

// A catch-up ended short a few minutes ago and marked its gap after 42000, where the entry 42001
// lies; over a thousand live messages of the busy channel were stored since. They are its newest
// history and stored already, so the next catch-up pages down through them to the gap: they do not
// use up its page limit, nor does it end there as if it had fetched the gap and let the mark go.
TEST_F(DiscordEndToEnd, LiveMessagesStoredAboveAGapDoNotUseUpItsCatchUpsPages)
{
    follow_channel("42");
    route_to_one_terminal(*lease(), 600);
    store_message("42", "42000", support::utc_now() - 2h);
    auto live_at = support::format_sql_time(support::utc_now() - 2min);
    exec_sql(*lease(), "WITH RECURSIVE n(id) AS (SELECT 42002 UNION ALL SELECT id + 1 FROM n WHERE id < 43201) "
                       "INSERT INTO source_messages (id, account_id, source_type, channel_id, message_id, raw_text, status, "
                       "source_created_at, received_at, processed_at, expires_at, caught_up) SELECT 'm-42-' || id, 'discord:default', "
                       "'DISCORD', '42', CAST(id AS TEXT), 'Good morning traders', 'IGNORED', '" + live_at + "', '" + live_at + "', '"
        + live_at + "', '2300-01-01 00:00:00', 0 FROM n");
    ASSERT_OK(signals::mark_unfinished_catch_up(*lease(), "discord:default", "42", std::optional<std::string>("42000"),
        support::utc_now() - 3min));
    post_history("42", 42001, 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 180);
    post_history("42", 42002, 1200, "Good morning traders", 120);
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)" + std::string(ready_frame) + R"(,{"hold":true}]])");
    auto source = start_source();

    // The mark goes either way: with the entry as it is stored, or at once when nothing unstored was found.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks") != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    auto db = lease();
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM source_catch_up_marks"), 0);
    EXPECT_EQ(query_text(*db, "SELECT group_concat(m.message_id || ':' || s.routing_status, ' ') FROM source_messages m "
                              "JOIN normalized_signals s ON s.source_message_id = m.id"),
        "42001:QUEUED");
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
}

// The REST client, except that channel 43's first history request ends by an exception, as a
// request cut short by something its client did not foresee does.
class HistoryThrowsOnce final : public DiscordApi {
public:
    explicit HistoryThrowsOnce(std::shared_ptr<DiscordApi> rest) : m_rest(std::move(rest)) {}

    boost::asio::awaitable<std::expected<DiscordUser, SourceError>> current_user(std::string token) const override
    {
        return m_rest->current_user(std::move(token));
    }
    boost::asio::awaitable<std::expected<std::vector<DiscordGuild>, SourceError>> guilds(std::string token) const override
    {
        return m_rest->guilds(std::move(token));
    }
    boost::asio::awaitable<std::expected<std::vector<DiscordChannel>, SourceError>> guild_channels(
        std::string token, std::string guild_id) const override
    {
        return m_rest->guild_channels(std::move(token), std::move(guild_id));
    }
    boost::asio::awaitable<std::expected<std::vector<DiscordChannel>, SourceError>> private_channels(std::string token) const override
    {
        return m_rest->private_channels(std::move(token));
    }
    boost::asio::awaitable<std::expected<std::vector<support::json::Value>, SourceError>> recent_messages(
        std::string token, std::string channel_id, std::optional<std::string> before) const override
    {
        if (channel_id == "43" && !m_thrown.exchange(true))
            throw std::runtime_error("the history request broke off");
        auto fetching = m_rest->recent_messages(std::move(token), std::move(channel_id), std::move(before));
        co_return co_await std::move(fetching);
    }

private:
    std::shared_ptr<DiscordApi> m_rest;
    mutable std::atomic<bool> m_thrown { false };
};

// Channels' catch-ups cannot go as they should: the newest stored message of one (42) cannot be
// read while the database stays locked, the first history request of another (43) and the first
// read of the third one's newest stored message (44) end by an exception. Each channel is still
// caught up whole: the entry it missed is fetched and stored, then the close that came live, which
// waited for it, without waiting for another live message.
TEST_F(DiscordEndToEnd, ACatchUpThatCannotBeginAsItShouldIsTriedAgain)
{
    std::string live;
    for (std::string channel : { "42", "43", "44" })
        live += "," + channel_with_missed_entry(channel, 30);
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},{"await":"ready"},)" + std::string(ready_frame)
        + live + R"(,{"hold":true}]])");
    auto source = start_source([](std::shared_ptr<DiscordApi> rest) { return std::make_shared<HistoryThrowsOnce>(std::move(rest)); });
    using Failure = StoredMessagesFailingAtFirst::Failure;
    auto locked = std::make_shared<StoredMessagesFailingAtFirst>(sources::pool_stored_messages(pool()), "42", 1, Failure::Locked);
    source->attach_stored_messages(std::make_shared<StoredMessagesFailingAtFirst>(locked, "44", 1, Failure::Throws));
    fake.command(R"({"op":"release","label":"ready"})");

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 9), 9);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_channel(), "42:3:42000-42002 43:3:43000-43002 44:3:44000-44002");
    EXPECT_EQ(stored_out_of_order(), 0);
}

}
}
