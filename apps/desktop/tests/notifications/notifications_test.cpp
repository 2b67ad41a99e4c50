/*
 * Checks the path from the result of a trade command to the event sent to the UI: command_outcome
 * turns status, kind, symbol and reason into an AgentNotification, a channel carries it, and the
 * forward_notifications coroutine emits it as JSON to an EventSink. The first three tests compare
 * values without a channel. The other two run the coroutine on an io_context of their own, with
 * RecordingSink as the receiving end. They send everything and let go of the sender before run(),
 * so the forwarder finds a filled channel that gets no more.
 */
#include "notifications.hpp"

#include "support/json_reader.hpp"
#include "support/log_capture.hpp"
#include "support/log.hpp"
#include "support/test_support.hpp"
#include "support/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <stdexcept>

namespace tessarine::notifications {
namespace {

namespace json = tessarine::testing::json;
namespace asio = boost::asio;

// A kind outside the known ones falls back to its own text with spaces for underscores and its
// case kept. Matching is case-sensitive, so "open_position" becomes "open position" and not
// "Position".
TEST(ActionKindLabel, Table)
{
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        { "OPEN_POSITION", "Position" },
        { "PARTIAL_CLOSE", "Partial close" },
        { "CLOSE_POSITION", "Close" },
        { "CLOSE_ALL", "Close all" },
        { "MODIFY_POSITION", "Modify" },
        { "PLACE_PENDING_ORDER", "Pending order" },
        { "CANCEL_PENDING_ORDER", "Order cancel" },
        { "MOVE_STOP_TO_BREAK_EVEN", "Break-even stop" },
        { "REVERSE_POSITION_NOW", "REVERSE POSITION NOW" },
        { "open_position", "open position" },
        { "", "" },
    };
    for (auto [kind, label] : cases)
        EXPECT_EQ(action_kind_label(kind), label) << kind;
}

// A status that is not recognised is reported as a failure, so that an unknown outcome cannot pass
// for a success. Even "filled" in small letters ends up as an error.
TEST(CommandOutcome, Table)
{
    struct Case {
        std::string_view status;
        std::string_view kind;
        std::optional<std::string_view> symbol;
        std::optional<std::string_view> reason;
        NotificationLevel level;
        std::string title;
        std::string message;
        // Whether a link to the activity page is expected. In the table the Success and Info rows
        // go without one, and the Warning and Error rows have it.
        bool action;
    };
    const std::string rejected = "MetaTrader rejected the order.";
    // A title is the label of the kind, the symbol if there is one, and the outcome; without a
    // symbol no gap is left, as in "Close all failed". The reason is used for failures, with its
    // first letter made a capital, and the cancelled row shows it being passed over. A reason that
    // is missing, empty or just white space gives way to the standard sentence.
    const std::vector<Case> cases = {
        { "FILLED", "OPEN_POSITION", "XAUUSD", std::nullopt, NotificationLevel::Success, "Position XAUUSD filled", "Executed in MetaTrader.", false },
        { "CANCELLED", "PLACE_PENDING_ORDER", "EURUSD", "ignored", NotificationLevel::Info, "Pending order EURUSD cancelled",
            "The order was cancelled in MetaTrader.", false },
        { "PARTIALLY_FILLED", "PARTIAL_CLOSE", "XAUUSD", std::nullopt, NotificationLevel::Warning, "Partial close XAUUSD partially filled",
            "Only part of the requested volume was executed. Check the position before acting on it.", true },
        { "UNKNOWN_RECONCILIATION_REQUIRED", "OPEN_POSITION", std::nullopt, std::nullopt, NotificationLevel::Error, "Position needs checking",
            "MetaTrader did not confirm the outcome. Verify the position in your terminal before trading it again.", true },
        { "FAILED", "CLOSE_ALL", std::nullopt, std::nullopt, NotificationLevel::Error, "Close all failed", rejected, true },
        { "FAILED", "OPEN_POSITION", "XAUUSD", "market closed", NotificationLevel::Error, "Position XAUUSD failed", "Market closed", true },
        { "FAILED", "OPEN_POSITION", "XAUUSD", "", NotificationLevel::Error, "Position XAUUSD failed", rejected, true },
        { "FAILED", "OPEN_POSITION", "XAUUSD", " \t\n", NotificationLevel::Error, "Position XAUUSD failed", rejected, true },
        // Full mapping: one character may become several.
        { "FAILED", "MODIFY_POSITION", "GBPUSD", "\xc3\x9f too small", NotificationLevel::Error, "Modify GBPUSD failed", "SS too small", true },
        { "FAILED", "MODIFY_POSITION", "GBPUSD", "\xc3\xa9tat inconnu.", NotificationLevel::Error, "Modify GBPUSD failed", "\xc3\x89tat inconnu.", true },
        { "filled", "OPEN_POSITION", "XAUUSD", std::nullopt, NotificationLevel::Error, "Position XAUUSD failed", rejected, true },
        { "REJECTED", "SOMETHING_NEW", std::nullopt, std::nullopt, NotificationLevel::Error, "SOMETHING NEW failed", rejected, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto n = command_outcome(c.status, c.kind, c.symbol, c.reason);
        EXPECT_EQ(n.level, c.level);
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.message, c.message);
        if (c.action) {
            EXPECT_EQ(n.action_route, "/activity");
            EXPECT_EQ(n.action_label, "View activity");
        } else {
            // Compared with nullopt, so an empty string in place of a missing route or label would
            // fail.
            EXPECT_EQ(n.action_route, std::nullopt);
            EXPECT_EQ(n.action_label, std::nullopt);
        }
    }
}

TEST(AgentNotification, JsonForm)
{
    auto before = support::utc_now();
    auto plain = AgentNotification::create(NotificationLevel::Success, "Position XAUUSD filled", "Executed in MetaTrader.");
    auto other = AgentNotification::create(NotificationLevel::Info, "t", "m");
    EXPECT_NE(plain.id, other.id);
    // Both times come from the same clock, so a creation time earlier than the one taken first
    // would be wrong.
    EXPECT_GE(plain.occurred_at, before);

    auto parsed = json::parse(plain.to_json());
    ASSERT_TRUE(parsed.has_value()) << plain.to_json();
    // The JSON uses camelCase names where the C++ members use underscores, and it has all seven
    // keys even when no action is set.
    EXPECT_EQ(parsed->keys(), (std::vector<std::string> { "id", "level", "title", "message", "actionRoute", "actionLabel", "occurredAt" }));
    auto id = support::Uuid::parse((*parsed)["id"].string());
    ASSERT_TRUE(id.has_value());
    // 32 hex digits and four hyphens make 36 characters. Together with the round trip below, this
    // shows that the id is already in the form to_string() gives.
    EXPECT_EQ((*parsed)["id"].string().size(), 36u);
    EXPECT_EQ(id->to_string(), (*parsed)["id"].string());
    EXPECT_EQ((*parsed)["level"].string(), "SUCCESS");
    // A missing action is written as null, so a reader finds the key in either case.
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*parsed)["actionRoute"].data));
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*parsed)["actionLabel"].data));
    // Exact equality: the text must carry enough fraction digits to give back the same point in
    // time.
    EXPECT_EQ(support::parse_time((*parsed)["occurredAt"].string()), plain.occurred_at);
    EXPECT_TRUE((*parsed)["occurredAt"].string().ends_with("Z"));

    // The quotes and the newline have to survive the round trip, which they would not if the text
    // went into the JSON unescaped.
    auto linked = AgentNotification::create(NotificationLevel::Warning, "a \"b\"", "line\nbreak").set_action("/activity", "View activity");
    auto linked_json = json::parse(linked.to_json());
    ASSERT_TRUE(linked_json.has_value());
    EXPECT_EQ((*linked_json)["level"].string(), "WARNING");
    EXPECT_EQ((*linked_json)["title"].string(), "a \"b\"");
    EXPECT_EQ((*linked_json)["message"].string(), "line\nbreak");
    EXPECT_EQ((*linked_json)["actionRoute"].string(), "/activity");
    EXPECT_EQ((*linked_json)["actionLabel"].string(), "View activity");
    EXPECT_EQ(to_text(NotificationLevel::Error), "ERROR");
}

// An EventSink that keeps what it is given as pairs of event name and payload. Setting fail_next
// makes one emit throw, as a window that has gone away might.
class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override
    {
        std::lock_guard lock(mutex);
        if (fail_next) {
            // Cleared before the throw, so the next call is recorded again.
            fail_next = false;
            throw std::runtime_error("window gone");
        }
        events.emplace_back(std::string(event), std::move(payload_json));
    }
    // Guards fail_next and events inside emit. The tests touch them without it, before run()
    // starts or after it has returned.
    std::mutex mutex;
    bool fail_next { false };
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(ForwardNotifications, StalledForwarderLosesTheOldestAndReportsTheCount)
{
    // Has to exist before run(), because the warning checked at the end is logged while the
    // forwarder runs.
    tessarine::testing::LogCapture captured;
    asio::io_context io;
    auto sink = std::make_shared<RecordingSink>();
    {
        // The block limits the life of the sender. If it were still there at run(), the forwarder
        // would go on waiting for more.
        auto [sender, receiver] = notification_channel();
        asio::co_spawn(io, forward_notifications(sink, std::move(receiver)), asio::detached);
        // The forwarder has not run yet: all 65 wait in a channel of 64.
        for (int i = 0; i < 65; ++i)
            EXPECT_TRUE(sender.send(AgentNotification::create(NotificationLevel::Info, "n" + std::to_string(i), "m")));
    }
    // With the last sender gone, the forwarder drains what is held and ends.
    io.run();

    ASSERT_EQ(sink->events.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(sink->events[std::size_t(i)].first, "agent-notification");
        auto payload = json::parse(sink->events[std::size_t(i)].second);
        ASSERT_TRUE(payload.has_value());
        // Event 0 carries n1 and event 63 carries n64: n0, the oldest, made room for the last one.
        // The send that pushed it out still returned true.
        EXPECT_EQ((*payload)["title"].string(), "n" + std::to_string(i + 1));
    }

    std::vector<json::Value> warnings;
    for (const auto& text : captured.lines()) {
        auto line = json::parse(text);
        ASSERT_TRUE(line.has_value()) << text;
        if ((*line)["fields"]["message"].string() == "dropped agent notifications while the UI was busy")
            warnings.push_back(*line);
    }
    // Collecting all matches before counting them makes a repeated warning fail too.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"].string(), "WARN");
    // 65 sent less 64 held leaves 1.
    EXPECT_EQ(warnings[0]["fields"]["count"].number(), 1);
    EXPECT_EQ(warnings[0]["target"].string(), "tessarine_desktop_lib::notifications");
}

TEST(ForwardNotifications, AFailedEmitIsSkippedAndForwardingGoesOn)
{
    asio::io_context io;
    auto sink = std::make_shared<RecordingSink>();
    sink->fail_next = true;
    {
        auto [sender, receiver] = notification_channel();
        // With asio::detached, an exception that left the coroutine would be discarded, so it
        // would show here just as a missing second event.
        asio::co_spawn(io, forward_notifications(sink, std::move(receiver)), asio::detached);
        sender.send(command_outcome("FILLED", "OPEN_POSITION", "XAUUSD", std::nullopt));
        sender.send(command_outcome("FAILED", "CLOSE_ALL", std::nullopt, std::nullopt));
    }
    io.run();
    // The first notification met the throwing emit and was not tried again; the second arrived, so
    // the exception did not end the loop.
    ASSERT_EQ(sink->events.size(), 1u);
    auto payload = json::parse(sink->events[0].second);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ((*payload)["title"].string(), "Close all failed");
}

}
}
