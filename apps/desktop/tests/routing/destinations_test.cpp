/*
 * Tests how configured destinations are picked for an arriving trade signal, and the rules that
 * decision rests on. The fixture-based tests write terminals, destinations and mappings to a
 * database, then run the selection or the mapping lookup against it. The remaining tests call
 * identity, platform, staleness, sizing and capability functions directly with literal inputs.
 * Refusal texts are compared word for word, so rewording a message breaks the matching case here.
 */
#include "routing/destinations.hpp"
#include "routing/routing_fixture.hpp"

#include "support/database_fixture.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tessarine::routing::destinations_test {
namespace {

using namespace testing;

// Runs the selection against the fixture's database and clock. The tests pass only the signal's
// arrival time and get back either the full selection or one destination's verdict as text.
class DestinationTest : public RoutingTest {
protected:
    Result<DestinationSelection, TextError> select(TimePoint received_at)
    {
        // The local fixed volume of 0.01 is the base for destinations without a volume of their
        // own: a multiplier of 3.0 turns it into 0.03 in a later test.
        return select_destinations(pool(), LocalRoutingSettings {.fixed_volume = 0.01}, received_at, m_clock.now());
    }

    // The one refusal reason, or "usable".
    std::string verdict_of(std::string_view destination_id, TimePoint received_at)
    {
        auto selection = select(received_at);
        // A failure of the whole selection gets a prefix, so it cannot pass for one destination's
        // refusal reason.
        if (!selection)
            return "failed: " + selection.error().message;
        for (const auto& usable : selection->usable) {
            if (usable.destination_id == destination_id)
                return "usable";
        }
        for (const auto& refusal : selection->refused) {
            if (refusal.destination_id == destination_id)
                return refusal.reason;
        }
        // In neither list: the selection left the destination out without giving a reason, which
        // differs from a refusal.
        return "absent";
    }
};

// Builds up one database case by case. Rows from earlier cases stay, so the selection for case n
// also covers the n - 1 destinations before it, and a bad one must not spoil the verdict on a
// later one.
TEST_F(DestinationTest, EachDestinationIsJudgedOnItsOwn)
{
    auto now = m_clock.now();
    // The two-second gap leaves room for an enable time that is after the signal but still in the
    // past: received + 1s equals now - 1s. That case shows the comparison is against the signal's
    // arrival, not the current time.
    auto received = now - 2s;
    struct Case {
        const char* name;
        std::function<void(std::string_view destination, std::string terminal)> setup;
        // "%T" stands for the case's terminal id, which is not known until the loop generates it.
        std::string expected;
    };
    std::vector<Case> cases = {
        {"usable", [&](auto d, auto t) { add_terminal_destination(d, {.id = t}); }, "usable"},
        {"never enabled",
            [&](auto d, auto t) {
                add_terminal_destination(d, {.id = t});
                // A null enabled_at gives the same refusal as one that is too late. The row's
                // enabled flag is not touched, so the destination is still judged instead of being
                // skipped.
                exec("UPDATE routing_destinations SET enabled_at = NULL WHERE destination_id = ?", d);
            },
            "destination was enabled after this signal arrived"},
        {"enabled at the signal's arrival",
            [&](auto d, auto t) {
                add_terminal({.id = t});
                // The enable time equals the arrival time exactly, so the bound is inclusive. The
                // terminal is added first because the destination row refers to it.
                add_destination(d, t, "MT5_LOCAL", std::nullopt, 1.0, received);
            },
            "usable"},
        {"enabled a second after it",
            [&](auto d, auto t) {
                add_terminal({.id = t});
                add_destination(d, t, "MT5_LOCAL", std::nullopt, 1.0, received + 1s);
            },
            "destination was enabled after this signal arrived"},
        {"broker account", [&](auto d, auto) { add_destination(d, std::nullopt, "BROKER_API"); },
            "this destination type cannot be routed to in this version yet"},
        {"unsupported terminal type", [&](auto d, auto t) { add_terminal_destination(d, {.id = t, .type = "CTRADER_LOCAL"}); },
            "routing terminal uses a destination this version does not support"},
        {"terminal changed platform",
            [&](auto d, auto t) {
                // The terminal itself is of a supported type; the refusal comes from the
                // destination having been saved as MT5_LOCAL while its terminal now says
                // MT4_LOCAL.
                add_terminal({.id = t, .type = "MT4_LOCAL"});
                add_destination(d, t, "MT5_LOCAL");
            },
            "terminal no longer matches the platform this destination was configured for"},
        {"seen exactly 90 s ago", [&](auto d, auto t) { add_terminal_destination(d, {.id = t, .seen_ago = 90s}); }, "usable"},
        {"seen 90 s and 1 ns ago", [&](auto d, auto t) { add_terminal_destination(d, {.id = t, .seen_ago = 90s + 1ns}); },
            "routing terminal is offline"},
        {"never seen", [&](auto d, auto t) { add_terminal_destination(d, {.id = t, .seen_ago = std::nullopt}); },
            "routing terminal is offline"},
        {"disconnected though seen just now",
            [&](auto d, auto t) { add_terminal_destination(d, {.id = t, .seen_ago = 0s, .disconnected = true}); },
            "routing terminal is offline"},
        {"login of spaces", [&](auto d, auto t) { add_terminal_destination(d, {.id = t, .login = "   "}); },
            "terminal account identity is missing"},
        {"no login", [&](auto d, auto t) { add_terminal_destination(d, {.id = t, .login = std::nullopt}); },
            "terminal account identity is missing"},
        {"terminal id that is no UUID", [&](auto d, auto) { add_terminal_destination(d, {.id = "terminal-seven"}); },
            "terminal ID is invalid"},
        {"unreadable last-seen time",
            [&](auto d, auto t) {
                add_terminal_destination(d, {.id = t});
                // Text that is no time makes reading this terminal fail. The error must end up as
                // this destination's own refusal, leaving the selection as a whole successful.
                exec("UPDATE terminal_instances SET last_seen_at = 'yesterday' WHERE id = ?", t);
            },
            "local routing persistence failed: terminal %T holds a time that does not read: yesterday"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string destination = "dest-" + std::to_string(++n);
        // The id has to be a well-formed UUID, as anything else is refused as invalid. The counter
        // fills the first group in hex, so case 10 gets 0000000a-0000-4000-8000-000000000000.
        std::string terminal = fmt::format("{:08x}-0000-4000-8000-000000000000", n);
        c.setup(destination, terminal);
        std::string expected = c.expected;
        if (auto pos = expected.find("%T"); pos != std::string::npos)
            expected.replace(pos, 2, terminal);
        EXPECT_EQ(verdict_of(destination, received), expected);
    }
    // Every destination was judged, in creation order, whatever happened to the others.
    auto selection = select(received);
    ASSERT_OK(selection);
    EXPECT_EQ(selection->usable.size() + selection->refused.size(), cases.size());
    // Guards the two index reads below. Cases 1 and 3 are usable, so the first refusals in
    // creation order are dest-2 and dest-4.
    ASSERT_GE(selection->refused.size(), 2u);
    EXPECT_EQ(selection->refused[0].destination_id, "dest-2");
    EXPECT_EQ(selection->refused[1].destination_id, "dest-4");
}

TEST_F(DestinationTest, TerminalGoneAfterItsDestinationWasSaved)
{
    add_terminal_destination("dest", {.id = std::string(terminal_a)});
    // SQLite's foreign_keys setting belongs to a connection, so switching it off, deleting and
    // switching it on again must all happen on this one lease. With enforcement left on, the
    // delete could not leave behind a destination that points at a missing terminal.
    auto lease = pool().acquire();
    ASSERT_OK(lease);
    ::tessarine::testing::exec_sql(**lease, "PRAGMA foreign_keys = OFF; DELETE FROM terminal_instances; PRAGMA foreign_keys = ON;");
    EXPECT_EQ(verdict_of("dest", m_clock.now()), "routing terminal no longer exists");
}

TEST_F(DestinationTest, NoEnabledDestinationFailsTheSelection)
{
    add_terminal_destination("dest", {.id = std::string(terminal_a)});
    // Clearing the enabled flag takes the destination out of consideration altogether. With none
    // left the selection itself fails, unlike a null enabled_at, which yields a selection holding
    // a refusal.
    exec("UPDATE routing_destinations SET enabled = 0");
    auto selection = select(m_clock.now());
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error().message, "no routing destination is configured");
}

TEST_F(DestinationTest, UsableDestinationCarriesItsIdentityVolumeAndCapabilities)
{
    add_terminal({.id = std::string(terminal_a)});
    // Has both a volume of 0.5 and a multiplier of 3.0, to prove which one wins: applying both
    // would give 1.5.
    add_destination("fixed", terminal_a, "MT5_LOCAL", 0.5, 3.0);
    add_terminal({.id = std::string(terminal_b), .type = "MT4_LOCAL", .login = "", .broker = std::nullopt});
    // Spaces around a real login are accepted, while a login of nothing but spaces is refused. The
    // raw text feeds the account id, so trimming it would change the identity.
    exec("UPDATE terminal_instances SET account_login = '  7 ' WHERE id = ?", terminal_b);
    add_destination("scaled", terminal_b, "MT4_LOCAL", std::nullopt, 3.0);

    auto selection = select(m_clock.now());
    ASSERT_OK(selection);
    ASSERT_EQ(selection->usable.size(), 2u);
    const auto& fixed = selection->usable[0];
    EXPECT_EQ(fixed.destination_id, "fixed");
    EXPECT_EQ(fixed.terminal_id, terminal_a);
    EXPECT_EQ(fixed.terminal_uuid.to_string(), terminal_a);
    EXPECT_DOUBLE_EQ(fixed.volume, 0.5); // a fixed volume ignores the multiplier
    // A literal value pins the derivation: altering the inputs, their order or their encoding
    // would give existing accounts new ids, and this line would fail.
    EXPECT_EQ(fixed.account_uuid.to_string(), "d24344b1-1f8c-5968-b0ff-24cfc57312eb");
    EXPECT_EQ(fixed.capabilities.partial_close_mode, PartialCloseMode::KeepsTicketHedging);

    const auto& scaled = selection->usable[1];
    // No volume of its own, so the local 0.01 is multiplied by 3.0.
    EXPECT_DOUBLE_EQ(scaled.volume, 0.03);
    // The login is used untrimmed, the missing broker as empty text.
    EXPECT_EQ(scaled.account_uuid, destination_account_id("mt4", terminal_b, "", "  7 "));
    EXPECT_EQ(scaled.capabilities.partial_close_mode, PartialCloseMode::ReplacesTicket);
}

TEST(AccountIdentity, IsNameBasedOnPlatformTerminalBrokerAndLogin)
{
    // Empty broker and login still produce an id. Refusing a missing login is the selection's job,
    // not this function's.
    EXPECT_EQ(destination_account_id("mt4", "bbbbbbbb-0000-4000-8000-00000000000b", "", "").to_string(),
        "d2dd3fab-51d8-5041-9752-c7021c8ba249");
    // The same four inputs must give the same id on repeated calls, while a different broker name
    // or platform alone must change it.
    auto id = destination_account_id("mt5", terminal_a, "Demo Broker", "5001");
    EXPECT_EQ(id, destination_account_id("mt5", terminal_a, "Demo Broker", "5001"));
    EXPECT_NE(id, destination_account_id("mt5", terminal_a, "Demo Broker Ltd", "5001"));
    EXPECT_NE(id, destination_account_id("mt4", terminal_a, "Demo Broker", "5001"));
}

TEST(Platform, CapabilitiesFollowPlatformAndMarginMode)
{
    // Type names match by exact case, so the lower-case spelling finds no platform.
    EXPECT_FALSE(PlatformDescriptor::for_destination_type("mt5_local"));
    auto mt5 = PlatformDescriptor::for_destination_type("MT5_LOCAL");
    auto mt4 = PlatformDescriptor::for_destination_type("MT4_LOCAL");
    // Stops the test here if either lookup came back empty, before the results are dereferenced
    // below.
    ASSERT_TRUE(mt5 && mt4);
    EXPECT_EQ(mt5->short_name(), "mt5");
    EXPECT_EQ(mt4->platform_name(), "MetaTrader 4");
    EXPECT_EQ(mt5->capabilities("HEDGING").partial_close_mode, PartialCloseMode::KeepsTicketHedging);
    EXPECT_EQ(mt5->capabilities("netting").partial_close_mode, PartialCloseMode::KeepsTicketNetting);
    // An MT5 terminal that reports no margin mode is treated as netting. MT4 replaces the ticket
    // whatever the margin mode says.
    EXPECT_EQ(mt5->capabilities(std::nullopt).partial_close_mode, PartialCloseMode::KeepsTicketNetting);
    EXPECT_EQ(mt4->capabilities("hedging").partial_close_mode, PartialCloseMode::ReplacesTicket);
    auto caps = mt4->capabilities(std::nullopt);
    EXPECT_TRUE(caps.accepts_pending_orders && caps.expires_pending_orders && caps.holds_break_even && caps.closes_all);
}

TEST(Staleness, NinetySecondsIsTheLimit)
{
    auto now = at("2026-03-01T09:30:00+00:00");
    EXPECT_FALSE(terminal_is_stale(now - 90s, now));
    EXPECT_TRUE(terminal_is_stale(now - 90s - 1ns, now));
    EXPECT_TRUE(terminal_is_stale(std::nullopt, now));
    // A last-seen time ahead of the clock counts as fresh, so small clock differences do not take
    // a terminal offline.
    EXPECT_FALSE(terminal_is_stale(now + 5s, now));
}

TEST(Sizing, VolumesLandOnTheBrokerGrid)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double volume, min, max, step;
        // Holds the sized volume on success or the exact error message on refusal; the loop picks
        // its checks by which one is present.
        std::variant<double, std::string> expected;
    };
    const std::string below = "fixed volume is below the mapped broker minimum";
    const std::string no_grid = "the broker symbol mapping has no usable volume grid";
    std::vector<Case> cases = {
        {0.125, 0.01, 100, 0.01, 0.12},    // rounded down, never up
        {0.03, 0.01, 100, 0.01, 0.03},     // 1.9999999999999996 steps count as 2
        {1000, 0.01, 50, 0.01, 50.0},      // capped at the maximum
        {0.08, 0.05, 100, 0.02, 0.07},     // the grid starts at the minimum
        {0.05, 0.05, 100, 0.02, 0.05},     // exactly the minimum
        {0.3, 0.1, 100, 0.1, 0.3},         // 0.3 - 0.1 is 0.19999999999999998
        {2.5, 1, 10, 1, 2.0},              // whole lots
        {0.07, 0.01, 100, 0.05, 0.06},     // a coarse step from the minimum
        {0.005, 0.01, 100, 0.01, below},   // never raised to the minimum
        {0.1, 0.01, 100, 0, no_grid},      // a zero step would divide by zero
        {0.1, 0.01, 100, -0.01, no_grid},
        {0.1, 0.01, inf, 0.01, no_grid},
        {0.1, 0.5, 0.2, 0.01, no_grid},    // maximum below minimum
        {0.1, std::nan(""), 100, 0.01, no_grid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} on min {} max {} step {}", c.volume, c.min, c.max, c.step));
        auto sized = size_volume(c.volume, BrokerMapping {"X", c.min, c.max, c.step});
        if (std::holds_alternative<double>(c.expected)) {
            ASSERT_OK(sized);
            // Unrounded, 0.1 + 2 * 0.1 comes to 0.30000000000000004 and would not equal the
            // expected 0.3.
            EXPECT_EQ(*sized, std::get<double>(c.expected)); // exact: rounded to 8 decimals
        } else {
            ASSERT_FALSE(sized);
            EXPECT_EQ(sized.error().message, std::get<std::string>(c.expected));
        }
    }
}

// A mapping saved for a destination wins over the global one for the same symbol and brings its
// own volume limits, while a destination without one falls back to the global row.
TEST_F(DestinationTest, DestinationMappingOverridesTheGlobalOne)
{
    add_terminal_destination("gold", {.id = std::string(terminal_a)});
    add_terminal_destination("plain", {.id = std::string(terminal_b)});
    add_mapping("XAUUSD", "XAUUSD.g", 0.01, 50, 0.01);
    add_destination_mapping("gold", "XAUUSD", "GOLD", 0.1, 5, 0.1);
    auto lease = pool().acquire();
    ASSERT_OK(lease);

    auto own = find_broker_mapping(**lease, "gold", "XAUUSD");
    ASSERT_OK(own);
    // Two layers to check: the result says whether the lookup ran, the optional inside it whether
    // a mapping exists. Finding none is a success with an empty value, not an error.
    ASSERT_TRUE(*own);
    EXPECT_EQ((*own)->broker_symbol, "GOLD");
    EXPECT_EQ((*own)->volume_min, 0.1);
    EXPECT_EQ((*own)->volume_max, 5);

    auto global = find_broker_mapping(**lease, "plain", "XAUUSD");
    ASSERT_OK(global);
    ASSERT_TRUE(*global);
    EXPECT_EQ((*global)->broker_symbol, "XAUUSD.g");

    // Symbols match by exact case, and neither the destination's mapping nor the global one
    // answers to the lower-case name.
    auto lower = find_broker_mapping(**lease, "gold", "xauusd");
    ASSERT_OK(lower);
    EXPECT_FALSE(*lower);
}

TEST(Capabilities, RefusalsFollowWhatThePlatformCannotDo)
{
    using namespace protocol;
    CommandContext context {};
    // Value-initialised, so the flags are false, and its partial close mode has to be one that
    // refuses partial closes, as a case below expects.
    PlatformCapabilities none {};
    PlatformCapabilities all {true, true, true, true, PartialCloseMode::KeepsTicketNetting};
    // Differs from the full set in the expiry flag, so a refusal of the expiring order can only
    // come from its expiry; the same order without one passes.
    PlatformCapabilities no_expiry {true, false, true, true, PartialCloseMode::ReplacesTicket};

    PlacePendingOrderCommand pending {.context = context};
    PlacePendingOrderCommand expiring {.context = context, .expiration_unix = 1'900'000'000};
    struct Case {
        TradeAction action;
        // A reference, so the capability sets must be declared before the table and outlive it.
        const PlatformCapabilities& capabilities;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases = {
        {pending, none, "this destination does not accept pending orders"},
        {expiring, no_expiry, "this destination cannot expire a pending order; remove the expiry to route it"},
        {pending, no_expiry, std::nullopt},
        {PartialCloseCommand {.context = context}, none, "this destination cannot close part of a position"},
        {CancelPendingOrderCommand {.context = context}, none, "this destination does not accept pending orders"},
        {BreakEvenCommand {.context = context}, none, "this destination cannot hold a break-even stop"},
        {CloseAllCommand {.context = context}, none, "this destination cannot close every position in one command"},
        {OpenPositionCommand {}, none, std::nullopt},
        {ModifyPositionCommand {.context = context}, none, std::nullopt},
        {PositionCommand {.context = context}, none, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.kind_name());
        EXPECT_EQ(destination_capability_refusal(c.capabilities, c.action), c.expected);
    }
    // With the full set, even the actions refused above must pass, which shows those refusals came
    // from the missing capability and not from the command.
    for (const auto& c : cases)
        EXPECT_EQ(destination_capability_refusal(all, c.action), std::nullopt);
}

}
}
