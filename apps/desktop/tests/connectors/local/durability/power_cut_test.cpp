// The power goes off right after the bridge answered a connector. The database commits without
// waiting for the disk, so what the answer rests on must have been put on disk before it went:
// a command the terminal executed is never sent again when the chat message comes back with the
// source's catch-up, and a fill or close the terminal reported (and so forgot) is never lost.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "connectors/local/durability/power_cut.hpp"
#include "routing/router.hpp"
#include "signals/consumer.hpp"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

// Before any database opens, so that the agent's own file layer sits on top of it.
const PowerCut power_cut;

database::PoolOptions without_checkpoints()
{
    // No background checkpoint syncs anything between an answer and the cut.
    database::PoolOptions options;
    options.checkpoint_interval = 1h;
    return options;
}

class PowerCutAtTheBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(PowerCut::opened(), 0) << "the agent's file layer does not sit on the power-cut layer";
        // A trader who takes signals up to five minutes old, so that a quick start after the cut
        // still trades what the catch-up brings.
        harness.route_channels_to(terminal, {"-100500"}, 300, support::utc_now() - 1h);
    }

    // The chat message as the source hands it over, live or again in its catch-up after a start.
    void message(const std::string& id, const std::string& text)
    {
        sources::SourceMessageEvent event;
        event.account_id = "telegram:default";
        event.channel_id = "-100500";
        event.message_id = id;
        event.text = text;
        event.event_id = support::new_uuid_text();
        event.source_created_at = posted_at;
        event.received_at = support::utc_now();
        signals::handle_source_event(harness.pool(), router, {}, event);
    }

    std::string fetch()
    {
        auto answer = harness.get("/v1/ea/commands/next?requestId=" + support::new_uuid_text(), token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return member(answer.body, "command_id");
    }

    // A request of the connector's under its commandId, with one more member when there is one.
    HttpAnswer post(const std::string& route, const std::string& id, const std::string& more = "")
    {
        return harness.post(route, R"({"commandId":")" + id + '"' + (more.empty() ? "" : "," + more) + "}", token);
    }

    // The cut, the agent's end without power, and its next start on what the disk kept.
    void power_back()
    {
        PowerCut::cut();
        harness.stop();
        PowerCut::restore();
        harness.start();
    }

    BridgeHarness harness {std::string(test_bootstrap_token), without_checkpoints()};
    std::string terminal = support::new_uuid_text();
    std::string token = harness.register_terminal(terminal);
    routing::LocalSignalRouter router;
    support::TimePoint posted_at = support::utc_now();
};

TEST_F(PowerCutAtTheBridge, CommandHandedOutIsNotSentAgainWhenItsMessageComesBack)
{
    PowerCut::arm(harness.database_path());
    EXPECT_EQ(fetch(), "");
    EXPECT_EQ(PowerCut::log_syncs(), 0) << "a fetch that hands nothing out waits for no disk";

    message("501", "BUY XAUUSD SL 2340 TP 2360");
    auto handed_out = fetch();
    ASSERT_FALSE(handed_out.empty());
    power_back();

    message("501", "BUY XAUUSD SL 2340 TP 2360");
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", handed_out), "DELIVERED_TO_EA");
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM commands WHERE action = 'OPEN_POSITION'"), 1);
    EXPECT_EQ(fetch(), "") << "the terminal is sent a second order for the same message";
}

TEST_F(PowerCutAtTheBridge, FillAndCloseReportedBeforeTheCutAreKept)
{
    message("501", "BUY XAUUSD SL 2340 TP 2360");
    auto id = fetch();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(post("/v1/ea/commands/" + id + "/ack", id).status, 200);

    // One cut after each report, so that neither rests on the sync of the other.
    PowerCut::arm(harness.database_path());
    auto filled = post("/v1/ea/commands/" + id + "/result", id,
        R"("result":{"status":"FILLED","positionTicket":7001,"price":2350.5,"executedVolume":0.01})");
    ASSERT_EQ(filled.status, 200) << filled.body;
    power_back();
    EXPECT_EQ(harness.text("SELECT status FROM commands WHERE command_id = ?", id), "FILLED");
    EXPECT_EQ(harness.text("SELECT json_extract(result_json, '$.positionTicket') FROM execution_results WHERE command_id = ?", id),
        "7001");
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE command_id = ?", id), "OPEN");

    PowerCut::arm(harness.database_path());
    auto closed = post("/v1/ea/position-closed", support::new_uuid_text(), R"("payload":{"position_ticket":7001})");
    ASSERT_EQ(closed.status, 200) << closed.body;
    power_back();
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE command_id = ?", id), "CLOSED");
}

}
}
