#include "signals/trade_results.hpp"
#include "signals/intake_fixture.hpp"

#include "support/statement_steps.hpp"

#include <fmt/format.h>

namespace tessarine::signals {
namespace {

using namespace testing;

constexpr std::string_view opened_at = "2026-03-01T09:00:00+00:00";
constexpr std::string_view command_id = "cmd-under-test";

// One trade of "sig-a" on destination d1, and the command under test linked to it.
struct TradeRow {
    std::string state = "OPEN";
    double volume = 1.0;
    std::optional<std::int64_t> position_ticket = 9001;
    std::optional<std::int64_t> order_ticket;
};

class TradeResultTest : public IntakeTest {
protected:
    void seed(const TradeRow& trade, std::string_view intent, std::optional<std::string_view> link_destination,
        std::optional<double> requested_volume)
    {
        exec("DELETE FROM signal_trades");
        exec("DELETE FROM signal_trade_commands");
        exec("DELETE FROM ticket_lineage");
        exec("DELETE FROM commands");
        if (count("source_messages") == 0) {
            exec("INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, "
                 "received_at, processed_at, expires_at) VALUES ('msg-a', 'telegram:default', '-100200', 'a', 't', 'PARSED', "
                 "'x', 'x', 'x', 'x')");
            exec("INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at) "
                 "VALUES ('sig-a', 'msg-a', 2, 'EURUSD', 'BUY', 'x')");
        }
        exec("INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, "
             "source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, position_ticket, "
             "order_ticket, state, opened_at, updated_at) VALUES ('sig-a', 'd1', 'telegram:default', '-100200', 'msg-a', 'a', "
             "'cmd-open', 'EURUSD', 'EURUSD.r', 'BUY', ?, ?, ?, ?, ?, ?)",
            trade.volume, trade.position_ticket, trade.order_ticket, trade.state, opened_at, opened_at);
        exec("INSERT INTO signal_trade_commands (command_id, trade_signal_id, destination_id, intent, created_at) "
             "VALUES (?, 'sig-a', ?, ?, 'x')",
            command_id, link_destination, intent);
        std::string payload = requested_volume
            ? R"({"action":"PARTIAL_CLOSE","payload":{"position_ticket":9001,"volume":)" + fmt::format("{}", *requested_volume) + "}}"
            : std::string(R"({"action":"CLOSE_POSITION","payload":{"position_ticket":9001}})");
        exec("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
             "received_at) VALUES (?, 2, 'acc', 'term', 'X', 'ACKNOWLEDGED_BY_EA', ?, 'x')",
            command_id, payload);
    }

    Result<void, TextError> apply(std::string_view status, const ResultTickets& tickets)
    {
        auto lease = pool().acquire();
        EXPECT_TRUE(lease.has_value());
        return apply_command_result(**lease, std::string(command_id), status, tickets, m_clock.now());
    }

    // "state volume position order touched", "-" for a missing ticket.
    std::string trade_now()
    {
        return query("SELECT state || ' ' || printf('%.2f', volume) || ' ' || ifnull(position_ticket, '-') || ' ' || "
                     "ifnull(order_ticket, '-') || ' ' || (CASE WHEN updated_at = ? THEN 'touched' ELSE 'untouched' END) "
                     "FROM signal_trades WHERE signal_id = 'sig-a' AND destination_id = 'd1'",
            support::format_sql_time(m_clock.now()));
    }

    std::string lineage()
    {
        return query("SELECT ifnull(group_concat(ticket || '>' || superseded_by || '/' || command_id, ' '), '-') "
                     "FROM ticket_lineage WHERE trade_signal_id = 'sig-a' AND destination_id = 'd1'");
    }
};

TEST_F(TradeResultTest, EachIntentMovesItsTradeByTheResult)
{
    const TradeRow open;
    const TradeRow requested {.state = "REQUESTED", .position_ticket = std::nullopt};
    const TradeRow pending {.state = "PENDING", .position_ticket = std::nullopt, .order_ticket = 777};
    const TradeRow closed {.state = "CLOSED"};
    const TradeRow small {.volume = 0.6};
    const TradeRow unticketed {.position_ticket = std::nullopt};

    struct Case {
        const char* name;
        TradeRow trade;
        std::string intent;
        std::optional<std::string> destination = "d1";
        std::optional<double> requested_volume;
        std::string status;
        ResultTickets tickets;
        std::string expected_trade;
        std::string expected_lineage = "-";
    };
    const std::vector<Case> cases = {
        // Entries learn their tickets and how they ended.
        {"filled entry", requested, "OPEN", "d1", {}, "FILLED", {.position_ticket = 5001}, "OPEN 1.00 5001 - touched"},
        {"pending entry keeps its order ticket", requested, "OPEN", "d1", {}, "FILLED", {.order_ticket = 777},
            "PENDING 1.00 - 777 touched"},
        {"partially filled entry is open", requested, "OPEN", "d1", {}, "PARTIALLY_FILLED", {.position_ticket = 5002},
            "OPEN 1.00 5002 - touched"},
        {"partially filled entry holds the volume it executed", requested, "OPEN", "d1", {}, "PARTIALLY_FILLED",
            {.position_ticket = 5002, .executed_volume = 0.6}, "OPEN 0.60 5002 - touched"},
        // A later share is taken of this volume: a terminal that says it executed more than was
        // ordered must not make the trade larger than the order.
        {"executed volume beyond the entry's order", requested, "OPEN", "d1", {}, "PARTIALLY_FILLED",
            {.position_ticket = 5002, .executed_volume = 5.0}, "OPEN 1.00 5002 - touched"},
        {"failed entry still stores its order ticket", requested, "OPEN", "d1", {}, "FAILED", {.order_ticket = 778},
            "FAILED 1.00 - 778 touched"},
        {"cancelled entry", requested, "OPEN", "d1", {}, "CANCELLED", {}, "CANCELLED 1.00 - - touched"},
        {"entry in doubt counts as failed", requested, "OPEN", "d1", {}, "UNKNOWN_RECONCILIATION_REQUIRED", {},
            "FAILED 1.00 - - touched"},
        // One whose order the terminal named may have opened a position: the trade waits for the
        // report of that order as a placed pending order does.
        {"entry in doubt that names its order waits for it", requested, "OPEN", "d1", {}, "UNKNOWN_RECONCILIATION_REQUIRED",
            {.order_ticket = 779}, "PENDING 1.00 - 779 touched"},
        // The terminal may have filled it in part: later shares are taken of what it executed.
        {"entry in doubt that names its order and a part fill", requested, "OPEN", "d1", {}, "UNKNOWN_RECONCILIATION_REQUIRED",
            {.order_ticket = 779, .executed_volume = 0.6}, "PENDING 0.60 - 779 touched"},
        // Closes.
        {"close", open, "CLOSE", "d1", {}, "FILLED", {}, "CLOSED 1.00 9001 - touched"},
        // A close or cancel done only in part leaves the rest where it was, for the next instruction.
        {"partially filled close leaves the rest open", open, "CLOSE", "d1", {}, "PARTIALLY_FILLED", {},
            "OPEN 1.00 9001 - touched"},
        {"partially filled close lowers the volume by what it closed", open, "CLOSE", "d1", {}, "PARTIALLY_FILLED",
            {.executed_volume = 0.3}, "OPEN 0.70 9001 - touched"},
        {"failed close only touches", open, "CLOSE", "d1", {}, "FAILED", {}, "OPEN 1.00 9001 - touched"},
        {"cancel pending", pending, "CANCEL_PENDING", "d1", {}, "FILLED", {}, "CANCELLED 1.00 - 777 touched"},
        {"failed cancel only touches", pending, "CANCEL_PENDING", "d1", {}, "FAILED", {}, "PENDING 1.00 - 777 touched"},
        {"partially done cancel leaves the order pending", pending, "CANCEL_PENDING", "d1", {}, "PARTIALLY_FILLED", {},
            "PENDING 1.00 - 777 touched"},
        {"a closed trade stays closed", closed, "CANCEL_PENDING", "d1", {}, "FILLED", {}, "CLOSED 1.00 9001 - untouched"},
        {"stop change only touches", open, "SET_STOP", "d1", {}, "FILLED", {}, "OPEN 1.00 9001 - touched"},
        // Partial closes lower the volume, to a close when nothing remains.
        {"partial close", open, "PARTIAL_CLOSE", "d1", 0.4, "FILLED", {}, "OPEN 0.60 9001 - touched"},
        {"partial close of the rest", small, "PARTIAL_CLOSE", "d1", 0.6, "FILLED", {}, "CLOSED 0.00 9001 - touched"},
        {"partial close beyond the volume", small, "PARTIAL_CLOSE", "d1", 0.9, "FILLED", {}, "CLOSED 0.00 9001 - touched"},
        // A partly filled share does not say how much it closed: the volume stays, and the trade
        // does not end, even where the share asked for all of it.
        {"partially filled partial close keeps the volume", open, "PARTIAL_CLOSE", "d1", 0.4, "PARTIALLY_FILLED", {},
            "OPEN 1.00 9001 - touched"},
        {"partially filled partial close of the rest", small, "PARTIAL_CLOSE", "d1", 0.6, "PARTIALLY_FILLED", {},
            "OPEN 0.60 9001 - touched"},
        // One that says how much it closed lowers the volume by that, never by more than was asked.
        {"partially filled partial close lowers by what it closed", open, "PARTIAL_CLOSE", "d1", 0.4, "PARTIALLY_FILLED",
            {.executed_volume = 0.25}, "OPEN 0.75 9001 - touched"},
        {"executed volume beyond the share asked", open, "PARTIAL_CLOSE", "d1", 0.4, "PARTIALLY_FILLED", {.executed_volume = 0.9},
            "OPEN 0.60 9001 - touched"},
        {"a filled share goes by what was asked", open, "PARTIAL_CLOSE", "d1", 0.4, "FILLED", {.executed_volume = 0.1},
            "OPEN 0.60 9001 - touched"},
        {"failed partial close", open, "PARTIAL_CLOSE", "d1", 0.4, "FAILED", {}, "OPEN 1.00 9001 - touched"},
        {"partial close without a volume", open, "PARTIAL_CLOSE", "d1", std::nullopt, "FILLED", {}, "OPEN 1.00 9001 - touched"},
        {"partial close of a closed trade", closed, "PARTIAL_CLOSE", "d1", 0.4, "FILLED", {}, "CLOSED 1.00 9001 - untouched"},
        // A terminal that carries the rest on a new ticket: the trade follows it, and the old
        // ticket is remembered as replaced.
        {"rest on a new ticket", open, "PARTIAL_CLOSE", "d1", 0.4, "FILLED", {.remaining_ticket = 9002},
            "OPEN 0.60 9002 - touched", "9001>9002/cmd-under-test"},
        {"rest on the same ticket", open, "PARTIAL_CLOSE", "d1", 0.4, "FILLED", {.remaining_ticket = 9001},
            "OPEN 0.60 9001 - touched"},
        {"rest on a trade without a ticket", unticketed, "PARTIAL_CLOSE", "d1", 0.4, "FILLED", {.remaining_ticket = 9002},
            "OPEN 0.60 9002 - touched"},
        {"partly filled rest on a new ticket", open, "PARTIAL_CLOSE", "d1", 0.4, "PARTIALLY_FILLED", {.remaining_ticket = 9002},
            "OPEN 1.00 9002 - touched", "9001>9002/cmd-under-test"},
        {"rest reported by a close of everything", small, "PARTIAL_CLOSE", "d1", 0.6, "FILLED", {.remaining_ticket = 9002},
            "CLOSED 0.00 9001 - touched", "9001>9002/cmd-under-test"},
        // A link without a destination names no trade.
        {"link with no destination", open, "CLOSE", std::nullopt, {}, "FILLED", {}, "OPEN 1.00 9001 - untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.trade, c.intent, c.destination, c.requested_volume);
        ASSERT_OK(apply(c.status, c.tickets));
        EXPECT_EQ(trade_now(), c.expected_trade);
        EXPECT_EQ(lineage(), c.expected_lineage);
    }

    // A command linked to no trade (a close of everything by the terminal) changes nothing.
    seed(open, "CLOSE", "d1", std::nullopt);
    exec("DELETE FROM signal_trade_commands");
    ASSERT_OK(apply("FILLED", {}));
    EXPECT_EQ(trade_now(), "OPEN 1.00 9001 - untouched");
}

// A part fill's volume is held as the terminal executed it: rounded to hundredths, 0.004 lots held
// none, of which a later share or close was taken, and 0.126 held more than the position.
TEST_F(TradeResultTest, APartlyFilledEntryHoldsWhatItExecutedUnrounded)
{
    const TradeRow requested {.state = "REQUESTED", .position_ticket = std::nullopt};
    for (double executed : {0.004, 0.126}) {
        SCOPED_TRACE(executed);
        seed(requested, "OPEN", "d1", std::nullopt);
        ASSERT_OK(apply("PARTIALLY_FILLED", {.position_ticket = 5002, .executed_volume = executed}));
        EXPECT_EQ(query("SELECT state || ' ' || volume FROM signal_trades WHERE signal_id = 'sig-a'"),
            fmt::format("OPEN {}", executed));
    }
}

// A close lowers the trade by what it closed as it is, not to hundredths: what is left below one
// hundredth is still open, and a rest is never held larger than it is.
TEST_F(TradeResultTest, AClosedPartLeavesTheRestAsItIsBelowAHundredth)
{
    struct Case {
        const char* name;
        double volume;
        std::string intent;
        std::optional<double> requested_volume;
        std::string status;
        std::optional<double> executed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a share of a part fill", 0.013, "PARTIAL_CLOSE", 0.01, "FILLED", std::nullopt, "OPEN 0.003"},
        {"a close done in part", 0.126, "CLOSE", std::nullopt, "PARTIALLY_FILLED", 0.122, "OPEN 0.004"},
        {"a share leaving thousandths", 0.126, "PARTIAL_CLOSE", 0.06, "FILLED", std::nullopt, "OPEN 0.066"},
        {"a share of all of it", 0.013, "PARTIAL_CLOSE", 0.013, "FILLED", std::nullopt, "CLOSED 0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed({.volume = c.volume}, c.intent, "d1", c.requested_volume);
        ASSERT_OK(apply(c.status, {.executed_volume = c.executed}));
        EXPECT_EQ(query("SELECT state || ' ' || volume FROM signal_trades WHERE signal_id = 'sig-a'"), c.expected);
    }
}

// Each difference is rounded before it is stored and compared, so three tenths of 0.3 end it.
TEST_F(TradeResultTest, RepeatedPartialClosesRoundEachStep)
{
    seed({.volume = 0.3}, "PARTIAL_CLOSE", "d1", 0.1);
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        ASSERT_OK(apply("FILLED", {}));
        seen.push_back(trade_now().substr(0, trade_now().find(" 9001")));
    }
    EXPECT_EQ(seen, (std::vector<std::string> {"OPEN 0.20", "OPEN 0.10", "CLOSED 0.00", "CLOSED 0.00"}));
}

// An entry whose result never comes (its terminal lost it) keeps every report of its destination
// that came after it, for as long as it waits. Forgetting what no entry can claim still costs a
// report what it cost the first: the reports kept are not gone through one by one.
TEST_F(TradeResultTest, AReportCostsNoMoreForTheReportsAnUnansweredEntryKeeps)
{
    seed({.state = "REQUESTED", .position_ticket = std::nullopt}, "OPEN", "d1", std::nullopt);
    exec("UPDATE commands SET received_at = '2026-03-01T08:00:00+00:00'");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO position_reports (destination_id, order_ticket, position_ticket, received_at) "
         "SELECT 'd1', 50000 + i, 50000 + i, '2026-03-01T09:00:00+00:00' FROM n");
    auto held = pool().acquire();
    ASSERT_TRUE(held.has_value());
    auto& db = **held;

    // The steps of the statement that forgets reports.
    ::tessarine::testing::StatementSteps steps(db, "DELETE FROM position_reports");
    auto reported = open_filled_pending_trade(db, "d1", PositionReport {60001, 60001}, m_clock.now());
    steps.stop();
    ASSERT_OK(reported);
    EXPECT_EQ(count("position_reports"), 2001);
    ASSERT_GE(steps.most(), 0) << "no report was forgotten";
    EXPECT_LT(steps.most(), 200);

    // Answered at last: nothing is kept any more.
    exec("UPDATE commands SET status = 'FILLED'");
    ASSERT_OK(open_filled_pending_trade(db, "d1", PositionReport {60002, 60002}, m_clock.now()));
    EXPECT_EQ(count("position_reports"), 0);
}

}
}
