#include "routing/router.hpp"
#include "routing/routing_fixture.hpp"
#include "signals/consumer.hpp"

#include <thread>

namespace tessarine::routing {
namespace {

namespace channels = support::channels;

using testing::RoutingTest;
using testing::TerminalSetup;
using testing::terminal_a;

class IntakeEndToEndTest : public RoutingTest { };

// One chat message through the source-event channel, the consumer and the real routing.
TEST_F(IntakeEndToEndTest, AnEntryFromTheChannelBecomesAQueuedCommandAndANotification)
{
    add_terminal_destination("dest-a", TerminalSetup {.id = std::string(terminal_a)});
    add_mapping("EURUSD", "EURUSD.r");

    auto [events, receiver] = channels::broadcast<sources::SourceMessageEvent>(signals::source_event_capacity);
    auto [notification_sender, notifications] = channels::broadcast<notifications::AgentNotification>(64);
    std::thread consumer(signals::run_local_signal_consumer,
        signals::ConsumerInputs {
            .pool = pool(),
            .events = std::move(receiver),
            .notifications = notification_sender,
            .router = std::make_shared<LocalSignalRouter>(m_clock),
            .clock = &m_clock,
        });
    events.send(signals::testing::message("1", signals::testing::entry_text, m_clock.now()));
    { auto gone = std::move(events); }
    consumer.join();

    std::string signal_id = signal_of("1");
    EXPECT_EQ(query("SELECT routing_status FROM normalized_signals WHERE signal_id = ?", signal_id), "QUEUED");
    EXPECT_EQ(query("SELECT action || ' ' || status || ' ' || terminal_id FROM commands"),
        "OPEN_POSITION QUEUED_FOR_EA " + std::string(terminal_a));
    EXPECT_EQ(query("SELECT state || ' ' || broker_symbol FROM signal_trades WHERE signal_id = ?", signal_id),
        "REQUESTED EURUSD.r");
    // Ingestion's SIGNAL event, then routing's.
    EXPECT_EQ(count("outbound_events WHERE event_type = 'SIGNAL'"), 2);
    auto sent = notifications.try_recv();
    ASSERT_EQ(sent.status, channels::RecvStatus::Value);
    EXPECT_EQ(sent.value->title, "BUY EURUSD queued");
    EXPECT_EQ(notifications.try_recv().status, channels::RecvStatus::Empty);
}

}
}
