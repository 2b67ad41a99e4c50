#include "sources/registry.hpp"
#include "sources/source.hpp"

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <chrono>

namespace tessarine::sources {
namespace {

using namespace std::chrono_literals;

TEST(SourceError, DisplayTexts)
{
    struct Case {
        SourceError error;
        std::string text;
    };
    const Case cases[] = {
        {SourceError::not_configured("TELEGRAM_ENABLED is false"), "source is not configured: TELEGRAM_ENABLED is false"},
        {SourceError::library_load("/x/libtdjson.so: dlopen failed: nope"), "native library could not be loaded: /x/libtdjson.so: dlopen failed: nope"},
        {SourceError::tdlib(-401, "Unauthorized"), "TDLib error -401: Unauthorized"},
        {SourceError::timeout(), "request timed out"},
        {SourceError::closed(), "source is closed"},
        {SourceError::already_initialized(), "source is already initialized"},
        {SourceError::invalid_response("no @type"), "invalid source response: no @type"},
        {SourceError::event_queue_lagged(18446744073709551615ull), "event consumer lagged by 18446744073709551615 events"},
        {SourceError::internal("state lock"), "source operation failed: state lock"},
        {SourceError::invalid_authorization_state("WaitingForCode"), "operation is not allowed while authorization state is WaitingForCode"},
        {SourceError::invalid_authorization_input("channel id is invalid"), "invalid authorization input: channel id is invalid"},
        {SourceError::unsupported_authorization_input("TELEGRAM", "TOKEN"), "TELEGRAM does not accept a TOKEN to sign in"},
        {SourceError::unknown_source("SLACK"), "no source of type SLACK is available in this build"},
        {SourceError::http(65535, "Unauthorized"), "Discord HTTP 65535: Unauthorized"},
        {SourceError::gateway("4004"), "Discord gateway closed: 4004"},
        {SourceError::credential_storage("disk full"), "credential storage failed: disk full"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

TEST(SourceAuthorizationState, StoredTextDiagnosticNameAndJson)
{
    using K = AuthorizationKind;
    struct Case {
        SourceAuthorizationState state;
        std::string stored;
        std::string diagnostic;
        std::string json;
    };
    auto expiry = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::seconds(3) + std::chrono::milliseconds(500);
    const Case cases[] = {
        {K::Uninitialized, "UNINITIALIZED", "Uninitialized", R"({"state":"UNINITIALIZED"})"},
        {K::WaitingForParameters, "WAITING_FOR_PARAMETERS", "WaitingForParameters", R"({"state":"WAITING_FOR_PARAMETERS"})"},
        {K::WaitingForPhoneNumber, "WAITING_FOR_PHONE_NUMBER", "WaitingForPhoneNumber", R"({"state":"WAITING_FOR_PHONE_NUMBER"})"},
        {SourceAuthorizationState::qr_confirmation("tg://login?token=a\"b", std::nullopt), "WAITING_FOR_QR_CONFIRMATION",
            R"(WaitingForQrConfirmation { link: "tg://login?token=a\"b", expires_at: None })",
            R"({"state":"WAITING_FOR_QR_CONFIRMATION","link":"tg://login?token=a\"b","expiresAt":null})"},
        {SourceAuthorizationState::qr_confirmation("tg://x", std::chrono::time_point_cast<support::TimePoint::duration>(expiry)),
            "WAITING_FOR_QR_CONFIRMATION", R"(WaitingForQrConfirmation { link: "tg://x", expires_at: Some("2026-01-02T00:00:03.500Z") })",
            R"({"state":"WAITING_FOR_QR_CONFIRMATION","link":"tg://x","expiresAt":"2026-01-02T00:00:03.500Z"})"},
        {K::WaitingForCode, "WAITING_FOR_CODE", "WaitingForCode", R"({"state":"WAITING_FOR_CODE"})"},
        {K::WaitingForPassword, "WAITING_FOR_PASSWORD", "WaitingForPassword", R"({"state":"WAITING_FOR_PASSWORD"})"},
        {K::WaitingForToken, "WAITING_FOR_TOKEN", "WaitingForToken", R"({"state":"WAITING_FOR_TOKEN"})"},
        {K::Connecting, "CONNECTING", "Connecting", R"({"state":"CONNECTING"})"},
        {K::Ready, "READY", "Ready", R"({"state":"READY"})"},
        {K::LoggingOut, "LOGGING_OUT", "LoggingOut", R"({"state":"LOGGING_OUT"})"},
        {K::Closed, "CLOSED", "Closed", R"({"state":"CLOSED"})"},
        {SourceAuthorizationState::failed("GATEWAY_CLOSED", "line\nbreak"), "FAILED",
            R"(Failed { code: "GATEWAY_CLOSED", message: "line\nbreak" })",
            R"({"state":"FAILED","code":"GATEWAY_CLOSED","message":"line\nbreak"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.stored_text(), c.stored);
        EXPECT_EQ(c.state.diagnostic_name(), c.diagnostic);
        EXPECT_EQ(c.state.to_json(), c.json);
    }
    EXPECT_EQ(authorization_event_payload(SourceType::Telegram, K::Ready), R"({"sourceType":"TELEGRAM","state":{"state":"READY"}})");
}

TEST(SourceRecords, JsonKeepsTheWindowsKeyOrderAndWritesAbsentTextsAsNull)
{
    SourceRuntimeStatus status {SourceType::Discord, true, false, true, false, std::nullopt};
    EXPECT_EQ(status.to_json(),
        R"({"sourceType":"DISCORD","enabled":true,"initialized":false,"transportReady":true,"receiveLoopRunning":false,"diagnostic":null,"sessionEnded":false})");
    status.diagnostic = "TDLib error 401: \"x\"";
    status.session_ended = true;
    EXPECT_EQ(status.to_json(),
        R"({"sourceType":"DISCORD","enabled":true,"initialized":false,"transportReady":true,"receiveLoopRunning":false,"diagnostic":"TDLib error 401: \"x\"","sessionEnded":true})");

    SourceChannel telegram {"-1001", "Gold", std::nullopt, std::nullopt, SourceType::Telegram, SourceChannelType::Supergroup};
    EXPECT_EQ(telegram.to_json(),
        R"({"sourceType":"TELEGRAM","externalId":"-1001","title":"Gold","username":null,"channelType":"SUPERGROUP","parentTitle":null})");
    SourceChannel discord {"42", "signals", "fx", "My server", SourceType::Discord, SourceChannelType::GuildText};
    EXPECT_EQ(discord.to_json(),
        R"({"sourceType":"DISCORD","externalId":"42","title":"signals","username":"fx","channelType":"GUILD_TEXT","parentTitle":"My server"})");

    for (auto type : {SourceChannelType::Private, SourceChannelType::Group, SourceChannelType::Supergroup,
             SourceChannelType::Channel, SourceChannelType::GuildText, SourceChannelType::Unknown})
        EXPECT_EQ(parse_channel_type(to_text(type)), type);
    EXPECT_EQ(parse_channel_type("guild_text"), std::nullopt);
}

TEST(SourceType, RequestedTypesAreUpperCasedThenMatchedExactly)
{
    EXPECT_EQ(parse_requested_source_type("telegram"), SourceType::Telegram);
    EXPECT_EQ(parse_requested_source_type("TeLeGrAm"), SourceType::Telegram);
    EXPECT_EQ(parse_requested_source_type("discord"), SourceType::Discord);
    struct Refused {
        std::string_view text;
        std::string carried;
    };
    for (const auto& [text, carried] : {Refused {"slack", "SLACK"}, Refused {"", ""}, Refused {" telegram", " TELEGRAM"},
             Refused {"t\xc3\xa9legram", "T\xc3\xa9LEGRAM"}}) {
        auto parsed = parse_requested_source_type(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), SourceError::unknown_source(carried));
    }
    EXPECT_EQ(make_account_id(SourceType::Telegram, "default"), "telegram:default");
    EXPECT_EQ(make_account_id(SourceType::Discord, "work_2"), "discord:work_2");
}

TEST(ValidateChannelIds, EachSourcesRuleChecksEveryIdBeforeAnswering)
{
    struct Case {
        SourceType type;
        std::vector<std::string> ids;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {SourceType::Telegram, {"-1001234567890", "+5", "5", "9223372036854775807", "-9223372036854775808"}, std::nullopt},
        {SourceType::Telegram, {"5", "abc"}, "invalid authorization input: channel id is invalid"},
        {SourceType::Telegram, {"9223372036854775808"}, "invalid authorization input: channel id is invalid"},
        {SourceType::Telegram, {"-"}, "invalid authorization input: channel id is invalid"},
        {SourceType::Telegram, {""}, "invalid authorization input: channel id is invalid"},
        {SourceType::Telegram, {" 5"}, "invalid authorization input: channel id is invalid"},
        {SourceType::Telegram, {"+-5"}, "invalid authorization input: channel id is invalid"},
        {SourceType::Telegram, {"\xd9\xa5"}, "invalid authorization input: channel id is invalid"},
        {SourceType::Discord, {"18446744073709551615", "+7"}, std::nullopt},
        {SourceType::Discord, {"-5"}, "invalid authorization input: '-5' is not a Discord channel id"},
        {SourceType::Discord, {"1", "18446744073709551616", "x"}, "invalid authorization input: '18446744073709551616' is not a Discord channel id"},
        {SourceType::Discord, {"+"}, "invalid authorization input: '+' is not a Discord channel id"},
    };
    for (const auto& c : cases) {
        auto checked = validate_channel_ids(c.type, c.ids);
        if (c.error) {
            ASSERT_FALSE(checked) << c.ids.back();
            EXPECT_EQ(checked.error().text(), *c.error);
        } else {
            ASSERT_TRUE(checked) << checked.error().text();
            EXPECT_EQ(checked->size(), c.ids.size());
        }
    }
    // Duplicates collapse; "+5" and "5" stay two entries.
    auto collapsed = validate_channel_ids(SourceType::Telegram, {"5", "+5", "5"});
    ASSERT_TRUE(collapsed);
    EXPECT_EQ(*collapsed, (ChannelIdSet {"+5", "5"}));
    EXPECT_TRUE(validate_channel_ids(SourceType::Discord, {}).has_value());
}

TEST(AuthorizationInput, KindTexts)
{
    using K = SourceAuthorizationInput::Kind;
    for (auto [kind, text] : {std::pair {K::PhoneNumber, "PHONE_NUMBER"}, std::pair {K::QrCode, "QR_CODE"},
             std::pair {K::Code, "CODE"}, std::pair {K::Password, "PASSWORD"}, std::pair {K::Token, "TOKEN"}}) {
        EXPECT_EQ(to_text(kind), text);
        EXPECT_EQ(parse_authorization_input_kind(text), kind);
    }
    EXPECT_EQ(parse_authorization_input_kind("phone_number"), std::nullopt);
}


TEST(EventPublisher, AFullChannelHoldsTheSourceBackAndALastingLagIsReportedOnceAMinute)
{
    testing::LogCapture logs;
    support::ManualClock clock(*support::parse_time("2026-03-01T09:00:00Z"));
    EventPublisher publisher(SourceType::Telegram, 4, clock);
    auto consumer = publisher.subscribe();
    auto event = [](int n) {
        SourceMessageEvent e;
        e.message_id = std::to_string(n);
        return e;
    };
    auto warnings = [&] {
        std::size_t found = 0;
        for (const auto& line : logs.lines())
            found += line.find("a message source is waiting for its signal consumer") != std::string::npos;
        return found;
    };
    for (int n = 0; n < 4; ++n) {
        auto e = event(n);
        ASSERT_EQ(publisher.try_publish(e), support::channels::SendStatus::Sent);
    }
    // Full: the event stays with the source, nothing is overwritten.
    auto held = event(4);
    EXPECT_EQ(publisher.try_publish(held), support::channels::SendStatus::Full);
    EXPECT_EQ(held.message_id, "4");
    EXPECT_EQ(publisher.backlog_high_water(), 4u);
    EXPECT_EQ(warnings(), 0u);

    // Still behind after the sustained time: one warning, then none for a minute.
    struct Step {
        std::chrono::seconds after;
        std::size_t warnings;
    };
    const Step steps[] = { { 3s, 0 }, { 3s, 1 }, { 30s, 1 }, { 29s, 1 }, { 2s, 2 } };
    for (const auto& step : steps) {
        clock.advance(step.after);
        // The consumer reads one, the source fills the place again: behind all along.
        ASSERT_EQ(consumer.try_recv().status, support::channels::RecvStatus::Value);
        ASSERT_EQ(publisher.try_publish(held), support::channels::SendStatus::Sent);
        held = event(5);
        EXPECT_EQ(publisher.try_publish(held), support::channels::SendStatus::Full);
        EXPECT_EQ(warnings(), step.warnings);
    }
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_THAT(logs.lines()[0], ::testing::HasSubstr(R"("level":"WARN")"));
    EXPECT_THAT(logs.lines()[0], ::testing::HasSubstr(R"("source":"telegram")"));
    EXPECT_THAT(logs.lines()[0], ::testing::HasSubstr(R"("behind":4)"));

    // Caught up: a later lag starts counting anew.
    while (consumer.try_recv().status == support::channels::RecvStatus::Value) { }
    auto next = event(6);
    ASSERT_EQ(publisher.try_publish(next), support::channels::SendStatus::Sent);
    clock.advance(std::chrono::minutes(5));
    for (int n = 0; n < 4; ++n) {
        auto e = event(n);
        (void)publisher.try_publish(e);
    }
    EXPECT_EQ(warnings(), 2u);
}
}
}
