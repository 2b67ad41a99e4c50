/*
 * Runs the routing settings commands by name and compares whole reply strings, so key order and
 * number formatting count as part of the behaviour. Settings go in as JSON through
 * set_routing_settings and are read back through get_routing_settings or straight from row 1 of
 * local_routing_settings. A refusal is judged by its text and by what it leaves in that row.
 * Within one test the row carries over from request to request, so the order of the requests
 * matters.
 */
#include "app/commands_fixture.hpp"

#include <fmt/format.h>

namespace tessarine::testing {
namespace {

// The expected answers and the misspelt confirmations below write this text out again, so they
// have to change together with it.
constexpr std::string_view phrase = "ZSTFZU GDDYA NJEOELF";

class RoutingCommandsTest : public CommandsTest {
protected:
    // A terminal seen just now (connected) or long ago.
    void terminal(std::string_view id, std::string_view name, bool connected)
    {
        // No connected flag is inserted. The answer derives it from the age of last_seen_at, which
        // is either zero or one hour.
        auto seen = support::format_sql_time(support::utc_now() - (connected ? std::chrono::seconds(0) : std::chrono::hours(1)));
        // The login, broker and type literals reappear in the expected answer of the switching-on
        // test.
        ASSERT_TRUE(support::sqlite::execute(*lease(),
            "INSERT INTO terminal_instances (id, destination_type, display_name, account_login, broker, last_seen_at) VALUES (?, 'MT5_LOCAL', ?, '5001', 'Demo', ?)",
            id, name, seen));
    }
    // A request with the given members over a valid base.
    static std::string request(std::string_view members)
    {
        // Doubled braces are fmt's escape for single ones. The comma is added only when there are
        // members, so an empty argument still gives a valid object.
        return fmt::format(R"({{"enabled":false,"fixedVolume":0.1,"maxSignalAgeSeconds":30,"mappings":[]{}{}}})", members.empty() ? "" : ",", members);
    }
    // Gives text such as "0 0.1 30", where the first character is the enabled flag. Row 1 must
    // exist with all three columns set, because SQL's || turns a single NULL into a NULL result.
    // The stop-loss and partial-close settings are not part of it.
    std::string stored() { return *text("SELECT enabled || ' ' || fixed_volume || ' ' || max_signal_age_seconds FROM local_routing_settings WHERE id = 1"); }
};

TEST_F(RoutingCommandsTest, AFreshDatabaseAnswersTheDefaults)
{
    const auto defaults = answer(R"({"enabled":false,"terminalId":null,"destinations":[],"sizingMode":"FIXED_VOLUME","fixedVolume":0.01,)"
                                 R"("maxSignalAgeSeconds":30,"mappings":[],"terminals":[],"enableConfirmation":"ZSTFZU GDDYA NJEOELF",)"
                                 R"("requireStopLoss":true,"partialCloseFraction":0.5})");
    EXPECT_EQ(run("get_routing_settings"), defaults);
}

// Each case spoils one member of an otherwise valid request: a fractional age, a null list, an
// absent list and a null multiplier. All four fail while the request is being decoded, before the
// range checks.
TEST_F(RoutingCommandsTest, TheReaderRefusesBeforeAnythingIsStored)
{
    auto before = stored();
    const std::string prefix = "failure invalid args `request` for command `set_routing_settings`: ";
    struct Case {
        std::string request;
        std::string names; // the field the complaint names
    } cases[] = {
        {R"({"enabled":false,"fixedVolume":0.1,"maxSignalAgeSeconds":30.5,"mappings":[]})", "30.5"},
        {R"({"enabled":false,"fixedVolume":0.1,"maxSignalAgeSeconds":30,"mappings":null})", "null"},
        {R"({"enabled":false,"fixedVolume":0.1,"maxSignalAgeSeconds":30})", "`mappings`"},
        {request(R"("destinations":[{"terminalId":"t1","enabled":true,"volumeMultiplier":null}])"), "null"},
    };
    for (const auto& c : cases) {
        auto reply = run("set_routing_settings", c.request);
        EXPECT_TRUE(reply.starts_with(prefix)) << reply;
        // The search starts behind the prefix, so the name has to come from the complaint itself.
        EXPECT_NE(reply.find(c.names, prefix.size()), std::string::npos) << reply;
    }
    // Here the argument object has no request key at all, which is reported differently from a bad
    // field inside the request.
    EXPECT_EQ(shown(call("set_routing_settings", "{}")), failure("command set_routing_settings missing required key request"));
    EXPECT_EQ(stored(), before);
}

// The accepted ranges are above 0 up to and including 1000 lots, 5 to 600 seconds with both ends
// included, and a partial close share strictly between 0 and 1.
TEST_F(RoutingCommandsTest, ValueBoundariesAndTheKeptShares)
{
    struct Case {
        std::string members;
        // Empty when the request must be accepted.
        std::optional<std::string> refusal;
    } cases[] = {
        {R"("fixedVolume":1000)", std::nullopt},
        {R"("fixedVolume":1000.001)", "fixed volume must be between 0 and 1000 lots"},
        {R"("fixedVolume":0)", "fixed volume must be between 0 and 1000 lots"},
        {R"("maxSignalAgeSeconds":5)", std::nullopt},
        {R"("maxSignalAgeSeconds":600)", std::nullopt},
        {R"("maxSignalAgeSeconds":4)", "maximum signal age must be between 5 and 600 seconds"},
        {R"("maxSignalAgeSeconds":601)", "maximum signal age must be between 5 and 600 seconds"},
        {R"("partialCloseFraction":1)", "partial close share must be between 0 and 1"},
        {R"("partialCloseFraction":0)", "partial close share must be between 0 and 1"},
        {R"("partialCloseFraction":0.25,"requireStopLoss":false)", std::nullopt},
    };
    for (const auto& c : cases) {
        // Later members of the object win, so each case overrides the base.
        auto body = R"({"enabled":false,"fixedVolume":0.1,"maxSignalAgeSeconds":30,"mappings":[],)" + c.members + "}";
        // Taken anew for each case, because the accepted ones change the row.
        auto before = stored();
        auto reply = run("set_routing_settings", body);
        if (c.refusal) {
            EXPECT_EQ(reply, failure(*c.refusal)) << c.members;
            EXPECT_EQ(stored(), before) << c.members;
        } else {
            EXPECT_TRUE(reply.starts_with("answer {")) << c.members << ": " << reply;
        }
    }
    // Null shares keep what is stored.
    auto kept = run("set_routing_settings", request(R"("partialCloseFraction":null,"requireStopLoss":null)"));
    // Relies on the last case above having stored false and 0.25. Both differ from the defaults
    // true and 0.5, so falling back to the defaults would show.
    EXPECT_NE(kept.find(R"("requireStopLoss":false,"partialCloseFraction":0.25})"), std::string::npos) << kept;
}

TEST_F(RoutingCommandsTest, SwitchingOnNeedsTheExactPhraseOnlyWhileRoutingIsOff)
{
    terminal("t1", "Main", true);
    // The padded lower-case provider symbol comes back as "GOLD", trimmed and upper-cased.
    const std::string mapping = R"("mappings":[{"providerSymbol":" gold ","brokerSymbol":"XAUUSD","volumeMin":0.01,"volumeMax":10,"volumeStep":0.01}])";
    // The confirmation brings its own leading comma, so an empty string leaves the member out and
    // the object stays valid.
    auto on = [&](std::string confirmation) {
        return fmt::format(R"({{"enabled":true,"fixedVolume":0.1,"maxSignalAgeSeconds":30,"destinations":[{{"terminalId":"t1","enabled":true}}],{}{}}})",
            mapping, confirmation);
    };
    const auto confirm_text = failure(fmt::format("type {} to enable routing", phrase));
    // A missing phrase, one in lower case and one with a leading space get the same refusal: the
    // comparison neither trims nor folds case.
    EXPECT_EQ(run("set_routing_settings", on("")), confirm_text);
    EXPECT_EQ(run("set_routing_settings", on(R"(,"confirmation":"zstfzu gddya njeoelf")")), confirm_text);
    EXPECT_EQ(run("set_routing_settings", on(R"(,"confirmation":" ZSTFZU GDDYA NJEOELF")")), confirm_text);
    EXPECT_EQ(stored().substr(0, 1), "0");

    auto enabled = run("set_routing_settings", on(fmt::format(R"(,"confirmation":"{}")", phrase)));
    // The request gave the destination no multiplier and no volume of its own. They are answered
    // as 1.0 and null, and the effective volume is the general 0.1.
    EXPECT_EQ(enabled, answer(R"({"enabled":true,"terminalId":null,"destinations":[{"destinationId":"t1","destinationType":"MT5_LOCAL",)"
                              R"("platformName":"MetaTrader 5","label":"Main","terminalId":"t1","accountLogin":"5001","broker":"Demo","connected":true,)"
                              R"("enabled":true,"volumeMultiplier":1.0,"fixedVolume":null,"effectiveVolume":0.1}],"sizingMode":"FIXED_VOLUME",)"
                              R"("fixedVolume":0.1,"maxSignalAgeSeconds":30,"mappings":[{"providerSymbol":"GOLD","brokerSymbol":"XAUUSD",)"
                              R"("volumeMin":0.01,"volumeMax":10.0,"volumeStep":0.01}],"terminals":[{"id":"t1","platformName":"MetaTrader 5",)"
                              R"("displayName":"Main","accountLogin":"5001","broker":"Demo","connected":true}],)"
                              R"("enableConfirmation":"ZSTFZU GDDYA NJEOELF","requireStopLoss":true,"partialCloseFraction":0.5})"));
    // Already on: the same request needs no phrase.
    EXPECT_EQ(run("set_routing_settings", on("")), enabled);
    EXPECT_EQ(run("get_routing_settings"), enabled);
}

}
}
