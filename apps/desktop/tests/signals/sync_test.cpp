/*
 * Checks the rows that signal sync appends to outbound_events and the JSON payload each one
 * carries. Storing a source message already queues one row, so the payload tests store a message
 * and read the newest row back. The tests also call the queue functions directly on a leased
 * connection, to see a changed signal queued again, unknown ids ignored and failures reported.
 * Payloads are mostly compared as whole strings, so a new, renamed or reordered key breaks them.
 * The manage_summary test needs no database.
 */
#include "signals/store.hpp"
#include "signals/sync.hpp"
#include "signals/intake_fixture.hpp"

namespace tessarine::signals {
namespace {

using namespace testing;

class SignalSyncTest : public IntakeTest {
protected:
    // Orders by rowid because rows queued for the same message share one created_at, which could
    // not tell the newest apart.
    std::string last_payload() { return query("SELECT payload_json FROM outbound_events ORDER BY rowid DESC LIMIT 1"); }
};

TEST_F(SignalSyncTest, PayloadOfAnEntryWithItsChannelAndRoutedCommand)
{
    exec("INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at) "
         "VALUES ('telegram:default', '/tmp/s', 'READY', 'x', 'x')");
    // The quotes in the title make the payload prove its JSON escaping.
    exec("INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at) "
         "VALUES ('telegram:default', '-100200', 'Gold \"VIP\"', 'channel', 'x')");
    ASSERT_OK(store_source_message(pool(), message("1", entry_text, m_clock.now()), m_clock));
    std::string message_id = query("SELECT id FROM source_messages");
    // A fresh row has no attempts and no sent time, and its account_id is NULL although the seeded
    // channel belongs to an account.
    EXPECT_EQ(query("SELECT event_type || '|' || ifnull(account_id, 'NULL') || '|' || attempt_count || '|' || "
                    "ifnull(sent_at, 'NULL') FROM outbound_events"),
        "SIGNAL|NULL|0|NULL");
    // Keys come in alphabetical order. signal_id carries the id of the source_messages row, not
    // that of the normalized signal. No command is routed yet, so execution_status is null.
    EXPECT_EQ(last_payload(),
        R"({"channel":"Gold \"VIP\"","entry_price":1.085,"execution_status":null,"intent":"ENTRY",)"
        R"("manage_summary":null,"rejection_reason":null,"routing_reason":null,"routing_status":"REVIEW_ONLY",)"
        R"("side":"BUY","signal_id":")" + message_id + R"(","status":"PARSED","stop_loss":1.082,"symbol":"EURUSD",)"
        R"("take_profit":1.09})");

    exec("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
         "received_at) VALUES ('c1', 2, 'a', 't', 'OPEN_POSITION', 'QUEUED_FOR_EA', '{}', 'x')");
    // Linking the command is what fills execution_status, taken from its status. The empty
    // routing_reason must stay "" in the payload and not turn into null.
    exec("UPDATE normalized_signals SET routing_status = 'QUEUED', routed_command_id = 'c1', routing_reason = ''");
    std::string signal_id = signal_of("1");
    {
        auto lease = pool().acquire();
        ASSERT_TRUE(lease.has_value());
        ASSERT_OK(queue_signal_sync_for_signal(**lease, signal_id));
    }
    EXPECT_THAT(last_payload(), ::testing::HasSubstr(R"("execution_status":"QUEUED_FOR_EA")"));
    // Matches two neighbouring keys at once, so it relies on the key order as well.
    EXPECT_THAT(last_payload(), ::testing::HasSubstr(R"("routing_reason":"","routing_status":"QUEUED")"));
    // Every call appends a row; both carry the message's arrival time.
    EXPECT_EQ(count("outbound_events"), 2);
    EXPECT_EQ(count("outbound_events WHERE created_at = '2026-03-01T09:30:00+00:00'"), 2);
    // Both rows describe the same message at the same time, so an id built from those alone would
    // collide.
    EXPECT_EQ(query("SELECT COUNT(DISTINCT id) FROM outbound_events"), "2");
}

TEST_F(SignalSyncTest, PayloadOfMessagesWithoutASignalAndOfAManagementSignal)
{
    // An ignored message has no normalized signal: status and rejection_reason still come through,
    // and the signal's own fields are null. The channel is null because this test adds no
    // monitored channel to take a title from.
    ASSERT_OK(store_source_message(pool(), message("1", ignored_text, m_clock.now()), m_clock));
    std::string ignored_id = query("SELECT id FROM source_messages WHERE message_id = '1'");
    EXPECT_EQ(last_payload(),
        R"({"channel":null,"entry_price":null,"execution_status":null,"intent":null,"manage_summary":null,)"
        R"("rejection_reason":"no trading instruction","routing_reason":null,"routing_status":null,"side":null,)"
        R"("signal_id":")" + ignored_id + R"(","status":"IGNORED","stop_loss":null,"symbol":null,"take_profit":null})");

    ASSERT_OK(store_source_message(pool(), message("2", manage_text, m_clock.now()), m_clock));
    std::string manage_id = query("SELECT id FROM source_messages WHERE message_id = '2'");
    EXPECT_EQ(last_payload(),
        R"({"channel":null,"entry_price":null,"execution_status":null,"intent":"MANAGE",)"
        R"("manage_summary":"Move stop to break-even","rejection_reason":null,"routing_reason":null,)"
        R"("routing_status":"REVIEW_ONLY","side":null,"signal_id":")" + manage_id +
        R"(","status":"PARSED","stop_loss":null,"symbol":null,"take_profit":null})");
}

TEST_F(SignalSyncTest, UnknownIdsQueueNothing)
{
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value());
    // An id that matches nothing counts as success and leaves no row, so callers get no error for
    // it.
    ASSERT_OK(queue_signal_sync(**lease, "no-such-message"));
    ASSERT_OK(queue_signal_sync_for_signal(**lease, "no-such-signal"));
    EXPECT_EQ(count("outbound_events"), 0);
}

TEST_F(SignalSyncTest, FailuresCarryTheirPrefix)
{
    // Stored before any table is renamed, because storing a message itself writes to
    // outbound_events.
    ASSERT_OK(store_source_message(pool(), message("1", entry_text, m_clock.now()), m_clock));
    std::string message_id = query("SELECT id FROM source_messages");
    std::string signal_id = signal_of("1");
    // With only the target table gone, reading the signal still works and the insert is what
    // fails.
    exec("ALTER TABLE outbound_events RENAME TO outbox_elsewhere");
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value());
    auto queued = queue_signal_sync(**lease, message_id);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().text(),
        "could not queue signal for sync: error returned from database: (code: 1) no such table: outbound_events");
    // Put back so that the next failure can come only from the read.
    ASSERT_OK(support::sqlite::execute(**lease, "ALTER TABLE outbox_elsewhere RENAME TO outbound_events"));
    // Breaks the payload's query but not the lookup from signal to message, so both functions fail
    // with the read prefix.
    ASSERT_OK(support::sqlite::execute(**lease, "ALTER TABLE normalized_signals RENAME COLUMN intent TO kind"));
    auto read = queue_signal_sync(**lease, message_id);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().text(), ::testing::StartsWith("could not read signal for sync: error returned from database: (code: 1) no such column"));
    auto resolved = queue_signal_sync_for_signal(**lease, signal_id);
    ASSERT_FALSE(resolved);
    EXPECT_THAT(resolved.error().text(), ::testing::StartsWith("could not read signal for sync: "));
    // Now the lookup itself fails, which gives queue_signal_sync_for_signal its own "could not
    // resolve" prefix.
    ASSERT_OK(support::sqlite::execute(**lease, "ALTER TABLE normalized_signals RENAME TO signals_elsewhere"));
    resolved = queue_signal_sync_for_signal(**lease, signal_id);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().text(),
        "could not resolve signal for sync: error returned from database: (code: 1) no such table: normalized_signals");
}

TEST(ManageSummary, JoinsTheLabelsOrGivesNone)
{
    // A fraction of 0.5 becomes "Close 50%", and the labels are joined with " + " in array order.
    EXPECT_EQ(manage_summary(R"([{"kind":"CLOSE","portion":{"portion":"FRACTION","value":0.5}},{"kind":"BREAK_EVEN","offset_points":0}])"),
        "Close 50% + Move stop to break-even");
    EXPECT_EQ(manage_summary("[]"), std::nullopt);
    EXPECT_EQ(manage_summary("not json"), std::nullopt);
    // Valid JSON, but an object and not an array of actions, so it gives no summary, just like an
    // empty array or unreadable text.
    EXPECT_EQ(manage_summary(R"({"kind":"CLOSE_ALL"})"), std::nullopt);
}

}
}
