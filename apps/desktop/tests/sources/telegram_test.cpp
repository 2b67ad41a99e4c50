#include "sources/telegram_fixture.hpp"

#include <sys/stat.h>

namespace tessarine::sources::telegram {
namespace {

using namespace std::chrono_literals;
using testing::auth_update;
using testing::start_rules;
namespace json = support::json;
using Input = SourceAuthorizationInput;

class TelegramClientTest : public testing::TelegramTest { };

TEST_F(TelegramClientTest, SignsInWithPhoneCodeAndPasswordSendingOnlyWhatWasChecked)
{
    script(start_rules() + ","
        R"({"on":{"@type":"setAuthenticationPhoneNumber","phone_number":"+4915112345"},"reply":{"@type":"ok"},"after":[)" + auth_update("WaitCode") + "]},"
        R"({"on":{"@type":"checkAuthenticationCode","code":"a1B2c"},"reply":{"@type":"ok"},"after":[)" + auth_update("WaitPassword") + "]},"
        R"({"on":{"@type":"checkAuthenticationPassword","password":"  pässwörd "},"reply":{"@type":"ok"},"after":[)" + auth_update("Ready") + "]}");
    auto source = client();
    source->set_diagnostic("left from before");
    ASSERT_OK(run(source->start()));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    EXPECT_EQ(source->runtime_status(), (SourceRuntimeStatus {SourceType::Telegram, true, true, true, true, std::nullopt}));

    // The first two requests of a client are numbered 1 and 2; the parameters describe this device.
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::to_string(sent[0].second), R"({"@type":"getAuthorizationState","@extra":1})");
    const auto& parameters = sent[1].second;
    EXPECT_EQ(*parameters.find("@extra"), json::Value(2));
    EXPECT_EQ(parameters.as_object().size(), 18u);
    EXPECT_EQ(*parameters.find("device_model"), json::Value("Linux desktop"));
    EXPECT_EQ(*parameters.find("system_version"), json::Value("Linux"));
    EXPECT_EQ(*parameters.find("api_id"), json::Value(12345));
    EXPECT_EQ(*parameters.find("database_directory"), json::Value(configuration().session_directory.string()));
    EXPECT_EQ(*parameters.find("database_encryption_key"), json::Value(""));
    // The session folder and the parents it made are the account's alone; TDLib's log was silenced first.
    struct stat info {};
    ASSERT_EQ(stat(configuration().session_directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir / "data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(testing::read_file(dir / "requests.log").starts_with("execute\t{\"@type\":\"setLogVerbosityLevel\",\"new_verbosity_level\":0}\n"));

    ASSERT_OK(run(source->submit_authorization({Input::Kind::PhoneNumber, " \t+4915112345 "})));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForCode));
    ASSERT_OK(run(source->submit_authorization({Input::Kind::Code, " a1B2c\n"})));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPassword));
    ASSERT_OK(run(source->submit_authorization({Input::Kind::Password, "  pässwörd "})));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::Ready));
    EXPECT_EQ(request_types(), (std::vector<std::string> {"getAuthorizationState", "setTdlibParameters",
        "setAuthenticationPhoneNumber", "checkAuthenticationCode", "checkAuthenticationPassword"}));
    EXPECT_EQ(json::to_string(requests()[2].second),
        R"({"@type":"setAuthenticationPhoneNumber","phone_number":"+4915112345","settings":{"@type":"phoneNumberAuthenticationSettings",)"
        R"("allow_flash_call":false,"allow_missed_call":false,"is_current_phone_number":false,"allow_sms_retriever_api":false},"@extra":3})");

    // A second start does nothing.
    ASSERT_OK(run(source->start()));
    EXPECT_EQ(requests().size(), 5u);
}

TEST_F(TelegramClientTest, QrSignInPublishesEachNewLinkThenReady)
{
    script(start_rules() + ","
        R"({"on":{"@type":"requestQrCodeAuthentication","other_user_ids":[]},"reply":{"@type":"ok"},"after":[)"
        + auth_update("WaitOtherDeviceConfirmation", R"(,"link":"tg://login?token=first")") + "]}");
    auto source = client();
    ASSERT_OK(run(source->start()));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    auto reader = source->watch_authorization();
    ASSERT_OK(run(source->submit_authorization({Input::Kind::QrCode, ""})));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForQrConfirmation));
    EXPECT_EQ(run(source->authorization_state()), SourceAuthorizationState::qr_confirmation("tg://login?token=first", std::nullopt));

    deliver({auth_update("WaitOtherDeviceConfirmation"), auth_update("WaitOtherDeviceConfirmation", R"(,"link":"tg://login?token=second")")});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (run(source->authorization_state()).link != "tg://login?token=second" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(run(source->authorization_state()).link, "tg://login?token=second");
    deliver({auth_update("Ready")});
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::Ready));
    // Sign-in inputs for other states are now refused before anything is sent.
    auto refused = run(source->submit_authorization({Input::Kind::QrCode, ""}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "operation is not allowed while authorization state is Ready");
    EXPECT_EQ(request_types().size(), 3u);
}

TEST_F(TelegramClientTest, RefusedInputsSendNothing)
{
    script(start_rules());
    auto source = client();
    auto token = run(source->submit_authorization({Input::Kind::Token, "abc"}));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), "Telegram does not accept a TOKEN to sign in");

    ASSERT_OK(run(source->start()));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    const std::string phone_error = "invalid authorization input: phone number must use international format, for example +8801\xe2\x80\xa6";
    struct Case {
        Input input;
        std::string error;
    };
    const Case cases[] = {
        {{Input::Kind::PhoneNumber, "4915112345"}, phone_error},
        {{Input::Kind::PhoneNumber, "+49 15112345"}, phone_error},
        {{Input::Kind::PhoneNumber, "+12345"}, phone_error},
        {{Input::Kind::PhoneNumber, "+12345678901234567890"}, phone_error},
        {{Input::Kind::PhoneNumber, "+\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7"}, phone_error},
        {{Input::Kind::Code, "12345"}, "operation is not allowed while authorization state is WaitingForPhoneNumber"},
        {{Input::Kind::Password, "x"}, "operation is not allowed while authorization state is WaitingForPhoneNumber"},
    };
    for (const auto& c : cases) {
        auto result = run(source->submit_authorization(c.input));
        ASSERT_FALSE(result) << c.input.value;
        EXPECT_EQ(result.error().text(), c.error) << c.input.value;
    }
    EXPECT_EQ(requests().size(), 2u);
}

TEST(TelegramObjects, AuthorizationStatesAndErrorObjects)
{
    struct StateCase {
        std::string_view object;
        std::expected<SourceAuthorizationState, SourceError> state;
    };
    using K = AuthorizationKind;
    const StateCase states[] = {
        {R"({"@type":"authorizationStateWaitTdlibParameters"})", K::WaitingForParameters},
        {R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateWaitPhoneNumber"}})", K::WaitingForPhoneNumber},
        {R"({"@type":"authorizationStateWaitOtherDeviceConfirmation","link":"tg://login?token=x"})",
            SourceAuthorizationState::qr_confirmation("tg://login?token=x", std::nullopt)},
        {R"({"@type":"authorizationStateWaitOtherDeviceConfirmation","link":7})", SourceAuthorizationState::qr_confirmation("", std::nullopt)},
        {R"({"@type":"authorizationStateWaitCode","code_info":{}})", K::WaitingForCode},
        {R"({"@type":"authorizationStateWaitPassword"})", K::WaitingForPassword},
        {R"({"@type":"authorizationStateReady"})", K::Ready},
        {R"({"@type":"authorizationStateLoggingOut"})", K::LoggingOut},
        {R"({"@type":"authorizationStateClosing"})", K::LoggingOut},
        {R"({"@type":"authorizationStateClosed"})", K::Closed},
        {R"({"@type":"authorizationStateWaitEmailAddress"})",
            SourceAuthorizationState::failed("UNKNOWN_AUTHORIZATION_STATE", "unsupported TDLib authorization state: authorizationStateWaitEmailAddress")},
        {R"({"@type":"authorizationstateready"})",
            SourceAuthorizationState::failed("UNKNOWN_AUTHORIZATION_STATE", "unsupported TDLib authorization state: authorizationstateready")},
        {R"({"type":"authorizationStateReady"})", SourceAuthorizationState::failed("UNKNOWN_AUTHORIZATION_STATE", "unsupported TDLib authorization state: ")},
        {R"({"@type":"updateAuthorizationState"})", std::unexpected(SourceError::invalid_response("missing authorization_state"))},
    };
    for (const auto& c : states)
        EXPECT_EQ(parse_authorization_state(*json::parse(c.object)), c.state) << c.object;

    struct ErrorCase {
        std::string_view object;
        std::optional<SourceError> error;
    };
    const ErrorCase errors[] = {
        {R"({"@type":"error","code":400,"message":"PHONE_CODE_INVALID"})", SourceError::tdlib(400, "PHONE_CODE_INVALID")},
        {R"({"@type":"error","code":-5,"message":"x"})", SourceError::tdlib(-5, "x")},
        {R"({"@type":"error","code":9223372036854775808,"message":"x"})", SourceError::tdlib(-1, "x")},
        {R"({"@type":"error","code":"400","message":7})", SourceError::tdlib(-1, "unknown TDLib error")},
        {R"({"@type":"ok"})", std::nullopt},
        {R"({"@type":"Error","code":400})", std::nullopt},
    };
    for (const auto& c : errors)
        EXPECT_EQ(tdlib_error(*json::parse(c.object)), c.error) << c.object;
}

TEST(TelegramInput, CodeAndPasswordRules)
{
    struct Case {
        Input input;
        bool accepted;
    };
    const Case cases[] = {
        {{Input::Kind::PhoneNumber, " +1234567 "}, true},
        {{Input::Kind::PhoneNumber, "+1234567890123456789"}, true},
        {{Input::Kind::Code, "12345"}, true},
        {{Input::Kind::Code, "ab12C"}, true},
        {{Input::Kind::Code, "12"}, false},
        {{Input::Kind::Code, "1234567890123"}, false},
        {{Input::Kind::Code, "123-45"}, false},
        {{Input::Kind::Code, "\xc3\xa9\xc3\xa9\xc3\xa9"}, false},
        {{Input::Kind::Password, " a "}, true},
        {{Input::Kind::Password, ""}, false},
        {{Input::Kind::Password, std::string(257, 'x')}, false},
        {{Input::Kind::Password, [] { std::string s; for (int i = 0; i < 256; ++i) s += "\xc3\xa9"; return s; }()}, true},
        {{Input::Kind::Password, [] { std::string s; for (int i = 0; i < 257; ++i) s += "\xc3\xa9"; return s; }()}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_authorization_input(c.input).has_value(), c.accepted) << c.input.value.size();
    EXPECT_EQ(validate_authorization_input({Input::Kind::Code, "1"}).error().text(), "invalid authorization input: authorization code format is invalid");
    EXPECT_EQ(validate_authorization_input({Input::Kind::Password, ""}).error().text(),
        "invalid authorization input: password must contain between 1 and 256 characters");
}

TEST_F(TelegramClientTest, ListsGroupsSupergroupsAndChannelsSortedByLowerCasedTitle)
{
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}},)"
           R"({"on":{"@type":"getChats","limit":200},"reply":{"@type":"chats","total_count":9,"chat_ids":[1,2,3,4,5,6,7,1.5,"8",9223372036854775808]}},)"
           R"({"on":{"@type":"getChat","chat_id":1},"reply":{"@type":"chat","id":1,"title":"Private","type":{"@type":"chatTypePrivate","user_id":1}}},)"
           R"({"on":{"@type":"getChat","chat_id":2},"reply":{"@type":"chat","title":"gold","type":{"@type":"chatTypeBasicGroup"},"usernames":{"active_usernames":[],"editable_username":""},"username":"old_name"}},)"
           R"({"on":{"@type":"getChat","chat_id":3},"reply":{"@type":"chat","title":"Gold","type":{"@type":"chatTypeSupergroup","supergroup_id":30},"usernames":{"active_usernames":["goldsignals","other"]}}},)"
           R"({"on":{"@type":"getChat","chat_id":4},"reply":{"@type":"chat","title":"GOLD","type":{"@type":"chatTypeSupergroup","supergroup_id":40}}},)"
           R"({"on":{"@type":"getChat","chat_id":5},"reply":{"@type":"chat","title":"\u00c9toile","type":{"@type":"chatTypeSupergroup"}}},)"
           R"({"on":{"@type":"getChat","chat_id":6},"reply":{"@type":"chat","title":"","type":{"@type":"chatTypeBasicGroup"}}},)"
           R"({"on":{"@type":"getChat","chat_id":7},"reply":{"@type":"chat","type":{"@type":"chatTypeBasicGroup"}}},)"
           R"({"on":{"@type":"getSupergroup","supergroup_id":30},"reply":{"@type":"supergroup","is_channel":true}},)"
           R"({"on":{"@type":"getSupergroup","supergroup_id":40},"reply":{"@type":"supergroup","is_channel":false}})");
    auto source = client();
    auto before = run(source->list_channels());
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text(), "operation is not allowed while authorization state is Uninitialized");
    ASSERT_OK(run(source->start()));
    EXPECT_EQ(run(source->authorization_state()).kind, AuthorizationKind::Ready);
    ASSERT_OK_AND_ASSIGN(auto channels, run(source->list_channels()));

    using T = SourceChannelType;
    auto channel = [](std::string id, std::string title, std::optional<std::string> username, T type) {
        return SourceChannel {std::move(id), std::move(title), std::move(username), std::nullopt, SourceType::Telegram, type};
    };
    EXPECT_EQ(channels, (std::vector<SourceChannel> {
        channel("6", "", std::nullopt, T::Group),
        channel("2", "gold", "old_name", T::Group),
        channel("3", "Gold", "goldsignals", T::Channel),
        channel("4", "GOLD", std::nullopt, T::Supergroup),
        channel("7", "Untitled chat", std::nullopt, T::Group),
        channel("5", "\xc3\x89toile", std::nullopt, T::Supergroup),
    }));
    // No parameters for a kept session, and no getChat for ids that are not 64-bit integers.
    EXPECT_EQ(request_types(), (std::vector<std::string> {"getAuthorizationState", "getChats", "getChat", "getChat", "getChat",
        "getSupergroup", "getChat", "getSupergroup", "getChat", "getChat", "getChat"}));
}

TEST_F(TelegramClientTest, OneFailingRequestFailsTheWholeListAndErrorRepliesBecomeTdlibErrors)
{
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}},)"
           R"({"on":{"@type":"getChats"},"reply":{"@type":"chats","chat_ids":[1,2]},"once":true},)"
           R"({"on":{"@type":"getChats"},"reply":{"@type":"chats","chat_count":0},"once":true},)"
           R"({"on":{"@type":"getChats"},"reply":{"@type":"error"}},)"
           R"({"on":{"@type":"getChat","chat_id":1},"reply":{"@type":"chat","title":"a","type":{"@type":"chatTypeBasicGroup"}}},)"
           R"({"on":{"@type":"getChat","chat_id":2},"reply":{"@type":"error","code":400,"message":"Chat not found"}})");
    auto source = client();
    ASSERT_OK(run(source->start()));
    auto failed = run(source->list_channels());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SourceError::tdlib(400, "Chat not found"));
    EXPECT_EQ(run(source->list_channels()).error().text(), "invalid source response: getChats omitted chat_ids");
    EXPECT_EQ(run(source->list_channels()).error().text(), "TDLib error -1: unknown TDLib error");
}

TEST_F(TelegramClientTest, TimeOutsTextThatIsNotJsonAndCloseWithWaitingRequests)
{
    script(start_rules() + R"(,{"on":{"@type":"setAuthenticationPhoneNumber"}})");
    auto config = configuration();
    config.request_timeout_seconds = 1;
    auto source = client(config);
    ASSERT_OK(run(source->start()));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));

    auto timed_out = run(source->submit_authorization({Input::Kind::PhoneNumber, "+4915112345"}));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), SourceError::timeout());

    // An "@extra" that is no request number does not make a reply; objects of another TDLib
    // instance are not this source's; text that is not JSON only becomes the diagnostic, and the
    // loop goes on in order.
    deliver({R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateWaitCode"},"@extra":-3})",
        R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateWaitPassword"},"@client_id":999})",
        "this is not json"});
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForCode));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!source->runtime_status().diagnostic && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    auto diagnostic = source->runtime_status().diagnostic;
    ASSERT_TRUE(diagnostic);
    EXPECT_TRUE(diagnostic->starts_with("invalid TDLib JSON: ")) << *diagnostic;
    EXPECT_EQ(run(source->authorization_state()).kind, AuthorizationKind::WaitingForCode);

    // A request still waiting when the source closes ends as Closed, and so does every later one.
    // TDLib has one queue for all its instances, so only one client polls it at a time.
    ASSERT_OK(run(source->close()));
    config.request_timeout_seconds = 30;
    auto patient = client(config);
    ASSERT_OK(run(patient->start()));
    ASSERT_TRUE(wait_for(*patient, AuthorizationKind::WaitingForPhoneNumber));
    auto waiting = boost::asio::co_spawn(runtime.executor(), patient->submit_authorization({Input::Kind::PhoneNumber, "+4915112345"}),
        boost::asio::use_future);
    deadline = std::chrono::steady_clock::now() + 10s;
    while (request_types().back() != "setAuthenticationPhoneNumber" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_OK(run(patient->close()));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::unexpected(SourceError::closed()));
    EXPECT_EQ(run(patient->authorization_state()).kind, AuthorizationKind::Closed);
    auto status = patient->runtime_status();
    EXPECT_FALSE(status.initialized);
    EXPECT_FALSE(status.receive_loop_running);
    json::Value probe = json::Value::object();
    probe.add("@type", "getChats");
    EXPECT_EQ(run(patient->request(std::move(probe))), std::unexpected(SourceError::closed()));
}

TEST_F(TelegramClientTest, CloseThenStartRunsANewInstanceAndALogOutSignsInAgainWithoutARestart)
{
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto source = client();
    ASSERT_OK(run(source->start()));
    auto first_id = source->client_id();

    // Closing asks TDLib to close the instance first, so the next one finds its database free.
    ASSERT_OK(run(source->close()));
    EXPECT_EQ(request_types(), (std::vector<std::string> {"getAuthorizationState", "close"}));
    ASSERT_OK(run(source->start()));
    auto second_id = source->client_id();
    ASSERT_TRUE(first_id && second_id);
    EXPECT_NE(*first_id, *second_id);
    EXPECT_EQ(requests().back().first, *second_id);
    EXPECT_EQ(run(source->authorization_state()).kind, AuthorizationKind::Ready);

    // TDLib closes the instance after a log-out; a new one then asks for a phone number.
    script(start_rules());
    ASSERT_OK(run(source->logout()));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    auto third_id = source->client_id();
    ASSERT_TRUE(third_id);
    EXPECT_NE(*third_id, *second_id);
    auto sent = requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back().first, *third_id);
    EXPECT_EQ(*sent.back().second.find("@type"), json::Value("setTdlibParameters"));
    EXPECT_TRUE(source->runtime_status().initialized);
}

// A session ended away from the agent (terminated from another device, or the account logged out
// by Telegram) stops its chats from being copied; a sign-out the trader asked for does not count.
TEST_F(TelegramClientTest, ASessionEndedElsewhereIsToldApartFromTheTradersOwnSignOut)
{
    auto ended = [](const MessageSource& source) { return source.runtime_status().to_json().find(R"("sessionEnded":true)") != std::string::npos; };
    script(R"({"on":{"@type":"getAuthorizationState"},"reply":{"@type":"authorizationStateReady"}})");
    auto source = client();
    ASSERT_OK(run(source->start()));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::Ready));
    EXPECT_FALSE(ended(*source));

    script(start_rules());
    deliver({auth_update("LoggingOut"), auth_update("Closed")});
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    EXPECT_TRUE(ended(*source)) << source->runtime_status().to_json();

    // Signing in again clears it.
    deliver({auth_update("Ready")});
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::Ready));
    EXPECT_FALSE(ended(*source));

    // The next instance refuses a log-out.
    script(R"({"on":{"@type":"logOut"},"reply":{"@type":"error","code":500,"message":"busy"}},)" + start_rules());
    ASSERT_OK(run(source->logout()));
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    EXPECT_FALSE(ended(*source)) << source->runtime_status().to_json();

    // A refused log-out leaves a later unasked sign-out still told.
    deliver({auth_update("Ready")});
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::Ready));
    ASSERT_FALSE(run(source->logout()));
    deliver({auth_update("Closed")});
    ASSERT_TRUE(wait_for(*source, AuthorizationKind::WaitingForPhoneNumber));
    EXPECT_TRUE(ended(*source));
}

TEST_F(TelegramClientTest, StartFailuresNameTheirCause)
{
    auto config = configuration();
    config.enabled = false;
    auto disabled = client(config);
    EXPECT_EQ(run(disabled->start()).error().text(), "source is not configured: TELEGRAM_ENABLED is false");
    EXPECT_FALSE(disabled->runtime_status().initialized);

    config = configuration();
    config.library_path = dir / "missing" / "libtdjson.so";
    auto missing = client(config);
    auto failed = run(missing->start());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("native library could not be loaded: " + config.library_path.string() + ": dlopen failed: "))
        << failed.error().text();

    // A library without TDLib's functions is refused with the loader's text alone.
    config.library_path = "libm.so.6";
    auto wrong = client(config);
    failed = run(wrong->start());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("native library could not be loaded: dlsym failed: ")) << failed.error().text();
    EXPECT_FALSE(wrong->runtime_status().transport_ready);
}

}
}
