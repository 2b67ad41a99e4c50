// A channel's "close all" (or "close") that arrives while its entry is still on its way to the
// terminal, or that the terminal does only in part, over the real bridge with the connector
// simulator steered step by step; and what the terminal sends again once local history was cleared
// beside a trade still open.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "connectors/local/bridge/scripted_connector.hpp"

#include "app/activity.hpp"
#include "app/answers.hpp"
#include "app/inbox.hpp"
#include "maintenance.hpp"
#include "routing/in_flight.hpp"
#include "routing/insert.hpp"
#include "routing/router.hpp"
#include "routing/settings.hpp"
#include "routing/texts.hpp"
#include "signals/consumer.hpp"

#include <functional>

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view gold_room = "-100500";
constexpr std::string_view other_room = "-100600";

class InFlightClose : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto registered = sim.step(R"({"call":"register","credential":")" + std::string(test_bootstrap_token)
            + R"(","terminalId":")" + terminal + R"("})");
        ASSERT_EQ(registered.status, 200) << registered.body;
        harness.route_channels_to(terminal, {gold_room, other_room}, 30, harness.clock.now() - 1h);
    }

    // One chat message through the real consumer and router; answers its signal id.
    std::string post(std::string_view channel, const std::string& message_id, const std::string& text,
        std::optional<std::string> reply_to = std::nullopt)
    {
        sources::SourceMessageEvent event;
        event.reply_to_message_id = std::move(reply_to);
        event.account_id = "telegram:default";
        event.channel_id = std::string(channel);
        event.message_id = message_id;
        event.text = text;
        event.event_id = support::new_uuid_text();
        event.source_created_at = harness.clock.now();
        event.received_at = harness.clock.now();
        signals::handle_source_event(harness.pool(), router, {}, event);
        harness.clock.advance(1s);
        return harness.text("SELECT s.signal_id FROM normalized_signals s JOIN source_messages m ON m.id = s.source_message_id "
                            "WHERE m.channel_id = ? AND m.message_id = ?",
            std::string(channel), message_id);
    }

    std::string entry_of(const std::string& signal_id)
    {
        return harness.text("SELECT command_id FROM signal_trades WHERE signal_id = ?", signal_id);
    }
    std::string trade_state(const std::string& signal_id)
    {
        return harness.text("SELECT state FROM signal_trades WHERE signal_id = ?", signal_id);
    }
    std::string status_of(const std::string& command_id)
    {
        return harness.text("SELECT status FROM commands WHERE command_id = ?", command_id);
    }
    // The routing status and note of a signal, as the inbox shows them.
    std::string routing_of(const std::string& signal_id)
    {
        return harness.text("SELECT routing_status || '|' || ifnull(routing_reason, '-') FROM normalized_signals "
                            "WHERE signal_id = ?",
            signal_id);
    }

    // The status of its command the dashboard was last told of for a signal.
    std::string synced_execution_status(const std::string& signal_id)
    {
        return harness.text("SELECT json_extract(e.payload_json, '$.execution_status') FROM outbound_events e "
                            "JOIN normalized_signals s ON s.source_message_id = json_extract(e.payload_json, '$.signal_id') "
                            "WHERE e.event_type = 'SIGNAL' AND s.signal_id = ? ORDER BY e.rowid DESC LIMIT 1",
            signal_id);
    }

    // The routing outcome of a signal on one destination, as status|reason.
    std::string outcome_of(const std::string& signal_id, const std::string& destination_id)
    {
        return harness.text("SELECT status || '|' || ifnull(reason, '-') FROM signal_destination_routing "
                            "WHERE signal_id = ? AND destination_id = ?",
            signal_id, destination_id);
    }

    // An entry posted in the gold room, fetched and acknowledged: its signal and entry command.
    std::pair<std::string, std::string> delivered(const std::string& message_id, const std::string& text)
    {
        auto signal = post(gold_room, message_id, text);
        auto entry = entry_of(signal);
        EXPECT_EQ(poll().first, entry);
        ack(entry);
        return {signal, entry};
    }
    std::pair<std::string, std::string> delivered_order(const std::string& message_id)
    {
        return delivered(message_id, "BUY LIMIT XAUUSD @ 2340 SL 2330 TP 2360");
    }
    std::pair<std::string, std::string> delivered_entry(const std::string& message_id)
    {
        return delivered(message_id, "BUY XAUUSD SL 2340 TP 2360");
    }

    // A pending order posted in the gold room, fetched, and placed at the broker under `order_ticket`.
    std::string placed_order(const std::string& message_id, std::int64_t order_ticket)
    {
        auto [signal, entry] = delivered_order(message_id);
        report(entry, R"({"status":"FILLED","orderTicket":)" + std::to_string(order_ticket) + R"(,"price":2340.0})");
        EXPECT_EQ(trade_state(signal), "PENDING");
        return signal;
    }

    // The terminal registers again, logged in to the account `login` (of the same broker).
    void register_as(std::string_view login)
    {
        auto registered = sim.step(R"({"call":"register","credential":")" + std::string(test_bootstrap_token)
            + R"(","accountLogin":")" + std::string(login) + R"("})");
        ASSERT_EQ(registered.status, 200) << registered.body;
    }

    // The simulator's terminal "second", registered and routed to as a destination of its own: its id.
    std::string add_second_terminal()
    {
        auto second = support::new_uuid_text();
        auto registered = sim.step(as("second") + R"("terminalId":")" + second + R"(","call":"register","credential":")"
            + std::string(test_bootstrap_token) + R"("})");
        EXPECT_EQ(registered.status, 200) << registered.body;
        auto past = support::format_sql_time(harness.clock.now() - 1h);
        harness.exec("INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, enabled_at, "
                     "created_at, updated_at) VALUES (?, 'MT5_LOCAL', ?, 1, ?, ?, ?)",
            second, second, past, past, past);
        return second;
    }

    // The entry command of a signal on one destination.
    std::string command_on(const std::string& signal_id, const std::string& destination_id)
    {
        return harness.text(
            "SELECT command_id FROM signal_trades WHERE signal_id = ? AND destination_id = ?", signal_id, destination_id);
    }

    // The routing settings as the window saves them: routing on or off, and each destination's switch.
    void save_settings(bool enabled, std::vector<routing::RoutingDestinationRequest> destinations)
    {
        routing::RoutingSettingsRequest request;
        request.enabled = enabled;
        request.fixed_volume = 0.01;
        request.max_signal_age_seconds = 30;
        request.destinations = std::move(destinations);
        request.mappings = {{"XAUUSD", "XAUUSD", 0.01, 100, 0.01}};
        ASSERT_OK(routing::save_routing_settings(harness.pool(), request, harness.clock));
    }

    // The steps below act as the simulator's terminal `on`; "default" is the one registered in SetUp.
    static std::string as(std::string_view on) { return R"({"terminal":")" + std::string(on) + R"(",)"; }

    // The next command the terminal is handed: its id and action, or empty when there is none.
    std::pair<std::string, std::string> poll(std::string_view on = "default")
    {
        auto answer = sim.step(as(on) + R"("call":"poll"})");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return {member(answer.body, "command_id"), member(answer.body, "action")};
    }
    void ack(const std::string& id, std::string_view on = "default")
    {
        EXPECT_EQ(sim.step(as(on) + R"("call":"ack","commandId":")" + id + R"("})").status, 200);
    }
    void report(const std::string& id, const std::string& result, std::string_view on = "default")
    {
        auto answer = sim.step(as(on) + R"("call":"result","commandId":")" + id + R"(","result":)" + result + "}");
        EXPECT_EQ(answer.status, 200) << answer.body;
    }

    void report_event(std::string_view endpoint, const std::string& payload, std::string_view on = "default")
    {
        auto answer
            = sim.step(as(on) + R"("call":"event","endpoint":")" + std::string(endpoint) + R"(","payload":)" + payload + "}");
        EXPECT_EQ(answer.status, 200) << answer.body;
    }

    BridgeHarness harness;
    ScriptedConnector sim {harness.port};
    std::string terminal = support::new_uuid_text();
    routing::LocalSignalRouter router {harness.clock};
};

TEST_F(InFlightClose, AnEntryNotYetFetchedIsWithdrawnAndNeverDelivered)
{
    auto entry_signal = post(gold_room, "501", "BUY XAUUSD SL 2340 TP 2360");
    auto entry = entry_of(entry_signal);
    ASSERT_EQ(status_of(entry), "QUEUED_FOR_EA");

    auto close_all = post(gold_room, "502", "close all");
    EXPECT_EQ(routing_of(close_all), "QUEUED|the entry was cancelled before it reached the terminal");
    EXPECT_EQ(status_of(entry), "CANCELLED");
    EXPECT_EQ(harness.text("SELECT json_extract(metadata_json, '$.reason') FROM command_events WHERE command_id = ? "
                           "AND status = 'CANCELLED'",
                  entry),
        "closed by a later instruction before delivery");
    EXPECT_EQ(trade_state(entry_signal), "CANCELLED");
    EXPECT_EQ(synced_execution_status(entry_signal), "CANCELLED");

    // The terminal never gets it, and no close is made for a position that never opened.
    EXPECT_EQ(poll().first, "");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ea_command_deliveries"), 0);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM commands"), 1);

    // The inbox explains both messages.
    ASSERT_OK_AND_ASSIGN(auto lease, harness.pool().acquire());
    ASSERT_OK_AND_ASSIGN(auto rows, app::read_signal_inbox_rows(lease.connection()));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].execution_status, std::nullopt); // the close all: no command of its own
    EXPECT_EQ(routing::explain_refusal(*rows[0].routing_reason).message,
        "The entry had not been sent to MetaTrader yet, so it was cancelled and will never be placed.");
    EXPECT_EQ(rows[1].execution_status, "CANCELLED");
}

TEST_F(InFlightClose, ADeliveredEntryIsClosedByThePollAfterItsFillAndOtherChannelsAreLeftAlone)
{
    // The other channel: one position open, one entry with the terminal.
    auto other_open = post(other_room, "601", "SELL XAUUSD SL 2400 TP 2300");
    auto [first, first_action] = poll();
    ASSERT_EQ(first, entry_of(other_open));
    ack(first);
    report(first, R"({"status":"FILLED","positionTicket":7001,"price":2350.0})");
    auto other_in_flight = post(other_room, "602", "BUY XAUUSD SL 2340 TP 2360");
    ASSERT_EQ(poll().first, entry_of(other_in_flight));

    auto entry_signal = post(gold_room, "501", "BUY XAUUSD SL 2340 TP 2360");
    auto entry = entry_of(entry_signal);
    // The other channel's entry holds the queue until it has a result.
    report(entry_of(other_in_flight), R"({"status":"FILLED","positionTicket":7002,"price":2350.0})");
    auto [delivered, action] = poll();
    ASSERT_EQ(delivered, entry);
    ack(entry);

    auto close_all = post(gold_room, "502", "close all");
    EXPECT_EQ(routing_of(close_all), "QUEUED|the close is sent once the entry fills");
    EXPECT_EQ(trade_state(entry_signal), "REQUESTED");
    EXPECT_EQ(poll().first, ""); // nothing to close yet

    report(entry, R"({"status":"FILLED","positionTicket":9001,"price":2345.6})");
    auto [close, close_action] = poll();
    EXPECT_EQ(close_action, "CLOSE_POSITION");
    EXPECT_EQ(harness.text("SELECT json_extract(payload_json, '$.payload.position_ticket') FROM commands WHERE command_id = ?", close),
        "9001");
    EXPECT_EQ(harness.text("SELECT manage_signal_id || '/' || intent FROM signal_trade_commands WHERE command_id = ?", close),
        close_all + "/CLOSE");
    // The inbox now shows the close itself instead of the note.
    EXPECT_EQ(routing_of(close_all), "QUEUED|-");
    EXPECT_EQ(harness.text("SELECT routed_command_id FROM normalized_signals WHERE signal_id = ?", close_all), close);
    ack(close);
    report(close, R"({"status":"FILLED","positionTicket":9001})");
    EXPECT_EQ(trade_state(entry_signal), "CLOSED");

    // The other channel's trades and commands are as they were.
    EXPECT_EQ(trade_state(other_open), "OPEN");
    EXPECT_EQ(trade_state(other_in_flight), "OPEN");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM commands c JOIN signal_trade_commands l ON l.command_id = c.command_id "
                            "WHERE l.trade_signal_id IN (?, ?) AND l.intent <> 'OPEN'",
                  other_open, other_in_flight),
        0);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM signal_trades WHERE close_on_fill_signal_id IS NOT NULL"), 0);
    EXPECT_EQ(poll().first, "");
}

// A share is taken of the position once it opens, whatever became of its message: the trader may
// clear it out of the inbox while the entry is still with the terminal.
TEST_F(InFlightClose, AWaitingShareWhoseMessageWasDeletedFromTheInboxStillFollowsTheFill)
{
    harness.exec("UPDATE local_routing_settings SET fixed_volume = 0.1");
    auto entry_signal = post(gold_room, "501", "BUY XAUUSD SL 2340 TP 2360");
    auto entry = entry_of(entry_signal);
    ASSERT_EQ(poll().first, entry);
    ack(entry);
    auto half = post(gold_room, "502", "close half XAUUSD");
    ASSERT_EQ(routing_of(half), "QUEUED|the close is sent once the entry fills");

    auto message = harness.text("SELECT source_message_id FROM normalized_signals WHERE signal_id = ?", half);
    {
        ASSERT_OK_AND_ASSIGN(auto lease, harness.pool().acquire());
        ASSERT_OK(app::inbox::delete_item(lease.connection(), message));
    }

    report(entry, R"({"status":"FILLED","positionTicket":9001,"price":2345.6})");
    EXPECT_EQ(status_of(entry), "FILLED");
    auto [close, close_action] = poll();
    EXPECT_EQ(close_action, "PARTIAL_CLOSE");
    EXPECT_EQ(harness.text("SELECT json_extract(payload_json, '$.payload.volume') FROM commands WHERE command_id = ?", close),
        "0.05");
}

// A whole close that waits for an entry still with the terminal cancels the entry's order should it
// be placed as one, and closes the position should the order fill before the cancel reaches it.
// Only its message tells it from a "cancel", which leaves that position alone: deleted from the
// inbox meanwhile, the cancel went out and the position stayed open. The message stays until the
// trade has ended.
TEST_F(InFlightClose, AWholeCloseWaitingForAnOrderStaysInTheInboxAndClosesAFillThatBeatsItsCancel)
{
    auto [signal, entry] = delivered_order("501");
    auto close_all = post(gold_room, "502", "close all");
    ASSERT_EQ(routing_of(close_all), "QUEUED|the close is sent once the entry fills");
    auto message = harness.text("SELECT source_message_id FROM normalized_signals WHERE signal_id = ?", close_all);
    auto remove = [&]() -> Result<void, TextError> {
        auto lease = harness.pool().acquire();
        if (!lease)
            return std::unexpected(TextError {lease.error().text()});
        return app::inbox::delete_item(lease->connection(), message);
    };
    auto removed = remove();
    EXPECT_EQ(removed ? std::string("deleted") : removed.error().message, app::inbox::waiting_close_refusal);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM source_messages WHERE id = ?", message), 1);

    // The order is placed, and fills at the broker just before the close's cancel reaches it.
    report(entry, R"({"status":"FILLED","orderTicket":8001,"price":2340.0})");
    auto [cancel, cancel_action] = poll();
    ASSERT_EQ(cancel_action, "CANCEL_PENDING_ORDER");
    ack(cancel);
    report(cancel, R"({"status":"FAILED","errorCategory":"NON_RETRYABLE","retryPermitted":false,"reason":"order is not pending"})");
    report_event("position-event", R"({"deal_ticket":5001,"position_ticket":8001,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    auto [close, close_action] = poll();
    ASSERT_EQ(close_action, "CLOSE_POSITION");
    ack(close);
    report(close, R"({"status":"FILLED","positionTicket":8001})");
    EXPECT_EQ(trade_state(signal), "CLOSED");

    EXPECT_TRUE(remove());
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM source_messages WHERE id = ?", message), 0);
}

// What changed about the destination while its entry was with the terminal does not keep the
// trader's close from the position: it goes to the entry's own terminal, for the symbol the trade
// was opened with.
TEST_F(InFlightClose, AWaitingShareFollowsTheFillOntoTheEntrysTerminalWhateverChangedMeanwhile)
{
    harness.exec("UPDATE local_routing_settings SET fixed_volume = 0.1");
    auto past = support::format_sql_time(harness.clock.now() - 1h);
    struct Case {
        const char* name;
        std::string change;
    };
    const std::vector<Case> cases = {
        {"the destination was switched off", "UPDATE routing_destinations SET enabled = 0, enabled_at = NULL"},
        {"the symbol was mapped to another broker symbol",
            "INSERT INTO destination_symbol_mappings (destination_id, provider_symbol, broker_symbol, volume_min, "
            "volume_max, volume_step, updated_at) SELECT destination_id, 'XAUUSD', 'GOLD.x', 0.01, 100, 0.01, updated_at "
            "FROM routing_destinations"},
        {"the account's margin mode changed", "UPDATE terminal_instances SET margin_mode = 'netting'"},
    };
    int n = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.exec("UPDATE routing_destinations SET enabled = 1, enabled_at = ?", past);
        harness.exec("DELETE FROM destination_symbol_mappings");
        n += 10;
        auto entry_signal = post(gold_room, std::to_string(n), "BUY XAUUSD SL 2340 TP 2360");
        auto entry = entry_of(entry_signal);
        ASSERT_EQ(poll().first, entry);
        ack(entry);
        auto half = post(gold_room, std::to_string(n + 1), "close half", std::to_string(n));
        ASSERT_EQ(routing_of(half), "QUEUED|the close is sent once the entry fills");

        harness.exec(c.change);
        report(entry, R"({"status":"FILLED","positionTicket":)" + std::to_string(9000 + n) + "}");
        EXPECT_EQ(trade_state(entry_signal), "OPEN");
        auto [close, action] = poll();
        EXPECT_EQ(action, "PARTIAL_CLOSE");
        EXPECT_EQ(harness.text("SELECT terminal_id || '|' || json_extract(payload_json, '$.payload.symbol') || '|' || "
                               "json_extract(payload_json, '$.payload.position_ticket') || '|' || "
                               "json_extract(payload_json, '$.payload.volume') FROM commands WHERE command_id = ?",
                      close),
            terminal + "|XAUUSD|" + std::to_string(9000 + n) + "|0.05");
        EXPECT_EQ(outcome_of(half, terminal), "QUEUED|-");
        EXPECT_EQ(routing_of(half), "QUEUED|-");
        ack(close);
        report(close, R"({"status":"FILLED","positionTicket":)" + std::to_string(9000 + n) + "}");
    }
}

TEST_F(InFlightClose, AShareTheLotStepNoLongerAllowsIsRefusedForThatOnceTheEntryFills)
{
    harness.exec("UPDATE local_routing_settings SET fixed_volume = 0.1");
    auto entry_signal = post(gold_room, "501", "BUY XAUUSD SL 2340 TP 2360");
    auto entry = entry_of(entry_signal);
    ASSERT_EQ(poll().first, entry);
    ack(entry);
    auto half = post(gold_room, "502", "close half", "501");
    ASSERT_EQ(routing_of(half), "QUEUED|the close is sent once the entry fills");

    // The broker trades the symbol in tenths from now on: half of 0.1 lots is no volume it takes.
    harness.exec("INSERT INTO destination_symbol_mappings (destination_id, provider_symbol, broker_symbol, volume_min, "
                 "volume_max, volume_step, updated_at) VALUES (?, 'XAUUSD', 'XAUUSD', 0.1, 100, 0.1, ?)",
        terminal, support::format_sql_time(harness.clock.now()));
    report(entry, R"({"status":"FILLED","positionTicket":9001})");
    EXPECT_EQ(status_of(entry), "FILLED");
    EXPECT_EQ(trade_state(entry_signal), "OPEN");
    EXPECT_EQ(poll().first, "");
    // It sent nothing anywhere: blocked, as a share refused when routed is.
    EXPECT_EQ(routing_of(half), "BLOCKED|the part to close is smaller than the lot step");
    EXPECT_EQ(outcome_of(half, terminal), "REJECTED|the part to close is smaller than the lot step");
}

// A share waiting on two terminals, one of which only partly fills the entry: whichever result
// comes first, that terminal's part is recorded as refused, and the inbox no longer says a close is
// still to come.
TEST_F(InFlightClose, AShareRefusedOnOneTerminalIsRecordedThereWhileTheOtherTerminalsShareGoesOut)
{
    harness.exec("UPDATE local_routing_settings SET fixed_volume = 0.1");
    auto second = add_second_terminal();

    int n = 500;
    for (bool refused_first : {false, true}) {
        SCOPED_TRACE(refused_first ? "the partial fill reported first" : "the fill reported first");
        n += 10;
        auto entry_signal = post(gold_room, std::to_string(n), "BUY XAUUSD SL 2340 TP 2360");
        auto filled = command_on(entry_signal, terminal);
        auto partly = command_on(entry_signal, second);
        ASSERT_EQ(poll().first, filled);
        ack(filled);
        ASSERT_EQ(poll("second").first, partly);
        ack(partly, "second");
        auto half = post(gold_room, std::to_string(n + 1), "close half", std::to_string(n));
        ASSERT_EQ(routing_of(half), "QUEUED|the close is sent once the entry fills");

        auto fill = [&] { report(filled, R"({"status":"FILLED","positionTicket":9001})"); };
        auto fill_part = [&] { report(partly, R"({"status":"PARTIALLY_FILLED","positionTicket":9101})", "second"); };
        if (refused_first) {
            fill_part();
            fill();
        } else {
            fill();
            fill_part();
        }
        EXPECT_EQ(status_of(partly), "PARTIALLY_FILLED");
        auto [close, action] = poll();
        EXPECT_EQ(action, "PARTIAL_CLOSE");
        EXPECT_EQ(poll("second").first, "");
        EXPECT_EQ(outcome_of(half, terminal), "QUEUED|-");
        EXPECT_EQ(outcome_of(half, second), "REJECTED|the entry was only partly filled, so the part to close is unknown");
        // One terminal took it and the other refused it: partly routed, as when routed.
        EXPECT_EQ(routing_of(half), "PARTIALLY_ROUTED|-");
        EXPECT_EQ(harness.text("SELECT routed_command_id FROM normalized_signals WHERE signal_id = ?", half), close);
        ack(close);
        report(close, R"({"status":"FILLED","positionTicket":9001})");
    }
}

TEST_F(InFlightClose, APendingOrderThatFilledIsClosedAsAPositionAndRetiredWhenItCloses)
{
    // The order fills at the broker: the terminal opens its position under the order's ticket.
    auto filled = placed_order("501", 8001);
    report_event("position-event", R"({"deal_ticket":5001,"position_ticket":8001,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    EXPECT_EQ(trade_state(filled), "OPEN");
    auto close = post(gold_room, "502", "close", "501");
    EXPECT_EQ(routing_of(close), "QUEUED|-");
    auto [close_id, close_action] = poll();
    EXPECT_EQ(close_action, "CLOSE_POSITION");
    EXPECT_EQ(harness.text("SELECT json_extract(payload_json, '$.payload.position_ticket') FROM commands WHERE command_id = ?",
                  close_id),
        "8001");
    ack(close_id);
    report(close_id, R"({"status":"FILLED","positionTicket":8001,"price":2345.0})");
    EXPECT_EQ(trade_state(filled), "CLOSED");

    // A fill that was not reported before its position closed (the stop loss, say) still retires the trade.
    auto stopped = placed_order("503", 8002);
    report_event("position-closed", R"({"deal_ticket":5003,"position_ticket":8002,"price":2330.0,"symbol":"XAUUSD","volume":0.01})");
    EXPECT_EQ(trade_state(stopped), "CLOSED");
    // An order still pending is left alone by reports of other tickets.
    auto waiting = placed_order("504", 8003);
    report_event("position-event", R"({"deal_ticket":5004,"position_ticket":8004,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    report_event("position-closed", R"({"deal_ticket":5005,"position_ticket":8004,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    EXPECT_EQ(trade_state(waiting), "PENDING");
}

// The terminal's report of a pending order's position may come before the order's own result (an
// order that triggers at once), and on a netting account it names the position the fill merged into,
// with the order in `order_ticket`; a connector that predates that member names the order's own
// position. Whichever comes first, the trade opens on the reported position and a "close" reaches it.
TEST_F(InFlightClose, AFilledPendingOrderOpensOnItsReportedPositionWhicheverReportComesFirst)
{
    struct Case {
        const char* name;
        bool report_first;
        bool names_order;
    };
    const Case cases[] = {
        {"the result first, the order's own position", false, false},
        {"the report first, the order's own position", true, false},
        {"the result first, a netting position", false, true},
        {"the report first, a netting position", true, true},
    };
    int n = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        harness.exec("UPDATE terminal_instances SET margin_mode = ?", std::string(c.names_order ? "netting" : "hedging"));
        auto order = std::to_string(8000 + n);
        auto position = c.names_order ? std::to_string(7000 + n) : order;
        auto position_report = R"({"deal_ticket":)" + std::to_string(5000 + n) + R"(,"position_ticket":)" + position
            + (c.names_order ? R"(,"order_ticket":)" + order : std::string()) + R"(,"price":2340.0,"symbol":"XAUUSD","volume":0.01})";

        auto [signal, entry] = delivered_order(std::to_string(n));
        if (c.report_first) {
            report_event("position-event", position_report);
            EXPECT_EQ(trade_state(signal), "REQUESTED");
            EXPECT_EQ(harness.count("SELECT COUNT(*) FROM position_reports"), 1);
        }
        report(entry, R"({"status":"FILLED","orderTicket":)" + order + R"(,"price":2340.0})");
        if (!c.report_first)
            report_event("position-event", position_report);
        const std::string trade = "SELECT state || '|' || ifnull(position_ticket, '-') FROM signal_trades WHERE signal_id = ?";
        EXPECT_EQ(harness.text(trade, signal), "OPEN|" + position);
        // Used, and no entry is left on its way to claim it.
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM position_reports"), 0);

        // The same report sent again changes nothing.
        report_event("position-event", position_report);
        EXPECT_EQ(harness.text(trade, signal), "OPEN|" + position);
        EXPECT_EQ(poll().first, "");

        auto close = post(gold_room, std::to_string(n + 1), "close", std::to_string(n));
        EXPECT_EQ(routing_of(close), "QUEUED|-");
        auto [close_id, close_action] = poll();
        EXPECT_EQ(close_action, "CLOSE_POSITION");
        EXPECT_EQ(harness.text("SELECT json_extract(payload_json, '$.payload.position_ticket') FROM commands WHERE command_id = ?",
                      close_id),
            position);
        ack(close_id);
        report(close_id, R"({"status":"FILLED","positionTicket":)" + position + "}");
        EXPECT_EQ(trade_state(signal), "CLOSED");
    }
}

// A pending order that triggers at once and whose position closes at once (a spike through its stop
// loss): both reports may come before the order's result. The trade ends closed, not open on a
// position that is gone, where a "close" or "move SL" would be sent to nothing.
TEST_F(InFlightClose, AnOrderWhosePositionClosedBeforeItsResultEndsClosed)
{
    struct Case {
        const char* name;
        std::string order;
        std::string position;
        std::string opened;
    };
    const Case cases[] = {
        {"the order's own position", "8001", "8001",
            R"({"deal_ticket":5001,"position_ticket":8001,"price":2340.0,"symbol":"XAUUSD","volume":0.01})"},
        {"a netting position", "8002", "7002",
            R"({"deal_ticket":5002,"position_ticket":7002,"order_ticket":8002,"price":2340.0,"symbol":"XAUUSD","volume":0.01})"},
    };
    int n = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        auto [signal, entry] = delivered_order(std::to_string(n));
        report_event("position-event", c.opened);
        report_event("position-closed", R"({"position_ticket":)" + c.position + R"(,"price":2330.0,"symbol":"XAUUSD","volume":0.01})");
        EXPECT_EQ(harness.text("SELECT closed_at IS NOT NULL FROM position_reports"), "1");
        report(entry, R"({"status":"FILLED","orderTicket":)" + c.order + R"(,"price":2340.0})");
        EXPECT_EQ(trade_state(signal), "CLOSED");
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM position_reports"), 0);
    }
}

// A market entry whose position opens and closes (a spike through its stop loss, or the trader
// closing it by hand) while its result is held up, so that both reports reach the agent before the
// result: the trade ends closed, not open on a position that is gone, and a "close" waiting for the
// fill sends nothing to it.
TEST_F(InFlightClose, AMarketEntryWhosePositionClosedBeforeItsResultEndsClosed)
{
    struct Case {
        const char* name;
        bool close_waiting;
    };
    int n = 700;
    for (const auto& c : {Case {"alone", false}, Case {"with a close waiting for its fill", true}}) {
        SCOPED_TRACE(c.name);
        n += 10;
        auto message = std::to_string(n);
        auto [signal, entry] = delivered_entry(message);
        if (c.close_waiting) {
            auto close = post(gold_room, std::to_string(n + 1), "close", message);
            ASSERT_EQ(routing_of(close), "QUEUED|the close is sent once the entry fills");
        }
        auto ticket = std::to_string(9000 + n);
        report_event("position-event", R"({"deal_ticket":)" + std::to_string(5000 + n) + R"(,"order_ticket":)" + ticket
                + R"(,"position_ticket":)" + ticket + R"(,"price":2345.6,"symbol":"XAUUSD","volume":0.01})");
        report_event("position-closed", R"({"deal_ticket":)" + std::to_string(5001 + n) + R"(,"order_ticket":)"
                + std::to_string(9001 + n) + R"(,"position_ticket":)" + ticket + R"(,"price":2339.9,"symbol":"XAUUSD","volume":0.01})");
        report(entry, R"({"status":"FILLED","positionTicket":)" + ticket + R"(,"price":2345.6})");
        EXPECT_EQ(status_of(entry), "FILLED");
        EXPECT_EQ(trade_state(signal), "CLOSED");
        EXPECT_EQ(poll().first, "") << "a close sent to a position that is gone";
        EXPECT_EQ(harness.count("SELECT COUNT(*) FROM position_reports"), 0);
    }
}

// A trade knows the account that holds its position from its entry's result. A terminal logged in
// to another account (REASON_ACCOUNT ends the connector's session; it registers again with the new
// login) reports that account's positions under the same terminal; their tickets run apart from the
// first account's and may equal one of them. The close of the other account's position, or the fill
// of its order, must not move the first account's trade, or the channel's later "close" skips it.
// Registered again with the same login, as every morning, the terminal's reports move the trade as
// before; so do they a trade whose account is not known (kept from before trades knew it).
TEST_F(InFlightClose, APositionClosedOnAnotherAccountOfTheTerminalLeavesTheFirstAccountsTradeOpen)
{
    struct Case {
        const char* name;
        bool pending_order;
        const char* login; // the terminal registers again with it
        bool account_unknown;
        const char* state;
    };
    int n = 800;
    for (const auto& c : {Case {"another account", false, "67890", false, "OPEN"},
             Case {"the same account again", false, "12345", false, "CLOSED"},
             Case {"another account, the trade's not known", false, "67890", true, "CLOSED"},
             Case {"another account's order filled", true, "67890", false, "PENDING"},
             Case {"the same account's order filled", true, "12345", false, "OPEN"}}) {
        SCOPED_TRACE(c.name);
        n += 10;
        register_as("12345");
        auto ticket = std::to_string(9000 + n);
        std::string signal;
        if (c.pending_order) {
            signal = placed_order(std::to_string(n), 9000 + n);
        } else {
            auto [entry_signal, entry] = delivered_entry(std::to_string(n));
            report(entry, R"({"status":"FILLED","positionTicket":)" + ticket + R"(,"price":2345.6})");
            signal = entry_signal;
            ASSERT_EQ(trade_state(signal), "OPEN");
        }
        if (c.account_unknown)
            harness.exec("UPDATE signal_trades SET account_login = NULL, account_broker = NULL WHERE signal_id = ?", signal);

        register_as(c.login);
        if (c.pending_order) {
            report_event("position-event", R"({"deal_ticket":)" + std::to_string(5000 + n) + R"(,"order_ticket":)" + ticket
                    + R"(,"position_ticket":)" + std::to_string(9500 + n)
                    + R"(,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
        } else {
            report_event("position-closed", R"({"deal_ticket":)" + std::to_string(5000 + n) + R"(,"order_ticket":)"
                    + std::to_string(9100 + n) + R"(,"position_ticket":)" + ticket
                    + R"(,"price":1.1,"symbol":"EURUSD","volume":1.0})");
        }
        EXPECT_EQ(trade_state(signal), c.state);
    }
}

// A command is queued for the account the terminal is logged in to. The terminal logged in to
// another account before it fetched the command would open the entry on that account, or close its
// position of the same ticket: its registration with the new login ends the command instead, and
// the entry's trade with it. Logged in again to the same account, as every morning, it gets it.
TEST_F(InFlightClose, ACommandQueuedForOneAccountIsNotHandedToTheTerminalLoggedInToAnother)
{
    struct Case {
        const char* name;
        bool close; // the command is the close of an open trade, not an entry
        const char* login; // the terminal registers again with it before it fetches
        bool handed_out;
        const char* trade_state;
    };
    int n = 700;
    for (const auto& c : {Case {"an entry, the same account again", false, "12345", true, "REQUESTED"},
             Case {"an entry, another account", false, "67890", false, "CANCELLED"},
             Case {"a close, the same account again", true, "12345", true, "OPEN"},
             Case {"a close, another account", true, "67890", false, "OPEN"}}) {
        SCOPED_TRACE(c.name);
        n += 10;
        register_as("12345");
        std::string signal;
        std::string command;
        if (c.close) {
            auto [entry_signal, entry] = delivered_entry(std::to_string(n));
            report(entry, R"({"status":"FILLED","positionTicket":)" + std::to_string(9000 + n) + R"(,"price":2345.6})");
            signal = entry_signal;
            auto close = post(gold_room, std::to_string(n + 1), "close", std::to_string(n));
            command = harness.text("SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ?", close);
        } else {
            signal = post(gold_room, std::to_string(n), "BUY XAUUSD SL 2340 TP 2360");
            command = entry_of(signal);
        }
        ASSERT_EQ(status_of(command), "QUEUED_FOR_EA");

        register_as(c.login);
        auto polled = poll().first;
        if (c.handed_out) {
            EXPECT_EQ(polled, command);
            ack(command);
        } else {
            EXPECT_EQ(polled, "");
            if (!polled.empty())
                ack(polled); // so that the next case finds the queue free
            EXPECT_EQ(status_of(command), "CANCELLED");
            EXPECT_EQ(harness.text("SELECT json_extract(metadata_json, '$.reason') FROM command_events "
                                   "WHERE command_id = ? AND status = 'CANCELLED'",
                          command),
                "the terminal logged in to another account before it took the command");
        }
        EXPECT_EQ(trade_state(signal), c.trade_state);
    }
}

// A "close" that waits for its entry's fill is kept in the ledger, not in the agent's memory: the
// agent restarted between the instruction and the fill still closes the position once it fills, and
// the fill's result sent again, before or after another restart, queues no second close.
TEST_F(InFlightClose, ACloseWaitingForAFillOutlivesAnAgentRestartAndIsSentOnce)
{
    auto [signal, entry] = delivered_entry("901");
    auto close = post(gold_room, "902", "close", "901");
    ASSERT_EQ(routing_of(close), "QUEUED|the close is sent once the entry fills");

    const std::string filled = R"({"status":"FILLED","positionTicket":9001,"price":2345.6})";
    const std::string closes = "SELECT COUNT(*) FROM signal_trade_commands WHERE trade_signal_id = ? AND intent = 'CLOSE'";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the fill reported after the restart" : "the fill reported again after another restart");
        harness.restart();
        ScriptedConnector connector {harness.port};
        ASSERT_EQ(connector.step(R"({"call":"register","credential":")" + std::string(test_bootstrap_token) + R"(","terminalId":")"
                      + terminal + R"("})").status,
            200);
        auto reported = connector.step(R"({"call":"result","commandId":")" + entry + R"(","result":)" + filled + "}");
        ASSERT_EQ(reported.status, 200) << reported.body;
        EXPECT_EQ(trade_state(signal), "OPEN");
        EXPECT_EQ(harness.count(closes, signal), 1);
        if (run == 0) {
            auto polled = connector.step(R"({"call":"poll"})");
            EXPECT_EQ(member(polled.body, "action"), "CLOSE_POSITION") << polled.body;
            EXPECT_EQ(member(polled.body, "position_ticket"), "9001") << polled.body;
            EXPECT_EQ(routing_of(close), "QUEUED|-");
        }
    }
}

// A position's report matters only to the result of an entry still on its way, which it may
// overtake; kept for every position the terminal reports, the table grew for good. It is kept from
// the moment such an entry is queued until it has ended, with or without a result.
TEST_F(InFlightClose, APositionReportIsKeptOnlyWhileAnEntryOnItsWayMayClaimIt)
{
    const std::string reports = "SELECT group_concat(position_ticket) FROM (SELECT position_ticket FROM position_reports "
                                "ORDER BY position_ticket)";
    auto position = [&](int ticket) {
        report_event("position-event", R"({"deal_ticket":)" + std::to_string(ticket - 2000) + R"(,"position_ticket":)"
                + std::to_string(ticket) + R"(,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    };
    position(6001);
    EXPECT_EQ(harness.text(reports), "") << "nothing on its way";

    auto [signal, entry] = delivered_order("501");
    position(6002);
    position(8001);
    EXPECT_EQ(harness.text(reports), "6002,8001") << "an entry with the terminal";
    report(entry, R"({"status":"FILLED","orderTicket":8001,"price":2340.0})");
    EXPECT_EQ(harness.text("SELECT state || '|' || position_ticket FROM signal_trades WHERE signal_id = ?", signal), "OPEN|8001");
    EXPECT_EQ(harness.text(reports), "") << "its result came";

    auto queued = entry_of(post(gold_room, "503", "BUY LIMIT XAUUSD @ 2330 SL 2320 TP 2350"));
    position(6003);
    EXPECT_EQ(harness.text(reports), "6003") << "an entry still queued";
    harness.clock.advance(routing::routed_command_lifetime + 1s);
    EXPECT_EQ(poll().first, "");
    ASSERT_EQ(status_of(queued), "EXPIRED");
    position(6004);
    EXPECT_EQ(harness.text(reports), "") << "the entry ended without a result";
}

// A report kept from before the order was even queued is of another order: the terminal logged in
// to an account on another server, whose tickets run apart from this one's. The order stays pending
// until its own fill is reported.
TEST_F(InFlightClose, AReportFromBeforeTheOrderWasQueuedDoesNotOpenIt)
{
    report_event("position-event", R"({"deal_ticket":5001,"position_ticket":8001,"price":1.1,"symbol":"EURUSD","volume":1.0})");
    harness.clock.advance(5s);
    auto [signal, entry] = delivered_order("501");
    report(entry, R"({"status":"FILLED","orderTicket":8001,"price":2340.0})");
    EXPECT_EQ(trade_state(signal), "PENDING");

    report_event("position-event", R"({"deal_ticket":5002,"position_ticket":8001,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    EXPECT_EQ(harness.text("SELECT state || '|' || ifnull(position_ticket, '-') FROM signal_trades WHERE signal_id = ?", signal),
        "OPEN|8001");
}

// A report is the terminal's own: another terminal's report of the same ticket, or one of another
// order merged into a position of that ticket, leaves the order pending.
TEST_F(InFlightClose, AReportOfAnotherTerminalOrAnotherOrderLeavesThePendingOrderPending)
{
    auto registered = sim.step(as("second") + R"("terminalId":")" + support::new_uuid_text() + R"(","call":"register","credential":")"
        + std::string(test_bootstrap_token) + R"("})");
    ASSERT_EQ(registered.status, 200) << registered.body;
    report_event("position-event", R"({"deal_ticket":5001,"position_ticket":8001,"price":2340.0,"symbol":"XAUUSD","volume":0.01})",
        "second");
    report_event("position-event",
        R"({"deal_ticket":5002,"position_ticket":8001,"order_ticket":8101,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    auto signal = placed_order("501", 8001);
    report_event("position-event",
        R"({"deal_ticket":5003,"position_ticket":8001,"order_ticket":8102,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    EXPECT_EQ(trade_state(signal), "PENDING");
    post(gold_room, "502", "close", "501");
    EXPECT_EQ(poll().second, "CANCEL_PENDING_ORDER");
}

// A "close all" that waits for an entry still with the terminal, whose position's report overtakes
// the order's result: the close goes to the position, not as a cancel to an order that is gone.
TEST_F(InFlightClose, AWaitingCloseReachesThePositionOfAnOrderReportedFilledBeforeItsResult)
{
    auto [signal, entry] = delivered_order("501");
    auto close_all = post(gold_room, "502", "close all");
    ASSERT_EQ(routing_of(close_all), "QUEUED|the close is sent once the entry fills");

    report_event("position-event", R"({"deal_ticket":5001,"position_ticket":8001,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    report(entry, R"({"status":"FILLED","orderTicket":8001,"price":2340.0})");
    auto [close, action] = poll();
    EXPECT_EQ(action, "CLOSE_POSITION");
    EXPECT_EQ(harness.text("SELECT json_extract(payload_json, '$.payload.position_ticket') FROM commands WHERE command_id = ?", close),
        "8001");
    ack(close);
    report(close, R"({"status":"FILLED","positionTicket":8001})");
    EXPECT_EQ(trade_state(signal), "CLOSED");
    EXPECT_EQ(routing_of(close_all), "QUEUED|-");
}

// A "cancel" that met an order still with the terminal asks only that the order go. Where the
// order's position was reported before the order's own result, the trade opened on it, and the
// cancel was sent as a close of that position: the trader's position was closed.
TEST_F(InFlightClose, ACancelWaitingForAnOrderLeavesThePositionItOpenedBeforeItsResult)
{
    auto [signal, entry] = delivered_order("501");
    auto cancel = post(gold_room, "502", "cancel", "501");
    ASSERT_EQ(routing_of(cancel), "QUEUED|the close is sent once the entry fills");

    report_event("position-event", R"({"deal_ticket":5001,"position_ticket":8001,"price":2340.0,"symbol":"XAUUSD","volume":0.01})");
    report(entry, R"({"status":"FILLED","orderTicket":8001,"price":2340.0})");
    EXPECT_EQ(trade_state(signal), "OPEN");
    EXPECT_EQ(poll().first, "");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(routing_of(cancel), "QUEUED|" + std::string(routing::order_filled_note));
    EXPECT_EQ(outcome_of(cancel, terminal), "QUEUED|" + std::string(routing::order_filled_note));
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM signal_trades WHERE close_on_fill_signal_id IS NOT NULL"), 0);
}

// The order filled at the broker just before the close's cancel reached it: the cancel fails, and
// the terminal's report of the position brings the close that the channel asked for, also where the
// fill joined a netting position of another ticket.
TEST_F(InFlightClose, AnOrderThatFilledBeforeItsCancelArrivedIsClosedOnceItsPositionIsReported)
{
    struct Case {
        const char* name;
        std::string report;
        std::string position;
    };
    const Case cases[] = {
        {"the order's own position",
            R"({"deal_ticket":5001,"position_ticket":8001,"price":2340.0,"symbol":"XAUUSD","volume":0.01})", "8001"},
        {"a netting position",
            R"({"deal_ticket":5002,"position_ticket":7001,"order_ticket":8002,"price":2340.0,"symbol":"XAUUSD","volume":0.01})",
            "7001"},
    };
    int n = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        auto signal = placed_order(std::to_string(n), 8001 + (n - 510) / 10);
        auto close = post(gold_room, std::to_string(n + 1), "close", std::to_string(n));
        auto [cancel, cancel_action] = poll();
        ASSERT_EQ(cancel_action, "CANCEL_PENDING_ORDER");
        ack(cancel);
        report(cancel, R"({"status":"FAILED","errorCategory":"NON_RETRYABLE","retryPermitted":false,"reason":"order is not pending"})");
        EXPECT_EQ(poll().first, "");

        report_event("position-event", c.report);
        auto [close_id, close_action] = poll();
        EXPECT_EQ(close_action, "CLOSE_POSITION");
        EXPECT_EQ(harness.text("SELECT json_extract(payload_json, '$.payload.position_ticket') FROM commands WHERE command_id = ?",
                      close_id),
            c.position);
        EXPECT_EQ(outcome_of(close, terminal), "QUEUED|-");
        ack(close_id);
        report(close_id, R"({"status":"FILLED","positionTicket":)" + c.position + "}");
        EXPECT_EQ(trade_state(signal), "CLOSED");
    }
}

// The terminal closed only part of the position: the rest stays open, and the channel's next
// "close" still reaches it.
TEST_F(InFlightClose, APartlyFilledCloseLeavesTheRestForTheNextClose)
{
    auto [entry_signal, entry] = delivered_entry("501");
    report(entry, R"({"status":"FILLED","positionTicket":9001,"price":2345.6})");

    post(gold_room, "502", "close", "501");
    auto [partly, partly_action] = poll();
    ASSERT_EQ(partly_action, "CLOSE_POSITION");
    ack(partly);
    report(partly, R"({"status":"PARTIALLY_FILLED","positionTicket":9001,"price":2346.0})");
    // The deal of the part that closed; the position is still there.
    report_event("position-event", R"({"deal_ticket":5002,"position_ticket":9001,"price":2346.0,"symbol":"XAUUSD","volume":0.01})");
    EXPECT_EQ(status_of(partly), "PARTIALLY_FILLED");
    EXPECT_EQ(trade_state(entry_signal), "OPEN");

    auto second = post(gold_room, "503", "close", "501");
    EXPECT_EQ(routing_of(second), "QUEUED|-");
    auto [rest, rest_action] = poll();
    ASSERT_EQ(rest_action, "CLOSE_POSITION");
    EXPECT_NE(rest, partly);
    EXPECT_EQ(harness.text("SELECT json_extract(payload_json, '$.payload.position_ticket') FROM commands WHERE command_id = ?", rest),
        "9001");
    ack(rest);
    report(rest, R"({"status":"FILLED","positionTicket":9001,"price":2346.5})");
    EXPECT_EQ(trade_state(entry_signal), "CLOSED");
}

TEST_F(InFlightClose, ADeliveredEntryThatFailsGetsNoClose)
{
    auto entry_signal = post(gold_room, "501", "BUY XAUUSD SL 2340 TP 2360");
    auto entry = entry_of(entry_signal);
    ASSERT_EQ(poll().first, entry);
    ack(entry);
    auto close = post(gold_room, "502", "close all");
    EXPECT_EQ(routing_of(close), "QUEUED|the close is sent once the entry fills");

    report(entry, R"({"status":"FAILED","errorCategory":"NON_RETRYABLE","retryPermitted":false,"reason":"market closed"})");
    EXPECT_EQ(poll().first, "");
    EXPECT_EQ(trade_state(entry_signal), "FAILED");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM commands"), 1);
    EXPECT_EQ(routing_of(close), "QUEUED|the entry did not open, so there was nothing to close");
}

// The connector names the order it filled: the entry stays to be checked, and its trade waits for
// the order's position, which the channel's next instruction reaches once the terminal reports it.
TEST_F(InFlightClose, AFillWhosePositionCannotBeFoundIsShownForCheckingAndOpensOnItsReportedPosition)
{
    auto entry_signal = post(gold_room, "501", "BUY XAUUSD SL 2340 TP 2360");
    auto entry = entry_of(entry_signal);
    auto worked = sim.step(R"({"call":"work","dealMissing":true,"lookupSeconds":0,"ticket":9001})");
    ASSERT_EQ(worked.status, 200) << worked.body;

    EXPECT_EQ(status_of(entry), "UNKNOWN_RECONCILIATION_REQUIRED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.errorCategory') FROM execution_results WHERE command_id = ?", entry),
        "REQUIRES_USER_ACTION");
    const std::string trade = "SELECT state || '|' || ifnull(position_ticket, '-') || '|' || ifnull(order_ticket, '-') "
                              "FROM signal_trades WHERE signal_id = ?";
    EXPECT_EQ(harness.text(trade, entry_signal), "PENDING|-|9001");

    {
        ASSERT_OK_AND_ASSIGN(auto lease, harness.pool().acquire());
        ASSERT_OK_AND_ASSIGN(auto activity, app::activity::load_activity(lease.connection()));
        ASSERT_EQ(activity.size(), 1u);
        EXPECT_EQ(activity[0].status, "UNKNOWN_RECONCILIATION_REQUIRED");
        EXPECT_THAT(activity[0].detail.value_or(""), ::testing::HasSubstr("could not be found"));
        EXPECT_THAT(activity[0].detail.value_or(""), ::testing::EndsWith("[REQUIRES_USER_ACTION]"));
        ASSERT_OK_AND_ASSIGN(auto inbox, app::read_signal_inbox_rows(lease.connection()));
        ASSERT_EQ(inbox.size(), 1u);
        EXPECT_EQ(inbox[0].execution_status, "UNKNOWN_RECONCILIATION_REQUIRED");
    }
    auto notes = harness.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "Position XAUUSD needs checking");

    report_event("position-event",
        R"({"deal_ticket":5001,"order_ticket":9001,"position_ticket":7001,"price":2345.6,"symbol":"XAUUSD","volume":0.01})");
    EXPECT_EQ(harness.text(trade, entry_signal), "OPEN|7001|9001");
    EXPECT_EQ(status_of(entry), "UNKNOWN_RECONCILIATION_REQUIRED");
    auto close = post(gold_room, "502", "close", "501");
    EXPECT_EQ(routing_of(close), "QUEUED|-");
    auto [close_id, action] = poll();
    EXPECT_EQ(action, "CLOSE_POSITION");
    EXPECT_EQ(harness.text("SELECT json_extract(payload_json, '$.payload.position_ticket') FROM commands WHERE command_id = ?",
                  close_id),
        "7001");
}

// The terminal sends a report again when it missed the answer, even days later from its files. The
// clearing removes the results, deliveries and report receipts of the trade it keeps, so none of
// that may make a report sent again act a second time, nor leave the trade unable to close.
TEST_F(InFlightClose, AfterLocalHistoryIsClearedReportsSentAgainDoNotActTwiceOnTheTradeItKept)
{
    // A terminal that carries the rest of a partly closed position on a new ticket.
    harness.exec("UPDATE routing_destinations SET destination_type = 'MT4_LOCAL'");
    harness.exec("UPDATE terminal_instances SET destination_type = 'MT4_LOCAL'");
    harness.exec("UPDATE local_routing_settings SET fixed_volume = 0.1");
    auto entry_signal = post(gold_room, "501", "BUY XAUUSD SL 2340 TP 2360");
    auto entry = entry_of(entry_signal);
    ASSERT_EQ(poll().first, entry);
    ack(entry);
    const std::string entry_result = R"({"status":"FILLED","positionTicket":7001})";
    report(entry, entry_result);
    auto half = post(gold_room, "502", "close half", "501");
    auto [close, action] = poll();
    ASSERT_EQ(action, "PARTIAL_CLOSE");
    ack(close);
    const std::string close_result = R"({"status":"FILLED","positionTicket":7001,"remainingTicket":7002})";
    report(close, close_result);
    const std::string replaced_report_id = support::new_uuid_text();
    const std::string replaced_report = R"({"call":"event","endpoint":"position-closed","commandId":")" + replaced_report_id
        + R"(","payload":{"position_ticket":7001}})";
    ASSERT_EQ(sim.step(replaced_report).status, 200);
    const std::string trade = "SELECT state || '|' || volume || '|' || position_ticket FROM signal_trades WHERE signal_id = ?";
    ASSERT_EQ(harness.text(trade, entry_signal), "OPEN|0.05|7002");

    {
        ASSERT_OK_AND_ASSIGN(auto lease, harness.pool().acquire());
        ASSERT_OK(maintenance::clear_local_history(lease.connection(), true, harness.clock));
    }
    ASSERT_EQ(harness.count("SELECT COUNT(*) FROM commands WHERE command_id IN (?, ?)", entry, close), 2);
    ASSERT_EQ(harness.count("SELECT COUNT(*) FROM execution_results") + harness.count("SELECT COUNT(*) FROM ea_command_deliveries")
            + harness.count("SELECT COUNT(*) FROM ea_request_receipts"),
        0);

    // Results sent again are refused as not delivered, which the connector takes as the end of them.
    for (const auto& [id, result] : {std::pair {entry, entry_result}, std::pair {close, close_result}}) {
        SCOPED_TRACE(id == entry ? "the entry's result" : "the partial close's result");
        auto again = sim.step(R"({"call":"result","commandId":")" + id + R"(","result":)" + result + "}");
        EXPECT_EQ(again.status, 404) << again.body;
        EXPECT_EQ(status_of(id), "FILLED");
    }
    EXPECT_EQ(harness.text(trade, entry_signal), "OPEN|0.05|7002");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM ticket_lineage"), 1);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events"), 0);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT'"), 0);

    // The replaced ticket's close, sent again, is taken as new and leaves the position carried on.
    EXPECT_EQ(sim.step(replaced_report).status, 200);
    EXPECT_EQ(harness.text(trade, entry_signal), "OPEN|0.05|7002");
    // Nothing kept is handed out again.
    EXPECT_EQ(poll().first, "");

    // The kept partial close has lost its result, yet it is done: the close of the rest retires
    // the trade.
    report_event("position-closed", R"({"position_ticket":7002})");
    EXPECT_EQ(trade_state(entry_signal), "CLOSED");
    EXPECT_EQ(routing_of(half), "QUEUED|-");
}


// The dashboard is told how each signal's command ended, as the inbox is: an entry whose terminal
// refused it, and as much a pending order or a close. Only a market entry was synced again; a close
// the terminal refused stayed queued on the dashboard while the position was still open.
TEST_F(InFlightClose, ASignalIsSyncedWithTheEndOfItsCommandWhateverItsKind)
{
    struct Case {
        const char* name;
        const char* entry;
        bool close; // the signal is the close of the filled entry, not the entry itself
    };
    int n = 720;
    for (const auto& c : {Case {"a market entry", "BUY XAUUSD SL 2340 TP 2360", false},
             Case {"a pending order", "BUY LIMIT XAUUSD @ 2340 SL 2330 TP 2360", false},
             Case {"a close", "BUY XAUUSD SL 2340 TP 2360", true}}) {
        SCOPED_TRACE(c.name);
        n += 10;
        auto [signal, command] = delivered(std::to_string(n), c.entry);
        if (c.close) {
            report(command, R"({"status":"FILLED","positionTicket":)" + std::to_string(9000 + n) + R"(,"price":2345.6})");
            signal = post(gold_room, std::to_string(n + 1), "close", std::to_string(n));
            command = harness.text("SELECT routed_command_id FROM normalized_signals WHERE signal_id = ?", signal);
            ASSERT_EQ(poll().first, command);
            ack(command);
        }
        report(command, R"({"status":"FAILED","reason":"market closed","errorCategory":"RETRYABLE","retryPermitted":true})");
        EXPECT_EQ(synced_execution_status(signal), "FAILED");
    }
}

// A destination switched off in the window takes no further trade: what is still queued for it ends
// at once, as cancelled and with its entry's trade, rather than be fetched within its 30 seconds.
// What a connector already fetched is in its hands and runs on; the destinations left on keep theirs.
TEST_F(InFlightClose, SwitchingADestinationOffEndsTheCommandsStillQueuedForIt)
{
    auto second = add_second_terminal();
    auto trade_on = [&](const std::string& signal_id, const std::string& destination_id) {
        return harness.text("SELECT state FROM signal_trades WHERE signal_id = ? AND destination_id = ?", signal_id,
            destination_id);
    };

    // The first entry's command is in the second terminal's hands; the second entry's waits there.
    auto fetched_signal = post(gold_room, "801", "BUY XAUUSD SL 2340 TP 2360");
    auto fetched = command_on(fetched_signal, second);
    ASSERT_EQ(poll("second").first, fetched);
    auto queued_signal = post(gold_room, "802", "SELL XAUUSD SL 2400 TP 2300");
    auto queued = command_on(queued_signal, second);
    ASSERT_EQ(status_of(queued), "QUEUED_FOR_EA");

    save_settings(true, {{.destination_id = terminal, .enabled = true}, {.destination_id = second, .enabled = false}});

    EXPECT_EQ(status_of(queued), "CANCELLED");
    EXPECT_EQ(harness.text("SELECT json_extract(metadata_json, '$.reason') FROM command_events WHERE command_id = ? "
                           "AND status = 'CANCELLED'",
                  queued),
        routing::destination_disabled_reason);
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM outbound_events WHERE event_type = 'COMMAND_RESULT' "
                            "AND json_extract(payload_json, '$.commandId') = ?",
                  queued),
        1);
    EXPECT_EQ(trade_on(queued_signal, second), "CANCELLED");
    EXPECT_EQ(status_of(fetched), "DELIVERED_TO_EA");
    EXPECT_EQ(trade_on(fetched_signal, second), "REQUESTED");
    // The destination left on still gets its entry.
    EXPECT_EQ(status_of(command_on(queued_signal, terminal)), "QUEUED_FOR_EA");

    // The second terminal, done with the entry in its hands, is handed nothing more.
    ack(fetched, "second");
    report(fetched, R"({"status":"FILLED","positionTicket":9801,"price":2345.6})", "second");
    EXPECT_EQ(poll("second").first, "");
}

// The trader's stop switch: routing switched off takes no further trade on any terminal, though each
// destination stays on for when he switches it on again. What is still queued ends at once, as
// cancelled and with its entry's trade; what a connector already fetched runs on.
TEST_F(InFlightClose, SwitchingRoutingOffEndsEveryCommandStillQueued)
{
    auto second = add_second_terminal();
    auto fetched_signal = post(gold_room, "811", "BUY XAUUSD SL 2340 TP 2360");
    auto fetched = command_on(fetched_signal, second);
    ASSERT_EQ(poll("second").first, fetched);
    auto queued_signal = post(gold_room, "812", "SELL XAUUSD SL 2400 TP 2300");
    std::vector<std::string> queued {command_on(fetched_signal, terminal), command_on(queued_signal, terminal),
        command_on(queued_signal, second)};

    save_settings(false, {{.destination_id = terminal, .enabled = true}, {.destination_id = second, .enabled = true}});

    for (const auto& command : queued) {
        EXPECT_EQ(status_of(command), "CANCELLED");
        EXPECT_EQ(harness.text("SELECT json_extract(metadata_json, '$.reason') FROM command_events WHERE command_id = ? "
                               "AND status = 'CANCELLED'",
                      command),
            routing::routing_switched_off_reason);
    }
    EXPECT_EQ(harness.text("SELECT group_concat(state) FROM signal_trades WHERE signal_id = ?", queued_signal),
        "CANCELLED,CANCELLED");
    EXPECT_EQ(status_of(fetched), "DELIVERED_TO_EA");
    EXPECT_EQ(poll().first, "");
    ack(fetched, "second");
    EXPECT_EQ(poll("second").first, "");
}

// A command that ends with no result from its terminal is as much the end of its signal on the
// dashboard: expired in the queue, refused by the bridge to a terminal now logged in to another
// account, or withdrawn when routing was switched off. The dashboard kept it queued.
TEST_F(InFlightClose, ASignalIsSyncedWithTheEndOfACommandItsTerminalNeverTook)
{
    struct Case {
        const char* name;
        bool close; // the signal is the close of a filled entry, not the entry itself
        std::function<void()> end;
        const char* status;
    };
    auto expire = [&] {
        harness.clock.advance(routing::routed_command_lifetime + 1s);
        EXPECT_EQ(poll().first, "");
    };
    auto other_account = [&] {
        register_as("67890");
        EXPECT_EQ(poll().first, "");
    };
    auto switch_off = [&] { save_settings(false, {{.destination_id = terminal, .enabled = true}}); };
    int n = 820;
    // Switching off comes last: nothing is routed after it.
    for (const auto& c : {Case {"an entry expired in the queue", false, expire, "EXPIRED"},
             Case {"a close expired in the queue", true, expire, "EXPIRED"},
             Case {"an entry, the terminal on another account", false, other_account, "CANCELLED"},
             Case {"an entry, routing switched off", false, switch_off, "CANCELLED"}}) {
        SCOPED_TRACE(c.name);
        n += 10;
        register_as("12345");
        std::string signal;
        if (c.close) {
            auto [entry_signal, entry] = delivered_entry(std::to_string(n));
            report(entry, R"({"status":"FILLED","positionTicket":)" + std::to_string(9000 + n) + R"(,"price":2345.6})");
            signal = post(gold_room, std::to_string(n + 1), "close", std::to_string(n));
        } else {
            signal = post(gold_room, std::to_string(n), "BUY XAUUSD SL 2340 TP 2360");
        }
        auto command = harness.text("SELECT routed_command_id FROM normalized_signals WHERE signal_id = ?", signal);
        ASSERT_EQ(status_of(command), "QUEUED_FOR_EA");
        ASSERT_EQ(synced_execution_status(signal), "QUEUED_FOR_EA");
        c.end();
        ASSERT_EQ(status_of(command), c.status);
        EXPECT_EQ(synced_execution_status(signal), c.status);
    }
}

}
}
