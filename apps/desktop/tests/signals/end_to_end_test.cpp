#include "routing/router.hpp"
#include "routing/routing_fixture.hpp"
#include "signals/consumer.hpp"
#include "support/failing_disk.hpp"
#include "support/log_capture.hpp"

#include <thread>

namespace tessarine::routing {
namespace {

namespace channels = support::channels;
using namespace std::chrono_literals;
using support::TimePoint;

using testing::RoutingTest;
using testing::TerminalSetup;
using testing::terminal_a;
using testing::terminal_b;

class IntakeEndToEndTest : public RoutingTest {
protected:
    // The consumer with the real routing on a thread of its own, fed through a real source-event
    // channel.
    struct Running {
        channels::BroadcastSender<sources::SourceMessageEvent> events;
        channels::BroadcastReceiver<notifications::AgentNotification> notifications;
        std::thread consumer;

        // Drops the last sender, so the consumer ends after what is buffered.
        void finish()
        {
            { auto gone = std::move(events); }
            consumer.join();
        }
    };

    Running start()
    {
        auto [events, receiver] = channels::broadcast<sources::SourceMessageEvent>(signals::source_event_capacity);
        auto [notification_sender, notifications] = channels::broadcast<notifications::AgentNotification>(64);
        std::thread consumer(signals::run_local_signal_consumer,
            signals::ConsumerInputs {
                .pool = pool(),
                .events = std::move(receiver),
                .notifications = notification_sender,
                .router = std::make_shared<LocalSignalRouter>(m_clock),
                .clock = &m_clock,
            });
        return Running {std::move(events), std::move(notifications), std::move(consumer)};
    }
};

// One chat message through the source-event channel, the consumer and the real routing.
TEST_F(IntakeEndToEndTest, AnEntryFromTheChannelBecomesAQueuedCommandAndANotification)
{
    add_terminal_destination("dest-a", TerminalSetup {.id = std::string(terminal_a)});
    add_mapping("EURUSD", "EURUSD.r");

    auto running = start();
    running.events.send(signals::testing::message("1", signals::testing::entry_text, m_clock.now()));
    running.finish();

    std::string signal_id = signal_of("1");
    EXPECT_EQ(query("SELECT routing_status FROM normalized_signals WHERE signal_id = ?", signal_id), "QUEUED");
    EXPECT_EQ(query("SELECT action || ' ' || status || ' ' || terminal_id FROM commands"),
        "OPEN_POSITION QUEUED_FOR_EA " + std::string(terminal_a));
    EXPECT_EQ(query("SELECT state || ' ' || broker_symbol FROM signal_trades WHERE signal_id = ?", signal_id),
        "REQUESTED EURUSD.r");
    // Ingestion's SIGNAL event, then routing's.
    EXPECT_EQ(count("outbound_events WHERE event_type = 'SIGNAL'"), 2);
    auto sent = running.notifications.try_recv();
    ASSERT_EQ(sent.status, channels::RecvStatus::Value);
    EXPECT_EQ(sent.value->title, "BUY EURUSD queued");
    // Nothing more: the consumer has ended, and with it the channel.
    EXPECT_EQ(running.notifications.try_recv().status, channels::RecvStatus::Closed);
}

// A live message is never fetched again once the source has handed it over: one that meets a disk
// taking no writes waits, and is stored and routed once, when the disk takes writes again.
TEST_F(IntakeEndToEndTest, AMessageMeetingADiskThatTakesNoWritesWaitsAndIsQueuedOnce)
{
    using ::tessarine::testing::FailingDisk;
    add_terminal_destination("dest-a", TerminalSetup {.id = std::string(terminal_a)});
    add_terminal_destination("dest-b", TerminalSetup {.id = std::string(terminal_b)});
    add_mapping("EURUSD", "EURUSD.r");
    struct Case {
        int code;
        std::string words;
    };
    for (const auto& [code, words] :
        {Case {FailingDisk::full, "database or disk is full"}, Case {FailingDisk::write_error, "disk I/O error"}}) {
        SCOPED_TRACE(words);
        ::tessarine::testing::LogCapture logs;
        auto lines_with = [&](std::string_view text) {
            std::vector<std::string> found;
            for (const auto& line : logs.lines())
                if (line.find(text) != std::string::npos)
                    found.push_back(line);
            return found;
        };
        auto commands_before = count("commands");
        std::optional<FailingDisk> disk(std::in_place, dir(), code);
        auto running = start();
        running.events.send(signals::testing::message(words + " entry", signals::testing::entry_text, m_clock.now()));
        running.events.send(signals::testing::message(words + " chat", signals::testing::ignored_text, m_clock.now()));
        auto met = [&] {
            return !lines_with("local signal ingestion failed").empty() || !lines_with("cannot be written").empty();
        };
        for (auto deadline = std::chrono::steady_clock::now() + 20s; !met() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_GT(disk->refused_writes(), 0);
        disk.reset();
        // The window hears the disk is back once it has taken writes for a while.
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             count("source_messages WHERE message_id = '" + words + " chat'") == 0 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        m_clock.advance(signals::outage_settle_time);
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             lines_with("the database takes writes again").empty() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        running.finish();

        EXPECT_THAT(lines_with("local signal ingestion failed"), ::testing::IsEmpty());
        auto waited = lines_with("the database cannot be written to disk");
        ASSERT_EQ(waited.size(), 1u);
        EXPECT_THAT(waited[0], ::testing::HasSubstr(R"("level":"ERROR")"));
        EXPECT_THAT(waited[0], ::testing::HasSubstr(words));
        EXPECT_EQ(lines_with("the database takes writes again").size(), 1u);
        // Both stored, and the entry queued once at each terminal: nothing of a failed attempt stayed
        // behind, and no terminal was left out.
        std::string signal_id = signal_of(words + " entry");
        EXPECT_EQ(query("SELECT routing_status FROM normalized_signals WHERE signal_id = ?", signal_id), "QUEUED");
        EXPECT_EQ(count("commands") - commands_before, 2);
        EXPECT_EQ(query("SELECT group_concat(destination_id || ':' || status, ' ') FROM "
                        "(SELECT * FROM signal_destination_routing WHERE signal_id = ? ORDER BY destination_id)",
                      signal_id),
            "dest-a:QUEUED dest-b:QUEUED");
        EXPECT_EQ(query("SELECT count(*) FROM signal_trades WHERE signal_id = ?", signal_id), "2");
        EXPECT_EQ(query("SELECT status FROM source_messages WHERE message_id = ?", words + " chat"), "IGNORED");
        // The window names the disk, then says when it is over, after the signal that waited.
        std::vector<std::string> told;
        for (auto got = running.notifications.try_recv(); got.status == channels::RecvStatus::Value;
             got = running.notifications.try_recv())
            told.push_back(std::string(notifications::to_text(got.value->level)) + " " + got.value->title + ": " + got.value->message);
        ASSERT_EQ(told.size(), 3u);
        EXPECT_THAT(told[0], ::testing::StartsWith("ERROR Messages cannot be saved: "));
        EXPECT_THAT(told[0], ::testing::HasSubstr("(" + words + ")"));
        EXPECT_THAT(told[0], ::testing::HasSubstr("free space on the disk"));
        EXPECT_THAT(told[1], ::testing::StartsWith("INFO BUY EURUSD queued"));
        EXPECT_THAT(told[2], ::testing::StartsWith("INFO Messages are saved again"));
    }
}

// Freshness counts from the earlier of the chat service's creation time and the arrival, for new
// messages, for edits of messages never stored and for management alike.
TEST_F(IntakeEndToEndTest, FreshnessCountsFromTheEarlierOfPostingAndArrival)
{
    add_terminal_destination("dest-a", TerminalSetup {.id = std::string(terminal_a)});
    add_mapping("EURUSD", "EURUSD.r");
    allow_management();
    const TimePoint now = m_clock.now();
    const std::string stale = "BLOCKED|signal exceeded the configured freshness window";
    const std::string queued = "QUEUED|-";
    struct Case {
        std::string_view name;
        sources::SourceMessageKind kind;
        std::string_view text;
        TimePoint received;
        TimePoint created;
        std::string expected;
    };
    using Kind = sources::SourceMessageKind;
    const Case cases[] = {
        {"posted before the window opened", Kind::New, signals::testing::entry_text, now, now - 31s, stale},
        {"posted exactly at the window's edge", Kind::New, signals::testing::entry_text, now, now - 30s, queued},
        {"posted within the window", Kind::New, signals::testing::entry_text, now, now - 5s, queued},
        {"no creation time: the arrival stands in", Kind::New, signals::testing::entry_text, now, now, queued},
        {"no creation time and a late arrival", Kind::New, signals::testing::entry_text, now - 31s, now - 31s, stale},
        {"created in the future", Kind::New, signals::testing::entry_text, now, now + 1h, queued},
        {"created in the future, arrived too early", Kind::New, signals::testing::entry_text, now - 31s, now + 1h, stale},
        {"an old post edited, never stored", Kind::Edited, signals::testing::entry_text, now, now - 10min, stale},
        {"a recent post edited, never stored", Kind::Edited, signals::testing::entry_text, now, now - 5s, queued},
        // Telegram's edits carry no posting time: the source gives the arrival for both, and the post may be any age.
        {"an edit without a posting time, never stored", Kind::Edited, signals::testing::entry_text, now, now, stale},
        {"management edited without a posting time, never stored", Kind::Edited, signals::testing::manage_text, now, now, stale},
        {"management posted before the window", Kind::New, signals::testing::manage_text, now, now - 31s, stale},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto event = signals::testing::message("fresh-" + std::to_string(++n), c.text, c.received, c.kind);
        event.source_created_at = c.created;
        event.event_id = support::new_uuid_text();
        signals::handle_source_event(pool(), m_router, m_notifications.sender(), event, m_clock);
        EXPECT_EQ(status_of(signal_of(event.message_id)), c.expected);
        EXPECT_EQ(query("SELECT received_at || ' ' || source_created_at FROM source_messages WHERE message_id = ?", event.message_id),
            support::format_sql_time(c.received) + " " + support::format_sql_time(c.created));
    }
}

// This computer's clock running ahead of the chat service's makes every post look older on
// arrival by the same amount. The account's earlier messages show how far ahead it may be, and
// that much is allowed, up to five minutes. A backlog is still judged by its posting time, also
// after an absence, when it comes in all at once and outnumbers the earlier messages, and after two
// absences in a row, when the first one's backlog is all the account received lately, even with
// nothing stored from before to show the lead.
TEST_F(IntakeEndToEndTest, AClockAheadOfTheChatServiceStillTakesLivePosts)
{
    add_terminal_destination("dest-a", TerminalSetup {.id = std::string(terminal_a)});
    add_mapping("EURUSD", "EURUSD.r");
    const std::string stale = "BLOCKED|signal exceeded the configured freshness window";
    const std::string queued = "QUEUED|-";
    struct Case {
        std::string_view name;
        std::string account;
        std::chrono::milliseconds ahead;  // the gap between posting and arrival of the account's earlier chatter
        std::chrono::milliseconds delay;  // the entry's own gap
        int backlog;                      // posts of the minutes before the entry, caught up together
        std::chrono::minutes away;        // how long before the entry's arrival the backlog came: 0, with it
        int chatter;                      // live posts the evening before: none after a week away, whose messages are gone
        std::string expected;
    };
    const Case cases[] = {
        {"live post, clock 45 s ahead", "telegram:ahead", 45s, 45'400ms, 0, 0min, 3, queued},
        {"backlog, clock 45 s ahead", "telegram:ahead", 45s, 45s + 2min, 0, 0min, 3, stale},
        {"live post, clock 4 min ahead", "discord:four", 4min, 4min + 1s, 0, 0min, 3, queued},
        {"clock 20 min ahead: five minutes are allowed", "discord:twenty", 20min, 20min + 1s, 0, 0min, 3, stale},
        {"clock right: a late post stays late", "telegram:right", 300ms, 40s, 0, 0min, 3, stale},
        {"after an absence, clock right: an old post of the backlog", "telegram:away", 300ms, 2min, 30, 0min, 3, stale},
        {"after an absence, clock 45 s ahead: an old post of the backlog", "discord:away", 45s, 45s + 2min, 30, 0min, 3, stale},
        {"after an absence, clock 45 s ahead: a recent post of the backlog", "discord:back", 45s, 45s + 20s, 30, 0min, 3, queued},
        {"second absence, clock right: an entry three minutes old", "telegram:twice", 300ms, 3min, 30, 6min, 3, stale},
        {"second absence, clock 45 s ahead: an entry three minutes old", "discord:twice", 45s, 45s + 3min, 30, 6min, 3, stale},
        {"second absence, clock 45 s ahead: an entry posted moments before", "discord:again", 45s, 45s + 5s, 30, 6min, 3, queued},
        {"nothing stored from before, two catch-ups: an entry three minutes old", "telegram:quiet", 300ms, 3min, 1, 6min, 0, stale},
        {"nothing stored from before, two catch-ups, clock 45 s ahead", "discord:quiet", 45s, 45s + 3min, 1, 6min, 0, stale},
    };
    int n = 0;
    auto deliver = [&](std::string_view text, const std::string& account, TimePoint received, TimePoint created, bool caught_up) {
        auto event = signals::testing::message(std::to_string(++n), text, received);
        event.account_id = account;
        event.source_created_at = created;
        event.caught_up = caught_up;
        event.event_id = support::new_uuid_text();
        signals::handle_source_event(pool(), m_router, m_notifications.sender(), event, m_clock);
        return event.message_id;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        m_clock.advance(2s);
        const TimePoint now = m_clock.now();
        // Live chatter the evening before shows the lead.
        for (auto earlier = now - 10h; earlier < now - 10h + c.chatter * 2s; earlier += 2s)
            deliver("good evening", c.account, earlier, earlier - c.ahead, false);
        // Caught up oldest first, ten seconds of posting apart; with the entry, or on a short return
        // before another absence, whose catch-up then brings the entry.
        const TimePoint returned = now - c.away;
        for (int i = c.backlog; i > 0; --i)
            deliver("good morning", c.account, returned, returned - c.delay - i * 10s, true);
        auto entry = deliver(signals::testing::entry_text, c.account, now, now - c.delay, c.backlog > 0);
        EXPECT_EQ(status_of(signal_of(entry)), c.expected);
    }
}

}
}
