/*
 * Checks the JSON text exchanged with the cloud in both directions. Client payloads are built in
 * C++ and compared with the exact text written, while server payloads, envelopes and token answers
 * start as text and are compared as read values or error texts. Payload cases go through a parsed
 * JSON value, so their errors carry no position; envelope and token cases go straight from text,
 * and their errors end in a line and column. Most tests are tables, where a row is one input with
 * its expected outcome.
 */
#include "cloud/messages.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tessarine {
namespace {

using cloud::ServerPayload;

// Spliced unescaped into JSON below and dereferenced straight after Uuid::parse, so it has to stay
// a well-formed UUID in lower case, the form to_string gives back.
const std::string message_id = "5f0c1d9e-8a2b-4c3d-9e4f-1a2b3c4d5e6f";
const std::string event_id = "0b8f7a6e-5d4c-4b3a-8291-a0b1c2d3e4f5";
// Doubles as input and as expected output, so key order, the explicit nulls and the spelling of
// 0.1 and 1.05 must match what serialize writes.
const std::string open_position = R"({"action":"OPEN_POSITION","payload":{"command_id":"11111111-1111-4111-8111-111111111111",)"
                                  R"("signal_id":"22222222-2222-4222-8222-222222222222","account_id":"33333333-3333-4333-8333-333333333333",)"
                                  R"("terminal_id":"44444444-4444-4444-8444-444444444444","symbol":"EURUSD","side":"BUY","volume":0.1,)"
                                  R"("stop_loss":1.05,"take_profit":null,"allowed_slippage_points":null,"magic_number":0,"comment":null,)"
                                  R"("issued_at":"2026-03-01T08:15:30Z","expires_at":"2026-03-01T08:20:30Z"}})";

std::string envelope(const std::string& payload)
{
    return R"({"protocol_version":2,"message_id":")" + message_id + R"(","sent_at":"2026-03-01T08:15:30Z","payload":)" + payload + "}";
}

TEST(CloudMessages, ClientPayloadsPutTheTagFirstAndAlwaysWriteTheResumePoint)
{
    auto id = *support::Uuid::parse(message_id);
    // Keys are out of order at each level. The expected EVENT text has them sorted inside the
    // payload (a before z, c before d), while the message's own fields keep their fixed order with
    // the tag first.
    auto payload = support::json::parse(R"({"z":1,"a":{"y":true,"b":[{"d":1,"c":2}]}})");
    ASSERT_TRUE(payload.has_value());
    const std::pair<cloud::ClientPayload, std::string> cases[] = {
        {cloud::Hello {}, R"({"type":"HELLO","resume_after":null})"},
        {cloud::Hello {id}, R"({"type":"HELLO","resume_after":")" + message_id + "\"}"},
        {cloud::Acknowledged {id}, R"({"type":"ACKNOWLEDGED","message_id":")" + message_id + "\"}"},
        {cloud::Event {id, "COMMAND_RESULT", *payload},
            R"({"type":"EVENT","event_id":")" + message_id + R"(","event_type":"COMMAND_RESULT","payload":{"a":{"b":[{"c":2,"d":1}],"y":true},"z":1}})"},
    };
    for (const auto& [client, expected] : cases)
        EXPECT_EQ(support::json::to_string(cloud::to_json_value(client)), expected);

    // The envelope around it: version 2, a fresh id, a "Z" time.
    auto text = cloud::client_envelope_text(cloud::Hello {});
    auto parsed = support::json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // The id and the time differ from call to call, so the fixed text before and after them is
    // compared instead of the whole.
    EXPECT_TRUE(text.starts_with(R"({"protocol_version":2,"message_id":")")) << text;
    EXPECT_TRUE(text.ends_with(R"(Z","payload":{"type":"HELLO","resume_after":null}})")) << text;
}

TEST(CloudMessages, ServerPayloadsReadWithTheTagAnywhereAndRefuseWhatIsWrong)
{
    struct Case {
        std::string payload;
        std::string expected; // the payload written back, or the error text
    };
    // The one written form that both the object input with an unknown key and the array input must
    // come back as.
    const std::string ack = R"({"type":"EVENT_ACKNOWLEDGED","event_id":")" + event_id + "\"}";
    // In the array form the tag comes first and the fields follow by position. The length in an
    // error counts what is left after the tag: ["TRADE_COMMAND"] has one element but reports 0. An
    // empty array also reports 0, but names the whole enum because no tag was read to pick a
    // variant.
    const Case cases[] = {
        {R"({"type":"HEARTBEAT","extra":[1,2],"more":{"x":null}})", R"({"type":"HEARTBEAT"})"},
        {R"({"event_id":")" + event_id + R"(","type":"EVENT_ACKNOWLEDGED","note":1})", ack},
        {R"(["EVENT_ACKNOWLEDGED",")" + event_id + "\"]", ack},
        {R"(["HEARTBEAT"])", R"({"type":"HEARTBEAT"})"},
        {R"({"command":)" + open_position + R"(,"type":"TRADE_COMMAND"})", R"({"type":"TRADE_COMMAND","command":)" + open_position + "}"},
        {R"(["TRADE_COMMAND",)" + open_position + "]", R"({"type":"TRADE_COMMAND","command":)" + open_position + "}"},
        {R"({"type":"heartbeat"})", "unknown variant `heartbeat`, expected one of `TRADE_COMMAND`, `EVENT_ACKNOWLEDGED`, `HEARTBEAT`"},
        {R"({"type":"HEARTBEAT","type":"HEARTBEAT"})", "duplicate field `type`"},
        {R"({"event_id":")" + event_id + R"(","type":"EVENT_ACKNOWLEDGED","event_id":")" + event_id + "\"}", "duplicate field `event_id`"},
        {R"({"kind":"HEARTBEAT"})", "missing field `type`"},
        {R"({"type":"TRADE_COMMAND"})", "missing field `command`"},
        {R"({"type":"EVENT_ACKNOWLEDGED","event_id":7})", "invalid type: integer `7`, expected a formatted UUID string"},
        {R"(["TRADE_COMMAND"])", "invalid length 0, expected struct variant ServerPayload::TradeCommand with 1 element"},
        {R"(["EVENT_ACKNOWLEDGED"])", "invalid length 0, expected struct variant ServerPayload::EventAcknowledged with 1 element"},
        {R"("HEARTBEAT")", "invalid type: string \"HEARTBEAT\", expected internally tagged enum ServerPayload"},
        {R"([])", "invalid length 0, expected internally tagged enum ServerPayload"},
    };
    for (const auto& c : cases) {
        auto value = support::json::parse(c.payload);
        // Must hold for the rows with repeated keys too: the parser has to accept and keep both
        // entries, or deserialize could not report the duplicate field.
        ASSERT_TRUE(value.has_value()) << c.payload;
        auto read = ServerPayload::deserialize(*value);
        // Either branch compares with the same column, so a payload accepted by mistake fails
        // because its written form is not the expected error text.
        if (read)
            EXPECT_EQ(read->serialize(), c.expected) << c.payload;
        else
            EXPECT_EQ(read.error().text(), c.expected) << c.payload;
    }
}

TEST(CloudMessages, EnvelopesReadInAnyFormAndRefuseTrailingTextAndDeepNesting)
{
    // Any key order, unknown keys skipped, another offset converted to UTC.
    auto shuffled = cloud::parse_server_envelope(R"({"payload":{"type":"HEARTBEAT"},"extra":{"a":[1]},"sent_at":"2026-03-01T10:15:30.5+02:00",)"
                                                 R"("message_id":")" + message_id + R"(","protocol_version":3})");
    ASSERT_TRUE(shuffled.has_value()) << shuffled.error().text();
    // Reading an envelope does not judge its version. The session does that later and refuses 3 as
    // unsupported.
    EXPECT_EQ(shuffled->protocol_version, 3);
    EXPECT_EQ(shuffled->message_id.to_string(), message_id);
    // 10:15:30.5 at +02:00 is 08:15:30.5 in UTC, and the fraction is written with three digits.
    EXPECT_EQ(support::format_json_time(shuffled->sent_at), "2026-03-01T08:15:30.500Z");
    EXPECT_EQ(shuffled->payload, ServerPayload(cloud::Heartbeat {}));

    // Positions stand for version, message id, time and payload; the payload may itself be in
    // array form.
    auto array = cloud::parse_server_envelope(R"([2,")" + message_id + R"(","2026-03-01T08:15:30Z",["HEARTBEAT"]])");
    ASSERT_TRUE(array.has_value()) << array.error().text();
    EXPECT_EQ(array->payload, ServerPayload(cloud::Heartbeat {}));

    // With the envelope's own object around them, 129 brackets make 130 open levels. An array of
    // arrays is no valid payload either, so the expected text also shows that depth is reported
    // ahead of the payload's type.
    std::string deep = std::string(129, '[') + std::string(129, ']');
    const std::pair<std::string, std::string> refused[] = {
        {envelope(R"({"type":"HEARTBEAT"})") + R"({"again":1})", "trailing characters at line 1 column "},
        {envelope(R"({"type":"HEARTBEAT"})") + " \t\r\n x", "trailing characters at line 2 column 2"},
        {envelope(deep), "recursion limit exceeded at line 1 column "},
        {R"([2,")" + message_id + R"("])", "invalid length 2, expected struct ProtocolEnvelope with 4 elements at line 1 column "},
        {envelope(R"({"type":"PING"})"),
            "unknown variant `PING`, expected one of `TRADE_COMMAND`, `EVENT_ACKNOWLEDGED`, `HEARTBEAT` at line 1 column "},
        {R"({"protocol_version":2,"message_id":")" + message_id + R"(","payload":{"type":"HEARTBEAT"}})", "missing field `sent_at` at line 1 column "},
    };
    for (const auto& [text, prefix] : refused) {
        auto read = cloud::parse_server_envelope(text);
        ASSERT_FALSE(read.has_value()) << text.substr(0, 200);
        EXPECT_TRUE(read.error().text().starts_with(prefix)) << read.error().text();
    }
    // The envelope with deep nesting one level shallower is fine.
    std::string shallow = std::string(126, '[') + std::string(126, ']');
    // Here the envelope, the payload object and 126 brackets make 128 levels, which must pass even
    // though they sit under an unknown key that is skipped.
    EXPECT_TRUE(cloud::parse_server_envelope(envelope(R"({"type":"HEARTBEAT","x":)" + shallow + "}")).has_value());
}

TEST(CloudMessages, TokenAnswersDefaultTheLifetimeOnlyWhenItIsMissing)
{
    // A filled read means the body must be accepted and error_prefix is ignored; an empty one
    // means it must be refused with that prefix.
    struct Case {
        std::string body;
        std::optional<std::pair<std::string, std::uint64_t>> read;
        std::string error_prefix;
    };
    // Leaving the lifetime out gives 3600 in both the object and the array form, but an explicit
    // null is an error and not a request for the default. The token has no default, so [] is
    // refused although ["abc"] is enough.
    const Case cases[] = {
        {R"({"accessToken":"abc"})", std::pair<std::string, std::uint64_t> {"abc", 3600}, ""},
        {R"({"expiresInSeconds":30,"other":[1],"accessToken":"abc"})", std::pair<std::string, std::uint64_t> {"abc", 30}, ""},
        {R"(["abc"])", std::pair<std::string, std::uint64_t> {"abc", 3600}, ""},
        {R"(["abc",45])", std::pair<std::string, std::uint64_t> {"abc", 45}, ""},
        {R"({"accessToken":"abc","expiresInSeconds":null})", std::nullopt, "invalid type: null, expected u64 at line 1 column "},
        {R"({"expiresInSeconds":30})", std::nullopt, "missing field `accessToken` at line 1 column "},
        {R"({"accessToken":"a","accessToken":"b"})", std::nullopt, "duplicate field `accessToken` at line 1 column "},
        {R"([])", std::nullopt, "invalid length 0, expected struct TokenResponse with 2 elements at line 1 column "},
        {R"({"accessToken":"abc","expiresInSeconds":-5})", std::nullopt, "invalid value: integer `-5`, expected u64 at line 1 column "},
        {R"({"accessToken":"abc"} {})", std::nullopt, "trailing characters at line 1 column "},
    };
    for (const auto& c : cases) {
        auto token = cloud::parse_token_response(c.body);
        if (c.read) {
            ASSERT_TRUE(token.has_value()) << c.body << ": " << token.error().text();
            EXPECT_EQ(token->access_token, c.read->first);
            EXPECT_EQ(token->expires_in_seconds, c.read->second);
        } else {
            ASSERT_FALSE(token.has_value()) << c.body;
            EXPECT_TRUE(token.error().text().starts_with(c.error_prefix)) << c.body << ": " << token.error().text();
        }
    }
}

}
}
