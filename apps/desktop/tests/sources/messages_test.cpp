#include "routing/router.hpp"
#include "signals/consumer.hpp"
#include "signals/store.hpp"
#include "sources/registry.hpp"
#include "sources/telegram_fixture.hpp"

#include "support/fake_source.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/stored_messages.hpp"

#include <algorithm>
#include <functional>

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
    // A reply to another chat's message names that chat's id, which this chat's messages may share:
    // it answers nothing here. So does one whose chat TDLib does not know.
    for (std::string_view chat : {"-1002", "0"}) {
        auto elsewhere = parse(R"({"@type":"updateNewMessage","message":{"id":100,"chat_id":-1001,)"
                                   R"("reply_to":{"@type":"messageReplyToMessage","chat_id":)" + std::string(chat)
                + R"(,"message_id":42},"content":{"@type":"messageText","text":{"text":"close"}}}})",
            monitored);
        ASSERT_TRUE(elsewhere) << chat;
        EXPECT_EQ(elsewhere->reply_to_message_id, std::nullopt) << chat;
    }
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

// Whether a page of a chat's history calls for the older one, and what of the pages is handed over.
TEST(TelegramCatchUp, PagingStopsWhereNothingMoreCanBeMissed)
{
    using std::chrono::seconds;
    auto now = support::utc_now();
    // TDLib's messages, newest first: ids last down to first, the oldest posted oldest_age ago
    // (none: no date), the others a minute ago; oldest_id replaces the oldest one's id.
    auto page = [&](std::int64_t first, std::int64_t last, std::optional<seconds> oldest_age, std::string oldest_id = "") {
        std::vector<json::Value> messages;
        for (auto id = last; id >= first; --id) {
            bool oldest = id == first;
            std::optional<support::TimePoint> posted = now - seconds(60);
            if (oldest)
                posted = oldest_age ? std::optional(now - *oldest_age) : std::nullopt;
            auto date = posted ? R"(,"date":)" + std::to_string(std::chrono::duration_cast<seconds>(posted->time_since_epoch()).count()) : "";
            messages.push_back(*json::parse(R"({"@type":"message","id":)" + (oldest && !oldest_id.empty() ? oldest_id : std::to_string(id)) + date + "}"));
        }
        return messages;
    };
    struct Case {
        const char* name;
        std::vector<json::Value> page;
        std::int64_t from;
        std::optional<std::int64_t> stored;
        std::optional<std::int64_t> next;
    };
    const Case cases[] = {
        {"empty page", {}, 0, std::nullopt, std::nullopt},
        {"the newest message alone", page(101, 101, seconds(60)), 0, 7, 101},
        {"a short page still reaches further", page(60, 101, seconds(60)), 101, std::nullopt, 60},
        {"nothing older than where it started", page(101, 101, seconds(60)), 101, std::nullopt, std::nullopt},
        {"reaches the stored message", page(60, 101, seconds(60)), 0, 60, std::nullopt},
        {"stops just short of it", page(60, 101, seconds(60)), 0, 59, 60},
        {"stored id with fewer digits", page(100, 101, seconds(60)), 0, 99, 100},
        {"reaches past the horizon", page(60, 101, catch_up_horizon + seconds(5)), 0, std::nullopt, std::nullopt},
        {"past the horizon with something stored", page(60, 101, catch_up_horizon + seconds(5)), 0, 7, std::nullopt},
        {"oldest date missing", page(60, 101, std::nullopt), 0, std::nullopt, 60},
        {"an id that is no integer names no page", page(60, 101, seconds(60), R"("60")"), 0, std::nullopt, 61},
    };
    for (const auto& c : cases)
        EXPECT_EQ(older_history_from(c.page, c.from, c.stored, now), c.next) << c.name;

    // Pages that overlap by the message each started from: each message once, oldest first, and
    // only what is newer than the stored one.
    auto pages = page(101, 101, seconds(60));
    std::ranges::move(page(2, 101, seconds(60)), std::back_inserter(pages));
    std::ranges::move(page(1, 2, seconds(60)), std::back_inserter(pages));
    auto missed = messages_to_catch_up(pages, 40, std::nullopt, now);
    ASSERT_EQ(missed.size(), 61u);
    for (std::size_t i = 0; i < missed.size(); ++i)
        EXPECT_EQ(*missed[i].find("id"), json::Value(std::int64_t(41 + i)));
    // With nothing stored only what was posted within the horizon counts; a message without a date
    // cannot tell.
    auto recent = page(1, 3, catch_up_horizon + seconds(5));
    std::ranges::move(page(4, 5, std::nullopt), std::back_inserter(recent));
    missed = messages_to_catch_up(recent, std::nullopt, std::nullopt, now);
    std::vector<std::string> ids;
    for (const auto& message : missed)
        ids.push_back(json::to_string(*message.find("id")));
    EXPECT_EQ(ids, (std::vector<std::string> {"2", "3", "5"}));

    // A chat taken up again: only what was posted since; one without a date cannot tell. Dates have
    // whole seconds, so a message of the second the chat was taken up in counts.
    auto handed = [&](std::vector<json::Value> history, support::TimePoint followed_since) {
        std::vector<std::string> kept;
        for (const auto& message : messages_to_catch_up(std::move(history), 40, followed_since, now))
            kept.push_back(json::to_string(*message.find("id")));
        return kept;
    };
    auto minute_ago = std::chrono::floor<seconds>(now - seconds(60));
    EXPECT_EQ(handed(page(41, 43, seconds(300)), now - seconds(120)), (std::vector<std::string> {"42", "43"}));
    EXPECT_EQ(handed(page(41, 43, seconds(300)), minute_ago + std::chrono::milliseconds(999)), (std::vector<std::string> {"42", "43"}));
    EXPECT_EQ(handed(page(41, 43, seconds(300)), minute_ago + seconds(1)), std::vector<std::string> {});
    EXPECT_EQ(handed(page(41, 43, std::nullopt), now - seconds(30)), (std::vector<std::string> {"41"}));
}

class TelegramMessageFlowTest : public testing::TelegramTest {
protected:
    void SetUp() override
    {
        TelegramTest::SetUp();
        auto opened = testing::connect_migrated((dir / "agent.db").string());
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

    // Runs body while another writer holds the database, so the consumer stays where it is.
    void with_database_held(const std::function<void()>& body)
    {
        auto holder = lease();
        testing::exec_sql(*holder, "BEGIN IMMEDIATE");
        body();
        testing::exec_sql(*holder, "COMMIT");
    }

    // Waits up to a minute for the condition; answers whether it came true.
    static bool eventually(const std::function<bool()>& condition)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            if (condition())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }

    // What each chat stored, as "chat:count:lowest-highest id" in chat order.
    std::string stored_per_chat()
    {
        auto db = lease();
        return testing::query_text(*db, "SELECT group_concat(summary, ' ') FROM (SELECT channel_id || ':' || COUNT(*) || ':' "
                                        "|| MIN(CAST(message_id AS INTEGER)) || '-' || MAX(CAST(message_id AS INTEGER)) AS summary "
                                        "FROM source_messages GROUP BY channel_id ORDER BY channel_id)").value_or("");
    }

    // Pairs of a chat's messages stored in the other order than they were posted.
    std::int64_t stored_out_of_order()
    {
        auto db = lease();
        return testing::query_int(*db, "SELECT COUNT(*) FROM source_messages a JOIN source_messages b ON a.channel_id = b.channel_id "
                                       "AND a.rowid < b.rowid AND CAST(a.message_id AS INTEGER) > CAST(b.message_id AS INTEGER)").value_or(-1);
    }

    // The Telegram account, signed in, following one chat.
    void follow_chat(std::string_view chat)
    {
        auto db = lease();
        testing::exec_sql(*db, "INSERT OR IGNORE INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at) "
                               "VALUES ('telegram:default', '/s', 'READY', 'x', 'x');"
                               "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at) "
                               "VALUES ('telegram:default', '" + std::string(chat) + "', 'Gold', 'SUPERGROUP', 'x')");
    }

    // A message of the chat that the last run stored.
    void store_message(std::string_view chat, std::int64_t id, support::TimePoint at)
    {
        auto text = support::format_sql_time(at);
        auto db = lease();
        testing::exec_sql(*db, "INSERT INTO source_messages (id, account_id, source_type, channel_id, message_id, raw_text, status, "
                               "source_created_at, received_at, processed_at, expires_at) VALUES ('m-" + std::to_string(id)
                + "', 'telegram:default', 'TELEGRAM', '" + std::string(chat) + "', '" + std::to_string(id) + "', 'hello', 'IGNORED', '"
                + text + "', '" + text + "', '" + text + "', '" + support::format_sql_time(support::utc_now() + 24h) + "')");
    }

    // A TDLib text message of the chat, posted seconds_ago.
    static std::string message(std::int64_t chat, std::int64_t id, std::string_view text, int seconds_ago)
    {
        auto date = std::chrono::duration_cast<std::chrono::seconds>(support::utc_now().time_since_epoch()).count() - seconds_ago;
        return R"({"@type":"message","id":)" + std::to_string(id) + R"(,"chat_id":)" + std::to_string(chat) + R"(,"date":)"
            + std::to_string(date) + R"(,"content":{"@type":"messageText","text":{"@type":"formattedText","text":")" + std::string(text)
            + R"("}}})";
    }

    // The TDLib message as its history shows it once edited seconds_ago.
    static std::string edited(const std::string& message, int seconds_ago)
    {
        auto date = std::chrono::duration_cast<std::chrono::seconds>(support::utc_now().time_since_epoch()).count() - seconds_ago;
        return R"({"edit_date":)" + std::to_string(date) + "," + message.substr(1);
    }

    // A followed chat with the chatter `base` stored five minutes ago, after which a catch-up that
    // ended short four minutes ago marked its gap.
    void chat_with_marked_gap(std::string_view chat, std::int64_t base)
    {
        follow_chat(chat);
        store_message(chat, base, support::utc_now() - 5min);
        ASSERT_OK(signals::mark_unfinished_catch_up(*lease(), "telegram:default", std::string(chat),
            std::optional<std::string>(std::to_string(base)), support::utc_now() - 4min));
    }

    // Starts the source, ready at once, with the chats' history `posted` (TDLib messages) for their
    // catch-ups; waits until every gap is caught up and `signals` signals of the intent (ENTRY or
    // MANAGE) have left review.
    std::shared_ptr<TelegramClient> catch_up_history(const std::string& posted, std::string_view intent, std::int64_t signals)
    {
        testing::exec_sql(*lease(), "UPDATE source_monitored_channels SET manage_enabled = 1");
        deliver({R"({"@post_history":[)" + posted + "]}"});
        script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
        auto source = start_source();
        EXPECT_TRUE(eventually([&] { return testing::query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks") == 0; }));
        EXPECT_EQ(wait_count("SELECT COUNT(*) FROM normalized_signals WHERE intent = '" + std::string(intent)
                              + "' AND routing_status != 'REVIEW_ONLY'",
                      signals),
            signals);
        std::this_thread::sleep_for(300ms);
        return source;
    }

    // "text:intent:routing status:reason" of the chat's message and its signal, "-" for no reason.
    std::string signal_outcome(std::int64_t chat, std::int64_t message_id)
    {
        return testing::query_text(*lease(), "SELECT m.raw_text || ':' || s.intent || ':' || s.routing_status || ':' || "
                                             "ifnull(s.routing_reason, '-') FROM source_messages m JOIN normalized_signals s "
                                             "ON s.source_message_id = m.id WHERE m.channel_id = '" + std::to_string(chat)
                + "' AND m.message_id = '" + std::to_string(message_id) + "'").value_or("");
    }

    // Whether all the first chat stored came before anything the second one's catch-up brought
    // (what it had stored before left aside).
    std::optional<std::int64_t> all_stored_before(std::string_view first, std::string_view second, std::string_view stored_before)
    {
        return testing::query_int(*lease(), "SELECT (SELECT MAX(rowid) FROM source_messages WHERE channel_id = '" + std::string(first)
                + "') < (SELECT MIN(rowid) FROM source_messages WHERE channel_id = '" + std::string(second) + "' AND message_id != '"
                + std::string(stored_before) + "')");
    }

    struct MissedEntry {
        std::string entry; // the TDLib message
        std::string close; // its updateNewMessage
    };

    // A followed chat with a message stored two hours ago (id -chat % 1000 * 1000) and the entry
    // posted after it while the agent was away (the next id), age seconds ago. Answers the entry
    // and the close that comes live, close_after ids past the stored message.
    MissedEntry chat_with_missed_entry(std::int64_t chat, int age, std::int64_t close_after = 2)
    {
        auto base = -chat % 1000 * 1000;
        follow_chat(std::to_string(chat));
        store_message(std::to_string(chat), base, support::utc_now() - 2h);
        return {message(chat, base + 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", age),
            R"({"@type":"updateNewMessage","message":)" + message(chat, base + close_after, "close EURUSD", 1) + "}"};
    }

    // The getChatHistory requests so far, as chat and from_message_id.
    std::vector<std::string> history_requests() const
    {
        std::vector<std::string> fetched;
        for (const auto& [client_id, request] : requests())
            if (request.find("@type")->as_string() == "getChatHistory")
                fetched.push_back(json::to_string(*request.find("chat_id")) + ":" + json::to_string(*request.find("from_message_id")));
        return fetched;
    }

    std::shared_ptr<TelegramClient> start_source(std::optional<TelegramConfiguration> config = std::nullopt)
    {
        auto source = client(std::move(config));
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

// TDLib announces no updateNewMessage for what a channel posted while the agent was away once
// more than about a hundred updates are pending, nor again for what it handed over just before the
// agent stopped. Once the account is ready, what each followed chat holds beyond the newest stored
// message (or, with nothing stored, within the freshness horizon) is fetched and handed over oldest
// first; a live message arriving meanwhile waits behind it and is handed over once.
TEST_F(TelegramMessageFlowTest, MessagesTdlibNeverAnnouncedAreFetchedOnceTheAccountIsReady)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    follow_chat("-1001");
    follow_chat("-1002");
    testing::route_to_one_terminal(*lease(), 600);
    store_message("-1001", 1000, support::utc_now() - 2h);
    // -1001 posted an entry too old to trade, a fresh one, and its close arrives live while the
    // history is fetched; 999 came before the stored message and is not fetched again. -1002 stored
    // nothing: 2000 lies past the horizon, then 150 lines of chatter and a fresh entry.
    std::string posted = R"({"@post_history":[)" + message(-1001, 999, "SELL EURUSD @ 1.0850 SL 1.0880 TP 1.0800", 7300) + ","
        + message(-1001, 1000, "hello", 7200) + "," + message(-1001, 1001, entry, 700) + "," + message(-1001, 1002, entry, 120) + ","
        + message(-1002, 2000, entry, 900);
    for (int id = 2001; id <= 2150; ++id)
        posted += "," + message(-1002, id, "Good morning traders", 300);
    posted += "," + message(-1002, 2151, entry, 60) + "]}";
    deliver({posted});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}},)"
           R"({"on":{"@type":"getChatHistory","chat_id":-1001},"updates":[{"@type":"updateNewMessage","message":)"
        + message(-1001, 1003, "close EURUSD", 1) + R"(}],"then_answer":true,"once":true})");
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1 + 3 + 151), 1 + 3 + 151);
    std::this_thread::sleep_for(300ms);
    auto db = lease();
    EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM source_messages "
                                       "WHERE channel_id = '-1001' ORDER BY rowid)"),
        "1000 1001 1002 1003");
    EXPECT_EQ(testing::query_text(*db, "SELECT channel_id || ':' || COUNT(*) || ':' || MIN(CAST(message_id AS INTEGER)) || '-' "
                                       "|| MAX(CAST(message_id AS INTEGER)) FROM source_messages WHERE channel_id = '-1002'"),
        "-1002:151:2001-2151");
    EXPECT_EQ(stored_out_of_order(), 0);
    EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(m.message_id || ':' || s.routing_status || ':' || ifnull(s.routing_reason, '-'), ' ') "
                                       "FROM (SELECT * FROM normalized_signals ORDER BY rowid) s JOIN source_messages m ON s.source_message_id = m.id"),
        "1001:BLOCKED:signal exceeded the configured freshness window 1002:QUEUED:- 1003:BLOCKED:this channel is not allowed to manage trades "
        "2151:QUEUED:-");
    EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM commands"), 2);
    EXPECT_EQ(testing::query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    // Each chat paged back to its stored message or past the horizon: TDLib answers a request
    // from the newest message with that message alone.
    EXPECT_EQ(history_requests(), (std::vector<std::string> {"-1001:0", "-1001:1003", "-1002:0", "-1002:2151", "-1002:2052"}));
}

// A loss of connection can leave a gap as well: once TDLib reports the connection ready again,
// the followed chats are caught up once more; so can TDLib updating while connected. Reaching the
// connection the first time is no loss.
// What TDLib hands over while it is still updating (here a close, newer than the entry the channel
// gap skipped) waits for that catch-up, so the entry is fetched and stored first.
TEST_F(TelegramMessageFlowTest, ChatsAreCaughtUpAgainOnceTheConnectionIsBack)
{
    auto connection = [](std::string_view state) {
        return R"({"@type":"updateConnectionState","state":{"@type":"connectionState)" + std::string(state) + R"("}})";
    };
    follow_chat("-1001");
    testing::route_to_one_terminal(*lease(), 600);
    store_message("-1001", 1000, support::utc_now() - 1h);
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto source = start_source();
    // The start-up catch-up asks before 1001 is posted: posted first, the catch-up would take it
    // (as it rightly may) and this test could not tell a live message from a caught-up one.
    ASSERT_TRUE(eventually([&] { return history_requests().size() == 1; }));
    deliver({connection("Connecting"), connection("Updating"), connection("Ready"),
        R"({"@type":"updateNewMessage","message":)" + message(-1001, 1001, "hello again", 5) + "}"});
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 2), 2);
    EXPECT_EQ(history_requests(), (std::vector<std::string> {"-1001:0"}));

    deliver({connection("WaitingForNetwork"), R"({"@post_history":[)" + message(-1001, 1002, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 30) + "]}",
        connection("Connecting"), connection("Updating"),
        R"({"@type":"updateNewMessage","message":)" + message(-1001, 1003, "close EURUSD", 2) + "}", connection("Ready")});
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 4), 4);
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM normalized_signals WHERE routing_status = 'QUEUED'", 1), 1);
    std::this_thread::sleep_for(300ms);
    auto db = lease();
    // Marked as the catch-up's, what it handed over, and only that: the close came live while TDLib
    // was updating, yet the history held it as well and the catch-up handed it over first.
    EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(message_id || ':' || ifnull(caught_up, '-'), ' ') FROM "
                                       "(SELECT message_id, caught_up FROM source_messages ORDER BY rowid)"),
        "1000:- 1001:0 1002:1 1003:1");
    EXPECT_EQ(testing::query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(history_requests(), (std::vector<std::string> {"-1001:0", "-1001:0", "-1001:1003"}));

    // TDLib updating while connected fetches what it was not sent meanwhile, and may skip as much
    // of a channel: a gap too, though the connection never went.
    deliver({connection("Updating"), R"({"@post_history":[)" + message(-1001, 1004, "SELL EURUSD @ 1.0850 SL 1.0880 TP 1.0800", 20) + "]}",
        R"({"@type":"updateNewMessage","message":)" + message(-1001, 1005, "close EURUSD", 1) + "}", connection("Ready")});
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 6), 6);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(message_id || ':' || ifnull(caught_up, '-'), ' ') FROM "
                                       "(SELECT message_id, caught_up FROM source_messages ORDER BY rowid)"),
        "1000:- 1001:0 1002:1 1003:1 1004:1 1005:1");
    EXPECT_EQ(testing::query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(history_requests(), (std::vector<std::string> {"-1001:0", "-1001:0", "-1001:1003", "-1001:0", "-1001:1005"}));
}

// The user stopped following a chat (-1001) for a while and took it up again; the entry posted
// meanwhile came live and was passed over. After a loss of connection the chat is caught up from
// its newest stored message, below that entry: it must not trade, as the user chose not to follow
// the chat then. What a chat followed all along (-1002) missed while the connection was lost is
// still caught up.
TEST_F(TelegramMessageFlowTest, APostMadeWhileTheChatWasNotFollowedIsNotTradedByALaterCatchUp)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    auto connection = [](std::string_view state) {
        return R"({"@type":"updateConnectionState","state":{"@type":"connectionState)" + std::string(state) + R"("}})";
    };
    follow_chat("-1001");
    follow_chat("-1002");
    testing::exec_sql(*lease(), "UPDATE source_monitored_channels SET selected_at = '" + support::format_sql_time(support::utc_now() - 24h * 30) + "'");
    testing::route_to_one_terminal(*lease(), 600);
    store_message("-1001", 1000, support::utc_now() - 2h);
    store_message("-1002", 2000, support::utc_now() - 2h);
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto source = start_source();
    ASSERT_TRUE(eventually([&] { return history_requests().size() == 2; }));
    deliver({connection("Connecting"), connection("Updating"), connection("Ready")});
    // What choosing chats in the window does: the running source follows them, and the selection is saved.
    auto choose = [&](const std::vector<std::string>& ids) {
        ASSERT_TRUE(run(source->set_monitored_channels(ids)).has_value());
        testing::save_selection(*lease(), "telegram:default", SourceType::Telegram, ids);
    };

    choose({"-1002"});
    deliver({R"({"@post_history":[)" + message(-1001, 1001, entry, 0) + "]}",
        R"({"@type":"updateNewMessage","message":)" + message(-1001, 1001, entry, 0) + "}"});
    // Past the second the entry is dated in.
    std::this_thread::sleep_for(1200ms);
    choose({"-1001", "-1002"});
    deliver({connection("WaitingForNetwork"), R"({"@post_history":[)" + message(-1002, 2001, entry, 0) + "]}", connection("Connecting"),
        connection("Updating"), connection("Ready")});

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '2001'", 1), 1);
    ASSERT_TRUE(eventually([&] { return history_requests().size() >= 4; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:1:1000-1000 -1002:2:2000-2001");
    EXPECT_EQ(testing::query_int(*lease(), "SELECT COUNT(*) FROM commands"), 1);
}

// A provider corrected a post while the agent was away, and TDLib announces no edit of it: 1000,
// stored as chatter, now reads as a close, made after the entry 1001 was posted. The catch-up hands
// the edit over as TDLib would have, after the entry, so the close acts on the entry's trade. 999
// shows an edit too, but the text stored: it is not handed over. Once the connection is back the
// chat is caught up again: the edit, taken in already, is not handed over again, and nothing trades
// twice.
TEST_F(TelegramMessageFlowTest, AnEditMadeWhileTheAgentWasAwayIsTakenInOnce)
{
    auto connection = [](std::string_view state) {
        return R"({"@type":"updateConnectionState","state":{"@type":"connectionState)" + std::string(state) + R"("}})";
    };
    follow_chat("-1001");
    testing::route_to_one_terminal(*lease(), 600);
    testing::exec_sql(*lease(), "UPDATE source_monitored_channels SET manage_enabled = 1");
    store_message("-1001", 999, support::utc_now() - 90s);
    store_message("-1001", 1000, support::utc_now() - 60s);
    deliver({R"({"@post_history":[)" + edited(message(-1001, 999, "hello", 90), 50) + "," + edited(message(-1001, 1000, "close EURUSD", 60), 10)
        + "," + message(-1001, 1001, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 30) + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto source = start_source();
    auto signals = [&] {
        return testing::query_text(*lease(), "SELECT group_concat(summary, ' ') FROM (SELECT m.message_id || ':' || s.intent || ':' "
                                             "|| s.routing_status || ':' || ifnull(s.routing_reason, '-') AS summary FROM normalized_signals s "
                                             "JOIN source_messages m ON s.source_message_id = m.id ORDER BY m.message_id)");
    };
    auto edited_at = [&] {
        return testing::query_text(*lease(), "SELECT group_concat(message_id || ':' || ifnull(edited_at, '-'), ' ') FROM "
                                             "(SELECT * FROM source_messages WHERE message_id IN ('999', '1000') ORDER BY CAST(message_id AS INTEGER))");
    };

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM normalized_signals WHERE routing_status != 'REVIEW_ONLY'", 2), 2);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(signals(), "1000:MANAGE:QUEUED:the entry was cancelled before it reached the terminal 1001:ENTRY:QUEUED:-");
    EXPECT_EQ(testing::query_int(*lease(), "SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(testing::query_text(*lease(), "SELECT raw_text FROM source_messages WHERE message_id = '1000'"), "close EURUSD");
    auto edited_once = edited_at();
    EXPECT_TRUE(edited_once && edited_once->starts_with("999:- 1000:") && !edited_once->ends_with(":-")) << edited_once.value_or("");

    // Held while TDLib is updating, the live message tells when the second catch-up is over.
    deliver({connection("Ready"), connection("WaitingForNetwork"), connection("Connecting"), connection("Updating"),
        R"({"@type":"updateNewMessage","message":)" + message(-1001, 1002, "Good morning traders", 1) + "}", connection("Ready")});
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '1002'", 1), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(std::ranges::count(history_requests(), "-1001:0"), 2);
    EXPECT_EQ(edited_at(), edited_once);
    EXPECT_EQ(signals(), "1000:MANAGE:QUEUED:the entry was cancelled before it reached the terminal 1001:ENTRY:QUEUED:-");
    EXPECT_EQ(testing::query_int(*lease(), "SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(testing::query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
}

// What the catch-up hands over, as the consumer receives it. Two stored messages were edited while
// the agent was away; TDLib announces the edit of 1000 live as the catch-up begins, and that one is
// held behind the catch-up. The catch-up hands over each edit in its place, before the close 1001
// posted after them: the entry 1000 was made into comes before its close, which would otherwise
// find nothing to close and leave the entry to open after it. The live edit brings nothing newer,
// and is not handed over again.
TEST_F(TelegramMessageFlowTest, AnEditMadeMeanwhileThatAlsoComesLiveIsHandedOverOnce)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    follow_chat("-1001");
    store_message("-1001", 999, support::utc_now() - 90s);
    store_message("-1001", 1000, support::utc_now() - 60s);
    deliver({R"({"@post_history":[)" + edited(message(-1001, 999, "SL 1.0820", 90), 20) + "," + edited(message(-1001, 1000, entry, 60), 10)
        + "," + message(-1001, 1001, "close EURUSD", 5) + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}},)"
           R"({"on":{"@type":"getChatHistory","chat_id":-1001},"updates":[{"@type":"updateMessageContent","chat_id":-1001,"message_id":1000,)"
           R"("new_content":{"@type":"messageText","text":{"@type":"formattedText","text":")" + std::string(entry) + R"("}}}],)"
           R"("then_answer":true,"once":true})");
    auto source = client();
    ASSERT_TRUE(run(source->set_monitored_channels({"-1001"})));
    source->attach_stored_messages(pool_stored_messages(*pool));
    auto events = source->subscribe();
    ASSERT_TRUE(run(source->start()));

    std::vector<std::string> handed;
    while (handed.size() < 3) {
        auto next = events.recv_blocking(20s);
        if (next.status != support::channels::RecvStatus::Value)
            break;
        handed.push_back(next.value->message_id + ":" + std::string(to_text(next.value->kind)));
    }
    EXPECT_EQ(handed, (std::vector<std::string> {"999:EDITED", "1000:EDITED", "1001:NEW"}));
    EXPECT_NE(events.recv_blocking(500ms).status, support::channels::RecvStatus::Value);
}

// A catch-up ended short a few minutes ago and marked its gap after the chatter stored as 1000,
// which the provider then corrected into an entry; the source came back and took the chat's next
// post (1001) live before the gap was caught up. The edit the late catch-up finds comes after that
// post: where 1001 closes the instrument and was posted after the correction, it acted on nothing
// the entry would have opened, and the entry is not traded. Posted before the correction, or
// chatter, it leaves the entry to trade as it would have in order.
TEST_F(TelegramMessageFlowTest, AnEditALateCatchUpFindsDoesNotTradeAgainstWhatCameLiveAfterIt)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    struct Case {
        std::int64_t chat;
        std::string_view live;
        int live_age;
        std::string entry_outcome;
    };
    const Case cases[] = {
        {-1001, "close EURUSD", 60, "BLOCKED:" + std::string(signals::overtaken_entry_refusal)},
        {-1002, "close EURUSD", 200, "QUEUED:-"},
        {-1003, "Good morning traders", 60, "QUEUED:-"},
    };
    testing::route_to_one_terminal(*lease(), 600);
    std::string posted;
    for (const auto& c : cases) {
        auto chat = std::to_string(c.chat);
        auto base = -c.chat % 1000 * 1000;
        chat_with_marked_gap(chat, base);
        // Taken in live: a close found no trade to act on.
        SourceMessageEvent live {.account_id = "telegram:default", .channel_id = chat, .message_id = std::to_string(base + 1),
            .text = std::string(c.live), .event_id = "live-" + chat, .source_created_at = support::utc_now() - std::chrono::seconds(c.live_age),
            .received_at = support::utc_now() - std::chrono::seconds(c.live_age)};
        ASSERT_OK(signals::store_source_message(*pool, live));
        testing::exec_sql(*lease(), "UPDATE normalized_signals SET routing_status = 'BLOCKED', "
                                    "routing_reason = 'no open trade from this channel matches this message'");
        posted += (posted.empty() ? "" : ",") + edited(message(c.chat, base, entry, 300), 120) + ","
            + message(c.chat, base + 1, c.live, c.live_age);
    }
    auto source = catch_up_history(posted, "ENTRY", 3);
    for (const auto& c : cases)
        EXPECT_EQ(signal_outcome(c.chat, -c.chat % 1000 * 1000), std::string(entry) + ":ENTRY:" + c.entry_outcome) << c.chat;
    EXPECT_EQ(testing::query_int(*lease(), "SELECT COUNT(*) FROM commands"), 2);
}

// As above, but the provider corrected the chatter 1000 into a close, and the post taken in live
// is an entry whose trade has filled since. Posted after the correction, the entry was not there for
// the close to act on: its trade stays open. Posted before it, the close closes it as it would have
// in order.
TEST_F(TelegramMessageFlowTest, ACloseALateCatchUpFindsInAnEditLeavesATradeOpenedAfterTheEdit)
{
    constexpr std::string_view entry = "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900";
    struct Case {
        std::int64_t chat;
        int entry_age;
        std::string close_outcome;
    };
    const Case cases[] = {
        {-1001, 60, "BLOCKED:" + std::string(signals::overtaken_instruction_refusal)},
        {-1002, 200, "QUEUED:-"},
    };
    testing::route_to_one_terminal(*lease(), 600);
    routing::LocalSignalRouter router;
    std::string posted;
    for (const auto& c : cases) {
        auto chat = std::to_string(c.chat);
        auto base = -c.chat % 1000 * 1000;
        chat_with_marked_gap(chat, base);
        auto at = support::utc_now() - std::chrono::seconds(c.entry_age);
        SourceMessageEvent live {.account_id = "telegram:default", .channel_id = chat, .message_id = std::to_string(base + 1),
            .text = std::string(entry), .event_id = "live-" + chat, .source_created_at = at, .received_at = at};
        EXPECT_TRUE(signals::handle_source_event(*pool, router, {}, live)) << chat;
        posted += (posted.empty() ? "" : ",") + edited(message(c.chat, base, "close EURUSD", 300), 120) + ","
            + message(c.chat, base + 1, entry, c.entry_age);
    }
    // As the terminal bridge leaves them once the entries have filled.
    testing::exec_sql(*lease(), "UPDATE signal_trades SET state = 'OPEN', position_ticket = 100 + rowid");
    auto source = catch_up_history(posted, "MANAGE", 2);
    for (const auto& c : cases)
        EXPECT_EQ(signal_outcome(c.chat, -c.chat % 1000 * 1000), "close EURUSD:MANAGE:" + c.close_outcome) << c.chat;
    EXPECT_EQ(testing::query_text(*lease(), "SELECT group_concat(action) FROM (SELECT action FROM commands ORDER BY rowid)"),
        std::string("OPEN_POSITION,OPEN_POSITION,CLOSE_POSITION"));
}

// The last run was killed after storing 1000: it had taken the entry 1001 from TDLib and never
// stored it, and TDLib hands 1002 to the new start before the account is ready. Stored at once,
// 1002 would become the newest stored message, where the catch-up begins, and the entry below it
// would never be fetched. It waits for the chat's catch-up instead, which stores both in order.
TEST_F(TelegramMessageFlowTest, AMessageTdlibHandsOverBeforeTheAccountIsReadyWaitsForTheCatchUp)
{
    follow_chat("-1001");
    testing::route_to_one_terminal(*lease(), 600);
    store_message("-1001", 1000, support::utc_now() - 1min);
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateWaitTdlibParameters"}},)"
           R"({"on":{"@type":"setTdlibParameters"},"reply":{"@type":"ok"}})");
    auto source = start_source();
    deliver({R"({"@post_history":[)" + message(-1001, 1000, "hello", 60) + ","
            + message(-1001, 1001, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 20) + "]}",
        R"({"@type":"updateNewMessage","message":)" + message(-1001, 1002, "Good morning traders", 10) + "}"});
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE message_id = '1002'", 1, 1s), 0);

    deliver({testing::auth_update("Ready")});
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 3), 3);
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM normalized_signals WHERE routing_status = 'QUEUED'", 1), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(testing::query_text(*lease(), "SELECT group_concat(message_id || ':' || ifnull(caught_up, '-'), ' ') FROM "
                                            "(SELECT message_id, caught_up FROM source_messages ORDER BY rowid)"),
        "1000:- 1001:1 1002:1");
    EXPECT_EQ(testing::query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(history_requests(), (std::vector<std::string> {"-1001:0", "-1001:1002"}));
}

// The account is signed out while a chat's catch-up has fetched only its newest page, the chat's
// close held back meanwhile. Nothing past what was fetched is stored then (that would leave the
// entry below it behind for good): the next sign-in's catch-up fetches it all, in order.
TEST_F(TelegramMessageFlowTest, ASignOutDuringACatchUpLeavesNothingTheNextSignInCannotFetch)
{
    follow_chat("-1001");
    testing::route_to_one_terminal(*lease(), 600);
    store_message("-1001", 1000, support::utc_now() - 2h);
    deliver({R"({"@post_history":[)" + message(-1001, 1001, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 30) + ","
        + message(-1001, 1002, "Good morning traders", 20) + "]}"});
    const std::string signed_out = R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateWaitPhoneNumber"}})";
    script(signed_out + R"(,{"on":{"@type":"getChatHistory","chat_id":-1001,"from_message_id":0},"then_answer":true,"once":true,"after":[)"
        R"({"@type":"updateNewMessage","message":)" + message(-1001, 1003, "close EURUSD", 2) + "},"
        + testing::auth_update("LoggingOut") + "," + testing::auth_update("Closed") + "]}");
    auto source = start_source();
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    auto first = source->client_id();
    // The instance that replaces the closed one asks for a phone number again.
    script(signed_out);
    deliver({testing::auth_update("Ready")});
    EXPECT_TRUE(eventually([&] { return source->client_id() != first && history_requests().size() >= 2; }));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stored_per_chat(), "-1001:1:1000-1000");

    deliver({testing::auth_update("Ready")});
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 4), 4);
    std::this_thread::sleep_for(300ms);
    auto db = lease();
    EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM source_messages ORDER BY rowid)"),
        "1000 1001 1002 1003");
    EXPECT_EQ(testing::query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(m.message_id || ':' || s.routing_status, ' ') "
                                       "FROM (SELECT * FROM normalized_signals ORDER BY rowid) s JOIN source_messages m ON s.source_message_id = m.id"),
        "1001:QUEUED 1003:BLOCKED");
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

// A burst across several chats while the consumer waits for a database lock held elsewhere. The
// receive thread waits for the consumer too, so the answer to a chat's history request waits
// unread behind the burst: a request that times out there is asked again. The chat's own part of
// the burst, held back while it waits, fills pages of its history without pushing out what it
// missed. All is stored once and in order, the edit of a held message applied after it.
TEST_F(TelegramMessageFlowTest, ABurstWhileTheConsumerIsHeldUpLosesNothingAChatMissed)
{
    follow_chat("-1001");
    follow_chat("-1002");
    store_message("-1001", 1000, support::utc_now() - 2h);
    store_message("-1002", 2000, support::utc_now() - 2h);
    std::string posted = R"({"@post_history":[)" + message(-1002, 2001, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 30) + ","
        + message(-1002, 2002, "Good morning traders", 30) + "," + message(-1002, 2003, "close EURUSD", 20);
    for (int id = 1001; id <= 1250; ++id)
        posted += "," + message(-1001, id, "Good morning traders", 60);
    deliver({posted + "]}"});
    // Once -1001's history is first asked for, a burst across both chats and one nobody follows,
    // and an edit of a message still held.
    std::string burst;
    std::int64_t next_1001 = 1251, next_1002 = 2004, next_1003 = 5000;
    for (int i = 0; i < 3000; ++i) {
        auto [chat, id] = i % 2 == 0 ? std::pair {-1002, next_1002++}
            : i % 10 < 5             ? std::pair {-1003, next_1003++}
                                     : std::pair {-1001, next_1001++};
        burst += R"({"@type":"updateNewMessage","message":)" + message(chat, id, "Good morning traders", 1) + "},";
    }
    burst += R"({"@type":"updateMessageContent","chat_id":-1001,"message_id":1251,)"
             R"("new_content":{"@type":"messageText","text":{"@type":"formattedText","text":"Good evening traders"}}})";
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateWaitPhoneNumber"}},)"
           R"({"on":{"@type":"getChatHistory","chat_id":-1001,"from_message_id":0},"then_answer":true,"once":true,"after":[)"
        + burst + "]}");
    auto config = configuration();
    config.request_timeout_seconds = 1;
    auto source = start_source(config);
    with_database_held([&] {
        deliver({testing::auth_update("Ready")});
        EXPECT_TRUE(eventually([&] {
            return std::ranges::any_of(history_requests(), [](const auto& request) { return request.starts_with("-1002:"); });
        }));
        // Longer than a request may take.
        std::this_thread::sleep_for(3s);
    });
    constexpr std::int64_t expected = (1 + 250 + 900) + (1 + 3 + 1500);
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", expected, 60s), expected);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(source->backlog_high_water(), std::size_t(256));
    EXPECT_EQ(stored_per_chat(), "-1001:1151:1000-2150 -1002:1504:2000-3503");
    EXPECT_EQ(stored_out_of_order(), 0);
    auto db = lease();
    EXPECT_EQ(testing::query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(testing::query_text(*db, "SELECT raw_text || ':' || (edited_at IS NOT NULL) FROM source_messages WHERE message_id = '1251'"),
        "Good evening traders:1");
}

// A chat's history requests may fail for a passing reason while it is caught up: TDLib's server
// failing or limiting the rate, an answer without its messages, on the first page or a later one.
// The page is asked for again while the chat's live messages wait, so the entry posted while the
// agent was away is not skipped and its close, arriving live, is not stored without it. A rate
// limit longer than the catch-up horizon, and a chat TDLib no longer shows, end the chat's
// catch-up at once: its live messages go.
TEST_F(TelegramMessageFlowTest, AHistoryPageThatFailsForAPassingReasonIsAskedForAgain)
{
    struct Case {
        std::int64_t chat;
        std::int64_t from;
        std::string reply;
        bool persistent;
        std::string stored;
    };
    std::vector<Case> cases {
        {-1001, 0, R"({"@type":"error","code":500,"message":"Internal Server Error"})", false, "-1001:12:1000-1011"},
        {-1002, 0, R"({"@type":"error","code":429,"message":"Too Many Requests: retry after 1"})", false, "-1002:12:2000-2011"},
        {-1003, 3011, R"({"@type":"error","code":502,"message":"Bad Gateway"})", false, "-1003:12:3000-3011"},
        {-1004, 0, R"({"@type":"messages","total_count":0})", false, "-1004:12:4000-4011"},
        {-1005, 0, R"({"@type":"error","code":429,"message":"Too Many Requests: retry after 3600"})", true, "-1005:2:5000-5011"},
        {-1006, 0, R"({"@type":"error","code":400,"message":"Chat not found"})", true, "-1006:2:6000-6011"},
    };
    std::string posted, live, rules, stored;
    for (const auto& [chat, from, reply, persistent, summary] : cases) {
        auto base = -chat % 1000 * 1000;
        follow_chat(std::to_string(chat));
        store_message(std::to_string(chat), base, support::utc_now() - 2h);
        posted += (posted.empty() ? "" : ",") + message(chat, base + 1, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 90);
        for (auto id = base + 2; id <= base + 10; ++id)
            posted += "," + message(chat, id, "Good morning traders", 60);
        live += R"(,{"@type":"updateNewMessage","message":)" + message(chat, base + 11, "close EURUSD", 1) + "}";
        rules += R"(,{"on":{"@type":"getChatHistory","chat_id":)" + std::to_string(chat) + R"(,"from_message_id":)" + std::to_string(from)
            + R"(},"reply":)" + reply + R"(,"once":)" + (persistent ? "false" : "true") + "}";
        stored += (stored.empty() ? "" : " ") + summary;
    }
    deliver({R"({"@post_history":[)" + posted + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"},"after":[)" + live.substr(1) + "]}" + rules);
    testing::LogCapture logs;
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 4 * 12 + 2 * 2, 60s), 4 * 12 + 2 * 2);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), stored);
    EXPECT_EQ(stored_out_of_order(), 0);
    EXPECT_EQ(testing::query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    auto requests = history_requests();
    EXPECT_EQ(std::ranges::count(requests, "-1005:0"), 1);
    EXPECT_EQ(std::ranges::count(requests, "-1006:0"), 1);
    log::flush();
    auto gave_up = logs.containing("gave up");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_NE(gave_up[0].find(R"("chat":-1005)"), std::string::npos) << gave_up[0];
    EXPECT_NE(gave_up[0].find(R"("level":"WARN")"), std::string::npos) << gave_up[0];
}

// A chat's catch-up ends on a refusal while its live messages go on: TDLib does not find the chat
// yet (-1001), or refuses a later page (-1002) after the first went. The live close becomes the
// newest stored message, yet after a restart the catch-up begins where the refused one did: the
// entry below the close is fetched, and what is stored already is not handed over again.
TEST_F(TelegramMessageFlowTest, ACatchUpEndedByARefusalLeavesItsGapToTheNextStart)
{
    std::string posted, live, rules;
    for (auto [chat, from] : {std::pair<std::int64_t, std::int64_t> {-1001, 0}, {-1002, 2011}}) {
        auto [entry, close] = chat_with_missed_entry(chat, 90, 11);
        auto base = -chat % 1000 * 1000;
        posted += (posted.empty() ? "" : ",") + entry;
        for (auto id = base + 2; id <= base + 10; ++id)
            posted += "," + message(chat, id, "Good morning traders", 60);
        live += "," + close;
        rules += R"(,{"on":{"@type":"getChatHistory","chat_id":)" + std::to_string(chat) + R"(,"from_message_id":)" + std::to_string(from)
            + R"(},"reply":{"@type":"error","code":400,"message":"Chat not found"},"once":true})";
    }
    deliver({R"({"@post_history":[)" + posted + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"},"after":[)" + live.substr(1) + "]}" + rules);
    auto source = start_source();
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 4), 4);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:2:1000-1011 -1002:2:2000-2011");
    EXPECT_TRUE(run(source->close()));
    source.reset();
    release_clients();
    ASSERT_TRUE(consumers_ended.at(0).wait_blocking(60s));

    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto restarted = start_source();
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 2 * 12), 2 * 12);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:12:1000-1011 -1002:12:2000-2011");
    EXPECT_EQ(testing::query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(testing::query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks"), 0);
}

// A catch-up ended short a few minutes ago and marked its gap after 1000, where the entry 1001
// lies; over a thousand live messages of the busy chat were stored since. They are its newest
// history and stored already, so the next catch-up pages down through them to the gap: they do not
// use up its page limit, nor does it end there as if it had fetched the gap and let the mark go.
TEST_F(TelegramMessageFlowTest, LiveMessagesStoredAboveAGapDoNotUseUpItsCatchUpsPages)
{
    follow_chat("-1001");
    testing::route_to_one_terminal(*lease(), 600);
    store_message("-1001", 1000, support::utc_now() - 2h);
    auto live_at = support::format_sql_time(support::utc_now() - 2min);
    testing::exec_sql(*lease(), "WITH RECURSIVE n(id) AS (SELECT 1002 UNION ALL SELECT id + 1 FROM n WHERE id < 2201) "
                                "INSERT INTO source_messages (id, account_id, source_type, channel_id, message_id, raw_text, status, "
                                "source_created_at, received_at, processed_at, expires_at, caught_up) SELECT 'm-' || id, 'telegram:default', "
                                "'TELEGRAM', '-1001', CAST(id AS TEXT), 'Good morning traders', 'IGNORED', '" + live_at + "', '" + live_at
            + "', '" + live_at + "', '2300-01-01 00:00:00', 0 FROM n");
    ASSERT_OK(signals::mark_unfinished_catch_up(*lease(), "telegram:default", "-1001", std::optional<std::string>("1000"),
        support::utc_now() - 3min));
    std::string posted = R"({"@post_history":[)" + message(-1001, 1001, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 180);
    for (int id = 1002; id <= 2201; ++id)
        posted += "," + message(-1001, id, "Good morning traders", 120);
    deliver({posted + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto source = start_source();

    // The mark goes either way: with the entry as it is stored, or at once when nothing unstored was found.
    EXPECT_TRUE(eventually([&] { return testing::query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks") == 0; }));
    std::this_thread::sleep_for(300ms);
    auto db = lease();
    EXPECT_EQ(testing::query_text(*db, "SELECT group_concat(m.message_id || ':' || s.routing_status, ' ') FROM source_messages m "
                                       "JOIN normalized_signals s ON s.source_message_id = m.id"),
        "1001:QUEUED");
    EXPECT_EQ(testing::query_int(*db, "SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(testing::query_int(*db, "SELECT SUM(duplicate_count) FROM source_messages"), 0);
}

// A chat's catch-up is asked for again (the connection came back) while the one before it, which
// began at the chat's mark, still hands its gap over to a consumer that is behind. The second one
// meets only what the first handed over, none of it stored yet, and leaves the mark to the gap's
// last message, which takes it away as it is stored: gone before, a stop would leave the gap below
// the live message stored since, and the next start would never fetch it.
TEST_F(TelegramMessageFlowTest, ACatchUpMeetingAGapStillOnItsWayToBeStoredLeavesItsMark)
{
    auto connection = [](std::string_view state) {
        return R"({"@type":"updateConnectionState","state":{"@type":"connectionState)" + std::string(state) + R"("}})";
    };
    follow_chat("-1001");
    store_message("-1001", 1000, support::utc_now() - 2h);
    store_message("-1001", 1300, support::utc_now() - 30s);
    testing::exec_sql(*lease(), "INSERT INTO source_catch_up_marks (account_id, channel_id, after_message_id, marked_at) VALUES "
                                "('telegram:default', '-1001', '1000', '" + support::format_sql_time(support::utc_now() - 1h) + "')");
    std::string posted = R"({"@post_history":[)" + message(-1001, 1001, "BUY EURUSD @ 1.0850 SL 1.0820 TP 1.0900", 90);
    for (int id = 1002; id <= 1300; ++id)
        posted += "," + message(-1001, id, "Good morning traders", 60);
    deliver({posted + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    {
        auto source = client();
        ASSERT_TRUE(run(source->set_monitored_channels({"-1001"})));
        source->attach_stored_messages(pool_stored_messages(*pool));
        auto events = source->subscribe();
        ASSERT_TRUE(run(source->start()));
        deliver({connection("Ready")});
        // The first catch-up fills the consumer's channel and waits for room when the connection comes back.
        ASSERT_TRUE(eventually([&] { return source->backlog_high_water() == 256; }));
        deliver({connection("WaitingForNetwork"), connection("Connecting"), connection("Updating"), connection("Ready")});
        std::this_thread::sleep_for(300ms);
        std::vector<std::string> handed;
        auto next_handed = [&] {
            auto next = events.recv_blocking(20s);
            EXPECT_EQ(next.status, support::channels::RecvStatus::Value);
            if (next.status == support::channels::RecvStatus::Value)
                handed.push_back(next.value->message_id);
            return next.status == support::channels::RecvStatus::Value;
        };
        while (handed.size() < 299 && next_handed()) {
        }
        ASSERT_EQ(handed.back(), "1299");
        // Held until the second catch-up has ended.
        deliver({R"({"@type":"updateNewMessage","message":)" + message(-1001, 1301, "Good morning traders", 1) + "}"});
        ASSERT_TRUE(next_handed());
        EXPECT_EQ(handed.back(), "1301");
        EXPECT_EQ(std::ranges::count(history_requests(), "-1001:0"), 2);
        EXPECT_EQ(testing::query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks"), 1);
        EXPECT_TRUE(run(source->close()));
    }
    release_clients();

    // Nothing was stored: the next start fetches the gap again.
    deliver({R"({"@post_history":[)" + message(-1001, 1301, "Good morning traders", 1) + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto restarted = start_source();
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 302, 30s), 302);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:302:1000-1301");
    EXPECT_EQ(testing::query_int(*lease(), "SELECT COUNT(*) FROM source_catch_up_marks"), 0);
}

// A chat whose history keeps failing for a while waits for its next try without holding back the
// chat after it: that one's missed and live messages go at once, not behind the failing one's
// back-off. The failing chat is still caught up whole, its live message after what it missed.
TEST_F(TelegramMessageFlowTest, AChatWhosePageKeepsFailingDoesNotHoldBackTheOthers)
{
    std::string posted, live, rules;
    for (std::int64_t chat : {-1001, -1002}) {
        auto [entry, close] = chat_with_missed_entry(chat, 90);
        posted += (posted.empty() ? "" : ",") + entry;
        live += "," + close;
    }
    for (int failure = 0; failure < 2; ++failure)
        rules += R"(,{"on":{"@type":"getChatHistory","chat_id":-1001,"from_message_id":0},)"
                 R"("reply":{"@type":"error","code":500,"message":"Internal Server Error"},"once":true})";
    deliver({R"({"@post_history":[)" + posted + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"},"after":[)" + live.substr(1) + "]}" + rules);
    auto source = start_source();

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 6, 30s), 6);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:3:1000-1002 -1002:3:2000-2002");
    EXPECT_EQ(stored_out_of_order(), 0);
    // All of -1002 was stored before anything -1001's catch-up brought.
    EXPECT_EQ(all_stored_before("-1002", "-1001", "1000"), 1);
    EXPECT_EQ(testing::query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
    EXPECT_EQ(std::ranges::count(history_requests(), "-1001:0"), 3);
}

// The agent stops while a chat's catch-up waits for the consumer, its live messages held in
// memory: nothing of that is stored, so the next start fetches it all from the newest stored one.
TEST_F(TelegramMessageFlowTest, AStopDuringACatchUpLosesNothingTheNextStartCannotFetch)
{
    follow_chat("-1001");
    store_message("-1001", 1000, support::utc_now() - 2h);
    std::string posted = R"({"@post_history":[)" + message(-1001, 1001, "Good morning traders", 60);
    for (int id = 1002; id <= 1400; ++id)
        posted += "," + message(-1001, id, "Good morning traders", 60);
    deliver({posted + "]}"});
    std::string live;
    for (int id = 1401; id <= 1500; ++id)
        live += std::string(live.empty() ? "" : ",") + R"({"@type":"updateNewMessage","message":)" + message(-1001, id, "Good morning traders", 1) + "}";
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateWaitPhoneNumber"}},)"
           R"({"on":{"@type":"getChatHistory","chat_id":-1001,"from_message_id":0},"then_answer":true,"once":true,"after":[)" + live + "]}");
    auto source = start_source();
    with_database_held([&] {
        deliver({testing::auth_update("Ready")});
        EXPECT_TRUE(eventually([&] { return source->backlog_high_water() == 256; }));
        EXPECT_TRUE(run(source->close()));
    });
    source.reset();
    release_clients();
    ASSERT_TRUE(consumers_ended.at(0).wait_blocking(60s));
    // Less than the catch-up fetched was stored, and none of the held messages.
    EXPECT_LT(testing::query_int(*lease(), "SELECT COUNT(*) FROM source_messages").value_or(0), 1 + 400);

    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto restarted = start_source();
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 1 + 500, 60s), 1 + 500);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:501:1000-1500");
    EXPECT_EQ(stored_out_of_order(), 0);
    EXPECT_EQ(testing::query_int(*lease(), "SELECT SUM(duplicate_count) FROM source_messages"), 0);
}

// The agent stops while a chat's catch-up waits for TDLib and the consumer is behind another
// chat's messages: the runtime stops first, then the sources are let go. The catch-up, abandoned
// with the runtime, does not keep the source going: every message handed to the consumer before
// the stop is stored, in order, and the consumer ends at once instead of outliving the stop.
TEST_F(TelegramMessageFlowTest, AStopWithACatchUpUnderWayStoresWhatTheConsumerWasHandedAndEndsIt)
{
    constexpr int burst = 20;
    follow_chat("-1000");
    auto missed = chat_with_missed_entry(-1001, 30);
    deliver({R"({"@post_history":[)" + missed.entry + "]}"});
    // -1000 is caught up first; -1001's history never comes.
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}},)"
           R"({"on":{"@type":"getChatHistory","chat_id":-1001}})");
    auto live = [&](int id) { return R"({"@type":"updateNewMessage","message":)" + message(-1000, id, "Good morning traders", 1) + "}"; };
    auto source = start_source();
    // -1000's first live message comes once its catch-up is over: TDLib keeps it in the history,
    // so one that came while the catch-up still read where to begin would be fetched there too.
    // -1001's page is asked again each time it goes unanswered too long.
    ASSERT_TRUE(eventually([&] {
        auto asked = history_requests();
        return asked.size() >= 2 && asked[0] == "-1000:0" && asked[1] == "-1001:0";
    })) << ::testing::PrintToString(history_requests());
    deliver({live(1)});
    ASSERT_EQ(wait_count("SELECT COUNT(*) FROM source_messages WHERE channel_id = '-1000'", 1), 1);

    // Another writer holds the database: the consumer waits on the first message, the rest queued.
    std::optional<database::Lease> holder(lease());
    testing::exec_sql(**holder, "BEGIN IMMEDIATE");
    std::vector<std::string> updates;
    for (int id = 2; id <= burst + 1; ++id)
        updates.push_back(live(id));
    deliver(updates);
    ASSERT_TRUE(eventually([&] { return source->backlog_high_water() >= std::size_t(burst - 1); }));

    auto ended = consumers_ended.at(0);
    std::optional<SourceRegistry> registry(std::in_place, std::vector<std::shared_ptr<MessageSource>> {std::move(source)}, consumers_ended);
    release_clients();
    runtime.stop();
    std::thread writer_done([&] {
        std::this_thread::sleep_for(200ms);
        testing::exec_sql(**holder, "COMMIT");
        holder.reset();
    });
    testing::LogCapture logs;
    registry.reset();
    writer_done.join();
    EXPECT_TRUE(ended.triggered());
    log::flush();
    EXPECT_EQ(logs.containing("still running"), std::vector<std::string> {});
    EXPECT_EQ(stored_per_chat(), "-1000:" + std::to_string(burst + 1) + ":1-" + std::to_string(burst + 1) + " -1001:1:1000-1000");
    EXPECT_EQ(stored_out_of_order(), 0);
}

// TDLib never reports the instance closed, so the close goes on without it after its wait, while
// a chat's catch-up waits to ask a failed page again and the chat's live close is held behind it.
// The stop hands over nothing the chat held: the next start's catch-up fetches the entry the chat
// missed and stores the close after it.
TEST_F(TelegramMessageFlowTest, AStopTdlibNeverConfirmsHandsOverNothingAChatHeld)
{
    auto [entry, close] = chat_with_missed_entry(-1001, 30);
    deliver({R"({"@post_history":[)" + entry + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"},"after":[)" + close + "]},"
           R"({"on":{"@type":"getChatHistory","chat_id":-1001},"reply":{"@type":"error","code":429,"message":"Too Many Requests: retry after 120"}},)"
           R"({"on":{"@type":"close"}})");
    // A wait of 1 s, not the agent's 10, is enough for the close to go on without TDLib.
    auto config = configuration();
    config.close_wait = 1s;
    auto source = start_source(config);
    ASSERT_TRUE(eventually([&] { return history_requests().size() == 1; }));
    // The refusal is read, and the chat waits to ask again.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(run(source->close()));
    source.reset();
    release_clients();
    ASSERT_TRUE(consumers_ended.at(0).wait_blocking(60s));
    EXPECT_EQ(stored_per_chat(), "-1001:1:1000-1000");

    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto restarted = start_source();
    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 3), 3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:3:1000-1002");
    EXPECT_EQ(stored_out_of_order(), 0);
}

// The newest stored message of a chat cannot be read when its catch-up begins: the database stays
// locked past its busy timeout (-1001), or the read ends by an exception (-1002). The read is tried
// again, so the entry each chat posted while the agent was away is still fetched, and the close
// that came live is stored after it.
TEST_F(TelegramMessageFlowTest, ACatchUpWhoseStoredMessageCannotBeReadYetIsTriedAgain)
{
    std::string posted, live;
    for (std::int64_t chat : {-1001, -1002}) {
        auto [entry, close] = chat_with_missed_entry(chat, 30);
        posted += (posted.empty() ? "" : ",") + entry;
        live += close + "\n";
    }
    deliver({R"({"@post_history":[)" + posted + "]}"});
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateWaitPhoneNumber"}})");
    auto source = start_source();
    using Failure = testing::StoredMessagesFailingAtFirst::Failure;
    auto locked = std::make_shared<testing::StoredMessagesFailingAtFirst>(pool_stored_messages(*pool), "-1001", 1, Failure::Locked);
    source->attach_stored_messages(std::make_shared<testing::StoredMessagesFailingAtFirst>(locked, "-1002", 1, Failure::Throws));
    deliver({testing::auth_update("Ready"), live});

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 6), 6);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:3:1000-1002 -1002:3:2000-2002");
    EXPECT_EQ(stored_out_of_order(), 0);
}

// TDLib never answers a page of one chat's history. The page is asked for again only while what it
// could bring might still trade: then the chat says so once, and what came and its live close go,
// in order. Meanwhile the other chat's catch-up does not wait behind the silent one.
TEST_F(TelegramMessageFlowTest, APageTdlibNeverAnswersIsGivenUpOnceWhatItHoldsIsTooOldToTrade)
{
    // -1001's first page is ten seconds from the horizon: time for a few requests to go unanswered
    // (a second each), not for many more.
    constexpr int near_horizon = 590;
    std::string posted, live;
    for (std::int64_t chat : {-1001, -1002}) {
        auto [entry, close] = chat_with_missed_entry(chat, chat == -1001 ? near_horizon : 30, 4);
        posted += (posted.empty() ? "" : ",") + entry;
        live += "," + close;
    }
    for (std::int64_t id = 1002; id <= 1003; ++id)
        posted += "," + message(-1001, id, "Good morning traders", near_horizon);
    deliver({R"({"@post_history":[)" + posted + "]}"});
    // The page from 1001 gets no answer.
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"},"after":[)" + live.substr(1) + "]},"
           R"({"on":{"@type":"getChatHistory","chat_id":-1001,"from_message_id":1001}})");
    auto config = configuration();
    config.request_timeout_seconds = 1;
    testing::LogCapture logs;
    auto source = start_source(config);

    EXPECT_EQ(wait_count("SELECT COUNT(*) FROM source_messages", 5 + 3, 60s), 5 + 3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored_per_chat(), "-1001:5:1000-1004 -1002:3:2000-2004");
    EXPECT_EQ(stored_out_of_order(), 0);
    EXPECT_EQ(all_stored_before("-1002", "-1001", "1000"), 1);
    EXPECT_GE(std::ranges::count(history_requests(), "-1001:1001"), 2);
    log::flush();
    auto gave_up = logs.containing("gave up");
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_NE(gave_up[0].find(R"("chat":-1001)"), std::string::npos) << gave_up[0];
}

}
}
