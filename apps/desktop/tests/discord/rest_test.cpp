// Discord's REST client against the local fake Discord: headers, the rate-limit retry, the error
// mapping, strict decoding and TLS verification.
#include "discord/fake_discord.hpp"

#include "runtime.hpp"
#include "sources/discord/rest.hpp"

namespace tessarine::testing {
namespace {

using sources::SourceChannel;
using sources::SourceChannelType;
using sources::SourceError;
using sources::SourceType;
using namespace sources::discord;

// Kept as a view, so each call below builds its own std::string from it. The expected
// Authorization values are derived from the same constant.
constexpr std::string_view token = "MTA.fake-token.value";

// GoogleTest builds a new fixture object for each test, so scripted routes and the request log
// never carry over between tests. Loops inside one test get no such reset and have to clear the
// log themselves wherever they count requests.
class DiscordRest : public ::testing::Test {
protected:
    // Builds a client from a configuration in which only these four settings are changed. The
    // default retry ceiling is read from a default-constructed DiscordConfiguration, so a test
    // that does not pass one runs with the configuration's own value instead of a copy that could
    // drift.
    std::shared_ptr<DiscordRestClient> client(std::string base, bool user_mode = true, std::uint32_t timeout_seconds = 15,
        double max_retry_after_seconds = DiscordConfiguration {}.max_retry_after_seconds)
    {
        DiscordConfiguration configuration;
        configuration.api_base_url = std::move(base);
        configuration.user_mode = user_mode;
        configuration.request_timeout_seconds = timeout_seconds;
        configuration.max_retry_after_seconds = max_retry_after_seconds;
        auto made = DiscordRestClient::create(configuration);
        EXPECT_TRUE(made.has_value());
        return *made;
    }

    // Narrows the fake's log to its "http" entries. Tests index the result as oldest first:
    // seen[0] is the first attempt and seen[1] the retry.
    std::vector<support::json::Value> requests() { return FakeDiscord::matching(fake.log(), "http"); }

    // Looks a header up by exact, case-sensitive name and returns the first match. The "(absent)"
    // marker makes a missing header show up as a readable mismatch, distinct from a header sent
    // with an empty value.
    static std::string header(const support::json::Value& request, std::string_view name)
    {
        for (const auto& pair : request.find("headers")->as_array())
            if (pair.as_array()[0].as_string() == name)
                return pair.as_array()[1].as_string();
        return "(absent)";
    }

    runtime::Runtime rt { 2 };
    FakeDiscord fake;
};

TEST_F(DiscordRest, SendsOnlyTheModesHeadersToTheJoinedUrl)
{
    // Scripted once for both rounds, so the "clear" inside the loop has to empty the log while
    // leaving this route in place. The null global_name and the missing discriminator must both
    // decode to nullopt, and the unlisted "extra" key must be ignored.
    fake.rest("/api/v10/users/@me", R"([{"status":200,"json":{"id":"42","username":"trader","global_name":null,"extra":[1]}}])");
    struct Case {
        bool user_mode;
        std::string user_agent;
        std::string authorization;
    };
    for (const auto& c : { Case { true, std::string(user_mode_user_agent), std::string(token) },
             Case { false, std::string(bot_mode_user_agent), "Bot " + std::string(token) } }) {
        // Without this the second round would also see the first round's request, and the size
        // check of 1 would fail.
        fake.command(R"({"op":"clear"})");
        // Two trailing slashes on the base, a leading one on nothing: one '/' between them.
        auto rest = client(fake.api_base() + "//", c.user_mode);
        auto user = rt.block_on(rest->current_user(std::string(token)));
        ASSERT_TRUE(user.has_value()) << user.error().text();
        EXPECT_EQ(*user, (DiscordUser { "42", "trader", std::nullopt, std::nullopt }));
        auto seen = requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].find("path")->as_string(), "/api/v10/users/@me");
        std::vector<std::string> names;
        for (const auto& pair : seen[0].find("headers")->as_array())
            names.push_back(pair.as_array()[0].as_string());
        // The match is exact apart from order: a header the HTTP library adds by itself, or one
        // sent twice, fails here just as a missing one does.
        EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "User-Agent", "Authorization"));
        EXPECT_EQ(header(seen[0], "User-Agent"), c.user_agent);
        EXPECT_EQ(header(seen[0], "Authorization"), c.authorization);
    }
}

TEST_F(DiscordRest, RateLimitRetryWaitsTheClampedRetryAfterOnce)
{
    struct Case {
        std::string body;
        double expected_wait;
    };
    // A number is used after clamping to the range from 0 to the ceiling: 0.25 stays, 42 becomes
    // 2.0 and -1 becomes 0. A missing field, a string such as "5" or a body that is not JSON gives
    // the default of one second.
    const Case cases[] = {
        { R"({"retry_after":0.25})", 0.25 },
        { R"({"retry_after":42})", 2.0 },
        { R"({"retry_after":-1})", 0.0 },
        { R"({"message":"slow down"})", 1.0 },
        { R"({"retry_after":"5"})", 1.0 },
        { "not json", 1.0 },
    };
    // A ceiling of 2 s, not the agent's 10, clamps the long wait the same way in less time.
    auto rest = client(fake.api_base(), true, 15, 2.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake.command(R"({"op":"clear"})");
        // Wrapping the body in a JSON string value makes to_string quote and escape it, so even
        // "not json" can be embedded in the script and reaches the client unchanged.
        support::json::Value body_text(c.body);
        // The answers are served in order: 429 for the first request, 200 for the retry. Success
        // therefore proves that the client asked again.
        fake.rest("/api/v10/users/@me",
            R"([{"status":429,"body":)" + support::json::to_string(body_text) + R"(},{"status":200,"json":{"id":"1","username":"u"}}])");
        auto user = rt.block_on(rest->current_user(std::string(token)));
        ASSERT_TRUE(user.has_value()) << user.error().text();
        auto seen = requests();
        ASSERT_EQ(seen.size(), 2u);
        // Both times are the fake's own log stamps, so the difference covers the client's wait
        // plus the overhead of sending the second request. That overhead is why the upper bound is
        // looser than the lower one.
        double waited = seen[1].find("t")->to_double() - seen[0].find("t")->to_double();
        // Worked windows: 0.25 accepts 0.23 up to 0.95 seconds, the default of 1.0 accepts 0.98 up
        // to 3.0, and the clamped 42 accepts 1.98 up to 4.0.
        EXPECT_GE(waited, c.expected_wait - 0.02);
        // Short waits must stay clear of the one-second default; longer ones may be late.
        EXPECT_LT(waited, c.expected_wait + (c.expected_wait < 1.0 ? 0.7 : 2.0));
    }
}

TEST_F(DiscordRest, SecondRateLimitIsAnErrorWithoutAThirdRequest)
{
    // The third answer is a success on purpose: a client that retried twice would return a user
    // and fail the check below. A retry_after of 0 makes the one permitted retry immediate, and
    // the different messages show that the error comes from the second answer.
    fake.rest("/api/v10/users/@me",
        R"([{"status":429,"json":{"retry_after":0,"message":"first"}},{"status":429,"json":{"retry_after":1e9,"message":"You are being rate limited."}},{"status":200,"json":{"id":"1","username":"u"}}])");
    auto user = rt.block_on(client(fake.api_base(), true, 15, 2.0)->current_user(std::string(token)));
    ASSERT_FALSE(user.has_value());
    // The error keeps the wait Discord named, within the ceiling, for whoever asks again.
    EXPECT_EQ(user.error(), SourceError::http(429, "You are being rate limited.", std::chrono::seconds(2)));
    // Gives a request sent just after the error was returned time to reach the log before the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(DiscordRest, ErrorStatusesCarryDiscordsMessageElseTheReasonPhrase)
{
    struct Case {
        std::string response;
        SourceError expected;
    };
    // The message is used only when it is text: an empty body or the number 7 falls back to the
    // standard phrase for the status. Status 570 has no such phrase, so the fixed "request failed"
    // appears, and the reason "Odd" sent by the server is not used.
    const Case cases[] = {
        { R"({"status":401,"json":{"message":"401: Unauthorized token","code":0}})", SourceError::http(401, "401: Unauthorized token") },
        { R"({"status":401,"body":""})", SourceError::http(401, "Unauthorized") },
        { R"({"status":403,"json":{"message":7}})", SourceError::http(403, "Forbidden") },
        { R"({"status":570,"body":"<html>","reason":"Odd"})", SourceError::http(570, "request failed") },
    };
    auto rest = client(fake.api_base());
    for (const auto& c : cases) {
        // Scripting the same path again replaces the previous answer, so each round sees its own
        // case. Requests are not counted here, so the log needs no clearing.
        fake.rest("/api/v10/users/@me", "[" + c.response + "]");
        auto user = rt.block_on(rest->current_user(std::string(token)));
        ASSERT_FALSE(user.has_value()) << c.response;
        EXPECT_EQ(user.error(), c.expected) << user.error().text();
    }
    EXPECT_EQ(SourceError::http(401, "Unauthorized").text(), "Discord HTTP 401: Unauthorized");
}

TEST_F(DiscordRest, DecodingIsStrict)
{
    struct Case {
        std::string path;
        std::string body;
        bool ok;
    };
    // A channel type must be an integer from 0 to 255: 300, -1 and 1.0 are refused, 255 is
    // accepted. Null is allowed for name and guild_id but not for recipients. One bad element
    // fails the whole list, as the valid first channel before type 300 shows.
    const Case cases[] = {
        { "users/@me", R"({"id":"1"})", false },                                     // no username
        { "users/@me", R"({"id":"1","username":"a","username":"b"})", false },       // a listed key twice
        { "users/@me", R"({"id":"1","username":"a","other":1,"other":2})", true },   // unlisted keys are ignored
        { "users/@me", R"({"id":"1","username":"a"} x)", false },                    // trailing text
        { "users/@me", R"({"id":1,"username":"a"})", false },                        // id not text
        { "users/@me/channels", R"([{"id":"1","type":1},{"id":"2","type":300}])", false },
        { "users/@me/channels", R"([{"id":"1","type":1.0}])", false },
        { "users/@me/channels", R"([{"id":"1","type":-1}])", false },
        { "users/@me/channels", R"([{"id":"1","type":255,"recipients":null}])", false },
        { "users/@me/channels", R"([{"id":"1","type":255,"name":null,"guild_id":null}])", true },
        { "users/@me/guilds", R"([{"id":"1"}])", false },
        { "users/@me/guilds", R"({"id":"1","name":"g"})", false },
    };
    auto rest = client(fake.api_base());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        support::json::Value body_text(c.body);
        fake.rest("/api/v10/" + c.path, R"([{"status":200,"body":)" + support::json::to_string(body_text) + "}]");
        // The three calls return different success types, so only the error is carried out of the
        // branches. An empty optional means the body was decoded.
        std::optional<SourceError> error;
        if (c.path == "users/@me") {
            auto got = rt.block_on(rest->current_user(std::string(token)));
            if (!got)
                error = got.error();
        } else if (c.path == "users/@me/channels") {
            auto got = rt.block_on(rest->private_channels(std::string(token)));
            if (!got)
                error = got.error();
        } else {
            auto got = rt.block_on(rest->guilds(std::string(token)));
            if (!got)
                error = got.error();
        }
        EXPECT_EQ(!error, c.ok) << (error ? error->text() : "decoded");
        if (error) {
            EXPECT_EQ(error->kind(), SourceError::Kind::InvalidResponse);
            // The message names the endpoint path without the base URL's /api/v10 prefix. Only the
            // start is compared, since the rest depends on what the decoder rejected.
            EXPECT_TRUE(error->text().starts_with("invalid source response: Discord response to /" + c.path + " could not be read: "))
                << error->text();
        }
    }
}

TEST_F(DiscordRest, PrivateChannelsTurnForbiddenIntoAnEmptyListButGuildChannelsDoNot)
{
    auto rest = client(fake.api_base());
    // Both statuses get the same treatment, although the test's name mentions only the first. The
    // two routes serve an identical answer, so the different results can only come from the
    // client's handling of each endpoint.
    for (int status : { 403, 404 }) {
        std::string answer = R"([{"status":)" + std::to_string(status) + R"(,"json":{"message":"Missing Access"}}])";
        fake.rest("/api/v10/users/@me/channels", answer);
        fake.rest("/api/v10/guilds/7/channels", answer);
        auto privates = rt.block_on(rest->private_channels(std::string(token)));
        ASSERT_TRUE(privates.has_value()) << privates.error().text();
        EXPECT_TRUE(privates->empty());
        auto guild = rt.block_on(rest->guild_channels(std::string(token), "7"));
        ASSERT_FALSE(guild.has_value());
        EXPECT_EQ(guild.error(), SourceError::http(static_cast<std::uint16_t>(status), "Missing Access"));
    }
}

TEST_F(DiscordRest, SlowAnswerTimesOutAndAControlCharacterInTheTokenSendsNothing)
{
    // The answer is held back for 4 seconds against a request timeout of 1 second, which leaves a
    // wide margin on a slow machine.
    fake.rest("/api/v10/users/@me", R"([{"status":200,"json":{"id":"1","username":"u"},"delay":4}])");
    auto slow = rt.block_on(client(fake.api_base(), true, 1)->current_user(std::string(token)));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), SourceError::timeout());

    // Removes the timed-out request from the log, so the emptiness check below speaks only for the
    // call with the bad token.
    fake.command(R"({"op":"clear"})");
    // Sent as it stands, the CR LF would end the Authorization header and start a second one. The
    // client has to refuse before sending, and its error must not quote the token, which the
    // search for "X-Other" checks.
    auto injected = rt.block_on(client(fake.api_base())->current_user("abc\r\nX-Other: 1"));
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(injected.error().kind(), SourceError::Kind::Internal);
    EXPECT_EQ(injected.error().text().find("X-Other"), std::string::npos);
    EXPECT_TRUE(requests().empty());

    // Plain http reaches loopback hosts only: the token never crosses a network in clear. This
    // is refused before any connection is tried.
    auto remote = rt.block_on(client("http://192.0.2.1/api/v10")->current_user(std::string(token)));
    ASSERT_FALSE(remote.has_value());
    EXPECT_EQ(remote.error().text(),
        "source operation failed: Discord request to /users/@me failed: Discord address must use https unless it names this computer");

    // Nothing listens on a closed port: the failure names the path.
    auto refused = rt.block_on(client("http://127.0.0.1:1/api/v10")->guilds(std::string(token)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("source operation failed: Discord request to /users/@me/guilds failed: "))
        << refused.error().text();
}

TEST(DiscordRestTls, VerifiesTheServerCertificate)
{
    runtime::Runtime rt { 2 };
    TempDir dir;
    // Uses its own fake with a certificate directory instead of the shared fixture. The directory
    // is declared first, so it is destroyed after the server that uses it.
    FakeDiscord fake(FakeDiscord::Options { dir.path(), false });
    fake.rest("/api/v10/users/@me", R"([{"status":200,"json":{"id":"1","username":"u"}}])");
    DiscordConfiguration configuration;
    // The certificate has to be valid for the numeric address as well as for the name, since the
    // host in the URL is what verification compares it with.
    for (std::string host : { "127.0.0.1", "localhost" }) {
        SCOPED_TRACE(host);
        // Must be in place before the client is created, and lasts only for this round. The
        // untrusted case after the loop depends on that trust having ended.
        TrustedCa trusted(fake.ca_file);
        configuration.api_base_url = fake.api_base(true, host);
        auto rest = DiscordRestClient::create(configuration);
        ASSERT_TRUE(rest.has_value());
        auto user = rt.block_on((*rest)->current_user(std::string(token)));
        EXPECT_TRUE(user.has_value()) << user.error().text();
    }
    // The same server is not trusted without its CA.
    {
        configuration.api_base_url = fake.api_base(true);
        auto untrusted = rt.block_on((*DiscordRestClient::create(configuration))->current_user(std::string(token)));
        ASSERT_FALSE(untrusted.has_value());
        EXPECT_TRUE(untrusted.error().text().starts_with("source operation failed: Discord request to /users/@me failed: "))
            << untrusted.error().text();
    }
}

TEST(DiscordRecords, DisplayNamesAndChannelRecords)
{
    struct UserCase {
        DiscordUser user;
        std::string name;
    };
    // A non-empty global name wins, even over a real discriminator. Otherwise the username is
    // used, with "#1234" added only when the discriminator is neither empty nor "0".
    const UserCase users[] = {
        { { "1", "ann", "Ann", "1234" }, "Ann" },
        { { "1", "ann", "", "0" }, "ann" },
        { { "1", "ann", std::nullopt, "1234" }, "ann#1234" },
        { { "1", "ann", std::nullopt, "" }, "ann" },
    };
    for (const auto& c : users)
        EXPECT_EQ(c.user.display_name(), c.name);

    DiscordUser bob { "2", "bob", std::nullopt, std::nullopt };
    DiscordUser cy { "3", "cy", "Cy", std::nullopt };
    // One list feeds both conversions below, so the expected tables show which types each keeps.
    // The third field is the numeric channel type, and the last holds the recipients used to name
    // an unnamed channel.
    std::vector<DiscordChannel> channels {
        { "10", std::string("general"), 0, std::string("9"), {} },
        { "11", std::string("voice"), 2, std::nullopt, {} },
        { "12", std::string("news"), 5, std::nullopt, {} },
        { "13", std::string("category"), 4, std::nullopt, {} },
        { "14", std::nullopt, 3, std::nullopt, { bob, cy } },
        { "15", std::string(""), 1, std::nullopt, {} },
    };
    std::vector<SourceChannel> guild;
    // Only types 0 and 5 survive, both as GuildText and in input order. The group label comes from
    // the argument: row 12 has no guild id and is still filed under "Guild".
    guild_channel_records(channels, "Guild", guild);
    std::vector<SourceChannel> expected_guild {
        { "10", "general", std::nullopt, std::string("Guild"), SourceType::Discord, SourceChannelType::GuildText },
        { "12", "news", std::nullopt, std::string("Guild"), SourceType::Discord, SourceChannelType::GuildText },
    };
    EXPECT_EQ(guild, expected_guild);

    std::vector<SourceChannel> privates;
    // Types 2 and 4 are dropped, type 3 becomes Group and the rest Private. An unnamed channel
    // takes its recipients' display names, so row 14 gives "bob, Cy". Row 15 has an empty name and
    // no recipients, and falls back to "Channel 15".
    private_channel_records(channels, privates);
    const std::string dm = "Direct messages";
    std::vector<SourceChannel> expected_private {
        { "10", "general", std::nullopt, dm, SourceType::Discord, SourceChannelType::Private },
        { "12", "news", std::nullopt, dm, SourceType::Discord, SourceChannelType::Private },
        { "14", "bob, Cy", std::nullopt, dm, SourceType::Discord, SourceChannelType::Group },
        { "15", "Channel 15", std::nullopt, dm, SourceType::Discord, SourceChannelType::Private },
    };
    EXPECT_EQ(privates, expected_private);
}

}
}
