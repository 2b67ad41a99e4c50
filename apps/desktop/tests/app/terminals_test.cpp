/*
 * Checks terminal discovery, connector removal, the test for targets that may be opened, and
 * connector verification. The discovery sweep runs against a callback that plays the machine, so
 * order, filtering and failures are checked without files. The other tests share a fixture with a
 * real database, terminal folders under the test directory and a manual clock, which makes the
 * stored times exact. Results and errors are flattened to strings, so that one comparison covers
 * both success and refusal.
 */
#include "app/terminals.hpp"

#include "connectors/local/provisioning/fake_wine.hpp"
#include "connectors/local/provisioning/install_fixture.hpp"
#include "runtime.hpp"
#include "support/clock.hpp"
#include "support/database_fixture.hpp"

#include "support/utf8.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

namespace tessarine::app {
namespace {

namespace provisioning = connectors::local::provisioning;
namespace fs = std::filesystem;
using connectors::local::provisioning::ProvisioningError;
using provisioning::DiscoveredTerminal;
using testing::exec_sql;
using testing::query_int;
using testing::query_text;

// Fills only the three fields that listed() prints; the others keep their defaults.
DiscoveredTerminal terminal(std::string platform, std::string name, std::string data)
{
    DiscoveredTerminal t;
    t.platform = std::move(platform);
    t.display_name = std::move(name);
    t.data_path = std::move(data);
    return t;
}

// Writes the entries in the order they were returned, so comparing the text also checks the
// sorting. An empty list gives an empty string, while an error starts with "refused: ".
std::string listed(const Result<std::vector<DiscoveredTerminal>, ProvisioningError>& found)
{
    if (!found)
        return "refused: " + found.error().text();
    std::string out;
    for (const auto& t : *found)
        out += fmt::format("[{} {} {}]", t.platform, t.display_name, t.data_path);
    return out;
}

TEST(DiscoverySweep, OnePlatformAsFoundBothPlatformsSortedAndTheCustomPathChecked)
{
    // What each platform's discovery answers for a custom path, as this table fakes it.
    struct Machine {
        // Deliberately out of order: "beta" comes before "Alpha", and the two "Alpha" entries
        // differ only in path, so the sort must fall back on the path to put /a before /z.
        std::vector<DiscoveredTerminal> mt5 {terminal("MT5_LOCAL", "beta", "/b"), terminal("MT5_LOCAL", "Alpha", "/z"),
            terminal("MT5_LOCAL", "Alpha", "/a")};
        std::vector<DiscoveredTerminal> mt4 {terminal("MT4_LOCAL", "zeta", "/4"), terminal("MT4_LOCAL", "Zeta", "/5")};
        std::set<std::string> mt5_accepts {"/mt5-only", "/both"};
        std::set<std::string> mt4_accepts {"/both"};
        std::optional<ProvisioningError> mt4_failure;
    };
    // Runs one sweep over a machine and appends the platforms that were asked, in call order. That
    // tail shows whether the sweep stopped early or asked a platform it had no need for.
    auto sweep = [](Machine machine, DiscoverRequest request) {
        std::vector<std::string> asked;
        auto found = terminals::discover(request, [&](const terminals::PlatformDescriptor& d, const std::optional<std::string>& custom)
                                                      -> Result<std::vector<DiscoveredTerminal>, ProvisioningError> {
            bool mt5 = d.destination_type() == "MT5_LOCAL";
            // Noted before any return, so a platform that fails still appears among those asked.
            asked.emplace_back(d.destination_type());
            // MetaTrader 5 is asked first and has already answered with its list when this failure
            // arrives; the expected text shows that list being dropped, not returned in part.
            if (!mt5 && machine.mt4_failure)
                return fail(*machine.mt4_failure);
            auto list = mt5 ? machine.mt5 : machine.mt4;
            // Trimming only decides whether a path was given: "   " counts as none, but a real
            // path is looked up exactly as passed in.
            if (custom && !support::utf8::trim(*custom).empty()) {
                // With both platforms asked, this refusal is tolerated as long as the other one
                // takes the path: "/mt5-only" drops the MetaTrader 4 entries and still succeeds.
                // When no asked platform takes it, the refusal is the result.
                if (!(mt5 ? machine.mt5_accepts : machine.mt4_accepts).contains(*custom))
                    return fail(ProvisioningError::invalid_installation());
                // Appended last, yet expected between "Alpha" and "beta", so the sweep has to sort
                // after the custom entry was added.
                list.push_back(terminal(std::string(d.destination_type()), "Custom", *custom));
            }
            return list;
        });
        return listed(found) + " asked " + fmt::format("{}", fmt::join(asked, ","));
    };
    const std::string invalid = "refused: the selected path is not a valid MetaTrader installation or data folder";
    // The request holds the custom path first and the platform second. An empty machine or request
    // initialiser means the defaults above, whereas the "nothing on the machine" row clears each
    // list explicitly.
    struct Case {
        std::string name;
        Machine machine;
        DiscoverRequest request;
        std::string expected;
    } cases[] = {
        {"one platform keeps its order", {}, {std::nullopt, "MT4_LOCAL"}, "[MT4_LOCAL zeta /4][MT4_LOCAL Zeta /5] asked MT4_LOCAL"},
        {"platform text is exact", {}, {std::nullopt, "mt4_local"},
            "refused: this version of Tessarine does not support that trading platform asked "},
        {"both platforms, MetaTrader 4 first, upper case before lower", {}, {},
            "[MT4_LOCAL Zeta /5][MT4_LOCAL zeta /4][MT5_LOCAL Alpha /a][MT5_LOCAL Alpha /z][MT5_LOCAL beta /b] asked MT5_LOCAL,MT4_LOCAL"},
        {"blank custom path is none", {}, {"   ", std::nullopt},
            "[MT4_LOCAL Zeta /5][MT4_LOCAL zeta /4][MT5_LOCAL Alpha /a][MT5_LOCAL Alpha /z][MT5_LOCAL beta /b] asked MT5_LOCAL,MT4_LOCAL"},
        {"custom path only one platform takes", {}, {"/mt5-only", std::nullopt},
            "[MT5_LOCAL Alpha /a][MT5_LOCAL Alpha /z][MT5_LOCAL Custom /mt5-only][MT5_LOCAL beta /b] asked MT5_LOCAL,MT4_LOCAL"},
        {"custom path no platform takes", {}, {"/nowhere", std::nullopt}, invalid + " asked MT5_LOCAL,MT4_LOCAL"},
        {"custom path with a platform that refuses it", {}, {"/mt5-only", "MT4_LOCAL"}, invalid + " asked MT4_LOCAL"},
        {"nothing on the machine", {{}, {}, {}, {}, {}}, {}, " asked MT5_LOCAL,MT4_LOCAL"},
        {"another failure ends the sweep", {.mt4_failure = ProvisioningError::database("disk I/O error")}, {},
            "refused: connector database operation failed: disk I/O error asked MT5_LOCAL,MT4_LOCAL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sweep(c.machine, c.request), c.expected) << c.name;
}

const support::TimePoint at = support::TimePoint(std::chrono::seconds(1'772'357'400)); // 2026-03-01T09:30:00Z

// Fixture for tests that need an installed connector; its clock starts at the fixed time above and
// moves only when a test advances it.
class RemovalTest : public testing::DatabaseTest {
protected:
    // A portable MetaTrader 4 terminal with the connector installed, a connected instance with a
    // live and an old session, an earlier revoked credential and the set-up's files.
    std::string installed(const testing::FakeTerminal& terminal)
    {
        testing::insert_device(*lease());
        auto resources = testing::copy_resources(dir() / "resources");
        auto result = provisioning::install_connector_blocking(pool(), terminal.request("MT4_LOCAL"), resources, 17850, clock);
        // EXPECT is used because ASSERT cannot return from a function with a result; a failed
        // installation yields an empty id.
        EXPECT_TRUE(result) << (result ? "" : result.error().text());
        auto id = result ? result->installation_id : std::string();
        // Every {0} is the new installation's id. The old credential and the old session carry
        // their own revocation times, so a removal that stamped rows already revoked would be
        // noticed. The 'x' values merely fill time columns that these tests do not compare.
        exec_sql(*lease(), fmt::format(R"sql(
            INSERT INTO terminal_provisioning_credentials (id, installation_id, device_id, credential_hash, expires_at, created_at, revoked_at)
              VALUES ('old', '{0}', 'dev_0123456789abcdef', 'h-old', '2026-02-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00', '2026-02-01T00:10:00+00:00');
            INSERT INTO terminal_instances (id, destination_type, display_name, installation_id, last_seen_at)
              VALUES ('t-live', 'MT4_LOCAL', 'Four', '{0}', '2026-03-01T09:29:00+00:00');
            INSERT INTO ea_sessions (token_hash, terminal_id, expires_at, created_at) VALUES ('s-live', 't-live', 'x', 'x');
            INSERT INTO ea_sessions (token_hash, terminal_id, expires_at, created_at, revoked_at) VALUES ('s-old', 't-live', 'x', 'x', '2026-02-02T00:00:00+00:00');
        )sql", id));
        // Of these three files, removal is expected to delete the start-up configuration and the
        // pending request but to leave the preset.
        testing::write_file(provisioning::startup_config_path(terminal.data), "ini");
        testing::write_file(terminal.data / "MQL4/Files/Mirelock/rpc/req/1.req", "{}");
        testing::write_file(terminal.data / "MQL4/Presets/Mirelock.set", "preset");
        return id;
    }
    // Turns the outcome into "removed" or the error text; it uses the fixture's clock, so the
    // times written are known beforehand.
    std::string removal(const std::string& id)
    {
        auto removed = terminals::remove_connector(pool(), id, clock);
        return removed ? "removed" : removed.error().text();
    }

    support::ManualClock clock {at};
};

TEST_F(RemovalTest, RevokesEverythingInOneTransactionThenDeletesTheAgentsFiles)
{
    auto terminal = testing::FakeTerminal::portable(dir() / "mt4", "MQL4", "terminal.exe");
    auto id = installed(terminal);
    auto connector = terminal.data / "MQL4/Experts/Mirelock" / std::string(connectors::local::platform::Mt4Platform::instance().connector_file_name());
    ASSERT_TRUE(fs::exists(connector));
    ASSERT_TRUE(fs::exists(terminal.data / "MQL4/Files/Mirelock/provisioning.txt"));
    // The session the connector keeps across restarts goes with it.
    testing::write_file(terminal.data / "MQL4/Files/Mirelock/session.txt", "token\nhttp://127.0.0.1:17850\n");

    // Moves the clock off the installation time, so a matching updated_at proves that the removal
    // wrote it; the milliseconds must survive storage as .250.
    clock.advance(std::chrono::milliseconds(250));
    EXPECT_EQ(removal(id), "removed");
    // The SQL quotes are part of the string, since it is pasted straight into the queries below.
    const std::string now = "'2026-03-01T09:30:00.250+00:00'";
    auto db = lease();
    // One count over all conditions: the row must stay in the table, marked as removed, with both
    // times equal to the clock.
    EXPECT_EQ(query_int(*db, fmt::format("SELECT COUNT(*) FROM terminal_installations WHERE installation_id = '{}' AND revoked_at = {} "
                                         "AND updated_at = {} AND wizard_step = 'REMOVED'", id, now, now)), 1);
    // Rows revoked earlier keep their first time; only the credential made by the installation
    // gets the new one.
    EXPECT_EQ(query_text(*db, "SELECT revoked_at FROM terminal_provisioning_credentials WHERE id = 'old'"), "2026-02-01T00:10:00+00:00");
    EXPECT_EQ(query_int(*db, fmt::format("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE id <> 'old' AND revoked_at = {}", now)), 1);
    EXPECT_EQ(query_text(*db, "SELECT revoked_at FROM ea_sessions WHERE token_hash = 's-live'"), "2026-03-01T09:30:00.250+00:00");
    EXPECT_EQ(query_text(*db, "SELECT revoked_at FROM ea_sessions WHERE token_hash = 's-old'"), "2026-02-02T00:00:00+00:00");
    EXPECT_EQ(query_text(*db, "SELECT disconnected_at FROM terminal_instances WHERE id = 't-live'"), "2026-03-01T09:30:00.250+00:00");
    EXPECT_FALSE(fs::exists(connector));
    EXPECT_FALSE(fs::exists(terminal.data / "MQL4/Files/Mirelock/provisioning.txt"));
    EXPECT_FALSE(fs::exists(terminal.data / "MQL4/Files/Mirelock/session.txt"));
    EXPECT_FALSE(fs::exists(terminal.data / "MQL4/Files/Mirelock/rpc/req/1.req"));
    EXPECT_FALSE(fs::exists(provisioning::startup_config_path(terminal.data)));
    // The preset sits outside the connector's own Files and Experts folders and must outlive the
    // removal.
    EXPECT_TRUE(fs::exists(terminal.data / "MQL4/Presets/Mirelock.set"));

    // A revoked installation gets the same answer as an id that never existed, so a repeated
    // removal does not stamp the rows again.
    EXPECT_EQ(removal(id), "the connector installation was not found");
    EXPECT_EQ(removal("no-such-installation"), "the connector installation was not found");
}

TEST_F(RemovalTest, FilesAlreadyGoneAreNoErrorAndAFailedStatementChangesNothing)
{
    auto terminal = testing::FakeTerminal::portable(dir() / "mt4", "MQL4", "terminal.exe");
    auto id = installed(terminal);
    // Makes any update of a session row abort, which breaks the removal partway through its
    // database work. 1811 is SQLite's extended code for a constraint raised by a trigger.
    exec_sql(*lease(), "CREATE TRIGGER pinned_sessions BEFORE UPDATE ON ea_sessions BEGIN SELECT RAISE(ABORT, 'sessions are pinned'); END;");
    EXPECT_EQ(removal(id), "connector database operation failed: error returned from database: (code: 1811) sessions are pinned");
    // No installation is revoked and the one live credential stays live, so updates made before
    // the failing statement must have been rolled back.
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM terminal_installations WHERE revoked_at IS NOT NULL"), 0);
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE revoked_at IS NULL"), 1);
    // Files may go only after the database work has succeeded; otherwise a failed removal would
    // leave a live installation without its files.
    EXPECT_TRUE(fs::exists(terminal.data / "MQL4/Files/Mirelock/provisioning.txt"));

    // With the trigger gone the same id can be removed, so a failed attempt does not stand in the
    // way of a retry.
    exec_sql(*lease(), "DROP TRIGGER pinned_sessions");
    // Takes away the whole tree holding the connector, so the removal meets a missing folder as
    // well as a missing file.
    fs::remove_all(terminal.data / "MQL4/Experts");
    EXPECT_EQ(removal(id), "removed");

    auto other = testing::FakeTerminal::portable(dir() / "odd", "MQL5", "terminal64.exe");
    // The platform text is in lower case, which does not match "MT5_LOCAL" because the comparison
    // is exact. The row is refused as unsupported and must stay unrevoked.
    exec_sql(*lease(), fmt::format("INSERT INTO terminal_installations (installation_id, executable_path, data_path, display_name, created_at, updated_at, platform) "
                                   "VALUES ('odd', '{}', '{}', 'Odd', 'x', 'x', 'mt5_local')", other.executable.string(), other.data.string()));
    EXPECT_EQ(removal("odd"), "this version of Tessarine does not support that trading platform");
    EXPECT_EQ(query_int(*lease(), "SELECT COUNT(*) FROM terminal_installations WHERE installation_id = 'odd' AND revoked_at IS NULL"), 1);
}

TEST_F(RemovalTest, OnlyKnownTerminalsMayBeOpened)
{
    // Stands in for the user's home with a Wine prefix, so one terminal is known through discovery
    // alone and the other through its database row alone.
    testing::FakeHome home;
    auto prefix = home.prefix(".wine");
    auto exe = prefix.add_executable("Program Files/MetaTrader 5/terminal64.exe");
    auto data = prefix.add_data_folder("D0E8209F77C8CF37AD8BF550E51FF075", "C:\\Program Files\\MetaTrader 5");
    auto installed_terminal = testing::FakeTerminal::portable(dir() / "Portable Four", "MQL4", "terminal.exe");
    exec_sql(*lease(), fmt::format("INSERT INTO terminal_installations (installation_id, executable_path, data_path, display_name, created_at, updated_at, platform) "
                                   "VALUES ('i4', '{}', '{}', 'Four', 'x', 'x', 'MT4_LOCAL')",
                           installed_terminal.executable.string(), installed_terminal.data.string()));
    // The last argument selects what is to be opened: true for the data folder, false for the
    // executable. An error would come back as its text and so match neither "known" nor "unknown".
    auto known = [&](std::string executable, std::string data_folder, bool folder) {
        auto answer = terminals::is_known_target(pool(), {std::move(executable), std::move(data_folder), folder});
        return answer ? (*answer ? "known" : "unknown") : answer.error().text();
    };
    // Recorded installations and discovered terminals, compared without ASCII letter case.
    EXPECT_EQ(known("", installed_terminal.data.string(), true), "known");
    EXPECT_EQ(known(installed_terminal.executable.string(), "", false), "known");
    auto shouted = installed_terminal.data.string();
    // The cast to unsigned char matters, because std::toupper is undefined for negative values,
    // which a plain char in a path can hold.
    std::ranges::transform(shouted, shouted.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    EXPECT_EQ(known("", shouted, true), "known");
    // A trailing slash must not make a known folder unknown.
    EXPECT_EQ(known("", data.string() + "/", true), "known");
    // For an executable only its own path decides: here a foreign data folder does no harm, and
    // below a known data folder does not make /bin/sh acceptable.
    EXPECT_EQ(known(exe.string(), "/elsewhere", false), "known");
    // Anything else, however harmless, is not opened or started.
    EXPECT_EQ(known("/bin/sh", installed_terminal.data.string(), false), "unknown");
    // Neither a parent of a known folder nor a folder inside one is accepted, so the comparison
    // must be on the whole path and not on a prefix.
    EXPECT_EQ(known("", home.path().string(), true), "unknown");
    EXPECT_EQ(known("", (installed_terminal.data / "MQL4").string(), true), "unknown");
}

TEST_F(RemovalTest, VerificationCountsNinetySecondsAsConnectedAndNinetyOneAsNot)
{
    auto terminal = testing::FakeTerminal::portable(dir() / "mt4", "MQL4", "terminal.exe");
    auto id = installed(terminal);
    runtime::Runtime runtime(2);
    // Sets the age of the last report and, if asked, clears the recorded hash, then returns the
    // status fields as one line. The clock is never advanced here, so 90 s ago is 09:28:30 and 91
    // s ago is 09:28:29.
    auto verify = [&](std::chrono::seconds ago, bool null_hash) {
        // Assigning installed_ea_hash to itself leaves it unchanged. It does not bring back a hash
        // cleared earlier, so the case with the null hash has to run last.
        exec_sql(*lease(), fmt::format("UPDATE terminal_instances SET last_seen_at = '{}', disconnected_at = NULL; "
                                       "UPDATE terminal_installations SET installed_ea_hash = {}",
                               support::format_sql_time(at - ago), null_hash ? "NULL" : "installed_ea_hash"));
        // connector_status is asynchronous; block_on waits for its result on the test's own
        // thread.
        auto status = runtime.block_on(provisioning::connector_status(pool(), id, nullptr, clock));
        return status ? fmt::format("connected={} fileValid={} pending={} next={} transport={}", status->connected, status->file_valid,
                            status->provisioning_pending, status->next_action.value_or("none"), status->transport)
                      : status.error().text();
    };
    // For an instance that has not disconnected, the time of its last report decides.
    EXPECT_EQ(verify(std::chrono::seconds(90), false), "connected=true fileValid=true pending=true next=none transport=HTTP");
    // One second more changes three fields together: connected, the transport and the next step;
    // the file check does not depend on the report's age.
    EXPECT_EQ(verify(std::chrono::seconds(91), false),
        "connected=false fileValid=true pending=true next=Complete the four MetaTrader 4 permission steps and attach the EA. transport=PENDING");
    // The connector file is still on disk, but without a recorded hash it does not count as valid.
    // The terminal stays connected, and the repair becomes the next step.
    EXPECT_EQ(verify(std::chrono::seconds(90), true), "connected=true fileValid=false pending=true next=Repair the connector files. transport=HTTP");
}

}
}
