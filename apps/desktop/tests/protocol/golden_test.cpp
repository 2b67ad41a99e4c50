// Every written form, byte for byte, and each read back to the record it came from.

#include "fixtures.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manage_intent.hpp"
#include "support/json.hpp"
#include "support/test_support.hpp"

#include <functional>
#include <limits>

namespace tessarine::protocol {
namespace {

using namespace testing;
namespace json = support::json;


// The payload is spliced in as raw text without its own braces, so callers pass comma-separated
// members that are already escaped. Action stands before payload because the comparison is by
// bytes.
std::string command(std::string_view action, std::string_view payload)
{
    return R"({"action":")" + std::string(action) + R"(","payload":{)" + std::string(payload) + "}}";
}

// Clearing the optional fields makes the expected text show that an unset field is written as an
// explicit null and not left out. The volume of 1.0 adds a whole double, which has to keep its
// ".0" to be read back as a double.
OpenPositionCommand minimal_open()
{
    auto c = open_position();
    c.volume = 1.0;
    c.stop_loss.reset();
    c.take_profit.reset();
    c.allowed_slippage_points.reset();
    c.comment.reset();
    return c;
}

// The text serves twice, as the exact output wanted from the action and as the input that must
// yield an equal action. The name only labels failures.
struct CommandCase {
    std::string name;
    TradeAction action;
    std::string text;
};

// Builds the table for the round-trip test below. The locals pending and c are changed and pushed
// again, so each pushed case has to hold its own copy of the command; otherwise a later edit would
// alter an earlier expectation.
std::vector<CommandCase> command_cases()
{
    std::vector<CommandCase> cases;
    cases.push_back({"open position", open_position(),
        command("OPEN_POSITION",
            R"("command_id":")" + C + R"(","signal_id":")" + S + R"(","account_id":")" + A + R"(","terminal_id":")" + T
                + R"(","symbol":"XAUUSD","side":"BUY","volume":0.01,"stop_loss":2340.5,"take_profit":2360.0,)"
                  R"("allowed_slippage_points":20,"magic_number":260719,"comment":"local Telegram signal",)"
                  R"("issued_at":"2026-03-01T08:15:30.250Z","expires_at":"2026-03-01T08:16:00Z")")});
    cases.push_back({"open position without optionals", minimal_open(),
        command("OPEN_POSITION",
            R"("command_id":")" + C + R"(","signal_id":")" + S + R"(","account_id":")" + A + R"(","terminal_id":")" + T
                + R"(","symbol":"XAUUSD","side":"BUY","volume":1.0,"stop_loss":null,"take_profit":null,)"
                  R"("allowed_slippage_points":null,"magic_number":260719,"comment":null,)"
                  R"("issued_at":"2026-03-01T08:15:30.250Z","expires_at":"2026-03-01T08:16:00Z")")});

    // The values are matched by position: 1.085 is the price, 1.09 the stop_loss and 1.07 the
    // take_profit. Swapping two of these doubles would still compile, and only the byte comparison
    // would show it.
    PlacePendingOrderCommand pending {context(), "EURUSD", OrderType::SellStop, 0.5, 1.085, 1.09, 1.07, std::nullopt,
        20, 260719, "x"};
    cases.push_back({"place pending order", pending,
        command("PLACE_PENDING_ORDER",
            CTX
                + R"(,"symbol":"EURUSD","order_type":"SELL_STOP","volume":0.5,"price":1.085,"stop_loss":1.09,)"
                  R"("take_profit":1.07,"expiration_unix":null,"allowed_slippage_points":20,"magic_number":260719,)"
                  R"("comment":"x")")});
    // The expiry is signed and goes out as given, so -1 is kept. The stop of 1.09 also stays above
    // the price of 1.085 although the order becomes a buy, which shows that neither writing nor
    // reading weighs the prices against each other.
    pending.expiration_unix = -1;
    pending.order_type = OrderType::BuyLimit;
    pending.comment.reset();
    cases.push_back({"place pending order with expiry", pending,
        command("PLACE_PENDING_ORDER",
            CTX
                + R"(,"symbol":"EURUSD","order_type":"BUY_LIMIT","volume":0.5,"price":1.085,"stop_loss":1.09,)"
                  R"("take_profit":1.07,"expiration_unix":-1,"allowed_slippage_points":20,"magic_number":260719,)"
                  R"("comment":null)")});
    // The ticket is 2^64 - 1, the largest unsigned 64-bit value. It fits neither a signed integer
    // nor a double exactly, so the case fails if a ticket passes through either on its way out or
    // back.
    cases.push_back({"modify position", ModifyPositionCommand {context(), 18446744073709551615u, "EURUSD", 1.08, std::nullopt},
        command("MODIFY_POSITION",
            CTX + R"(,"position_ticket":18446744073709551615,"symbol":"EURUSD","stop_loss":1.08,"take_profit":null)")});
    // A slippage of 0 is a set value and must be written as 0; null is kept for an unset one.
    cases.push_back({"close position", PositionCommand {context(), 42, "EURUSD", 0},
        command("CLOSE_POSITION", CTX + R"(,"position_ticket":42,"symbol":"EURUSD","allowed_slippage_points":0)")});
    cases.push_back({"partial close", PartialCloseCommand {context(), 42, "EURUSD", 250.0, std::nullopt},
        command("PARTIAL_CLOSE",
            CTX + R"(,"position_ticket":42,"symbol":"EURUSD","volume":250.0,"allowed_slippage_points":null)")});
    cases.push_back({"cancel pending order", CancelPendingOrderCommand {context(), 7, "EURUSD"},
        command("CANCEL_PENDING_ORDER", CTX + R"(,"order_ticket":7,"symbol":"EURUSD")")});
    cases.push_back({"break-even", BreakEvenCommand {context(), 42, "EURUSD", -15},
        command("MOVE_STOP_TO_BREAK_EVEN", CTX + R"(,"position_ticket":42,"symbol":"EURUSD","offset_points":-15)")});
    // Unset filters are written as null, just like other unset optionals, so the member list has
    // the same shape with and without filters.
    cases.push_back({"close all without filters", CloseAllCommand {context(), std::nullopt, std::nullopt, std::nullopt},
        command("CLOSE_ALL", CTX + R"(,"symbol":null,"magic_number":null,"allowed_slippage_points":null)")});
    // 4294967295 is 2^32 - 1, the top of the slippage range. The readers refuse the next integer
    // up.
    cases.push_back({"close all with filters", CloseAllCommand {context(), "GBPUSD", 260719, 4294967295u},
        command("CLOSE_ALL", CTX + R"(,"symbol":"GBPUSD","magic_number":260719,"allowed_slippage_points":4294967295)")});

    // Value forms.
    auto c = minimal_open();
    // The quote, the backslash, the tab and the 0x01 byte have to come out escaped, while the
    // slash, 0x7F and the two UTF-8 bytes of é pass through unchanged.
    c.symbol = "EUR\"USD/\\\t\x01\x7F\xC3\xA9";
    c.issued_at = at("2026-03-01T08:15:30Z");
    // A fraction is written with three, six or nine digits, whichever is the shortest that holds
    // it, so .5 becomes .500. The whole second in issued_at gets no fraction.
    c.expires_at = at("2026-03-01T08:15:30.5Z");
    cases.push_back({"escapes and whole seconds", c,
        command("OPEN_POSITION",
            R"("command_id":")" + C + R"(","signal_id":")" + S + R"(","account_id":")" + A + R"(","terminal_id":")" + T
                + R"(","symbol":"EUR\"USD/\\\t\u0001)" "\x7F\xC3\xA9" R"(","side":"BUY","volume":1.0,"stop_loss":null,)"
                  R"("take_profit":null,"allowed_slippage_points":null,"magic_number":260719,"comment":null,)"
                  R"("issued_at":"2026-03-01T08:15:30Z","expires_at":"2026-03-01T08:15:30.500Z")")});
    c = minimal_open();
    c.side = Side::Sell;
    c.issued_at = at("2026-03-01T08:15:30.000123Z");
    // 123 nanoseconds need nine digits, where the 123 microseconds above need six. This expiry
    // also lies before issued_at, and the command is still written and read, so the order of the
    // two times is not checked here.
    c.expires_at = at("2026-03-01T08:15:30.000000123Z");
    // Small enough to be written with an exponent, unlike the fixture's 0.01, so the reader has to
    // take both spellings for a volume.
    c.volume = 1e-7;
    cases.push_back({"micro and nano seconds", c,
        command("OPEN_POSITION",
            R"("command_id":")" + C + R"(","signal_id":")" + S + R"(","account_id":")" + A + R"(","terminal_id":")" + T
                + R"(","symbol":"XAUUSD","side":"SELL","volume":1e-7,"stop_loss":null,"take_profit":null,)"
                  R"("allowed_slippage_points":null,"magic_number":260719,"comment":null,)"
                  R"("issued_at":"2026-03-01T08:15:30.000123Z","expires_at":"2026-03-01T08:15:30.000000123Z")")});
    return cases;
}

// Takes each case through writing, reading, sorting and reading again. Comparing both texts and
// records catches a field that is dropped in both directions, which a plain round trip would miss.
TEST(Golden, TradeCommandsAreWrittenExactlyAndReadBack)
{
    for (const auto& c : command_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.action.to_json(), c.text);
        ASSERT_OK_AND_ASSIGN(auto back, TradeAction::from_json(c.text));
        EXPECT_EQ(back, c.action);
        // The connector's sorted form reads back to the same command, and sorting it again changes nothing.
        ASSERT_OK_AND_ASSIGN(auto parsed, json::parse(c.text));
        // The sort moves payload members such as account_id ahead of command_id, so the read that
        // follows works only if members are found by name and not by place.
        std::string sorted = json::to_sorted_string(parsed);
        ASSERT_OK_AND_ASSIGN(auto from_sorted, TradeAction::from_json(sorted));
        EXPECT_EQ(from_sorted, c.action);
        // The bare dereference relies on the same text having been read successfully just above.
        EXPECT_EQ(json::to_sorted_string(*json::parse(sorted)), sorted);
    }
}

// JSON has no spelling for NaN. The test looks for the member in the text and does not read it
// back, because NaN is not equal to itself and a comparison of records could not succeed.
TEST(Golden, NonFiniteVolumeIsWrittenAsNull)
{
    auto c = minimal_open();
    c.volume = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(TradeAction(c).to_json().find(R"("volume":null,)"), std::string::npos);
}

// Sorting applies at both levels, the outer object and the payload. Numbers keep their kind
// through parse and rewrite, so 2360.0 does not shrink to 2360. "side" precedes "signal_id"
// because d sorts before g.
TEST(Golden, ConnectorReceivesOpenPositionMembersSorted)
{
    auto parsed = json::parse(TradeAction(open_position()).to_json());
    std::string sorted = json::to_sorted_string(*parsed);
    EXPECT_EQ(sorted,
        R"({"action":"OPEN_POSITION","payload":{"account_id":")" + A
            + R"(","allowed_slippage_points":20,"command_id":")" + C
            + R"(","comment":"local Telegram signal","expires_at":"2026-03-01T08:16:00Z",)"
              R"("issued_at":"2026-03-01T08:15:30.250Z","magic_number":260719,"side":"BUY","signal_id":")"
            + S + R"(","stop_loss":2340.5,"symbol":"XAUUSD","take_profit":2360.0,"terminal_id":")" + T
            + R"(","volume":0.01}})");
}

TEST(Golden, KindNamesAndContexts)
{
    // Only the context is given and the other fields keep their defaults, since the checks look no
    // further than the kind, the context and the start of the text. PositionCommand is the one
    // that stands for CLOSE_POSITION.
    const std::pair<TradeAction, std::string_view> kinds[] = {
        {open_position(), "OPEN_POSITION"},
        {PlacePendingOrderCommand {context()}, "PLACE_PENDING_ORDER"},
        {ModifyPositionCommand {context()}, "MODIFY_POSITION"},
        {PositionCommand {context()}, "CLOSE_POSITION"},
        {PartialCloseCommand {context()}, "PARTIAL_CLOSE"},
        {CancelPendingOrderCommand {context()}, "CANCEL_PENDING_ORDER"},
        {BreakEvenCommand {context()}, "MOVE_STOP_TO_BREAK_EVEN"},
        {CloseAllCommand {context()}, "CLOSE_ALL"},
    };
    for (const auto& [action, name] : kinds) {
        EXPECT_EQ(action.kind_name(), name);
        EXPECT_EQ(action.context(), context()) << name;
        // Parsing the name has to undo kind_name(), so a new kind needs an entry in both
        // directions.
        EXPECT_EQ(parse_trade_action_kind(name), action.kind());
        // The action member always equals the kind name.
        EXPECT_TRUE(action.to_json().starts_with(R"({"action":")" + std::string(name) + R"(","payload":{)"));
    }
}

TEST(Golden, ManagementIntentsAreWrittenExactlyAndReadBack)
{
    // The outer braces build the intent from one of its alternatives. The stop of 1950.0 checks
    // that a whole price keeps its decimal point, and the full and default portions carry no value
    // member.
    const std::pair<ManageIntent, std::string> cases[] = {
        {{ManageIntent::Close {ClosePortion::full()}}, R"({"kind":"CLOSE","portion":{"portion":"FULL"}})"},
        {{ManageIntent::Close {ClosePortion::fraction(0.5)}},
            R"({"kind":"CLOSE","portion":{"portion":"FRACTION","value":0.5}})"},
        {{ManageIntent::Close {ClosePortion::default_share()}}, R"({"kind":"CLOSE","portion":{"portion":"DEFAULT"}})"},
        {{ManageIntent::BreakEven {0}}, R"({"kind":"BREAK_EVEN","offset_points":0})"},
        {{ManageIntent::BreakEven {-5}}, R"({"kind":"BREAK_EVEN","offset_points":-5})"},
        {{ManageIntent::SetStop {1.085}}, R"({"kind":"SET_STOP","price":1.085})"},
        {{ManageIntent::SetStop {1950.0}}, R"({"kind":"SET_STOP","price":1950.0})"},
        {{ManageIntent::SetTarget {2, 1.092}}, R"({"kind":"SET_TARGET","index":2,"price":1.092})"},
        {{ManageIntent::CancelPending {}}, R"({"kind":"CANCEL_PENDING"})"},
        {{ManageIntent::CloseAll {}}, R"({"kind":"CLOSE_ALL"})"},
    };
    // Each intent and its text are also gathered here, so that the list functions can be checked
    // against the same texts joined by hand.
    ManageIntentList all;
    std::string all_text = "[";
    for (const auto& [intent, text] : cases) {
        std::string out;
        intent.serialize(out);
        EXPECT_EQ(out, text);
        ASSERT_OK_AND_ASSIGN(auto back, ManageIntent::deserialize(text));
        EXPECT_EQ(back, intent) << text;
        all.push_back(intent);
        // The text starts as "[" with size 1, so the first intent gets no comma and each later one
        // does.
        all_text += (all_text.size() > 1 ? "," : "") + text;
    }
    all_text += "]";
    EXPECT_EQ(write_manage_intents(all), all_text);
    ASSERT_OK_AND_ASSIGN(auto list, read_manage_intents(all_text));
    EXPECT_EQ(list, all);

    ManageIntentList two {{ManageIntent::Close {ClosePortion::fraction(0.5)}}, {ManageIntent::BreakEven {0}}};
    EXPECT_EQ(write_manage_intents(two),
        R"([{"kind":"CLOSE","portion":{"portion":"FRACTION","value":0.5}},{"kind":"BREAK_EVEN","offset_points":0}])");
    // An empty list is written as a pair of brackets, not as null or empty text.
    EXPECT_EQ(write_manage_intents({}), "[]");
    // Whitespace inside and around the brackets, including a final newline, has to be skipped.
    ASSERT_OK_AND_ASSIGN(auto empty, read_manage_intents(" [ ] \n"));
    EXPECT_TRUE(empty.empty());
}

TEST(Golden, EnvelopeIsWrittenExactlyAndReadBack)
{
    // The version is left at its default, and the expected text shows that this default is 2.
    ProtocolEnvelope envelope;
    envelope.message_id = id("a1b2c3d4-0000-4000-8000-00000000000f");
    envelope.sent_at = at("2026-03-01T08:15:30.250Z");
    // The payload is a free JSON value: its members are written in the order given here, and the
    // null member is kept.
    envelope.payload = json::Value(json::Object {{"type", "HELLO"}, {"resume_after", nullptr}});
    const std::string text = R"({"protocol_version":2,"message_id":"a1b2c3d4-0000-4000-8000-00000000000f",)"
                             R"("sent_at":"2026-03-01T08:15:30.250Z","payload":{"type":"HELLO","resume_after":null}})";
    EXPECT_EQ(envelope.to_json(), text);
    ASSERT_OK_AND_ASSIGN(auto back, parse_envelope(text));
    EXPECT_EQ(back.protocol_version, 2);
    EXPECT_EQ(back.message_id, envelope.message_id);
    EXPECT_EQ(back.sent_at, envelope.sent_at);
    EXPECT_EQ(back.payload, envelope.payload);
}

}
}
