// What the readers accept beyond the written forms, and the error text of every refusal.

#include "fixtures.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manage_intent.hpp"
#include "protocol/reading.hpp"
#include "support/json.hpp"
#include "support/test_support.hpp"

namespace tessarine::protocol {
namespace {

using namespace testing;
namespace json = support::json;

// Holds the required fields of an OPEN_POSITION payload without the four optional ones. The case
// for a missing magic_number cuts this text at that member and adds the two times again, so
// magic_number must stay ahead of them.
const std::string OPEN_FIELDS = R"("command_id":")" + C + R"(","signal_id":")" + S + R"(","account_id":")" + A
    + R"(","terminal_id":")" + T + R"(","symbol":"XAUUSD","side":"BUY","volume":0.01,"magic_number":260719,)"
    + R"("issued_at":"2026-03-01T08:15:30.250Z","expires_at":"2026-03-01T08:16:00Z")";
// The array is left open on purpose. Closing it at once gives 13 elements, one short because
// expires_at is absent; appending two gives 15, one too many. The two faults have different texts:
// too few names the struct, too many names the sequence.
const std::string OPEN_ARRAY_13 = R"([")" + C + R"(",")" + S + R"(",")" + A + R"(",")" + T
    + R"(","XAUUSD","BUY",0.01,null,null,null,260719,null,"2026-03-01T08:15:30.250Z")";

// The payload goes in unchecked, so a case can repeat a member, leave one out or give it the wrong
// type.
std::string cmd(std::string_view action, std::string_view payload)
{
    return R"({"action":")" + std::string(action) + R"(","payload":{)" + std::string(payload) + "}}";
}

// Reads a command from text already parsed, as the cloud link hands it over (no position).
std::expected<TradeAction, ProtocolError> read_command(std::string_view text)
{
    // Inputs must be valid JSON, because the value is dereferenced even after the expectation
    // fails. Faults of syntax are therefore tested through the readers that take text.
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return TradeAction::deserialize(*value);
}

// Runs one table through three readers. The error texts are compared in full, so rewording a
// message, or changing which of two faults is found first, shows up here.
TEST(Reading, EveryRefusalHasItsText)
{
    // Picks the function a case is sent to. Commands are read both from a parsed value and from
    // text, intents and envelopes from text alone.
    enum class Reader { Command, Intents, Envelope };
    // A case may break more than one rule, and its text then records which fault wins. When
    // several members are missing, the first in field order is named: {"kind":"SET_TARGET"} lacks
    // both index and price and reports index.
    struct Case {
        Reader reader;
        std::string input;
        // The wording separates a wrong kind from a value out of range. For an unsigned ticket,
        // 5.0 is an "invalid type" because it was written as a double, while -1 is an "invalid
        // value" because it is an integer that does not fit.
        std::string error; // without the position
    };
    // The order matters beyond the message, since an array form may give the action as an index
    // into this list, counted from zero: 3 is CLOSE_POSITION, 7 is CLOSE_ALL and 8 is refused.
    // Reordering the kinds would change what such input means.
    const std::string kinds = "one of `OPEN_POSITION`, `PLACE_PENDING_ORDER`, `MODIFY_POSITION`, `CLOSE_POSITION`, "
                              "`PARTIAL_CLOSE`, `CANCEL_PENDING_ORDER`, `MOVE_STOP_TO_BREAK_EVEN`, `CLOSE_ALL`";
    // Intent kinds are accepted by name only, so both {"kind":1} and [[0]] are refused. The
    // portion inside a CLOSE differs and does take an index.
    const std::string intent_kinds = "one of `CLOSE`, `BREAK_EVEN`, `SET_STOP`, `SET_TARGET`, `CANCEL_PENDING`, `CLOSE_ALL`";
    // Adds only the braces, leaving each case free to drop, repeat or reorder the members.
    auto envelope = [](std::string_view members) { return "{" + std::string(members) + "}"; };
    // This fragment and the two after it hold one valid member each, without commas, so that the
    // fault in an envelope case is the one written out in its row.
    const std::string ENV_ID = R"("message_id":"a1b2c3d4-0000-4000-8000-00000000000f")";
    const std::string ENV_AT = R"("sent_at":"2026-03-01T08:15:30Z")";
    const std::string ENV_PAYLOAD = R"("payload":{"type":"HEARTBEAT"})";
    // OPEN_POSITION rows can be as short as {"volume":true}, because a bad value is reported while
    // members are being read, before missing ones are looked for. Range rows sit one step past the
    // limit: 4294967296 for u32, 2147483648 for i32, 9223372036854775808 for i64 and 256 for u8.
    // The commands with a context behave differently from OPEN_POSITION: a fault in their own
    // fields hides a bad command_id, as the rows with "bad" show.
    const Case cases[] = {
        // The command's tag.
        {Reader::Command, cmd("close_all", CTX), "unknown variant `close_all`, expected " + kinds},
        {Reader::Command, R"({"action":"CLOSE_ALL","action":"CLOSE_ALL","payload":{)" + CTX + "}}", "duplicate field `action`"},
        {Reader::Command, R"({"action":"CLOSE_ALL","payload":{)" + CTX + R"(},"payload":{}})", "duplicate field `payload`"},
        {Reader::Command, R"({"payload":{)" + CTX + "}}", "missing field `action`"},
        {Reader::Command, R"({"action":"CLOSE_ALL","note":1})", "missing field `payload`"},
        {Reader::Command, R"({"action":{},"payload":{}})", "invalid value: map, expected map with a single key"},
        {Reader::Command, R"({"action":{"CLOSE_ALL":null,"CLOSE":null},"payload":{}})", "invalid value: map, expected map with a single key"},
        {Reader::Command, R"({"action":{"CLOSE_ALL":1},"payload":{}})", "invalid type: integer `1`, expected unit"},
        {Reader::Command, R"({"action":5,"payload":{}})", "invalid type: integer `5`, expected string or map"},
        {Reader::Command, R"({"action":null,"payload":{}})", "invalid type: null, expected string or map"},
        {Reader::Command, R"("CLOSE_ALL")", "invalid type: string \"CLOSE_ALL\", expected adjacently tagged enum TradeAction"},
        {Reader::Command, "[]", "invalid length 0, expected adjacently tagged enum TradeAction"},
        {Reader::Command, R"(["CLOSE_ALL"])", "invalid length 1, expected adjacently tagged enum TradeAction"},
        {Reader::Command, "[8,{}]", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {Reader::Command, "[-1,{}]", "invalid type: integer `-1`, expected variant identifier"},
        {Reader::Command, "[1.0,{}]", "invalid type: floating point `1.0`, expected variant identifier"},
        {Reader::Command, R"(["NOPE",{}])", "unknown variant `NOPE`, expected " + kinds},
        {Reader::Command, R"(["CLOSE_ALL",{)" + CTX + "},1]", "invalid length 3, expected 2 elements in sequence"},
        // Payload fields.
        {Reader::Command, cmd("CLOSE_ALL", CTX + R"(,"allowed_slippage_points":null,"allowed_slippage_points":5)"),
            "duplicate field `allowed_slippage_points`"},
        {Reader::Command, cmd("CLOSE_POSITION", CTX + R"(,"position_ticket":5.0,"symbol":"X")"),
            "invalid type: floating point `5.0`, expected u64"},
        {Reader::Command, cmd("CLOSE_POSITION", CTX + R"(,"position_ticket":-1,"symbol":"X")"),
            "invalid value: integer `-1`, expected u64"},
        {Reader::Command, cmd("CLOSE_POSITION", CTX + R"(,"position_ticket":"5","symbol":"X")"),
            "invalid type: string \"5\", expected u64"},
        {Reader::Command, cmd("PARTIAL_CLOSE", CTX + R"(,"position_ticket":5,"symbol":"X","volume":"1")"),
            "invalid type: string \"1\", expected f64"},
        {Reader::Command, cmd("CLOSE_POSITION", CTX + R"(,"position_ticket":5,"symbol":"X","allowed_slippage_points":4294967296)"),
            "invalid value: integer `4294967296`, expected u32"},
        {Reader::Command, cmd("MOVE_STOP_TO_BREAK_EVEN", CTX + R"(,"position_ticket":5,"symbol":"X","offset_points":2147483648)"),
            "invalid value: integer `2147483648`, expected i32"},
        {Reader::Command, cmd("MOVE_STOP_TO_BREAK_EVEN", CTX + R"(,"position_ticket":5,"symbol":"X","offset_points":-2147483649)"),
            "invalid value: integer `-2147483649`, expected i32"},
        {Reader::Command, cmd("PLACE_PENDING_ORDER", CTX + R"(,"symbol":"X","order_type":"BUY_STOP","volume":1,"price":1,"magic_number":1,"expiration_unix":9223372036854775808)"),
            "invalid value: integer `9223372036854775808`, expected i64"},
        {Reader::Command, cmd("PLACE_PENDING_ORDER", CTX + R"(,"symbol":"X","order_type":"MARKET","volume":1,"price":1,"magic_number":1)"),
            "unknown variant `MARKET`, expected one of `BUY_LIMIT`, `SELL_LIMIT`, `BUY_STOP`, `SELL_STOP`"},
        {Reader::Command, cmd("OPEN_POSITION", R"("side":"buy")"), "unknown variant `buy`, expected `BUY` or `SELL`"},
        {Reader::Command, cmd("OPEN_POSITION", R"("side":{"SELL":1})"), "invalid type: integer `1`, expected unit"},
        {Reader::Command, cmd("OPEN_POSITION", R"("side":{"SELL":[]})"), "invalid type: sequence, expected unit"},
        {Reader::Command, cmd("OPEN_POSITION", R"("side":{})"), "invalid value: map, expected map with a single key"},
        {Reader::Command, cmd("OPEN_POSITION", R"("side":0)"), "invalid type: integer `0`, expected string or map"},
        {Reader::Command, cmd("OPEN_POSITION", R"("volume":true)"), "invalid type: boolean `true`, expected f64"},
        {Reader::Command, cmd("OPEN_POSITION", R"("symbol":["X"])"), "invalid type: sequence, expected a string"},
        {Reader::Command, cmd("OPEN_POSITION", R"("comment":{})"), "invalid type: map, expected a string"},
        {Reader::Command, cmd("OPEN_POSITION", R"("command_id":5)"), "invalid type: integer `5`, expected a formatted UUID string"},
        {Reader::Command, cmd("OPEN_POSITION", R"("account_id":"12345678")"),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
        {Reader::Command, cmd("OPEN_POSITION", R"("account_id":"1111111g-1111-4111-8111-111111111111")"),
            "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 8"},
        {Reader::Command, cmd("OPEN_POSITION", R"("account_id":"11111111-1111-4111-8111")"),
            "UUID parsing failed: invalid group count: expected 5, found 4"},
        {Reader::Command, cmd("OPEN_POSITION", R"("account_id":"11111111-111-41111-8111-111111111111")"),
            "UUID parsing failed: invalid group length in group 1: expected 4, found 3"},
        {Reader::Command, cmd("OPEN_POSITION", R"("issued_at":"2026-01-05")"), "input is not enough for unique date and time"},
        {Reader::Command, cmd("OPEN_POSITION", R"("issued_at":"2026-01-05T10:00:00")"), "premature end of input"},
        {Reader::Command, cmd("OPEN_POSITION", R"("issued_at":"2026-01-05T10:00Z")"), "input contains invalid characters"},
        {Reader::Command, cmd("OPEN_POSITION", R"("issued_at":"2026-01-05T10:00:00+24:00")"), "input is out of range"},
        {Reader::Command, cmd("OPEN_POSITION", R"("issued_at":"2026-13-05T10:00:00Z")"), "input is out of range"},
        {Reader::Command, cmd("OPEN_POSITION", R"("issued_at":"2026-02-29T10:00:00Z")"), "no possible date and time matching input"},
        {Reader::Command, cmd("OPEN_POSITION", R"("issued_at":"2026-01-05T10:00:00Z x")"), "trailing input"},
        {Reader::Command, cmd("OPEN_POSITION", R"("issued_at":5)"),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {Reader::Command, cmd("OPEN_POSITION", R"("command_id":")" + C + R"(","command_id":")" + C + "\""), "duplicate field `command_id`"},
        {Reader::Command, cmd("OPEN_POSITION", R"("command_id":")" + C + "\""), "missing field `signal_id`"},
        {Reader::Command, cmd("OPEN_POSITION", OPEN_FIELDS.substr(0, OPEN_FIELDS.find(R"(,"magic_number")")) + R"(,"issued_at":"2026-03-01T08:15:30Z","expires_at":"2026-03-01T08:16:00Z")"),
            "missing field `magic_number`"},
        {Reader::Command, R"({"action":"OPEN_POSITION","payload":"x"})", "invalid type: string \"x\", expected struct OpenPositionCommand"},
        {Reader::Command, R"({"action":"OPEN_POSITION","payload":)" + OPEN_ARRAY_13 + "]}",
            "invalid length 13, expected struct OpenPositionCommand with 14 elements"},
        {Reader::Command, R"({"action":"OPEN_POSITION","payload":)" + OPEN_ARRAY_13 + R"(,"2026-03-01T08:16:00Z",1]})",
            "invalid length 15, expected 14 elements in sequence"},
        {Reader::Command, R"({"action":"OPEN_POSITION","payload":[]})", "invalid length 0, expected struct OpenPositionCommand with 14 elements"},
        {Reader::Command, R"({"action":"OPEN_POSITION","payload":[5]})", "invalid type: integer `5`, expected a formatted UUID string"},
        {Reader::Command, R"({"action":"CLOSE_POSITION","payload":[]})", "invalid type: sequence, expected struct PositionCommand"},
        {Reader::Command, R"({"action":"CLOSE_ALL","payload":null})", "invalid type: null, expected struct CloseAllCommand"},
        {Reader::Command, R"({"action":"PLACE_PENDING_ORDER","payload":5})", "invalid type: integer `5`, expected struct PlacePendingOrderCommand"},
        {Reader::Command, R"({"action":"MODIFY_POSITION","payload":true})", "invalid type: boolean `true`, expected struct ModifyPositionCommand"},
        {Reader::Command, R"({"action":"PARTIAL_CLOSE","payload":1.5})", "invalid type: floating point `1.5`, expected struct PartialCloseCommand"},
        {Reader::Command, R"({"action":"CANCEL_PENDING_ORDER","payload":"x"})", "invalid type: string \"x\", expected struct CancelPendingOrderCommand"},
        {Reader::Command, R"({"action":"MOVE_STOP_TO_BREAK_EVEN","payload":[]})", "invalid type: sequence, expected struct BreakEvenCommand"},
        {Reader::Command, cmd("CLOSE_POSITION", CTX + R"(,"position_ticket":1,"Symbol":"X")"), "missing field `symbol`"},
        // Own fields are judged before the context, whatever the member order.
        {Reader::Command, cmd("CLOSE_POSITION", R"("command_id":"bad","position_ticket":1,"symbol":5)"),
            "invalid type: integer `5`, expected a string"},
        {Reader::Command, cmd("CLOSE_POSITION", R"("command_id":"bad","symbol":"X")"), "missing field `position_ticket`"},
        {Reader::Command, cmd("CLOSE_POSITION", R"("command_id":"bad","position_ticket":1,"symbol":"X")"),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
        {Reader::Command, cmd("CLOSE_ALL", CTX.substr(0, CTX.find(R"(,"expires_at")"))), "missing field `expires_at`"},
        {Reader::Command, cmd("CLOSE_ALL", R"("terminal_id":")" + T + "\""), "missing field `command_id`"},
        {Reader::Command, cmd("CLOSE_ALL", CTX + R"(,"command_id":")" + C + "\""), "duplicate field `command_id`"},
        {Reader::Command, cmd("CLOSE_ALL", CTX + R"(,"symbol":5)"), "invalid type: integer `5`, expected a string"},
        {Reader::Command, cmd("CLOSE_ALL", CTX + R"(,"magic_number":-5)"), "invalid value: integer `-5`, expected u64"},
        // Management intents (a list as stored in manage_json).
        {Reader::Intents, R"([["CANCEL_PENDING",1]])", "invalid length 1, expected 0 elements in sequence"},
        {Reader::Intents, R"([["CLOSE_ALL",1,2]])", "invalid length 2, expected 0 elements in sequence"},
        {Reader::Intents, R"([["SET_TARGET",2]])", "invalid length 1, expected struct variant ManageIntent::SetTarget with 2 elements"},
        {Reader::Intents, R"([["SET_TARGET",2,1.0,3]])", "invalid length 3, expected 2 elements in sequence"},
        {Reader::Intents, R"([["SET_STOP",1.0,2]])", "invalid length 2, expected 1 element in sequence"},
        {Reader::Intents, R"([["SET_STOP"]])", "invalid length 0, expected struct variant ManageIntent::SetStop with 1 element"},
        {Reader::Intents, R"([["CLOSE"]])", "invalid length 0, expected struct variant ManageIntent::Close with 1 element"},
        {Reader::Intents, R"([["BREAK_EVEN"]])", "invalid length 0, expected struct variant ManageIntent::BreakEven with 1 element"},
        {Reader::Intents, R"([["CLOSE",["FRACTION"]]])", "invalid length 0, expected struct variant ClosePortion::Fraction with 1 element"},
        {Reader::Intents, R"([["CLOSE",["FULL",1]]])", "invalid length 1, expected 0 elements in sequence"},
        {Reader::Intents, R"([{"kind":"close_all"}])", "unknown variant `close_all`, expected " + intent_kinds},
        {Reader::Intents, R"([{"kind":1}])", "invalid type: integer `1`, expected variant identifier"},
        {Reader::Intents, R"([[0]])", "invalid type: integer `0`, expected variant identifier"},
        {Reader::Intents, R"([{"kind":"CLOSE","portion":"FULL"}])", "invalid type: string \"FULL\", expected internally tagged enum ClosePortion"},
        {Reader::Intents, R"([{"kind":"CLOSE"}])", "missing field `portion`"},
        {Reader::Intents, R"([{"kind":"CLOSE","portion":{}}])", "missing field `portion`"},
        {Reader::Intents, R"([{"kind":"CLOSE","portion":[]}])", "missing field `portion`"},
        {Reader::Intents, R"([{"kind":"CLOSE","portion":{"portion":"HALF"}}])", "unknown variant `HALF`, expected one of `FULL`, `FRACTION`, `DEFAULT`"},
        {Reader::Intents, R"([{"kind":"CLOSE","portion":{"portion":3}}])", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {Reader::Intents, R"([{"kind":"CLOSE","portion":{"portion":-1}}])", "invalid type: integer `-1`, expected variant identifier"},
        {Reader::Intents, R"([{"kind":"CLOSE","portion":{"portion":"FULL","portion":"FULL"}}])", "duplicate field `portion`"},
        {Reader::Intents, R"([{"kind":"CLOSE","portion":{"portion":"FRACTION","value":"x"}}])", "invalid type: string \"x\", expected f64"},
        {Reader::Intents, R"([{"kind":"SET_TARGET","index":256,"price":1.2}])", "invalid value: integer `256`, expected u8"},
        {Reader::Intents, R"([{"kind":"SET_TARGET","index":-1,"price":1.2}])", "invalid value: integer `-1`, expected u8"},
        {Reader::Intents, R"([{"kind":"SET_TARGET","index":1.0,"price":1.2}])", "invalid type: floating point `1.0`, expected u8"},
        {Reader::Intents, R"([{"kind":"SET_TARGET","price":1.2}])", "missing field `index`"},
        {Reader::Intents, R"([{"kind":"SET_TARGET"}])", "missing field `index`"},
        {Reader::Intents, R"([{"kind":"BREAK_EVEN","offset_points":2.5}])", "invalid type: floating point `2.5`, expected i32"},
        {Reader::Intents, R"([{"kind":"BREAK_EVEN","offset_points":2147483648}])", "invalid value: integer `2147483648`, expected i32"},
        {Reader::Intents, R"([{"kind":"BREAK_EVEN","offset_points":"0"}])", "invalid type: string \"0\", expected i32"},
        {Reader::Intents, R"([{"kind":"SET_STOP","price":null}])", "invalid type: null, expected f64"},
        {Reader::Intents, R"([{"kind":"SET_STOP","kind":"SET_STOP","price":1}])", "duplicate field `kind`"},
        {Reader::Intents, R"([{"kind":"SET_STOP","price":1,"price":2}])", "duplicate field `price`"},
        {Reader::Intents, R"({"kind":"CLOSE_ALL"})", "invalid type: map, expected a sequence"},
        {Reader::Intents, R"("x")", "invalid type: string \"x\", expected a sequence"},
        {Reader::Intents, R"([{"kind":"CLOSE_ALL"}] x)", "trailing characters"},
        {Reader::Intents, R"([{"kind":"CLOSE_ALL"}][])", "trailing characters"},
        {Reader::Intents, "[5]", "invalid type: integer `5`, expected internally tagged enum ManageIntent"},
        {Reader::Intents, "[null]", "invalid type: null, expected internally tagged enum ManageIntent"},
        {Reader::Intents, "[[]]", "missing field `kind`"},
        {Reader::Intents, "[{}]", "missing field `kind`"},
        {Reader::Intents, R"([{"kind":"CLOSE_ALL"},{"kind":"NOPE"}])", "unknown variant `NOPE`, expected " + intent_kinds},
        {Reader::Intents, R"([{"kind":"CLOSE_ALL"})", "EOF while parsing a list"},
        // The envelope.
        {Reader::Envelope, envelope(R"("protocol_version":70000,)" + ENV_ID + "," + ENV_AT + "," + ENV_PAYLOAD),
            "invalid cloud message: invalid value: integer `70000`, expected u16"},
        {Reader::Envelope, envelope(R"("protocol_version":"2",)" + ENV_ID + "," + ENV_AT + "," + ENV_PAYLOAD),
            "invalid cloud message: invalid type: string \"2\", expected u16"},
        {Reader::Envelope, envelope(R"("protocol_version":2,)" + ENV_ID + "," + ENV_PAYLOAD), "invalid cloud message: missing field `sent_at`"},
        {Reader::Envelope, envelope(ENV_ID + "," + ENV_AT + "," + ENV_PAYLOAD), "invalid cloud message: missing field `protocol_version`"},
        {Reader::Envelope, envelope(R"("protocol_version":2,)" + ENV_ID + "," + ENV_AT + "," + ENV_PAYLOAD + "," + ENV_PAYLOAD),
            "invalid cloud message: duplicate field `payload`"},
        {Reader::Envelope, envelope(R"("protocol_version":2,"message_id":"x",)" + ENV_AT + "," + ENV_PAYLOAD),
            "invalid cloud message: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
            "followed by [0-9a-fA-F-], found `x` at 1"},
        {Reader::Envelope, envelope(R"("protocol_version":2,)" + ENV_ID + R"(,"sent_at":"yesterday",)" + ENV_PAYLOAD),
            "invalid cloud message: input contains invalid characters"},
        {Reader::Envelope, R"([2,"a1b2c3d4-0000-4000-8000-00000000000f","2026-03-01T08:15:30Z"])",
            "invalid cloud message: invalid length 3, expected struct ProtocolEnvelope with 4 elements"},
        {Reader::Envelope, R"([2,"a1b2c3d4-0000-4000-8000-00000000000f","2026-03-01T08:15:30Z",{},5])",
            "invalid cloud message: trailing characters"},
        {Reader::Envelope, "5", "invalid cloud message: invalid type: integer `5`, expected struct ProtocolEnvelope"},
        {Reader::Envelope, envelope(R"("protocol_version":3,)" + ENV_ID + "," + ENV_AT + "," + ENV_PAYLOAD),
            "unsupported protocol version 3"},
        {Reader::Envelope, std::string(max_cloud_message_bytes + 1, ' '), "cloud message exceeded size limit"},
        {Reader::Envelope, envelope(R"("protocol_version":2,)" + ENV_ID + "," + ENV_AT + "," + ENV_PAYLOAD) + R"({"a":1})",
            "invalid cloud message: trailing characters"},
    };
    // Hands the payload back unchanged, so a refusal in an envelope case comes from the envelope
    // and not from its contents.
    PayloadReader<json::Value> keep = [](const json::Value& v) -> std::expected<json::Value, ProtocolError> { return v; };
    for (const auto& c : cases) {
        // The trace is cut to 200 characters because one input is a run of spaces longer than the
        // message limit.
        SCOPED_TRACE(c.input.substr(0, 200));
        switch (c.reader) {
        case Reader::Command: {
            // First the route through a parsed value. It has no text to point into, so the error
            // must equal the expected text with no position added.
            auto result = read_command(c.input);
            // The result must be known to be an error before error() is called on it.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text(), c.error);
            // From text the same error carries where reading stopped.
            auto from_text = TradeAction::from_json(c.input);
            ASSERT_FALSE(from_text.has_value());
            // Both routes are held to the same wording; only the position may differ, and it is
            // removed before comparing.
            EXPECT_EQ(without_position(from_text.error().text()), c.error);
            break;
        }
        case Reader::Intents: {
            // The list is given as text, which lets the table include unfinished arrays and
            // trailing characters, faults that a parsed value could not carry.
            auto result = read_manage_intents(c.input);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(without_position(result.error().text()), c.error);
            break;
        }
        case Reader::Envelope: {
            // The length is judged ahead of the content: a message of spaces one byte over the
            // limit is reported as too large, not as JSON that ended early. The version is judged
            // on an otherwise complete envelope, and version 3 is refused with a text of its own.
            auto result = receive_envelope(c.input, keep);
            ASSERT_FALSE(result.has_value());
            const auto& text = result.error().text();
            // The size and version refusals have neither the prefix nor a position, so they are
            // compared as they are. The others are stripped of their position first.
            EXPECT_EQ(text.starts_with("invalid cloud message: ") ? without_position(text) : text, c.error);
            break;
        }
        }
    }
}

TEST(Reading, ErrorsSayWhereReadingStopped)
{
    // A repeated tag is refused at its key; a field error where its intent ends.
    EXPECT_EQ(read_manage_intents(R"([{"kind":"CLOSE_ALL","kind":"Y"}])").error().text(),
        "duplicate field `kind` at line 1 column 27");
    EXPECT_EQ(read_manage_intents("[\n{\"kind\":\"SET_STOP\",\"price\":null}\n]").error().text(),
        "invalid type: null, expected f64 at line 2 column 32");
    // The object is read to its end before its type is refused, so the column is its full length
    // of 20.
    EXPECT_EQ(read_manage_intents(R"({"kind":"CLOSE_ALL"})").error().text(), "invalid type: map, expected a sequence at line 1 column 20");
    // A missing member has no place of its own, so the error points to the closing brace, byte 21.
    EXPECT_EQ(ManageIntent::deserialize(R"({"kind":"BREAK_EVEN"})").error().text(), "missing field `offset_points` at line 1 column 21");
    // The intent also lacks its portion, yet the stray x at column 19 is what gets reported: the
    // text has to be complete and well formed before its fields are judged.
    EXPECT_EQ(ManageIntent::deserialize(R"( {"kind":"CLOSE"} x)").error().text(), "trailing characters at line 1 column 19");
    // The envelope: a bad field at its value, a payload fault where the payload ends.
    std::string text = "{\"protocol_version\":70000}";
    // The number takes up columns 21 to 25. The other members are missing as well, but the bad
    // value is met first. parse_envelope gives the bare error; the "invalid cloud message: "
    // prefix appears in what receive_envelope returns.
    EXPECT_EQ(parse_envelope(text).error().text(), "invalid value: integer `70000`, expected u16 at line 1 column 25");
    // A payload reader may read just a part of the payload, here the nested command. It works on a
    // parsed value and so returns an error without a position, which parse_envelope then supplies.
    PayloadReader<TradeAction> commands = [](const json::Value& v) -> std::expected<TradeAction, ProtocolError> {
        return TradeAction::deserialize(*v.find("command"));
    };
    // The command closes at column 60 and the payload at 61, and the error carries 61 because the
    // position is taken from the payload as a whole. The fault is also reported ahead of the
    // missing message_id and sent_at.
    text = R"({"protocol_version":2,"payload":{"command":{"action":"NOPE"}},"x":1})";
    EXPECT_EQ(parse_envelope<TradeAction>(text, commands).error().text(),
        "unknown variant `NOPE`, expected one of `OPEN_POSITION`, `PLACE_PENDING_ORDER`, `MODIFY_POSITION`, "
        "`CLOSE_POSITION`, `PARTIAL_CLOSE`, `CANCEL_PENDING_ORDER`, `MOVE_STOP_TO_BREAK_EVEN`, `CLOSE_ALL` at line 1 column 61");
}

TEST(Reading, CommandsAcceptTheirLenientForms)
{
    // Only the context is set. The payload text below leaves out the three filters altogether, so
    // the comparison shows that an absent optional member reads the same as an unset one.
    const TradeAction close_all = CloseAllCommand {context()};
    const std::string close_all_payload = "{" + CTX + "}";
    // Members may come in any order, and unknown ones are skipped even when repeated, like "note".
    // Names are matched by case, so "Symbol" is an unknown member and its number does no harm. The
    // action may be a name, an object with one member holding null or {}, or an index in the array
    // form. An integer volume of 1 reads as 1.0, and an empty symbol is accepted, so the reader
    // does not judge whether a symbol makes sense.
    const std::pair<std::string, TradeAction> cases[] = {
        {R"({"payload":)" + close_all_payload + R"(,"action":"CLOSE_ALL"})", close_all},
        {R"({"note":1,"payload":)" + close_all_payload + R"(,"note":[{}],"action":"CLOSE_ALL","more":null})", close_all},
        {R"({"action":{"CLOSE_ALL":null},"payload":)" + close_all_payload + "}", close_all},
        {R"({"action":{"CLOSE_ALL":{}},"payload":)" + close_all_payload + "}", close_all},
        {R"(["CLOSE_ALL",)" + close_all_payload + "]", close_all},
        {"[7," + close_all_payload + "]", close_all},
        {cmd("CLOSE_POSITION", CTX + R"(,"position_ticket":9,"symbol":"X","note":"y","Symbol":1)"),
            PositionCommand {context(), 9, "X", std::nullopt}},
        {"[3,{" + CTX + R"(,"position_ticket":9,"symbol":"X","allowed_slippage_points":null})" + "]",
            PositionCommand {context(), 9, "X", std::nullopt}},
        {cmd("PARTIAL_CLOSE", R"("volume":1,"position_ticket":9,"symbol":"",)" + CTX),
            PartialCloseCommand {context(), 9, "", 1.0, std::nullopt}},
        {cmd("MOVE_STOP_TO_BREAK_EVEN", CTX + R"(,"position_ticket":9,"symbol":"X","offset_points":-15)"),
            BreakEvenCommand {context(), 9, "X", -15}},
    };
    for (const auto& [text, expected] : cases) {
        // Reads from text alone, since the value route takes the same forms once parsed.
        ASSERT_OK_AND_ASSIGN(auto action, TradeAction::from_json(text));
        EXPECT_EQ(action, expected) << text;
    }

    // OPEN_POSITION as an array, with its optional fields given and a side as a one-member object.
    auto open = open_position();
    // The fixture is a BUY, so switching to SELL proves that the side was really taken from the
    // object form.
    open.side = Side::Sell;
    // The 14 elements follow the field order of the command, with no names to guard them, so
    // reordering its fields changes what this form means. The take_profit is written as the
    // integer 2360 and must equal the fixture's 2360.0. Other payloads do not share this form:
    // CLOSE_POSITION, for one, refuses an array.
    std::string array = R"(["OPEN_POSITION",[")" + C + R"(",")" + S + R"(",")" + A + R"(",")" + T
        + R"(","XAUUSD",{"SELL":null},0.01,2340.5,2360,20,260719,"local Telegram signal",)"
          R"("2026-03-01T08:15:30.250Z","2026-03-01T08:16:00Z"]])";
    ASSERT_OK_AND_ASSIGN(auto from_array, TradeAction::from_json(array));
    EXPECT_EQ(from_array, TradeAction(open));
}

TEST(Reading, IdentifiersAndTimesAcceptTheirForms)
{
    // The same digits are given with hyphens, without them, in braces and behind a urn prefix; the
    // last entry uses uppercase hex digits.
    const std::string uuids[] = {
        "11111111-1111-4111-8111-111111111111",
        "11111111111141118111111111111111",
        "{11111111-1111-4111-8111-111111111111}",
        "urn:uuid:11111111-1111-4111-8111-111111111111",
        "AAAAAAAA-1111-4111-8111-111111111111",
    };
    // Checks acceptance only, as the entries do not all stand for the same identifier.
    for (const auto& text : uuids) {
        auto read = reading::read_uuid(json::Value(text));
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        // An empty text from uuid_fault means no fault, and it has to agree with read_uuid about
        // each accepted form. For refused text the fault gives a character's place counted from
        // one, so the g in "1111111g-..." is found at 8.
        EXPECT_EQ(reading::uuid_fault(text), "");
    }
    // Letter case is free for the hex digits but not for the prefix, which must be lowercase.
    EXPECT_FALSE(reading::read_uuid(json::Value("URN:UUID:11111111-1111-4111-8111-111111111111")).has_value());

    // Each text is paired with the same instant in UTC. A positive offset is subtracted and a
    // negative one added: 10:00 at +02:00 is 08:00, and 00:30 at -01:30 is 02:00. The separator
    // may be T, t or a space, the zone may be Z or UTC in either case, and the offset may lack its
    // colon. Digits past the ninth of a fraction do not survive. 29 February is accepted for the
    // leap year 2024, while the table of refusals has it for 2026.
    const std::pair<std::string, std::string> times[] = {
        {"2026-01-05T10:00:00Z", "2026-01-05T10:00:00Z"},
        {"2026-01-05 10:00:00Z", "2026-01-05T10:00:00Z"},
        {"2026-01-05t10:00:00.5+02:00", "2026-01-05T08:00:00.5Z"},
        {"2026-01-05T10:00:00 UTC", "2026-01-05T10:00:00Z"},
        {"2026-01-05T10:00:00utc", "2026-01-05T10:00:00Z"},
        {"2026-01-05T10:00:00z", "2026-01-05T10:00:00Z"},
        {"2026 -01 -05T10 :00 :00 Z ", "2026-01-05T10:00:00Z"},
        {"2026-01-05T00:30:00-01:30", "2026-01-05T02:00:00Z"},
        {"2026-01-05T10:00:00+0100", "2026-01-05T09:00:00Z"},
        {"2024-02-29T23:59:59.1234567891Z", "2024-02-29T23:59:59.123456789Z"},
    };
    for (const auto& [text, utc] : times) {
        auto read = reading::parse_date_time(text);
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        // The expected text goes through at() so that instants are compared, not spellings.
        EXPECT_EQ(*read, at(utc)) << text;
    }
    // The text is well formed and the date exists, but the accepted range of years ends before it.
    EXPECT_EQ(reading::parse_date_time("9999-01-01T00:00:00Z").error(), "input is out of range");
    // Empty text gets the same error as a time that stops before its zone.
    EXPECT_EQ(reading::parse_date_time("").error(), "premature end of input");
    // An X is not among the accepted separators, which makes it an invalid character and not a
    // missing part.
    EXPECT_EQ(reading::parse_date_time("2026-01-05X10:00:00Z").error(), "input contains invalid characters");
}

TEST(Reading, ManagementIntentsAcceptTheirLenientForms)
{
    using MI = ManageIntent;
    // As with commands, order is free and unknown members are skipped. In the array form the kind
    // comes first and the fields follow in order, as in ["SET_TARGET",2,1.092]. A portion also
    // takes an index from FULL, FRACTION, DEFAULT, so 1 is FRACTION and 2 is DEFAULT. A value
    // beside FULL is ignored like an unknown member. An index of 255 is the largest that fits.
    const std::pair<std::string, MI> cases[] = {
        {R"({"price":1.085,"kind":"SET_STOP"})", {MI::SetStop {1.085}}},
        {R"({"kind":"CLOSE_ALL","note":"x"})", {MI::CloseAll {}}},
        {R"({"kind":"SET_STOP","price":1.085,"foo":[1,2]})", {MI::SetStop {1.085}}},
        {R"({"kind":"SET_STOP","price":1950})", {MI::SetStop {1950.0}}},
        {R"(["SET_TARGET",2,1.092])", {MI::SetTarget {2, 1.092}}},
        {R"(["CLOSE",["FRACTION",0.25]])", {MI::Close {ClosePortion::fraction(0.25)}}},
        {R"(["CANCEL_PENDING"])", {MI::CancelPending {}}},
        {R"({"kind":"CLOSE","portion":{"portion":1,"value":0.25}})", {MI::Close {ClosePortion::fraction(0.25)}}},
        {R"({"kind":"CLOSE","portion":{"value":0.25,"portion":"FULL"}})", {MI::Close {ClosePortion::full()}}},
        {R"({"kind":"CLOSE","portion":[2]})", {MI::Close {ClosePortion::default_share()}}},
        {R"({"kind":"BREAK_EVEN","offset_points":-5})", {MI::BreakEven {-5}}},
        {R"({"kind":"SET_TARGET","price":1.2,"index":255})", {MI::SetTarget {255, 1.2}}},
    };
    for (const auto& [text, expected] : cases) {
        ASSERT_OK_AND_ASSIGN(auto intent, MI::deserialize(text));
        EXPECT_EQ(intent, expected) << text;
    }
    // Here the portion is read on its own from a parsed value, with its tag first and its value
    // second.
    ASSERT_OK_AND_ASSIGN(auto portion, ClosePortion::deserialize(*json::parse(R"(["FRACTION",0.5])")));
    EXPECT_EQ(portion, ClosePortion::fraction(0.5));
    // A bare "FULL" is refused although an action may be a bare name, because a portion's tag must
    // sit inside an object or array. No position follows, as there is no text to count in.
    EXPECT_EQ(ClosePortion::deserialize(json::Value("FULL")).error().text(),
        "invalid type: string \"FULL\", expected internally tagged enum ClosePortion");
}

TEST(Reading, EnvelopesAcceptAnyMemberOrder)
{
    // The identifier is in uppercase without hyphens and the time has an offset, 10:15:30 at
    // +02:00 being 08:15:30 UTC, so one set of expectations fits all three messages.
    const std::string in_order = R"({"protocol_version":2,"message_id":"A1B2C3D4000040008000000000000000",)"
                                 R"("sent_at":"2026-03-01T10:15:30+02:00","payload":{"type":"HEARTBEAT"}})";
    // The payload arrives before the version here, so the reader cannot count on knowing the
    // version when it reaches the payload. The member "extra" is skipped.
    const std::string reversed = R"({"payload":{"type":"HEARTBEAT"},"extra":[1],"sent_at":"2026-03-01T08:15:30Z",)"
                                 R"("message_id":"a1b2c3d4-0000-4000-8000-000000000000","protocol_version":2})";
    // Without names the order is fixed: version, identifier, time, payload.
    const std::string array = R"([2,"a1b2c3d4-0000-4000-8000-000000000000","2026-03-01T08:15:30Z",{"type":"HEARTBEAT"}])";
    PayloadReader<json::Value> keep = [](const json::Value& v) -> std::expected<json::Value, ProtocolError> { return v; };
    for (const auto& text : {in_order, reversed, array}) {
        ASSERT_OK_AND_ASSIGN(auto envelope, receive_envelope(text, keep));
        EXPECT_EQ(envelope.protocol_version, 2);
        EXPECT_EQ(envelope.message_id, id("a1b2c3d4-0000-4000-8000-000000000000"));
        EXPECT_EQ(envelope.sent_at, at("2026-03-01T08:15:30Z"));
        // Compared as text, which also shows that the payload passed through the reader unchanged.
        EXPECT_EQ(json::to_string(envelope.payload), R"({"type":"HEARTBEAT"})");
    }
    // A message of exactly the limit is still read.
    std::string padded = in_order + std::string(max_cloud_message_bytes - in_order.size(), ' ');
    // Spaces after the message are allowed, so the padding changes nothing but the length. One
    // space more is refused in the table of refusals, which puts the limit itself on the accepted
    // side.
    EXPECT_TRUE(receive_envelope(padded, keep).has_value());
}

TEST(Reading, NewEnvelopesCarryFreshIdsAndTheCurrentVersion)
{
    auto hello = json::Value(json::Object {{"type", "HELLO"}, {"resume_after", nullptr}});
    auto now = at("2026-03-01T08:15:30.123456Z");
    // The time is passed in and the identifier is made inside create, so the test can fix the one
    // exactly and can only require that the other differs between two calls.
    auto first = ProtocolEnvelope::create(hello, now);
    auto second = ProtocolEnvelope::create(hello, now);
    EXPECT_NE(first.message_id, second.message_id);
    // Reading the written text back shows that a fresh envelope is one the reader accepts, its
    // generated identifier included.
    ASSERT_OK_AND_ASSIGN(auto read, parse_envelope(first.to_json()));
    // Compared with the constant and not a literal, so this check follows a change of version
    // while the exact text in the golden test does not.
    EXPECT_EQ(read.protocol_version, protocol_version);
    EXPECT_EQ(read.message_id, first.message_id);
    EXPECT_EQ(read.sent_at, now);
    // The member must still be there and hold null; losing it would change the message.
    EXPECT_EQ(read.payload.find("resume_after")->is_null(), true);
    // The six digits show that microseconds are kept and not cut to milliseconds.
    EXPECT_NE(first.to_json().find(R"("sent_at":"2026-03-01T08:15:30.123456Z")"), std::string::npos);
    EXPECT_NE(first.to_json().find(first.message_id.to_string()), std::string::npos);
}

// Texts from peers appear quoted in error texts and logs: nothing in them may end the quote or
// the line.
TEST(Reading, QuotedTextsCannotBreakTheLine)
{
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"EURUSD", R"("EURUSD")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    // The quoted form is printed on failure because the raw text could itself break the line of
    // the report.
    for (const auto& c : cases)
        EXPECT_EQ(reading::quoted(c.text), c.quoted) << c.quoted;
}

}
}
