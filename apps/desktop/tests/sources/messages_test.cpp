#include "sources/registry.hpp"
#include "sources/telegram_fixture.hpp"

#include "support/fake_source.hpp"
#include "support/database_fixture.hpp"

namespace tessarine::sources::telegram {
namespace {

using namespace std::chrono_literals;
namespace json = support::json;

std::optional<SourceMessageEvent> parse(std::string_view text, const MonitoredChannels& monitored)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return parse_update(*value, "telegram:default", monitored);
}

TEST(TelegramUpdates, NewMessagesOfFollowedChatsBecomeEvents)
{
    MonitoredChannels monitored;
    monitored.ids = {"-1001", "5", "+7"};
    auto before = support::utc_now();
    auto event = parse(R"({"@type":"updateNewMessage","message":{"id":99,"chat_id":-1001,"date":1767225600,)"
                       R"("reply_to":{"@type":"messageReplyToMessage","chat_id":-1001,"message_id":42},)"
                       R"("content":{"@type":"messageText","text":{"@type":"formattedText","text":"  BUY XAUUSD 2350 \n"}}}})", monitored);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->account_id, "telegram:default");
    EXPECT_EQ(event->channel_id, "-1001");
    EXPECT_EQ(event->message_id, "99");
    EXPECT_EQ(event->text, "  BUY XAUUSD 2350 \n");
    EXPECT_EQ(event->reply_to_message_id, "42");
    EXPECT_EQ(event->source_created_at, support::TimePoint(std::chrono::seconds(1767225600)));
    EXPECT_GE(event->received_at, before);
    EXPECT_EQ(event->kind, SourceMessageKind::New);
    EXPECT_EQ(event->source, SourceType::Telegram);
    EXPECT_EQ(event->event_id.size(), 36u);
    auto again = parse(R"({"@type":"updateNewMessage","message":{"id":99,"chat_id":-1001,"content":{"@type":"messageText","text":{"text":"x"}}}})", monitored);
    ASSERT_TRUE(again);
    EXPECT_NE(again->event_id, event->event_id);
    // Without a date the receive time stands in.
    EXPECT_EQ(again->source_created_at, again->received_at);
    EXPECT_EQ(again->reply_to_message_id, std::nullopt);
    // Dates the clock cannot hold (2300 and 1600) are no posting time either.
    for (std::string_view date : {"10413792000", "-11676096000", "9223372036854775807"}) {
        auto far = parse(R"({"@type":"updateNewMessage","message":{"id":9,"chat_id":-1001,"date":)" + std::string(date)
                + R"(,"content":{"@type":"messageText","text":{"text":"x"}}}})",
            monitored);
        ASSERT_TRUE(far) << date;
        EXPECT_EQ(far->source_created_at, far->received_at) << date;
    }

    auto edit = parse(R"({"@type":"updateMessageContent","chat_id":5,"message_id":7,"new_content":{"@type":"messageText","text":{"text":"SL 2340"}}})", monitored);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->kind, SourceMessageKind::Edited);
    EXPECT_EQ(edit->channel_id, "5");
    EXPECT_EQ(edit->message_id, "7");
    EXPECT_EQ(edit->text, "SL 2340");
    EXPECT_EQ(edit->source_created_at, edit->received_at);
    EXPECT_EQ(edit->reply_to_message_id, std::nullopt);
}

TEST(TelegramUpdates, EverythingElseIsDropped)
{
    MonitoredChannels monitored;
    monitored.ids = {"-1001", "+7"};
    const char* dropped[] = {
        R"({"@type":"updateNewMessage","message":{"id":1,"chat_id":-1002,"content":{"@type":"messageText","text":{"text":"BUY"}}}})",
        R"({"@type":"updateNewMessage","message":{"id":1,"chat_id":7,"content":{"@type":"messageText","text":{"text":"BUY"}}}})",
        R"({"@type":"updateNewMessage","message":{"id":1,"chat_id":-1001,"content":{"@type":"messageText","text":{"text":" \u3000\n"}}}})",
        R"({"@type":"updateNewMessage","message":{"id":1,"chat_id":-1001,"content":{"@type":"messagePhoto","caption":{"text":"BUY"}}}})",
        R"({"@type":"updateNewMessage","message":{"id":1.5,"chat_id":-1001,"content":{"@type":"messageText","text":{"text":"BUY"}}}})",
        R"({"@type":"updateNewMessage","message":{"id":1,"chat_id":"-1001","content":{"@type":"messageText","text":{"text":"BUY"}}}})",
        R"({"@type":"updateNewMessage"})",
        R"({"@type":"updateMessageContent","chat_id":-1001,"message_id":1,"new_content":{"@type":"messagePhoto"}})",
        R"({"@type":"updateMessageContent","chat_id":-1001,"new_content":{"@type":"messageText","text":{"text":"x"}}})",
        R"({"@type":"updateDeleteMessages","chat_id":-1001,"message_ids":[1]})",
        R"({"@type":"updateNewMessagee","message":{"id":1,"chat_id":-1001,"content":{"@type":"messageText","text":{"text":"BUY"}}}})",
        R"({"message":{"id":1,"chat_id":-1001}})",
    };
    for (const char* text : dropped)
        EXPECT_FALSE(parse(text, monitored)) << text;
}

class TelegramMessageFlowTest : public testing::TelegramTest {
protected:
    void SetUp() override
    {
        TelegramTest::SetUp();
        auto opened = database::connect((dir / "agent.db").string());
        ASSERT_TRUE(opened) << opened.error().text();
        pool.emplace(std::move(*opened));
    }

    // A signal consumer ends once its source is gone. It is waited for, so that the process never
    // ends under it (its thread's OpenSSL state would be left to OpenSSL's exit clean-up).
    void TearDown() override
    {
        TelegramTest::TearDown();
        release_clients();
        for (const auto& ended : consumers_ended)
            EXPECT_TRUE(ended.wait_blocking(std::chrono::seconds(60)));
    }
    database::Lease lease() { return std::move(pool->acquire().value()); }

    // Waits until the count reaches at_least (or the time is up); answers the last count.
    std::optional<std::int64_t> wait_count(std::string_view sql, std::int64_t at_least, std::chrono::seconds timeout = 10s)
    {
        std::optional<std::int64_t> found;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto db = lease();
            found = testing::query_int(*db, sql);
            if (found.value_or(0) >= at_least)
                break;
            std::this_thread::sleep_for(20ms);
        }
        return found;
    }

    // The Telegram account, signed in, following one chat.
    void follow_chat(std::string_view chat)
    {
        auto db = lease();
        testing::exec_sql(*db, "INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at) "
                               "VALUES ('telegram:default', '/s', 'READY', 'x', 'x');"
                               "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at) "
                               "VALUES ('telegram:default', '" + std::string(chat) + "', 'Gold', 'SUPERGROUP', 'x')");
    }

    std::shared_ptr<TelegramClient> start_source()
    {
        auto source = client();
        auto [sender, receiver] = notifications::notification_channel();
        auto initialized = run(initialize_source(*pool, runtime.executor(), std::make_shared<testing::RecordingSink>(), source, sender));
        EXPECT_TRUE(initialized.has_value()) << initialized.error().text();
        if (initialized)
            consumers_ended.push_back(*initialized);
        return source;
    }

    std::optional<database::Pool> pool;
    std::vector<support::channels::StopSignal> consumers_ended;
};

TEST_F(TelegramMessageFlowTest, AMessageOfAFollowedChatReachesTheSignalStoreThroughStartUp)
{
    follow_chat("-1001");
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"},)"
           R"("after":[{"@type":"updateNewMessage","message":{"id":3,"chat_id":-1002,"date":1767225600,"content":{"@type":"messageText","text":{"text":"BUY GOLD"}}}},)"
           R"({"@type":"updateNewMessage","message":{"id":4,"chat_id":-1001,"date":1767225600,"content":{"@type":"messageText","text":{"text":"BUY XAUUSD @ 2350\nSL 2340\nTP 2370"}}}}]})");
    auto source = start_source();
    EXPECT_EQ(source->runtime_status().diagnostic, std::nullopt);
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1), 1);

    // A refused selection leaves the followed set as it was.
    auto refused = run(source->set_monitored_channels({"-1002", "12x"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid authorization input: channel id is invalid");
    deliver({R"({"@type":"updateNewMessage","message":{"id":6,"chat_id":-1002,"content":{"@type":"messageText","text":{"text":"SELL GOLD"}}}})",
        R"({"@type":"updateNewMessage","message":{"id":5,"chat_id":-1001,"content":{"@type":"messageText","text":{"text":"SELL XAUUSD @ 2360"}}}})"});
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 2), 2);

    auto db = lease();
    EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(message_id) FROM (SELECT message_id FROM source_messages ORDER BY message_id)"), "4,5");
    EXPECT_EQ(testing::query_text(*db, "SELECT account_id || '|' || channel_id || '|' || message_id || '|' || source_type FROM source_messages WHERE message_id = '4'"),
        "telegram:default|-1001|4|TELEGRAM");
    EXPECT_EQ(testing::query_text(*db, "SELECT raw_text FROM source_messages WHERE message_id = '4'"), "BUY XAUUSD @ 2350\nSL 2340\nTP 2370");
    EXPECT_EQ(testing::query_text(*db, "SELECT authorization_status FROM source_accounts"), "READY");
}

// TDLib hands updates over far faster than they are stored: the receive thread waits for the
// consumer instead of dropping, and every message is stored.
TEST_F(TelegramMessageFlowTest, ThirtyThousandUpdatesAreStoredWhole)
{
    constexpr int burst = 30000;
    follow_chat("-1001");
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto source = start_source();
    std::vector<std::string> updates;
    updates.reserve(burst);
    for (int i = 1; i <= burst; ++i)
        updates.push_back(R"({"@type":"updateNewMessage","message":{"id":)" + std::to_string(i)
            + R"(,"chat_id":-1001,"date":1767225600,"content":{"@type":"messageText","text":{"text":"Good morning traders"}}}})");
    deliver(updates);
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", burst, 900s), burst);
    EXPECT_EQ(source->backlog_high_water(), std::size_t(256));
    auto db = lease();
    EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(DISTINCT message_id) FROM source_messages"), burst);
    EXPECT_EQ(testing::query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
}

}
}
