#include "routing/entry.hpp"
#include "routing/local.hpp"
#include "routing/routing_fixture.hpp"
#include "signals/store.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>

namespace tessarine::routing::stranded_signals_test {
namespace {

using namespace testing;

constexpr std::string_view entry_text = "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900";

class StrandedSignalsTest : public RoutingTest {
protected:
    void SetUp() override
    {
        RoutingTest::SetUp();
        add_terminal_destination("dest-a", {.id = std::string(terminal_a)});
        add_mapping("EURUSD", "EURUSD.m");
    }

    // Stores a message as the consumer's first step does, and stops there, as a crash would.
    std::string stored_only(std::string message_id, std::string_view text = entry_text,
        std::optional<std::string> reply_to = std::nullopt)
    {
        auto event = signals::testing::message(message_id, text, m_clock.now());
        event.reply_to_message_id = std::move(reply_to);
        EXPECT_TRUE(signals::store_source_message(pool(), event, m_clock).has_value());
        return signal_of(message_id, "-100200");
    }

    StrandedSignals pass()
    {
        auto report = route_stranded_signals(pool(), m_router, m_notifications.sender());
        EXPECT_TRUE(report.has_value()) << report.error().text();
        return report.value_or(StrandedSignals {});
    }
};

TEST_F(StrandedSignalsTest, AFreshSignalIsRoutedAndAStaleOneRefusedWithTheFreshnessText)
{
    auto stale = stored_only("601");
    m_clock.advance(std::chrono::seconds(40));
    auto fresh = stored_only("602");
    ASSERT_EQ(status_of(stale), "REVIEW_ONLY|-");
    ASSERT_EQ(status_of(fresh), "REVIEW_ONLY|-");

    auto report = pass();

    EXPECT_EQ(report.routed, 2u);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(status_of(fresh), "QUEUED|-");
    EXPECT_EQ(count("commands WHERE status = 'QUEUED_FOR_EA'"), 1);
    EXPECT_EQ(status_of(stale), "BLOCKED|" + std::string(stale_signal_refusal));
    // The inbox and the toast say why, as for a signal refused on arrival.
    auto sent = m_notifications.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].level, notifications::NotificationLevel::Warning);
    EXPECT_TRUE(sent[0].title.ends_with(" was not placed")) << sent[0].title;
    EXPECT_NE(sent[0].message.find("too late"), std::string::npos) << sent[0].message;
    EXPECT_EQ(sent[1].level, notifications::NotificationLevel::Info);

    // A second start finds nothing left to route, and no command is queued twice.
    EXPECT_EQ(pass().routed, 0u);
    EXPECT_EQ(count("commands"), 1);
}

// An instruction left unrouted until the next start acts on the trades as they stood when it was
// posted: naming no trade, it falls back on the channel's newest trade before it, not on one an
// entry posted since opened.
TEST_F(StrandedSignalsTest, AnInstructionRoutedLateFallsBackOnTheNewestTradeBeforeIt)
{
    allow_management(true);
    std::string before = post("610", entry_text);
    fill(before, "dest-a", 700);
    m_clock.advance(1s);
    auto close = stored_only("611", "close");
    m_clock.advance(1s);
    fill(post("612", "Buy EURUSD @ 1.0860 SL 1.0830 TP 1.0910"), "dest-a", 701);
    m_clock.advance(1s);

    pass();
    EXPECT_EQ(status_of(close), "QUEUED|-");
    EXPECT_EQ(query("SELECT group_concat(json_extract(payload_json, '$.payload.position_ticket')) FROM commands "
                    "WHERE action = 'CLOSE_POSITION'"),
        "700");
}

// So does one that finds its trades by the instrument it names, or that closes all: an entry
// posted since is not among them. A reply finds the entry it answers; the other names of its list
// go by their names.
TEST_F(StrandedSignalsTest, AnInstructionRoutedLateLeavesTheTradesOfLaterEntries)
{
    allow_management();
    add_mapping("GBPUSD", "GBPUSD.m");
    struct Case {
        const char* text;
        bool answers_gbpusd; // a reply to the GBPUSD entry
        const char* closed; // tickets; {0} the EURUSD trade before it, {1} the GBPUSD one
    };
    const Case cases[] = {
        {"close EURUSD", false, "{0}"},
        {"close all", false, "{0} {1}"},
        {"close all EURUSD", false, "{0}"},
        {"close", true, "{1}"},
    };
    int n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        exec("UPDATE signal_trades SET state = 'CLOSED'");
        n += 10;
        fill(post(std::to_string(n), entry_text), "dest-a", n);
        fill(post(std::to_string(n + 1), "Sell GBPUSD @ 1.2650 SL 1.2680 TP 1.2600"), "dest-a", n + 1);
        m_clock.advance(1s);
        auto instruction = stored_only(std::to_string(n + 2), c.text,
            c.answers_gbpusd ? std::optional<std::string>(std::to_string(n + 1)) : std::nullopt);
        m_clock.advance(1s);
        fill(post(std::to_string(n + 3), "Buy EURUSD @ 1.0860 SL 1.0830 TP 1.0910"), "dest-a", n + 3);
        m_clock.advance(1s);

        pass();
        EXPECT_EQ(status_of(instruction), "QUEUED|-");
        EXPECT_EQ(query("SELECT group_concat(ticket, ' ') FROM (SELECT json_extract(c.payload_json, '$.payload.position_ticket') "
                        "AS ticket FROM signal_trade_commands l JOIN commands c ON c.command_id = l.command_id "
                        "WHERE l.manage_signal_id = ? ORDER BY 1)",
                      instruction),
            fmt::format(fmt::runtime(c.closed), n, n + 1));
    }
}

TEST_F(StrandedSignalsTest, SignalsThatRoutingDoesNotOweAreLeftAlone)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& signal_id)> arrange;
    } cases[] = {
        {"received while routing was off, switched on later",
            [this](const std::string&) {
                exec("UPDATE local_routing_settings SET enabled_at = ?", support::format_sql_time(m_clock.now() + 1s));
            }},
        {"routing is off now", [this](const std::string&) { exec("UPDATE local_routing_settings SET enabled = 0"); }},
        {"routing was never switched on",
            [this](const std::string&) { exec("UPDATE local_routing_settings SET enabled_at = NULL"); }},
        {"routing already recorded an outcome for it",
            [this](const std::string& signal_id) {
                exec("INSERT INTO signal_destination_routing (signal_id, destination_id, status, reason, created_at) "
                     "VALUES (?, 'dest-a', 'REJECTED', 'routing terminal is offline', '2026-03-01T09:30:00+00:00')",
                    signal_id);
            }},
    };
    int message = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE local_routing_settings SET enabled = 1, enabled_at = ?", support::format_sql_time(m_clock.now() - 1h));
        auto signal_id = stored_only(std::to_string(++message));
        c.arrange(signal_id);

        EXPECT_EQ(pass().routed, 0u);
        EXPECT_EQ(status_of(signal_id), "REVIEW_ONLY|-");
        EXPECT_EQ(count("commands"), 0);
        EXPECT_TRUE(m_notifications.sent().empty());
        exec("UPDATE normalized_signals SET routing_status = 'BLOCKED' WHERE signal_id = ?", signal_id);
    }
}

}
}
