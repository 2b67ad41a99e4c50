/*
 * Tests the step that takes a stored signal and leaves it for review, hands it to the router, or
 * blocks it when the router refuses. Each fixture test stores a message first, then routes the
 * resulting signal id and checks the router's calls, the status row, the outbound events and the
 * notifications. Routing goes ahead only while the signal is REVIEW_ONLY, routing is on, and the
 * message was not received before the switch-on time. The label and notification wording is
 * checked here as well.
 */
#include "routing/local.hpp"
#include "signals.hpp"
#include "signals/store.hpp"
#include "signals/intake_fixture.hpp"

namespace tessarine::signals {
namespace {

using namespace testing;
using notifications::NotificationLevel;

class LocalRoutingTest : public IntakeTest {
protected:
    // Stores a message received at `received_at` and answers its signal id.
    std::string stored_signal(std::string message_id, std::string_view text, TimePoint received_at)
    {
        auto stored = store_source_message(pool(), message(message_id, text, received_at), m_clock);
        EXPECT_TRUE(stored.has_value()) << stored.error().text();
        return signal_of(message_id);
    }

    // Without a sender an empty callback is passed, and routing must then do its work without a
    // notice.
    Result<void, TextError> route(const std::string& signal_id, bool with_sender = true)
    {
        return routing::route_local_signal(pool(), m_router, with_sender ? m_notifications.sender() : routing::NotificationSend {},
            signal_id);
    }

    std::string status_of(const std::string& signal_id)
    {
        // The ifnull is needed because joining with NULL would turn the whole answer into NULL and
        // hide the status.
        return query("SELECT routing_status || '|' || ifnull(routing_reason, 'NULL') FROM normalized_signals WHERE signal_id = ?",
            signal_id);
    }

    RecordingRouter m_router;
    NotificationCollector m_notifications;
};

TEST_F(LocalRoutingTest, GatesLeaveTheSignalForReviewWithoutAWord)
{
    // The half second matters: one nanosecond earlier is still before the switch-on, although both
    // times fall in the same second.
    auto enabled_at = at("2026-03-01T09:30:00.500+00:00");
    // The settings change is a function so that it runs inside the loop, after the reset to
    // routing off, and not when the table is built.
    struct Case {
        const char* name;
        std::function<void()> settings;
        TimePoint received_at;
        bool routed;
    };
    std::vector<Case> cases = {
        {"routing off", [] {}, enabled_at, false},
        {"on without a switch-on time", [&] { enable_routing(std::nullopt); }, enabled_at, false},
        {"received before switch-on", [&] { enable_routing(enabled_at); }, enabled_at - 1ns, false},
        {"received at switch-on", [&] { enable_routing(enabled_at); }, enabled_at, true},
        {"received after switch-on", [&] { enable_routing(enabled_at); }, enabled_at + 1s, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE local_routing_settings SET enabled = 0, enabled_at = NULL");
        c.settings();
        // The cases share one database and one router, so each is judged by how much the counts
        // grow.
        auto calls_before = m_router.calls().size();
        auto events_before = count("outbound_events");
        std::string signal_id = stored_signal(std::to_string(++n), entry_text, c.received_at);
        ASSERT_OK(route(signal_id));
        EXPECT_EQ(m_router.calls().size(), calls_before + (c.routed ? 1 : 0));
        // QUEUED is written by the routing double; a closed gate leaves both status and reason
        // untouched.
        EXPECT_EQ(status_of(signal_id), c.routed ? "QUEUED|NULL" : "REVIEW_ONLY|NULL");
        EXPECT_EQ(count("outbound_events"), events_before + 1); // only ingestion's event
    }
    // One notice for each of the two routed cases, and none for the three stopped at a gate.
    EXPECT_EQ(m_notifications.sent().size(), 2u);
}

TEST_F(LocalRoutingTest, RoutingGetsTheSignalAndSettingsAsStored)
{
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    exec("UPDATE local_routing_settings SET fixed_volume = 0.25, max_signal_age_seconds = 45, require_stop_loss = 0, "
         "partial_close_fraction = 0.4");
    // The word LIMIT makes this a BuyLimit order, where a plain BUY is stored as MARKET.
    std::string signal_id = stored_signal("1", "BUY LIMIT EURUSD @ 1.0850 SL 1.0820 TP 1.0900", m_clock.now());
    ASSERT_OK(route(signal_id));
    auto calls = m_router.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.kind, "ENTRY");
    EXPECT_EQ(call.signal_id, signal_id);
    EXPECT_EQ(call.signal.symbol, "EURUSD");
    EXPECT_EQ(call.signal.side, "BUY");
    EXPECT_EQ(call.signal.order_type, parser::SignalOrderType::BuyLimit);
    // Exact comparison holds because 1.0850 and 1.085 are the same decimal and give the same
    // double.
    EXPECT_EQ(call.signal.entry_price, 1.085);
    EXPECT_EQ(call.signal.stop_loss, 1.082);
    EXPECT_EQ(call.signal.take_profit, 1.09);
    EXPECT_EQ(call.signal.account_id, "telegram:default");
    EXPECT_EQ(call.signal.channel_id, "-100200");
    // The clock has not moved since the message was built, so now() is still the time of receipt.
    EXPECT_EQ(call.signal.received_at, m_clock.now());
    EXPECT_TRUE(call.signal.manage.empty());
    EXPECT_TRUE(call.settings.enabled);
    EXPECT_EQ(call.settings.fixed_volume, 0.25);
    EXPECT_EQ(call.settings.max_signal_age_seconds, 45);
    EXPECT_EQ(call.settings.enabled_at, at("2026-03-01T09:00:00+00:00"));
    EXPECT_FALSE(call.settings.require_stop_loss);
    EXPECT_EQ(call.settings.partial_close_fraction, 0.4);

    auto sent = m_notifications.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].level, NotificationLevel::Info);
    EXPECT_EQ(sent[0].title, "BUY EURUSD queued");
    EXPECT_EQ(sent[0].message, "Sent to MetaTrader. Waiting for the connector to report the fill.");
    EXPECT_EQ(sent[0].action_route, std::nullopt);
    EXPECT_EQ(sent[0].action_label, std::nullopt);

    // Once the signal has left REVIEW_ONLY nothing happens again.
    ASSERT_OK(route(signal_id));
    EXPECT_EQ(m_router.calls().size(), 1u);
    EXPECT_EQ(m_notifications.sent().size(), 1u);
}

TEST_F(LocalRoutingTest, RefusalBlocksTheSignalQueuesAnEventAndWarns)
{
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    std::string signal_id = stored_signal("1", entry_without_stop_text, m_clock.now());
    // The double refuses whatever it is given; it does not look for the missing stop itself.
    m_router.answer = std::unexpected(routing::RoutingRefusal {"signal has no stop loss"});
    ASSERT_OK(route(signal_id));

    EXPECT_EQ(status_of(signal_id), "BLOCKED|signal has no stop loss");
    // One event comes from storing the message and one from blocking the signal.
    EXPECT_EQ(count("outbound_events"), 2);
    // The highest rowid is the newest event, here the one for the block. The match needs both keys
    // side by side in this order.
    EXPECT_THAT(query("SELECT payload_json FROM outbound_events ORDER BY rowid DESC LIMIT 1"),
        ::testing::HasSubstr(R"("routing_reason":"signal has no stop loss","routing_status":"BLOCKED")"));
    auto sent = m_notifications.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].level, NotificationLevel::Warning);
    EXPECT_EQ(sent[0].title, "BUY EURUSD was not placed");
    EXPECT_EQ(sent[0].message, "The signal named no stop loss, and this device refuses unprotected entries.");
    EXPECT_EQ(sent[0].action_route, "/routing");
    EXPECT_EQ(sent[0].action_label, "Adjust routing");

    // An unknown refusal is shown as itself; without a sender the signal is still blocked.
    std::string second = stored_signal("2", entry_text, m_clock.now());
    m_router.answer = std::unexpected(routing::RoutingRefusal {"no destination could take this signal"});
    ASSERT_OK(route(second, false));
    EXPECT_EQ(status_of(second), "BLOCKED|no destination could take this signal");
    EXPECT_EQ(m_notifications.sent().size(), 1u);
    // A reason without its own wording is shown as it stands, with only the first letter made a
    // capital.
    EXPECT_EQ(not_placed_notification("SELL", "XAUUSD", "no destination could take this signal").message,
        "No destination could take this signal");
}

TEST_F(LocalRoutingTest, ManagementSignalGoesToManagementRouting)
{
    enable_routing(at("2026-03-01T09:00:00+00:00"));
    std::string signal_id = stored_signal("1", "close 100% and move sl to be", m_clock.now());
    // A management signal that names no instrument stores an empty symbol, not NULL, which would
    // have made the joined text NULL.
    ASSERT_EQ(query("SELECT symbol || '|' || intent FROM normalized_signals WHERE signal_id = ?", signal_id), "|MANAGE");
    ASSERT_OK(route(signal_id));
    auto calls = m_router.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "MANAGE");
    // One message can carry several instructions: closing and moving the stop are two intents of a
    // single signal and reach the router in one call.
    EXPECT_EQ(calls[0].signal.manage.size(), 2u);
    auto sent = m_notifications.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The two intents are joined with " + ", and "trade" stands in for the empty symbol.
    EXPECT_EQ(sent[0].title, "Close + Move stop to break-even trade queued");

    // A claim taken elsewhere: success with nothing queued sends nothing.
    std::string second = stored_signal("2", manage_text, m_clock.now());
    // False is neither success with an order nor a refusal, so the signal must not be blocked and
    // no warning may go out.
    m_router.answer = false;
    ASSERT_OK(route(second));
    EXPECT_EQ(status_of(second), "REVIEW_ONLY|NULL");
    EXPECT_EQ(m_notifications.sent().size(), 1u);
}

TEST_F(LocalRoutingTest, UnreadableIntentsAndMissingSettingsAreErrors)
{
    std::string signal_id = stored_signal("1", manage_text, m_clock.now());
    // The stored form is a list of intents; a single object in its place is a type error.
    exec("UPDATE normalized_signals SET manage_json = '{\"kind\":\"CLOSE_ALL\"}'");
    // This test has not switched routing on yet, and the unreadable intent is still reported.
    auto routed = route(signal_id);
    ASSERT_FALSE(routed);
    EXPECT_THAT(routed.error().text(), ::testing::StartsWith("stored management intent is unreadable: invalid type"));

    enable_routing(at("2026-03-01T09:00:00+00:00"));
    std::string entry = stored_signal("2", entry_text, m_clock.now());
    // A missing settings row is an error and is not taken as routing being off.
    exec("DELETE FROM local_routing_settings");
    routed = route(entry);
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().text(),
        "local routing persistence failed: no rows returned by a query that expected to return at least one row");
    // The failure does not count as a refusal: the signal stays in review with no reason.
    EXPECT_EQ(status_of(entry), "REVIEW_ONLY|NULL");
    EXPECT_TRUE(m_router.calls().empty());
    EXPECT_TRUE(m_notifications.sent().empty());
}

TEST(SignalLabel, EntryAndManagementSignals)
{
    routing::RoutableSignal entry;
    entry.intent = "ENTRY";
    entry.side = "SELL";
    entry.symbol = "XAUUSD";
    EXPECT_EQ(signal_label(entry), std::make_pair(std::string("SELL"), std::string("XAUUSD")));

    routing::RoutableSignal manage;
    manage.intent = "MANAGE";
    // The intents keep their order in the label, and the price 1950.0 is written as 1950.
    manage.manage = {protocol::ManageIntent {protocol::ManageIntent::SetTarget {2, 1950.0}},
        protocol::ManageIntent {protocol::ManageIntent::CloseAll {}}};
    EXPECT_EQ(signal_label(manage), std::make_pair(std::string("TP2 to 1950 + Close all"), std::string("trade")));
    manage.symbol = "GBPJPY";
    // With no intents the action is empty, while a known symbol replaces the word "trade".
    manage.manage.clear();
    EXPECT_EQ(signal_label(manage), std::make_pair(std::string(""), std::string("GBPJPY")));
}

}
}
