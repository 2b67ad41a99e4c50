// A connector whose terminal stops while a command is in its hands: the independent simulator, a
// process of its own, is killed as a closing terminal is, and started again on the same folder.
#include "connectors/local/bridge/connector_process.hpp"

namespace tessarine::testing {
namespace {

class ConnectorRestart : public ConnectorFolder {
protected:
    // The terminal stops while it executes `id`, after the agent has the acknowledgement.
    bool stop_while_executing(const std::string& id)
    {
        connector.start(600);
        bool executing = connector.wait_for([&] {
            return connector.count("delivered", id) > 0
                && !harness.text("SELECT acknowledged_at FROM ea_command_deliveries WHERE command_id = ?", id).empty();
        });
        connector.kill();
        return executing;
    }

    ConnectorProcess connector {dir.path(), dir.path() / "connector.log"};
};

// The agent took neither the acknowledgement nor the fill of an executed order, and the terminal
// closed before the agent was back: the restarted connector hands in the fill it kept and never
// executes the order a second time.
TEST_F(ConnectorRestart, AFillTheAgentDidNotTakeIsReportedAfterTheRestartAndTheOrderIsNotExecutedAgain)
{
    harness.exec("CREATE TRIGGER refuse_acks BEFORE UPDATE ON ea_command_deliveries BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    harness.exec("CREATE TRIGGER refuse_results BEFORE INSERT ON execution_results BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto id = queue_command();
    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("report_failed", id) > 0; }));
    connector.kill();
    EXPECT_EQ(status_of(id), "DELIVERED_TO_EA");

    harness.exec("DROP TRIGGER refuse_acks");
    harness.exec("DROP TRIGGER refuse_results");
    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("reported", id) > 0; }));
    EXPECT_EQ(status_of(id), "FILLED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.status') FROM execution_results WHERE command_id = ?", id), "FILLED");
    EXPECT_EQ(connector.count("delivered", id), 1u);
}

// The terminal closed while the order was being executed, after the agent had the acknowledgement:
// the restarted connector cannot tell whether it went through, so the trader is asked to check,
// rather than the command waiting for ever or being executed again.
TEST_F(ConnectorRestart, ACommandCutOffWhileExecutingIsReportedForCheckingAfterTheRestart)
{
    auto id = queue_command();
    ASSERT_TRUE(stop_while_executing(id));
    EXPECT_EQ(status_of(id), "ACKNOWLEDGED_BY_EA");

    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("reported", id) > 0; }));
    EXPECT_EQ(status_of(id), "UNKNOWN_RECONCILIATION_REQUIRED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.reason') FROM execution_results WHERE command_id = ?", id),
        "the connector stopped before it could report this command; check the terminal");
    EXPECT_EQ(connector.count("delivered", id), 1u);
    auto notes = harness.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].title.ends_with(" needs checking")) << notes[0].title;
}

// The terminal stopped while it was writing down the fill it kept, leaving the file cut short: the
// agent cannot read that result, so the restarted connector asks the trader to check the command
// and goes on with the next one, rather than sending the broken result for ever.
TEST_F(ConnectorRestart, AKeptResultCutShortIsReportedForCheckingAndTheNextCommandStillComes)
{
    auto id = queue_command();
    ASSERT_TRUE(stop_while_executing(id));
    write_file(dir.path() / "MQL5/Files/Mirelock/pending-result.txt",
        id + "\n{\"commandId\": \"" + id + "\", \"result\": {\"status\": \"FILLED\", \"positionTick");

    auto next = queue_command();
    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("delivered", next) > 0; }));
    EXPECT_EQ(connector.count("report_refused", id), 1u);
    EXPECT_EQ(status_of(id), "UNKNOWN_RECONCILIATION_REQUIRED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.reason') FROM execution_results WHERE command_id = ?", id),
        "the connector stopped before it could report this command; check the terminal");
    EXPECT_EQ(connector.count("delivered", id), 1u);
}

// The terminal closed a position by its stop loss while the agent was away, and was restarted before
// the agent came back: the report waits in the connector, across the restart, until the agent takes
// it, and the trade is retired once.
TEST_F(ConnectorRestart, APositionClosedWhileTheAgentWasAwayIsReportedOnceItIsBack)
{
    open_trade("sig-1", 5150);
    harness.exec("CREATE TRIGGER agent_away BEFORE INSERT ON outbound_events WHEN NEW.event_type = 'POSITION_CLOSED' "
                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto closes = dir.path() / "closes.txt";
    connector.start(0, closes);
    close_position(closes, 5150);
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("event_failed", "position-closed") > 0; }));
    connector.kill();

    harness.exec("DROP TRIGGER agent_away");
    connector.start();
    ASSERT_TRUE(connector.wait_for([&] { return connector.count("event_reported", "position-closed") > 0; }));
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE signal_id = 'sig-1'"), "CLOSED");
    EXPECT_EQ(closed_reports(5150), 1);
}

}
}
