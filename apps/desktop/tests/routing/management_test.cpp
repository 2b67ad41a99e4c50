#include "execution.hpp"
#include "routing/in_flight.hpp"
#include "routing/insert.hpp"
#include "signals/store.hpp"
#include "signals/trade_results.hpp"
#include "routing/management.hpp"
#include "routing/routing_fixture.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

namespace tessarine::routing::management_test {
namespace {

using namespace testing;
using notifications::NotificationLevel;
using protocol::ClosePortion;
using protocol::ManageIntent;

constexpr std::string_view entry_text = "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900";

class ManagementRoutingTest : public RoutingTest {
protected:
    static constexpr std::string_view other_channel = "-100300";

    void SetUp() override
    {
        RoutingTest::SetUp();
        add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
        add_terminal({.id = std::string(terminal_b), .type = "MT4_LOCAL", .login = "7002"});
        add_destination("dest-b", terminal_b, "MT4_LOCAL", std::nullopt, 3.0);
        add_mapping("EURUSD", "EURUSD.m");
        add_mapping("XAUUSD", "GOLD");
        allow_management();
    }

    // An entry routed to both destinations and filled on both: tickets 100 + n and 200 + n.
    std::string filled_entry(std::string message_id, std::string_view text = entry_text, int n = 1)
    {
        std::string signal_id = post(std::move(message_id), text);
        EXPECT_EQ(query("SELECT routing_status FROM normalized_signals WHERE signal_id = ?", signal_id), "QUEUED");
        fill(signal_id, "dest-a", 100 + n);
        fill(signal_id, "dest-b", 200 + n);
        m_clock.advance(1s); // later entries are newer trades
        return signal_id;
    }

    // Message "10" posted in this channel and in another one, "-100300" (there as `their_text`),
    // both filled on dest-a into one netting position, ticket 500; dest-b is off. The signal of
    // this channel's entry. The account reads as netting once both are routed: an entry of the
    // other side is no longer sent there, but trades of both sides from before that share a
    // position still.
    std::string shared_position_entries(std::string_view their_text = entry_text)
    {
        exec("INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, manage_enabled) "
             "VALUES ('telegram:default', ?, 'Other Room', 'channel', '2026-01-01T00:00:00+00:00', 1)",
            other_channel);
        exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
        std::string ours = post("10", entry_text);
        std::string theirs = post("10", their_text, std::nullopt, other_channel);
        exec("UPDATE terminal_instances SET margin_mode = 'netting' WHERE id = ?", terminal_a);
        fill(ours, "dest-a", 500);
        fill(theirs, "dest-a", 500);
        m_clock.advance(1s);
        return ours;
    }

    // A pending order posted as message `n` and an instruction answering it as message n + 1: the
    // order placed on dest-a as `ticket` before the instruction came, or, met on its way, after.
    // The instruction's signal.
    std::string instruction_to_order(int n, std::int64_t ticket, std::string_view instruction, bool met_on_its_way)
    {
        std::string entry = post(std::to_string(n), "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
        if (met_on_its_way)
            deliver_entry(entry, {"dest-a"});
        else
            exec("UPDATE signal_trades SET state = 'PENDING', order_ticket = ? WHERE signal_id = ?", ticket, entry);
        std::string signal_id = post(std::to_string(n + 1), instruction, std::to_string(n));
        if (met_on_its_way)
            apply_result(entry, "dest-a", "FILLED", {.order_ticket = ticket});
        return signal_id;
    }

    // The commands of a management signal as action:terminal-prefix:ticket-or-volume, in insertion order.
    std::string commands_of(const std::string& signal_id)
    {
        return query(
            "SELECT ifnull(group_concat(row, ' '), '') FROM (SELECT c.action || ':' || substr(c.terminal_id, 1, 2) || ':' || "
            "ifnull(json_extract(c.payload_json, '$.payload.position_ticket'), json_extract(c.payload_json, '$.payload.order_ticket')) "
            "|| ifnull(':' || json_extract(c.payload_json, '$.payload.volume'), '') AS row "
            "FROM commands c JOIN signal_trade_commands l ON l.command_id = c.command_id WHERE l.manage_signal_id = ? "
            "ORDER BY c.rowid)",
            signal_id);
    }

    // The commands of a management signal, or the reason it was refused when it made none.
    std::string commands_or_refusal(const std::string& signal_id)
    {
        auto commands = commands_of(signal_id);
        return commands.empty() ? query("SELECT routing_reason FROM normalized_signals WHERE signal_id = ?", signal_id)
                                : commands;
    }

    // An entry's commands as the bridge leaves them once fetched, for the named destinations.
    void deliver_entry(const std::string& signal_id, std::initializer_list<std::string_view> destinations)
    {
        for (auto destination : destinations) {
            exec("UPDATE commands SET status = 'DELIVERED_TO_EA' WHERE command_id = "
                 "(SELECT command_id FROM signal_trades WHERE signal_id = ? AND destination_id = ?)",
                signal_id, destination);
        }
    }

    // As the terminal bridge does with the result of an entry's command, in one transaction.
    void apply_result(const std::string& signal_id, std::string_view destination_id, std::string_view status,
        const signals::ResultTickets& tickets)
    {
        settle(query("SELECT command_id FROM signal_trades WHERE signal_id = ? AND destination_id = ?", signal_id,
                   destination_id),
            status, tickets);
    }

    // As the terminal bridge does with a command's result, in one transaction.
    void settle(const std::string& command_id, std::string_view status, const signals::ResultTickets& tickets)
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        auto& db = lease.connection();
        ASSERT_OK_AND_ASSIGN(auto transaction, support::sqlite::Transaction::begin(db));
        ASSERT_OK(execution::set_command_status(db, *support::Uuid::parse(command_id), status, std::nullopt, m_clock.now()));
        ASSERT_OK(signals::apply_command_result(db, command_id, status, tickets, m_clock.now()));
        ASSERT_OK(queue_close_on_fill(db, command_id, status, tickets.executed_volume, m_clock.now()));
        ASSERT_OK(transaction.commit());
    }

    // As the terminal bridge does with the report of the position `ticket`, opened by the order
    // `order` (by default the position's own ticket).
    void report_fill(std::string_view destination_id, std::int64_t ticket, std::optional<std::int64_t> order = std::nullopt)
    {
        signals::PositionReport report {ticket, order};
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        auto& db = lease.connection();
        ASSERT_OK_AND_ASSIGN(auto transaction, support::sqlite::Transaction::begin(db));
        ASSERT_OK(signals::open_filled_pending_trade(db, std::string(destination_id), report, m_clock.now()));
        ASSERT_OK(queue_close_on_order_fill(db, destination_id, report.order(), m_clock.now()));
        ASSERT_OK(transaction.commit());
    }

    // As the terminal bridge does with the report of a position's close.
    void report_closed(std::string_view destination_id, std::int64_t ticket)
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        ASSERT_OK(signals::close_trade_by_ticket(lease.connection(), std::string(destination_id), ticket, m_clock.now()));
    }

    // As the bridge does with an entry handed out and never acknowledged.
    void end_unacknowledged_entry(const std::string& signal_id)
    {
        end_unacknowledged(query("SELECT command_id FROM signal_trades WHERE signal_id = ?", signal_id));
    }

    // As the bridge does with a command handed out and never acknowledged.
    void end_unacknowledged(const std::string& command)
    {
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        ASSERT_OK_AND_ASSIGN(bool ended, execution::end_unacknowledged_command(lease.connection(), command,
                                             query("SELECT account_id FROM commands WHERE command_id = ?", command),
                                             m_clock.now()));
        ASSERT_TRUE(ended);
    }

    // destination:status:reason:the status of the row's command of this signal, "-" for none.
    std::string outcomes_with_commands_of(const std::string& signal_id)
    {
        return query("SELECT group_concat(row, ' ') FROM (SELECT r.destination_id || ':' || r.status || ':' "
                     "|| ifnull(r.reason, '-') || ':' || ifnull(c.status, '-') AS row "
                     "FROM signal_destination_routing r LEFT JOIN signal_trade_commands l "
                     "ON l.command_id = r.command_id AND l.manage_signal_id = r.signal_id "
                     "LEFT JOIN commands c ON c.command_id = l.command_id WHERE r.signal_id = ? "
                     "ORDER BY r.destination_id)",
            signal_id);
    }

    std::string outcomes_of(const std::string& signal_id)
    {
        return query("SELECT ifnull(group_concat(row, ' '), '') FROM (SELECT destination_id || ':' || status || ':' || "
                     "ifnull(reason, '-') AS row FROM signal_destination_routing WHERE signal_id = ? ORDER BY destination_id)",
            signal_id);
    }
};

TEST_F(ManagementRoutingTest, ReplyClosesTheTradesOfTheEntryItAnswers)
{
    std::string entry = filled_entry("10");
    filled_entry("11", "BUY EURUSD SL 1.0820 TP 1.0900", 2); // a newer trade of the same symbol
    std::string close = post("20", "close", "10");

    EXPECT_EQ(status_of(close), "QUEUED|-");
    EXPECT_EQ(commands_of(close), "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201");
    EXPECT_EQ(outcomes_of(close), "dest-a:QUEUED:- dest-b:QUEUED:-");
    EXPECT_EQ(count("commands WHERE action = 'CLOSE_POSITION' AND status = 'QUEUED_FOR_EA'"), 2);
    EXPECT_EQ(query("SELECT group_concat(trade_signal_id || '/' || intent, ' ') FROM signal_trade_commands "
                    "WHERE manage_signal_id = ?",
                  close),
        entry + "/CLOSE " + entry + "/CLOSE");

    std::string command_id = query("SELECT routed_command_id FROM normalized_signals WHERE signal_id = ?", close);
    auto account = destination_account_id("mt5", terminal_a, "Demo Broker", "5001").to_string();
    EXPECT_EQ(query("SELECT payload_json FROM commands WHERE command_id = ?", command_id),
        fmt::format(R"({{"action":"CLOSE_POSITION","payload":{{"command_id":"{}","account_id":"{}","terminal_id":"{}",)"
                    R"("issued_at":"2026-03-01T09:30:02Z","expires_at":"2026-03-01T09:30:32Z","position_ticket":101,)"
                    R"("symbol":"EURUSD.m","allowed_slippage_points":20}}}})",
            command_id, account, terminal_a));
    auto sent = m_notifications.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().title, "Close trade queued");
}

TEST_F(ManagementRoutingTest, IntentsBecomeTheirCommandsIntentByIntentThenTradeByTrade)
{
    filled_entry("10");
    std::string signal_id = post("20", "move sl to breakeven and set tp2 to 1.0950", "10");
    EXPECT_EQ(status_of(signal_id), "QUEUED|-");
    EXPECT_EQ(commands_of(signal_id),
        "MOVE_STOP_TO_BREAK_EVEN:aa:101 MOVE_STOP_TO_BREAK_EVEN:bb:201 MODIFY_POSITION:aa:101 MODIFY_POSITION:bb:201");
    EXPECT_EQ(query("SELECT routed_command_id = (SELECT command_id FROM commands ORDER BY rowid LIMIT 2, 1) "
                    "FROM normalized_signals WHERE signal_id = ?",
                  signal_id),
        "1");
    EXPECT_EQ(query("SELECT group_concat(intent, ',') FROM (SELECT intent FROM signal_trade_commands WHERE manage_signal_id = ? "
                    "ORDER BY rowid)",
                  signal_id),
        "BREAK_EVEN,BREAK_EVEN,SET_TARGET,SET_TARGET");
    EXPECT_EQ(count("commands WHERE action = 'MODIFY_POSITION' AND json_extract(payload_json, '$.payload.take_profit') = 1.095 "
                    "AND json_extract(payload_json, '$.payload.stop_loss') IS NULL"),
        2);

    // Half of each trade: 0.1 and 0.3 lots.
    std::string half = post("21", "close 50%", "10");
    EXPECT_EQ(commands_of(half), "PARTIAL_CLOSE:aa:101:0.05 PARTIAL_CLOSE:bb:201:0.15");
}

TEST_F(ManagementRoutingTest, TradesAreFoundAlongTheLadder)
{
    std::string euro = filled_entry("10");
    std::string gold = filled_entry("11", "SELL XAUUSD SL 2360 TP 2300", 2);
    post("12", "nice move", "10"); // a chat message in between, answering the entry

    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> reply_to;
        bool fallback;
        std::string expected; // commands, or the refusal
    };
    std::vector<Case> cases = {
        {"reply to a reply", "close", "12", false, "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201"},
        {"symbol, no reply", "close XAUUSD", std::nullopt, false, "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202"},
        {"broker symbol", "close GOLD", std::nullopt, false, "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202"},
        {"reply to an unknown message falls to the symbol", "close EURUSD", "999", false,
            "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201"},
        {"nothing to go by", "close", std::nullopt, false, "no open trade from this channel matches this message"},
        // The newest entry opened a trade on each destination: both are closed, nothing older.
        {"every trade of the newest entry", "close", std::nullopt, true, "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202"},
        // A named instrument with no open trade is not a reason to close the newest trade of another.
        {"symbol without an open trade acts on no other trade", "close GBPUSD", std::nullopt, true,
            "no open trade from this channel matches this message"},
        {"known six-letter name without an open trade acts on no other trade", "close SILVER", std::nullopt, true,
            "no open trade from this channel matches this message"},
        // Another name of an instrument ("NIKKEI" for the JP225) names it as well.
        {"another six-letter name without an open trade acts on no other trade", "close NIKKEI", std::nullopt, true,
            "no open trade from this channel matches this message"},
        {"heading word before the symbol", "UPDATE: EURUSD close now", std::nullopt, true,
            "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201"},
        // A six-letter word that names no instrument still leaves the newest entry to go by.
        {"word that names no instrument falls back to the newest entry", "PLEASE close now", std::nullopt, true,
            "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202"},
        {"crypto pair without an open trade acts on no other trade", "close BTCUSDT now", std::nullopt, true,
            "no open trade from this channel matches this message"},
    };
    int n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        allow_management(c.fallback);
        // Each case closes afresh: the closes of the cases before have ended unanswered.
        exec("UPDATE commands SET status = 'EXPIRED' WHERE action = 'CLOSE_POSITION'");
        std::string signal_id = post(std::to_string(++n), c.text, c.reply_to);
        EXPECT_EQ(commands_or_refusal(signal_id), c.expected);
    }
}

// Channels name an instrument by any of its common names: "close NASDAQ" after "SELL NAS100 ..."
// closes that trade though no mapping names NASDAQ, and so does "close all", as "Close US30" does
// after "SELL DOW ..."; a name of another instrument closes nothing.
TEST_F(ManagementRoutingTest, AnInstrumentNamedByAnotherCommonNameFindsItsTrades)
{
    add_mapping("NAS100", "USTEC.cash");
    add_mapping("DOW", "US30.cash");
    add_mapping("DAX", "DE40.cash");
    add_mapping("BTCUSD", "BTCUSD");
    add_mapping("GBPUSD", "GBPUSD.m");
    filled_entry("10");
    filled_entry("11", "SELL NAS100 SL 18600 TP 18200", 2);
    filled_entry("12", "SELL DOW SL 39600 TP 39200", 3);
    filled_entry("13", "SELL DAX SL 18600 TP 18200", 4);
    filled_entry("14", "SELL BTCUSD SL 61000 TP 59000", 5);
    filled_entry("15", "SELL GBPUSD SL 1.2750 TP 1.2650", 6);
    allow_management(true);

    const std::string none = "no open trade from this channel matches this message";
    struct Case {
        const char* text;
        std::string expected; // commands, or the refusal
    };
    // Each instrument is closed once: a second close would meet the first on its way.
    const std::vector<Case> cases = {
        {"close SPX500", none},
        {"close all UK100", none},
        {"close XAGUSD", none},
        {"close NASDAQ", "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202"},
        {"Close US30 now", "CLOSE_POSITION:aa:103 CLOSE_POSITION:bb:203"},
        {"close all GER40", "CLOSE_POSITION:aa:104 CLOSE_POSITION:bb:204"},
        // A coin quoted in tether trades elsewhere at another price.
        {"close BTCUSDT", none},
    };
    int n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string signal_id = post(std::to_string(++n), c.text);
        EXPECT_EQ(commands_or_refusal(signal_id), c.expected);
    }
}

// An entry posted under a name of its own ("DAX40") that the trader maps to a broker symbol
// channels also use ("DE40") is found by every common name of that symbol, answered or not: a
// reply to it that names the instrument so acts on that entry alone.
TEST_F(ManagementRoutingTest, AReplyNamingTheBrokerSymbolsCommonNameActsOnTheEntryItAnswers)
{
    add_mapping("DAX40", "DE40");
    filled_entry("10", "Buy DAX40 @ 18000 SL 17900 TP 18200", 2);
    filled_entry("11", "Buy DAX40 @ 18100 SL 18000 TP 18300", 3);
    EXPECT_EQ(commands_or_refusal(post("20", "close DAX", "10")), "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202");
    EXPECT_EQ(commands_or_refusal(post("21", "Close GER40 and EURUSD now", "11")), "CLOSE_POSITION:aa:103 CLOSE_POSITION:bb:203");
}

// A broker's suffix names the same instrument: "Close NAS100m" answering a NAS100 entry, or
// without a reply; another index with a suffix is another instrument.
TEST_F(ManagementRoutingTest, ANameWithABrokersSuffixFindsTheTradesOfItsInstrument)
{
    add_mapping("NAS100", "USTEC.cash");
    filled_entry("10", "BUY NAS100 @ 18000 SL 17900 TP 18200", 2);
    filled_entry("11", "BUY NAS100 @ 18100 SL 18000 TP 18300", 3);
    EXPECT_EQ(commands_or_refusal(post("20", "Close GER40m now", "10")), "the message names another instrument than the signal it answers");
    EXPECT_EQ(commands_or_refusal(post("21", "Close NAS100m now", "10")), "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202");
    EXPECT_EQ(commands_or_refusal(post("22", "Close NAS100m now")), "CLOSE_POSITION:aa:103 CLOSE_POSITION:bb:203");
}

// A reply names its trade: once the entry it answers has no open trade (it ended, or was never
// placed), neither the symbol nor the channel's newest trade stands in for it.
TEST_F(ManagementRoutingTest, ReplyToAnEntryWithoutAnOpenTradeActsOnNoOtherTrade)
{
    std::string closed = filled_entry("10", entry_text, 1);
    std::string failed = filled_entry("11", entry_text, 2);
    std::string open = filled_entry("12", entry_text, 3);
    exec("UPDATE signal_trades SET state = 'CLOSED' WHERE signal_id = ?", closed);
    exec("UPDATE signal_trades SET state = 'FAILED', position_ticket = NULL WHERE signal_id = ?", failed);
    post("13", "nice move", "10");
    std::string unprotected = post("14", "BUY EURUSD @ 1.0850 TP 1.0900");
    ASSERT_EQ(status_of(unprotected), "BLOCKED|signal has no stop loss");
    allow_management(true);

    struct Case {
        const char* text;
        const char* reply_to;
    };
    int n = 100;
    for (auto c : {Case {"close", "10"}, Case {"close EURUSD", "10"}, Case {"move sl to breakeven", "11"},
             Case {"close", "13"}, Case {"close EURUSD", "14"}}) {
        SCOPED_TRACE(std::string(c.text) + " replying to " + c.reply_to);
        std::string signal_id = post(std::to_string(++n), c.text, c.reply_to);
        EXPECT_EQ(commands_of(signal_id), "");
        EXPECT_EQ(status_of(signal_id), "BLOCKED|the signal this message answers has no open trade");
    }
    EXPECT_EQ(count("signal_trades WHERE signal_id = '" + open + "' AND state = 'OPEN'"), 2);
    EXPECT_EQ(count("commands WHERE action <> 'OPEN_POSITION'"), 0);
}

// A reply to a message the user removed cannot tell what it answered: the removed entry's trade may
// have ended, and another trade of the instrument, or the channel's newest, is another signal's.
// A reply to a message never stored goes by its name as before.
TEST_F(ManagementRoutingTest, AReplyToARemovedMessageActsOnNoOtherTrade)
{
    std::string ended = filled_entry("10", entry_text, 1);
    std::string open = filled_entry("12", entry_text, 3);
    exec("UPDATE signal_trades SET state = 'CLOSED' WHERE signal_id = ?", ended);
    post("13", "nice move", "10");
    {
        auto lease = pool().acquire();
        ASSERT_TRUE(lease.has_value());
        ASSERT_OK(signals::remove_source_messages(**lease, m_clock.now(), "message_id IN ('10', '13')"));
    }
    allow_management(true);

    struct Case {
        const char* text;
        const char* reply_to;
    };
    int n = 100;
    for (auto c : {Case {"close EURUSD", "10"}, Case {"close", "10"}, Case {"close", "13"}, Case {"move sl to breakeven", "13"}}) {
        SCOPED_TRACE(std::string(c.text) + " replying to " + c.reply_to);
        std::string signal_id = post(std::to_string(++n), c.text, c.reply_to);
        EXPECT_EQ(commands_of(signal_id), "");
        EXPECT_EQ(status_of(signal_id), "BLOCKED|" + std::string(reply_target_removed_refusal));
    }
    EXPECT_EQ(count("signal_trades WHERE signal_id = '" + open + "' AND state = 'OPEN'"), 2);
    EXPECT_EQ(count("commands WHERE action <> 'OPEN_POSITION'"), 0);

    std::string unknown_target = post("200", "close EURUSD", "5");
    EXPECT_EQ(commands_of(unknown_target), "CLOSE_POSITION:aa:103 CLOSE_POSITION:bb:203");
}

// A reply that names an instrument acts on that instrument only. Answering the gold entry with
// "close EURUSD" touches neither trade: the reply or the name is a slip, and either guess may close
// the wrong one. A name the trader's mappings give the same instrument ("GOLD") is that instrument,
// and so is a name channels use alike for it ("GER40" for the DAX entry), mapped or not.
TEST_F(ManagementRoutingTest, ReplyNamingAnotherInstrumentIsRefused)
{
    filled_entry("10");
    filled_entry("11", "SELL XAUUSD SL 2360 TP 2300", 2);
    post("12", "nice move", "11");
    add_mapping("DAX", "DE40.cash");
    filled_entry("13", "SELL DAX SL 18600 TP 18200", 3);
    allow_management(true);

    const std::string refusal(reply_names_another_instrument_refusal);
    const std::string gold_closed = "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202";
    struct Case {
        const char* name;
        const char* text;
        const char* reply_to;
        std::string expected; // commands, or the refusal
    };
    const std::vector<Case> cases = {
        {"another instrument than the entry answered", "close EURUSD", "11", refusal},
        {"another instrument, the entry reached through a reply", "Close EURUSD now", "12", refusal},
        {"another instrument as a heading over a stop move", "EURUSD: move SL to BE", "11", refusal},
        {"the instrument answered", "close XAUUSD", "11", gold_closed},
        {"the broker's name of the instrument answered", "close GOLD", "11", gold_closed},
        {"no instrument named", "close", "11", gold_closed},
        {"a word that names no instrument", "PLEASE close now", "11", gold_closed},
        {"another name of the index answered", "close GER40", "13", "CLOSE_POSITION:aa:103 CLOSE_POSITION:bb:203"},
        {"another index", "close US30", "13", refusal},
    };
    int n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case closes afresh: the closes of the cases before have ended unanswered.
        exec("UPDATE commands SET status = 'EXPIRED' WHERE action = 'CLOSE_POSITION'");
        std::string signal_id = post(std::to_string(++n), c.text, c.reply_to);
        EXPECT_EQ(commands_or_refusal(signal_id), c.expected);
    }
    EXPECT_EQ(count("commands WHERE action <> 'OPEN_POSITION' AND json_extract(payload_json, '$.payload.position_ticket') "
                    "IN (101, 201)"),
        0);
}

// An entry whose commands expire unsent no longer counts as open, so the most-recent fallback
// finds the trade that was really opened before it.
TEST_F(ManagementRoutingTest, ExpiredEntryIsCancelledAndSkippedByTheFallback)
{
    std::string filled = filled_entry("10");
    std::string dead = post("11", entry_text);
    EXPECT_EQ(status_of(dead), "QUEUED|-");
    m_clock.advance(31s);
    exec("UPDATE terminal_instances SET last_seen_at = ?", support::format_sql_time(m_clock.now()));
    ASSERT_OK(execution::expire_overdue_commands(pool(), m_clock.now()));

    // Every entry command expired; only the trades still waiting for theirs are cancelled.
    EXPECT_EQ(count("commands WHERE status = 'EXPIRED'"), 4);
    EXPECT_EQ(query("SELECT group_concat(row, ' ') FROM (SELECT destination_id || ':' || state || ':' || updated_at AS row "
                    "FROM signal_trades WHERE signal_id = ? ORDER BY destination_id)",
                  dead),
        "dest-a:CANCELLED:2026-03-01T09:30:32+00:00 dest-b:CANCELLED:2026-03-01T09:30:32+00:00");
    EXPECT_EQ(count("signal_trades WHERE signal_id = '" + filled + "' AND state = 'OPEN'"), 2);

    allow_management(true);
    std::string close = post("20", "close");
    EXPECT_EQ(status_of(close), "QUEUED|-");
    EXPECT_EQ(commands_of(close), "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201");
}

// A plain "close" with nothing to go by but the channel's newest entry closes that entry's
// position on every destination it was routed to.
TEST_F(ManagementRoutingTest, FallbackClosesTheNewestEntryOnEveryDestination)
{
    add_terminal_destination("dest-c", {.id = std::string(terminal_c), .login = "5003"});
    filled_entry("10", "SELL XAUUSD SL 2360 TP 2300", 1);
    std::string newest = post("11", entry_text);
    ASSERT_EQ(status_of(newest), "QUEUED|-");
    fill(newest, "dest-a", 102);
    fill(newest, "dest-b", 202);
    fill(newest, "dest-c", 302);

    allow_management(true);
    std::string close = post("20", "close");
    EXPECT_EQ(status_of(close), "QUEUED|-");
    EXPECT_EQ(commands_of(close), "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202 CLOSE_POSITION:cc:302");
    EXPECT_EQ(outcomes_of(close), "dest-a:QUEUED:- dest-b:QUEUED:- dest-c:QUEUED:-");
}

TEST_F(ManagementRoutingTest, ReplyChainEndsAfterSixMessages)
{
    filled_entry("1");
    // 2 answers 1, 3 answers 2, ... 7 answers 6: from a reply to 6 the entry is the sixth step,
    // from a reply to 7 the seventh.
    for (int i = 2; i <= 7; ++i)
        post(std::to_string(i), "thanks", std::to_string(i - 1));
    std::string six = post("20", "close", "6");
    std::string seven = post("21", "close", "7");
    EXPECT_EQ(status_of(six), "QUEUED|-");
    EXPECT_EQ(status_of(seven), "BLOCKED|no open trade from this channel matches this message");
}

TEST_F(ManagementRoutingTest, RefusalsOfAManagementSignal)
{
    std::string entry = filled_entry("10");
    std::string pending_entry = post("11", "BUY LIMIT EURUSD @ 1.0850 SL 1.0820 TP 1.0900"); // REQUESTED, no ticket
    post("12", "SELL EURUSD SL 1.0900 TP 1.0800"); // a market entry on its way

    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string text;
        std::string reply_to;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"channel may not manage", [&] { exec("UPDATE source_monitored_channels SET manage_enabled = 0"); }, "close", "10",
            "this channel is not allowed to manage trades"},
        {"entry not filled yet", [] {}, "move sl to be", "11", "this instruction cannot be applied to the matched trades"},
        {"share rounds to nothing", [&] { exec("UPDATE signal_trades SET volume = 0.01"); }, "close 50%", "10",
            "the part to close is smaller than the lot step"},
        {"share below the broker's step", [&] {
             exec("UPDATE signal_trades SET volume = 0.1");
             exec("UPDATE local_symbol_mappings SET volume_step = 0.1");
         }, "close 50%",
            "10", "the part to close is smaller than the lot step"},
        {"every holder offline",
            [&] { exec("UPDATE terminal_instances SET disconnected_at = '2026-03-01T09:29:00+00:00'"); }, "close", "10",
            "the destination holding this trade is offline"},
        {"no destination enabled", [&] { exec("UPDATE routing_destinations SET enabled = 0"); }, "close", "10",
            "no routing destination is configured"},
        {"cancel on a filled position", [] {}, "cancel", "10", "this instruction cannot be applied to the matched trades"},
        {"cancel of a market entry on its way", [] {}, "cancel", "12", "this instruction cannot be applied to the matched trades"},
    };
    int n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        allow_management();
        exec("UPDATE routing_destinations SET enabled = 1");
        exec("UPDATE terminal_instances SET disconnected_at = NULL");
        exec("UPDATE signal_trades SET volume = 0.1 WHERE destination_id = 'dest-a'");
        exec("UPDATE local_symbol_mappings SET volume_step = 0.01");
        c.setup();
        auto commands_before = count("commands");
        std::string signal_id = post(std::to_string(++n), c.text, c.reply_to);
        EXPECT_EQ(status_of(signal_id), "BLOCKED|" + c.reason);
        EXPECT_EQ(count("commands"), commands_before);
        EXPECT_EQ(outcomes_of(signal_id), "");
    }
}

TEST_F(ManagementRoutingTest, TradeOnAnOfflineDestinationGetsARefusalRow)
{
    filled_entry("10");
    exec("UPDATE terminal_instances SET last_seen_at = '2026-03-01T09:00:00+00:00' WHERE id = ?", terminal_b);
    std::string signal_id = post("20", "close", "10");
    EXPECT_EQ(status_of(signal_id), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(commands_of(signal_id), "CLOSE_POSITION:aa:101");
    EXPECT_EQ(outcomes_of(signal_id), "dest-a:QUEUED:- dest-b:REJECTED:destination is offline or no longer enabled");
}

// A trade row written past the settings' checks carries a symbol no terminal accepts: the intake
// rejects the command made for it, so nothing was sent to that destination.
TEST_F(ManagementRoutingTest, CommandThatIntakeRejectsRefusesItsDestination)
{
    constexpr std::string_view invalid = "position ticket or symbol is invalid";
    struct Case {
        const char* name;
        std::vector<std::string> broken; // destination ids whose trade of the newer entry is broken
        bool two_entries;
        std::string status;
        std::string outcomes;
        int rejected;
        int queued;
        NotificationLevel level;
        std::string title;
    };
    const std::string refused = fmt::format("REJECTED:{}", invalid);
    const std::vector<Case> cases = {
        {"every command", {"dest-a", "dest-b"}, false, fmt::format("BLOCKED|{}", invalid),
            fmt::format("dest-a:{0} dest-b:{0}", refused), 2, 0, NotificationLevel::Warning, "Close EURUSD was not placed"},
        {"one destination of two", {"dest-a"}, false, "PARTIALLY_ROUTED|-", fmt::format("dest-a:{} dest-b:QUEUED:-", refused),
            1, 1, NotificationLevel::Warning, "Close EURUSD partly queued"},
        // The destination that queued the close of its other trade stays queued and tells the refusal.
        {"one command of a destination", {"dest-a"}, true, "PARTIALLY_ROUTED|-",
            fmt::format("dest-a:QUEUED:{} dest-b:QUEUED:-", invalid), 1, 3, NotificationLevel::Info,
            "Close EURUSD queued"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED'");
        n += 10;
        if (c.two_entries)
            filled_entry(std::to_string(n + 1), "BUY EURUSD SL 1.0820 TP 1.0900", n + 1);
        std::string entry = filled_entry(std::to_string(n + 2), entry_text, n + 2);
        for (const auto& destination : c.broken) {
            exec("UPDATE signal_trades SET broker_symbol = 'EUR/USD' WHERE signal_id = ? AND destination_id = ?", entry,
                destination);
        }
        auto before = m_notifications.sent().size();
        std::string signal_id = post(std::to_string(n + 5), "close EURUSD");

        EXPECT_EQ(status_of(signal_id), c.status);
        EXPECT_EQ(outcomes_of(signal_id), c.outcomes);
        // Turned-down commands keep their row, their link and their result for the cloud service.
        EXPECT_EQ(query("SELECT ifnull(group_concat(row, ' '), '') FROM (SELECT c.status || ':' || "
                        "ifnull(json_extract(o.payload_json, '$.reason'), '-') AS row FROM commands c "
                        "JOIN signal_trade_commands l ON l.command_id = c.command_id LEFT JOIN outbound_events o "
                        "ON o.event_type = 'COMMAND_RESULT' AND json_extract(o.payload_json, '$.commandId') = c.command_id "
                        "WHERE l.manage_signal_id = ? AND c.status = 'REJECTED' AND c.completed_at IS NOT NULL ORDER BY c.rowid)",
                      signal_id),
            fmt::format("{}", fmt::join(std::vector<std::string>(c.rejected, refused), " ")));
        EXPECT_EQ(count("commands c JOIN signal_trade_commands l ON l.command_id = c.command_id WHERE l.manage_signal_id = '"
                      + signal_id + "' AND c.status = 'QUEUED_FOR_EA'"),
            c.queued);
        // The signal points at a command that was really queued, or at none.
        EXPECT_EQ(query("SELECT ifnull((SELECT c.status FROM normalized_signals s JOIN commands c "
                        "ON c.command_id = s.routed_command_id WHERE s.signal_id = ?), '-')",
                      signal_id),
            c.queued ? "QUEUED_FOR_EA" : "-");
        auto sent = m_notifications.sent();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().level, c.level);
        EXPECT_EQ(sent.back().title, c.title);
    }
}

TEST_F(ManagementRoutingTest, CloseAllClosesOnlyWhatItsOwnChannelOpened)
{
    constexpr std::string_view other = "-100300";
    exec("INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, manage_enabled) "
         "VALUES ('telegram:default', ?, 'Other Room', 'channel', '2026-01-01T00:00:00+00:00', 1)",
        other);
    std::string euro = filled_entry("10");
    std::string gold = filled_entry("11", "SELL XAUUSD SL 2360 TP 2300", 2);
    std::string pending = post("12", "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
    exec("UPDATE signal_trades SET state = 'PENDING', order_ticket = 300 WHERE signal_id = ? AND destination_id = 'dest-a'",
        pending); // the other destination's order is still waiting for the terminal
    std::string others = post("10", entry_text, std::nullopt, other);
    ASSERT_EQ(status_of(others), "QUEUED|-");
    fill(others, "dest-a", 901);
    fill(others, "dest-b", 902);
    m_clock.advance(1s);

    auto commands_before = count("commands");
    std::string signal_id = post("20", "CLOSE ALL");
    EXPECT_EQ(status_of(signal_id), "QUEUED|the entry was cancelled before it reached the terminal");
    EXPECT_EQ(query("SELECT state FROM signal_trades WHERE signal_id = ? AND destination_id = 'dest-b'", pending), "CANCELLED");
    // Newest trade first, each on the destination that holds it; nothing for the other channel.
    EXPECT_EQ(commands_of(signal_id),
        "CANCEL_PENDING_ORDER:aa:300 CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202 CLOSE_POSITION:aa:101 "
        "CLOSE_POSITION:bb:201");
    EXPECT_EQ(count("commands") - commands_before, 5);
    EXPECT_EQ(count("commands WHERE action = 'CLOSE_ALL'"), 0);
    EXPECT_EQ(count("commands WHERE json_extract(payload_json, '$.payload.position_ticket') IN (901, 902)"), 0);
    EXPECT_EQ(query("SELECT group_concat(intent, ',') FROM (SELECT intent FROM signal_trade_commands "
                    "WHERE manage_signal_id = ? ORDER BY rowid)",
                  signal_id),
        "CANCEL_PENDING,CLOSE,CLOSE,CLOSE,CLOSE");
    EXPECT_EQ(outcomes_of(signal_id), "dest-a:QUEUED:- dest-b:QUEUED:-");

    // The other channel's "close all" reaches its own two positions, and again only those.
    std::string theirs = post("21", "close all", std::nullopt, other);
    EXPECT_EQ(status_of(theirs), "QUEUED|-");
    EXPECT_EQ(commands_of(theirs), "CLOSE_POSITION:aa:901 CLOSE_POSITION:bb:902");

    // Once the channel has nothing open, "close all" is refused like any unmatched instruction.
    exec("UPDATE signal_trades SET state = 'CLOSED' WHERE channel_id = '-100200'");
    std::string none = post("22", "close all");
    EXPECT_EQ(status_of(none), "BLOCKED|no open trade from this channel matches this message");
}

// "Close all" that names an instrument closes that instrument's trades, not the channel's others.
TEST_F(ManagementRoutingTest, CloseAllNamingAnInstrumentClosesOnlyItsTrades)
{
    std::string euro_entry = filled_entry("10");
    filled_entry("11", "SELL XAUUSD SL 2360 TP 2300", 2);

    std::string euro = post("20", "Close all EURUSD trades");
    EXPECT_EQ(status_of(euro), "QUEUED|-");
    EXPECT_EQ(commands_of(euro), "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201");

    std::string pound = post("21", "close all GBPUSD");
    EXPECT_EQ(status_of(pound), "BLOCKED|no open trade from this channel matches this message");
    // Known names of six letters name their instrument as surely as "GOLD" does.
    std::string silver = post("23", "Close all SILVER");
    EXPECT_EQ(status_of(silver), "BLOCKED|no open trade from this channel matches this message");
    EXPECT_EQ(count("commands WHERE action = 'CLOSE_POSITION'"), 2);

    // A six-letter word that names no instrument leaves "close all" whole.
    exec("UPDATE signal_trades SET state = 'CLOSED' WHERE signal_id = ?", euro_entry);
    std::string plain = post("22", "Please close all");
    EXPECT_EQ(commands_of(plain), "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202");
}

// A channel that opened "SILVER" and later says "XAGUSD" means one instrument where the trader's
// mappings send both names to one broker symbol, on each destination by its own mapping.
TEST_F(ManagementRoutingTest, AnInstrumentIsFoundByEveryNameMappedToItsBrokerSymbol)
{
    add_mapping("SILVER", "XAGUSD.m");
    add_mapping("XAGUSD", "XAGUSD.m");
    add_destination_mapping("dest-b", "SILVER", "XAG.b");
    add_destination_mapping("dest-b", "XAGUSD", "XAG.b");
    filled_entry("10");
    filled_entry("11", "SELL SILVER SL 31.5 TP 29.5", 2);

    std::string gold = post("20", "close all XAUUSD");
    EXPECT_EQ(status_of(gold), "BLOCKED|no open trade from this channel matches this message");
    std::string silver = post("21", "close all XAGUSD");
    EXPECT_EQ(status_of(silver), "QUEUED|-");
    EXPECT_EQ(commands_of(silver), "CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202");
}

// One entry is one trade wherever it went: an instruction that names its instrument by one
// broker's symbol reaches it also on the destinations that call the symbol otherwise.
TEST_F(ManagementRoutingTest, InstrumentNamedByOneBrokersSymbolReachesTheEntryOnEveryDestination)
{
    add_destination_mapping("dest-b", "XAUUSD", "XAUUSD.b");
    std::string gold = filled_entry("10", "SELL XAUUSD SL 2360 TP 2300", 1); // GOLD on dest-a, XAUUSD.b on dest-b

    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"close", "close GOLD", "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201"},
        {"close all", "close all GOLD", "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201"},
        {"new stop", "GOLD move sl to 2350", "MODIFY_POSITION:aa:101 MODIFY_POSITION:bb:201"},
    };
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case closes afresh: the closes of the cases before have ended unanswered.
        exec("UPDATE commands SET status = 'EXPIRED' WHERE action = 'CLOSE_POSITION'");
        EXPECT_EQ(commands_of(post(std::to_string(++n), c.text)), c.expected);
    }

    // Still so once the trade the name fits has ended.
    exec("UPDATE signal_trades SET state = 'CLOSED' WHERE destination_id = 'dest-a'");
    exec("UPDATE commands SET status = 'EXPIRED' WHERE action = 'CLOSE_POSITION'");
    EXPECT_EQ(commands_of(post("30", "close GOLD")), "CLOSE_POSITION:bb:201");
}

// A netting account merges the entries of one symbol into one position, so trades of several
// signals, of this channel or another, hold one ticket: closing one of them closes its own lots.
TEST_F(ManagementRoutingTest, CloseOfATradeSharingItsPositionClosesOnlyItsOwnLots)
{
    shared_position_entries();

    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> reply_to;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a reply", "close", "10", "PARTIAL_CLOSE:aa:500:0.1"},
        {"by symbol", "close EURUSD", std::nullopt, "PARTIAL_CLOSE:aa:500:0.1"},
        {"close all", "close all", std::nullopt, "PARTIAL_CLOSE:aa:500:0.1"},
    };
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE commands SET status = 'EXPIRED' WHERE action = 'PARTIAL_CLOSE'");
        std::string close = post(std::to_string(++n), c.text, c.reply_to);
        EXPECT_EQ(commands_of(close), c.expected);
        EXPECT_EQ(query("SELECT group_concat(intent) FROM signal_trade_commands WHERE manage_signal_id = ?", close), "CLOSE");
    }
    // Our lots are already on their way out: closing them again would take the other channel's.
    std::string again = post("25", "close", "10");
    EXPECT_EQ(status_of(again), "BLOCKED|the trade is already being closed");
    exec("UPDATE commands SET status = 'EXPIRED' WHERE action = 'PARTIAL_CLOSE'");
    EXPECT_EQ(commands_of(post("26", "close half", "10")), "PARTIAL_CLOSE:aa:500:0.05");
    std::string rest = post("27", "close", "10");
    EXPECT_EQ(commands_of(rest), "PARTIAL_CLOSE:aa:500:0.05");

    // Its closes done, our trade has ended and theirs holds the position alone: all of it is theirs.
    for (auto signal : {"26", "27"})
        settle(query("SELECT l.command_id FROM signal_trade_commands l JOIN normalized_signals s ON s.signal_id = l.manage_signal_id "
                     "JOIN source_messages m ON m.id = s.source_message_id WHERE m.message_id = ?",
                   signal),
            "FILLED", {.position_ticket = 500});
    EXPECT_EQ(query("SELECT group_concat(state || ':' || volume, ' ') FROM (SELECT state, volume FROM signal_trades "
                    "ORDER BY channel_id)"),
        "CLOSED:0.05 OPEN:0.1");
    EXPECT_EQ(commands_of(post("30", "close", "10", std::string(other_channel))), "CLOSE_POSITION:aa:500");

    // An entry on its way whose fill joins the position another trade holds.
    std::string holder = post("40", entry_text);
    fill(holder, "dest-a", 600);
    std::string joining = post("41", entry_text);
    deliver_entry(joining, {"dest-a"});
    std::string close_joining = post("42", "close", "41");
    apply_result(joining, "dest-a", "FILLED", {.position_ticket = 600});
    EXPECT_EQ(commands_of(close_joining), "PARTIAL_CLOSE:aa:600:0.1");
}

// What a share on its way leaves of a trade filled in part, in thousandths, is closed as it is:
// rounded to hundredths, the close took some of the other trade's lots or left some of its own.
TEST_F(ManagementRoutingTest, CloseOfASharedPositionAfterAShareTakesTheRestUnrounded)
{
    std::string ours = shared_position_entries();

    struct Case {
        double filled;
        std::string share;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {0.126, "PARTIAL_CLOSE:aa:500:0.06", "PARTIAL_CLOSE:aa:500:0.066"},
        {0.104, "PARTIAL_CLOSE:aa:500:0.05", "PARTIAL_CLOSE:aa:500:0.054"},
    };
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filled);
        exec("UPDATE commands SET status = 'EXPIRED' WHERE action = 'PARTIAL_CLOSE'");
        exec("UPDATE signal_trades SET volume = ? WHERE signal_id = ?", c.filled, ours);
        EXPECT_EQ(commands_of(post(std::to_string(++n), "close half", "10")), c.share);
        EXPECT_EQ(commands_of(post(std::to_string(++n), "close", "10")), c.rest);
    }
}

// Two terminals logged in to one netting account hold one position per symbol between them: a
// trade on one of them shares its position with a trade on the other, and closing it whole would
// close the other's lots too. Each trade knows the account from its entry's result. Terminals of
// two accounts (another login, or the same login at another broker) hold positions of their own,
// whose tickets may be the same.
TEST_F(ManagementRoutingTest, CloseOfATradeSharingItsPositionThroughAnotherTerminalOfTheAccountClosesOnlyItsLots)
{
    exec("INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, manage_enabled) "
         "VALUES ('telegram:default', ?, 'Other Room', 'channel', '2026-01-01T00:00:00+00:00', 1)",
        other_channel);
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    exec("UPDATE terminal_instances SET margin_mode = 'netting' WHERE id = ?", terminal_a);
    add_terminal_destination("dest-c", {.id = std::string(terminal_c), .margin_mode = "netting"});
    struct Case {
        const char* name;
        const char* login; // of dest-c's terminal; dest-a's is 5001 at Demo Broker
        const char* broker;
        const char* commands;
    };
    int n = 800;
    for (const auto& c : {Case {"the same account", "5001", "Demo Broker", "PARTIAL_CLOSE:aa:{}:0.1"},
             Case {"another login", "5002", "Demo Broker", "CLOSE_POSITION:aa:{}"},
             Case {"the same login at another broker", "5001", "Other Broker", "CLOSE_POSITION:aa:{}"}}) {
        SCOPED_TRACE(c.name);
        n += 10;
        exec("UPDATE terminal_instances SET account_login = ?, broker = ? WHERE id = ?", c.login, c.broker, terminal_c);
        std::string ours = post(std::to_string(n), entry_text);
        std::string theirs = post(std::to_string(n), entry_text, std::nullopt, other_channel);
        // Ours holds the position on dest-a, theirs on dest-c; the other two entries did not open.
        apply_result(ours, "dest-a", "FILLED", {.position_ticket = n});
        apply_result(theirs, "dest-c", "FILLED", {.position_ticket = n});
        exec("UPDATE signal_trades SET state = 'CLOSED' WHERE (signal_id = ? AND destination_id = 'dest-c') "
             "OR (signal_id = ? AND destination_id = 'dest-a')",
            ours, theirs);
        m_clock.advance(1s);

        EXPECT_EQ(commands_or_refusal(post(std::to_string(n + 1), "close", std::to_string(n))),
            fmt::format(fmt::runtime(c.commands), n));
    }
}

// A terminal logged in to another account than the one holding a trade holds that account's
// positions and orders, whose tickets may be the trade's: no instruction for the trade goes there.
// Its destination is refused with the logins, the other destinations of the instruction still take
// theirs. A trade or a terminal whose account is not known goes as before.
TEST_F(ManagementRoutingTest, AnInstructionForATradeOfAnotherAccountThanItsTerminalsIsRefusedThere)
{
    struct Instruction {
        const char* text;
        bool pending_order; // the entry is a placed order, not a position
        const char* commands; // on dest-a, then dest-b; {0} and {1} their tickets
    };
    const Instruction instructions[] = {
        {"close", false, "CLOSE_POSITION:aa:{0} CLOSE_POSITION:bb:{1}"},
        {"close half", false, "PARTIAL_CLOSE:aa:{0}:0.05 PARTIAL_CLOSE:bb:{1}:0.15"},
        {"move sl to 1.0830", false, "MODIFY_POSITION:aa:{0} MODIFY_POSITION:bb:{1}"},
        {"move sl to breakeven", false, "MOVE_STOP_TO_BREAK_EVEN:aa:{0} MOVE_STOP_TO_BREAK_EVEN:bb:{1}"},
        {"cancel", true, "CANCEL_PENDING_ORDER:aa:{0} CANCEL_PENDING_ORDER:bb:{1}"},
        {"close", true, "CANCEL_PENDING_ORDER:aa:{0} CANCEL_PENDING_ORDER:bb:{1}"},
        {"close all", false, "CLOSE_POSITION:aa:{0} CLOSE_POSITION:bb:{1}"},
    };
    struct Account {
        const char* name;
        std::optional<std::string> trade_login; // of the trade on dest-a, at Demo Broker
        std::optional<std::string> terminal_login; // of dest-a's terminal now
        std::string terminal_broker;
        std::string refusal; // dest-a's, or nothing when its command goes
    };
    const Account accounts[] = {
        {"the same account", "5001", "5001", "Demo Broker", ""},
        {"another login", "5001", "5009", "Demo Broker",
            "the terminal is logged in to another account (login 5009); log in to 5001 to manage this trade"},
        {"the same login at another broker", "5001", "5001", "Other Broker",
            "the terminal is logged in to another account (login 5001 at Other Broker); log in to 5001 at Demo Broker "
            "to manage this trade"},
        {"a trade of an account not known", std::nullopt, "5009", "Demo Broker", ""},
        {"a terminal whose account is not known", "5001", std::nullopt, "Demo Broker",
            "destination is offline or no longer enabled"},
    };
    int n = 100;
    for (const auto& account : accounts) {
        for (const auto& instruction : instructions) {
            SCOPED_TRACE(fmt::format("{}: {}{}", account.name, instruction.text, instruction.pending_order ? " an order" : ""));
            exec("UPDATE signal_trades SET state = 'CLOSED'");
            exec("UPDATE terminal_instances SET account_login = '5001', broker = 'Demo Broker' WHERE id = ?", terminal_a);
            n += 10;
            std::string entry = post(std::to_string(n),
                instruction.pending_order ? "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900" : std::string(entry_text));
            // dest-b's terminal stays on the account of its trade.
            if (instruction.pending_order) {
                exec("UPDATE signal_trades SET state = 'PENDING', order_ticket = iif(destination_id = 'dest-a', ?, ?), "
                     "account_login = iif(destination_id = 'dest-a', ?, '7002'), account_broker = 'Demo Broker' "
                     "WHERE signal_id = ?",
                    n, n + 1, account.trade_login, entry);
                exec("UPDATE signal_trades SET account_broker = NULL WHERE account_login IS NULL");
            } else {
                fill(entry, "dest-a", n, account.trade_login);
                fill(entry, "dest-b", n + 1, "7002");
            }
            // The terminal logged in to another account since, or registered again without one.
            exec("UPDATE terminal_instances SET account_login = ?, broker = ? WHERE id = ?", account.terminal_login,
                account.terminal_broker, terminal_a);
            m_clock.advance(1s);
            std::string signal_id = post(std::to_string(n + 1), instruction.text, std::to_string(n));

            auto commands = fmt::format(fmt::runtime(instruction.commands), n, n + 1);
            if (account.refusal.empty()) {
                EXPECT_EQ(commands_of(signal_id), commands);
                EXPECT_EQ(outcomes_of(signal_id), "dest-a:QUEUED:- dest-b:QUEUED:-");
            } else {
                EXPECT_EQ(commands_of(signal_id), commands.substr(commands.find(' ') + 1));
                EXPECT_EQ(status_of(signal_id), "PARTIALLY_ROUTED|-");
                EXPECT_EQ(outcomes_of(signal_id), "dest-a:REJECTED:" + account.refusal + " dest-b:QUEUED:-");
            }
        }
    }
    // With no terminal of the trades' account left, the instruction sends nothing and says why.
    exec("UPDATE signal_trades SET state = 'CLOSED'");
    exec("UPDATE terminal_instances SET account_login = '5001' WHERE id = ?", terminal_a);
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    std::string entry = post("900", entry_text);
    fill(entry, "dest-a", 900, "5001");
    exec("UPDATE terminal_instances SET account_login = '5009' WHERE id = ?", terminal_a);
    m_clock.advance(1s);
    std::string close = post("901", "close", "900");
    EXPECT_EQ(status_of(close),
        "BLOCKED|the terminal is logged in to another account (login 5009); log in to 5001 to manage this trade");
    EXPECT_EQ(commands_of(close), "");
}

// On a netting account a sell of one channel nets against the buy of another: the position they
// share runs the way of the larger one. A close of either trade closes that position's lots, the
// wrong way for the smaller one and more than is there for the larger one, so none is sent.
TEST_F(ManagementRoutingTest, CloseOfATradeWhoseNettingPositionHoldsTheOtherSideIsRefused)
{
    std::string ours = shared_position_entries("Sell EURUSD @ 1.0850 SL 1.0880 TP 1.0800");
    // Bought 0.2 and sold 0.1: the terminal holds one buy of 0.1 under ticket 500.
    exec("UPDATE signal_trades SET volume = 0.2 WHERE signal_id = ?", ours);

    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> reply_to;
        std::string_view channel;
    };
    const std::vector<Case> cases = {
        {"the smaller side", "close", "10", other_channel},
        {"a share of the smaller side", "close half", "10", other_channel},
        {"the larger side", "close", "10", "-100200"},
        {"a share of the larger side", "close half", "10", "-100200"},
        {"close all", "close all", std::nullopt, "-100200"},
    };
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string close = post(std::to_string(++n), c.text, c.reply_to, c.channel);
        EXPECT_EQ(commands_or_refusal(close), opposed_position_refusal);
    }
    // An entry on its way that fills into that position: the close waiting for its fill stays unsent.
    // Such an entry is sent only while the account does not read as netting.
    exec("UPDATE terminal_instances SET margin_mode = 'hedging' WHERE id = ?", terminal_a);
    std::string joining = post("40", entry_text);
    exec("UPDATE terminal_instances SET margin_mode = 'netting' WHERE id = ?", terminal_a);
    deliver_entry(joining, {"dest-a"});
    std::string close_joining = post("41", "close", "40");
    apply_result(joining, "dest-a", "FILLED", {.position_ticket = 500});
    EXPECT_EQ(status_of(close_joining), "BLOCKED|" + std::string(opposed_position_refusal));
    EXPECT_EQ(count("commands WHERE action IN ('PARTIAL_CLOSE', 'CLOSE_POSITION')"), 0);
    // A stop change still goes: a level on the wrong side for the position is the terminal's to refuse.
    EXPECT_EQ(commands_of(post("30", "move sl to 1.0830", "10")), "MODIFY_POSITION:aa:500");
}

// A channel's buy and sell of one symbol that share a netting position (routed before the account
// read as netting) are all that position holds: its "close all" closes the position whole, by one
// close, and that close's fill ends every trade of it. An instruction that closes only some of the
// position's trades is still refused, and a position one of whose trades is being closed already
// is not closed again.
TEST_F(ManagementRoutingTest, CloseOfEveryTradeOfANettingPositionClosesThePositionOnce)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    std::string buy = post("10", entry_text);
    std::string sell = post("11", "Sell EURUSD @ 1.0850 SL 1.0880 TP 1.0800");
    std::string gold_buy = post("12", "Buy XAUUSD @ 2340 SL 2330 TP 2360");
    std::string gold_sell = post("13", "Sell XAUUSD @ 2340 SL 2350 TP 2320");
    exec("UPDATE terminal_instances SET margin_mode = 'netting' WHERE id = ?", terminal_a);
    fill(buy, "dest-a", 500);
    fill(sell, "dest-a", 500);
    fill(gold_sell, "dest-a", 600);
    m_clock.advance(1s);

    EXPECT_EQ(commands_or_refusal(post("20", "close", "11")), opposed_position_refusal);
    // The gold buy fills into the position while the close of the gold sell, then alone in it, is on its way.
    EXPECT_EQ(commands_or_refusal(post("21", "close", "13")), "CLOSE_POSITION:aa:600");
    fill(gold_buy, "dest-a", 600);

    std::string close_all = post("22", "close all");
    EXPECT_EQ(commands_or_refusal(close_all), "CLOSE_POSITION:aa:500");
    EXPECT_EQ(query("SELECT reason FROM signal_destination_routing WHERE signal_id = ?", close_all), already_closing_refusal);
    EXPECT_EQ(commands_or_refusal(post("23", "close all")), already_closing_refusal);

    for (auto ticket : {500, 600}) {
        settle(query("SELECT command_id FROM commands WHERE action = 'CLOSE_POSITION' "
                     "AND json_extract(payload_json, '$.payload.position_ticket') = ?",
                   ticket),
            "FILLED", {});
    }
    EXPECT_EQ(query("SELECT group_concat(row, ' ') FROM (SELECT provider_symbol || ':' || side || ':' || state AS row "
                    "FROM signal_trades ORDER BY rowid)"),
        "EURUSD:BUY:CLOSED EURUSD:SELL:CLOSED XAUUSD:BUY:CLOSED XAUUSD:SELL:CLOSED");
}

// A pending order that has not triggered is withdrawn by "close", as it is while on its way and
// by "close all": left in place it could still open the position the channel gave up.
TEST_F(ManagementRoutingTest, CloseOfAPlacedPendingOrderCancelsIt)
{
    std::string pending = post("10", "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
    exec("UPDATE signal_trades SET state = 'PENDING', order_ticket = CASE destination_id WHEN 'dest-a' THEN 300 ELSE 400 END");
    std::string half = post("20", "close half", "10");
    EXPECT_EQ(status_of(half), "BLOCKED|this instruction cannot be applied to the matched trades");
    std::string close = post("21", "close", "10");
    EXPECT_EQ(status_of(close), "QUEUED|-");
    EXPECT_EQ(commands_of(close), "CANCEL_PENDING_ORDER:aa:300 CANCEL_PENDING_ORDER:bb:400");
}

// A close that cancels a pending order can meet it filled: the cancel fails, and the position it
// opened is closed as soon as both the fill and the failed cancel are known, in either order.
TEST_F(ManagementRoutingTest, PendingOrderThatFilledBeforeItsCancelIsClosed)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    struct Case {
        const char* name;
        std::string instruction;
        bool fill_reported_first;
        std::string cancel_status; // EXPIRED: it ended in the queue, never reaching the terminal
        std::string commands; // of the instruction, % for the order's ticket
        // The instruction met the order's entry on its way; the order was placed after it.
        bool met_on_its_way = false;
    };
    const std::vector<Case> cases = {
        {"fill reported before the cancel failed", "close", true, "FAILED",
            "CANCEL_PENDING_ORDER:aa:% CLOSE_POSITION:aa:%"},
        {"fill reported after the cancel failed", "close", false, "FAILED", "CANCEL_PENDING_ORDER:aa:% CLOSE_POSITION:aa:%"},
        {"close all", "close all", true, "FAILED", "CANCEL_PENDING_ORDER:aa:% CLOSE_POSITION:aa:%"},
        {"the order was cancelled", "close", false, "FILLED", "CANCEL_PENDING_ORDER:aa:%"},
        {"a close that met the order on its way", "close", false, "FAILED", "CANCEL_PENDING_ORDER:aa:% CLOSE_POSITION:aa:%",
            true},
        // "Cancel" asks to withdraw an order, not to close what it opened.
        {"a cancel instruction", "cancel", true, "FAILED", "CANCEL_PENDING_ORDER:aa:%"},
        {"a cancel instruction that met the order on its way", "cancel", true, "FAILED", "CANCEL_PENDING_ORDER:aa:%", true},
        {"a cancel instruction that met the order on its way, fill reported later", "cancel", false, "FAILED",
            "CANCEL_PENDING_ORDER:aa:%", true},
        // One message that cancels the order and closes the trade sends one cancel, which closes a
        // fill that beats it as the close's would.
        {"a cancel and a close in one message", "Cancel EURUSD and close now", true, "FAILED",
            "CANCEL_PENDING_ORDER:aa:% CLOSE_POSITION:aa:%"},
        {"a cancel and a close in one message, fill reported later", "Cancel EURUSD and close now", false, "FAILED",
            "CANCEL_PENDING_ORDER:aa:% CLOSE_POSITION:aa:%"},
        {"a cancel and a close in one message that met the order on its way", "Cancel EURUSD and close now", false,
            "FAILED", "CANCEL_PENDING_ORDER:aa:% CLOSE_POSITION:aa:%", true},
        // The cancel never reached the terminal and the trader was told the close did not happen:
        // a fill days later is no longer what the channel asked to close.
        {"the cancel expired in the queue", "close", false, "EXPIRED", "CANCEL_PENDING_ORDER:aa:%"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED'");
        n += 10;
        std::int64_t ticket = 300 + n;
        std::string instruction = instruction_to_order(n, ticket, c.instruction, c.met_on_its_way);
        auto cancel = query("SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ?", instruction);
        if (c.fill_reported_first)
            report_fill("dest-a", ticket);
        if (c.cancel_status == "EXPIRED") {
            m_clock.advance(routed_command_lifetime + 1s);
            ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
            ASSERT_OK(execution::expire_overdue_commands(lease.connection(), m_clock.now()));
            EXPECT_EQ(query("SELECT status FROM commands WHERE command_id = ?", cancel), "EXPIRED");
            m_clock.advance(72h);
        } else {
            settle(cancel, c.cancel_status, {});
        }
        if (!c.fill_reported_first)
            report_fill("dest-a", ticket);

        std::string expected = c.commands;
        for (auto at = expected.find('%'); at != std::string::npos; at = expected.find('%'))
            expected.replace(at, 1, std::to_string(ticket));
        EXPECT_EQ(commands_of(instruction), expected);
        EXPECT_EQ(count("signal_trades WHERE close_on_fill_signal_id IS NOT NULL"), 0);
    }
}

// A "cancel" that follows a close waiting for an order on its way replaced the close's mark: the
// order's cancel went out as the cancel's, and a fill that beat it stayed open. The close keeps its
// mark, the "cancel" says why it sends nothing, and the order is cancelled once.
TEST_F(ManagementRoutingTest, ACancelAfterAWaitingCloseOfAnOrderLeavesTheCloseToFollow)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    std::string entry = post("10", "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
    deliver_entry(entry, {"dest-a"});
    std::string close = post("11", "close", "10");
    std::string cancel = post("12", "cancel", "10");
    EXPECT_EQ(status_of(cancel), "BLOCKED|" + std::string(whole_close_waits_refusal));
    apply_result(entry, "dest-a", "FILLED", {.order_ticket = 300});
    EXPECT_EQ(commands_of(close) + "|" + commands_of(cancel), "CANCEL_PENDING_ORDER:aa:300|");

    report_fill("dest-a", 300);
    settle(query("SELECT command_id FROM signal_trade_commands WHERE intent = 'CANCEL_PENDING'"), "FAILED", {});
    EXPECT_EQ(commands_of(close), "CANCEL_PENDING_ORDER:aa:300 CLOSE_POSITION:aa:300");
}

// A cancel of a placed order on its way stands for a later instruction asking the same: a second
// cancel of that order went out, and the terminal turned it down as an order it no longer held. A
// whole close's cancel, which also closes a fill that beats it, stands for a "cancel" and a close;
// a "cancel"'s for another "cancel" only. Once the first cancel has its result, a later one goes.
TEST_F(ManagementRoutingTest, AnOrderWhoseCancelIsOnItsWayIsNotCancelledTwice)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    const std::string refused = "BLOCKED|" + std::string(already_cancelling_refusal);
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        std::string second_status;
        bool second_cancels;
        // The first instruction met the order on its way; the order was placed after it.
        bool met_on_its_way = false;
        // The first cancel failed, the order still pending, before the second instruction.
        bool first_cancel_failed = false;
    };
    const std::vector<Case> cases = {
        {"a cancel after a close", "close", "cancel", refused, false},
        {"a close after a close", "close", "close", refused, false},
        {"close all after a close", "close", "close all", refused, false},
        {"a cancel after a cancel", "cancel", "cancel", refused, false},
        {"a cancel after a close that met the order on its way", "close", "cancel", refused, false, true},
        // A "cancel" leaves a fill that beats it open; the close sends the cancel that closes one.
        {"a close after a cancel", "cancel", "close", "QUEUED|-", true},
        {"a cancel after the close's cancel failed", "close", "cancel", "QUEUED|-", true, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
        n += 10;
        const std::int64_t ticket = 300 + n;
        std::string first = instruction_to_order(n, ticket, c.first, c.met_on_its_way);
        const std::string cancel = "CANCEL_PENDING_ORDER:aa:" + std::to_string(ticket);
        ASSERT_EQ(commands_of(first), cancel);
        if (c.first_cancel_failed) {
            settle(query("SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ?", first), "FAILED", {});
            ASSERT_EQ(query("SELECT state FROM signal_trades WHERE order_ticket = ?", ticket), "PENDING");
        }

        auto commands_before = count("commands");
        std::string second = post(std::to_string(n + 2), c.second, std::to_string(n));
        EXPECT_EQ(status_of(second), c.second_status);
        EXPECT_EQ(commands_of(second), c.second_cancels ? cancel : "");
        EXPECT_EQ(count("commands"), commands_before + (c.second_cancels ? 1 : 0));
    }

    // Beside another destination's order, the one being cancelled says so on its own row.
    exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
    auto enable_b = [&](bool enabled) {
        exec("UPDATE routing_destinations SET enabled = ? WHERE destination_id = 'dest-b'", enabled ? 1 : 0);
    };
    enable_b(true);
    std::string entry = post("100", "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
    exec("UPDATE signal_trades SET state = 'PENDING', "
         "order_ticket = CASE destination_id WHEN 'dest-a' THEN 600 ELSE 700 END WHERE signal_id = ?",
        entry);
    enable_b(false);
    ASSERT_EQ(commands_of(post("101", "close", "100")), "CANCEL_PENDING_ORDER:aa:600");
    enable_b(true);
    std::string cancel = post("102", "cancel", "100");
    EXPECT_EQ(commands_of(cancel), "CANCEL_PENDING_ORDER:bb:700");
    EXPECT_EQ(status_of(cancel), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(outcomes_of(cancel), "dest-a:REJECTED:" + std::string(already_cancelling_refusal) + " dest-b:QUEUED:-");
}

// A whole close of a position on its way stands for a later one: a second CLOSE_POSITION went out,
// and the terminal turned it down for a position it no longer held. Once the first close has its
// result without closing, a later one goes; a share on its way leaves the rest to close.
TEST_F(ManagementRoutingTest, APositionWhoseCloseIsOnItsWayIsNotClosedTwice)
{
    const std::string refused = "BLOCKED|" + std::string(already_closing_refusal);
    struct Case {
        const char* name;
        const char* first;
        // What became of the first instruction's commands before the second came; nothing: still queued.
        std::optional<std::string> first_status;
        const char* second;
        bool second_closes;
        // The first instruction met the entry on its way; it filled after.
        bool met_on_its_way = false;
    };
    const std::vector<Case> cases = {
        {"a close after a close", "close", std::nullopt, "close", false},
        {"close all after a close", "close", std::nullopt, "close all", false},
        {"a close after close all", "close all", std::nullopt, "close", false},
        {"a close after a close handed out", "close", "DELIVERED_TO_EA", "close", false},
        {"a close after a close that met the entry on its way", "close", std::nullopt, "close", false, true},
        {"a close after a close that failed", "close", "FAILED", "close", true},
        {"a close after a close that was rejected", "close", "REJECTED", "close", true},
        {"a close after a close that expired", "close", "EXPIRED", "close", true},
        {"a close after a share", "close half", std::nullopt, "close", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED'");
        ++n;
        const std::string entry_id = std::to_string(10 * n);
        const std::string both = fmt::format("CLOSE_POSITION:aa:{} CLOSE_POSITION:bb:{}", 100 + n, 200 + n);
        std::string first;
        if (c.met_on_its_way) {
            std::string entry = post(entry_id, entry_text);
            deliver_entry(entry, {"dest-a", "dest-b"});
            first = post(std::to_string(10 * n + 1), c.first, entry_id);
            apply_result(entry, "dest-a", "FILLED", {.position_ticket = 100 + n});
            apply_result(entry, "dest-b", "FILLED", {.position_ticket = 200 + n});
            m_clock.advance(1s);
        } else {
            filled_entry(entry_id, entry_text, n);
            first = post(std::to_string(10 * n + 1), c.first, entry_id);
        }
        ASSERT_EQ(count("signal_trade_commands WHERE manage_signal_id = '" + first + "'"), 2);
        if (c.first_status == "FAILED") {
            for (auto destination : {"dest-a", "dest-b"}) {
                settle(query("SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ? "
                             "AND destination_id = ?",
                           first, destination),
                    "FAILED", {});
            }
        } else if (c.first_status) {
            exec("UPDATE commands SET status = ? WHERE command_id IN "
                 "(SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ?)",
                *c.first_status, first);
        }

        auto commands_before = count("commands");
        std::string second = post(std::to_string(10 * n + 2), c.second, entry_id);
        EXPECT_EQ(status_of(second), c.second_closes ? "QUEUED|-" : refused);
        EXPECT_EQ(commands_of(second), c.second_closes ? both : "");
        EXPECT_EQ(count("commands"), commands_before + (c.second_closes ? 2 : 0));
    }

    // Three in a row send one close.
    exec("UPDATE signal_trades SET state = 'CLOSED'");
    filled_entry("100", entry_text, 50);
    std::vector<std::string> closes;
    for (auto id : {"101", "102", "103"})
        closes.push_back(commands_or_refusal(post(id, "close", "100")));
    EXPECT_EQ(fmt::format("{}", fmt::join(closes, " | ")),
        fmt::format("CLOSE_POSITION:aa:150 CLOSE_POSITION:bb:250 | {0} | {0}", already_closing_refusal));

    // The messages read so far fold a repeated close into one instruction; one that kept both
    // still sends one close per position.
    exec("UPDATE signal_trades SET state = 'CLOSED'");
    filled_entry("110", entry_text, 60);
    exec("UPDATE local_routing_settings SET enabled = 0");
    std::string twice = post("111", "close", "110");
    exec("UPDATE local_routing_settings SET enabled = 1");
    const ManageIntent close {ManageIntent::Close {ClosePortion::full()}};
    RoutableSignal signal {.account_id = "telegram:default", .received_at = m_clock.now(), .intent = "MANAGE",
        .manage = {close, close}, .channel_id = "-100200"};
    LocalRoutingSettings settings {.enabled = true, .fixed_volume = 0.1, .max_signal_age_seconds = 30};
    ASSERT_OK(route_management_signal(*pool().acquire().value(), twice, signal, settings, m_clock));
    EXPECT_EQ(commands_of(twice), "CLOSE_POSITION:aa:160 CLOSE_POSITION:bb:260");

    // Beside another destination's position, the one being closed says so on its own row.
    exec("UPDATE signal_trades SET state = 'CLOSED'");
    filled_entry("120", entry_text, 70);
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    ASSERT_EQ(commands_of(post("121", "close", "120")), "CLOSE_POSITION:aa:170");
    exec("UPDATE routing_destinations SET enabled = 1 WHERE destination_id = 'dest-b'");
    std::string beside = post("122", "close all");
    EXPECT_EQ(commands_of(beside), "CLOSE_POSITION:bb:270");
    EXPECT_EQ(status_of(beside), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(outcomes_of(beside), "dest-a:REJECTED:" + std::string(already_closing_refusal) + " dest-b:QUEUED:-");

    // The fill of an order that beat a whole close's cancel is closed at once; a close after it adds none.
    exec("UPDATE signal_trades SET state = 'CLOSED'");
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    std::string order_close = instruction_to_order(200, 900, "close", false);
    report_fill("dest-a", 900);
    std::string after_fill = post("202", "close", "200");
    settle(query("SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ? "
                 "AND intent = 'CANCEL_PENDING'",
               order_close),
        "FAILED", {});
    EXPECT_EQ(commands_of(order_close) + "|" + commands_or_refusal(after_fill),
        "CANCEL_PENDING_ORDER:aa:900 CLOSE_POSITION:aa:900|" + std::string(already_closing_refusal));
}


// A share beside a "cancel" waiting for an order on its way never had the mark: one that came
// after the cancel could not take it, and a later cancel took it from an earlier one. Either was
// still told that it follows the fill, and was never sent. It says that the order is to be
// cancelled instead, and the order is still cancelled once it is placed. Sending nothing anywhere,
// it is blocked, also when its wait was taken after it had been queued. An order that filled at
// once is not cancelled, and the position it opened is the trader's: the share then says that
// nothing closed the trade, rather than that the order goes.
TEST_F(ManagementRoutingTest, AShareBesideAWaitingCancelOfAnOrderSaysTheOrderGoes)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    const std::string refused = std::string(cancel_waits_refusal);
    const std::string unsent = std::string(gave_way_note);
    struct Case {
        const char* name;
        bool share_first;
        bool fills_at_once;
        std::string cancel_commands; // % for the order's ticket
        // The share's reason once the order's result is in.
        std::string share_reason;
    };
    const std::vector<Case> cases = {
        {"a share after the cancel, the order placed", false, false, "CANCEL_PENDING_ORDER:aa:%", refused},
        {"a share after the cancel, the order filled at once", false, true, "", unsent},
        {"a cancel after the share, the order placed", true, false, "CANCEL_PENDING_ORDER:aa:%", refused},
        {"a cancel after the share, the order filled at once", true, true, "", unsent},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        exec("UPDATE signal_trades SET state = 'CLOSED'");
        std::string entry = post(std::to_string(n), "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
        deliver_entry(entry, {"dest-a"});
        std::string share;
        if (c.share_first)
            share = post(std::to_string(n + 1), "close half", std::to_string(n));
        std::string cancel = post(std::to_string(n + 2), "cancel", std::to_string(n));
        EXPECT_EQ(status_of(cancel), "QUEUED|the close is sent once the entry fills");
        if (!c.share_first)
            share = post(std::to_string(n + 3), "close half", std::to_string(n));
        EXPECT_EQ(status_of(share), "BLOCKED|" + refused);
        EXPECT_EQ(outcomes_of(share), "dest-a:REJECTED:" + refused);

        const std::int64_t ticket = 300 + n;
        apply_result(entry, "dest-a", "FILLED",
            {.position_ticket = c.fills_at_once ? std::optional(ticket) : std::nullopt, .order_ticket = ticket});
        std::string expected = c.cancel_commands;
        if (auto at = expected.find('%'); at != std::string::npos)
            expected.replace(at, 1, std::to_string(ticket));
        EXPECT_EQ(commands_of(cancel), expected);
        EXPECT_EQ(commands_of(share), "");
        EXPECT_EQ(status_of(share), "BLOCKED|" + c.share_reason);
        EXPECT_EQ(outcomes_of(share), "dest-a:REJECTED:" + c.share_reason);
    }
}

// A whole close that reached an entry on its way while a share or a "cancel" waited for its fill
// took that mark, or withdrew the entry still queued: the other instruction was never sent, yet it
// kept saying that its close follows the fill. It says what became of it instead, and the whole
// close goes out as before. One that now sends nothing anywhere is blocked, not queued.
TEST_F(ManagementRoutingTest, AnInstructionWhoseEntryAWholeCloseTookSaysWhatBecameOfIt)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    const std::string taken = std::string(whole_close_took_over_refusal);
    const std::string withdrawn = std::string(entry_withdrawn_note);
    constexpr std::string_view order_text = "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900";
    struct Case {
        const char* name;
        std::string_view entry;
        const char* first;
        bool delivered;
        std::string first_status;
        std::string first_outcome;
        std::string close_commands; // % for the ticket
    };
    const std::vector<Case> cases = {
        {"a share, the entry delivered", entry_text, "close half", true, "BLOCKED|" + taken, "dest-a:REJECTED:" + taken,
            "CLOSE_POSITION:aa:%"},
        {"a share, the entry still queued", entry_text, "close half", false, "QUEUED|" + withdrawn,
            "dest-a:QUEUED:" + withdrawn, ""},
        {"a cancel of an order delivered", order_text, "cancel", true, "BLOCKED|" + taken, "dest-a:REJECTED:" + taken,
            "CANCEL_PENDING_ORDER:aa:%"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        std::string entry = post(std::to_string(n), c.entry);
        if (c.delivered)
            deliver_entry(entry, {"dest-a"});
        std::string first = post(std::to_string(n + 1), c.first, std::to_string(n));
        EXPECT_EQ(status_of(first), "QUEUED|the close is sent once the entry fills");
        std::string close = post(std::to_string(n + 2), "close", std::to_string(n));
        EXPECT_EQ(status_of(first), c.first_status);
        EXPECT_EQ(outcomes_of(first), c.first_outcome);

        const std::int64_t ticket = 8000 + n;
        if (c.delivered) {
            bool order = c.entry == order_text;
            apply_result(entry, "dest-a", "FILLED",
                {.position_ticket = order ? std::nullopt : std::optional(ticket), .order_ticket = ticket});
        }
        std::string expected = c.close_commands;
        if (auto at = expected.find('%'); at != std::string::npos)
            expected.replace(at, 1, std::to_string(ticket));
        EXPECT_EQ(commands_of(close), expected);
        EXPECT_EQ(commands_of(first), "");
        EXPECT_EQ(status_of(first), c.first_status);
        EXPECT_EQ(count("signal_trades WHERE state = 'CANCELLED' AND close_on_fill_signal_id IS NOT NULL"), 0);
        exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
    }
}

// An entry that ended without a result, whether it expired in the queue or was handed out and never
// acknowledged: a close waiting for its fill kept its mark on the cancelled trade and kept saying
// that it follows the fill.
TEST_F(ManagementRoutingTest, ACloseOfAnEntryThatEndedWithoutRunningSaysWhatBecameOfIt)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    struct Case {
        const char* name;
        const char* instruction;
        bool delivered;
        std::string_view outcome;
        std::string_view note;
        std::string_view status;
    };
    // One handed out may have run all the same (its result lost with its connector): its position
    // may be open, and the trader is told to look rather than that nothing opened. Nothing was sent
    // for it anywhere: the signal is blocked.
    const std::vector<Case> cases = {
        {"a share, expired in the queue", "close half", false, "QUEUED", entry_withdrawn_note, "QUEUED"},
        {"a share, never acknowledged", "close half", true, "REJECTED", unknown_entry_note, "BLOCKED"},
        {"a whole close, never acknowledged", "close", true, "REJECTED", unknown_entry_note, "BLOCKED"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        std::string entry = post(std::to_string(n), entry_text);
        std::string command = query("SELECT command_id FROM signal_trades WHERE signal_id = ?", entry);
        if (c.delivered)
            deliver_entry(entry, {"dest-a"});
        std::string close = post(std::to_string(n + 1), c.instruction, std::to_string(n));
        EXPECT_EQ(status_of(close), "QUEUED|the close is sent once the entry fills");

        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        if (c.delivered) {
            ASSERT_OK_AND_ASSIGN(bool ended, execution::end_unacknowledged_command(lease.connection(), command,
                                                 query("SELECT account_id FROM commands WHERE command_id = ?", command),
                                                 m_clock.now()));
            EXPECT_TRUE(ended);
        } else {
            m_clock.advance(routed_command_lifetime + 1s);
            ASSERT_OK(execution::expire_overdue_commands(lease.connection(), m_clock.now()));
        }
        EXPECT_EQ(query("SELECT state FROM signal_trades WHERE signal_id = ?", entry), "CANCELLED");
        EXPECT_EQ(status_of(close), fmt::format("{}|{}", c.status, c.note));
        EXPECT_EQ(outcomes_of(close), "dest-a:" + std::string(c.outcome) + ":" + std::string(c.note));
        EXPECT_EQ(count("signal_trades WHERE close_on_fill_signal_id IS NOT NULL"), 0);
    }
}

// An order on its way whose position was reported opened and closed again before the order's own
// result has nothing left to close: a close waiting for it sent a close of that closed position,
// and a waiting "cancel" said the position was left open.
TEST_F(ManagementRoutingTest, AWaitingCloseOfAnOrderWhosePositionClosedBeforeItsResultSendsNothing)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    int n = 0;
    for (std::string instruction_text : {"close", "cancel"}) {
        SCOPED_TRACE(instruction_text);
        n += 10;
        std::string entry = post(std::to_string(n), "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
        deliver_entry(entry, {"dest-a"});
        std::string instruction = post(std::to_string(n + 1), instruction_text, std::to_string(n));
        EXPECT_EQ(status_of(instruction), "QUEUED|the close is sent once the entry fills");
        m_clock.advance(1s);
        const std::int64_t ticket = 300 + n;
        report_fill("dest-a", ticket);
        report_closed("dest-a", ticket);
        apply_result(entry, "dest-a", "FILLED", {.order_ticket = ticket});

        EXPECT_EQ(query("SELECT state FROM signal_trades WHERE signal_id = ?", entry), "CLOSED");
        EXPECT_EQ(commands_of(instruction), "");
        EXPECT_EQ(status_of(instruction), "QUEUED|" + std::string(position_closed_note));
        EXPECT_EQ(outcomes_of(instruction), "dest-a:QUEUED:" + std::string(position_closed_note));
        EXPECT_EQ(count("signal_trades WHERE close_on_fill_signal_id IS NOT NULL"), 0);
    }
}

// An entry the terminal reports filled without naming any ticket opened a position that no close
// can reach: the trader is told to look in the terminal, never that the entry did not open, and the
// instruction, which sent nothing, is blocked.
TEST_F(ManagementRoutingTest, AWaitingCloseOfAnEntryFilledWithoutATicketSendsTheTraderToTheTerminal)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    struct Case {
        std::string_view status;
        const char* instruction;
    };
    const Case cases[] = {{"FILLED", "close"}, {"PARTIALLY_FILLED", "close"}, {"FILLED", "close half"}};
    int n = 0;
    for (const auto& [status, instruction] : cases) {
        SCOPED_TRACE(fmt::format("{} {}", instruction, status));
        n += 10;
        std::string entry = post(std::to_string(n), entry_text);
        deliver_entry(entry, {"dest-a"});
        std::string close = post(std::to_string(n + 1), instruction, std::to_string(n));
        ASSERT_EQ(status_of(close), "QUEUED|" + std::string(close_follows_fill_note));

        apply_result(entry, "dest-a", status, {});
        EXPECT_EQ(commands_of(close), "");
        EXPECT_EQ(status_of(close), "BLOCKED|" + std::string(unknown_entry_note));
        EXPECT_EQ(outcomes_of(close), "dest-a:REJECTED:" + std::string(unknown_entry_note));
    }
}

// The terminal could not tell whether a market entry opened but named the order it took: the trade
// waits for that order's position as a placed order does, whether the position's report comes
// after the result or overtook it, and the channel's "close" then reaches the position. The entry
// itself stays in doubt for the trader. Without the order, or on a report of another order,
// nothing opens.
TEST_F(ManagementRoutingTest, AnEntryInDoubtOpensOnThePositionReportedForItsOrder)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    struct Case {
        const char* name;
        bool order_named;
        bool report_first;
        bool report_of_another_order;
        std::string trade; // state|position|order, % for the position and # for the order
        std::string close; // the commands of a "close" afterwards, or why it was refused
    };
    const std::vector<Case> cases = {
        {"the report after the result", true, false, false, "OPEN|%|#", "CLOSE_POSITION:aa:%"},
        {"the report before the result", true, true, false, "OPEN|%|#", "CLOSE_POSITION:aa:%"},
        {"no order named", false, false, false, "FAILED|-|-", std::string(reply_target_ended_refusal)},
        {"no order named, the report first", false, true, false, "FAILED|-|-", std::string(reply_target_ended_refusal)},
        // The close goes to the order alone, which the terminal does not hold as a pending order.
        {"a report of another order", true, false, true, "PENDING|-|#", "CANCEL_PENDING_ORDER:aa:#"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        const std::int64_t order = 500 + n;
        const std::int64_t position = 900 + n;
        std::string entry = post(std::to_string(n), entry_text);
        deliver_entry(entry, {"dest-a"});
        auto report = [&] { report_fill("dest-a", position, c.report_of_another_order ? order + 1 : order); };
        if (c.report_first)
            report();
        apply_result(entry, "dest-a", "UNKNOWN_RECONCILIATION_REQUIRED",
            {.order_ticket = c.order_named ? std::optional<std::int64_t>(order) : std::nullopt});
        if (!c.report_first)
            report();

        auto expected = [&](std::string text) {
            for (auto at = text.find('%'); at != std::string::npos; at = text.find('%'))
                text.replace(at, 1, std::to_string(position));
            for (auto at = text.find('#'); at != std::string::npos; at = text.find('#'))
                text.replace(at, 1, std::to_string(order));
            return text;
        };
        EXPECT_EQ(query("SELECT t.state || '|' || ifnull(t.position_ticket, '-') || '|' || ifnull(t.order_ticket, '-') || '|' || "
                        "c.status FROM signal_trades t JOIN commands c ON c.command_id = t.command_id "
                        "WHERE t.signal_id = ? AND t.destination_id = 'dest-a'",
                      entry),
            expected(c.trade) + "|UNKNOWN_RECONCILIATION_REQUIRED");
        std::string close = post(std::to_string(n + 1), "close", std::to_string(n));
        EXPECT_EQ(commands_or_refusal(close), expected(c.close));
        exec("UPDATE signal_trades SET state = 'CLOSED'");
    }
}

TEST_F(ManagementRoutingTest, CloseAllWithOtherInstructionsClosesEachTradeOnce)
{
    filled_entry("10");
    exec("UPDATE terminal_instances SET last_seen_at = '2026-03-01T09:00:00+00:00' WHERE id = ?", terminal_b);
    std::string signal_id = post("20", "move sl to breakeven and close all");
    EXPECT_EQ(status_of(signal_id), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(commands_of(signal_id), "CLOSE_POSITION:aa:101");
    EXPECT_EQ(outcomes_of(signal_id), "dest-a:QUEUED:- dest-b:REJECTED:destination is offline or no longer enabled");
}

TEST_F(ManagementRoutingTest, CloseWithdrawsEntriesStillQueuedAndClosesFetchedOnesOnTheirFill)
{
    std::string entry = post("10", entry_text);
    deliver_entry(entry, {"dest-b"});
    auto trades = [&] {
        return query("SELECT group_concat(row, ' ') FROM (SELECT t.destination_id || ':' || t.state || ':' || c.status || ':' || "
                     "ifnull(t.close_on_fill_signal_id, '-') AS row FROM signal_trades t JOIN commands c "
                     "ON c.command_id = t.command_id WHERE t.signal_id = ? ORDER BY t.destination_id)",
            entry);
    };
    std::string close = post("20", "close", "10");

    EXPECT_EQ(status_of(close), "QUEUED|the close is sent once the entry fills");
    EXPECT_EQ(outcomes_of(close),
        "dest-a:QUEUED:the entry was cancelled before it reached the terminal dest-b:QUEUED:the close is sent once the entry fills");
    EXPECT_EQ(commands_of(close), "");
    EXPECT_EQ(trades(), "dest-a:CANCELLED:CANCELLED:- dest-b:REQUESTED:DELIVERED_TO_EA:" + close);
    // The cloud service learns of the withdrawn entry like of any command that ended.
    EXPECT_EQ(query("SELECT json_extract(payload_json, '$.status') || '|' || json_extract(payload_json, '$.reason') "
                    "FROM outbound_events WHERE event_type = 'COMMAND_RESULT'"),
        "CANCELLED|closed by a later instruction before delivery");

    apply_result(entry, "dest-b", "FILLED", {.position_ticket = 7001});
    EXPECT_EQ(commands_of(close), "CLOSE_POSITION:bb:7001");
    EXPECT_EQ(count("commands WHERE action = 'CLOSE_POSITION' AND status = 'QUEUED_FOR_EA'"), 1);
    EXPECT_EQ(status_of(close), "QUEUED|-");
    EXPECT_EQ(trades(), "dest-a:CANCELLED:CANCELLED:- dest-b:OPEN:FILLED:-");
}

TEST_F(ManagementRoutingTest, TheFillOfAnEntryOnItsWayQueuesWhatTheInstructionAsked)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    struct Case {
        const char* name;
        std::string entry;
        std::string instruction;
        std::string result;
        signals::ResultTickets tickets;
        std::string commands;
        std::string status;
        // The position of the entry's order, reported before the entry's result.
        std::optional<std::int64_t> reported_position;
    };
    const std::vector<Case> cases = {
        {"a share, the entry filled", std::string(entry_text), "close 50%", "FILLED", {.position_ticket = 7001},
            "PARTIAL_CLOSE:aa:7001:0.05", "QUEUED|-"},
        // Whatever was refused at the fill leaves the signal blocked: it sent nothing anywhere.
        {"a share, the entry partly filled", std::string(entry_text), "close 50%", "PARTIALLY_FILLED", {.position_ticket = 7002},
            "", "BLOCKED|the entry was only partly filled, so the part to close is unknown"},
        // The share is taken of what the terminal says it executed, as for a trade already open.
        {"a share, the entry partly filled by a named volume", std::string(entry_text), "close 50%", "PARTIALLY_FILLED",
            {.position_ticket = 7008, .executed_volume = 0.06}, "PARTIAL_CLOSE:aa:7008:0.03", "QUEUED|-"},
        {"a pending order placed", "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900", "close", "FILLED", {.order_ticket = 7003},
            "CANCEL_PENDING_ORDER:aa:7003", "QUEUED|-"},
        {"a share, a pending order placed", "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900", "close 50%", "FILLED",
            {.order_ticket = 7004}, "", "BLOCKED|" + std::string(pending_share_refusal)},
        {"the entry failed", std::string(entry_text), "close", "FAILED", {}, "",
            "QUEUED|the entry did not open, so there was nothing to close"},
        {"the entry's outcome unknown", std::string(entry_text), "close", "UNKNOWN_RECONCILIATION_REQUIRED", {}, "",
            "BLOCKED|the entry's outcome is unknown, so nothing was closed: check the terminal and close the position there "
            "if it opened"},
        // Its order named, the trade waits for that order's position as a placed order does, and
        // so does the close.
        {"the entry's outcome unknown, its order named", std::string(entry_text), "close", "UNKNOWN_RECONCILIATION_REQUIRED",
            {.order_ticket = 7005}, "CANCEL_PENDING_ORDER:aa:7005", "QUEUED|-"},
        {"the entry's outcome unknown, its order's position reported first", std::string(entry_text), "close",
            "UNKNOWN_RECONCILIATION_REQUIRED", {.order_ticket = 7007}, "CLOSE_POSITION:aa:7107", "QUEUED|-", 7107},
        {"a share, the entry's outcome unknown, its order named", std::string(entry_text), "close 50%",
            "UNKNOWN_RECONCILIATION_REQUIRED", {.order_ticket = 7006}, "",
            "BLOCKED|the entry's outcome is unknown, so nothing was closed: check the terminal and close the position there "
            "if it opened"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        std::string entry = post(std::to_string(n), c.entry);
        deliver_entry(entry, {"dest-a"});
        std::string close = post(std::to_string(n + 1), c.instruction, std::to_string(n));
        EXPECT_EQ(status_of(close), "QUEUED|the close is sent once the entry fills");
        if (c.reported_position)
            report_fill("dest-a", *c.reported_position, c.tickets.order_ticket);
        apply_result(entry, "dest-a", c.result, c.tickets);
        EXPECT_EQ(commands_of(close), c.commands);
        EXPECT_EQ(status_of(close), c.status);
        // Only the order the close cancels stays marked, should it fill before the cancel arrives.
        EXPECT_EQ(count("signal_trades WHERE close_on_fill_signal_id IS NOT NULL AND signal_id = '" + entry + "'"),
            c.commands.starts_with("CANCEL_PENDING_ORDER") ? 1 : 0);
    }
}

// A stop or target change cannot reach a trade that has no position yet: the destination where the
// entry is still on its way, or waits as a pending order, says so rather than be passed over while
// the others take the change.
TEST_F(ManagementRoutingTest, StopOrTargetChangeTellsWhereTheEntryHasNotFilled)
{
    const std::string skipped = "dest-b:REJECTED:" + std::string(unfilled_entry_refusal);
    struct Case {
        const char* name;
        std::string instruction;
        std::string commands;
    };
    const std::vector<Case> cases = {
        {"break even", "move sl to be", "MOVE_STOP_TO_BREAK_EVEN:aa:"},
        {"new stop", "move sl to 1.0830", "MODIFY_POSITION:aa:"},
        {"new target", "set tp2 to 1.0950", "MODIFY_POSITION:aa:"},
    };
    struct Holding {
        const char* name;
        std::function<void(const std::string&)> leave;
    };
    const std::vector<Holding> holdings = {
        {"entry on its way", [&](const std::string& entry) { deliver_entry(entry, {"dest-b"}); }},
        {"pending order", [&](const std::string& entry) {
             exec("UPDATE signal_trades SET state = 'PENDING', order_ticket = 400 WHERE signal_id = ? "
                  "AND destination_id = 'dest-b'",
                 entry);
         }},
    };
    int n = 0;
    for (const auto& holding : holdings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", holding.name, c.name));
            n += 10;
            std::string entry = post(std::to_string(n), entry_text);
            fill(entry, "dest-a", 100 + n);
            holding.leave(entry);
            std::string change = post(std::to_string(n + 1), c.instruction, std::to_string(n));
            EXPECT_EQ(commands_of(change), c.commands + std::to_string(100 + n));
            EXPECT_EQ(status_of(change), "PARTIALLY_ROUTED|-");
            EXPECT_EQ(outcomes_of(change), "dest-a:QUEUED:- " + skipped);
            // Nothing waits on the trade: it keeps the stop and target it was sent with.
            EXPECT_EQ(count("signal_trades WHERE close_on_fill_signal_id IS NOT NULL"), 0);
        }
    }
}

// A placed pending order that has not filled cannot be closed in part: its destination says so
// while the destinations holding a position take their share.
TEST_F(ManagementRoutingTest, ShareOfAPendingOrderIsToldOnItsDestination)
{
    int n = 0;
    for (const char* instruction : {"close half", "close 50%"}) {
        SCOPED_TRACE(instruction);
        n += 10;
        std::string entry = post(std::to_string(n), entry_text);
        fill(entry, "dest-a", 100 + n);
        exec("UPDATE signal_trades SET state = 'PENDING', order_ticket = 400 WHERE signal_id = ? AND destination_id = 'dest-b'",
            entry);
        std::string half = post(std::to_string(n + 1), instruction, std::to_string(n));
        EXPECT_EQ(commands_of(half), "PARTIAL_CLOSE:aa:" + std::to_string(100 + n) + ":0.05");
        EXPECT_EQ(status_of(half), "PARTIALLY_ROUTED|-");
        EXPECT_EQ(outcomes_of(half), "dest-a:QUEUED:- dest-b:REJECTED:" + std::string(pending_share_refusal));
        // The order is neither cancelled nor marked to be closed once it fills.
        EXPECT_EQ(query("SELECT state || ':' || ifnull(close_on_fill_signal_id, '-') FROM signal_trades "
                        "WHERE signal_id = ? AND destination_id = 'dest-b'",
                      entry),
            "PENDING:-");
    }
}

// The part of a position that a waiting share leaves open keeps the stop it was sent with: the
// destination still says so once the share is sent.
TEST_F(ManagementRoutingTest, StopChangeBesideAShareWaitingForTheFillStaysTold)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    const std::string skipped = "dest-a:QUEUED:" + std::string(unfilled_entry_refusal);
    std::string entry = post("10", entry_text);
    deliver_entry(entry, {"dest-a"});
    std::string change = post("11", "close half and move sl to be", "10");
    EXPECT_EQ(status_of(change), "PARTIALLY_ROUTED|the close is sent once the entry fills");
    EXPECT_EQ(outcomes_of(change), "dest-a:REJECTED:" + std::string(unfilled_entry_refusal));

    apply_result(entry, "dest-a", "FILLED", {.position_ticket = 7001});
    EXPECT_EQ(commands_of(change), "PARTIAL_CLOSE:aa:7001:0.05");
    EXPECT_EQ(outcomes_of(change), skipped);
    EXPECT_EQ(status_of(change), "PARTIALLY_ROUTED|-");
}

// A share waiting for its entry's fill is sized only then; a second one, whose part depends on what
// the first leaves, is refused rather than marked and never sent. Beside a whole close waiting for
// the fill, a share was told to follow the fill though nothing waited for it: it says that the
// whole trade closes instead.
TEST_F(ManagementRoutingTest, ShareOfAnEntryOnItsWayBesideAnotherWaitingCloseIsRefused)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    struct Case {
        const char* name;
        std::string first;
        std::string refusal;
        std::string first_commands; // % for the position's ticket
    };
    const std::vector<Case> cases = {
        {"a share waits", "close half", std::string(share_waits_refusal), "PARTIAL_CLOSE:aa:%:0.05"},
        {"the whole trade's close waits", "close", std::string(whole_close_waits_refusal), "CLOSE_POSITION:aa:%"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        std::string entry = post(std::to_string(n), entry_text);
        deliver_entry(entry, {"dest-a"});
        std::string first = post(std::to_string(n + 1), c.first, std::to_string(n));
        EXPECT_EQ(status_of(first), "QUEUED|the close is sent once the entry fills");
        std::string second = post(std::to_string(n + 2), "close 25%", std::to_string(n));
        EXPECT_EQ(status_of(second), "BLOCKED|" + c.refusal);
        EXPECT_EQ(outcomes_of(second), "dest-a:REJECTED:" + c.refusal);

        const std::int64_t ticket = 7000 + n;
        apply_result(entry, "dest-a", "FILLED", {.position_ticket = ticket});
        std::string expected = c.first_commands;
        expected.replace(expected.find('%'), 1, std::to_string(ticket));
        EXPECT_EQ(commands_of(first), expected);
        EXPECT_EQ(status_of(first), "QUEUED|-");
        EXPECT_EQ(commands_of(second), "");
        exec("UPDATE signal_trades SET state = 'CLOSED'");
    }
}

// A share is sent on the lot grid of the destination's symbol: a volume between two steps is one
// the broker refuses.
TEST_F(ManagementRoutingTest, ShareOfATradeIsRoundedDownOntoTheLotStep)
{
    add_destination_mapping("dest-b", "XAUUSD", "GOLD", 0.1, 50, 0.1);
    std::string gold = filled_entry("10", "SELL XAUUSD SL 2360 TP 2300", 1); // 0.1 and 0.3 lots
    EXPECT_EQ(commands_of(post("20", "close 50%", "10")), "PARTIAL_CLOSE:aa:101:0.05 PARTIAL_CLOSE:bb:201:0.1");
    exec("UPDATE commands SET status = 'EXPIRED' WHERE action = 'PARTIAL_CLOSE'"); // so the next share is of the whole
    EXPECT_EQ(commands_of(post("21", "close 70%", "10")), "PARTIAL_CLOSE:aa:101:0.07 PARTIAL_CLOSE:bb:201:0.2");

    // The same for a share that waits for its entry's fill.
    std::string entry = post("30", "SELL XAUUSD SL 2360 TP 2300");
    deliver_entry(entry, {"dest-b"});
    exec("UPDATE commands SET status = 'EXPIRED' WHERE command_id = (SELECT command_id FROM signal_trades "
         "WHERE signal_id = ? AND destination_id = 'dest-a')",
        entry);
    exec("UPDATE signal_trades SET state = 'CANCELLED' WHERE signal_id = ? AND destination_id = 'dest-a'", entry);
    std::string close = post("31", "close 50%", "30");
    EXPECT_EQ(status_of(close), "QUEUED|the close is sent once the entry fills");
    apply_result(entry, "dest-b", "FILLED", {.position_ticket = 7001});
    EXPECT_EQ(commands_of(close), "PARTIAL_CLOSE:bb:7001:0.1");
}

// The ledger's volume drops only when a close's result comes back: a second "close half" sent
// while the first is on its way takes half of what the first leaves, not half of the whole.
TEST_F(ManagementRoutingTest, ShareIsTakenOfWhatClosesOnTheirWayLeave)
{
    filled_entry("10"); // 0.1 lots on dest-a (ticket 101), 0.3 on dest-b (201, replaced on a partial close)
    auto settle = [&](const std::string& manage_signal_id, std::string_view destination_id, std::string_view status,
                      const signals::ResultTickets& tickets) {
        auto command_id = query("SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ? AND destination_id = ?",
            manage_signal_id, destination_id);
        ASSERT_OK_AND_ASSIGN(auto lease, pool().acquire());
        auto& db = lease.connection();
        ASSERT_OK_AND_ASSIGN(auto transaction, support::sqlite::Transaction::begin(db));
        ASSERT_OK(execution::set_command_status(db, *support::Uuid::parse(command_id), status, std::nullopt, m_clock.now()));
        ASSERT_OK(signals::apply_command_result(db, command_id, status, tickets, m_clock.now()));
        ASSERT_OK(transaction.commit());
    };

    std::string first = post("20", "close half", "10");
    EXPECT_EQ(commands_of(first), "PARTIAL_CLOSE:aa:101:0.05 PARTIAL_CLOSE:bb:201:0.15");
    std::string second = post("21", "close half", "10");
    EXPECT_EQ(commands_of(second), "PARTIAL_CLOSE:aa:101:0.02 PARTIAL_CLOSE:bb:201:0.07");

    // The first share failed on dest-a, so its volume is still open there; it filled on dest-b.
    settle(first, "dest-a", "FAILED", {});
    settle(first, "dest-b", "FILLED", {.remaining_ticket = 202});
    EXPECT_EQ(query("SELECT group_concat(volume, ' ') FROM (SELECT volume FROM signal_trades ORDER BY destination_id)"),
        "0.1 0.15");
    EXPECT_EQ(commands_of(post("22", "close half", "10")), "PARTIAL_CLOSE:aa:101:0.04 PARTIAL_CLOSE:bb:202:0.04");

    // A whole close on its way leaves nothing to take a share of.
    EXPECT_EQ(commands_of(post("23", "close", "10")), "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:202");
    auto commands_before = count("commands");
    std::string after_close = post("24", "close 50%", "10");
    EXPECT_EQ(status_of(after_close), "BLOCKED|the trade is already being closed");
    EXPECT_EQ(count("commands"), commands_before);

    // Commands that ended in the queue (the terminal stayed away) never closed anything.
    m_clock.advance(31s);
    ASSERT_OK(execution::expire_overdue_commands(pool(), m_clock.now()));
    EXPECT_EQ(commands_of(post("25", "close half", "10")), "PARTIAL_CLOSE:aa:101:0.05 PARTIAL_CLOSE:bb:202:0.07");
}

// A share one destination cannot take, while another takes it, was passed over there without a
// word: the signal said it was queued, and nothing told that the position there stayed whole, or
// was being closed whole already. That destination now says why it sent nothing.
TEST_F(ManagementRoutingTest, AShareOneDestinationCannotTakeIsToldThereBesideTheOthers)
{
    auto enable_b = [&](bool enabled) {
        exec("UPDATE routing_destinations SET enabled = ? WHERE destination_id = 'dest-b'", enabled ? 1 : 0);
    };
    // 10% of dest-b's 0.3 lots is less than its gold step of 0.1.
    add_destination_mapping("dest-b", "XAUUSD", "GOLD", 0.1, 50, 0.1);
    filled_entry("10", "SELL XAUUSD SL 2360 TP 2300", 1);
    std::string tenth = post("11", "close 10%", "10");
    EXPECT_EQ(commands_of(tenth), "PARTIAL_CLOSE:aa:101:0.01");
    EXPECT_EQ(status_of(tenth), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(outcomes_of(tenth), "dest-a:QUEUED:- dest-b:REJECTED:" + std::string(below_lot_step_refusal));

    // The whole position on dest-a is being closed; dest-b's was not reached by that close.
    filled_entry("20", entry_text, 2);
    enable_b(false);
    EXPECT_EQ(commands_of(post("21", "close", "20")), "CLOSE_POSITION:aa:102");
    enable_b(true);
    std::string half = post("22", "close half", "20");
    EXPECT_EQ(commands_of(half), "PARTIAL_CLOSE:bb:202:0.15");
    EXPECT_EQ(status_of(half), "PARTIALLY_ROUTED|-");
    EXPECT_EQ(outcomes_of(half), "dest-a:REJECTED:" + std::string(already_closing_refusal) + " dest-b:QUEUED:-");
}

// A destination that took a command for one trade of a message and refused another trade of it
// said only the refusal: written last, it replaced the QUEUED row and its command, and the trader
// read that nothing went there. The row stays QUEUED with its command and tells the refusal as
// its reason; a destination that took nothing still shows the refusal alone.
TEST_F(ManagementRoutingTest, ADestinationThatTookOneTradesCommandKeepsItBesideAnothersRefusal)
{
    auto enable_b = [&](bool enabled) {
        exec("UPDATE routing_destinations SET enabled = ? WHERE destination_id = 'dest-b'", enabled ? 1 : 0);
    };
    // What becomes of the first trade (ticket 100 + n on dest-a, of message n) before the instruction.
    using Leave = std::function<void(int n, const std::string& entry)>;
    const Leave closing = [&](int n, const std::string&) {
        ASSERT_EQ(commands_of(post(std::to_string(n + 5), "close", std::to_string(n))),
            fmt::format("CLOSE_POSITION:aa:{}", 100 + n));
    };
    const Leave unfilled_order = [&](int n, const std::string& entry) {
        exec("UPDATE signal_trades SET state = 'PENDING', position_ticket = NULL, order_ticket = ? WHERE signal_id = ? "
             "AND destination_id = 'dest-a'",
            100 + n, entry);
    };
    const Leave cancelling = [&](int n, const std::string& entry) {
        unfilled_order(n, entry);
        ASSERT_EQ(commands_of(post(std::to_string(n + 5), "close", std::to_string(n))),
            fmt::format("CANCEL_PENDING_ORDER:aa:{}", 100 + n));
    };
    const Leave small = [&](int, const std::string& entry) {
        exec("UPDATE signal_trades SET volume = 0.01 WHERE signal_id = ? AND destination_id = 'dest-a'", entry);
    };
    struct Case {
        const char* name;
        Leave leave;
        const char* instruction;
        std::string commands; // {0}: the second trade's ticket
        // destination:status:reason:the status of the row's command of this instruction
        std::string outcomes;
        // The second trade is dest-b's trade of the first entry, not another trade on dest-a.
        bool alone_on_a = false;
    };
    auto queued = [](std::string_view reason) { return fmt::format("dest-a:QUEUED:{}:QUEUED_FOR_EA", reason); };
    const std::vector<Case> cases = {
        {"close all beside a close on its way", closing, "close all", "CLOSE_POSITION:aa:{0}",
            queued(already_closing_refusal)},
        {"close all beside a cancel on its way", cancelling, "close all", "CLOSE_POSITION:aa:{0}",
            queued(already_cancelling_refusal)},
        {"a share beside a close on its way", closing, "close half EURUSD", "PARTIAL_CLOSE:aa:{0}:0.05",
            queued(already_closing_refusal)},
        {"a share beside one below the lot step", small, "close half EURUSD", "PARTIAL_CLOSE:aa:{0}:0.05",
            queued(below_lot_step_refusal)},
        {"a share beside an unfilled order", unfilled_order, "close half EURUSD", "PARTIAL_CLOSE:aa:{0}:0.05",
            queued(pending_share_refusal)},
        {"a stop change beside an unfilled order", unfilled_order, "EURUSD SL to BE", "MOVE_STOP_TO_BREAK_EVEN:aa:{0}",
            queued(unfilled_entry_refusal)},
        {"a destination refusing alone", closing, "close all", "CLOSE_POSITION:bb:{0}",
            fmt::format("dest-a:REJECTED:{}:- dest-b:QUEUED:-:QUEUED_FOR_EA", already_closing_refusal), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
        n += 10;
        enable_b(c.alone_on_a);
        std::string entry = post(std::to_string(n), entry_text);
        fill(entry, "dest-a", 100 + n);
        if (c.alone_on_a) {
            fill(entry, "dest-b", 200 + n);
        } else {
            std::string second = post(std::to_string(n + 1), "BUY EURUSD SL 1.0820 TP 1.0900");
            fill(second, "dest-a", 200 + n);
        }
        m_clock.advance(1s);
        enable_b(false);
        c.leave(n, entry);
        enable_b(c.alone_on_a);

        std::string signal_id = post(std::to_string(n + 7), c.instruction);
        EXPECT_EQ(commands_of(signal_id), fmt::format(fmt::runtime(c.commands), 200 + n));
        EXPECT_EQ(status_of(signal_id), "PARTIALLY_ROUTED|-");
        EXPECT_EQ(outcomes_with_commands_of(signal_id), c.outcomes);
    }
}

// What a close waiting for an entry comes to, once that entry ends, shares its destination's row with
// what the same instruction did to the destination's other trades. A row that carried another
// trade's command said REJECTED with no command, or lost it to a note; a refusal of another trade
// was wiped by the waiting close sent later or replaced by a note. The row keeps its command and
// stays QUEUED beside it, or stays REJECTED for the refused trade, and keeps the first reason it
// told, while a warning to look in the terminal still outranks any other reason.
TEST_F(ManagementRoutingTest, AWaitingCloseDecidedLaterKeepsWhatItsDestinationsOtherTradesGot)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    // Before the instruction: the first trade (message n, ticket 100 + n) and, for `third`, another
    // open trade (message n + 2, ticket 300 + n).
    using Leave = std::function<void(int n)>;
    const Leave open = [](int) {};
    const Leave closing = [&](int n) {
        ASSERT_EQ(commands_of(post(std::to_string(n + 5), "close", std::to_string(n))),
            fmt::format("CLOSE_POSITION:aa:{}", 100 + n));
    };
    // What becomes of the entry on its way (message n + 1) after the instruction.
    using End = std::function<void(int n, const std::string& entry)>;
    auto result = [&](std::string_view status, signals::ResultTickets tickets) -> End {
        return [this, status, tickets](int, const std::string& entry) { apply_result(entry, "dest-a", status, tickets); };
    };
    const End never_acknowledged = [&](int, const std::string& entry) { end_unacknowledged_entry(entry); };
    const End whole_close_takes_over = [&](int n, const std::string&) {
        post(std::to_string(n + 8), "close", std::to_string(n + 1));
    };
    const auto queued = [](std::string_view reason) { return fmt::format("dest-a:QUEUED:{}:QUEUED_FOR_EA", reason); };
    struct Case {
        const char* name;
        Leave leave;
        bool third;
        const char* instruction;
        End end;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"close all, the entry failed", open, false, "close all", result("FAILED", {}), queued(nothing_opened_note)},
        {"close all, the entry's outcome unknown", open, false, "close all",
            result("UNKNOWN_RECONCILIATION_REQUIRED", {}), queued(unknown_entry_note)},
        {"close all, the entry never acknowledged", open, false, "close all", never_acknowledged,
            queued(unknown_entry_note)},
        {"a share, the entry partly filled", open, false, "close half EURUSD",
            result("PARTIALLY_FILLED", {.position_ticket = 7001}), queued(unknown_fill_note)},
        {"a share whose mark a later whole close took", open, false, "close half EURUSD", whole_close_takes_over,
            queued(whole_close_took_over_refusal)},
        {"close all beside a close on its way, the entry filled", closing, false, "close all",
            result("FILLED", {.position_ticket = 7002}), queued(already_closing_refusal)},
        {"close all beside a close on its way, the entry failed", closing, false, "close all", result("FAILED", {}),
            fmt::format("dest-a:REJECTED:{}:-", already_closing_refusal)},
        {"close all beside a close on its way and a close sent, the entry never acknowledged", closing, true,
            "close all", never_acknowledged, queued(unknown_entry_note)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
        n += 10;
        fill(post(std::to_string(n), entry_text), "dest-a", 100 + n);
        if (c.third)
            fill(post(std::to_string(n + 2), "BUY EURUSD SL 1.0820 TP 1.0900"), "dest-a", 300 + n);
        c.leave(n);
        std::string entry = post(std::to_string(n + 1), "BUY EURUSD SL 1.0820 TP 1.0900");
        deliver_entry(entry, {"dest-a"});
        m_clock.advance(1s);

        std::string instruction = post(std::to_string(n + 7), c.instruction);
        EXPECT_THAT(status_of(instruction), ::testing::EndsWith("|" + std::string(close_follows_fill_note)));
        c.end(n, entry);
        EXPECT_EQ(outcomes_with_commands_of(instruction), c.outcome);
    }
}

// An instruction that sent nothing of its own because another close waited for the entry's fill (a
// share after a whole close or after another share, or a share whose wait a later whole close took)
// kept saying that this close would act when it then came to nothing: nothing closed the trade and
// the trader was not told. Where a position may be open it now says so and sends the trader to the
// terminal; where nothing opened, or the close went, its refusal stays. It is never sent itself.
TEST_F(ManagementRoutingTest, AnInstructionThatGaveWayToACloseThatCameToNothingSaysNothingClosedTheTrade)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    using End = std::function<void(const std::string& entry, std::int64_t ticket)>;
    auto result = [&](std::string_view status, bool ticket_named) -> End {
        return [this, status, ticket_named](const std::string& entry, std::int64_t ticket) {
            apply_result(entry, "dest-a", status,
                {.position_ticket = ticket_named ? std::optional(ticket) : std::nullopt});
        };
    };
    const End never_acknowledged = [&](const std::string& entry, std::int64_t) { end_unacknowledged_entry(entry); };
    const std::string unknown = std::string(unknown_entry_note);
    const std::string unsent = std::string(gave_way_note);
    const std::string whole_waits = std::string(whole_close_waits_refusal);
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        // The one that gave way: the second, or the first whose wait the second took.
        bool first_gave_way;
        End end;
        // Its reason once the entry ended, on its signal and its destination's row.
        std::string reason;
        // The commands of the first and of the second, % for the position's ticket.
        std::string commands;
    };
    const std::vector<Case> cases = {
        {"a share after a whole close, the entry in doubt", "close", "close half", false,
            result("UNKNOWN_RECONCILIATION_REQUIRED", false), unknown, "|"},
        {"a share after a whole close, the entry never acknowledged", "close", "close half", false, never_acknowledged,
            unknown, "|"},
        {"a share whose wait a whole close took, the entry in doubt", "close half", "close", true,
            result("UNKNOWN_RECONCILIATION_REQUIRED", false), unknown, "|"},
        {"a share after another share, the entry partly filled", "close half", "close 25%", false,
            result("PARTIALLY_FILLED", true), unsent, "|"},
        {"a share after a whole close, the entry filled", "close", "close half", false, result("FILLED", true), whole_waits,
            "CLOSE_POSITION:aa:%|"},
        {"a share after a whole close, the entry did not open", "close", "close half", false, result("FAILED", false),
            whole_waits, "|"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
        n += 10;
        std::string entry = post(std::to_string(n), entry_text);
        deliver_entry(entry, {"dest-a"});
        std::string first = post(std::to_string(n + 1), c.first, std::to_string(n));
        std::string second = post(std::to_string(n + 2), c.second, std::to_string(n));
        const std::string& gave_way = c.first_gave_way ? first : second;
        ASSERT_THAT(status_of(gave_way), ::testing::StartsWith("BLOCKED|"));

        const std::int64_t ticket = 7000 + n;
        c.end(entry, ticket);
        EXPECT_EQ(status_of(gave_way), "BLOCKED|" + c.reason);
        EXPECT_EQ(outcomes_of(gave_way), "dest-a:REJECTED:" + c.reason);
        std::string expected = c.commands;
        if (auto at = expected.find('%'); at != std::string::npos)
            expected.replace(at, 1, std::to_string(ticket));
        EXPECT_EQ(commands_of(first) + "|" + commands_of(second), expected);
        // A close sent at the fill keeps them until its own outcome is known.
        EXPECT_EQ(query("SELECT COUNT(*) FROM close_on_fill_yields WHERE trade_signal_id = ?", entry),
            expected.starts_with("CLOSE") ? "1" : "0");
    }
}

// An instruction that gave way to a close waiting for the entry's fill forgot it once that close was
// sent: when the close then failed in the terminal, expired unsent or was never confirmed, it kept
// saying that the trade was being closed while the trade stayed open. It now says that nothing
// closed the trade once the close sent at the fill ends without closing, and keeps its refusal when
// that close fills. It is never sent itself.
TEST_F(ManagementRoutingTest, AnInstructionThatGaveWayToACloseSentAtTheFillSaysNothingClosedTheTradeWhenThatCloseFails)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    constexpr std::string_view order_text = "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900";
    using End = std::function<void(const std::string& close_command)>;
    auto result = [&](std::string_view status) -> End {
        return [this, status](const std::string& command) { settle(command, status, {}); };
    };
    const End expired = [&](const std::string&) {
        m_clock.advance(routed_command_lifetime + 1s);
        ASSERT_OK(execution::expire_overdue_commands(*pool().acquire().value(), m_clock.now()));
    };
    const End never_acknowledged = [&](const std::string& command) {
        exec("UPDATE commands SET status = 'DELIVERED_TO_EA' WHERE command_id = ?", command);
        end_unacknowledged(command);
    };
    const std::string nothing_closed = std::string(gave_way_note);
    struct Case {
        const char* name;
        std::string_view entry;
        const char* first;
        End end_close;
        // The second instruction's reason once the first one's close ended.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a whole close failed in the terminal", entry_text, "close", result("FAILED"), nothing_closed},
        {"a whole close cancelled in the terminal", entry_text, "close", result("CANCELLED"), nothing_closed},
        {"a whole close whose outcome is unknown", entry_text, "close", result("UNKNOWN_RECONCILIATION_REQUIRED"),
            nothing_closed},
        {"a whole close expired in the queue", entry_text, "close", expired, nothing_closed},
        {"a whole close handed out and never acknowledged", entry_text, "close", never_acknowledged, nothing_closed},
        {"a share failed in the terminal", entry_text, "close half", result("FAILED"), nothing_closed},
        {"a cancel of the placed order failed in the terminal", order_text, "cancel", result("FAILED"), nothing_closed},
        {"a whole close filled", entry_text, "close", result("FILLED"), std::string(whole_close_waits_refusal)},
        {"a share filled", entry_text, "close half", result("FILLED"), std::string(share_waits_refusal)},
        {"a cancel of the placed order done", order_text, "cancel", result("FILLED"), std::string(cancel_waits_refusal)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
        n += 10;
        std::string entry = post(std::to_string(n), c.entry);
        deliver_entry(entry, {"dest-a"});
        std::string first = post(std::to_string(n + 1), c.first, std::to_string(n));
        std::string second = post(std::to_string(n + 2), "close 25%", std::to_string(n));
        const std::string refused = status_of(second);
        ASSERT_THAT(refused, ::testing::StartsWith("BLOCKED|"));

        const std::int64_t ticket = 8000 + n;
        bool order = c.entry == order_text;
        apply_result(entry, "dest-a", "FILLED",
            {.position_ticket = order ? std::nullopt : std::optional(ticket), .order_ticket = ticket});
        std::string close = query("SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ?", first);
        ASSERT_FALSE(close.empty());
        EXPECT_EQ(status_of(second), refused);

        c.end_close(close);
        EXPECT_EQ(status_of(second), "BLOCKED|" + c.reason);
        EXPECT_EQ(outcomes_of(second), "dest-a:REJECTED:" + c.reason);
        EXPECT_EQ(commands_of(second), "");
        EXPECT_EQ(count("close_on_fill_yields"), 0);
    }
}

// The instruction that gave way hears from the close it gave way to, not from another one: a share a
// later instruction sends beside it decides nothing, and a whole close whose cancel missed the order
// decides with the close it then sends to the position.
TEST_F(ManagementRoutingTest, AnInstructionThatGaveWayHearsOnlyFromTheCloseItGaveWayTo)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    const std::string nothing_closed = "BLOCKED|" + std::string(gave_way_note);
    auto command_of = [&](const std::string& signal_id, std::string_view intent) {
        return query("SELECT command_id FROM signal_trade_commands WHERE manage_signal_id = ? AND intent = ?", signal_id,
            intent);
    };
    {
        SCOPED_TRACE("a share beside the share it gave way to");
        std::string entry = post("10", entry_text);
        deliver_entry(entry, {"dest-a"});
        std::string first = post("11", "close half", "10");
        std::string second = post("12", "close 25%", "10");
        const std::string refused = status_of(second);
        apply_result(entry, "dest-a", "FILLED", {.position_ticket = 8100});
        std::string later = post("13", "close 40%", "10");
        ASSERT_EQ(commands_or_refusal(later), "PARTIAL_CLOSE:aa:8100:0.02");
        settle(command_of(first, "PARTIAL_CLOSE"), "FAILED", {});
        EXPECT_EQ(status_of(second), nothing_closed);
        settle(command_of(later, "PARTIAL_CLOSE"), "FILLED", {});
        EXPECT_EQ(status_of(second), nothing_closed);
    }
    {
        SCOPED_TRACE("a whole close whose cancel missed the order");
        exec("UPDATE signal_trades SET state = 'CLOSED'");
        std::string entry = post("20", "BUY LIMIT EURUSD @ 1.0800 SL 1.0770 TP 1.0900");
        deliver_entry(entry, {"dest-a"});
        std::string first = post("21", "close", "20");
        std::string second = post("22", "close 25%", "20");
        const std::string refused = status_of(second);
        apply_result(entry, "dest-a", "FILLED", {.order_ticket = 8200});
        settle(command_of(first, "CANCEL_PENDING"), "FAILED", {});
        EXPECT_EQ(status_of(second), refused);
        report_fill("dest-a", 8200);
        ASSERT_EQ(commands_of(first), "CANCEL_PENDING_ORDER:aa:8200 CLOSE_POSITION:aa:8200");
        EXPECT_EQ(status_of(second), refused);
        settle(command_of(first, "CLOSE"), "FAILED", {});
        EXPECT_EQ(status_of(second), nothing_closed);
        EXPECT_EQ(commands_of(second), "");
    }
}

// An instruction waiting for the fills of two entries, with no command of its own yet, said once
// the first came to nothing that there had been nothing to close, while its close of the second was
// still to come: the trader could take it as done and close by hand what it was about to close. It
// keeps saying that the close follows the fill until the last entry is decided.
TEST_F(ManagementRoutingTest, AnInstructionStillWaitingForAnotherEntrySaysItsCloseIsToCome)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    struct Case {
        const char* name;
        const char* instruction;
        // The first entry reached the terminal; the second always does.
        bool first_delivered;
        std::function<void(const std::string& entry)> end_first;
        std::string commands; // % for the second entry's position
    };
    const std::vector<Case> cases = {
        {"close all, the first entry did not open", "close all", true,
            [&](const std::string& entry) { apply_result(entry, "dest-a", "FAILED", {}); }, "CLOSE_POSITION:aa:%"},
        {"a share, the first entry expired in the queue", "close half EURUSD", false,
            [&](const std::string&) {
                m_clock.advance(routed_command_lifetime + 1s);
                ASSERT_OK(execution::expire_overdue_commands(*pool().acquire().value(), m_clock.now()));
            },
            "PARTIAL_CLOSE:aa:%:0.05"},
    };
    const std::string follows = "QUEUED|" + std::string(close_follows_fill_note);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
        n += 10;
        std::string first = post(std::to_string(n), "BUY EURUSD SL 1.0820 TP 1.0900");
        std::string second = post(std::to_string(n + 1), "BUY EURUSD SL 1.0820 TP 1.0900");
        if (c.first_delivered)
            deliver_entry(first, {"dest-a"});
        deliver_entry(second, {"dest-a"});
        m_clock.advance(1s);
        std::string instruction = post(std::to_string(n + 7), c.instruction);
        ASSERT_EQ(status_of(instruction), follows);

        c.end_first(first);
        EXPECT_EQ(query("SELECT state FROM signal_trades WHERE signal_id = ?", first), c.first_delivered ? "FAILED" : "CANCELLED");
        EXPECT_EQ(status_of(instruction), follows);

        const std::int64_t ticket = 7000 + n;
        apply_result(second, "dest-a", "FILLED", {.position_ticket = ticket});
        std::string expected = c.commands;
        expected.replace(expected.find('%'), 1, std::to_string(ticket));
        EXPECT_EQ(commands_of(instruction), expected);
        EXPECT_EQ(status_of(instruction), "QUEUED|-");
    }
}

TEST_F(ManagementRoutingTest, ManagementSignalRoutedTwiceQueuesOnce)
{
    filled_entry("10");
    exec("UPDATE local_routing_settings SET enabled = 0");
    std::string signal_id = post("20", "close", "10");
    exec("UPDATE local_routing_settings SET enabled = 1");
    RoutableSignal signal {.account_id = "telegram:default", .received_at = m_clock.now(), .intent = "MANAGE",
        .manage = {ManageIntent {ManageIntent::Close {ClosePortion::full()}}}, .channel_id = "-100200"};
    LocalRoutingSettings settings {.enabled = true, .fixed_volume = 0.1, .max_signal_age_seconds = 30};
    auto first = route_management_signal(*pool().acquire().value(), signal_id, signal, settings, m_clock);
    auto second = route_management_signal(*pool().acquire().value(), signal_id, signal, settings, m_clock);
    ASSERT_OK(first);
    ASSERT_OK(second);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    EXPECT_EQ(count("commands WHERE action = 'CLOSE_POSITION'"), 2);

    m_clock.advance(31s);
    auto stale = route_management_signal(*pool().acquire().value(), signal_id, signal, settings, m_clock);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().reason, "signal exceeded the configured freshness window");
}

// A write lock that another connection holds for a moment delays a signal, never blocks it; one
// that outlasts the retries ends in the refusal. The pool here does not wait for locks by itself.
// The warning to look in the terminal is the signal's own reason too, which is all the dashboard
// gets of the instruction: it outlasts the close of another entry sent later, another entry that
// did not open, and a close the instruction already queued for an open trade. The signal, queued
// while its closes waited, is partly routed once a close went beside the one in doubt, and blocked
// when none went.
TEST_F(ManagementRoutingTest, TheWarningToLookInTheTerminalStaysTheInstructionsReason)
{
    exec("UPDATE routing_destinations SET enabled = 0 WHERE destination_id = 'dest-b'");
    using End = std::function<void(const std::string& entry, int ticket)>;
    auto result = [&](std::string_view status) -> End {
        return [this, status](const std::string& entry, int ticket) {
            apply_result(entry, "dest-a", status,
                status == "FILLED" ? signals::ResultTickets {.position_ticket = ticket} : signals::ResultTickets {});
        };
    };
    const End unknown = result("UNKNOWN_RECONCILIATION_REQUIRED");
    const End never_acknowledged = [&](const std::string& entry, int) { end_unacknowledged_entry(entry); };
    struct Case {
        const char* name;
        // An open trade on dest-a, which the instruction closes at once.
        bool open_trade;
        // What becomes of two entries on their way to dest-a, in this order.
        End first;
        End second;
        std::string_view status;
    };
    const std::vector<Case> cases = {
        {"in doubt, then the other filled", false, unknown, result("FILLED"), "PARTIALLY_ROUTED"},
        {"never acknowledged, then the other filled", false, never_acknowledged, result("FILLED"), "PARTIALLY_ROUTED"},
        {"in doubt, then the other did not open", false, unknown, result("FAILED"), "BLOCKED"},
        {"filled, then the other in doubt", false, result("FILLED"), unknown, "PARTIALLY_ROUTED"},
        {"beside a close sent at once, in doubt, then the other did not open", true, unknown, result("FAILED"),
            "PARTIALLY_ROUTED"},
        {"beside a close sent at once, did not open, then the other never acknowledged", true, result("FAILED"),
            never_acknowledged, "PARTIALLY_ROUTED"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE signal_trades SET state = 'CLOSED', close_on_fill_signal_id = NULL");
        n += 10;
        if (c.open_trade)
            fill(post(std::to_string(n + 5), entry_text), "dest-a", 100 + n);
        std::string first = post(std::to_string(n), "BUY EURUSD SL 1.0820 TP 1.0900");
        std::string second = post(std::to_string(n + 1), "BUY EURUSD SL 1.0820 TP 1.0900");
        deliver_entry(first, {"dest-a"});
        deliver_entry(second, {"dest-a"});
        m_clock.advance(1s);

        std::string instruction = post(std::to_string(n + 7), "close all");
        ASSERT_EQ(status_of(instruction), "QUEUED|" + std::string(close_follows_fill_note));
        c.first(first, 7000 + n);
        c.second(second, 7001 + n);
        EXPECT_EQ(status_of(instruction), fmt::format("{}|{}", c.status, unknown_entry_note));
        EXPECT_THAT(outcomes_of(instruction), ::testing::EndsWith(":" + std::string(unknown_entry_note)));
    }
}

TEST_F(ManagementRoutingTest, LockHeldElsewhereIsWaitedOutForABoundedTime)
{
    filled_entry("10");
    exec("UPDATE local_routing_settings SET enabled = 0");
    std::string brief = post("20", "close", "10");
    std::string lasting = post("21", "close", "10");
    exec("UPDATE local_routing_settings SET enabled = 1");
    ASSERT_OK_AND_ASSIGN(auto impatient, database::Pool::open(path(), {.busy_timeout = std::chrono::milliseconds(0)}));

    ASSERT_OK_AND_ASSIGN(auto holder, database::open_connection(path()));
    // The caller has begun a write on the holder; it ends after `held`.
    auto route_while_locked = [&](const std::string& signal_id, std::chrono::milliseconds held) {
        std::thread release([&holder, held] {
            std::this_thread::sleep_for(held);
            (void)holder.exec("COMMIT");
        });
        auto routed = route_local_signal(impatient, m_router, {}, signal_id);
        release.join();
        return routed;
    };

    ASSERT_OK(holder.exec("BEGIN IMMEDIATE"));
    ASSERT_OK(route_while_locked(brief, std::chrono::milliseconds(300)));
    EXPECT_EQ(status_of(brief), "QUEUED|-");
    EXPECT_EQ(commands_of(brief), "CLOSE_POSITION:aa:101 CLOSE_POSITION:bb:201");

    // Still locked when the retries end: the refusal cannot even be written, and the signal waits
    // in the inbox as it came in.
    ASSERT_OK(holder.exec("BEGIN IMMEDIATE"));
    auto started = std::chrono::steady_clock::now();
    auto refused = route_while_locked(lasting, std::chrono::milliseconds(3'000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1'900));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "local routing persistence failed: error returned from database: (code: 5) database is locked");
    EXPECT_EQ(status_of(lasting), "REVIEW_ONLY|-");
    EXPECT_EQ(commands_of(lasting), "");
}

TEST_F(ManagementRoutingTest, InsertRefusesACommandThePlatformCannotCarry)
{
    // Planned management commands meet the platform's limits only here.
    UsableDestination destination {.destination_id = "dest-a", .terminal_id = std::string(terminal_a),
        .capabilities = {}, .terminal_uuid = *support::Uuid::parse(terminal_a), .account_uuid = support::Uuid::v4()};
    signals::OpenSignalTrade trade {.signal_id = "s", .destination_id = "dest-a", .broker_symbol = "EURUSD.m",
        .volume = 0.1, .position_ticket = 7, .state = "OPEN"};
    auto command = build_management_command(ManageIntent {ManageIntent::Close {ClosePortion::fraction(0.5)}}, trade,
        destination, LocalRoutingSettings {}, m_clock.now());
    ASSERT_TRUE(command);
    auto lease = pool().acquire();
    ASSERT_OK(lease);
    auto inserted = insert_command(**lease, destination, command->action.kind_name(), command->action, m_clock.now());
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().message, "this destination cannot close part of a position");
    EXPECT_EQ(count("commands"), 0);
}

TEST(ManagementCommand, EachIntentActsOnlyWhereTheTradeHasItsTicket)
{
    auto now = at("2026-03-01T09:30:00+00:00");
    UsableDestination destination {.destination_id = "dest-a", .terminal_id = std::string(terminal_a),
        .terminal_uuid = *support::Uuid::parse(terminal_a), .account_uuid = support::Uuid::v4()};
    signals::OpenSignalTrade open {.signal_id = "entry-1", .destination_id = "dest-a", .provider_symbol = "XAUUSD",
        .broker_symbol = "GOLD", .side = "BUY", .volume = 0.03, .position_ticket = 55, .state = "OPEN"};
    signals::OpenSignalTrade pending = open;
    pending.position_ticket.reset();
    pending.order_ticket = 66;
    pending.state = "PENDING";
    signals::OpenSignalTrade shared = open;
    shared.position_shared = true;
    signals::OpenSignalTrade requested = open;
    requested.position_ticket.reset();
    requested.state = "REQUESTED";
    LocalRoutingSettings settings {.partial_close_fraction = 0.5};

    using C = ManageIntent;
    struct Case {
        const char* name;
        ManageIntent intent;
        const signals::OpenSignalTrade& trade;
        std::string expected; // "intent kind field=value", or "-" for nothing
    };
    std::vector<Case> cases = {
        {"full close", {C::Close {ClosePortion::full()}}, open, "CLOSE CLOSE_POSITION 55"},
        {"half of 0.03", {C::Close {ClosePortion::fraction(0.5)}}, open, "PARTIAL_CLOSE PARTIAL_CLOSE 55 0.01"},
        {"default share", {C::Close {ClosePortion::default_share()}}, open, "PARTIAL_CLOSE PARTIAL_CLOSE 55 0.01"},
        {"share that is the whole", {C::Close {ClosePortion::fraction(1.0)}}, open, "-"},
        {"full close of a shared position", {C::Close {ClosePortion::full()}}, shared, "CLOSE PARTIAL_CLOSE 55 0.03"},
        {"share of a shared position", {C::Close {ClosePortion::fraction(0.5)}}, shared, "PARTIAL_CLOSE PARTIAL_CLOSE 55 0.01"},
        {"break-even", {C::BreakEven {15}}, open, "BREAK_EVEN MOVE_STOP_TO_BREAK_EVEN 55 15"},
        {"new stop", {C::SetStop {2301.5}}, open, "SET_STOP MODIFY_POSITION 55 sl=2301.5"},
        {"second target", {C::SetTarget {2, 2390}}, open, "SET_TARGET MODIFY_POSITION 55 tp=2390"},
        {"cancel pending", {C::CancelPending {}}, pending, "CANCEL_PENDING CANCEL_PENDING_ORDER 66"},
        {"cancel without an order", {C::CancelPending {}}, open, "-"},
        {"close before the fill", {C::Close {ClosePortion::full()}}, requested, "-"},
        {"break-even before the fill", {C::BreakEven {0}}, requested, "-"},
        {"stop before the fill", {C::SetStop {1}}, requested, "-"},
        {"close all is never per trade", {C::CloseAll {}}, open, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = build_management_command(c.intent, c.trade, destination, settings, now);
        if (!command) {
            EXPECT_EQ("-", c.expected);
            continue;
        }
        EXPECT_EQ(command->trade_signal_id, "entry-1");
        auto context = command->action.context();
        EXPECT_EQ(context.account_id, destination.account_uuid);
        EXPECT_EQ(context.terminal_id, destination.terminal_uuid);
        EXPECT_EQ(context.expires_at, now + 30s);
        std::string described = command->intent + " " + std::string(command->action.kind_name());
        std::visit(
            [&](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (requires { p.position_ticket; })
                    described += " " + std::to_string(p.position_ticket);
                if constexpr (requires { p.order_ticket; })
                    described += " " + std::to_string(p.order_ticket);
                if constexpr (std::is_same_v<P, protocol::PartialCloseCommand>)
                    described += fmt::format(" {}", p.volume);
                if constexpr (std::is_same_v<P, protocol::BreakEvenCommand>)
                    described += fmt::format(" {}", p.offset_points);
                if constexpr (std::is_same_v<P, protocol::ModifyPositionCommand>) {
                    if (p.stop_loss)
                        described += fmt::format(" sl={}", *p.stop_loss);
                    if (p.take_profit)
                        described += fmt::format(" tp={}", *p.take_profit);
                }
                if constexpr (requires { p.symbol; }) {
                    EXPECT_EQ(p.symbol, "GOLD");
                }
            },
            command->action.payload());
        EXPECT_EQ(described, c.expected);
    }
}

// A catch-up that fetches the gap an earlier one left brings the entry posted there after the
// channel's later messages. A later instruction that was acted on may have been the entry's close,
// spent on nothing, so the entry is refused where that instruction could have reached it, as
// routing picks trades: it answers the entry (an instrument named beside may be the slip), closes
// all without a sure instrument, falls back on the channel's newest trade, or names the entry's
// instrument under a common name or the trader's mappings. One that could reach only another
// instrument's trades, one that answers another entry, one that names nothing where the channel
// allows no fallback, and one the channel may not give acted on nothing of the entry, which opens
// as it would have in order.
TEST_F(ManagementRoutingTest, AnEntryCaughtUpBehindALaterInstructionIsRefusedOnlyWhereThatInstructionActed)
{
    add_mapping("BTCUSD", "BTCUSD");
    add_mapping("BTCUSDT", "BTCUSD");
    add_mapping("GER40", "GER40");
    add_mapping("DAX40", "DE40");
    constexpr std::string_view coin_entry = "Buy BTCUSD @ 60000 SL 59000 TP 62000";
    constexpr std::string_view index_entry = "Buy GER40 @ 18000 SL 17900 TP 18200";
    // Traded under a broker symbol that is a common name of the instrument, though its own name is none.
    constexpr std::string_view mapped_index_entry = "Buy DAX40 @ 18000 SL 17900 TP 18200";
    const std::string blocked = "BLOCKED|" + std::string(signals::overtaken_entry_refusal);
    // An entry of the same instrument posted in order before the caught-up one, five ids earlier.
    constexpr int older_entry = -6;
    struct Case {
        std::string_view name;
        bool may_manage;
        bool fallback_recent;
        std::string_view later;
        // The message the later one answers, by its offset from the entry's id.
        std::optional<int> answers;
        std::string_view entry;
        std::string expected;
    };
    const Case cases[] = {
        {"a close the channel may give", true, false, "close EURUSD", {}, entry_text, blocked},
        {"a close the channel may not give", false, false, "close EURUSD", {}, entry_text, "QUEUED|-"},
        {"later chatter", true, false, "Good morning traders", {}, entry_text, "QUEUED|-"},
        {"a close of another instrument", true, false, "close GBPUSD", {}, entry_text, "QUEUED|-"},
        {"a close all of another instrument", true, false, "close all GBPUSD", {}, entry_text, "QUEUED|-"},
        {"another instrument's close answering an older message", true, false, "close GBPUSD", -1, entry_text, "QUEUED|-"},
        {"a close without an instrument nor a fallback", true, false, "close", {}, entry_text, "QUEUED|-"},
        {"a close without an instrument, falling back on the newest trade", true, true, "close", {}, entry_text, blocked},
        {"a close answering another entry", true, true, "close", older_entry, entry_text, "QUEUED|-"},
        {"a stop move answering another entry", true, true, "move sl to breakeven", older_entry, entry_text, "QUEUED|-"},
        {"a close all answering another entry", true, false, "close all", older_entry, entry_text, blocked},
        {"a close all", true, false, "close all", {}, entry_text, blocked},
        {"another instrument's close answering the entry", true, false, "close GBPUSD", 0, entry_text, blocked},
        {"another instrument's close answering a message still to come", true, false, "close GBPUSD", 5, entry_text, blocked},
        {"a close under a common name", true, false, "close DAX", {}, index_entry, blocked},
        {"a close under a name mapped to the same broker symbol", true, false, "close BTCUSDT", {}, coin_entry, blocked},
        {"a close under a common name of the broker symbol", true, false, "close GER40", {}, mapped_index_entry, blocked},
        {"a close of another instrument beside the entry's kept running", true, false, "Close GBPUSD, keep EURUSD running", {},
            entry_text, "QUEUED|-"},
    };
    int n = 0;
    for (const auto& c : cases) {
        exec("UPDATE source_monitored_channels SET manage_enabled = ?, manage_fallback_recent = ?", c.may_manage ? 1 : 0,
            c.fallback_recent ? 1 : 0);
        auto first = 1000 * ++n;
        if (c.answers == older_entry)
            post(std::to_string(first + 1 + older_entry), c.entry);
        auto answered = c.answers.transform([&](int offset) { return std::to_string(first + 1 + offset); });
        post(std::to_string(first + 20), c.later, answered);
        auto entry = signals::testing::message(std::to_string(first + 1), c.entry, m_clock.now());
        entry.caught_up = true;
        entry.event_id = support::new_uuid_text();
        signals::handle_source_event(pool(), m_router, m_notifications.sender(), entry, m_clock);
        EXPECT_EQ(status_of(signal_of(entry.message_id)), c.expected) << c.name;
        m_clock.advance(1s);
    }
}

// A catch-up that finds an edit made while the source was away brings it after the posts taken in
// live since, and so does one that fetches the gap an earlier one left with the posts missed there.
// The close or stop move the edit makes of an old post, or a missed post is, is not carried out
// where it could reach a trade a post after it opened, or one a later instruction could have
// managed: it would close a trade the provider never meant, or put back a newer stop. Where the
// later post came before it, is chatter, or reaches only other trades, it acts as it would have in
// order.
TEST_F(ManagementRoutingTest, AnInstructionALateCatchUpBringsLeavesTradesThatCameAfterIt)
{
    constexpr std::string_view gold_entry = "BUY XAUUSD @ 2350 SL 2340 TP 2370";
    const std::string blocked(signals::overtaken_instruction_refusal);
    struct Case {
        std::string_view name;
        // What the edit makes of the old post, or what the missed post says.
        std::string_view late;
        // The post taken in live, an entry that filled or an instruction.
        std::string_view later;
        // Posted before the edit was made, or, beside a missed post, before that one (a lower id).
        bool later_first;
        // Its commands, on the older trade (tickets 100 + n and 200 + n) or the later entry's (300 + n
        // and 400 + n), or why it has none.
        std::string expected;
        // The old post answers the entry of the trade it was meant for.
        bool answers_older = false;
        // The late post is one the catch-up fetched, not an edit.
        bool missed = false;
    };
    const Case cases[] = {
        {"a close, after an entry of its instrument", "close EURUSD", entry_text, false, blocked},
        {"a close, after an entry posted before the edit", "close EURUSD", entry_text, true,
            "CLOSE_POSITION:aa:302 CLOSE_POSITION:bb:402 CLOSE_POSITION:aa:102 CLOSE_POSITION:bb:202"},
        {"a close, after an entry of another instrument", "close EURUSD", gold_entry, false,
            "CLOSE_POSITION:aa:103 CLOSE_POSITION:bb:203"},
        {"a close all, after an entry of another instrument", "close all", gold_entry, false, blocked},
        {"a close answering its trade's entry, after an entry of its instrument", "close", entry_text, false,
            "CLOSE_POSITION:aa:105 CLOSE_POSITION:bb:205", true},
        {"a close, after chatter", "close EURUSD", "Good morning traders", false,
            "CLOSE_POSITION:aa:106 CLOSE_POSITION:bb:206"},
        {"a stop move, after a stop move of its trade", "EURUSD: move SL to BE", "EURUSD SL to BE", false, blocked},
        {"a stop move, after a stop move posted before the edit", "EURUSD: move SL to BE", "EURUSD SL to BE", true,
            "MOVE_STOP_TO_BREAK_EVEN:aa:108 MOVE_STOP_TO_BREAK_EVEN:bb:208"},
        {"a stop move, after a close all", "EURUSD: move SL to BE", "close all", false, blocked},
        {"a stop move, after another instrument's stop move", "EURUSD: move SL to BE", "GOLD move sl to 2350", false,
            "MOVE_STOP_TO_BREAK_EVEN:aa:110 MOVE_STOP_TO_BREAK_EVEN:bb:210"},
        {"a missed close, after an entry of its instrument", "close EURUSD", entry_text, false, blocked, false, true},
        {"a missed close, after an entry posted before it", "close EURUSD", entry_text, true,
            "CLOSE_POSITION:aa:312 CLOSE_POSITION:bb:412 CLOSE_POSITION:aa:112 CLOSE_POSITION:bb:212", false, true},
        {"a missed close, after chatter", "close EURUSD", "Good morning traders", false,
            "CLOSE_POSITION:aa:113 CLOSE_POSITION:bb:213", false, true},
        {"a missed close answering its trade's entry, after an entry of its instrument", "close", entry_text, false,
            "CLOSE_POSITION:aa:114 CLOSE_POSITION:bb:214", true, true},
        {"a missed stop move, after a stop move of its trade", "EURUSD: move SL to BE", "EURUSD SL to BE", false, blocked,
            false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The terminals stay online however long the table takes.
        exec("UPDATE terminal_instances SET last_seen_at = ?", support::format_sql_time(m_clock.now()));
        auto base = 1000 * ++n;
        auto older = std::to_string(base + 1);
        filled_entry(older, entry_text, n);
        // A missed post is the one of the two with the higher id when the later one came first.
        bool late_last = c.missed && c.later_first;
        auto old_post = std::to_string(base + (late_last ? 3 : 2));
        auto answered = c.answers_older ? std::optional(older) : std::nullopt;
        if (!c.missed)
            post(old_post, "Good morning traders", answered);
        auto post_later = [&] {
            auto later = post(std::to_string(base + (late_last ? 2 : 3)), c.later);
            if (c.later.starts_with("BUY") || c.later.starts_with("Buy")) {
                fill(later, "dest-a", 300 + n);
                fill(later, "dest-b", 400 + n);
            }
            m_clock.advance(2s);
        };
        if (c.later_first)
            post_later();
        auto made_at = m_clock.now();
        m_clock.advance(2s);
        if (!c.later_first)
            post_later();
        auto late = signals::testing::message(old_post, c.late, m_clock.now(),
            c.missed ? sources::SourceMessageKind::New : sources::SourceMessageKind::Edited);
        late.caught_up = true;
        if (c.missed) {
            late.source_created_at = made_at;
            late.reply_to_message_id = answered;
        } else {
            late.edited_at = made_at;
        }
        late.event_id = support::new_uuid_text();
        signals::handle_source_event(pool(), m_router, m_notifications.sender(), late, m_clock);
        EXPECT_EQ(commands_or_refusal(signal_of(old_post)), c.expected) << c.name;
        exec("UPDATE signal_trades SET state = 'CLOSED'");
        m_clock.advance(1s);
    }
}

// Rounded down, but a share that comes to whole hundredths is not cut by the error of the
// multiplication (0.7 x 0.1 x 100 is 6.999999999999999 in binary).
TEST(ManagementCommand, PartialVolumeRoundsDownToHundredths)
{
    struct Case {
        double fraction;
        double volume;
        double expected;
    };
    for (auto [fraction, volume, expected] : {Case {0.5, 0.03, 0.01}, Case {0.5, 0.01, 0.0}, Case {0.25, 0.1, 0.02},
             Case {0.29, 1.00, 0.29}, Case {0.7, 0.1, 0.07}, Case {0.5, 0.58, 0.29}, Case {0.3, 3.0, 0.9},
             Case {1.0 / 3, 0.03, 0.01}, Case {2.0 / 3, 0.03, 0.02}, Case {0.5, 0.99, 0.49}, Case {0.999, 0.01, 0.0}}) {
        EXPECT_EQ(partial_close_volume(fraction, volume), expected) << fraction << " of " << volume;
    }
}

}
}
