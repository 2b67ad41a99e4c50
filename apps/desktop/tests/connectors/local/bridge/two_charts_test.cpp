// The connector attached to two charts of one terminal: two simulator processes on one data folder,
// sharing its session and the connector's own files, against the real bridge.
#include "connectors/local/bridge/connector_process.hpp"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

class TwoCharts : public ConnectorFolder {
protected:
    std::size_t deliveries(const std::string& id) { return first.count("delivered", id) + second.count("delivered", id); }

    // The credential a connector that lost its session is handed, here the bootstrap token.
    void hand_out_credential()
    {
        auto expires = support::format_sql_time(harness.clock.now() + std::chrono::minutes(10));
        write_file(dir.path() / "MQL5/Files/Mirelock/provisioning.txt", std::string(test_bootstrap_token) + "\ninst-" + terminal.substr(0, 8)
                + "\nhttp://127.0.0.1:" + std::to_string(harness.port) + "\n" + expires + "\n");
    }

    // How long a chart standing by waits on a silent claim before it takes over, cut from the
    // connector's own to keep the tests short, yet no shorter than the connector gives one request
    // to the agent: the working chart renews its claim between requests, never during one, and the
    // agent answers a hand-out or a result only once it is on disk, which on a loaded machine has
    // taken over a second. A slow answer must not pass for a chart that ended.
    static constexpr std::chrono::seconds standby_silence {5};

    ConnectorProcess first {dir.path(), dir.path() / "first.log"};
    ConnectorProcess second {dir.path(), dir.path() / "second.log"};
};

// The agent could not record the acknowledgement while the order was being executed: the command
// counts as not yet received, yet the other chart must not be handed it and open the position a
// second time.
TEST_F(TwoCharts, ACommandInOneChartsHandsIsNotExecutedByTheOther)
{
    harness.exec("CREATE TRIGGER refuse_acks BEFORE UPDATE ON ea_command_deliveries BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
    first.start(1);
    second.start(1);
    auto id = queue_command();
    ASSERT_TRUE(first.wait_for([&] { return harness.count("SELECT COUNT(*) FROM execution_results WHERE command_id = ?", id) > 0; }));
    // Long enough for a second hand-out to have been executed and reported too.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(deliveries(id), 1u);
    EXPECT_EQ(status_of(id), "FILLED");
}

// A second chart is given the connector while the first executes an order: the second may neither
// report the order kept for the first as cut off nor let the first's fill be refused; it says that
// another chart runs the connector, and takes over once that chart's connector is removed, which
// ends the first's session: the second registers with the credential the agent hands out.
TEST_F(TwoCharts, TheSecondChartStandsByUntilTheFirstIsRemovedAndThenTakesOver)
{
    first.start(2);
    auto id = queue_command();
    ASSERT_TRUE(first.wait_for([&] { return first.count("delivered", id) > 0; }));
    second.start();
    ASSERT_TRUE(second.wait_for([&] { return second.count("standby", "") > 0; }));
    ASSERT_TRUE(first.wait_for([&] { return first.count("reported", id) > 0; }));
    EXPECT_EQ(status_of(id), "FILLED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.positionTicket') IS NOT NULL FROM execution_results WHERE command_id = ?", id),
        "1");
    EXPECT_EQ(second.count("standby", ""), 1u);

    first.stop();
    ASSERT_TRUE(second.wait_for([&] { return second.count("took_over", "") > 0; }));
    hand_out_credential();
    auto next = queue_command();
    ASSERT_TRUE(second.wait_for([&] { return second.count("reported", next) > 0; }));
    EXPECT_EQ(status_of(next), "FILLED");
    EXPECT_EQ(second.count("took_over", "false"), 1u);
    EXPECT_EQ(second.count("registered", ""), 1u);
    EXPECT_EQ(deliveries(id), 1u);
}

// The first chart's connector is unloaded by a critical error, which runs no exit handler, while
// the terminal and the second chart go on: the second must take over, with the session kept, once
// the first has stopped renewing its claim, rather than leave the terminal without a connector
// until it restarts. While the first works, however long, the second stays idle.
TEST_F(TwoCharts, TheSecondChartTakesOverFromAFirstThatEndedWithoutHandingOver)
{
    first.start();
    ASSERT_TRUE(first.wait_for([&] { return first.count("resumed", "") > 0; }));
    second.start(0, {}, standby_silence.count());
    ASSERT_TRUE(second.wait_for([&] { return second.count("standby", "") > 0; }));
    std::this_thread::sleep_for(standby_silence + 1s);
    EXPECT_EQ(second.count("took_over", ""), 0u);

    first.kill();
    auto id = queue_command();
    ASSERT_TRUE(second.wait_for([&] { return second.count("reported", id) > 0; }));
    EXPECT_EQ(status_of(id), "FILLED");
    EXPECT_EQ(second.count("took_over", "true"), 1u);
    EXPECT_EQ(second.count("resumed", ""), 1u);
    EXPECT_EQ(first.count("delivered", id), 0u);
}

// A command that keeps the working chart busy longer than the claim's silence (a close-all over
// many positions) must not hand the claim to the chart standing by: that one would report the
// command as cut off, the fill would be lost, and it would trade beside the first.
TEST_F(TwoCharts, AChartBusyWithALongCommandKeepsItsClaim)
{
    first.start(standby_silence.count() + 2);
    ASSERT_TRUE(first.wait_for([&] { return first.count("resumed", "") > 0; }));
    second.start(0, {}, standby_silence.count());
    ASSERT_TRUE(second.wait_for([&] { return second.count("standby", "") > 0; }));
    auto id = queue_command();
    ASSERT_TRUE(first.wait_for([&] { return first.count("reported", id) > 0; }));
    EXPECT_EQ(status_of(id), "FILLED");
    EXPECT_EQ(second.count("took_over", ""), 0u);
    EXPECT_EQ(first.count("claim_lost", ""), 0u);
}

// Every chart's connector sees the terminal close a position; the agent must hear of it once.
TEST_F(TwoCharts, APositionClosedInTheTerminalIsReportedOnce)
{
    open_trade("sig-1", 5150);
    auto first_closes = dir.path() / "first-closes.txt";
    auto second_closes = dir.path() / "second-closes.txt";
    first.start(0, first_closes);
    second.start(0, second_closes);
    ASSERT_TRUE(first.wait_for([&] { return first.count("standby", "") + second.count("standby", "") > 0
                                               || first.count("resumed", "") + second.count("resumed", "") > 1; }));
    close_position(first_closes, 5150);
    close_position(second_closes, 5150);
    ASSERT_TRUE(first.wait_for([&] { return closed_reports(5150) > 0; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(closed_reports(5150), 1);
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-1'"), "CLOSED");
}

}
}
