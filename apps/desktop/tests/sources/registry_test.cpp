#include "sources/registry.hpp"

#include "runtime.hpp"
#include "support/fake_source.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"

#include <chrono>
#include <thread>

namespace tessarine::sources {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using testing::RecordingSink;

class SourceStartupTest : public testing::DatabaseTest {
protected:
    database::Result<support::channels::StopSignal> initialize(const std::shared_ptr<MessageSource>& source)
    {
        auto [sender, receiver] = notifications::notification_channel();
        auto initialized = runtime.block_on(initialize_source(pool(), runtime.executor(), sink, source, sender));
        if (initialized)
            consumers_ended.push_back(*initialized);
        return initialized;
    }

    // A signal consumer ends once its source is gone (a test's own handles go with its body). It
    // is waited for, so that the process never ends under it.
    void TearDown() override
    {
        for (const auto& ended : consumers_ended)
            EXPECT_TRUE(ended.wait_blocking(std::chrono::seconds(60)));
    }

    // Waits until the sink holds count events.
    std::vector<std::pair<std::string, std::string>> events(std::size_t count)
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sink->events().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return sink->events();
    }

    std::optional<std::string> column(std::string_view name)
    {
        auto db = lease();
        return testing::query_text(*db, "SELECT " + std::string(name) + " FROM source_accounts WHERE id = 'telegram:default'");
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    runtime::Runtime runtime {2};
    std::vector<support::channels::StopSignal> consumers_ended;
};

TEST_F(SourceStartupTest, FirstRunRecordsTheAccountAndTheWatcherWritesTheStartStateBeforeEmittingIt)
{
    auto source = std::make_shared<FakeSource>(SourceType::Telegram, true);
    source->state_on_start = AuthorizationKind::WaitingForPhoneNumber;
    std::vector<std::optional<std::string>> stored_at_emit;
    sink->on_emit = [&] { stored_at_emit.push_back(column("authorization_status")); };

    ASSERT_OK(initialize(source));
    auto emitted = events(1);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "source-authorization-changed");
    EXPECT_EQ(emitted[0].second, R"({"sourceType":"TELEGRAM","state":{"state":"WAITING_FOR_PHONE_NUMBER"}})");
    EXPECT_EQ(stored_at_emit, (std::vector<std::optional<std::string>> {"WAITING_FOR_PHONE_NUMBER"}));
    EXPECT_EQ(column("source_type"), "TELEGRAM");
    EXPECT_EQ(column("session_directory"), "/sessions/telegram");
    auto created = column("created_at");
    ASSERT_TRUE(created);
    EXPECT_TRUE(support::parse_time(*created).has_value()) << *created;
    EXPECT_EQ(column("last_connected_at"), std::nullopt);
    // The consumer listened before the source started.
    EXPECT_EQ(source->subscribers_at_start, 1);
    EXPECT_EQ(source->monitored, std::vector<std::string> {});

    // Later states follow, each written before it is emitted; READY records the connection time.
    source->publish(AuthorizationKind::Ready);
    ASSERT_EQ(events(2).size(), 2u);
    EXPECT_EQ(stored_at_emit.back(), "READY");
    EXPECT_TRUE(column("last_connected_at").has_value());
}

TEST_F(SourceStartupTest, AnExistingRowKeepsItsCreationTimeAndOnlyAReadyStateMovesTheConnectionTime)
{
    {
        auto db = lease();
        testing::exec_sql(*db, "INSERT INTO source_accounts (id, source_type, session_directory, authorization_status, created_at, updated_at, last_connected_at) "
                               "VALUES ('telegram:default', 'DISCORD', '/old', 'READY', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00', '2020-01-02T00:00:00+00:00')");
    }
    auto source = std::make_shared<FakeSource>(SourceType::Telegram, true);
    source->state_on_start = AuthorizationKind::Connecting;
    ASSERT_OK(initialize(source));
    ASSERT_EQ(events(1).size(), 1u);
    EXPECT_EQ(column("created_at"), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(column("source_type"), "TELEGRAM");
    EXPECT_EQ(column("session_directory"), "/sessions/telegram");
    EXPECT_NE(column("updated_at"), "2020-01-01T00:00:00+00:00");
    // The stale READY gives way to what the source reports now; the connection time stays.
    EXPECT_EQ(column("authorization_status"), "CONNECTING");
    EXPECT_EQ(column("last_connected_at"), "2020-01-02T00:00:00+00:00");
}

TEST_F(SourceStartupTest, ARefusedSavedSelectionAndAFailedStartBecomeTheDiagnosticAndStartUpGoesOn)
{
    {
        auto db = lease();
        testing::exec_sql(*db, "INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at) "
                               "VALUES ('telegram:default', '/s', 'UNINITIALIZED', 'x', 'x');"
                               "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at) "
                               "VALUES ('telegram:default', 'abc', 't', 'GROUP', 'x')");
    }
    testing::LogCapture logs;
    auto disabled = std::make_shared<FakeSource>(SourceType::Telegram, false);
    ASSERT_OK(initialize(disabled));
    EXPECT_EQ(disabled->runtime_status().diagnostic,
        "the saved channel selection could not be restored: invalid authorization input: channel id is invalid");
    EXPECT_EQ(disabled->starts, 0);
    events(1);
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();

    auto failing = std::make_shared<FakeSource>(SourceType::Discord, true);
    failing->start_error = SourceError::library_load("/x/libtdjson.so: dlopen failed: gone");
    ASSERT_OK(initialize(failing));
    EXPECT_EQ(failing->starts, 1);
    auto status = failing->runtime_status();
    EXPECT_FALSE(status.initialized);
    EXPECT_EQ(status.diagnostic, "native library could not be loaded: /x/libtdjson.so: dlopen failed: gone");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"WARN")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("message":"a messaging source could not be initialized")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("source":"DISCORD")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("error":"native library could not be loaded: /x/libtdjson.so: dlopen failed: gone")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("target":"tessarine_desktop_lib")"), std::string::npos) << lines[0];
}

TEST_F(SourceStartupTest, ADatabaseFailureEndsStartUpBeforeTheSourceStarts)
{
    {
        auto db = lease();
        testing::exec_sql(*db, "PRAGMA foreign_keys = OFF; DROP TABLE source_monitored_channels");
    }
    auto source = std::make_shared<FakeSource>(SourceType::Telegram, true);
    auto result = initialize(source);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("source_monitored_channels"), std::string::npos) << result.error().text();
    EXPECT_EQ(source->starts, 0);
    EXPECT_EQ(column("authorization_status"), "UNINITIALIZED");
}

TEST_F(SourceStartupTest, TheRegistryReleasesItsSourcesAndWaitsForTheirConsumersToEnd)
{
    auto source = std::make_shared<FakeSource>(SourceType::Telegram, false);
    ASSERT_OK_AND_ASSIGN(auto ended, initialize(source));
    EXPECT_FALSE(ended.wait_blocking(20ms));
    std::weak_ptr<MessageSource> watched = source;
    {
        SourceRegistry registry({std::move(source)}, {ended});
    }
    EXPECT_TRUE(ended.triggered());
    EXPECT_TRUE(watched.expired());
}

TEST(SourceRegistry, FindsTheFirstSourceOfTheTypeInAnyLetterCase)
{
    auto telegram = std::make_shared<FakeSource>(SourceType::Telegram, true);
    auto second_telegram = std::make_shared<FakeSource>(SourceType::Telegram, true);
    SourceRegistry registry({telegram, second_telegram});
    EXPECT_EQ(registry.find("teleGRAM").value(), telegram);
    EXPECT_EQ(registry.find(SourceType::Telegram).value(), telegram);
    EXPECT_EQ(registry.find("discord").error().text(), "no source of type DISCORD is available in this build");
    EXPECT_EQ(registry.find("slack").error().text(), "no source of type SLACK is available in this build");
}

}
}
