/*
 * Drives the signal inbox through the dispatcher: what get_signal_inbox lists and purges, and what
 * delete_signal_inbox_item removes or refuses. The tests write rows straight into the database,
 * call a command by name and compare its reply, then count rows to see what the call changed.
 * Listing is not a pure read: it purges expired messages first, so a row's expiry and the state of
 * its trade decide whether it can appear at all. The rows hang together by fixed ids (message m1,
 * signal s1, command c1), so routed_signal can run again only once its earlier rows are gone.
 */
#include "app/commands_fixture.hpp"

#include <fmt/format.h>

namespace tessarine::testing {
namespace {

class InboxTest : public CommandsTest {
protected:
    // A message received at `received_at`; it expires a week later unless told otherwise.
    void message(std::string_view id, std::string_view received_at, std::string_view status = "PARSED",
        std::optional<std::string_view> expires_at = std::nullopt, std::string_view channel = "-100")
    {
        // The default lies far in the future so that the purge inside get_signal_inbox leaves the
        // row alone; a test that wants a message purged passes a past time or updates the column.
        auto expiry = expires_at ? std::string(*expires_at) : "2099-01-01T00:00:00+00:00";
        // The id doubles as the external message id, and received_at also fills the creation and
        // processing times. Only an IGNORED message gets a rejection reason. A failed ASSERT_TRUE
        // returns from this helper alone, so the calling test runs on without the row.
        ASSERT_TRUE(support::sqlite::execute(*lease(),
            "INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, received_at, "
            "processed_at, expires_at, rejection_reason) VALUES (?, 'telegram:default', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, channel, id, fmt::format("text of {}", id), status, received_at, received_at, received_at, expiry,
            status == "IGNORED" ? std::optional<std::string>("no trading instruction") : std::nullopt));
    }
    void exec(std::string_view sql) { exec_sql(*lease(), sql); }
    // Condenses the row counts into one text, so that a single comparison of before and after
    // shows which table changed.
    std::string tables()
    {
        // COUNT(*) yields a row even for an empty table, which is why the optionals are
        // dereferenced unchecked.
        return fmt::format("messages {} signals {} trades {} routing {} commands {} events {}", *count("SELECT COUNT(*) FROM source_messages"),
            *count("SELECT COUNT(*) FROM normalized_signals"), *count("SELECT COUNT(*) FROM signal_trades"),
            *count("SELECT COUNT(*) FROM signal_destination_routing"), *count("SELECT COUNT(*) FROM commands"),
            *count("SELECT COUNT(*) FROM command_events"));
    }
    // A routed entry signal of message m1 with a command, three destinations and a trade in `state`.
    void routed_signal(std::string_view trade_state)
    {
        // The half second shows how fractions are listed: this time comes back as 09:00:00.500Z,
        // while whole seconds come back without a fraction.
        message("m1", "2026-03-01T09:00:00.5+00:00");
        // The text passes through fmt::format, so a literal brace must be doubled: '{{}}' is
        // stored as '{}', while the single '{}' in the trade row takes trade_state. Two
        // destinations are QUEUED and one is REJECTED, which the listing reports as 2 routed of 3.
        exec(fmt::format(R"sql(
            INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at)
              VALUES ('c1', 2, 'a', 't1', 'OPEN_POSITION', 'QUEUED_FOR_EA', '{{}}', '2026-03-01T09:00:01+00:00');
            INSERT INTO command_events (id, command_id, status, occurred_at) VALUES ('e1', 'c1', 'QUEUED_FOR_EA', '2026-03-01T09:00:01+00:00');
            INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, entry_price, stop_loss, take_profit,
                created_at, routing_status, routing_reason, routed_command_id, order_type)
              VALUES ('s1', 'm1', 2, 'XAUUSD', 'BUY', 2350.5, 2340, NULL, '2026-03-01T09:00:00+00:00', 'PARTIALLY_ROUTED',
                'the bridge refused it', 'c1', 'LIMIT');
            INSERT INTO signal_destination_routing (signal_id, destination_id, status, created_at) VALUES
              ('s1', 'd1', 'QUEUED', 'x'), ('s1', 'd2', 'QUEUED', 'x'), ('s1', 'd3', 'REJECTED', 'x');
            INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, source_external_message_id,
                command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at)
              VALUES ('s1', 'd1', 'telegram:default', '-100', 'm1', 'm1', 'c1', 'GOLD', 'XAUUSD', 'BUY', 0.1, '{}', 'x', 'x');
        )sql",
            trade_state));
    }
};

TEST_F(InboxTest, AnEmptyDatabaseAnswersAnEmptyList)
{
    EXPECT_EQ(run("get_signal_inbox"), answer("[]"));
}

// Covers three shapes of item: a management signal (m3), an ignored message without a signal (m2)
// and a routed entry (m1).
TEST_F(InboxTest, ItemsCarryTheirSignalRoutingCountsAndExplanation)
{
    routed_signal("CLOSED");
    message("m2", "2026-03-01T09:00:02+00:00", "IGNORED", std::nullopt, "-200");
    message("m3", "2026-03-01T09:00:03+00:00");
    // Channel -100 gets a title here and -200 does not, so m2 is listed under its bare channel id.
    // In manage_json the fraction 0.5 must read as "Close 50%", and a zero offset as a plain move
    // to break-even.
    exec(R"sql(
        INSERT INTO source_monitored_channels (account_id, source_type, channel_id, title, channel_type, selected_at)
          VALUES ('telegram:default', 'TELEGRAM', '-100', 'Gold Room', 'CHANNEL', 'x');
        INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at, intent, manage_json, routing_status)
          VALUES ('s3', 'm3', 2, '', '', 'x', 'MANAGE',
            '[{"kind":"CLOSE","portion":{"portion":"FRACTION","value":0.5}},{"kind":"BREAK_EVEN","offset_points":0}]', 'REVIEW_ONLY');
    )sql");
    // Newest first by receipt: m3 at 09:00:03, m2 at 09:00:02, m1 at 09:00:00.5. The execution
    // status of m1 is that of its command c1, and its explanation is the stored reason with a
    // capital letter plus a route to act on.
    EXPECT_EQ(run("get_signal_inbox"),
        answer(R"([{"id":"m3","channelTitle":"Gold Room","status":"PARSED","text":"text of m3","rejectionReason":null,"duplicateCount":0,)"
               R"("intent":"MANAGE","manageSummary":"Close 50% + Move stop to break-even","orderType":"MARKET","symbol":null,"side":null,)"
               R"("entryPrice":null,"stopLoss":null,"takeProfit":null,"receivedAt":"2026-03-01T09:00:03Z",)"
               R"("routingStatus":"REVIEW_ONLY","routingReason":null,"routingReasonNeedsAction":false,"routingExplanation":null,)"
               R"("routedCommandId":null,"executionStatus":null,"routedDestinations":0,"totalDestinations":0,"destinations":[]},)"
               R"({"id":"m2","channelTitle":"-200","status":"IGNORED","text":"text of m2","rejectionReason":"no trading instruction","duplicateCount":0,)"
               R"("intent":null,"manageSummary":null,"orderType":null,"symbol":null,"side":null,"entryPrice":null,"stopLoss":null,"takeProfit":null,)"
               R"("receivedAt":"2026-03-01T09:00:02Z","routingStatus":null,"routingReason":null,)"
               R"("routingReasonNeedsAction":false,"routingExplanation":null,"routedCommandId":null,)"
               R"("executionStatus":null,"routedDestinations":0,"totalDestinations":0,"destinations":[]},)"
               R"({"id":"m1","channelTitle":"Gold Room","status":"PARSED","text":"text of m1","rejectionReason":null,"duplicateCount":0,)"
               R"("intent":"ENTRY","manageSummary":null,"orderType":"LIMIT","symbol":"XAUUSD","side":"BUY","entryPrice":2350.5,"stopLoss":2340.0,)"
               R"("takeProfit":null,"receivedAt":"2026-03-01T09:00:00.500Z","routingStatus":"PARTIALLY_ROUTED",)"
               R"("routingReason":"the bridge refused it","routingReasonNeedsAction":false,)"
               R"("routingExplanation":{"message":"The bridge refused it","actionRoute":"/routing","actionLabel":"Review routing"},)"
               R"("routedCommandId":"c1","executionStatus":"QUEUED_FOR_EA","routedDestinations":2,"totalDestinations":3,)"
               R"("destinations":[{"label":"d1","status":"QUEUED","reason":null,"reasonNeedsAction":false,"executionStatus":null},)"
               R"({"label":"d2","status":"QUEUED","reason":null,"reasonNeedsAction":false,"executionStatus":null},)"
               R"({"label":"d3","status":"REJECTED","reason":null,"reasonNeedsAction":false,"executionStatus":null}]}])"));
}

TEST_F(InboxTest, ListsTheTwoHundredNewestAfterPurgingExpiredMessages)
{
    // One message a second: i = 249 gives 249 / 60 = 4 and 249 % 60 = 9, so m249 is received at
    // 09:04:09. The zero-padded ids stay distinct from the m1 of routed_signal.
    for (int i = 0; i < 250; ++i)
        message(fmt::format("m{:03}", i), fmt::format("2026-03-01T09:{:02}:{:02}+00:00", i / 60, i % 60));
    // Expired: one without a live trade goes with its signal, one whose trade is open stays listed.
    message("old", "2026-02-01T09:00:00+00:00", "PARSED", "2026-02-08T09:00:00+00:00");
    exec(R"sql(
        INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at) VALUES ('so', 'old', 2, 'X', 'BUY', 'x');
        INSERT INTO signal_destination_routing (signal_id, destination_id, status, created_at) VALUES ('so', 'd1', 'QUEUED', 'x');
    )sql");
    routed_signal("OPEN");
    // Receipt at 10:00 puts m1 after the whole series, so it must head the list.
    exec("UPDATE source_messages SET expires_at = '2026-03-08T09:00:00+00:00', received_at = '2026-03-01T10:00:00+00:00' WHERE id = 'm1'");
    // This expiry replaces the one just set and is long past, so that only the open trade keeps m1
    // from the purge.
    exec("UPDATE source_messages SET expires_at = '2020-01-01T00:00:00+00:00' WHERE id = 'm1'");

    auto reply = call("get_signal_inbox");
    ASSERT_TRUE(reply) << reply.error();
    auto list = support::json::parse(*reply);
    ASSERT_TRUE(list && list->is_array());
    // After the purge 251 messages remain, the series and m1, so the limit of 200 really cuts.
    ASSERT_EQ(list->as_array().size(), 200u);
    auto id_at = [&](std::size_t i) { return std::string(list->as_array()[i].find("id")->as_string()); };
    EXPECT_EQ(id_at(0), "m1");
    EXPECT_EQ(id_at(1), "m249");
    // With m1 at index 0, index i holds message 250 - i: index 1 is m249 and index 199 is m051.
    EXPECT_EQ(id_at(199), "m051");
    EXPECT_EQ(count("SELECT COUNT(*) FROM source_messages WHERE id = 'old'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM signal_destination_routing WHERE signal_id = 'so'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM signal_trades"), 1);
}

TEST_F(InboxTest, DeletingTakesTheDerivedRowsButKeepsCommandsAndRefusesAnOpenTrade)
{
    // Each of these states counts as a live trade, including REQUESTED and PENDING.
    for (std::string live : {"REQUESTED", "OPEN", "PENDING"}) {
        routed_signal(live);
        auto before = tables();
        EXPECT_EQ(run("delete_signal_inbox_item", R"({"messageId":"m1"})"),
            failure("this signal still has an open trade; remove it once the trade has ended")) << live;
        EXPECT_EQ(tables(), before) << live;
        // Clears the fixed ids for the next routed_signal, removing dependent rows before the rows
        // they name.
        exec("DELETE FROM signal_trades; DELETE FROM signal_destination_routing; DELETE FROM normalized_signals; "
             "DELETE FROM source_messages; DELETE FROM command_events; DELETE FROM commands");
    }
    routed_signal("CLOSED");
    // An unknown field in the request is ignored, and success answers null.
    EXPECT_EQ(run("delete_signal_inbox_item", R"({"messageId":"m1","extra":1})"), answer("null"));
    // The command and its event outlive the message, although the signal that named the command is
    // gone.
    EXPECT_EQ(tables(), "messages 0 signals 0 trades 0 routing 0 commands 1 events 1");
    EXPECT_EQ(run("delete_signal_inbox_item", R"({"messageId":"m1"})"), failure("signal inbox item was not found"));
    EXPECT_EQ(run("delete_signal_inbox_item", R"({"messageId":"M1"})"), failure("signal inbox item was not found"));
    EXPECT_EQ(run("get_signal_inbox"), answer("[]"));
    EXPECT_EQ(run("delete_signal_inbox_item", R"({"messageId":7})"),
        failure("invalid args `request` for command `delete_signal_inbox_item`: invalid type: integer `7`, expected a string"));
}

TEST_F(InboxTest, DatabaseFailuresPassTheSqlTextAndListNothing)
{
    routed_signal("CLOSED");
    // RAISE(ABORT) in a trigger is reported as SQLITE_CONSTRAINT_TRIGGER, 19 + 7 * 256 = 1811, the
    // code expected below.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON source_messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
    const auto refused = failure("error returned from database: (code: 1811) kept");
    EXPECT_EQ(run("delete_signal_inbox_item", R"({"messageId":"m1"})"), refused);
    exec("UPDATE source_messages SET expires_at = '2020-01-01T00:00:00+00:00'");
    // Without its trade the expired m1 is due for the purge, so the listing now runs into the
    // trigger.
    exec("DELETE FROM signal_trades");
    auto before = tables();
    EXPECT_EQ(run("get_signal_inbox"), refused);
    // The failed purge leaves all counts as they were, the signal and its routing rows included.
    EXPECT_EQ(tables(), before);
    // The trigger has to go first: m1 is still expired, and its refused delete would end the
    // listing before the unreadable time is met.
    exec("DROP TRIGGER refuse");
    message("bad", "(not a time)");
    // One unreadable time fails the whole listing instead of dropping its row. The raw string
    // needs the x delimiter because the text itself contains )", which would end a plain one.
    EXPECT_EQ(run("get_signal_inbox"), failure(R"x(error occurred while decoding column "received_at": "(not a time)" is not a valid time)x"));
}

}
}
