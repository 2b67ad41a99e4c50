/*
 * Exercises saving and loading of the routing settings against a real database, and reading of a
 * save request from JSON. The database tests build a valid request, change what they are about,
 * save it, and then compare the returned settings with the rows in the settings, destination,
 * mapping and outbox tables. A request either names a single terminal or carries a list of
 * destinations, and the two modes treat existing destinations differently. Terminal ages and
 * switch times are measured on a manual clock that starts at t0, so a test must advance it before
 * a kept time can be told from a new one.
 */
#include "routing/settings.hpp"

#include "execution/queries.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"

namespace tessarine::routing::settings_store_test {
namespace {

using tessarine::testing::count_of;
using tessarine::testing::text_of;
namespace sqlite = support::sqlite;
using namespace std::chrono_literals;

// Start of every test's clock; expected switch times are written as t0 or t0 plus what the test
// advanced.
const support::TimePoint t0 = support::parse_time("2026-03-01T12:00:00Z").value();
const std::string phrase(enable_confirmation_phrase);

// Holds one leased connection for the whole test, through which rows are seeded and checked. Saves
// and loads may go through it or through the pool.
class RoutingSettingsStore : public tessarine::testing::DatabaseTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, because the lease is taken from the database it prepares.
        DatabaseTest::SetUp();
        m_lease.emplace(lease());
    }

    sqlite::Connection& db() { return m_lease->connection(); }

    // A terminal last seen `seen_ago` before now (never seen when absent).
    void add_terminal(const std::string& id, const std::string& name, std::optional<std::chrono::seconds> seen_ago,
        std::string type = "MT5_LOCAL", std::optional<std::string> login = "12345")
    {
        // Stays empty for a terminal never seen, and is then stored as NULL.
        std::optional<std::string> seen;
        if (seen_ago)
            seen = support::format_sql_time(clock.now() - *seen_ago);
        // A fatal assertion ends only this helper, so the calling test would carry on without the
        // terminal.
        ASSERT_OK(sqlite::execute(db(),
            "INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, account_login, broker) "
            "VALUES (?, ?, ?, ?, ?, 'Demo Broker')",
            id, type, name, seen, login));
    }

    // Builds a request that passes validation, for the tests to alter. The destination list stays
    // unset, which selects single-terminal mode, and the stop-loss and partial-close options stay
    // unset, which keeps the stored ones. The phrase is added only when routing is to be on.
    RoutingSettingsRequest request_for(std::optional<std::string> terminal, bool enabled)
    {
        RoutingSettingsRequest request;
        request.enabled = enabled;
        request.terminal_id = std::move(terminal);
        request.fixed_volume = 0.1;
        request.max_signal_age_seconds = 45;
        // Spaces and lower case are deliberate: " xauusd " must be stored as XAUUSD, while "
        // gold.m " is only trimmed, as broker symbols keep their case. XAUUSD comes before EURUSD
        // so that request order differs from sorted order.
        request.mappings = { { " xauusd ", " gold.m ", 0.01, 50, 0.01 }, { "EURUSD", "EURUSD", 0.01, 100, 0.01 } };
        if (enabled)
            request.confirmation = phrase;
        return request;
    }

    // Text of what a save can write, for comparing before and after. It includes the update times,
    // so rewriting a row with equal values at another time would show too. Of the mappings it
    // holds only the symbols and of the outbox only the row count; a table without rows gives
    // "[]".
    std::string snapshot()
    {
        return text_of(db(), "SELECT json_group_array(json_array(enabled, terminal_id, fixed_volume, "
                                "max_signal_age_seconds, enabled_at, updated_at, require_stop_loss, "
                                "partial_close_fraction)) FROM local_routing_settings")
            + text_of(db(), "SELECT json_group_array(json_array(destination_id, enabled, enabled_at, "
                               "volume_multiplier, fixed_volume, updated_at)) FROM routing_destinations")
            + text_of(db(), "SELECT json_group_array(json_array(provider_symbol, broker_symbol)) FROM "
                               "local_symbol_mappings")
            + text_of(db(), "SELECT count(*) FROM outbound_events");
    }

    // Answers the text NULL for a destination that has no switch time. The id is placed straight
    // into the SQL, so it must not contain a quote.
    std::string enabled_at(const std::string& destination)
    {
        return text_of(db(), "SELECT coalesce(enabled_at, 'NULL') FROM routing_destinations WHERE destination_id = '"
                + destination + "'");
    }

    // Moves only when a test advances it, so stored times can be compared exactly.
    support::ManualClock clock { t0 };

private:
    // Empty until SetUp; as a member of the derived class it is destroyed before the base part of
    // the fixture.
    std::optional<database::Lease> m_lease;
};

TEST_F(RoutingSettingsStore, FreshDatabaseLoadsTheDefaults)
{
    // These values come from a settings row that a fresh database already has. The loader does not
    // make them up: with the row deleted it reports an error, as a later test shows.
    ASSERT_OK_AND_ASSIGN(auto settings, load_routing_settings(db(), clock));
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.terminal_id, std::nullopt);
    EXPECT_EQ(settings.fixed_volume, 0.01);
    EXPECT_EQ(settings.max_signal_age_seconds, 30);
    EXPECT_TRUE(settings.require_stop_loss);
    EXPECT_EQ(settings.partial_close_fraction, 0.5);
    // The text is compared whole, so key order and the explicit null count. The answer also
    // carries the phrase that a request must repeat to switch routing on.
    EXPECT_EQ(write_routing_settings(settings),
        "{\"enabled\":false,\"terminalId\":null,\"destinations\":[],\"sizingMode\":\"FIXED_VOLUME\","
        "\"fixedVolume\":0.01,\"maxSignalAgeSeconds\":30,\"mappings\":[],\"terminals\":[],"
        "\"enableConfirmation\":\"ZSTFZU GDDYA NJEOELF\",\"requireStopLoss\":true,\"partialCloseFraction\":0.5}");
}

TEST_F(RoutingSettingsStore, SaveThenLoadGivesBackWhatWasSaved)
{
    add_terminal("t-1", "Main", 10s);
    auto request = request_for("t-1", true);
    // Both options differ from the defaults, true and 0.5, so reading them back proves that they
    // were stored.
    request.require_stop_loss = false;
    request.partial_close_fraction = 0.25;
    ASSERT_OK_AND_ASSIGN(auto saved, save_routing_settings(pool(), request, clock));
    ASSERT_OK_AND_ASSIGN(auto loaded, load_routing_settings(pool(), clock));
    // The save answers with the full settings, in the same form and order as a separate load.
    EXPECT_EQ(saved, loaded);

    EXPECT_TRUE(loaded.enabled);
    EXPECT_EQ(loaded.terminal_id, "t-1");
    EXPECT_EQ(loaded.fixed_volume, 0.1);
    EXPECT_EQ(loaded.max_signal_age_seconds, 45);
    EXPECT_FALSE(loaded.require_stop_loss);
    EXPECT_EQ(loaded.partial_close_fraction, 0.25);
    // Mappings are stored normalized and listed by provider symbol.
    EXPECT_EQ(loaded.mappings,
        (std::vector<SymbolMapping> { { "EURUSD", "EURUSD", 0.01, 100, 0.01 }, { "XAUUSD", "gold.m", 0.01, 50, 0.01 } }));
    ASSERT_EQ(loaded.destinations.size(), 1u);
    // The request listed no destination: choosing a terminal created one under the terminal's own
    // id. It has no fixed volume of its own, so the effective volume is 0.1 x 1.0 = 0.1.
    EXPECT_EQ(loaded.destinations[0],
        (RoutingDestinationSummary { "t-1", "MT5_LOCAL", "MetaTrader 5", "Main", "t-1", "12345", "Demo Broker", true,
            true, 1.0, std::nullopt, 0.1 }));
    EXPECT_EQ(loaded.terminals,
        (std::vector<RoutingTerminalSummary> { { "t-1", "MetaTrader 5", "Main", "12345", "Demo Broker", true } }));
    EXPECT_EQ(text_of(db(), "SELECT enabled_at FROM local_routing_settings"), support::format_sql_time(t0));

    // The outbox row keeps request order with normalized symbols and floating volumes.
    EXPECT_EQ(text_of(db(), "SELECT payload_json FROM outbound_events WHERE event_type = 'SYMBOL_MAPPINGS'"),
        "{\"account_ref\":\"12345\",\"mappings\":[{\"broker_symbol\":\"gold.m\",\"provider_symbol\":\"XAUUSD\","
        "\"volume_max\":50.0,\"volume_min\":0.01,\"volume_step\":0.01},{\"broker_symbol\":\"EURUSD\","
        "\"provider_symbol\":\"EURUSD\",\"volume_max\":100.0,\"volume_min\":0.01,\"volume_step\":0.01}]}");
    // The event is due at once and bound to no account.
    EXPECT_EQ(text_of(db(), "SELECT coalesce(account_id, 'NULL') || ' ' || created_at || ' ' || next_attempt_at "
                               "FROM outbound_events"),
        "NULL " + support::format_sql_time(t0) + " " + support::format_sql_time(t0));

    // Keeping routing on needs no phrase and keeps the switch time; null keeps stored options.
    clock.advance(60s);
    // The terminal was seen 10 s before t0 and so 70 s before this save, which still counts as
    // connected. Advancing much further would have the save refused.
    auto again = request_for("t-1", true);
    again.confirmation.reset();
    ASSERT_OK_AND_ASSIGN(auto kept, save_routing_settings(db(), again, clock));
    EXPECT_FALSE(kept.require_stop_loss);
    EXPECT_EQ(kept.partial_close_fraction, 0.25);
    // The clock now stands at t0 + 60 s, so t0 can only be the time of the first save.
    EXPECT_EQ(text_of(db(), "SELECT enabled_at FROM local_routing_settings"), support::format_sql_time(t0));
    EXPECT_EQ(enabled_at("t-1"), support::format_sql_time(t0));
    // Each save queues its mappings again, even when they have not changed.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM outbound_events"), 2);

    // Switching off clears the switch times; no phrase or terminal check is needed. An empty
    // mapping list deletes every mapping and still sends the (empty) list to the cloud.
    auto off = request_for(std::nullopt, false);
    off.mappings.clear();
    ASSERT_OK_AND_ASSIGN(auto cleared, save_routing_settings(db(), off, clock));
    EXPECT_TRUE(cleared.mappings.empty());
    EXPECT_EQ(text_of(db(), "SELECT coalesce(enabled_at, 'NULL') FROM local_routing_settings"), "NULL");
    EXPECT_EQ(enabled_at("t-1"), "NULL");
    // The newest of three rows. With no terminal chosen there is no login to name, so account_ref
    // falls back to "default".
    EXPECT_EQ(text_of(db(), "SELECT payload_json FROM outbound_events ORDER BY rowid DESC LIMIT 1"),
        "{\"account_ref\":\"default\",\"mappings\":[]}");
}

TEST_F(RoutingSettingsStore, RefusedSavesChangeNothing)
{
    // t-on stays selected in the cases that must fail for another reason, while t-late and t-never
    // are there to be refused as not connected.
    add_terminal("t-on", "Online", 89s);
    add_terminal("t-late", "Late", 91s);
    add_terminal("t-never", "Never", std::nullopt);
    // Taken before any save; all the cases below must leave exactly this state.
    auto before = snapshot();

    // One way to spoil a valid enabling request, with the exact error it must produce.
    struct Case {
        std::string name;
        std::function<void(RoutingSettingsRequest&)> change;
        std::string expected;
    };
    // Wrong case, a trailing space and a missing phrase get the same answer, as the phrase is
    // compared exactly and not trimmed.
    const std::string confirm = "type ZSTFZU GDDYA NJEOELF to enable routing";
    // The last three cases switch routing off, which skips the phrase and connection checks, yet a
    // destination or terminal that does not exist is still refused. The wording depends on the
    // path: an unknown single terminal gives one message with routing on and another with it off,
    // and a destination list has its own.
    const Case cases[] = {
        { "invalid request", [](auto& r) { r.fixed_volume = 0; }, "fixed volume must be between 0 and 1000 lots" },
        { "phrase in lower case", [](auto& r) { r.confirmation = "zstfzu gddya njeoelf"; }, confirm },
        { "phrase with trailing space", [](auto& r) { r.confirmation = phrase + " "; }, confirm },
        { "no phrase", [](auto& r) { r.confirmation.reset(); }, confirm },
        { "unknown terminal", [](auto& r) { r.terminal_id = "t-unknown"; }, "select a known trading terminal" },
        { "terminal seen 91 s ago", [](auto& r) { r.terminal_id = "t-late"; },
            "the selected terminal is not currently connected" },
        { "terminal never seen", [](auto& r) { r.terminal_id = "t-never"; },
            "the selected terminal is not currently connected" },
        { "no destination connected",
            [](auto& r) {
                r.destinations = std::vector { RoutingDestinationRequest { std::nullopt, "t-late", true, 1.0, {} },
                    RoutingDestinationRequest { std::nullopt, "t-never", true, 1.0, {} } };
            },
            "the selected terminal is not currently connected" },
        { "listed destination gone",
            [](auto& r) { r.destinations = std::vector { RoutingDestinationRequest { "gone", std::nullopt, false, 1.0, {} } }; r.enabled = false; },
            "a selected destination no longer exists" },
        { "new destination's terminal gone",
            [](auto& r) { r.destinations = std::vector { RoutingDestinationRequest { std::nullopt, "t-gone", false, 1.0, {} } }; r.enabled = false; },
            "a selected terminal no longer exists" },
        { "single terminal gone", [](auto& r) { r.terminal_id = "t-gone"; r.enabled = false; },
            "selected terminal no longer exists" },
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one case's change does not reach the next.
        auto request = request_for("t-on", true);
        c.change(request);
        auto result = save_routing_settings(db(), request, clock);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().text(), c.expected) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }

    // A second destination for a terminal under another id breaks a unique index: rolled back.
    ASSERT_OK(sqlite::execute(db(),
        "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, created_at, "
        "updated_at) VALUES ('other-id', 'MT5_LOCAL', 't-on', 0, 'x', 'x')"));
    // The row just inserted is part of the snapshot, so the earlier one no longer applies.
    before = snapshot();
    // Routing is off, so neither the phrase nor the connection check can refuse the request before
    // it reaches the database.
    auto request = request_for(std::nullopt, false);
    // Names no destination id, so the save would add a destination for t-on beside other-id.
    request.destinations = std::vector { RoutingDestinationRequest { std::nullopt, "t-on", false, 1.0, {} } };
    auto result = save_routing_settings(db(), request, clock);
    ASSERT_FALSE(result.has_value());
    // Only the prefix is compared, which leaves the database's own wording open.
    EXPECT_THAT(result.error().text(), ::testing::StartsWith("local routing persistence failed: error returned from database: "));
    // The request also carried a new volume and two mappings; none of that may remain when a
    // destination fails.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(RoutingSettingsStore, MultiDestinationSwitchTimesAndLeftOutDestinations)
{
    // Alpha and Charlie count as connected. Bravo was never seen and has no login, so it shows
    // both the connection rule and the empty login in the summary.
    add_terminal("t-a", "Alpha", 5s);
    add_terminal("t-b", "Bravo", std::nullopt, "MT4_LOCAL", std::nullopt);
    add_terminal("t-c", "Charlie", 5s);

    auto request = request_for(std::nullopt, true);
    request.destinations = std::vector {
        RoutingDestinationRequest { std::nullopt, "t-a", true, 2.5, std::nullopt },
        RoutingDestinationRequest { std::nullopt, "t-b", true, 1.0, 0.05 },
        RoutingDestinationRequest { std::nullopt, "t-c", false, 1.0, std::nullopt },
    };
    // One of the two enabled terminals is connected: enough.
    ASSERT_OK_AND_ASSIGN(auto first, save_routing_settings(db(), request, clock));
    ASSERT_EQ(first.destinations.size(), 3u);
    // Alpha has no volume of its own, so the general one is multiplied: 0.1 x 2.5 = 0.25. Bravo's
    // own 0.05 takes the place of the general 0.1.
    EXPECT_EQ(first.destinations[0].effective_volume, 0.25);
    EXPECT_EQ(first.destinations[1].effective_volume, 0.05);
    EXPECT_EQ(first.destinations[1].platform_name, "MetaTrader 4");
    EXPECT_EQ(first.destinations[1].label, "Bravo");
    // A NULL login in the database reads as an empty string in the summary.
    EXPECT_EQ(first.destinations[1].account_login, "");
    EXPECT_FALSE(first.destinations[1].connected);
    EXPECT_EQ(enabled_at("t-c"), "NULL");
    // A destination list names no single terminal, so the reference is "default" although Alpha
    // has a login.
    EXPECT_EQ(text_of(db(), "SELECT payload_json ->> '$.account_ref' FROM outbound_events"), "default");

    // An element named only by its destination id is checked against that destination's terminal.
    auto only_b = request;
    // Routing is already on after the first save, so the phrase is no longer needed and cannot be
    // the reason for the refusal.
    only_b.confirmation.reset();
    only_b.destinations = std::vector { RoutingDestinationRequest { "t-b", std::nullopt, true, 1.0, std::nullopt } };
    auto refused = save_routing_settings(db(), only_b, clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "the selected terminal is not currently connected");
    auto a_by_id = only_b;
    // The counterpart of the refusal above: with Alpha added, also by id alone, one enabled
    // terminal is connected and the same Bravo is accepted.
    a_by_id.destinations = std::vector { RoutingDestinationRequest { "t-a", std::nullopt, true, 2.5, std::nullopt },
        RoutingDestinationRequest { std::nullopt, "t-b", true, 1.0, 0.05 } };
    ASSERT_OK(save_routing_settings(db(), a_by_id, clock));

    // Next save: A stays on by its id alone, C switches on, B is left out.
    clock.advance(30s);
    request.destinations = std::vector {
        RoutingDestinationRequest { "t-a", std::nullopt, true, 1.0, std::nullopt },
        RoutingDestinationRequest { std::nullopt, "t-c", true, 1.0, std::nullopt },
    };
    request.confirmation.reset();
    ASSERT_OK_AND_ASSIGN(auto second, save_routing_settings(db(), request, clock));
    // Alpha was on in every accepted save, so it keeps t0. Charlie goes from off to on now and
    // gets t0 + 30 s, while Bravo, left out of the list, loses its time.
    EXPECT_EQ(enabled_at("t-a"), support::format_sql_time(t0));
    EXPECT_EQ(enabled_at("t-b"), "NULL");
    EXPECT_EQ(enabled_at("t-c"), support::format_sql_time(t0 + 30s));
    // A destination left out is switched off, not deleted, and keeps its place in the list.
    ASSERT_EQ(second.destinations.size(), 3u);
    EXPECT_FALSE(second.destinations[1].enabled);
    // In list mode the request's multiplier replaces the stored one, here 2.5 by 1.0.
    EXPECT_EQ(second.destinations[0].volume_multiplier, 1.0);

    // An empty list with routing off switches every destination off and writes none.
    auto off = request_for(std::nullopt, false);
    // A list that is present but empty differs from no list at all, which would mean
    // single-terminal mode.
    off.destinations.emplace();
    ASSERT_OK_AND_ASSIGN(auto third, save_routing_settings(db(), off, clock));
    EXPECT_EQ(third.destinations.size(), 3u);
    // Looks at both columns, since a destination switched off must not keep its switch time.
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM routing_destinations WHERE enabled = 1 OR enabled_at IS NOT NULL"), 0);
}

TEST_F(RoutingSettingsStore, SingleTerminalModeDisablesTheOthers)
{
    add_terminal("t-a", "Alpha", 5s);
    add_terminal("t-b", "Bravo", 5s);
    // Seeded as switched on, with a label and multiplier that differ from the defaults, so that
    // both clearing and keeping can be seen. The 'x' is a mark rather than a time.
    ASSERT_OK(sqlite::execute(db(),
        "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, enabled_at, "
        "volume_multiplier, label, created_at, updated_at) VALUES ('t-a', 'MT5_LOCAL', 't-a', 1, 'x', 3.0, 'Mine', "
        "'2026-01-01T00:00:00+00:00', 'x')"));
    // This destination belongs to a broker account and has no terminal; choosing a terminal must
    // switch it off as well.
    ASSERT_OK(sqlite::execute(db(),
        "INSERT INTO routing_destinations (destination_id, destination_type, broker_account_id, enabled, enabled_at, "
        "created_at, updated_at) VALUES ('broker', 'CTRADER', 'acct-1', 1, 'x', '2026-01-02T00:00:00+00:00', 'x')"));
    ASSERT_OK_AND_ASSIGN(auto saved, save_routing_settings(db(), request_for("t-b", true), clock));
    EXPECT_EQ(text_of(db(), "SELECT group_concat(enabled || ' ' || coalesce(enabled_at, 'NULL'), ', ') FROM "
                               "routing_destinations WHERE destination_id IN ('t-a', 'broker')"),
        "0 NULL, 0 NULL");
    // The destination created for t-b starts at t0 with multiplier 1.0 and no volume of its own.
    EXPECT_EQ(text_of(db(), "SELECT enabled || ' ' || enabled_at || ' ' || volume_multiplier || ' ' || coalesce(fixed_volume, 'NULL') "
                               "FROM routing_destinations WHERE destination_id = 't-b'"),
        "1 " + support::format_sql_time(t0) + " 1.0 NULL");
    // An existing destination keeps its own label and multiplier in this mode.
    ASSERT_OK(save_routing_settings(db(), request_for("t-a", true), clock));
    // The request has no place for a multiplier in single-terminal mode, so the stored 3.0
    // survives, unlike in list mode.
    EXPECT_EQ(text_of(db(), "SELECT label || ' ' || volume_multiplier FROM routing_destinations WHERE destination_id = 't-a'"),
        "Mine 3.0");
    // Two seeded destinations plus the one created for t-b; the others were switched off but not
    // removed.
    EXPECT_EQ(saved.destinations.size(), 3u);
    // With routing off and no terminal chosen, no destination is left on.
    ASSERT_OK(save_routing_settings(db(), request_for(std::nullopt, false), clock));
    EXPECT_EQ(count_of(db(), "SELECT count(*) FROM routing_destinations WHERE enabled = 1"), 0);
}

TEST_F(RoutingSettingsStore, DestinationWithoutTerminalRowAndMissingSettingsRow)
{
    // Must come before the insert on this same connection, as the row refers to a terminal that
    // does not exist.
    ASSERT_OK(db().exec("PRAGMA foreign_keys = OFF"));
    ASSERT_OK(sqlite::execute(db(),
        "INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, fixed_volume, "
        "created_at, updated_at) VALUES ('orphan', 'CTRADER', 'missing', 1, NULL, 'a', 'a')"));
    ASSERT_OK_AND_ASSIGN(auto settings, load_routing_settings(db(), clock));
    ASSERT_EQ(settings.destinations.size(), 1u);
    // Without a terminal row the summary falls back: the label is "Destination", login and broker
    // are empty, and it counts as not connected though still enabled. A type without a display
    // name is shown as it is. The volume is the default 0.01 x 1.0.
    EXPECT_EQ(settings.destinations[0],
        (RoutingDestinationSummary { "orphan", "CTRADER", "CTRADER", "Destination", "missing", "", "", false, true, 1.0,
            std::nullopt, 0.01 }));

    ASSERT_OK(db().exec("DELETE FROM local_routing_settings"));
    auto missing = load_routing_settings(db(), clock);
    // A missing settings row is an error and is not replaced by defaults.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "local routing persistence failed: the routing settings row is missing");
}

// Needs no database: only the reading of the JSON text is checked, not whether the values make
// sense.
TEST(RoutingSettingsRequestReader, KeysTypesAndDefaults)
{
    // Unknown keys are skipped at the top level and inside a mapping, and whole numbers are
    // accepted for volumes. The first destination gives only the required key, the second also an
    // explicit null.
    ASSERT_OK_AND_ASSIGN(auto request,
        parse_routing_settings_request(R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":30,"mappings":[
            {"providerSymbol":"X","brokerSymbol":"Y","volumeMin":1,"volumeMax":2.5,"volumeStep":0.5,"extra":1}],
            "destinations":[{"enabled":true},{"destinationId":"d","enabled":false,"fixedVolume":null,"volumeMultiplier":3}],
            "somethingElse":[1,2]})"));
    EXPECT_TRUE(request.enabled);
    EXPECT_EQ(request.terminal_id, std::nullopt);
    EXPECT_EQ(request.fixed_volume, 1.0);
    EXPECT_EQ(request.max_signal_age_seconds, 30);
    ASSERT_EQ(request.mappings.size(), 1u);
    EXPECT_EQ(request.mappings[0], (SymbolMapping { "X", "Y", 1, 2.5, 0.5 }));
    ASSERT_TRUE(request.destinations);
    ASSERT_EQ(request.destinations->size(), 2u);
    // An absent multiplier means 1.0, whereas an explicit null is refused below.
    EXPECT_EQ((*request.destinations)[0].volume_multiplier, 1.0);
    EXPECT_EQ((*request.destinations)[1].volume_multiplier, 3.0);
    EXPECT_EQ((*request.destinations)[1].destination_id, "d");
    // Options not given stay unset instead of taking a default, so that a save can tell them from
    // a chosen value and keep what is stored.
    EXPECT_EQ(request.confirmation, std::nullopt);
    EXPECT_EQ(request.require_stop_loss, std::nullopt);
    EXPECT_EQ(request.partial_close_fraction, std::nullopt);

    // The required fields other than enabled, without braces, so that a case can put its own
    // fields in front.
    const std::string base = R"("fixedVolume":1,"maxSignalAgeSeconds":30,"mappings":[])";
    // A fraction such as 30.5 is refused and not rounded, and 9223372036854775808 is one more than
    // the largest 64-bit signed integer. A repeated key is an error, so neither value silently
    // wins.
    const std::pair<std::string, std::string> refused[] = {
        { "{" + base + "}", "missing field `enabled`" },
        { R"({"enabled":true,"maxSignalAgeSeconds":30.5,"fixedVolume":1,"mappings":[]})",
            "invalid type: floating point `30.5`, expected i64" },
        { R"({"enabled":true,"maxSignalAgeSeconds":9223372036854775808,"fixedVolume":1,"mappings":[]})",
            "invalid value: integer `9223372036854775808`, expected i64" },
        { R"({"enabled":"yes",)" + base + "}", "invalid type: string \"yes\", expected a boolean" },
        { R"({"enabled":true,"destinations":[{"enabled":true,"volumeMultiplier":null}],)" + base + "}",
            "invalid type: null, expected f64" },
        { R"({"enabled":true,"enabled":false,)" + base + "}", "duplicate field `enabled`" },
        { "[]", "invalid type: sequence, expected struct RoutingSettingsRequest" },
        { R"({"enabled":true,"mappings":[{"providerSymbol":"X"}],"fixedVolume":1,"maxSignalAgeSeconds":30})",
            "missing field `brokerSymbol`" },
        { R"({"enabled":true,"fixedVolume":1,"maxSignalAgeSeconds":30})", "missing field `mappings`" },
    };
    for (const auto& [text, message] : refused) {
        auto result = parse_routing_settings_request(text);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().text(), message);
    }
    ASSERT_OK_AND_ASSIGN(auto negative,
        parse_routing_settings_request(R"({"enabled":false,"fixedVolume":1,"maxSignalAgeSeconds":-30,"mappings":[]})"));
    // The reader checks types, not ranges, so a negative age passes here.
    EXPECT_EQ(negative.max_signal_age_seconds, -30);
}

// A save withdraws what is still queued; the routing of every signal a destination ever took is
// not read for it, nor the ledger's links, however long the history.
TEST_F(RoutingSettingsStore, TheCommandsASaveWithdrawsAreFoundFromTheQueue)
{
    // The prefix makes SQLite describe how it would run the statement instead of running it.
    ASSERT_OK_AND_ASSIGN(auto plan, db().prepare("EXPLAIN QUERY PLAN " + std::string(withdrawn_commands_sql())));
    std::string details;
    // Column 3 of each plan row is the readable step. The added semicolon marks where a step ends,
    // which the checks below rely on.
    while (*plan.step())
        details += plan.text(3) + "; ";
    EXPECT_THAT(details, ::testing::HasSubstr("USING INDEX idx_signal_destination_routing_command")) << details;
    // A scan of the whole table reads "SCAN r" with nothing after it, so the semicolon limits the
    // match to that. The letters are aliases in the statement and must be changed here if they
    // change there.
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("SCAN r;")));
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("SCAN l;")));
    EXPECT_THAT(details, ::testing::Not(::testing::HasSubstr("SCAN c;")));
}

}
}
