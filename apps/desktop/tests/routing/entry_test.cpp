#include "routing/entry.hpp"
#include "routing/insert.hpp"
#include "routing/texts.hpp"
#include "routing/routing_fixture.hpp"

#include <fmt/format.h>

#include <array>
#include <barrier>
#include <cstring>
#include <fstream>
#include <thread>

namespace tessarine::routing::entry_test {
namespace {

using namespace testing;
using notifications::NotificationLevel;

constexpr std::string_view entry_text = "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900";

class EntryRoutingTest : public RoutingTest {
protected:
    void two_destinations()
    {
        add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
        add_terminal({.id = std::string(terminal_b), .type = "MT4_LOCAL", .login = "7002", .broker = "Other Broker"});
        add_destination("dest-b", terminal_b, "MT4_LOCAL", std::nullopt, 2.0);
        add_mapping("EURUSD", "EURUSD.m");
    }

    // destination:status:reason:has-command for each outcome row, in destination order.
    std::string outcomes_of(const std::string& signal_id)
    {
        return query("SELECT ifnull(group_concat(row, ' '), '') FROM (SELECT destination_id || ':' || status || ':' || ifnull(reason, '-') "
                     "|| ':' || (command_id IS NOT NULL) AS row FROM signal_destination_routing WHERE signal_id = ? "
                     "ORDER BY destination_id)",
            signal_id);
    }

    RoutableSignal market_signal(TimePoint received_at)
    {
        return RoutableSignal {.symbol = "EURUSD", .side = "BUY", .stop_loss = 1.082, .take_profit = 1.09,
            .account_id = "telegram:default", .received_at = received_at, .intent = "ENTRY", .channel_id = "-100200"};
    }

    LocalRoutingSettings settings() const
    {
        return LocalRoutingSettings {.enabled = true, .fixed_volume = 0.1, .max_signal_age_seconds = 30,
            .enabled_at = m_clock.now() - 1h, .require_stop_loss = true, .partial_close_fraction = 0.5};
    }

    // A stored entry signal the consumer has not routed (routing switched off while it arrived).
    std::string unrouted_signal(std::string message_id, std::string_view text = entry_text)
    {
        exec("UPDATE local_routing_settings SET enabled = 0");
        auto id = post(std::move(message_id), text);
        exec("UPDATE local_routing_settings SET enabled = 1");
        return id;
    }
};

TEST_F(EntryRoutingTest, ChatEntryBecomesOneValidatedCommandPerDestination)
{
    two_destinations();
    std::string signal_id = post("501", entry_text);
    ASSERT_FALSE(signal_id.empty());

    EXPECT_EQ(status_of(signal_id), "QUEUED|-");
    EXPECT_EQ(outcomes_of(signal_id), "dest-a:QUEUED:-:1 dest-b:QUEUED:-:1");
    ASSERT_EQ(count("commands"), 2);
    EXPECT_EQ(count("commands WHERE status = 'QUEUED_FOR_EA' AND action = 'OPEN_POSITION' AND protocol_version = 2"), 2);

    // The payload is the bare command JSON, field by field.
    const struct {
        const char* destination;
        std::string_view terminal;
        const char* account;
        const char* volume;
    } expected[] = {
        {"dest-a", terminal_a, "d24344b1-1f8c-5968-b0ff-24cfc57312eb", "0.1"},
        {"dest-b", terminal_b, nullptr, "0.2"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.destination);
        std::string command_id = query("SELECT command_id FROM signal_destination_routing WHERE destination_id = ?", e.destination);
        std::string account = e.account ? e.account
                                        : destination_account_id("mt4", terminal_b, "Other Broker", "7002").to_string();
        EXPECT_EQ(query("SELECT payload_json FROM commands WHERE command_id = ?", command_id),
            fmt::format(R"({{"action":"OPEN_POSITION","payload":{{"command_id":"{}","signal_id":"{}","account_id":"{}",)"
                        R"("terminal_id":"{}","symbol":"EURUSD.m","side":"BUY","volume":{},"stop_loss":1.082,)"
                        R"("take_profit":1.09,"allowed_slippage_points":20,"magic_number":260719,)"
                        R"("comment":"local Telegram signal","issued_at":"2026-03-01T09:30:00Z",)"
                        R"("expires_at":"2026-03-01T09:30:30Z"}}}})",
                command_id, signal_id, account, e.terminal, e.volume));
        EXPECT_EQ(query("SELECT account_id || '|' || terminal_id || '|' || received_at FROM commands WHERE command_id = ?",
                      command_id),
            account + "|" + std::string(e.terminal) + "|2026-03-01T09:30:00+00:00");
        // Intake saw it: RECEIVED, VALIDATING, QUEUED_FOR_EA.
        EXPECT_EQ(query("SELECT group_concat(status, ',') FROM (SELECT status FROM command_events WHERE command_id = ? "
                        "ORDER BY rowid)",
                      command_id),
            "RECEIVED,VALIDATING,QUEUED_FOR_EA");
        EXPECT_EQ(query("SELECT state || '|' || broker_symbol || '|' || volume || '|' || provider_symbol || '|' || side || '|' "
                        "|| source_external_message_id || '|' || account_id || '|' || channel_id || '|' || source_type "
                        "FROM signal_trades WHERE command_id = ?",
                      command_id),
            fmt::format("REQUESTED|EURUSD.m|{}|EURUSD|BUY|501|telegram:default|-100200|TELEGRAM", e.volume));
        EXPECT_EQ(query("SELECT trade_signal_id || '|' || destination_id || '|' || intent || '|' || ifnull(manage_signal_id, '-') "
                        "FROM signal_trade_commands WHERE command_id = ?",
                      command_id),
            signal_id + "|" + e.destination + "|OPEN|-");
    }
    EXPECT_EQ(query("SELECT routed_command_id FROM normalized_signals WHERE signal_id = ?", signal_id),
        query("SELECT command_id FROM signal_destination_routing WHERE destination_id = 'dest-a'"));
    EXPECT_EQ(query("SELECT json_extract(payload_json, '$.routing_status') FROM outbound_events WHERE event_type = 'SIGNAL' "
                    "ORDER BY rowid DESC LIMIT 1"),
        "QUEUED");

    auto sent = m_notifications.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].level, NotificationLevel::Info);
    EXPECT_EQ(sent[0].title, "BUY EURUSD queued");
}

// Sixteen terminals, two of them logged in to the same account: each gets one command of its own,
// with its own broker symbol and its own volume on its own grid; the one without a mapping is
// refused on its own and the others still trade.
TEST_F(EntryRoutingTest, SignalFannedOutToSixteenTerminalsGivesEachItsOwnCommand)
{
    const int missing = 12;
    for (int i = 0; i < 16; ++i) {
        auto id = fmt::format("d{:02}", i);
        auto terminal = fmt::format("{:08x}-0000-4000-8000-{:012x}", 0x10 + i, i);
        add_terminal({.id = terminal, .login = i < 2 ? "5001" : std::to_string(5000 + i)});
        add_destination(id, terminal, "MT5_LOCAL", i == 5 ? std::optional<double>(0.37) : std::nullopt, 1.0 + 0.5 * i);
        if (i == missing)
            continue;
        double min = i == 7 ? 0.1 : 0.01;
        add_destination_mapping(id, "EURUSD", fmt::format("EURUSD.d{}", i), min, i == 9 ? 0.5 : 100, min);
    }
    std::string signal_id = post("530", entry_text);
    EXPECT_EQ(status_of(signal_id), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(count("commands"), 15);
    EXPECT_EQ(query("SELECT count(DISTINCT terminal_id) || '|' || count(DISTINCT account_id) FROM commands"), "15|15");
    EXPECT_EQ(query("SELECT reason FROM signal_destination_routing WHERE status = 'REJECTED'"),
        "no broker symbol mapping exists for this signal");

    // destination: broker symbol, volume, on the destination's own terminal.
    auto rows = query(
        "SELECT group_concat(row, ' ') FROM (SELECT r.destination_id || ':' || json_extract(c.payload_json, '$.payload.symbol') "
        "|| ':' || json_extract(c.payload_json, '$.payload.volume') || ':' "
        "|| (c.terminal_id = d.terminal_id AND json_extract(c.payload_json, '$.payload.terminal_id') = d.terminal_id) AS row "
        "FROM signal_destination_routing r JOIN commands c ON c.command_id = r.command_id "
        "JOIN routing_destinations d ON d.destination_id = r.destination_id ORDER BY r.destination_id)");
    EXPECT_EQ(rows,
        "d00:EURUSD.d0:0.1:1 d01:EURUSD.d1:0.15:1 d02:EURUSD.d2:0.2:1 d03:EURUSD.d3:0.25:1 d04:EURUSD.d4:0.3:1 "
        "d05:EURUSD.d5:0.37:1 d06:EURUSD.d6:0.4:1 d07:EURUSD.d7:0.4:1 d08:EURUSD.d8:0.5:1 d09:EURUSD.d9:0.5:1 "
        "d10:EURUSD.d10:0.6:1 d11:EURUSD.d11:0.65:1 d13:EURUSD.d13:0.75:1 d14:EURUSD.d14:0.8:1 d15:EURUSD.d15:0.85:1");
    EXPECT_EQ(query("SELECT group_concat(volume, ',') FROM (SELECT volume FROM signal_trades ORDER BY destination_id)"),
        "0.1,0.15,0.2,0.25,0.3,0.37,0.4,0.4,0.5,0.5,0.6,0.65,0.75,0.8,0.85");
}

// A netting account holds one position per symbol: a sell sent while a buy of the same symbol is
// open there, or on its way there, would close or reverse that buy instead of opening a trade of its
// own. It is not sent there, and says why; the hedging destination takes it as its own trade. A
// sell of another symbol, and a further buy, still go to the netting account.
TEST_F(EntryRoutingTest, SellAgainstAnOpenBuyOnANettingAccountIsNotSentThere)
{
    two_destinations();
    add_mapping("GBPUSD", "GBPUSD.m");
    exec("UPDATE terminal_instances SET margin_mode = 'netting' WHERE id = ?", terminal_a);
    constexpr std::string_view refused = "dest-a:REJECTED:the netting account holds a buy of EURUSD.m; a sell would close it:0 "
                                         "dest-b:QUEUED:-:1";
    std::string buy = post("540", entry_text);
    m_clock.advance(1s);
    // Still on its way: it fills into the position the sell would close.
    std::string sell_while_queued = post("541", "Sell EURUSD @ 1.0850 SL 1.0880 TP 1.0800");
    EXPECT_EQ(status_of(sell_while_queued), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(outcomes_of(sell_while_queued), refused);

    fill(buy, "dest-a", 700);
    fill(buy, "dest-b", 701);
    m_clock.advance(1s);
    std::string sell = post("542", "Sell EURUSD @ 1.0845 SL 1.0875 TP 1.0795");
    EXPECT_EQ(status_of(sell), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(outcomes_of(sell), refused);
    EXPECT_EQ(count("signal_trades WHERE destination_id = 'dest-a' AND side = 'SELL'"), 0);

    std::string other_symbol = post("543", "Sell GBPUSD @ 1.2650 SL 1.2680 TP 1.2600");
    EXPECT_EQ(outcomes_of(other_symbol), "dest-a:QUEUED:-:1 dest-b:QUEUED:-:1");
    std::string another_buy = post("544", "Buy EURUSD @ 1.0852 SL 1.0822 TP 1.0902");
    EXPECT_EQ(outcomes_of(another_buy), "dest-a:QUEUED:-:1 dest-b:QUEUED:-:1");
}

// An order of the other side that waits there to trigger nets against the sell when it does: it
// counts as the position it will be, and the refusal names the order.
TEST_F(EntryRoutingTest, SellAgainstAWaitingBuyLimitOnANettingAccountIsNotSentThere)
{
    two_destinations();
    exec("UPDATE terminal_instances SET margin_mode = 'netting' WHERE id = ?", terminal_a);
    std::string order = post("550", "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
    exec("UPDATE signal_trades SET state = 'PENDING', order_ticket = 800, account_login = '5001', "
         "account_broker = 'Demo Broker' WHERE signal_id = ? AND destination_id = 'dest-a'",
        order);
    m_clock.advance(1s);
    std::string sell = post("551", "Sell EURUSD @ 1.0845 SL 1.0875 TP 1.0795");
    EXPECT_EQ(status_of(sell), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(outcomes_of(sell),
        "dest-a:REJECTED:the netting account holds a buy limit order of EURUSD.m; a sell would close it:0 dest-b:QUEUED:-:1");
}

// Every terminal logged in to a netting account holds its one position per symbol: a buy opened
// through one of them counts on the others, found by the account's login and broker as the trades
// sharing a position are. A trade whose account is not known counts on its own destination only;
// an entry still on its way goes to the account its terminal is logged in to now.
TEST_F(EntryRoutingTest, SellAgainstABuyOfTheSameNettingAccountOnAnotherTerminalIsNotSentThere)
{
    two_destinations();
    exec("UPDATE terminal_instances SET margin_mode = 'netting' WHERE id = ?", terminal_a);
    add_terminal_destination("dest-c", {.id = std::string(terminal_c), .margin_mode = "netting"});
    const std::string netted = "REJECTED:the netting account holds a buy of EURUSD.m; a sell would close it:0";
    struct Case {
        const char* name;
        const char* buy_on; // the destination the buy went to alone
        bool filled; // or still on its way
        const char* trade_login; // of the filled buy, at trade_broker; nullptr for an account not known
        const char* trade_broker;
        const char* terminal_c_login; // dest-c's terminal's account now, at terminal_c_broker
        const char* terminal_c_broker;
        std::string dest_a; // the sell's outcome on dest-a
    };
    const std::string sent = "QUEUED:-:1";
    const Case cases[] = {
        {"open through the other terminal", "dest-c", true, "5001", "Demo Broker", "5001", "Demo Broker", netted},
        {"on its way through the other terminal", "dest-c", false, nullptr, nullptr, "5001", "Demo Broker", netted},
        {"the same login at another broker", "dest-c", true, "5001", "Other Broker", "5001", "Other Broker", sent},
        {"another login", "dest-c", true, "5009", "Demo Broker", "5009", "Demo Broker", sent},
        {"on its way to another login", "dest-c", false, nullptr, nullptr, "5009", "Demo Broker", sent},
        {"open through the other terminal, account not known", "dest-c", true, nullptr, nullptr, "5001", "Demo Broker", sent},
        {"open on dest-a, account not known", "dest-a", true, nullptr, nullptr, "5001", "Demo Broker", netted},
        {"open on dest-a, of the account its terminal left", "dest-a", true, "5009", "Demo Broker", "5001", "Demo Broker", sent},
    };
    int n = 560;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED'");
        exec("UPDATE terminal_instances SET account_login = ?, broker = ? WHERE id = ?", c.terminal_c_login,
            c.terminal_c_broker, terminal_c);
        exec("UPDATE routing_destinations SET enabled = (destination_id = ?)", c.buy_on);
        std::string buy = post(std::to_string(n++), entry_text);
        if (c.filled) {
            fill(buy, c.buy_on, n,
                c.trade_login ? std::optional<std::string_view>(c.trade_login) : std::nullopt,
                c.trade_broker ? c.trade_broker : "");
        }
        exec("UPDATE routing_destinations SET enabled = 1");
        m_clock.advance(1s);
        std::string sell = post(std::to_string(n++), "Sell EURUSD @ 1.0845 SL 1.0875 TP 1.0795");
        EXPECT_EQ(query("SELECT status || ':' || ifnull(reason, '-') || ':' || (command_id IS NOT NULL) "
                        "FROM signal_destination_routing WHERE signal_id = ? AND destination_id = 'dest-a'",
                      sell),
            c.dest_a);
    }
}

// A channel that reverses ("close the buy", then "sell"): the buy's close is queued on the netting
// account ahead of the sell, and the terminal runs its commands in that order, so the sell opens a
// trade of its own. Once that close has failed, the buy holds the position again and a sell would
// close it.
TEST_F(EntryRoutingTest, SellAfterTheBuysCloseIsQueuedGoesToTheNettingAccount)
{
    two_destinations();
    allow_management();
    exec("UPDATE terminal_instances SET margin_mode = 'netting' WHERE id = ?", terminal_a);
    std::string buy = post("550", entry_text);
    fill(buy, "dest-a", 700);
    fill(buy, "dest-b", 701);
    m_clock.advance(1s);
    post("551", "close", "550");
    ASSERT_EQ(count("commands WHERE action = 'CLOSE_POSITION' AND status = 'QUEUED_FOR_EA'"), 2);
    m_clock.advance(1s);

    std::string sell = post("552", "Sell EURUSD @ 1.0850 SL 1.0880 TP 1.0800");
    EXPECT_EQ(outcomes_of(sell), "dest-a:QUEUED:-:1 dest-b:QUEUED:-:1");

    exec("UPDATE commands SET status = 'FAILED' WHERE action = 'CLOSE_POSITION'");
    m_clock.advance(1s);
    std::string after_failed_close = post("553", "Sell EURUSD @ 1.0845 SL 1.0875 TP 1.0795");
    EXPECT_EQ(outcomes_of(after_failed_close),
        "dest-a:REJECTED:the netting account holds a buy of EURUSD.m; a sell would close it:0 dest-b:QUEUED:-:1");
}

// A signal that went to some destinations only tells the trader so, with the first refusal and how
// many more there were; it said only that it was queued, as if every account would trade it.
TEST_F(EntryRoutingTest, APartlyRoutedSignalsNotificationTellsTheRefusals)
{
    struct Case {
        const char* name;
        int refused; // of three destinations, the first ones are offline
        NotificationLevel level;
        std::string title;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"every destination", 0, NotificationLevel::Info, "BUY EURUSD queued",
            "Sent to MetaTrader. Waiting for the connector to report the fill."},
        {"one refused", 1, NotificationLevel::Warning, "BUY EURUSD partly queued",
            "Sent to MetaTrader on 2 of 3 destinations. Not sent to Terminal aaaa: routing terminal is offline."},
        {"two refused", 2, NotificationLevel::Warning, "BUY EURUSD partly queued",
            "Sent to MetaTrader on 1 of 3 destinations. Not sent to Terminal aaaa: routing terminal is offline (+1 more)."},
    };
    add_mapping("EURUSD", "EURUSD.m");
    int n = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM routing_destinations");
        exec("DELETE FROM terminal_instances");
        int i = 0;
        for (auto id : {terminal_a, terminal_b, terminal_c}) {
            add_terminal_destination(std::string("dest-") + id.front(),
                {.id = std::string(id), .seen_ago = i++ < c.refused ? 5min : 5s});
        }
        post(std::to_string(++n), entry_text);
        auto sent = m_notifications.sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().level, c.level);
        EXPECT_EQ(sent.back().title, c.title);
        EXPECT_EQ(sent.back().message, c.message);
    }
}

TEST_F(EntryRoutingTest, OfflineDestinationIsRefusedWhileTheOtherTakesTheSignal)
{
    add_terminal_destination("dest-a", {.id = std::string(terminal_a), .seen_ago = 5min});
    add_terminal_destination("dest-b", {.id = std::string(terminal_b)});
    add_mapping("EURUSD", "EURUSD.m");

    std::string signal_id = post("502", entry_text);
    EXPECT_EQ(status_of(signal_id), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(outcomes_of(signal_id), "dest-a:REJECTED:routing terminal is offline:0 dest-b:QUEUED:-:1");
    EXPECT_EQ(count("commands"), 1);
    EXPECT_EQ(count("commands WHERE terminal_id = '" + std::string(terminal_b) + "' AND status = 'QUEUED_FOR_EA'"), 1);
    EXPECT_EQ(count("signal_trades"), 1);
    EXPECT_EQ(query("SELECT routed_command_id FROM normalized_signals"), query("SELECT command_id FROM commands"));
    EXPECT_EQ(m_notifications.sent().size(), 1u);
}

TEST_F(EntryRoutingTest, RefusalsBlockTheSignalWithTheirText)
{
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string_view text;
        std::string reason;
        std::string outcomes;
    };
    std::vector<Case> cases = {
        {"no destination", [] {}, entry_text, "no routing destination is configured", ""},
        {"no mapping anywhere",
            [&] {
                add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
                add_terminal_destination("dest-b", {.id = std::string(terminal_b)});
            },
            entry_text, "no broker symbol mapping exists for this signal",
            "dest-a:REJECTED:no broker symbol mapping exists for this signal:0 "
            "dest-b:REJECTED:no broker symbol mapping exists for this signal:0"},
        {"selection refusal comes first",
            [&] {
                add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
                add_terminal_destination("dest-b", {.id = std::string(terminal_b), .login = std::nullopt});
            },
            entry_text, "terminal account identity is missing",
            "dest-a:REJECTED:no broker symbol mapping exists for this signal:0 "
            "dest-b:REJECTED:terminal account identity is missing:0"},
        {"volume below the minimum",
            [&] {
                add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
                add_mapping("EURUSD", "EURUSD", 0.5, 10, 0.1);
            },
            entry_text, "fixed volume is below the mapped broker minimum",
            "dest-a:REJECTED:fixed volume is below the mapped broker minimum:0"},
        {"no stop loss",
            [&] {
                add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
                add_mapping("EURUSD", "EURUSD");
            },
            "BUY EURUSD TP 1.0900", "signal has no stop loss", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM routing_destinations");
        exec("DELETE FROM terminal_instances");
        exec("DELETE FROM local_symbol_mappings");
        c.setup();
        auto before = m_notifications.sent().size();
        std::string signal_id = post(std::to_string(++n), c.text);
        EXPECT_EQ(status_of(signal_id), "BLOCKED|" + c.reason);
        EXPECT_EQ(outcomes_of(signal_id), c.outcomes);
        EXPECT_EQ(count("commands"), 0);
        EXPECT_EQ(count("signal_trades"), 0);
        auto sent = m_notifications.sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().level, NotificationLevel::Warning);
        EXPECT_EQ(sent.back().message, explain_refusal(c.reason).message);
    }
}

TEST_F(EntryRoutingTest, FreshnessWindowIncludesItsLastNanosecond)
{
    two_destinations();
    std::string fresh = unrouted_signal("1");
    std::string stale = unrouted_signal("2");
    auto received = m_clock.now() - 30s;

    auto routed = route_entry_signal(*pool().acquire().value(), fresh, market_signal(received), settings(), m_clock);
    ASSERT_OK(routed);
    EXPECT_TRUE(*routed);

    auto refused = route_entry_signal(*pool().acquire().value(), stale, market_signal(received - 1ns), settings(), m_clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "signal exceeded the configured freshness window");
    EXPECT_EQ(status_of(stale), "REVIEW_ONLY|-");

    // Clock skew: a signal from the future is fresh.
    EXPECT_FALSE(exceeds_freshness_window(m_clock.now() + 10s, m_clock.now(), 5));
}

TEST_F(EntryRoutingTest, WithoutTheStopLossRuleTheCommandCarriesNoStop)
{
    two_destinations();
    exec("UPDATE local_routing_settings SET require_stop_loss = 0");
    std::string signal_id = post("1", "BUY EURUSD TP 1.0900");
    EXPECT_EQ(status_of(signal_id), "QUEUED|-");
    EXPECT_EQ(count("commands WHERE json_extract(payload_json, '$.payload.stop_loss') IS NULL AND status = 'QUEUED_FOR_EA'"), 2);
}

TEST_F(EntryRoutingTest, PendingOrderCarriesItsPriceAndNoSide)
{
    add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
    add_mapping("EURUSD", "EURUSD");
    std::string signal_id = post("1", "BUY LIMIT EURUSD @ 1.0850 SL 1.0820 TP 1.0900");
    EXPECT_EQ(status_of(signal_id), "QUEUED|-");
    std::string command_id = query("SELECT command_id FROM commands");
    auto issued = support::format_json_time(m_clock.now());
    EXPECT_EQ(query("SELECT payload_json FROM commands"),
        fmt::format(R"({{"action":"PLACE_PENDING_ORDER","payload":{{"command_id":"{}","account_id":"{}","terminal_id":"{}",)"
                    R"("issued_at":"{}","expires_at":"2026-03-01T09:30:30Z","symbol":"EURUSD","order_type":"BUY_LIMIT",)"
                    R"("volume":0.1,"price":1.085,"stop_loss":1.082,"take_profit":1.09,"expiration_unix":null,)"
                    R"("allowed_slippage_points":20,"magic_number":260719,"comment":"local Telegram signal"}}}})",
            command_id, "d24344b1-1f8c-5968-b0ff-24cfc57312eb", terminal_a, issued));
}

TEST_F(EntryRoutingTest, EntryCommandsAreBuiltFieldByField)
{
    UsableDestination destination {.destination_id = "d", .terminal_id = std::string(terminal_a),
        .terminal_uuid = *support::Uuid::parse(terminal_a), .account_uuid = support::Uuid::v4(), .volume = 1};
    auto now = m_clock.now();
    auto signal = market_signal(now);
    const std::string signal_id = "0e0f6a52-8b4f-4f3e-9a57-3d3c1c1e7b01";

    auto first = build_entry_command(signal_id, signal, destination, "EURUSD.m", 0.2, now);
    auto second = build_entry_command(signal_id, signal, destination, "EURUSD.m", 0.2, now);
    ASSERT_OK(first);
    ASSERT_OK(second);
    EXPECT_NE(first->context().command_id, second->context().command_id);
    EXPECT_EQ(first->context().expires_at - first->context().issued_at, 30s);

    signal.side = "SELL";
    auto sell = build_entry_command(signal_id, signal, destination, "EURUSD.m", 0.2, now);
    ASSERT_OK(sell);
    EXPECT_EQ(std::get<protocol::OpenPositionCommand>(sell->payload()).side, protocol::Side::Sell);

    // A side that is not one of the two words opens nothing.
    signal.side = "buy";
    auto odd = build_entry_command(signal_id, signal, destination, "EURUSD.m", 0.2, now);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "signal side is neither BUY nor SELL");

    signal.side = "BUY";
    auto bad_id = build_entry_command("signal-7", signal, destination, "EURUSD.m", 0.2, now);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().message, "signal ID is invalid");

    // A pending order carries no signal id, so any id will do; it needs its price.
    signal.order_type = signals::parser::SignalOrderType::SellStop;
    signal.entry_price = 1.07;
    auto pending = build_entry_command("signal-7", signal, destination, "EURUSD.m", 0.2, now);
    ASSERT_OK(pending);
    const auto& order = std::get<protocol::PlacePendingOrderCommand>(pending->payload());
    EXPECT_EQ(order.order_type, protocol::OrderType::SellStop);
    EXPECT_EQ(order.price, 1.07);
    EXPECT_FALSE(order.expiration_unix);
    signal.entry_price.reset();
    auto priceless = build_entry_command("signal-7", signal, destination, "EURUSD.m", 0.2, now);
    ASSERT_FALSE(priceless);
    EXPECT_EQ(priceless.error().message, "pending order has no entry price");
}

TEST_F(EntryRoutingTest, SignalRoutedTwiceQueuesItsCommandsOnce)
{
    two_destinations();
    std::string signal_id = unrouted_signal("1");
    auto signal = market_signal(m_clock.now());

    // Two consumers race for the same signal.
    constexpr int racers = 4;
    std::barrier start(racers);
    std::vector<RoutingAnswer> answers(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[i] = route_entry_signal(*pool().acquire().value(), signal_id, signal, settings(), m_clock);
        });
    }
    for (auto& thread : threads)
        thread.join();

    int routed = 0;
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value()) << answer.error().reason;
        routed += *answer ? 1 : 0;
    }
    EXPECT_EQ(routed, 1);
    EXPECT_EQ(count("commands"), 2);
    EXPECT_EQ(count("signal_trades"), 2);
    EXPECT_EQ(count("signal_trade_commands"), 2);
    EXPECT_EQ(status_of(signal_id), "QUEUED|-");

    // Later runs prepare commands and lose the claim; nothing more is written.
    auto again = route_entry_signal(*pool().acquire().value(), signal_id, signal, settings(), m_clock);
    ASSERT_OK(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(count("commands"), 2);
    EXPECT_EQ(count("command_events"), 6);
}

TEST_F(EntryRoutingTest, FailureOfALaterStepLeavesNothingOfTheRun)
{
    two_destinations();
    std::string signal_id = unrouted_signal("1");
    auto events_before = count("outbound_events");
    exec("CREATE TRIGGER refuse_second_trade BEFORE INSERT ON signal_trades WHEN NEW.destination_id = 'dest-b' "
         "BEGIN SELECT RAISE(ABORT, 'ledger is read-only'); END");

    auto answer = route_entry_signal(*pool().acquire().value(), signal_id, market_signal(m_clock.now()), settings(), m_clock);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().reason, "could not record the trade for this signal: error returned from database: (code: 1811) "
                                     "ledger is read-only");
    EXPECT_EQ(status_of(signal_id), "REVIEW_ONLY|-");
    for (auto table : {"commands", "command_events", "signal_trades", "signal_trade_commands", "signal_destination_routing"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("outbound_events"), events_before);
}

// A chat message is stored, parsed and routed in one write transaction. Routing that fails half-way
// through takes back everything it wrote and nothing else: the message stays stored as parsed, no
// command is left. A refusal is recorded as one; a failure to record even that leaves the signal
// waiting in the inbox.
TEST_F(EntryRoutingTest, RoutingThatFailsHalfWayLeavesTheStoredMessageAndNoCommand)
{
    struct Case {
        const char* name;
        std::vector<std::string> triggers;
        std::string status;
        std::string outcomes;
    };
    const Case cases[] = {
        {"the second trade cannot be written",
            {"CREATE TRIGGER fail_b BEFORE INSERT ON signal_trades WHEN NEW.destination_id = 'dest-b' "
             "BEGIN SELECT RAISE(ABORT, 'ledger is read-only'); END"},
            "BLOCKED|could not record the trade for this signal: error returned from database: (code: 1811) ledger is read-only",
            ""},
        {"neither the trade nor the refusal can be written",
            {"CREATE TRIGGER fail_b BEFORE INSERT ON signal_trades WHEN NEW.destination_id = 'dest-b' "
             "BEGIN SELECT RAISE(ABORT, 'ledger is read-only'); END",
                "CREATE TRIGGER fail_block BEFORE UPDATE ON normalized_signals WHEN NEW.routing_status = 'BLOCKED' "
                "BEGIN SELECT RAISE(ABORT, 'inbox is read-only'); END"},
            "REVIEW_ONLY|-", ""},
        {"the last outcome cannot be written",
            {"CREATE TRIGGER fail_outcome BEFORE INSERT ON signal_destination_routing WHEN NEW.destination_id = 'dest-b' "
             "BEGIN SELECT RAISE(ABORT, 'outcomes are read-only'); END"},
            "BLOCKED|local routing persistence failed: error returned from database: (code: 1811) outcomes are read-only",
            ""},
    };
    two_destinations();
    int message = 600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& trigger : c.triggers)
            exec(trigger);
        auto message_id = std::to_string(++message);
        std::string signal_id = post(message_id, entry_text);
        ASSERT_FALSE(signal_id.empty());
        EXPECT_EQ(query("SELECT status FROM source_messages WHERE message_id = ?", message_id), "PARSED");
        EXPECT_EQ(status_of(signal_id), c.status);
        EXPECT_EQ(outcomes_of(signal_id), c.outcomes);
        for (auto table : {"commands", "command_events", "signal_trades", "signal_trade_commands"})
            EXPECT_EQ(count(table), 0) << table;
        for (auto name : {"fail_b", "fail_block", "fail_outcome"})
            exec(std::string("DROP TRIGGER IF EXISTS ") + name);
    }
}

// Once the log has been copied into the database file, the next commit starts it over from its
// beginning, unless a connection is still reading: a statement left un-reset or a read transaction
// left open after a message would let the log grow for as long as the agent runs.
TEST_F(EntryRoutingTest, AfterEachKindOfMessageTheLogStartsOverOnceCopied)
{
    // The log's salt, which changes each time it starts over.
    auto log_salt = [&] {
        std::ifstream file(path() + "-wal", std::ios::binary);
        std::array<char, 24> header {};
        file.read(header.data(), header.size());
        std::uint64_t salt = 0;
        std::memcpy(&salt, header.data() + 16, sizeof salt);
        return salt;
    };
    // A passive checkpoint on a connection of its own, as the pool's background task runs it,
    // until it has copied every frame (it is refused while the background one runs; a connection
    // still reading an older snapshot keeps the frames after it).
    ASSERT_OK_AND_ASSIGN(auto checkpointer, database::open_connection(path()));
    auto copy_whole_log = [&] {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            {
                ASSERT_OK_AND_ASSIGN(auto stmt, checkpointer.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
                ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
                ASSERT_TRUE(row);
                if (stmt.int64(0) == 0 && stmt.int64(1) > 0 && stmt.int64(1) == stmt.int64(2))
                    return;
                if (std::chrono::steady_clock::now() > deadline)
                    FAIL() << "frames copied: " << stmt.int64(2) << " of " << stmt.int64(1);
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    two_destinations();
    const struct {
        const char* name;
        std::string text;
        std::string status;
    } cases[] = {
        {"routed to both terminals", std::string(entry_text), "QUEUED|-"},
        {"refused for want of a symbol mapping", "Buy GBPUSD @ 1.2500 SL 1.2400 TP 1.2600",
            "BLOCKED|no broker symbol mapping exists for this signal"},
        {"not a signal", "good morning, traders", ""},
    };
    int message = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string signal_id = post(std::to_string(++message), c.text);
        EXPECT_EQ(signal_id.empty() ? "" : status_of(signal_id), c.status);
        // A checkpoint that happens to hold a lock at that instant makes a commit append instead;
        // a connection left reading makes every one of them append.
        bool started_over = false;
        for (int attempt = 0; attempt < 3 && !started_over; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(copy_whole_log());
            auto salt = log_salt();
            post(std::to_string(++message), "still here");
            started_over = log_salt() != salt;
        }
        EXPECT_TRUE(started_over);
    }
}

// A mapping written past the settings' checks names a symbol no terminal accepts: the intake
// rejects the command, so nothing was sent to that destination.
TEST_F(EntryRoutingTest, CommandThatIntakeRejectsRefusesItsDestination)
{
    struct Case {
        const char* name;
        bool second_destination;
        std::string status;
        std::string outcomes;
        std::string trades; // destination:state
        NotificationLevel level;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"the only destination", false, "BLOCKED|symbol is invalid", "dest-a:REJECTED:symbol is invalid:0",
            "dest-a:CANCELLED", NotificationLevel::Warning, "BUY EURUSD was not placed"},
        {"one of two", true, "PARTIALLY_ROUTED|-", "dest-a:REJECTED:symbol is invalid:0 dest-b:QUEUED:-:1",
            "dest-a:CANCELLED dest-b:REQUESTED", NotificationLevel::Warning, "BUY EURUSD partly queued"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto table : {"routing_destinations", "terminal_instances", "destination_symbol_mappings", "local_symbol_mappings"})
            exec(std::string("DELETE FROM ") + table);
        add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
        add_destination_mapping("dest-a", "EURUSD", "EUR/USD");
        if (c.second_destination) {
            add_terminal_destination("dest-b", {.id = std::string(terminal_b)});
            add_mapping("EURUSD", "EURUSD.m");
        }
        auto before = m_notifications.sent().size();
        std::string signal_id = post(std::to_string(++n), entry_text);

        EXPECT_EQ(status_of(signal_id), c.status);
        EXPECT_EQ(outcomes_of(signal_id), c.outcomes);
        // The rejected command keeps its row, its status and its result for the cloud service.
        std::string rejected = query("SELECT c.command_id FROM commands c JOIN signal_trades t ON t.command_id = c.command_id "
                                     "WHERE t.signal_id = ? AND t.destination_id = 'dest-a' AND c.status = 'REJECTED' "
                                     "AND c.completed_at IS NOT NULL",
            signal_id);
        EXPECT_EQ(query("SELECT json_extract(payload_json, '$.reason') FROM outbound_events WHERE event_type = "
                        "'COMMAND_RESULT' AND json_extract(payload_json, '$.commandId') = ?",
                      rejected),
            "symbol is invalid");
        EXPECT_EQ(query("SELECT group_concat(row, ' ') FROM (SELECT destination_id || ':' || state AS row FROM signal_trades "
                        "WHERE signal_id = ? ORDER BY destination_id)",
                      signal_id),
            c.trades);
        EXPECT_EQ(query("SELECT ifnull(routed_command_id, '-') FROM normalized_signals WHERE signal_id = ?", signal_id),
            c.second_destination ? query("SELECT command_id FROM signal_trades WHERE signal_id = ? AND destination_id = 'dest-b'",
                                       signal_id)
                                 : "-");
        EXPECT_EQ(query("SELECT json_extract(payload_json, '$.routing_status') FROM outbound_events WHERE event_type = "
                        "'SIGNAL' ORDER BY rowid DESC LIMIT 1"),
            c.status.substr(0, c.status.find('|')));
        auto sent = m_notifications.sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().level, c.level);
        EXPECT_EQ(sent.back().title, c.title);
    }
}

// A run after one that left a ledger row for the destination (its command turned down, the signal
// handed back) replaces that row with the new command's, read afresh from the signal and message.
TEST_F(EntryRoutingTest, LedgerRowOfAnEarlierRunIsReplaced)
{
    two_destinations();
    std::string signal_id = unrouted_signal("601");
    exec("INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, "
         "source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at) "
         "SELECT signal_id, 'dest-a', 'old-account', 'old-channel', source_message_id, 'old', 'old-command', 'EURUSD', "
         "'OLD', 'SELL', 9, 'CANCELLED', 'x', 'x' FROM normalized_signals WHERE signal_id = ?",
        signal_id);
    auto routed = route_entry_signal(*pool().acquire().value(), signal_id, market_signal(m_clock.now()), settings(), m_clock);
    ASSERT_OK(routed);
    EXPECT_TRUE(*routed);
    EXPECT_EQ(query("SELECT group_concat(row, ' ') FROM (SELECT destination_id || '|' || state || '|' || broker_symbol || '|' "
                    "|| side || '|' || volume || '|' || source_external_message_id || '|' || account_id || '|' || channel_id "
                    "|| '|' || (command_id = (SELECT command_id FROM signal_destination_routing r WHERE r.signal_id = t.signal_id "
                    "AND r.destination_id = t.destination_id)) AS row FROM signal_trades t WHERE signal_id = ? "
                    "ORDER BY destination_id)",
                  signal_id),
        "dest-a|REQUESTED|EURUSD.m|BUY|0.1|601|telegram:default|-100200|1 "
        "dest-b|REQUESTED|EURUSD.m|BUY|0.2|601|telegram:default|-100200|1");
}

TEST_F(EntryRoutingTest, OutcomeRowIsReplacedButKeepsItsTime)
{
    std::string signal_id = unrouted_signal("1");
    auto lease = pool().acquire();
    ASSERT_OK(lease);
    ASSERT_OK(record_destination_outcome(**lease, signal_id, "dest-a", "REJECTED", "routing terminal is offline", std::nullopt,
        at("2026-03-01T09:00:00+00:00")));
    ASSERT_OK(record_destination_outcome(**lease, signal_id, "dest-a", "QUEUED", std::nullopt, "c-1",
        at("2026-03-01T09:10:00+00:00")));
    EXPECT_EQ(query("SELECT count(*) || '|' || status || '|' || ifnull(reason, '-') || '|' || command_id || '|' || created_at "
                    "FROM signal_destination_routing"),
        "1|QUEUED|-|c-1|2026-03-01T09:00:00+00:00");
    EXPECT_EQ(refusal_text(std::nullopt), "no destination could take this signal");
    EXPECT_EQ(refusal_text("routing terminal is offline"), "routing terminal is offline");
}

}
}
