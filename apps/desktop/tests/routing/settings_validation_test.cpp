/*
 * Checks validate_routing_settings by altering a request that passes and comparing the message
 * that comes back. valid_request supplies the baseline, a Case pairs an alteration with the
 * expected text, and outcome folds success and failure into one string so both kinds of row fit
 * one table. Rows that break two rules at once fix the order in which the rules are applied. A
 * separate test holds the validator to leaving its input untouched.
 */
#include "routing/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tessarine::routing::settings_validation_test {
namespace {

// Comparisons such as nan <= 0 and nan > 1000 are both false, so a check that only looks for
// values outside the range would let NaN through. The NaN rows require it to be refused.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// An infinite maximum still satisfies "minimum not above maximum", so the "max infinite" row
// passes only if the validator also demands a finite value.
constexpr double inf = std::numeric_limits<double>::infinity();

// A request that passes every rule: routing on for one terminal with one mapping.
RoutingSettingsRequest valid_request()
{
    RoutingSettingsRequest request;
    request.enabled = true;
    // The destinations list stays unset, so the baseline is in single-terminal mode and this id
    // satisfies the rule for enabled routing. Rows that set a list leave that mode.
    request.terminal_id = "terminal-a";
    request.fixed_volume = 0.01;
    request.max_signal_age_seconds = 30;
    // The "min above max" row relies on the maximum of 100 here when it raises only the minimum,
    // to 200.
    request.mappings = { { "XAUUSD", "XAUUSD.m", 0.01, 100, 0.01 } };
    return request;
}

// An entry without a destination id is known by its terminal id. That is why ("t1", "t9") and
// (none, "t1") collide on "t1", while "d1" and "d2" may both use terminal "t1".
RoutingDestinationRequest destination(std::optional<std::string> destination_id, std::optional<std::string> terminal_id,
    bool enabled = true)
{
    RoutingDestinationRequest element;
    element.destination_id = std::move(destination_id);
    element.terminal_id = std::move(terminal_id);
    element.enabled = enabled;
    return element;
}

std::string outcome(const RoutingSettingsRequest& request)
{
    auto result = validate_routing_settings(request);
    // The error is read only on the failed branch, as a successful result holds none.
    return result ? "ok" : result.error().text();
}

struct Case {
    std::string name;
    // A std::function rather than a plain function pointer, because some rows capture the multi
    // helper.
    std::function<void(RoutingSettingsRequest&)> change;
    std::string expected;
};

// The first broken rule decides the message. With volume and age both 0 the volume text is
// expected, and an invalid symbol is reported ahead of a zero minimum volume.
TEST(ValidateRoutingSettings, EachRuleWithItsMessage)
{
    // Zero is excluded and 1000 included: 1000 passes, 1000.000001 fails. Negative zero compares
    // equal to zero, so it fails too.
    const std::string volume = "fixed volume must be between 0 and 1000 lots";
    // Both ends are allowed here, unlike the volume range: 5 and 600 pass, 4 and 601 fail.
    const std::string age = "maximum signal age must be between 5 and 600 seconds";
    // Both ends are excluded: 0.999 passes, while a share of exactly 1 is refused.
    const std::string share = "partial close share must be between 0 and 1";
    // The upper end is included, so 100 passes and 100.5 fails; a multiplier of 0 is refused.
    const std::string multiplier = "destination volume multiplier must be between 0 and 100";
    const std::string destination_volume = "destination volume must be between 0 and 1000 lots";
    // Covers both the provider and the broker symbol. Outer whitespace is dropped before the
    // check, and the "32 bytes" and "33 bytes" rows mark the longest name accepted.
    const std::string symbol = "symbol mappings contain an invalid symbol";
    // Minimum and step must be above zero, the maximum finite, and the minimum no greater than the
    // maximum. Equal values are allowed, which fixes the size to a single volume.
    const std::string limits = "mapping volume constraints are invalid";
    // Gives the request one enabled destination. Rows that go on to edit (*r.destinations)[0] must
    // call this first, since the baseline has no list to dereference.
    auto multi = [](RoutingSettingsRequest& r) { r.destinations = std::vector { destination(std::nullopt, "t1") }; };

    // Switching routing off lifts the demands for a terminal, an enabled destination and a
    // mapping, so the same gap gives a message while on and "ok" while off.
    const Case cases[] = {
        { "valid", [](auto&) {}, "ok" },
        // 1. global fixed volume
        { "volume 1000", [](auto& r) { r.fixed_volume = 1000; }, "ok" },
        { "volume 0", [](auto& r) { r.fixed_volume = 0; }, volume },
        { "volume -0", [](auto& r) { r.fixed_volume = -0.0; }, volume },
        { "volume -0.5", [](auto& r) { r.fixed_volume = -0.5; }, volume },
        { "volume above 1000", [](auto& r) { r.fixed_volume = 1000.000001; }, volume },
        { "volume NaN", [](auto& r) { r.fixed_volume = nan; }, volume },
        { "volume infinite", [](auto& r) { r.fixed_volume = inf; }, volume },
        // 2. freshness window
        { "age 5", [](auto& r) { r.max_signal_age_seconds = 5; }, "ok" },
        { "age 600", [](auto& r) { r.max_signal_age_seconds = 600; }, "ok" },
        { "age 4", [](auto& r) { r.max_signal_age_seconds = 4; }, age },
        { "age 601", [](auto& r) { r.max_signal_age_seconds = 601; }, age },
        { "age 0", [](auto& r) { r.max_signal_age_seconds = 0; }, age },
        { "age -30", [](auto& r) { r.max_signal_age_seconds = -30; }, age },
        { "volume before age", [](auto& r) { r.fixed_volume = 0; r.max_signal_age_seconds = 0; }, volume },
        // 3. partial close share
        { "share 0.5", [](auto& r) { r.partial_close_fraction = 0.5; }, "ok" },
        { "share 0.999", [](auto& r) { r.partial_close_fraction = 0.999; }, "ok" },
        { "share 1", [](auto& r) { r.partial_close_fraction = 1.0; }, share },
        { "share 0", [](auto& r) { r.partial_close_fraction = 0.0; }, share },
        { "share NaN", [](auto& r) { r.partial_close_fraction = nan; }, share },
        // 4. single-terminal mode
        { "off without terminal", [](auto& r) { r.enabled = false; r.terminal_id.reset(); }, "ok" },
        { "on without terminal", [](auto& r) { r.terminal_id.reset(); }, "select a terminal before enabling routing" },
        // 5. multi-destination mode
        { "empty list while on", [](auto& r) { r.destinations.emplace(); },
            "enable at least one destination before enabling routing" },
        { "empty list while off", [](auto& r) { r.enabled = false; r.destinations.emplace(); }, "ok" },
        { "only disabled destinations while on",
            [](auto& r) { r.destinations = std::vector { destination(std::nullopt, "t1", false) }; },
            "enable at least one destination before enabling routing" },
        { "list ignores the single terminal", [&](auto& r) { multi(r); r.terminal_id.reset(); }, "ok" },
        { "unnamed destination",
            [](auto& r) { r.destinations = std::vector { destination(std::nullopt, std::nullopt) }; },
            "each destination must name a destination or a terminal" },
        { "terminal listed twice",
            [](auto& r) { r.destinations = std::vector { destination(std::nullopt, "t1"), destination(std::nullopt, "t1") }; },
            "a terminal cannot be listed as two destinations" },
        { "new entry collides with a destination id",
            [](auto& r) { r.destinations = std::vector { destination("t1", "t9"), destination(std::nullopt, "t1") }; },
            "a terminal cannot be listed as two destinations" },
        { "keys compare case-sensitively",
            [](auto& r) { r.destinations = std::vector { destination(std::nullopt, "t1"), destination(std::nullopt, "T1") }; },
            "ok" },
        { "distinct destination ids with one terminal",
            [](auto& r) { r.destinations = std::vector { destination("d1", "t1"), destination("d2", "t1") }; }, "ok" },
        { "multiplier 100", [&](auto& r) { multi(r); (*r.destinations)[0].volume_multiplier = 100; }, "ok" },
        { "multiplier 0", [&](auto& r) { multi(r); (*r.destinations)[0].volume_multiplier = 0; }, multiplier },
        { "multiplier 100.5", [&](auto& r) { multi(r); (*r.destinations)[0].volume_multiplier = 100.5; }, multiplier },
        { "destination volume 1000", [&](auto& r) { multi(r); (*r.destinations)[0].fixed_volume = 1000; }, "ok" },
        { "destination volume 0", [&](auto& r) { multi(r); (*r.destinations)[0].fixed_volume = 0; }, destination_volume },
        { "destination volume inf",
            [&](auto& r) { multi(r); (*r.destinations)[0].fixed_volume = inf; }, destination_volume },
        { "destination rules before mappings",
            [&](auto& r) { multi(r); (*r.destinations)[0].volume_multiplier = 0; r.mappings[0].volume_min = 0; },
            multiplier },
        // 6. mappings required while on
        { "on without mappings", [](auto& r) { r.mappings.clear(); },
            "add at least one symbol mapping before enabling routing" },
        { "off without mappings", [](auto& r) { r.enabled = false; r.mappings.clear(); }, "ok" },
        // 7. mapping symbols and volumes
        { "symbols with allowed marks",
            [](auto& r) {
                // The names must also differ from one another after normalizing, or the uniqueness
                // rule would fail this row: "xauusd" and "XAUUSD " count as the same provider
                // symbol.
                r.mappings = { { "US30.cash", "a", 1, 1, 1 }, { "#AAPL", "b", 1, 1, 1 }, { "EUR-USD", "c", 1, 1, 1 },
                    { "GER_40", "d", 1, 1, 1 }, { " XAUUSD ", "e", 1, 1, 1 } };
            },
            "ok" },
        { "slash", [](auto& r) { r.mappings[0].provider_symbol = "XAU/USD"; }, symbol },
        { "inner space", [](auto& r) { r.mappings[0].provider_symbol = "XAU USD"; }, symbol },
        { "empty", [](auto& r) { r.mappings[0].provider_symbol = ""; }, symbol },
        { "all space", [](auto& r) { r.mappings[0].provider_symbol = "   "; }, symbol },
        { "non-ASCII letter", [](auto& r) { r.mappings[0].provider_symbol = "\u00c9URUSD"; }, symbol },
        { "32 bytes", [](auto& r) { r.mappings[0].provider_symbol = std::string(32, 'A'); }, "ok" },
        { "33 bytes", [](auto& r) { r.mappings[0].provider_symbol = std::string(33, 'A'); }, symbol },
        { "broker symbol checked too", [](auto& r) { r.mappings[0].broker_symbol = "gold/m"; }, symbol },
        { "broker symbol trimmed", [](auto& r) { r.mappings[0].broker_symbol = "\u00a0gold.m\t"; }, "ok" },
        { "provider symbols unique after normalizing",
            [](auto& r) { r.mappings = { { "xauusd", "a", 1, 1, 1 }, { "XAUUSD ", "b", 1, 1, 1 } }; },
            "provider symbols must be unique" },
        { "min equals max", [](auto& r) { r.mappings[0].volume_min = r.mappings[0].volume_max = 1; }, "ok" },
        { "min 0", [](auto& r) { r.mappings[0].volume_min = 0; }, limits },
        { "step 0", [](auto& r) { r.mappings[0].volume_step = 0; }, limits },
        { "min above max", [](auto& r) { r.mappings[0].volume_min = 200; }, limits },
        { "max infinite", [](auto& r) { r.mappings[0].volume_max = inf; }, limits },
        { "invalid symbol before limits",
            [](auto& r) { r.mappings[0].provider_symbol = "a/b"; r.mappings[0].volume_min = 0; }, symbol },
    };
    for (const auto& c : cases) {
        // Each row needs its own copy because change edits it in place; a cleared terminal or
        // mapping list would otherwise carry over into later rows.
        auto request = valid_request();
        c.change(request);
        // EXPECT rather than ASSERT, so one wrong message does not hide the results of the
        // remaining rows.
        EXPECT_EQ(outcome(request), c.expected) << c.name;
    }
}

TEST(ValidateRoutingSettings, LeavesTheRequestAsItWas)
{
    auto request = valid_request();
    // Padded, lower-case names pass only because the validator normalizes them for its checks.
    // Writing the normalized form back would show up in the comparisons below.
    request.mappings = { { " eurusd ", " gold.m ", 1, 2, 1 } };
    ASSERT_TRUE(validate_routing_settings(request));
    EXPECT_EQ(request.mappings[0].provider_symbol, " eurusd ");
    EXPECT_EQ(request.mappings[0].broker_symbol, " gold.m ");
}

}
}
