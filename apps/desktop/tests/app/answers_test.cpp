/*
 * Checks how stored rows and in-memory states become the JSON answers of the application. The
 * inbox cases seed tables with SQL, read them through read_signal_inbox_rows and compare the text
 * from write_signal_inbox; the writer cases need no database and pass values directly. Whole
 * strings are compared in many places, so key order, nulls and number format are part of what is
 * fixed here. The last part looks up a source by its type name, using a stub.
 */
#include "app/answers.hpp"
#include "app/sources.hpp"
#include "routing/in_flight.hpp"
#include "sources/registry.hpp"

#include "support/database_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace tessarine::app {
namespace {

using testing::exec_sql;
using namespace std::chrono_literals;

// Whole seconds, so the writer cases can add nanoseconds, microseconds or a second and see
// precisely that part in the output.
const support::TimePoint at = support::TimePoint(std::chrono::seconds(1'772'357'400)); // 2026-03-01T09:30:00Z

// Reads and writes the inbox in one step over the test database.
class SignalInboxTest : public testing::DatabaseTest {
protected:
    // A read failure comes back as text starting with "error: ", so success and failure are both
    // checked by comparing one string.
    std::string inbox()
    {
        auto db = lease();
        auto rows = read_signal_inbox_rows(*db);
        return rows ? write_signal_inbox(*rows) : "error: " + rows.error().message;
    }
};

TEST_F(SignalInboxTest, JoinsSignalChannelAndCommandAndWritesEveryKey)
{
    // An inbox without messages is an empty list, not null or an error.
    EXPECT_EQ(inbox(), "[]");
    // Three messages cover the joins. "rejected" has neither a signal nor a monitored channel,
    // "routed" has both plus three destinations, and "manage" has a signal with empty symbol and
    // side and a manage_json that does not parse. Only d2 has a routing_destinations row, and no
    // commands row exists yet.
    exec_sql(*lease(), R"sql(
        INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at)
          VALUES ('telegram:default', 's', 'READY', 'x', 'x');
        INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at)
          VALUES ('telegram:default', '-100', 'Gold Room', 'CHANNEL', 'x');
        INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, rejection_reason,
            source_created_at, received_at, processed_at, expires_at, duplicate_count)
          VALUES ('rejected', 'telegram:default', '-200', '1', 'hello', 'IGNORED', 'no trade signal found',
            'x', '2026-03-01T09:00:00+00:00', 'x', 'x', 2),
                 ('routed', 'telegram:default', '-100', '2', 'BUY GOLD', 'PARSED', NULL,
            'x', '2026-03-01T09:01:00.120+00:00', 'x', 'x', 0),
                 ('manage', 'telegram:default', '-100', '3', 'close half', 'PARSED', NULL,
            'x', '2026-03-01T08:00:00+00:00', 'x', 'x', 0);
        INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, entry_price, stop_loss,
            take_profit, created_at, routing_status, routing_reason, routed_command_id, intent, order_type, manage_json)
          VALUES ('s1', 'routed', 2, 'GOLD', 'BUY', 2350.5, 2340, NULL, 'x', 'PARTIALLY_ROUTED', 'the moon is full', 'gone-command',
            'ENTRY', 'BUY_LIMIT', NULL),
                 ('s2', 'manage', 2, '', '', NULL, NULL, NULL, 'x', 'REVIEW_ONLY', NULL, NULL, 'MANAGE', 'MARKET', 'not json');
        INSERT INTO routing_destinations (destination_id, destination_type, broker_account_id, label, created_at, updated_at)
          VALUES ('d2', 'MT5_LOCAL', 'b2', 'Prime', 'x', 'x');
        INSERT INTO signal_destination_routing (signal_id, destination_id, status, reason, command_id, created_at)
          VALUES ('s1', 'd1', 'QUEUED', NULL, 'gone-command', 'x'), ('s1', 'd2', 'REJECTED', 'no mapping for GOLD', NULL, 'x'),
                 ('s1', 'd3', 'QUEUED', NULL, 'other-command', 'x');
    )sql");
    // The order is newest first by received_at: 09:01, 09:00, 08:00. Missing joins fall back
    // rather than drop the row: the channel title becomes the ID "-200", and d1 and d3 use their
    // IDs as labels. Of three destinations two are queued and one is rejected, hence 2 of 3
    // routed. Empty symbol and side turn into null, as does the unreadable management data, while
    // the command ID is kept although its execution status is null.
    EXPECT_EQ(inbox(),
        R"([{"id":"routed","channelTitle":"Gold Room","status":"PARSED","text":"BUY GOLD","rejectionReason":null,"duplicateCount":0,)"
        R"("intent":"ENTRY","manageSummary":null,"orderType":"BUY_LIMIT","symbol":"GOLD","side":"BUY","entryPrice":2350.5,"stopLoss":2340.0,)"
        R"("takeProfit":null,"receivedAt":"2026-03-01T09:01:00.120Z","routingStatus":"PARTIALLY_ROUTED",)"
        R"("routingReason":"the moon is full","routingReasonNeedsAction":false,)"
        R"("routingExplanation":{"message":"The moon is full","actionRoute":"/routing","actionLabel":"Review routing"},)"
        R"("routedCommandId":"gone-command","executionStatus":null,"routedDestinations":2,"totalDestinations":3,)"
        R"("destinations":[{"label":"d1","status":"QUEUED","reason":null,"reasonNeedsAction":false,"executionStatus":null},)"
        R"({"label":"d3","status":"QUEUED","reason":null,"reasonNeedsAction":false,"executionStatus":null},)"
        R"({"label":"Prime","status":"REJECTED","reason":"no mapping for GOLD","reasonNeedsAction":false,"executionStatus":null}]},)"
        R"({"id":"rejected","channelTitle":"-200","status":"IGNORED","text":"hello","rejectionReason":"no trade signal found","duplicateCount":2,)"
        R"("intent":null,"manageSummary":null,"orderType":null,"symbol":null,"side":null,"entryPrice":null,"stopLoss":null,"takeProfit":null,)"
        R"("receivedAt":"2026-03-01T09:00:00Z","routingStatus":null,"routingReason":null,)"
        R"("routingReasonNeedsAction":false,"routingExplanation":null,"routedCommandId":null,)"
        R"("executionStatus":null,"routedDestinations":0,"totalDestinations":0,"destinations":[]},)"
        R"({"id":"manage","channelTitle":"Gold Room","status":"PARSED","text":"close half","rejectionReason":null,"duplicateCount":0,)"
        R"("intent":"MANAGE","manageSummary":null,"orderType":"MARKET","symbol":null,"side":null,"entryPrice":null,"stopLoss":null,"takeProfit":null,)"
        R"("receivedAt":"2026-03-01T08:00:00Z","routingStatus":"REVIEW_ONLY","routingReason":null,)"
        R"("routingReasonNeedsAction":false,"routingExplanation":null,"routedCommandId":null,)"
        R"("executionStatus":null,"routedDestinations":0,"totalDestinations":0,"destinations":[]}])");

    // The routed command's status shows once its row exists, and each destination's its own command's.
    exec_sql(*lease(), "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
                       "VALUES ('gone-command', 2, 'a', 't', 'OPEN_POSITION', 'FILLED', '{}', 'x'), "
                       "('other-command', 2, 'a', 't3', 'OPEN_POSITION', 'FAILED', '{}', 'x')");
    // Only the commands rows are new, so a changed status can come from nowhere else. d1 and d3
    // point to different commands and must show FILLED and FAILED respectively.
    auto answer = inbox();
    EXPECT_NE(answer.find(R"("routedCommandId":"gone-command","executionStatus":"FILLED")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("destinations":[{"label":"d1","status":"QUEUED","reason":null,"reasonNeedsAction":false,"executionStatus":"FILLED"},)"
                          R"({"label":"d3","status":"QUEUED","reason":null,"reasonNeedsAction":false,"executionStatus":"FAILED"},)"),
        std::string::npos) << answer;
}

TEST_F(SignalInboxTest, KeepsTheNewestTwoHundredAndFailsWholeOnARowThatDoesNotDecode)
{
    // The recursive query makes 205 messages one second apart, m205 being the newest at 09:03:25.
    // Keeping 200 drops m1 to m5, so the list runs from m205 down to m6.
    exec_sql(*lease(), R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205)
        INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at,
            received_at, processed_at, expires_at)
        SELECT 'm' || i, 'telegram:default', 'c', i, 't', 'IGNORED', 'x', printf('2026-03-01T09:%02d:%02d+00:00', i / 60, i % 60), 'x', 'x' FROM n;
    )sql");
    // The connection is returned at the end of this statement; the rows are read from afterwards
    // without it.
    auto rows = read_signal_inbox_rows(*lease());
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 200u);
    EXPECT_EQ(rows->front().id, "m205");
    EXPECT_EQ(rows->back().id, "m6");

    // SQLite keeps a text that is no number as TEXT even in an integer column, so the wrong type
    // is found only on reading. m100 is among the 200 kept rows, so the reader does reach it.
    exec_sql(*lease(), "UPDATE source_messages SET duplicate_count = 'many' WHERE id = 'm100'");
    EXPECT_EQ(inbox(), R"(error: error occurred while decoding column "duplicate_count": mismatched types; the column holds TEXT where INTEGER is needed)");
    // m100 is repaired first, so that the error can come only from the time. As text "9999 soon"
    // sorts above the 2026 times, which keeps m7 within the newest 200.
    exec_sql(*lease(), "UPDATE source_messages SET duplicate_count = 0 WHERE id = 'm100'; UPDATE source_messages SET received_at = '9999 soon' WHERE id = 'm7'");
    EXPECT_EQ(inbox(), R"(error: error occurred while decoding column "received_at": "9999 soon" is not a valid time)");
}

// A reason that sends the trader to the terminal is flagged as one, on the signal and on each
// destination that carries it, whatever the routing status says; any other reason is not.
TEST_F(SignalInboxTest, FlagsAWarningToActInTheTerminal)
{
    // Both signals have the same routing status, intent and order type, so a difference in the
    // flag between them has to come from the reason text.
    exec_sql(*lease(), R"sql(
        INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, source_created_at,
            received_at, processed_at, expires_at)
          VALUES ('warned', 't', 'c', '2', 'close all', 'PARSED', 'x', '2026-03-01T08:00:00+00:00', 'x', 'x'),
                 ('noted', 't', 'c', '3', 'close all', 'PARSED', 'x', '2026-03-01T07:00:00+00:00', 'x', 'x');
        INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, entry_price,
            stop_loss, take_profit, created_at, routing_status, intent, order_type)
          VALUES ('s2', 'warned', 2, '', '', NULL, NULL, NULL, 'x', 'QUEUED', 'MANAGE', 'MARKET'),
                 ('s3', 'noted', 2, '', '', NULL, NULL, NULL, 'x', 'QUEUED', 'MANAGE', 'MARKET');
        INSERT INTO routing_destinations (destination_id, destination_type, broker_account_id, label, created_at,
            updated_at)
          VALUES ('d1', 'MT5_LOCAL', 'b1', 'One', '1', 'x'), ('d2', 'MT5_LOCAL', 'b2', 'Two', '2', 'x');
    )sql");
    {
        // The block ends this lease before inbox() takes its own.
        auto db = lease();
        // The reasons are the routing code's own constants, bound as parameters, so the cases
        // follow any change in their wording.
        for (auto [signal, reason] : {std::pair {"s2", routing::unknown_entry_note}, std::pair {"s3", routing::nothing_opened_note}})
            ASSERT_TRUE(support::sqlite::execute(*db, "UPDATE normalized_signals SET routing_reason = ? WHERE signal_id = ?",
                reason, signal));
        // The flagged reason sits on a QUEUED destination and the plain one on a REJECTED one: a
        // flag derived from rejection would come out the wrong way round.
        ASSERT_TRUE(support::sqlite::execute(*db,
            "INSERT INTO signal_destination_routing (signal_id, destination_id, status, reason, command_id, created_at) "
            "VALUES ('s2', 'd1', 'QUEUED', ?, 'c1', 'x'), ('s2', 'd2', 'REJECTED', ?, NULL, 'x')",
            routing::gave_way_note, routing::nothing_opened_note));
    }

    auto answer = inbox();
    // The note is put into the expected JSON as it is, so this match relies on the notes
    // containing nothing that JSON would escape, such as a quote or a backslash.
    EXPECT_NE(answer.find(fmt::format(R"("routingReason":"{}","routingReasonNeedsAction":true,)", routing::unknown_entry_note)),
        std::string::npos) << answer;
    // Neither destination has a commands row, not even the one that names c1, so both execution
    // statuses are null.
    EXPECT_NE(answer.find(fmt::format(R"("destinations":[{{"label":"One","status":"QUEUED","reason":"{}",)"
                                      R"("reasonNeedsAction":true,"executionStatus":null}},)"
                                      R"({{"label":"Two","status":"REJECTED","reason":"{}","reasonNeedsAction":false,)"
                                      R"("executionStatus":null}}])",
                  routing::gave_way_note, routing::nothing_opened_note)),
        std::string::npos) << answer;
    EXPECT_NE(answer.find(fmt::format(R"("routingReason":"{}","routingReasonNeedsAction":false,)", routing::nothing_opened_note)),
        std::string::npos) << answer;
}

TEST(AnswerWriters, WriteKeysInOrderWithNullsZuluTimesAndNoNonFiniteNumbers)
{
    // The fraction is written only as far as it is needed: 123456 ns gives nine digits,
    // .000123456, while 7 us below gives six, .000007, and a whole second gives none. The version
    // is spelled out in the expected text, so it has to change together with agent_version.
    EXPECT_EQ(write_agent_status({std::string(agent_version), "production", true, at + 123456ns}),
        R"({"version":"0.1.0","environment":"production","databaseReady":true,"startedAt":"2026-03-01T09:30:00.000123456Z"})");
    // A status that was never synced still writes its key, with null, so readers always find
    // lastSyncedAt.
    EXPECT_EQ(write_symbol_mapping_sync_status({}), R"({"lastSyncedAt":null})");
    EXPECT_EQ(write_symbol_mapping_sync_status({at + 7us}), R"({"lastSyncedAt":"2026-03-01T09:30:00.000007Z"})");
    EXPECT_EQ(write_activity({}), "[]");
    // The missing symbol is written as null, and the detail passes through as given, brackets
    // included.
    EXPECT_EQ(write_activity({{"c1", "OPEN_POSITION", "FILLED", std::nullopt, "t1", at, at + 1s, "Done [BROKER]"}}),
        R"([{"commandId":"c1","action":"OPEN_POSITION","status":"FILLED","symbol":null,"terminalId":"t1",)"
        R"("receivedAt":"2026-03-01T09:30:00Z","completedAt":"2026-03-01T09:30:01Z","detail":"Done [BROKER]"}])");

    // JSON has no form for NaN or infinity, so both become null. 0.1 + 0.2 is not exactly 0.3 in
    // binary floating point; the 17 digits show that the number is written so that it reads back
    // to the same double, without rounding for display.
    SignalInboxRow row {.id = "m", .channel_title = "c", .status = "PARSED", .raw_text = "t",
        .entry_price = std::numeric_limits<double>::quiet_NaN(), .stop_loss = std::numeric_limits<double>::infinity(),
        .take_profit = 0.1 + 0.2, .received_at = at};
    auto written = write_signal_inbox({row});
    EXPECT_NE(written.find(R"("entryPrice":null,"stopLoss":null,"takeProfit":0.30000000000000004,)"), std::string::npos) << written;
}

TEST(AnswerWriters, SignInStatesAsAnswerEventAndStoredText)
{
    // One failed state has three forms: the answer with the state first, the event payload with
    // its keys in alphabetical order, and the stored text, which keeps just the name and loses
    // code and message.
    auto failed = sources::SourceAuthorizationState::failed("AUTH", "Discord rejected the stored token.");
    EXPECT_EQ(failed.to_json(), R"({"state":"FAILED","code":"AUTH","message":"Discord rejected the stored token."})");
    EXPECT_EQ(sources::authorization_event_payload(sources::SourceType::Discord, failed),
        R"({"sourceType":"DISCORD","state":{"code":"AUTH","message":"Discord rejected the stored token.","state":"FAILED"}})");
    EXPECT_EQ(failed.stored_text(), "FAILED");
    // A link without an expiry still writes expiresAt as null, while the stored text again leaves
    // out the link.
    auto qr = sources::SourceAuthorizationState::qr_confirmation("tg://login?token=x", std::nullopt);
    EXPECT_EQ(qr.to_json(), R"({"state":"WAITING_FOR_QR_CONFIRMATION","link":"tg://login?token=x","expiresAt":null})");
    EXPECT_EQ(qr.stored_text(), "WAITING_FOR_QR_CONFIRMATION");

    // The source type is set twice because the summary and its runtime status each carry one, and
    // both appear in the answer.
    SourceSummary summary;
    summary.source_type = sources::SourceType::Discord;
    summary.runtime.source_type = sources::SourceType::Discord;
    summary.runtime.enabled = true;
    // A kind without further data writes an object holding only its state name.
    summary.authorization = sources::SourceAuthorizationState(sources::AuthorizationKind::WaitingForToken);
    summary.account_hint = "\u2022\u2022\u2022wxyz";
    summary.monitored_channel_count = 3;
    summary.auth_mode = "BOT";
    EXPECT_EQ(write_source_summaries({summary}),
        R"([{"sourceType":"DISCORD","label":"Discord","runtime":{"sourceType":"DISCORD","enabled":true,"initialized":false,)"
        R"("transportReady":false,"receiveLoopRunning":false,"diagnostic":null,"sessionEnded":false},"authorization":{"state":"WAITING_FOR_TOKEN"},)"
        "\"accountHint\":\"\u2022\u2022\u2022wxyz\",\"displayName\":null,\"monitoredChannelCount\":3,\"advisory\":null,\"authMode\":\"BOT\"}]");
    // A selected ID is kept even when no listed channel carries it, so a selection does not vanish
    // along with its channel.
    EXPECT_EQ(write_source_channels({{}, {"gone-channel"}}), R"({"channels":[],"selectedChannelIds":["gone-channel"]})");
    EXPECT_EQ(write_source_channel_management({{"1", "Gold", std::nullopt, true, false}}),
        R"([{"channelId":"1","title":"Gold","parentTitle":null,"manageEnabled":true,"manageFallbackRecent":false}])");
}

// A source that only knows its type, enough for the look-up.
class NamedSource final : public sources::MessageSource {
public:
    // The type is fixed at construction, and it is the one thing that tells this stub apart from
    // another.
    explicit NamedSource(sources::SourceType type) : m_type(type) {}
    sources::SourceType source_type() const override { return m_type; }
    std::string account_id() const override { return "x"; }
    std::string session_directory() const override { return {}; }
    sources::SourceRuntimeStatus runtime_status() const override { return {}; }
    // There is no receiver to hand out here. Aborting makes an unexpected call stop the run at
    // once instead of continuing with a made-up object; subscribe() does the same.
    sources::AuthorizationReceiver watch_authorization() const override { std::abort(); }
    void set_diagnostic(std::optional<std::string>) override { }
    // The co_return is what makes this body a coroutine and gives the caller something to await.
    // The stub completes with success and no effect, as do the other asynchronous operations
    // below.
    boost::asio::awaitable<std::expected<void, sources::SourceError>> start() override { co_return std::expected<void, sources::SourceError> {}; }
    boost::asio::awaitable<sources::SourceAuthorizationState> authorization_state() override { co_return sources::SourceAuthorizationState {}; }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> submit_authorization(sources::SourceAuthorizationInput) override { co_return std::expected<void, sources::SourceError> {}; }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> logout() override { co_return std::expected<void, sources::SourceError> {}; }
    boost::asio::awaitable<std::expected<std::vector<sources::SourceChannel>, sources::SourceError>> list_channels() override { co_return std::vector<sources::SourceChannel> {}; }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> set_monitored_channels(std::vector<std::string>) override { co_return std::expected<void, sources::SourceError> {}; }
    sources::EventReceiver subscribe() const override { std::abort(); }
    boost::asio::awaitable<std::expected<void, sources::SourceError>> close() override { co_return std::expected<void, sources::SourceError> {}; }
    std::optional<std::string_view> advisory() const override { return std::nullopt; }
    std::optional<std::string_view> auth_mode() const override { return std::nullopt; }

private:
    sources::SourceType m_type;
};

TEST(ResolveSource, AcceptsEitherLetterCaseAndNamesTheUpperCasedTextOtherwise)
{
    auto telegram = std::make_shared<NamedSource>(sources::SourceType::Telegram);
    // Only Telegram is registered, so a valid type such as Discord can still be refused.
    sources::SourceRegistry registry({telegram});
    for (std::string_view text : {"telegram", "Telegram", "TELEGRAM"}) {
        auto found = resolve_source(registry, text);
        ASSERT_TRUE(found) << text;
        // Comparing addresses shows that the registered object itself is returned, not another
        // source of the same type.
        EXPECT_EQ(found->get(), telegram.get());
    }
    // The input is upper-cased but not trimmed, so " telegram" is refused and its space shows up
    // as a double space in the message. The empty text leaves two spaces with nothing between
    // them. Upper-casing touches ASCII letters only: in the last case the accented letters stay
    // lower case while those around them change, and the text matches no type.
    struct Refused {
        std::string_view text;
        std::string error;
    } refused[] = {
        {" telegram", "no source of type  TELEGRAM is available in this build"},
        {"", "no source of type  is available in this build"},
        {"discord", "no source of type DISCORD is available in this build"},
        {"t\u00e9l\u00e9gram", "no source of type T\u00e9L\u00e9GRAM is available in this build"},
    };
    for (const auto& r : refused) {
        auto found = resolve_source(registry, r.text);
        // Stops before error() is read, because reading the error of a result that holds a value
        // is undefined behaviour.
        ASSERT_FALSE(found) << r.text;
        EXPECT_EQ(found.error(), r.error);
    }
}

}
}
