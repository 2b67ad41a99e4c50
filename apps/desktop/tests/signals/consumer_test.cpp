#include "signals/consumer.hpp"
#include "signals/store.hpp"
#include "signals/intake_fixture.hpp"
#include "support/failing_disk.hpp"
#include "support/log_capture.hpp"

#include <functional>
#include <latch>
#include <thread>

namespace tessarine::signals {
namespace {

using namespace testing;
using notifications::AgentNotification;
using sources::SourceMessageEvent;
using sources::SourceMessageKind;
namespace channels = support::channels;

using ::tessarine::testing::FailingDisk;
using ::tessarine::testing::LogCapture;

std::vector<std::string> lines_with(LogCapture& logs, std::string_view text)
{
    std::vector<std::string> found;
    for (const auto& line : logs.lines())
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

class ConsumerTest : public IntakeTest {
protected:
    // A consumer on its own thread, fed through a real source-event channel.
    struct Running {
        channels::BroadcastSender<SourceMessageEvent> events;
        channels::BroadcastReceiver<AgentNotification> notifications;
        std::thread thread;
    };

    Running start(bool with_notifications = true, std::optional<database::Pool> own_pool = std::nullopt)
    {
        auto [events, receiver] = channels::broadcast<SourceMessageEvent>(source_event_capacity);
        auto [notification_sender, notification_receiver] = channels::broadcast<AgentNotification>(64);
        ConsumerInputs inputs {
            .pool = own_pool ? *own_pool : pool(),
            .events = std::move(receiver),
            .notifications = with_notifications ? std::optional(notification_sender) : std::nullopt,
            .router = m_router,
            .clock = &m_clock,
        };
        std::thread thread(run_local_signal_consumer, std::move(inputs));
        return Running {std::move(events), std::move(notification_receiver), std::move(thread)};
    }

    // Drops the last sender, so the consumer ends after what is buffered.
    static void finish(Running& running)
    {
        { auto gone = std::move(running.events); }
        running.thread.join();
    }

    static std::vector<AgentNotification> drain(Running& running)
    {
        std::vector<AgentNotification> out;
        for (;;) {
            auto got = running.notifications.try_recv();
            if (got.status != channels::RecvStatus::Value)
                return out;
            out.push_back(std::move(*got.value));
        }
    }

    void handle(const SourceMessageEvent& event)
    {
        handle_source_event(pool(), *m_router, m_notifications.sender(), event, m_clock);
    }

    std::shared_ptr<RecordingRouter> m_router = std::make_shared<RecordingRouter>();
    NotificationCollector m_notifications;
};

TEST_F(ConsumerTest, EveryOutcomeFromTheChannelToTheNotification)
{
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    struct Case {
        std::string_view text;
        std::string status;
        std::string routing_status; // "" when no signal
        std::string routed_as;      // "" when routing is not called
        std::optional<routing::RoutingRefusal> refusal;
        std::string notification;   // "" when none
    };
    const Case cases[] = {
        {entry_text, "PARSED", "QUEUED", "ENTRY", std::nullopt, "INFO BUY EURUSD queued"},
        {entry_without_stop_text, "PARSED", "BLOCKED", "ENTRY", routing::RoutingRefusal {"signal has no stop loss"},
            "WARNING BUY EURUSD was not placed"},
        {manage_text, "PARSED", "QUEUED", "MANAGE", std::nullopt, "INFO Move stop to break-even trade queued"},
        {ignored_text, "IGNORED", "", "", std::nullopt, ""},
        {rejected_text, "REJECTED", "", "", std::nullopt, ""},
        // A close the agent cannot carry out is refused and reaches no terminal.
        {"Close all longs on gold", "REJECTED", "", "", std::nullopt, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        std::string id = std::to_string(++n);
        m_router->answer = c.refusal ? routing::RoutingAnswer(std::unexpected(*c.refusal)) : routing::RoutingAnswer(true);
        auto calls_before = m_router->calls().size();
        auto events_before = count("outbound_events");

        auto running = start();
        running.events.send(message(id, c.text, m_clock.now()));
        finish(running);

        EXPECT_EQ(query("SELECT status FROM source_messages WHERE message_id = ?", id), c.status);
        std::string signal = signal_of(id);
        EXPECT_EQ(signal.empty() ? "" : query("SELECT routing_status FROM normalized_signals WHERE signal_id = ?", signal),
            c.routing_status);
        auto calls = m_router->calls();
        ASSERT_EQ(calls.size(), calls_before + (c.routed_as.empty() ? 0 : 1));
        if (!c.routed_as.empty()) {
            EXPECT_EQ(calls.back().kind, c.routed_as);
            EXPECT_EQ(calls.back().signal_id, signal);
        }
        // Ingestion's event, and one more for a refusal.
        EXPECT_EQ(count("outbound_events"), events_before + (c.refusal ? 2 : 1));
        auto sent = drain(running);
        if (c.notification.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(std::string(notifications::to_text(sent[0].level)) + " " + sent[0].title, c.notification);
        }
    }
}

TEST_F(ConsumerTest, RepeatIsCountedAndRoutesNothingMore)
{
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    auto event = message("1", entry_text, m_clock.now());
    handle(event);
    handle(event);
    EXPECT_EQ(query("SELECT duplicate_count FROM source_messages"), "1");
    EXPECT_EQ(m_router->calls().size(), 1u);
    EXPECT_EQ(m_notifications.sent().size(), 1u);
    EXPECT_EQ(count("outbound_events"), 1);
}

TEST_F(ConsumerTest, EditsFollowTheSignalsState)
{
    // Routing is off at first, so the first signals stay REVIEW_ONLY.
    auto edit = [&](std::string id, std::string_view text) {
        auto event = message(std::move(id), text, m_clock.now(), SourceMessageKind::Edited);
        handle(event);
    };

    // A REVIEW_ONLY signal is replaced by the new text's signal.
    handle(message("review", entry_text, m_clock.now()));
    std::string old_signal = signal_of("review");
    edit("review", "SELL GBPJPY SL 186.10 TP 184.50");
    std::string new_signal = signal_of("review");
    EXPECT_NE(new_signal, old_signal);
    EXPECT_EQ(count("normalized_signals WHERE signal_id = '" + old_signal + "'"), 0);
    EXPECT_EQ(query("SELECT symbol || side FROM normalized_signals WHERE signal_id = ?", new_signal), "GBPJPYSELL");
    EXPECT_EQ(query("SELECT raw_text FROM source_messages WHERE message_id = 'review'"), "SELL GBPJPY SL 186.10 TP 184.50");
    EXPECT_EQ(query("SELECT edited_at FROM source_messages WHERE message_id = 'review'"), "2026-03-01T09:30:00+00:00");

    // An ignored message that now holds a signal is parsed again.
    handle(message("ignored", ignored_text, m_clock.now()));
    edit("ignored", entry_text);
    EXPECT_EQ(query("SELECT status FROM source_messages WHERE message_id = 'ignored'"), "PARSED");
    EXPECT_NE(signal_of("ignored"), "");

    // A queued or blocked signal is kept; only the text changes and one SIGNAL event goes out.
    handle(message("queued", entry_text, m_clock.now()));
    handle(message("blocked", entry_without_stop_text, m_clock.now()));
    exec("UPDATE normalized_signals SET routing_status = 'QUEUED' WHERE signal_id = ?", signal_of("queued"));
    exec("UPDATE normalized_signals SET routing_status = 'BLOCKED', routing_reason = 'signal has no stop loss' "
         "WHERE signal_id = ?", signal_of("blocked"));
    std::string queued = signal_of("queued");
    std::string blocked = signal_of("blocked");
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    auto events_before = count("outbound_events");
    edit("queued", "close all");
    edit("blocked", "Buy EURUSD SL 1.0820 TP 1.0900");
    EXPECT_EQ(signal_of("queued"), queued);
    EXPECT_EQ(signal_of("blocked"), blocked);
    EXPECT_EQ(query("SELECT routing_status || intent FROM normalized_signals WHERE signal_id = ?", queued), "QUEUEDENTRY");
    EXPECT_EQ(query("SELECT routing_status || ifnull(stop_loss, 'none') FROM normalized_signals WHERE signal_id = ?", blocked),
        "BLOCKEDnone");
    EXPECT_EQ(query("SELECT raw_text FROM source_messages WHERE message_id = 'blocked'"), "Buy EURUSD SL 1.0820 TP 1.0900");
    EXPECT_EQ(count("outbound_events"), events_before + 2);
    EXPECT_TRUE(m_router->calls().empty());

    // With routing on, a replaced signal is routed.
    edit("review", entry_text);
    ASSERT_EQ(m_router->calls().size(), 1u);
    EXPECT_EQ(m_router->calls()[0].signal_id, signal_of("review"));
}

TEST_F(ConsumerTest, EditOfAMessageNeverStoredKeepsItsArrivalAndItsPostingTime)
{
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    // An old post edited now is stored as new; routing gets both times and judges its age.
    auto old_post = message("old", entry_text, m_clock.now(), SourceMessageKind::Edited);
    old_post.source_created_at = at("2026-02-20T08:00:00+00:00");
    handle(old_post);
    EXPECT_EQ(query("SELECT status || ' ' || received_at || ' ' || source_created_at FROM source_messages WHERE message_id = 'old'"),
        "PARSED 2026-03-01T09:30:00+00:00 2026-02-20T08:00:00+00:00");
    ASSERT_EQ(m_router->calls().size(), 1u);
    EXPECT_EQ(m_router->calls()[0].signal.received_at, m_clock.now());
    EXPECT_EQ(m_router->calls()[0].signal.source_created_at, at("2026-02-20T08:00:00+00:00"));
}

TEST_F(ConsumerTest, EditedTextIsCutOnACharacterBoundary)
{
    handle(message("1", ignored_text, m_clock.now()));
    handle(message("1", std::string(8190, 'a') + "\xE2\x82\xAC", m_clock.now(), SourceMessageKind::Edited));
    EXPECT_EQ(query("SELECT length(CAST(raw_text AS BLOB)) FROM source_messages"), "8190");
}

TEST_F(ConsumerTest, AnEditRacingAClaimNeverDeletesTheClaimedSignal)
{
    handle(message("1", entry_text, m_clock.now()));
    std::string signal_id = signal_of("1");

    // Routing claims the signal and writes its trade in a transaction that the edit has to wait for.
    ASSERT_OK_AND_ASSIGN(auto claimer, database::open_connection(path()));
    ASSERT_OK_AND_ASSIGN(auto claim, support::sqlite::Transaction::begin(claimer));
    ASSERT_OK(support::sqlite::execute(claimer,
        "UPDATE normalized_signals SET routing_status = 'ROUTING' WHERE signal_id = ? AND routing_status = 'REVIEW_ONLY'",
        signal_id));
    ASSERT_OK(support::sqlite::execute(claimer,
        "INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, "
        "source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at) "
        "SELECT signal_id, 'dest-1', 'telegram:default', '-100200', source_message_id, '1', 'cmd-1', 'EURUSD', 'EURUSD', "
        "'BUY', 0.1, 'REQUESTED', 'x', 'x' FROM normalized_signals WHERE signal_id = ?",
        signal_id));

    std::latch started(1);
    std::thread editor([&] {
        started.count_down();
        handle(message("1", "SELL GBPJPY SL 186.10 TP 184.50", m_clock.now(), SourceMessageKind::Edited));
    });
    started.wait();
    std::this_thread::sleep_for(200ms);
    ASSERT_OK(claim.commit());
    editor.join();

    EXPECT_EQ(signal_of("1"), signal_id);
    EXPECT_EQ(query("SELECT routing_status FROM normalized_signals"), "ROUTING");
    EXPECT_EQ(count("signal_trades"), 1);
    EXPECT_EQ(query("SELECT raw_text FROM source_messages"), "SELL GBPJPY SL 186.10 TP 184.50");
}

TEST_F(ConsumerTest, ABurstOfAThousandEventsIsConsumedWithoutLoss)
{
    LogCapture logs;
    auto running = start();
    constexpr int burst = 1000;
    for (int i = 0; i < burst; ++i) {
        // The sender never runs more than half a buffer ahead: the consumer keeps up.
        while (i - count("source_messages") > static_cast<std::int64_t>(source_event_capacity / 2))
            std::this_thread::sleep_for(1ms);
        running.events.send(message(std::to_string(i), i % 2 ? entry_text : ignored_text, m_clock.now()));
    }
    finish(running);
    EXPECT_EQ(count("source_messages"), burst);
    EXPECT_EQ(count("normalized_signals"), burst / 2);
    EXPECT_EQ(count("outbound_events"), burst);
    EXPECT_TRUE(lines_with(logs, "lagged").empty());
}

TEST_F(ConsumerTest, AStalledConsumerReportsTheExactNumberOfLostEvents)
{
    LogCapture logs;
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    std::latch entered(1);
    std::latch release(1);
    std::atomic<bool> first {true};
    m_router->on_call = [&] {
        if (first.exchange(false)) {
            entered.count_down();
            release.wait();
        }
    };
    auto running = start();
    running.events.send(message("stall", entry_text, m_clock.now()));
    entered.wait();
    for (int i = 0; i < 300; ++i)
        running.events.send(message(std::to_string(i), ignored_text, m_clock.now()));
    release.count_down();
    finish(running);

    auto lagged = lines_with(logs, "local signal consumer lagged; Telegram resynchronization is required");
    ASSERT_EQ(lagged.size(), 1u);
    EXPECT_THAT(lagged[0], ::testing::HasSubstr(R"("count":44)"));
    EXPECT_THAT(lagged[0], ::testing::HasSubstr(R"("level":"ERROR")"));
    EXPECT_THAT(lagged[0], ::testing::HasSubstr(R"("target":"tessarine_desktop_lib::signals")"));
    // The oldest 44 are gone for good; the consumer went on with the 256 still buffered.
    EXPECT_EQ(count("source_messages"), 1 + 256);
    EXPECT_EQ(count("source_messages WHERE message_id = '43'"), 0);
    EXPECT_EQ(count("source_messages WHERE message_id = '44'"), 1);
}

TEST_F(ConsumerTest, MessagesWaitOutALockHeldElsewhereInsteadOfBeingDropped)
{
    LogCapture logs;
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    // Another writer holds the write lock well past the consumer's own retries.
    auto holder = lease();
    ::tessarine::testing::exec_sql(*holder, "BEGIN IMMEDIATE");
    auto running = start();
    running.events.send(message("first", entry_text, m_clock.now()));
    running.events.send(message("second", ignored_text, m_clock.now()));
    auto gave_up = [&] {
        return !lines_with(logs, "stays locked").empty() || !lines_with(logs, "local signal ingestion failed").empty();
    };
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !gave_up() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    ::tessarine::testing::exec_sql(*holder, "COMMIT");
    finish(running);

    EXPECT_THAT(lines_with(logs, "local signal ingestion failed"), ::testing::IsEmpty());
    auto waited = lines_with(logs, "the database stays locked; the message is kept and stored once it is free");
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_THAT(waited[0], ::testing::HasSubstr(R"("level":"WARN")"));
    EXPECT_THAT(waited[0], ::testing::HasSubstr("database is locked"));
    EXPECT_EQ(query("SELECT group_concat(message_id || ':' || status, ' ') FROM (SELECT * FROM source_messages ORDER BY rowid)"),
        "first:PARSED second:IGNORED");
    ASSERT_EQ(m_router->calls().size(), 1u);
    EXPECT_EQ(m_router->calls()[0].signal_id, signal_of("first"));
    // The window hears once that copying waits, before the routed signal's own notice.
    auto sent = drain(running);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(notifications::to_text(sent[0].level), "WARNING");
    EXPECT_EQ(sent[0].title, "Copying is waiting");
    EXPECT_EQ(sent[0].message, "The local database is locked. New messages are kept and copied once it is free.");
    EXPECT_EQ(sent[1].title, "BUY EURUSD queued");
}

// Every connection of the pool taken for longer than an acquire may wait (a long pass, a burst of
// the window's reads) is a wait like a lock's: the live message is not fetched again.
TEST_F(ConsumerTest, AMessageWaitsForAConnectionWhenEveryOneIsTakenInsteadOfBeingDropped)
{
    LogCapture logs;
    ASSERT_OK_AND_ASSIGN(auto small, database::Pool::open(path(), {.max_connections = 1, .acquire_timeout = 100ms}));
    auto taken = small.acquire();
    ASSERT_TRUE(taken.has_value());
    auto running = start(true, small);
    running.events.send(message("first", ignored_text, m_clock.now()));
    auto waited = [&] { return !lines_with(logs, "stays locked").empty() || !lines_with(logs, "ingestion failed").empty(); };
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !waited() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("source_messages"), 0);
    { auto returned = std::move(*taken); }
    finish(running);

    EXPECT_THAT(lines_with(logs, "local signal ingestion failed"), ::testing::IsEmpty());
    EXPECT_THAT(lines_with(logs, "the database stays locked"), ::testing::Not(::testing::IsEmpty()));
    EXPECT_EQ(query("SELECT group_concat(message_id || ':' || status, ' ') FROM source_messages"), "first:IGNORED");
}

// A lock that another program takes and gives back (a backup tool, a second copy of the file's
// reader) is one wait for the window: it hears that copying waits when the lock is first met, not
// again for every message that meets it, and again only once the lock stayed away for a while.
TEST_F(ConsumerTest, ALockThatComesAndGoesIsToldOncePerWait)
{
    LogCapture logs;
    // Its connections wait for no lock themselves: a message meets the lock after the consumer's
    // own retries alone, about two seconds.
    ASSERT_OK_AND_ASSIGN(auto impatient, database::Pool::open(path(), {.busy_timeout = std::chrono::milliseconds(0)}));
    auto running = start(true, impatient);
    auto holder = lease();
    std::vector<std::string> titles;
    auto collect = [&] {
        for (auto& notification : drain(running))
            titles.push_back(notification.title);
    };
    auto waited = [&] { return lines_with(logs, "the database stays locked").size(); };
    auto eventually = [](const std::function<bool()>& done) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; !done() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
    };
    // The lock is held from before the message comes until `held` has seen it meet the lock.
    auto store_past_a_lock = [&](const std::string& id, const std::function<void()>& held) {
        ::tessarine::testing::exec_sql(*holder, "BEGIN IMMEDIATE");
        running.events.send(message(id, ignored_text, m_clock.now()));
        held();
        ASSERT_EQ(count("source_messages WHERE message_id = '" + id + "'"), 0);
        ::tessarine::testing::exec_sql(*holder, "COMMIT");
        eventually([&] { return count("source_messages WHERE message_id = '" + id + "'") == 1; });
        ASSERT_EQ(count("source_messages WHERE message_id = '" + id + "'"), 1);
    };
    store_past_a_lock("1", [&] { eventually([&] { return waited() == 1; }); });
    // Held well past the consumer's retries: the message meets the lock again.
    store_past_a_lock("2", [] { std::this_thread::sleep_for(3500ms); });
    std::this_thread::sleep_for(200ms);
    collect();
    EXPECT_THAT(titles, ::testing::ElementsAre("Copying is waiting"));
    EXPECT_EQ(waited(), 1u);

    // Not met for long enough: the wait is over without a word to the window, and a lock met after
    // it is a new wait.
    m_clock.advance(outage_settle_time);
    eventually([&] { return !lines_with(logs, "the database is free again").empty(); });
    store_past_a_lock("3", [&] { eventually([&] { return waited() == 2; }); });
    finish(running);
    collect();
    EXPECT_THAT(titles, ::testing::ElementsAre("Copying is waiting", "Copying is waiting"));
    EXPECT_EQ(lines_with(logs, "the database is free again").size(), 1u);
}

TEST_F(ConsumerTest, ARoutingRunThatMeetsAFullDiskBlocksNothingAndIsRunAgain)
{
    LogCapture logs;
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    // Routing's own words when a write of its run fails; the run took back what it wrote.
    int runs = 0;
    m_router->on_call = [&] {
        m_router->answer = ++runs == 1 ? routing::RoutingAnswer(std::unexpected(routing::RoutingRefusal {
                               "local routing persistence failed: error returned from database: (code: 13) database or disk is full"}))
                                       : routing::RoutingAnswer(true);
    };
    handle(message("1", entry_text, m_clock.now()));

    EXPECT_EQ(runs, 2);
    EXPECT_EQ(count("source_messages"), 1);
    EXPECT_EQ(count("normalized_signals"), 1);
    EXPECT_EQ(query("SELECT routing_status || '|' || ifnull(routing_reason, '-') FROM normalized_signals"), "QUEUED|-");
    EXPECT_THAT(lines_with(logs, "local signal was not routed"), ::testing::IsEmpty());
    auto sent = m_notifications.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].title, "Messages cannot be saved");
    EXPECT_EQ(sent[1].title, "Messages are saved again");
    EXPECT_EQ(sent[2].title, "BUY EURUSD queued");
}

TEST_F(ConsumerTest, FailuresAreLoggedAndTheConsumerGoesOn)
{
    LogCapture logs;
    // An expired message that cannot be deleted makes the start-up purge fail.
    ASSERT_OK(store_source_message(pool(), message("expired", ignored_text, m_clock.now() - std::chrono::hours(24 * 8)),
        support::ManualClock(m_clock.now() - std::chrono::hours(24 * 8))));
    exec("CREATE TRIGGER keep_messages BEFORE DELETE ON source_messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    m_router->answer = std::unexpected(routing::RoutingRefusal {"signal has no stop loss"});
    exec("CREATE TRIGGER refuse_block BEFORE UPDATE OF routing_status ON normalized_signals "
         "BEGIN SELECT RAISE(ABORT, 'blocked elsewhere'); END");

    auto running = start();
    running.events.send(message("1", entry_text, m_clock.now()));
    finish(running);
    // Neither the refusal's warning (its write failed) nor silence: the window is told nothing was copied.
    auto not_copied = [](Running& consumer) {
        auto sent = drain(consumer);
        std::vector<std::string> seen;
        for (const auto& notification : sent)
            seen.push_back(std::string(notifications::to_text(notification.level)) + " " + notification.title + ": "
                + notification.message);
        return seen;
    };
    const std::string told = "ERROR Message not copied: The local database could not record a message from a followed "
                             "channel, so it was not traded.";
    EXPECT_THAT(not_copied(running), ::testing::ElementsAre(told));

    auto purge = lines_with(logs, "could not purge expired Telegram signal content");
    ASSERT_EQ(purge.size(), 1u);
    EXPECT_THAT(purge[0], ::testing::HasSubstr(R"("level":"WARN")"));
    EXPECT_THAT(purge[0], ::testing::HasSubstr("kept"));
    auto not_routed = lines_with(logs, "local signal was not routed");
    ASSERT_EQ(not_routed.size(), 1u);
    EXPECT_THAT(not_routed[0], ::testing::HasSubstr(R"("error":"local routing persistence failed: error returned from database: (code: 1811) blocked elsewhere")"));
    EXPECT_THAT(not_routed[0], ::testing::HasSubstr(R"("signal_id":")" + signal_of("1") + "\""));

    exec("DROP TABLE outbound_events");
    running = start();
    running.events.send(message("2", entry_text, m_clock.now()));
    finish(running);
    EXPECT_THAT(not_copied(running), ::testing::ElementsAre(told));
    auto ingestion = lines_with(logs, "local signal ingestion failed");
    ASSERT_EQ(ingestion.size(), 1u);
    EXPECT_THAT(ingestion[0], ::testing::HasSubstr("could not queue signal for sync: "));
}

// A disk that flaps between refusing writes and taking them is one outage for the window: it hears
// when the outage begins and, once writes have gone through for a while, that it is over, not a
// pair of toasts for every message that met a refusal. A refusal after that is a new outage.
TEST_F(ConsumerTest, ADiskThatFlapsIsToldOncePerOutage)
{
    LogCapture logs;
    FailingDisk disk(dir());
    disk.make_room();
    auto running = start();
    std::vector<std::string> titles;
    auto collect = [&] {
        for (auto& notification : drain(running))
            titles.push_back(notification.title);
    };
    // Each message meets one refusal, then the disk takes it.
    auto store_on_a_flapping_disk = [&](const std::string& id) {
        auto refused_before = disk.refused_writes();
        disk.fill_up();
        running.events.send(message(id, ignored_text, m_clock.now()));
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             disk.refused_writes() == refused_before && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
        disk.make_room();
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             count("source_messages WHERE message_id = '" + id + "'") == 0 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(disk.refused_writes(), refused_before);
        ASSERT_EQ(count("source_messages WHERE message_id = '" + id + "'"), 1);
    };
    for (const auto* id : {"1", "2", "3"})
        store_on_a_flapping_disk(id);
    std::this_thread::sleep_for(300ms);
    collect();
    EXPECT_THAT(titles, ::testing::ElementsAre("Messages cannot be saved"));

    // Nothing refused for long enough: the outage is over, told without waiting for a message.
    m_clock.advance(outage_settle_time);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         titles.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        collect();
    }
    store_on_a_flapping_disk("4");
    finish(running);
    collect();
    EXPECT_THAT(titles, ::testing::ElementsAre("Messages cannot be saved", "Messages are saved again", "Messages cannot be saved"));
    EXPECT_EQ(lines_with(logs, "the database cannot be written to disk").size(), 2u);
    EXPECT_EQ(lines_with(logs, "the database takes writes again").size(), 1u);
}

// A busy channel while every message is refused: the window hears it once, not once a message (an
// error toast stays until dismissed, and a run of them pushes every other error out of sight). It
// hears it again after a message went through and the next one is refused.
TEST_F(ConsumerTest, ARunOfRefusedMessagesIsToldOnceUntilAMessageGoesThrough)
{
    LogCapture logs;
    const auto refuse = "CREATE TRIGGER refuse_messages BEFORE INSERT ON source_messages "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END";
    auto failures_reach = [&](std::size_t wanted) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             lines_with(logs, "local signal ingestion failed").size() < wanted && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        return lines_with(logs, "local signal ingestion failed").size();
    };
    exec(refuse);
    auto running = start();
    for (const auto* id : {"1", "2", "3"})
        running.events.send(message(id, ignored_text, m_clock.now()));
    ASSERT_EQ(failures_reach(3), 3u);
    exec("DROP TRIGGER refuse_messages");
    running.events.send(message("4", ignored_text, m_clock.now()));
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         count("source_messages") < 1 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(count("source_messages"), 1);
    exec(refuse);
    running.events.send(message("5", ignored_text, m_clock.now()));
    ASSERT_EQ(failures_reach(4), 4u);
    finish(running);

    std::vector<std::string> titles;
    for (const auto& notification : drain(running))
        titles.push_back(notification.title);
    EXPECT_THAT(titles, ::testing::ElementsAre("Message not copied", "Message not copied"));
    EXPECT_EQ(query("SELECT group_concat(message_id) FROM source_messages"), "4");
}

}
}
