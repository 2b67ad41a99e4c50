/*
 * Tests the ledger of trades opened by signals, and the links from commands to those trades. Rows
 * are written with plain SQL by trade(), the ledger functions run on a leased connection, and
 * query() or listed() reads the result back. A trade is addressed by signal and destination
 * together, so one signal can have trades at several destinations. REQUESTED, PENDING and OPEN
 * trades are listed as open, while CLOSED and CANCELLED ones are not.
 */
#include "signals/ledger.hpp"
#include "signals/intake_fixture.hpp"

namespace tessarine::signals {
namespace {

using namespace testing;

class LedgerTest : public IntakeTest {
protected:
    // A message, its signal and one trade; the signal id is "sig-<name>".
    void trade(const std::string& name, const std::string& destination, const std::string& state,
        const std::string& opened_at, const std::string& channel = "-100200", const std::string& provider = "EURUSD",
        const std::string& broker = "EURUSD.r")
    {
        // The message and signal are written once per name, so trade("a", "d1", ...) followed by
        // trade("a", "d2", ...) gives one signal with two trades. On the second call the channel
        // and symbols reach only the trade row.
        if (count("source_messages WHERE id = 'msg-" + name + "'") == 0) {
            exec("INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at, "
                 "received_at, processed_at, expires_at) VALUES (?, 'telegram:default', ?, ?, 't', 'PARSED', 'x', 'x', 'x', 'x')",
                "msg-" + name, channel, name);
            exec("INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, created_at) "
                 "VALUES (?, ?, 2, ?, 'BUY', 'x')",
                "sig-" + name, "msg-" + name, provider);
        }
        // The command id joins name and destination, so "a" at "d1" gets "cmd-ad1"; the cancelling
        // test relies on this form. The opening time also fills updated_at, which lets a test see
        // whether a row was written later.
        exec("INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, "
             "source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, position_ticket, state, "
             "opened_at, updated_at) VALUES (?, ?, 'telegram:default', ?, ?, ?, ?, ?, ?, 'BUY', 0.1, 12345, ?, ?, ?)",
            "sig-" + name, destination, channel, "msg-" + name, name, "cmd-" + name + destination, provider, broker, state,
            opened_at, opened_at);
    }

    // The message filter takes the stored row id, such as "msg-a", and not the external message id
    // "a". Names keep the order of the answer, so comparing the list also checks the sorting.
    std::vector<std::string> listed(std::optional<std::string_view> message_id, std::optional<std::string_view> symbol,
        std::string_view channel = "-100200")
    {
        // The temporary lease lives until the end of this statement, so the connection stays held
        // for the whole call.
        auto trades = open_trades_for_channel(*pool().acquire().value(), "telegram:default", channel, message_id, symbol);
        EXPECT_TRUE(trades.has_value()) << trades.error().text();
        std::vector<std::string> names;
        for (const auto& t : trades.value_or(std::vector<OpenSignalTrade> {}))
            names.push_back(t.signal_id + "@" + t.destination_id);
        return names;
    }
};

TEST_F(LedgerTest, OpenTradesOfAChannelNewestFirstWithOptionalFilters)
{
    trade("a", "d1", "REQUESTED", "2026-03-01T09:00:00+00:00");
    trade("a", "d2", "OPEN", "2026-03-01T09:00:01+00:00");
    // Provider and broker symbol differ here, so the filter can be checked against each name.
    trade("b", "d1", "PENDING", "2026-03-01T09:05:00+00:00", "-100200", "XAUUSD", "GOLD");
    trade("c", "d1", "CLOSED", "2026-03-01T09:06:00+00:00");
    trade("d", "d1", "CANCELLED", "2026-03-01T09:07:00+00:00");
    trade("e", "d1", "OPEN", "2026-03-01T09:08:00+00:00", "-100999");

    using V = std::vector<std::string>;
    // Sorted by opening time: b at 09:05:00, a at d2 at 09:00:01, a at d1 at 09:00:00. Trades c
    // and d drop out by state, and e by channel.
    EXPECT_EQ(listed(std::nullopt, std::nullopt), (V {"sig-b@d1", "sig-a@d2", "sig-a@d1"}));
    EXPECT_EQ(listed("msg-a", std::nullopt), (V {"sig-a@d2", "sig-a@d1"}));
    EXPECT_EQ(listed(std::nullopt, "GOLD"), (V {"sig-b@d1"}));
    EXPECT_EQ(listed(std::nullopt, "XAUUSD"), (V {"sig-b@d1"}));
    // Both filters must match: the trades of msg-a are in EURUSD, so nothing is left.
    EXPECT_EQ(listed("msg-a", "XAUUSD"), V {});
    EXPECT_EQ(listed(std::nullopt, std::nullopt, "-100404"), V {});

    auto trades = open_trades_for_channel(*pool().acquire().value(), "telegram:default", "-100200", "msg-b", std::nullopt);
    ASSERT_TRUE(trades.has_value());
    ASSERT_EQ(trades->size(), 1u);
    EXPECT_EQ((*trades)[0], (OpenSignalTrade {"sig-b", "d1", "XAUUSD", "GOLD", "BUY", 0.1, 12345, std::nullopt, "PENDING"}));
}

TEST_F(LedgerTest, StateChangesNeverReopenAClosedTrade)
{
    trade("a", "d1", "OPEN", "2026-03-01T09:00:00+00:00");
    trade("a", "d2", "CLOSED", "2026-03-01T09:00:00+00:00");
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value());
    auto later = at("2026-03-01T10:00:00+00:00");
    // The first call changes an open trade. The next two, on a closed trade and on a missing one,
    // succeed without changing a row, so success does not tell the caller that anything was
    // written.
    ASSERT_OK(set_trade_state(**lease, "sig-a", "d1", "CANCELLED", later));
    ASSERT_OK(set_trade_state(**lease, "sig-a", "d2", "OPEN", later));
    ASSERT_OK(set_trade_state(**lease, "sig-missing", "d1", "CLOSED", later));
    EXPECT_EQ(query("SELECT state || ' ' || updated_at FROM signal_trades WHERE destination_id = 'd1'"),
        "CANCELLED 2026-03-01T10:00:00+00:00");
    // The old time shows that the refused change left the whole row alone, not just its state.
    EXPECT_EQ(query("SELECT state || ' ' || updated_at FROM signal_trades WHERE destination_id = 'd2'"),
        "CLOSED 2026-03-01T09:00:00+00:00");
    // Touching moves updated_at even on a closed trade and keeps its state.
    ASSERT_OK(touch_trade(**lease, "sig-a", "d2", later));
    EXPECT_EQ(query("SELECT state || ' ' || updated_at FROM signal_trades WHERE destination_id = 'd2'"),
        "CLOSED 2026-03-01T10:00:00+00:00");
}

TEST_F(LedgerTest, LinkingACommandAgainReplacesTheLink)
{
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_OK(link_command_to_trade(**lease, "cmd-1", "sig-a", "d1", std::nullopt, "OPEN", at("2026-03-01T09:00:00+00:00")));
    // The command id is the key: the second link takes over trade, intent, managing signal and
    // time, and no second row appears.
    ASSERT_OK(link_command_to_trade(**lease, "cmd-1", "sig-b", "d2", "sig-m", "PARTIAL_CLOSE", at("2026-03-01T09:01:00+00:00")));
    EXPECT_EQ(count("signal_trade_commands"), 1);
    // In SQLite, joining with NULL gives NULL, so this match also shows that manage_signal_id was
    // filled.
    EXPECT_EQ(query("SELECT trade_signal_id || destination_id || manage_signal_id || intent || created_at FROM signal_trade_commands"),
        "sig-bd2sig-mPARTIAL_CLOSE2026-03-01T09:01:00+00:00");
}

// Only a trade still waiting for the very command that was to open it is cancelled.
TEST_F(LedgerTest, CancellingTheTradeOfAnOpeningCommand)
{
    trade("a", "d1", "REQUESTED", "2026-03-01T09:00:00+00:00");
    trade("a", "d2", "OPEN", "2026-03-01T09:00:00+00:00");
    trade("b", "d1", "REQUESTED", "2026-03-01T09:01:00+00:00");
    trade("c", "d1", "REQUESTED", "2026-03-01T09:02:00+00:00");
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value());
    auto linked = at("2026-03-01T09:00:00+00:00");
    ASSERT_OK(link_command_to_trade(**lease, "cmd-ad1", "sig-a", "d1", std::nullopt, "OPEN", linked));
    // This link fits its trade, but the trade is already OPEN, so the state alone must keep it
    // from being cancelled.
    ASSERT_OK(link_command_to_trade(**lease, "cmd-ad2", "sig-a", "d2", std::nullopt, "OPEN", linked));
    // The trade row of b was written again for a later command; c's command manages it.
    ASSERT_OK(link_command_to_trade(**lease, "cmd-earlier", "sig-b", "d1", std::nullopt, "OPEN", linked));
    // Here the command id equals the one in the trade row and the trade is REQUESTED; only the
    // intent CLOSE protects it.
    ASSERT_OK(link_command_to_trade(**lease, "cmd-cd1", "sig-c", "d1", "sig-m", "CLOSE", linked));

    auto later = at("2026-03-01T10:00:00+00:00");
    // Only cmd-ad1 passes all three tests: an OPEN link, the same command id in the trade row, and
    // state REQUESTED. The others, even the unknown one, succeed and change nothing.
    for (auto command : {"cmd-ad1", "cmd-ad2", "cmd-earlier", "cmd-cd1", "cmd-unknown"})
        ASSERT_OK(cancel_trade_opened_by(**lease, command, later));
    // The inner ORDER BY hands the rows to group_concat sorted. The unchanged times show that the
    // other three rows were not written.
    EXPECT_EQ(query("SELECT group_concat(row, ' ') FROM (SELECT signal_id || '@' || destination_id || ':' || state || ':' || "
                    "updated_at AS row FROM signal_trades ORDER BY signal_id, destination_id)"),
        "sig-a@d1:CANCELLED:2026-03-01T10:00:00+00:00 sig-a@d2:OPEN:2026-03-01T09:00:00+00:00 "
        "sig-b@d1:REQUESTED:2026-03-01T09:01:00+00:00 sig-c@d1:REQUESTED:2026-03-01T09:02:00+00:00");
    EXPECT_EQ(listed(std::nullopt, std::nullopt), (std::vector<std::string> {"sig-c@d1", "sig-b@d1", "sig-a@d2"}));
}

TEST_F(LedgerTest, FailuresCarryTheirPrefix)
{
    // With both tables gone, each ledger call below meets a real database error.
    exec("DROP TABLE signal_trades");
    exec("DROP TABLE signal_trade_commands");
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value());
    auto now = m_clock.now();
    // Called directly because the listed() helper would report the expected error as a test
    // failure.
    auto listed = open_trades_for_channel(*pool().acquire().value(), "telegram:default", "-100200", std::nullopt, std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(),
        "could not read this channel's open trades: error returned from database: (code: 1) no such table: signal_trades");
    auto linked = link_command_to_trade(**lease, "c", "s", "d", std::nullopt, "OPEN", now);
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error().text(), ::testing::StartsWith("could not link the command to its trade: error returned"));
    auto set = set_trade_state(**lease, "s", "d", "CLOSED", now);
    ASSERT_FALSE(set);
    EXPECT_THAT(set.error().text(), ::testing::StartsWith("could not update the trade: error returned"));
    auto touched = touch_trade(**lease, "s", "d", now);
    ASSERT_FALSE(touched);
    EXPECT_THAT(touched.error().text(), ::testing::StartsWith("could not update the trade: error returned"));
}

}
}
