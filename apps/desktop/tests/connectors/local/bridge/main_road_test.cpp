// The main road: a chat message becomes a command that the connector simulator receives,
// acknowledges and fills; a reply to it then closes the position.
#include "connectors/local/bridge/bridge_fixture.hpp"
#include "routing/router.hpp"
#include "signals/consumer.hpp"

#include <cstdio>

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

// Runs the condition up to 1000 times with a 10 ms sleep after each miss, so it gives up after
// roughly ten seconds plus the time the checks take. It is needed because the simulator runs as
// its own process and its progress can only be seen by polling.
template<typename Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(MainRoad, ChatSignalIsFilledInTheTerminalAndAReplyClosesIt)
{
    BridgeHarness harness;
    auto script = (source_dir() / "apps/desktop/tests/peers/connector_sim.py").string();
    FILE* simulator = ::popen(("python3 " + script + " run --port " + std::to_string(harness.port) + " --token "
        + std::string(test_bootstrap_token) + " --terminals 1 --seconds 60 --stop-after 2").c_str(), "r");
    ASSERT_NE(simulator, nullptr);
    char line[4096];
    // Blocks until the simulator prints its first line, so routing is set up only once the
    // terminal's id is known.
    ASSERT_NE(std::fgets(line, sizeof line, simulator), nullptr);
    std::string registered = line;
    auto at = registered.find("[\"");
    ASSERT_NE(at, std::string::npos) << registered;
    // Skips the bracket and quote, then takes 36 characters, the length of a UUID in text form: a
    // match at 10 gives characters 12 to 47.
    auto terminal = registered.substr(at + 2, 36);

    // Routing on, the simulator's terminal as the one destination, the channel allowed to manage.
    harness.route_channels_to(terminal, {"-100500"}, 30, support::utc_now() - 1h);

    routing::LocalSignalRouter router;
    std::vector<notifications::AgentNotification> consumer_notes;
    routing::NotificationSend send = [&](notifications::AgentNotification n) { consumer_notes.push_back(std::move(n)); };
    // Each call gets a fresh event_id, but the caller picks message_id, so that a later message
    // can name an earlier one as its reply target.
    auto message = [&](std::string id, std::string text, std::optional<std::string> reply_to) {
        sources::SourceMessageEvent event;
        event.account_id = "telegram:default";
        event.channel_id = "-100500";
        event.message_id = std::move(id);
        event.text = std::move(text);
        event.reply_to_message_id = std::move(reply_to);
        event.event_id = support::new_uuid_text();
        event.source_created_at = support::utc_now();
        event.received_at = support::utc_now();
        signals::handle_source_event(harness.pool(), router, send, event);
    };

    message("501", "BUY XAUUSD SL 2340 TP 2360", std::nullopt);
    // Read once without polling, so the command must already be stored when message() returns.
    auto entry = harness.text("SELECT command_id FROM commands WHERE action = 'OPEN_POSITION'");
    ASSERT_FALSE(entry.empty()) << (consumer_notes.empty() ? "" : consumer_notes.back().message);
    // Filling depends on the other process, hence the wait. The checks on the event, result and
    // trade below read once and rely on those rows being visible as soon as the status is FILLED.
    ASSERT_TRUE(eventually([&] { return harness.text("SELECT status FROM commands WHERE command_id = ?", entry) == "FILLED"; }));
    EXPECT_EQ(harness.count("SELECT COUNT(*) FROM command_events WHERE command_id = ? AND status = 'ACKNOWLEDGED_BY_EA'", entry), 1);
    auto ticket = harness.text("SELECT json_extract(result_json, '$.positionTicket') FROM execution_results WHERE command_id = ?", entry);
    ASSERT_FALSE(ticket.empty());
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE command_id = ?", entry), "OPEN");
    EXPECT_EQ(harness.text("SELECT position_ticket FROM signal_trades WHERE command_id = ?", entry), ticket);
    ASSERT_TRUE(eventually([&] { return !harness.notifications().empty(); }));
    EXPECT_EQ(harness.notifications().front().message, "Executed in MetaTrader.");

    message("502", "CLOSE XAUUSD NOW", std::string("501"));
    auto close = harness.text("SELECT command_id FROM commands WHERE action = 'CLOSE_POSITION'");
    ASSERT_FALSE(close.empty()) << (consumer_notes.empty() ? "" : consumer_notes.back().message);
    // The ticket is matched as a bare JSON number, without quotes around it.
    EXPECT_NE(harness.text("SELECT payload_json FROM commands WHERE command_id = ?", close).find("\"position_ticket\":" + ticket),
        std::string::npos);
    ASSERT_TRUE(eventually([&] { return harness.text("SELECT status FROM commands WHERE command_id = ?", close) == "FILLED"; }));
    // The trade is still looked up by the opening command's id, not the closing one's.
    EXPECT_EQ(harness.text("SELECT state FROM signal_trades WHERE command_id = ?", entry), "CLOSED");
    // The close's notice is published after its fill is stored.
    ASSERT_TRUE(eventually([&] { return harness.notifications().size() >= 2; }));
    // The wait above accepts two or more; this pins the count to one notice per fill.
    EXPECT_EQ(harness.notifications().size(), 2u);

    std::string summary;
    // Reading to end of file lets the simulator finish writing before pclose waits for it, and
    // keeps its output for the failure message.
    while (std::fgets(line, sizeof line, simulator))
        summary += line;
    EXPECT_EQ(::pclose(simulator), 0) << summary;
}

}
}
