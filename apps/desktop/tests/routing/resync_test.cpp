/*
 * Runs the full resync against a database filled through the routing fixture, then reads back the
 * rows it queued in outbound_events and the last_resync_at setting. Messages are posted with
 * routing switched off, and the manual clock fixes the timestamps, so payloads can be compared as
 * exact text. Two tests go through the start-up entry point, whose outcome is read from captured
 * log lines.
 */
#include "resync.hpp"
#include "routing/routing_fixture.hpp"
#include "support/log_capture.hpp"

namespace tessarine::resync::resync_test {
namespace {

using namespace routing::testing;

// Puts the captured lines into one string, so that one find covers them all and a failed check can
// print the whole log.
std::string joined(::tessarine::testing::LogCapture& logs)
{
    std::string all;
    for (const auto& line : logs.lines())
        all += line + "\n";
    return all;
}

class ResyncTest : public RoutingTest {
protected:
    Result<ResyncSummary, TextError> resync() { return queue_full_resync(pool(), m_clock); }

    // The inner query fixes the insertion order before group_concat joins the payloads with
    // newlines. With no matching row group_concat gives NULL, which ifnull turns into an empty
    // string.
    std::string payloads(std::string_view event_type)
    {
        return query("SELECT ifnull(group_concat(payload_json, '\n'), '') FROM (SELECT payload_json FROM outbound_events "
                     "WHERE event_type = ? ORDER BY rowid)",
            event_type);
    }

    // Messages received one second apart, oldest first, with routing off so they stay unrouted.
    void store_messages(int how_many)
    {
        exec("UPDATE local_routing_settings SET enabled = 0");
        for (int i = 1; i <= how_many; ++i) {
            // Odd numbers carry an order, even ones plain chat: of three messages, 1 and 3 are
            // orders. The resync is expected to count all three.
            post(std::to_string(i), i % 2 ? "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900" : "good morning");
            // Gives each message its own receive time, so that "newest" is well defined.
            m_clock.advance(1s);
        }
    }
};

TEST_F(ResyncTest, EmptyStateQueuesOnlyTheMappings)
{
    auto summary = resync();
    ASSERT_OK(summary);
    // The mappings event is queued even when the list is empty: 0 accounts + 0 signals + 1 = 1
    // event.
    EXPECT_EQ(*summary, (ResyncSummary {0, 0, 0, 1}));
    EXPECT_EQ(to_json(*summary), R"({"symbolMappings":0,"accounts":0,"signals":0,"queuedEvents":1})");
    EXPECT_EQ(count("outbound_events"), 1);
    EXPECT_EQ(payloads("SYMBOL_MAPPINGS"), R"({"account_ref":"default","mappings":[]})");
    // The row is due at once: its next attempt equals its creation time, with no attempts made.
    EXPECT_EQ(query("SELECT created_at || '|' || next_attempt_at || '|' || attempt_count || '|' || ifnull(sent_at, '-') || '|' "
                    "|| ifnull(account_id, '-') FROM outbound_events"),
        "2026-03-01T09:30:00+00:00|2026-03-01T09:30:00+00:00|0|-|-");
    EXPECT_EQ(query("SELECT value_json || '|' || updated_at FROM agent_settings WHERE key = 'last_resync_at'"),
        "\"2026-03-01T09:30:00Z\"|2026-03-01T09:30:00+00:00");
}

TEST_F(ResyncTest, FullStateIsQueuedInOneGo)
{
    add_mapping("EURUSD", "EURUSD.m", 0.01, 100, 0.01);
    add_mapping("AUDUSD", "AUDUSD", 0.1, 50, 0.1);
    add_terminal({.id = std::string(terminal_a), .margin_mode = "hedging"});
    // Has no WHERE clause, so it must run while terminal_a is the only row; terminal_b has to keep
    // the nulls expected in its snapshot.
    exec("UPDATE terminal_instances SET account_mode = 'DEMO', ea_version = '2.1.0'");
    add_terminal({.id = std::string(terminal_b), .type = "MT4_LOCAL", .login = std::nullopt, .broker = std::nullopt,
        .margin_mode = std::nullopt});
    // A disconnected terminal gets no snapshot, so three terminals give two accounts.
    add_terminal({.id = std::string(terminal_c), .disconnected = true});
    // The chosen terminal's login becomes the account_ref, 5001; without a choice it is "default".
    exec("UPDATE local_routing_settings SET terminal_id = ?", terminal_a);
    store_messages(3);
    m_clock.set(at("2026-03-01T10:00:00.250+00:00"));
    // Posting can queue events of its own, so the run is measured as a difference.
    auto events_before = count("outbound_events");

    auto summary = resync();
    ASSERT_OK(summary);
    // Both mappings share one event: 1 + 2 accounts + 3 signals = 6.
    EXPECT_EQ(*summary, (ResyncSummary {2, 2, 3, 6}));
    EXPECT_EQ(count("outbound_events"), events_before + 6);
    EXPECT_EQ(payloads("SYMBOL_MAPPINGS"),
        R"({"account_ref":"5001","mappings":[)"
        R"({"broker_symbol":"AUDUSD","provider_symbol":"AUDUSD","volume_max":50.0,"volume_min":0.1,"volume_step":0.1},)"
        R"({"broker_symbol":"EURUSD.m","provider_symbol":"EURUSD","volume_max":100.0,"volume_min":0.01,"volume_step":0.01}]})");
    EXPECT_EQ(payloads("ACCOUNT_SNAPSHOT"),
        R"({"account_login":"5001","account_mode":"DEMO","broker":"Demo Broker","connected":true,)"
        R"("destination_type":"MT5_LOCAL","ea_version":"2.1.0","margin_mode":"hedging",)"
        R"("observed_at":"2026-03-01T10:00:00.250Z","terminal_id":"aaaaaaaa-0000-4000-8000-00000000000a",)"
        R"("terminal_name":"Terminal aaaa"})"
        "\n"
        R"({"account_login":null,"account_mode":null,"broker":null,"connected":true,"destination_type":"MT4_LOCAL",)"
        R"("ea_version":null,"margin_mode":null,"observed_at":"2026-03-01T10:00:00.250Z",)"
        R"("terminal_id":"bbbbbbbb-0000-4000-8000-00000000000b","terminal_name":"Terminal bbbb"})");
    // Newest message first, each with its own SIGNAL event.
    EXPECT_EQ(query("SELECT group_concat(m.message_id, ',') FROM (SELECT json_extract(payload_json, '$.signal_id') AS id "
                    "FROM outbound_events WHERE event_type = 'SIGNAL' ORDER BY rowid DESC LIMIT 3) e "
                    "JOIN source_messages m ON m.id = e.id"),
        "1,2,3");
    EXPECT_EQ(query("SELECT value_json FROM agent_settings WHERE key = 'last_resync_at'"), "\"2026-03-01T10:00:00.250Z\"");

    // Nothing is de-duplicated: a second run queues the whole set again.
    ASSERT_OK(resync());
    EXPECT_EQ(count("outbound_events WHERE event_type = 'SYMBOL_MAPPINGS'"), 2);
}

TEST_F(ResyncTest, OnlyTheNewestTwoHundredMessagesAreSent)
{
    store_messages(250);
    auto summary = resync();
    ASSERT_OK(summary);
    EXPECT_EQ(summary->signals, 200u);
    // 200 signals plus the one mappings event.
    EXPECT_EQ(summary->queued_events, 201u);
    // The oldest message sent is the 51st.
    EXPECT_EQ(query("SELECT m.message_id FROM outbound_events e JOIN source_messages m "
                    "ON m.id = json_extract(e.payload_json, '$.signal_id') WHERE e.event_type = 'SIGNAL' "
                    "ORDER BY e.rowid DESC LIMIT 1"),
        "51");
}

TEST_F(ResyncTest, FailureLeavesNoRowOfTheRun)
{
    // An earlier value makes it visible if a failed run still moves the time.
    exec("INSERT INTO agent_settings (key, value_json, updated_at) VALUES ('last_resync_at', '\"earlier\"', 'earlier')");
    store_messages(200);
    // Also the base of the trigger's limit: 149 inserts of the run pass and the next one aborts.
    // This counts all rows but the trigger only SIGNAL rows, so posting must queue nothing else.
    auto events_before = count("outbound_events");
    // The 150th SIGNAL row of the run cannot be written.
    exec("CREATE TRIGGER outbox_full BEFORE INSERT ON outbound_events WHEN NEW.event_type = 'SIGNAL' AND "
         "(SELECT count(*) FROM outbound_events WHERE event_type = 'SIGNAL') >= " + std::to_string(events_before + 149) +
         " BEGIN SELECT RAISE(ABORT, 'outbox is full'); END");

    ::tessarine::testing::LogCapture logs;
    auto summary = resync();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message, "could not queue signal for sync: error returned from database: (code: 1811) outbox is full");
    // The 149 signals already written, and the events before them, are rolled back with the failed
    // one.
    EXPECT_EQ(count("outbound_events"), events_before);
    EXPECT_EQ(query("SELECT value_json FROM agent_settings WHERE key = 'last_resync_at'"), "\"earlier\"");

    // The trigger is still in place and the count is back at its base, so this run fails the same
    // way, but reports it in the log.
    run_startup_resync(pool(), m_clock);
    EXPECT_NE(joined(logs).find("startup state resync failed"), std::string::npos) << joined(logs);
}

TEST_F(ResyncTest, StartUpRunLogsWhatItQueued)
{
    ::tessarine::testing::LogCapture logs;
    run_startup_resync(pool(), m_clock);
    EXPECT_NE(joined(logs).find("queued a full state resync"), std::string::npos) << joined(logs);
    EXPECT_NE(joined(logs).find("queued startup state resync"), std::string::npos) << joined(logs);
    // The database is empty, so the one event is the mappings list.
    EXPECT_NE(joined(logs).find("\"events\":1"), std::string::npos) << joined(logs);
}

}
}
