/*
 * Checks how the agent's settings are read from environment variables: the defaults, the accepted
 * spellings, the exact error texts and which error wins when several values are wrong. The main
 * test walks a table in which a row gives the variables to set and either the expected error or a
 * check of the loaded record. The environment belongs to the whole process, so it is cleared
 * around each test and again before each load, and no row sees the values of another. A second
 * table looks at the structure of the errors, and a last test at the client properties Discord is
 * given in either mode.
 */
#include "config.hpp"

#include "support/test_support.hpp"

#include <cstdlib>
#include <functional>

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using sources::discord::discord_client_properties;

// A variable used in a row below must be listed here too. One that is missing would survive
// clear() and change the result of the rows after it.
constexpr const char* all_variables[] = {
    "LOCAL_API_PORT", "AGENT_ENV", "LOG_LEVEL", "LOCAL_API_BOOTSTRAP_TOKEN", "CLOUD_API_URL", "CLOUD_WS_URL",
    "CLOUD_CONFIG_VERIFYING_KEY",
    "TELEGRAM_API_ID", "TELEGRAM_API_HASH", "TELEGRAM_ENABLED", "TELEGRAM_ACCOUNT_ID", "TDLIB_LIBRARY_PATH",
    "DISCORD_AUTH_MODE", "DISCORD_TOKEN", "DISCORD_ENABLED", "DISCORD_ACCOUNT_ID", "DISCORD_API_BASE_URL",
    "DISCORD_GATEWAY_URL",
};

// The expected paths below are built from these two directories, so the checks show which base a
// default hangs from: the database and the sessions from the first, the TDLib library from the
// second.
const fs::path data_dir = "/data/agent";
const fs::path resource_dir = "/opt/agent/resources";

using Check = std::function<void(const AgentConfiguration&)>;

// One row of the table. An empty error means that the load must succeed and check is run;
// otherwise the load must fail and check is left empty.
struct Case {
    const char* name;
    // An empty list means that nothing is set. A pair with an empty value is a different case: the
    // variable exists and holds an empty text, which several settings treat differently from an
    // absent one.
    std::vector<std::pair<const char*, std::string>> environment;
    // Either the exact error text, or a check of the loaded record.
    std::string error;
    // Must be filled when error is empty, because calling an empty std::function throws.
    Check check;
};

class ConfigurationTest : public ::testing::Test {
protected:
    // Clearing before a test removes what the shell that started it had set; clearing afterwards
    // leaves nothing behind for later tests in the same process.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Unsetting a name that is not set is no error, so this can run at any point and more than
    // once.
    static void clear()
    {
        for (auto* name : all_variables)
            ::unsetenv(name);
    }
    // Clears first, since the tables call this many times within one test and SetUp runs just once
    // for it. The settings are read during load, so the variables must be in place before that
    // call.
    static std::expected<AgentConfiguration, ConfigError> load_with(const Case& c)
    {
        clear();
        // The last argument of setenv asks it to replace an existing value, so if a row named a
        // variable twice, the later pair would count.
        for (const auto& [name, value] : c.environment)
            ::setenv(name, value.c_str(), 1);
        return AgentConfiguration::load(data_dir, resource_dir);
    }
};

// The bytes 0xff and 0xfe cannot occur in UTF-8. Settings read as text or as a number treat such a
// value as unset and keep their default, while the library path keeps the bytes as they are.
const std::string not_utf8 = "\xff\xfe";

// Ports are checked first, then Telegram, then Discord, and the first error ends the load; the
// rows with several bad values fix that order.
TEST_F(ConfigurationTest, EnvironmentTable)
{
    // Numbers are read strictly. A leading plus and leading zeros pass, so "+17850" gives 17850
    // and "0080" gives 80, but a blank on either side is an invalid digit. The port is limited to
    // 65535, so 65536 is too large. "+0" is a valid number and fails at the later test for zero,
    // with a message of its own.
    const std::vector<Case> cases = {
        { "nothing set", {}, "", [](const AgentConfiguration& c) {
             // Also the result when AGENT_ENV is not valid UTF-8. When it is set but empty, the
             // empty text is kept and this default does not apply.
             EXPECT_EQ(c.environment, "development");
             // The value is not checked against a list of levels: the table expects "loud" to be
             // taken as it is.
             EXPECT_EQ(c.log_level, "info");
             EXPECT_EQ(c.local_api_port, 17850);
             // Blank texts count as absent as well, but a token that holds more than blanks keeps
             // the spaces around it. Its length is not judged at this stage.
             EXPECT_EQ(c.local_api_bootstrap_token, std::nullopt);
             EXPECT_EQ(c.cloud_api_url, default_cloud_api_url);
             EXPECT_EQ(c.cloud_ws_url, default_cloud_ws_url);
             // The two defaults must be encrypted addresses, whatever host they name. This is
             // asked of the defaults alone, as a value from the environment is taken without a
             // check.
             EXPECT_TRUE(c.cloud_ws_url.starts_with("wss://") && c.cloud_ws_url.ends_with("/v1/agent"));
             EXPECT_TRUE(c.cloud_api_url.starts_with("https://"));
             EXPECT_EQ(c.database_path, data_dir / "agent.db");
             // Without TELEGRAM_ENABLED, Telegram is on just when both credentials are present, so
             // here it is off and their absence is no error.
             EXPECT_FALSE(c.telegram.enabled);
             EXPECT_EQ(c.telegram.api_id, std::nullopt);
             EXPECT_EQ(c.telegram.api_hash, std::nullopt);
             EXPECT_EQ(c.telegram.account_id, "default");
             // The account id is a directory name in this path, which is why the characters
             // allowed in it are limited.
             EXPECT_EQ(c.telegram.session_directory, data_dir / "telegram" / "default" / "tdlib");
             EXPECT_EQ(c.telegram.library_path, resource_dir / "tdlib" / "libtdjson.so");
             EXPECT_EQ(c.telegram.event_capacity, 256u);
             EXPECT_EQ(c.telegram.request_timeout_seconds, 15u);
             EXPECT_EQ(c.telegram.close_wait, std::chrono::seconds(10));
             // Unlike Telegram, Discord is on by default and does not need a token for that. Once
             // DISCORD_ENABLED is set, it is on for 1, true or yes in either case and off for the
             // other values tried, among them the empty text, "on" and " true".
             EXPECT_TRUE(c.discord.enabled);
             // User mode is the default. "user" and "self" select it and "bot" leaves it, whatever
             // the case; a mode that is not valid UTF-8 counts as unset, while an empty one is an
             // error.
             EXPECT_TRUE(c.discord.user_mode);
             // The token is trimmed, unlike the Telegram hash: "   abc.def\n" becomes "abc.def",
             // and a text of blanks and line breaks counts as absent.
             EXPECT_EQ(c.discord.token, std::nullopt);
             EXPECT_EQ(c.discord.account_id, "default");
             EXPECT_EQ(c.discord.session_directory, data_dir / "discord" / "default");
             EXPECT_EQ(c.discord.api_base_url, "https://discord.com/api/v10");
             EXPECT_EQ(c.discord.gateway_url, "wss://gateway.discord.gg/?v=10&encoding=json");
             EXPECT_EQ(c.discord.event_capacity, 256u);
             EXPECT_EQ(c.discord.request_timeout_seconds, 15u);
             EXPECT_EQ(c.discord.max_retry_after_seconds, 10.0);
             EXPECT_EQ(c.discord.max_monitored_channels, 100u);
         } },

        // LOCAL_API_PORT
        { "port zero", { { "LOCAL_API_PORT", "0" } }, "LOCAL_API_PORT must not be zero", {} },
        { "port +0", { { "LOCAL_API_PORT", "+0" } }, "LOCAL_API_PORT must not be zero", {} },
        { "port minus one", { { "LOCAL_API_PORT", "-1" } }, "LOCAL_API_PORT is not numeric: invalid digit found in string", {} },
        { "port with plus", { { "LOCAL_API_PORT", "+17850" } }, "", [](auto& c) { EXPECT_EQ(c.local_api_port, 17850); } },
        { "port 65535", { { "LOCAL_API_PORT", "65535" } }, "", [](auto& c) { EXPECT_EQ(c.local_api_port, 65535); } },
        { "port leading zeros", { { "LOCAL_API_PORT", "0080" } }, "", [](auto& c) { EXPECT_EQ(c.local_api_port, 80); } },
        { "port 65536", { { "LOCAL_API_PORT", "65536" } }, "LOCAL_API_PORT is not numeric: number too large to fit in target type", {} },
        { "port huge", { { "LOCAL_API_PORT", "99999999999999999999999" } }, "LOCAL_API_PORT is not numeric: number too large to fit in target type", {} },
        { "port empty", { { "LOCAL_API_PORT", "" } }, "LOCAL_API_PORT is not numeric: cannot parse integer from empty string", {} },
        { "port lone plus", { { "LOCAL_API_PORT", "+" } }, "LOCAL_API_PORT is not numeric: invalid digit found in string", {} },
        { "port leading space", { { "LOCAL_API_PORT", " 8080" } }, "LOCAL_API_PORT is not numeric: invalid digit found in string", {} },
        { "port trailing space", { { "LOCAL_API_PORT", "8080 " } }, "LOCAL_API_PORT is not numeric: invalid digit found in string", {} },
        { "port not utf-8 is unset", { { "LOCAL_API_PORT", not_utf8 } }, "", [](auto& c) { EXPECT_EQ(c.local_api_port, 17850); } },
        { "port error wins over telegram and discord",
            { { "LOCAL_API_PORT", "0" }, { "TELEGRAM_API_ID", "x" }, { "DISCORD_AUTH_MODE", "robot" } },
            "LOCAL_API_PORT must not be zero", {} },
        { "telegram error wins over discord", { { "TELEGRAM_ACCOUNT_ID", "a.b" }, { "DISCORD_AUTH_MODE", "robot" } },
            "TELEGRAM_ACCOUNT_ID contains unsupported characters", {} },

        // Plain texts
        { "environment set", { { "AGENT_ENV", "production" } }, "", [](auto& c) { EXPECT_EQ(c.environment, "production"); } },
        { "environment empty stays empty", { { "AGENT_ENV", "" } }, "", [](auto& c) { EXPECT_EQ(c.environment, ""); } },
        { "environment not utf-8", { { "AGENT_ENV", not_utf8 } }, "", [](auto& c) { EXPECT_EQ(c.environment, "development"); } },
        { "log level unchecked", { { "LOG_LEVEL", "loud" } }, "", [](auto& c) { EXPECT_EQ(c.log_level, "loud"); } },
        { "token blank is absent", { { "LOCAL_API_BOOTSTRAP_TOKEN", " \t\n " } }, "",
            [](auto& c) { EXPECT_EQ(c.local_api_bootstrap_token, std::nullopt); } },
        { "token empty is absent", { { "LOCAL_API_BOOTSTRAP_TOKEN", "" } }, "",
            [](auto& c) { EXPECT_EQ(c.local_api_bootstrap_token, std::nullopt); } },
        { "token keeps its spaces", { { "LOCAL_API_BOOTSTRAP_TOKEN", "  abc  " } }, "",
            [](auto& c) { EXPECT_EQ(c.local_api_bootstrap_token, "  abc  "); } },
        { "short token is no error here", { { "LOCAL_API_BOOTSTRAP_TOKEN", "short" } }, "",
            [](auto& c) { EXPECT_EQ(c.local_api_bootstrap_token, "short"); } },
        { "cloud addresses unchecked", { { "CLOUD_API_URL", "not a url" }, { "CLOUD_WS_URL", "" } }, "", [](auto& c) {
             // Addresses are neither parsed nor repaired here, so a malformed one passes the load
             // unchanged.
             EXPECT_EQ(c.cloud_api_url, "not a url");
             // Setting the variable to an empty text replaces the default instead of bringing it
             // back.
             EXPECT_EQ(c.cloud_ws_url, "");
         } },
        { "no verifying key unless one is set", {}, "", [](auto& c) { EXPECT_EQ(c.config_verifying_key, std::nullopt); } },
        { "verifying key blank is absent", { { "CLOUD_CONFIG_VERIFYING_KEY", "  " } }, "",
            [](auto& c) { EXPECT_EQ(c.config_verifying_key, std::nullopt); } },
        { "verifying key trimmed", { { "CLOUD_CONFIG_VERIFYING_KEY", " PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n" } }, "",
            [](auto& c) { EXPECT_EQ(c.config_verifying_key, "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw="); } },

        // Telegram
        { "telegram both credentials enable it", { { "TELEGRAM_API_ID", "12345" }, { "TELEGRAM_API_HASH", "abc" } }, "",
            [](auto& c) {
                // TELEGRAM_ENABLED is not set in this row, so the two credentials alone switch
                // Telegram on. One credential leaves it off without an error, but asking for it by
                // name with one missing is an error, and "false" keeps it off even with both.
                EXPECT_TRUE(c.telegram.enabled);
                // The id is a signed 32-bit number: -2147483648 and 2147483647 are accepted, and
                // one step beyond either end gives the too small or the too large message. It is
                // parsed even when Telegram is switched off, so an empty text still fails then.
                EXPECT_EQ(c.telegram.api_id, 12345);
                // A hash of blanks counts as missing, yet a real one is not trimmed: " h " stays "
                // h ".
                EXPECT_EQ(c.telegram.api_hash, "abc");
            } },
        { "telegram one credential disables it", { { "TELEGRAM_API_ID", "12345" } }, "",
            [](auto& c) { EXPECT_FALSE(c.telegram.enabled); } },
        { "telegram enabled words", { { "TELEGRAM_ENABLED", "TRUE" }, { "TELEGRAM_API_ID", "1" }, { "TELEGRAM_API_HASH", "h" } }, "",
            [](auto& c) { EXPECT_TRUE(c.telegram.enabled); } },
        { "telegram enabled Yes", { { "TELEGRAM_ENABLED", "Yes" }, { "TELEGRAM_API_ID", "1" }, { "TELEGRAM_API_HASH", "h" } }, "",
            [](auto& c) { EXPECT_TRUE(c.telegram.enabled); } },
        { "telegram enabled 1", { { "TELEGRAM_ENABLED", "1" }, { "TELEGRAM_API_ID", "1" }, { "TELEGRAM_API_HASH", "h" } }, "",
            [](auto& c) { EXPECT_TRUE(c.telegram.enabled); } },
        { "telegram enabled with leading space is off", { { "TELEGRAM_ENABLED", " true" } }, "",
            [](auto& c) { EXPECT_FALSE(c.telegram.enabled); } },
        { "telegram on is off", { { "TELEGRAM_ENABLED", "on" }, { "TELEGRAM_API_ID", "1" }, { "TELEGRAM_API_HASH", "h" } }, "",
            [](auto& c) { EXPECT_FALSE(c.telegram.enabled); } },
        { "telegram false with credentials", { { "TELEGRAM_ENABLED", "false" }, { "TELEGRAM_API_ID", "1" }, { "TELEGRAM_API_HASH", "h" } }, "",
            [](auto& c) { EXPECT_FALSE(c.telegram.enabled); } },
        { "telegram enabled without credentials", { { "TELEGRAM_ENABLED", "true" } },
            "TELEGRAM_API_ID and TELEGRAM_API_HASH are required when Telegram is enabled", {} },
        { "telegram blank hash is absent", { { "TELEGRAM_ENABLED", "true" }, { "TELEGRAM_API_ID", "1" }, { "TELEGRAM_API_HASH", "   " } },
            "TELEGRAM_API_ID and TELEGRAM_API_HASH are required when Telegram is enabled", {} },
        { "telegram hash keeps spaces", { { "TELEGRAM_API_ID", "1" }, { "TELEGRAM_API_HASH", " h " } }, "",
            [](auto& c) { EXPECT_EQ(c.telegram.api_hash, " h "); } },
        { "telegram api id signs", { { "TELEGRAM_API_ID", "-2147483648" } }, "",
            [](auto& c) { EXPECT_EQ(c.telegram.api_id, -2147483648LL); } },
        { "telegram api id plus", { { "TELEGRAM_API_ID", "+2147483647" } }, "",
            [](auto& c) { EXPECT_EQ(c.telegram.api_id, 2147483647); } },
        { "telegram api id empty", { { "TELEGRAM_API_ID", "" }, { "TELEGRAM_ENABLED", "false" } },
            "TELEGRAM_API_ID is invalid: cannot parse integer from empty string", {} },
        { "telegram api id leading space", { { "TELEGRAM_API_ID", " 1" } }, "TELEGRAM_API_ID is invalid: invalid digit found in string", {} },
        { "telegram api id lone sign", { { "TELEGRAM_API_ID", "-" } }, "TELEGRAM_API_ID is invalid: invalid digit found in string", {} },
        { "telegram api id too large", { { "TELEGRAM_API_ID", "2147483648" } },
            "TELEGRAM_API_ID is invalid: number too large to fit in target type", {} },
        { "telegram api id too small", { { "TELEGRAM_API_ID", "-2147483649" } },
            "TELEGRAM_API_ID is invalid: number too small to fit in target type", {} },
        { "telegram api id not utf-8 is unset", { { "TELEGRAM_API_ID", not_utf8 } }, "",
            [](auto& c) { EXPECT_EQ(c.telegram.api_id, std::nullopt); } },
        { "telegram account id accepted", { { "TELEGRAM_ACCOUNT_ID", "desk-1_A" } }, "", [](auto& c) {
             // The value mixes the kinds of character that pass: letters of both cases, a digit, a
             // hyphen and an underscore. A space, a dot, a colon and an accented letter are
             // refused. An empty id passes for Telegram, although Discord refuses it.
             EXPECT_EQ(c.telegram.account_id, "desk-1_A");
             // The accepted id goes into the path unchanged, with its capital letter kept.
             EXPECT_EQ(c.telegram.session_directory, data_dir / "telegram" / "desk-1_A" / "tdlib");
         } },
        { "telegram account id empty accepted", { { "TELEGRAM_ACCOUNT_ID", "" } }, "",
            [](auto& c) { EXPECT_EQ(c.telegram.account_id, ""); } },
        { "telegram account id with space", { { "TELEGRAM_ACCOUNT_ID", "desk 1" } }, "TELEGRAM_ACCOUNT_ID contains unsupported characters", {} },
        { "telegram account id accented", { { "TELEGRAM_ACCOUNT_ID", "caf\xc3\xa9" } }, "TELEGRAM_ACCOUNT_ID contains unsupported characters", {} },
        { "telegram account id colon", { { "TELEGRAM_ACCOUNT_ID", "a:b" } }, "TELEGRAM_ACCOUNT_ID contains unsupported characters", {} },
        { "tdlib path used as set", { { "TDLIB_LIBRARY_PATH", "/nowhere/libtdjson.so" } }, "",
            [](auto& c) { EXPECT_EQ(c.telegram.library_path, fs::path("/nowhere/libtdjson.so")); } },
        { "tdlib path not utf-8 still used", { { "TDLIB_LIBRARY_PATH", "/x/" + not_utf8 } }, "",
            [](auto& c) { EXPECT_EQ(c.telegram.library_path.native(), "/x/" + not_utf8); } },

        // Discord
        { "discord BOT", { { "DISCORD_AUTH_MODE", "BOT" } }, "", [](auto& c) { EXPECT_FALSE(c.discord.user_mode); } },
        { "discord Self", { { "DISCORD_AUTH_MODE", "Self" } }, "", [](auto& c) { EXPECT_TRUE(c.discord.user_mode); } },
        { "discord user", { { "DISCORD_AUTH_MODE", "user" } }, "", [](auto& c) { EXPECT_TRUE(c.discord.user_mode); } },
        { "discord robot", { { "DISCORD_AUTH_MODE", "robot" } }, "DISCORD_AUTH_MODE must be 'bot' or 'user', not 'robot'", {} },
        { "discord empty mode", { { "DISCORD_AUTH_MODE", "" } }, "DISCORD_AUTH_MODE must be 'bot' or 'user', not ''", {} },
        { "discord mode with space", { { "DISCORD_AUTH_MODE", " bot" } }, "DISCORD_AUTH_MODE must be 'bot' or 'user', not ' bot'", {} },
        { "discord mode lower-cased in message", { { "DISCORD_AUTH_MODE", "Bot2" } }, "DISCORD_AUTH_MODE must be 'bot' or 'user', not 'bot2'", {} },
        { "discord mode not utf-8 is user", { { "DISCORD_AUTH_MODE", not_utf8 } }, "", [](auto& c) { EXPECT_TRUE(c.discord.user_mode); } },
        { "discord mode error before account id", { { "DISCORD_AUTH_MODE", "x" }, { "DISCORD_ACCOUNT_ID", "a b" } },
            "DISCORD_AUTH_MODE must be 'bot' or 'user', not 'x'", {} },
        { "discord enabled empty", { { "DISCORD_ENABLED", "" } }, "", [](auto& c) { EXPECT_FALSE(c.discord.enabled); } },
        { "discord enabled on", { { "DISCORD_ENABLED", "on" } }, "", [](auto& c) { EXPECT_FALSE(c.discord.enabled); } },
        { "discord enabled leading space", { { "DISCORD_ENABLED", " true" } }, "", [](auto& c) { EXPECT_FALSE(c.discord.enabled); } },
        { "discord enabled YES", { { "DISCORD_ENABLED", "YES" } }, "", [](auto& c) { EXPECT_TRUE(c.discord.enabled); } },
        { "discord enabled True", { { "DISCORD_ENABLED", "True" } }, "", [](auto& c) { EXPECT_TRUE(c.discord.enabled); } },
        { "discord enabled 1", { { "DISCORD_ENABLED", "1" } }, "", [](auto& c) { EXPECT_TRUE(c.discord.enabled); } },
        { "discord token blank", { { "DISCORD_TOKEN", " \n \r\n" } }, "", [](auto& c) { EXPECT_EQ(c.discord.token, std::nullopt); } },
        { "discord token trimmed", { { "DISCORD_TOKEN", "   abc.def\n" } }, "", [](auto& c) { EXPECT_EQ(c.discord.token, "abc.def"); } },
        { "discord account empty", { { "DISCORD_ACCOUNT_ID", "" } }, "DISCORD_ACCOUNT_ID contains unsupported characters", {} },
        { "discord account accepted", { { "DISCORD_ACCOUNT_ID", "desk-1_A" } }, "", [](auto& c) {
             // The same characters pass as for Telegram, but here an empty id is refused. The id
             // is checked even when Discord is disabled, and after the mode, so a bad mode is
             // reported first.
             EXPECT_EQ(c.discord.account_id, "desk-1_A");
             // Discord's path ends at the account id, without the further level that Telegram has
             // for TDLib.
             EXPECT_EQ(c.discord.session_directory, data_dir / "discord" / "desk-1_A");
         } },
        { "discord account space", { { "DISCORD_ACCOUNT_ID", "desk 1" } }, "DISCORD_ACCOUNT_ID contains unsupported characters", {} },
        { "discord account dot", { { "DISCORD_ACCOUNT_ID", "a.b" } }, "DISCORD_ACCOUNT_ID contains unsupported characters", {} },
        { "discord account accented", { { "DISCORD_ACCOUNT_ID", "\xc3\xa9t\xc3\xa9" } }, "DISCORD_ACCOUNT_ID contains unsupported characters", {} },
        { "discord disabled still checked", { { "DISCORD_ENABLED", "false" }, { "DISCORD_ACCOUNT_ID", "a.b" } },
            "DISCORD_ACCOUNT_ID contains unsupported characters", {} },
        { "discord urls as set", { { "DISCORD_API_BASE_URL", "" }, { "DISCORD_GATEWAY_URL", "ws://127.0.0.1:9/" } }, "", [](auto& c) {
             // As with the cloud addresses, an empty text is kept and does not restore the
             // default.
             EXPECT_EQ(c.discord.api_base_url, "");
             EXPECT_EQ(c.discord.gateway_url, "ws://127.0.0.1:9/");
         } },
    };

    for (const auto& c : cases) {
        // Adds the row's name to failure messages, including those raised inside its check
        // function; without it they would not say which row failed.
        SCOPED_TRACE(c.name);
        auto loaded = load_with(c);
        if (!c.error.empty()) {
            // Fatal, because error() may be called only when the load failed. It ends the whole
            // table at this row, while a wrong text below is reported and the loop goes on.
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error().text(), c.error);
        } else {
            // The text after << is evaluated only when the assertion fails, and then there is an
            // error to read.
            ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
            c.check(*loaded);
        }
    }
}

// Looks at the parts of an error that code can act on, beside the message: its kind, the
// number-parsing cause if there is one, and the nested debug text.
TEST_F(ConfigurationTest, ErrorKindsCausesAndDebugForms)
{
    struct Expect {
        std::vector<std::pair<const char*, std::string>> environment;
        // The port has two kinds, one for zero and one for a text that does not parse. Telegram
        // and Discord have one kind each, so the debug text is what tells their errors apart.
        ConfigError::Kind kind;
        // Filled when a number failed to parse, as for the port "x" or the empty Telegram id. A
        // port of 0 parses, so it has no cause, and neither do missing credentials or a bad mode.
        std::optional<config::IntegerError> cause;
        // The outer name is the kind and the inner one the source's own error, as in
        // Telegram(MissingCredentials). Discord's mode appears in lower case, so "Robot" is
        // reported as "robot".
        std::string debug;
    };
    const std::vector<Expect> cases = {
        { { { "LOCAL_API_PORT", "0" } }, ConfigError::Kind::InvalidPort, std::nullopt, "InvalidPort" },
        { { { "LOCAL_API_PORT", "x" } }, ConfigError::Kind::ParsePort, config::IntegerError::InvalidDigit, "ParsePort(invalid digit found in string)" },
        { { { "TELEGRAM_API_ID", "" } }, ConfigError::Kind::Telegram, config::IntegerError::Empty,
            "Telegram(InvalidApiId(cannot parse integer from empty string))" },
        { { { "TELEGRAM_ENABLED", "1" } }, ConfigError::Kind::Telegram, std::nullopt, "Telegram(MissingCredentials)" },
        { { { "DISCORD_AUTH_MODE", "Robot" } }, ConfigError::Kind::Discord, std::nullopt, "Discord(InvalidAuthMode(\"robot\"))" },
        { { { "DISCORD_ACCOUNT_ID", "" } }, ConfigError::Kind::Discord, std::nullopt, "Discord(InvalidAccountId)" },
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(e.debug);
        // Wrapped in a Case so that load_with can be reused; it reads the environment alone, so
        // name, error and check stay empty.
        auto loaded = load_with({ "", e.environment, "", {} });
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), e.kind);
        // Compares two optionals, so a case without a cause passes only if the error has none
        // either.
        EXPECT_EQ(loaded.error().cause(), e.cause);
        EXPECT_EQ(loaded.error().debug_text(), e.debug);
    }
}

TEST(DiscordClientProperties, DependOnTheMode)
{
    // Filled in by hand instead of through load, so the environment has no part in this result and
    // user_mode is the one field that changes between the two checks.
    sources::discord::DiscordConfiguration configuration;
    configuration.user_mode = true;
    // The whole text is compared, so key order, spacing and value types count: the build number is
    // a JSON number while the versions are strings, and the unused fields are sent as empty
    // strings.
    EXPECT_EQ(discord_client_properties(configuration),
        R"({"browser":"Chrome","browser_version":"125.0.0.0","client_build_number":300000,"device":"","os":"Windows",)"
        R"("os_version":"10","referrer":"","referring_domain":"","release_channel":"stable","system_locale":"en-US"})");
    configuration.user_mode = false;
    // Bot mode sends three fields instead of ten and writes the system's name in lower case,
    // unlike user mode.
    EXPECT_EQ(discord_client_properties(configuration), R"({"browser":"mirelock","device":"mirelock","os":"windows"})");
}

}
}
