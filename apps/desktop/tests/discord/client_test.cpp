// The Discord client against the fake Discord: sign-in and token storage, the gateway task it
// runs, channel listing and selection, and message events.
#include "discord/gateway_fixture.hpp"

#include "sources/discord/client.hpp"
#include "support/log_capture.hpp"
#include "support/time.hpp"

#include <iterator>

namespace tessarine::testing {
namespace {

using namespace sources::discord;
using sources::catch_up_horizon;
using sources::AuthorizationKind;
using sources::SourceAuthorizationInput;
using sources::SourceChannel;
using sources::SourceChannelType;
using sources::SourceError;
using sources::SourceType;

// 59 bytes, three parts.
std::size_t count_lines(LogCapture& logs, const std::string& text)
{
    // Flushed first, so that lines logged just before the call are in the capture when it is read.
    // The result counts lines, not occurrences: a line that holds the text twice counts once.
    log::flush();
    return static_cast<std::size_t>(std::ranges::count_if(logs.lines(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Three dot-separated parts whose length lies within the 50 to 128 characters that
// SubmittedTokensAreCheckedBeforeAnyRequest finds accepted, so a test using it gets past the shape
// check and on to Discord's answer.
const std::string good_token = "MTEyMzQ1Njc4OTAxMjM0NTY3OA.GhIjKl.abcdefghijklmnopqrstuvwxyz01234";
// A script of one answer for the account request. One entry serves repeated requests too: in the
// table of submitted tokens a single scripted 401 answers two submissions.
constexpr std::string_view me = R"([{"status":200,"json":{"id":"555","username":"trader"}}])";

// Gives each test its own data directory, runtime and fake Discord, so stored tokens and logged
// requests do not carry over from one test to the next. Clients made within one test share the
// data directory, which lets a later client meet what an earlier one left there.
class DiscordClientTest : public ::testing::Test {
protected:
    // The variable belongs to the whole process and stays set after the test; the next fixture
    // overwrites it. The body runs once all members are built, so config_home already has its path
    // although it is declared further down.
    DiscordClientTest() { ::setenv("XDG_CONFIG_HOME", (config_home.path()).c_str(), 1); }

    // The token passed here acts as the configured one, which start() checks; tests of the
    // submitted kind leave it out and use submit_authorization instead. REST and gateway addresses
    // both point at the fake, and fast_timing() replaces the client's usual timing.
    std::shared_ptr<DiscordClient> make_client(std::optional<std::string> configured_token = std::nullopt, bool user_mode = false)
    {
        DiscordConfiguration configuration;
        configuration.user_mode = user_mode;
        configuration.token = std::move(configured_token);
        configuration.api_base_url = fake.api_base();
        configuration.gateway_url = fake.gateway_url();
        configuration.session_directory = data.path() / "discord" / "default";
        auto rest = DiscordRestClient::create(configuration);
        EXPECT_TRUE(rest.has_value());
        return std::make_shared<DiscordClient>(
            configuration, data.path(), DiscordClientParts { *rest, make_websocket_connector(std::chrono::seconds(10)), fast_timing() });
    }

    // Polls the state every 10 ms, so a state that lasts less than that can be missed. Use it for
    // states that stay, such as Ready; a passing one needs a script that holds it open.
    bool wait_state(DiscordClient& client, AuthorizationKind kind)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (rt.block_on(client.authorization_state()).kind == kind)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Running out of time is reported as false instead of as a failure here, so the caller's
        // expectation names the place and the state that did not come.
        return false;
    }

    // The token lies directly in the data directory, beside the "discord" directory and not in the
    // session directory below it.
    std::filesystem::path token_file() const { return data.path() / "source-discord-token.bin"; }
    // Counts the REST requests since the fake started. Gateway traffic is logged under other
    // kinds, such as "frame" and "ws_end", and does not add to it.
    std::size_t requests() { return FakeDiscord::matching(fake.log(), "http").size(); }

    // Members are destroyed in reverse order: the fake first, then the runtime, the directories
    // last. Work still on the runtime therefore ends before the directory objects do.
    TempDir config_home;
    TempDir data;
    runtime::Runtime rt { 2 };
    FakeDiscord fake;
};

// Starting without a token is a success that leaves the client initialized and waiting, not an
// error. The gateway task must not run yet, as it would have nothing to identify with.
TEST_F(DiscordClientTest, WithoutAnyTokenStartWaitsAndSendsNothing)
{
    auto client = make_client();
    ASSERT_OK(rt.block_on(client->start()));
    EXPECT_EQ(rt.block_on(client->authorization_state()).kind, AuthorizationKind::WaitingForToken);
    // Absence can only be shown by waiting: a request sent wrongly in the background gets 200 ms
    // to reach the fake's log.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The whole log is examined, not just its "http" entries, so gateway traffic would fail the
    // test as well.
    EXPECT_TRUE(fake.log().as_array().empty());
    auto status = client->runtime_status();
    EXPECT_TRUE(status.initialized);
    EXPECT_FALSE(status.receive_loop_running);
    // A second start does nothing.
    ASSERT_OK(rt.block_on(client->start()));
    EXPECT_TRUE(fake.log().as_array().empty());
    // The session directory exists even though no token was supplied and no session was begun.
    EXPECT_TRUE(std::filesystem::is_directory(data.path() / "discord" / "default"));
}

// A 401 for the configured token must not fail start(): the client falls back to waiting and
// explains itself through the diagnostic. The token must be gone both from disk and from memory,
// which the missing file and the refused listing show separately.
TEST_F(DiscordClientTest, RejectedConfiguredTokenIsNeitherStoredNorKept)
{
    fake.rest("/api/v10/users/@me", R"([{"status":401,"json":{"message":"401: Unauthorized"}}])");
    auto client = make_client(good_token);
    ASSERT_OK(rt.block_on(client->start()));
    EXPECT_EQ(rt.block_on(client->authorization_state()).kind, AuthorizationKind::WaitingForToken);
    EXPECT_EQ(client->runtime_status().diagnostic, std::optional<std::string>("The stored Discord token is no longer valid. Sign in again."));
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    // Had the client kept the rejected token, this call would go to Discord and bring back an HTTP
    // error instead of not_configured.
    auto listed = rt.block_on(client->list_channels());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), SourceError::not_configured("no Discord token has been supplied yet"));

    // A corrected token on the next start is checked, stored and used.
    fake.rest("/api/v10/users/@me", std::string(me));
    // The configured token is fixed when a client is made, so a corrected one needs a new client.
    // It works on the same data directory, where the rejected attempt must have left no token
    // file.
    auto next = make_client(good_token);
    ASSERT_OK(rt.block_on(next->start()));
    EXPECT_TRUE(std::filesystem::exists(token_file()));
    EXPECT_EQ(rt.block_on(next->authorization_state()).kind, AuthorizationKind::Connecting);
}

// Follows one sign-in from submission to logout: the token is checked by REST, stored, sent in
// IDENTIFY, and the state becomes Ready with READY. Logout must undo all of it: file, state and
// gateway connection.
TEST_F(DiscordClientTest, SubmittedTokenIsStoredThenConnectsAndLogoutDeletesIt)
{
    fake.rest("/api/v10/users/@me", std::string(me));
    // READY comes a while after IDENTIFY, so CONNECTING can be seen first.
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},{"sleep":0.5},)"
                 R"({"send":{"op":0,"t":"READY","s":1,"d":{"session_id":"s","resume_gateway_url":"ws://x"}}},{"hold":true}]])");
    auto client = make_client();
    // Taken before the submission so that the change to Connecting reaches it.
    auto watcher = client->watch_authorization();
    LogCapture logs;
    // The blanks and the newline around the token imitate a careless paste. The client must trim
    // them, since they are not part of a valid token.
    ASSERT_OK(rt.block_on(client->submit_authorization({ SourceAuthorizationInput::Kind::Token, "  " + good_token + "\n" })));
    EXPECT_TRUE(std::filesystem::exists(token_file()));
    EXPECT_EQ(watcher.borrow_and_update().kind, AuthorizationKind::Connecting);
    EXPECT_TRUE(wait_state(*client, AuthorizationKind::Ready));
    EXPECT_TRUE(client->runtime_status().transport_ready);
    EXPECT_TRUE(client->runtime_status().receive_loop_running);
    auto identify = fake.wait_for("frame", 1, 20, 2);
    ASSERT_EQ(identify.size(), 1u);
    // The quotes on both sides make this an exact match: a token sent with its surrounding blanks
    // would not be found.
    EXPECT_NE(frame_text(identify[0]).find("\"token\":\"" + good_token + "\""), std::string::npos);
    EXPECT_EQ(count_lines(logs, "Discord token accepted"), 1u);
    // The token must not appear in any captured line, not even in the one that reports its
    // acceptance.
    EXPECT_EQ(count_lines(logs, good_token), 0u);

    ASSERT_OK(rt.block_on(client->logout()));
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_EQ(rt.block_on(client->authorization_state()).kind, AuthorizationKind::WaitingForToken);
    EXPECT_FALSE(client->runtime_status().transport_ready);
    fake.wait_for("ws_end", 1);
}

// A submission passes through three gates: its kind, its shape, then Discord's own answer. A token
// that fails on shape must cost no request. Whichever gate refuses it, nothing is stored and the
// state does not move.
TEST_F(DiscordClientTest, SubmittedTokensAreCheckedBeforeAnyRequest)
{
    fake.rest("/api/v10/users/@me", R"([{"status":401,"json":{"message":"401: Unauthorized"}}])");
    auto client = make_client();
    const std::string malformed = "invalid authorization input: that does not look like a Discord token. Copy the whole value, which "
                                  "has three parts separated by dots.";
    const std::string rejected = "invalid authorization input: Discord rejected this token. It may have been reset by signing out "
                                 "elsewhere or by a password change.";
    // The suffix ".b.c" takes 4 characters, so the result has exactly the size asked for:
    // shaped(50) is 46 letters and the suffix. Sizes below 4 would wrap around, as the subtraction
    // is unsigned.
    auto shaped = [](std::size_t size) { return std::string(size - 4, 'a') + ".b.c"; };
    struct Case {
        std::string token;
        std::string error;
        bool reaches_discord;
    };
    // The sizes 49 and 50, then 128 and 129, stand on either side of the two length limits. The
    // next three tokens are 62 characters long, well within them, so only the fourth part, the
    // plus or the slash can be what gets them refused.
    const Case cases[] = {
        { shaped(49), malformed, false },
        { shaped(50), rejected, true },
        { shaped(128), rejected, true },
        { shaped(129), malformed, false },
        { shaped(60) + ".d", malformed, false },
        { "a+" + shaped(60), malformed, false },
        { "a/" + shaped(60), malformed, false },
        { "", malformed, false },
    };
    for (const auto& c : cases) {
        // The fake's log keeps growing over the cases, so each one is judged by the difference and
        // not by the total.
        auto before = requests();
        auto submitted = rt.block_on(client->submit_authorization({ SourceAuthorizationInput::Kind::Token, c.token }));
        ASSERT_FALSE(submitted.has_value());
        EXPECT_EQ(submitted.error().text(), c.error) << c.token.size();
        EXPECT_EQ(requests() - before, c.reaches_discord ? 1u : 0u);
    }
    // A code is refused for its kind, with a text of its own, before its content matters.
    auto code = rt.block_on(client->submit_authorization({ SourceAuthorizationInput::Kind::Code, "12345" }));
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().text(), "Discord does not accept a CODE to sign in");
    // Unlike a 401, a 403 does not say that the token is bad. It comes back as an HTTP error with
    // Discord's message, and the token is still not stored.
    fake.rest("/api/v10/users/@me", R"([{"status":403,"json":{"message":"Forbidden here"}}])");
    auto forbidden = rt.block_on(client->submit_authorization({ SourceAuthorizationInput::Kind::Token, good_token }));
    ASSERT_FALSE(forbidden.has_value());
    EXPECT_EQ(forbidden.error(), SourceError::http(403, "Forbidden here"));
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    // Uninitialized, not WaitingForToken: start() was not called here, and a refused submission
    // does not count as one.
    EXPECT_EQ(rt.block_on(client->authorization_state()).kind, AuthorizationKind::Uninitialized);
}

// Listing joins the channels of each guild with the direct messages. Text channels (type 0) and
// announcement channels (type 5) are kept, voice (type 2) is left out, and so is the private entry
// of type 13. A direct message takes its title from the other person's user name.
TEST_F(DiscordClientTest, ListsReachableGuildChannelsAndDirectMessagesInOrder)
{
    fake.rest("/api/v10/users/@me", std::string(me));
    fake.rest("/api/v10/users/@me/guilds",
        R"([{"status":200,"json":[{"id":"1","name":"Zeta"},{"id":"2","name":"alpha"},{"id":"3","name":"Locked"},{"id":"../x","name":"Odd"}]}])");
    fake.rest("/api/v10/guilds/1/channels",
        R"([{"status":200,"json":[{"id":"11","name":"signals","type":0},{"id":"12","name":"Voice","type":2},{"id":"13","name":"News","type":5}]}])");
    fake.rest("/api/v10/guilds/2/channels", R"([{"status":200,"json":[{"id":"21","name":"b-room","type":0},{"id":"22","name":"A-room","type":0}]}])");
    // A guild that answers 403 is skipped and the rest is still listed. The same guild answering
    // 500 further down fails the whole listing.
    fake.rest("/api/v10/guilds/3/channels", R"([{"status":403,"json":{"message":"Missing Access"}}])");
    fake.rest("/api/v10/users/@me/channels",
        R"([{"status":200,"json":[{"id":"31","type":1,"recipients":[{"id":"7","username":"bob","discriminator":"0"}]},{"id":"32","type":13}]}])");
    auto client = make_client();
    ASSERT_OK(rt.block_on(client->submit_authorization({ SourceAuthorizationInput::Kind::Token, good_token })));
    auto listed = rt.block_on(client->list_channels());
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& channel : *listed)
        seen.emplace_back(channel.parent_title.value_or(""), channel.title);
    // Both levels are sorted without regard to case, and the direct messages take their place
    // among the guilds by title. A plain byte order would give "Direct messages", "Zeta", "alpha",
    // with "alpha" last because capitals sort first.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>> {
                        { "alpha", "A-room" }, { "alpha", "b-room" }, { "Direct messages", "bob" }, { "Zeta", "News" }, { "Zeta", "signals" } }));
    // The odd guild id never reached a request path.
    for (const auto& request : FakeDiscord::matching(fake.log(), "http"))
        EXPECT_EQ(request.find("path")->as_string().find(".."), std::string::npos);

    // Scripting a path again replaces its answer. A server error must not pass for a guild without
    // access, or its channels would silently be missing from the list.
    fake.rest("/api/v10/guilds/3/channels", R"([{"status":500,"json":{"message":"boom"}}])");
    auto broken = rt.block_on(client->list_channels());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), SourceError::http(500, "boom"));
}

TEST_F(DiscordClientTest, SelectionLimitsAndIds)
{
    auto client = make_client();
    std::vector<std::string> hundred;
    for (int i = 0; i < 100; ++i)
        hundred.push_back(std::to_string(i));
    ASSERT_OK(rt.block_on(client->set_monitored_channels(hundred)));
    auto too_many = hundred;
    // "1" is already in the list, so there are 101 entries but only 100 different ids. The refusal
    // shows that the limit applies to the entries as given, before duplicates are merged.
    too_many.push_back("1");
    auto refused = rt.block_on(client->set_monitored_channels(too_many));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "invalid authorization input: at most 100 Discord channels can be monitored at once");
    // Ids are unsigned 64-bit numbers in decimal: 18446744073709551616 is 2^64, one more than
    // fits. "1a" shows that the whole text must be a number, not just its beginning.
    for (std::string bad : { "-5", "", "18446744073709551616", "1a" }) {
        // The valid "7" comes first, so the error must name the entry that is wrong, and one bad
        // id refuses the whole selection.
        auto result = rt.block_on(client->set_monitored_channels({ "7", bad }));
        ASSERT_FALSE(result.has_value()) << bad;
        EXPECT_EQ(result.error().text(), "invalid authorization input: '" + bad + "' is not a Discord channel id");
    }
    // A leading plus is accepted, and 18446744073709551615 is 2^64 - 1, the largest id that fits.
    ASSERT_OK(rt.block_on(client->set_monitored_channels({ "+5", "18446744073709551615" })));
    // An empty selection is valid and means that no channel is followed.
    ASSERT_OK(rt.block_on(client->set_monitored_channels({})));
}

// Sends one post of each sort through the gateway and expects just two events, ids 2 and 7. The
// others must be dropped, each for its own reason: channel not selected, no content, blank
// content, a deletion, or a missing id or channel.
TEST_F(DiscordClientTest, MessagesOfSelectedChannelsBecomeEvents)
{
    fake.rest("/api/v10/users/@me", std::string(me));
    // content_member is pasted in as raw JSON with its own leading comma, so an empty argument
    // yields a post that has no content member at all, which differs from one whose content is
    // blank.
    auto message = [](std::string_view type, std::string_view channel, std::string_view id, std::string_view content_member) {
        return R"({"send":{"op":0,"t":")" + std::string(type) + R"(","s":2,"d":{"id":")" + std::string(id) + R"(","channel_id":")"
            + std::string(channel) + R"(")" + std::string(content_member) + R"(,"timestamp":"2026-03-01T10:00:00.5+02:00"}}})";
    };
    // Posts 4 and 5 both have blank content, yet the warning about it may come only once. The last
    // two posts lack the id and the channel respectively; they are written out because the helper
    // puts in both.
    fake.gateway(R"([[{"send":{"op":10,"d":{"heartbeat_interval":60000}}},{"expect":2},)"
        + message("MESSAGE_CREATE", "99", "1", R"(,"content":"not followed")") + ","
        + message("MESSAGE_CREATE", "42", "2", R"(,"content":"  BUY EURUSD 1.1\n")") + ","
        + message("MESSAGE_UPDATE", "42", "3", "") + "," + message("MESSAGE_CREATE", "42", "4", R"(,"content":"   ")") + ","
        + message("MESSAGE_CREATE", "42", "5", R"(,"content":" ")") + "," + message("MESSAGE_DELETE", "42", "6", "") + ","
        + message("MESSAGE_UPDATE", "42", "7", R"(,"content":"edited")") + ","
        + R"({"send":{"op":0,"t":"MESSAGE_CREATE","s":3,"d":{"channel_id":"42","content":"SELL GOLD 2350"}}},)"
        + R"({"send":{"op":0,"t":"MESSAGE_CREATE","s":4,"d":{"id":"8","content":"SELL GOLD 2350"}}},{"hold":true}]])");
    auto client = make_client(); // bot mode
    // Selected before signing in, so the very first post is already judged against the selection.
    ASSERT_OK(rt.block_on(client->set_monitored_channels({ "42" })));
    // Subscribed before the token is submitted, as the gateway starts sending right after that and
    // an event sent earlier would be missed.
    auto events = client->subscribe();
    LogCapture logs;
    // Lets debug lines into the capture as well, so that the counts at the end also cover messages
    // logged below the usual level.
    log::set_filter(log::Filter::parse_or_info("debug"));
    ASSERT_OK(rt.block_on(client->submit_authorization({ SourceAuthorizationInput::Kind::Token, good_token })));

    auto first = events.recv_blocking(std::chrono::seconds(20));
    ASSERT_EQ(first.status, support::channels::RecvStatus::Value);
    EXPECT_EQ(first.value->text, "BUY EURUSD 1.1");
    EXPECT_EQ(first.value->message_id, "2");
    EXPECT_EQ(first.value->channel_id, "42");
    EXPECT_EQ(first.value->account_id, "discord:default");
    EXPECT_EQ(first.value->kind, sources::SourceMessageKind::New);
    EXPECT_EQ(first.value->source, SourceType::Discord);
    // 10:00:00.5 at an offset of +02:00 is 08:00:00.5 UTC: the offset is applied and the fraction
    // kept.
    EXPECT_EQ(first.value->source_created_at, *support::parse_time("2026-03-01T08:00:00.5Z"));
    auto second = events.recv_blocking(std::chrono::seconds(20));
    ASSERT_EQ(second.status, support::channels::RecvStatus::Value);
    EXPECT_EQ(second.value->message_id, "7");
    EXPECT_EQ(second.value->kind, sources::SourceMessageKind::Edited);
    // No third event may follow the edit. The wait also gives the gateway task time to handle the
    // two incomplete posts scripted after it, whose warnings are checked next.
    EXPECT_EQ(events.recv_blocking(std::chrono::milliseconds(200)).status, support::channels::RecvStatus::Empty);
    // A post without its channel or its id is dropped with a warning that does not show its text.
    log::flush();
    auto dropped = logs.containing("a Discord message came without its channel or its id and was dropped");
    ASSERT_EQ(dropped.size(), 2u);
    for (const auto& line : dropped) {
        EXPECT_THAT(line, ::testing::HasSubstr(R"("level":"WARN")"));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("GOLD")));
    }
    // The warnings come in the order of the posts. Each names the member that is lacking, and the
    // first still gives the channel, which helps to trace the post.
    EXPECT_THAT(dropped[0], ::testing::HasSubstr(R"("lacking":"id","channel":"42")"));
    EXPECT_THAT(dropped[1], ::testing::HasSubstr(R"("lacking":"channel_id")"));

    EXPECT_EQ(count_lines(logs, "a Discord message arrived from a channel that is not selected"), 1u);
    EXPECT_EQ(count_lines(logs, "\"channel\":\"99\""), 1u);
    // The empty-text warning comes once per task and names the bot application's intent.
    EXPECT_EQ(count_lines(logs, std::string(bot_content_warning)), 1u);
    // The diagnostic outlives the readable edit with id 7, which came after the blank posts.
    EXPECT_EQ(client->runtime_status().diagnostic, std::optional<std::string>(std::string(bot_content_warning)));
}

TEST(DiscordMessages, ReplyReferenceAndTimestamp)
{
    MonitoredChannelSet monitored;
    monitored.ids = { "1" };
    struct Case {
        std::string data;
        std::optional<std::string> reply;
        // Whether the creation time falls back to the time of receipt, which happens when the
        // post's own timestamp is absent or unusable.
        bool created_is_received;
    };
    // A message_id inside message_reference decides whenever the member is present, even as null:
    // the second case then has no reply although referenced_message has an id. Only where the
    // member is missing does the id of referenced_message count. As for the times, 64 bits of
    // nanoseconds reach about 292 years either way from 1970, so 2300 and 1600 both lie outside.
    const Case cases[] = {
        { R"({"id":"9","channel_id":"1","content":"x","message_reference":{"message_id":"5"},"referenced_message":{"id":"6"},"timestamp":"2026-01-01T00:00:00Z"})", "5", false },
        { R"({"id":"9","channel_id":"1","content":"x","message_reference":{"message_id":null},"referenced_message":{"id":"6"}})", std::nullopt, true },
        { R"({"id":"9","channel_id":"1","content":"x","referenced_message":{"id":"6"},"timestamp":"yesterday"})", "6", true },
        { R"({"id":"9","channel_id":"1","content":"x","message_reference":{"guild_id":"3"},"referenced_message":{"id":"6"}})", "6", true },
        // Times a 64-bit nanosecond count cannot hold count as absent.
        { R"({"id":"9","channel_id":"1","content":"x","timestamp":"2300-01-01T00:00:00+00:00"})", std::nullopt, true },
        { R"({"id":"9","channel_id":"1","content":"x","timestamp":"1600-01-01T00:00:00+00:00"})", std::nullopt, true },
    };
    for (const auto& c : cases) {
        auto parsed = parse_message("MESSAGE_CREATE", *support::json::parse(c.data), "discord:default", monitored);
        ASSERT_TRUE(std::holds_alternative<sources::SourceMessageEvent>(parsed)) << c.data;
        const auto& event = std::get<sources::SourceMessageEvent>(parsed);
        EXPECT_EQ(event.reply_to_message_id, c.reply) << c.data;
        EXPECT_EQ(event.source_created_at == event.received_at, c.created_is_received) << c.data;
    }
    // The id here is a JSON number, not a text. Such a message is reported as unreadable instead
    // of having its id converted.
    auto unreadable = parse_message("MESSAGE_CREATE", *support::json::parse(R"({"id":9,"channel_id":"1","content":"x"})"), "d", monitored);
    ASSERT_TRUE(std::holds_alternative<MessageSkip>(unreadable));
    EXPECT_EQ(std::get<MessageSkip>(unreadable).reason, MessageSkip::Reason::Unreadable);
}

// Whether a page of history calls for the page before it, and what of the pages is handed over.
TEST(DiscordCatchUp, PagingStopsWhereNothingMoreCanBeMissed)
{
    // Read once and used for the pages as well as for the calls, so ages are exact and do not
    // depend on how long the test takes.
    auto now = support::utc_now();
    // A page as Discord answers it, newest first: ids first + count - 1 down to first, the oldest
    // posted oldest_age ago (none: no readable time), the others a minute ago.
    auto page = [&](int first, int count, std::optional<std::chrono::seconds> oldest_age, std::string oldest_id = "") {
        std::vector<support::json::Value> messages;
        for (int id = first + count - 1; id >= first; --id) {
            bool oldest = id == first;
            std::optional<support::TimePoint> posted = now - std::chrono::seconds(60);
            if (oldest)
                posted = oldest_age ? std::optional(now - *oldest_age) : std::nullopt;
            // oldest_id goes in as raw JSON, which lets a case make it a number (101) or a text
            // with its own quotes. Without a posted time the timestamp member is left out
            // altogether.
            std::string text = R"({"id":)" + (oldest && !oldest_id.empty() ? oldest_id : "\"" + std::to_string(id) + "\"")
                + (posted ? R"(,"timestamp":")" + support::format_json_time(*posted) + "\"" : std::string()) + "}";
            messages.push_back(*support::json::parse(text));
        }
        return messages;
    };
    using std::chrono::seconds;
    struct Case {
        const char* name;
        std::vector<support::json::Value> page;
        std::optional<std::string> stored;
        // The id to ask for the next older page with; none means that paging stops.
        std::optional<std::string> before;
    };
    // A page of 99 is not full, so nothing older exists. With 101 stored the page reaches it; with
    // 100 or 99 stored it does not, and paging goes on. "99" shows that ids compare as numbers: as
    // text it would sort after "101" and stop the paging too soon. An unreadable time does not
    // stop it either, while an unusable oldest id gives way to the next one, 102.
    const Case cases[] = {
        { "short page", page(101, 99, seconds(60)), std::nullopt, std::nullopt },
        { "full and fresh", page(101, 100, seconds(60)), std::nullopt, "101" },
        { "reaches the stored message", page(101, 100, seconds(60)), "101", std::nullopt },
        { "stops just short of it", page(101, 100, seconds(60)), "100", "101" },
        { "stored id is shorter", page(101, 100, seconds(60)), "99", "101" },
        { "reaches past the horizon", page(101, 100, catch_up_horizon + seconds(5)), std::nullopt, std::nullopt },
        { "past the horizon with something stored", page(101, 100, catch_up_horizon + seconds(5)), "7", std::nullopt },
        { "oldest time unreadable", page(101, 100, std::nullopt), std::nullopt, "101" },
        // An id that is not a decimal text never names a page.
        { "oldest id a number", page(101, 100, seconds(60), "101"), std::nullopt, "102" },
        { "oldest id not decimal", page(101, 100, seconds(60), R"("1o1")"), std::nullopt, "102" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(older_page_before(c.page, c.stored, now), c.before) << c.name;

    // Two pages that overlap: each message once, oldest first.
    auto pages = page(101, 100, seconds(60));
    // The pages hold ids 200 to 101 and 150 to 51, so 101 to 150 appear twice.
    std::ranges::move(page(51, 100, seconds(60)), std::back_inserter(pages));
    // With 60 as the stored id, 61 to 200 remain, which makes 140 messages once the 50 duplicates
    // are merged. No followed_since is given, so no time limit applies.
    auto missed = messages_to_catch_up(std::move(pages), "60", std::nullopt, now);
    ASSERT_EQ(missed.size(), 140u);
    for (std::size_t i = 0; i < missed.size(); ++i)
        EXPECT_EQ(missed[i].find("id")->as_string(), std::to_string(61 + i));

    // A channel taken up again: only what was posted since (at the same instant included); one
    // whose time cannot be read cannot tell.
    auto handed = [&](std::vector<support::json::Value> recent, support::TimePoint followed_since) {
        std::vector<std::string> ids;
        for (const auto& message : messages_to_catch_up(std::move(recent), "60", followed_since, now))
            ids.push_back(message.find("id")->as_string());
        return ids;
    };
    // Message 61 was posted 300 seconds ago, before the channel was taken up 120 seconds ago, and
    // is left out; 62 and 63 are 60 seconds old and stay.
    EXPECT_EQ(handed(page(61, 3, seconds(300)), now - seconds(120)), (std::vector<std::string> { "62", "63" }));
    // Posted at exactly the instant the channel was taken up, 62 and 63 still count. This needs
    // the written timestamp to read back as the same instant, with no fraction lost.
    EXPECT_EQ(handed(page(61, 3, seconds(300)), now - seconds(60)), (std::vector<std::string> { "62", "63" }));
    // One second later, the same posts are too old and nothing is left.
    EXPECT_EQ(handed(page(61, 3, seconds(300)), now - seconds(59)), std::vector<std::string> {});
    // Here 62 and 63 are older than the 30 seconds, but 61 has no readable time. It is handed over
    // all the same, since a repeated message does less harm than a lost one.
    EXPECT_EQ(handed(page(61, 3, std::nullopt), now - seconds(30)), (std::vector<std::string> { "61" }));
}

}
}
