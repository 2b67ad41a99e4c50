// The pass that hands a connector which lost its session a new one-time credential, driven with a
// clock of its own over real rows and real terminal folders.
#include <algorithm>
#include "connectors/local/provisioning/install_fixture.hpp"

#include "runtime.hpp"

#include <sys/stat.h>

#include <functional>

namespace tessarine::testing::reissue_test {
namespace {

using namespace connectors::local::provisioning;
using connectors::local::platform::Mt5Platform;
using std::chrono::seconds;

// Public: the cases below arrange the fixture from outside.
class ReissueTest : public DatabaseTest {
public:
    // Each case starts from a finished installation at 10:00:00, whose unused credential runs
    // until 10:10:00.
    void SetUp() override
    {
        DatabaseTest::SetUp();
        auto db = lease();
        insert_device(*db);
        terminal = FakeTerminal::portable(dir() / "terminal");
        auto result = install_connector_blocking(pool(), terminal.request(), resources, 17850, clock);
        // A fatal failure in SetUp keeps the test body from running, so no case works with an
        // empty installation id.
        ASSERT_TRUE(result.has_value()) << result.error().text();
        installation_id = result->installation_id;
    }

    void sql(const std::string& statement)
    {
        auto db = lease();
        exec_sql(*db, statement);
    }
    std::int64_t number(const std::string& statement)
    {
        auto db = lease();
        return query_int(*db, statement).value_or(-1);
    }
    std::string at(support::TimePoint t) { return support::format_sql_time(t); }

    // The connector registered with the installation's credential and last reported at `seen`; as
    // it does, it deleted provisioning.txt.
    void registered(support::TimePoint seen)
    {
        // There is no WHERE because only the credential from the installation exists at this
        // point. Called after a reissue, this would mark the new credential as used too.
        sql("UPDATE terminal_provisioning_credentials SET consumed_at = '" + at(seen) + "'");
        // The id is fixed because kept_session refers to it, so registered has to run before
        // kept_session.
        sql("INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, installation_id) VALUES "
            "('7a1f9a4e-2f7e-4b7e-9a55-0c1d2e3f4a5b', 'MT5_LOCAL', 'T', '" + at(seen) + "', '" + installation_id + "')");
        fs::remove(provisioning_file());
    }

    // The session the connector keeps across restarts, as the bridge stored it.
    void kept_session(support::TimePoint expires_at, bool revoked = false)
    {
        // The session counts as created at installation time, and a revoked one as ended at that
        // same moment, so only expiry and revocation differ between cases.
        sql("INSERT INTO ea_sessions (token_hash, terminal_id, expires_at, created_at, revoked_at) VALUES ('h', "
            "'7a1f9a4e-2f7e-4b7e-9a55-0c1d2e3f4a5b', '" + at(expires_at) + "', '" + at(installed_at) + "', "
            + (revoked ? "'" + at(installed_at) + "'" : std::string("NULL")) + ")");
    }

    // Runs one pass at the given moment with a clock of its own, leaving the fixture's clock at
    // installation time. It returns the ids of the installations that got a new credential.
    std::vector<std::string> pass(support::TimePoint now)
    {
        support::ManualClock at_now(now);
        auto issued = reissue_credentials_blocking(pool(), 17850, at_now);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a failure the caller gets an empty list.
        EXPECT_TRUE(issued.has_value()) << issued.error().text();
        return issued.value_or(std::vector<std::string> {});
    }

    fs::path provisioning_file() const { return terminal.data / "MQL5/Files/Mirelock/provisioning.txt"; }
    fs::path connector_file() const { return terminal.data / "MQL5/Experts/Mirelock/Corvalent.mq5"; }

    TempDir resource_dir;
    fs::path resources = copy_resources(resource_dir.path());
    support::TimePoint installed_at = *support::parse_time("2026-03-01T10:00:00Z");
    // Built from installed_at, so it has to stay declared below it.
    support::ManualClock clock {installed_at};
    FakeTerminal terminal;
    std::string installation_id;
};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// arrange runs after SetUp, and after_install is the time from the installation to the pass.
struct ReissueCase {
    const char* name;
    std::function<void(ReissueTest&)> arrange;
    seconds after_install;
    bool issues;
};

class ReissueCases : public ReissueTest, public ::testing::WithParamInterface<ReissueCase> { };

TEST_P(ReissueCases, WritesACredentialOnlyForAQuietIntactInstallationWithoutAUsableOne)
{
    const auto& c = GetParam();
    c.arrange(*this);
    // Counted after arranging, so the difference shows what the pass itself added: one row or
    // none, with the older rows kept.
    auto credentials_before = number("SELECT COUNT(*) FROM terminal_provisioning_credentials");
    auto issued = pass(installed_at + c.after_install);
    EXPECT_EQ(issued, c.issues ? std::vector<std::string> {installation_id} : std::vector<std::string> {});
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_provisioning_credentials"), credentials_before + (c.issues ? 1 : 0));
    if (c.issues) {
        // Where the first credential was neither used nor revoked, as when only its file is gone,
        // a count of one also proves that the pass revoked it.
        EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE consumed_at IS NULL AND revoked_at IS NULL"), 1);
        EXPECT_TRUE(fs::exists(provisioning_file()));
    }
}

// The times sit close around each limit. A terminal seen at 61 seconds has been quiet for 59 at
// the pass at 120 and gets nothing; one seen at 59 has been quiet for 61 and gets a credential. An
// unused credential lives 600 seconds, so at 601 it has to be replaced.
INSTANTIATE_TEST_SUITE_P(Installations, ReissueCases,
    ::testing::Values(ReissueCase {"OwnCredentialStillUsable", [](ReissueTest&) {}, seconds(30), false},
        ReissueCase {"TerminalReported59SecondsAgo", [](ReissueTest& fixture) { fixture.registered(fixture.installed_at + seconds(61)); }, seconds(120), false},
        ReissueCase {"QuietFor61SecondsWithoutCredential", [](ReissueTest& fixture) { fixture.registered(fixture.installed_at + seconds(59)); }, seconds(120), true},
        // Quiet, but the connector can come back with the session it kept: an agent restart that
        // did not outlast the session needs no credential; a lapsed or ended one does.
        ReissueCase {"KeptSessionStillAccepted",
            [](ReissueTest& fixture) {
                fixture.registered(fixture.installed_at + seconds(59));
                // The session outlasts the pass at 120 by one second, which is enough to come back
                // with.
                fixture.kept_session(fixture.installed_at + seconds(121));
            },
            seconds(120), false},
        ReissueCase {"KeptSessionLapsed",
            [](ReissueTest& fixture) {
                fixture.registered(fixture.installed_at + seconds(59));
                // The session expires at the very second of the pass, and that already counts as
                // lapsed.
                fixture.kept_session(fixture.installed_at + seconds(120));
            },
            seconds(120), true},
        ReissueCase {"KeptSessionEnded",
            [](ReissueTest& fixture) {
                fixture.registered(fixture.installed_at + seconds(59));
                // Its expiry is far off, so only the revocation can make this session unusable.
                fixture.kept_session(fixture.installed_at + seconds(900), true);
            },
            seconds(120), true},
        // The connector said goodbye a second ago (taken off its chart): another chart of the
        // terminal may be waiting to take over.
        ReissueCase {"EndedItsSessionASecondAgo",
            [](ReissueTest& fixture) {
                // Last seen one second before the pass, which would be too recent if the terminal
                // had not been marked as disconnected below.
                fixture.registered(fixture.installed_at + seconds(119));
                fixture.kept_session(fixture.installed_at + seconds(900), true);
                fixture.sql("UPDATE terminal_instances SET disconnected_at = last_seen_at");
            },
            seconds(120), true},
        ReissueCase {"UsableCredentialsFileIsGone", [](ReissueTest& fixture) { fs::remove(fixture.provisioning_file()); }, seconds(30), true},
        ReissueCase {"CredentialExpiredUnused", [](ReissueTest&) {}, seconds(601), true},
        ReissueCase {"ConnectorFileChanged",
            [](ReissueTest& fixture) {
                // By the pass the terminal has been quiet for 120 seconds with its credential
                // used, so only the changed file can explain why nothing is issued.
                fixture.registered(fixture.installed_at);
                write_file(fixture.connector_file(), "changed");
            },
            seconds(120), false},
        ReissueCase {"ConnectorRemoved",
            [](ReissueTest& fixture) {
                // Again quiet for long enough, which leaves the removal as the only reason to
                // issue nothing.
                fixture.registered(fixture.installed_at);
                fixture.sql("UPDATE terminal_installations SET revoked_at = '" + fixture.at(fixture.installed_at) + "', wizard_step = 'REMOVED'");
            },
            seconds(120), false}),
    [](const ::testing::TestParamInfo<ReissueCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ReissueTest, TheNewCredentialIsWrittenAsInstallationWritesItAndNothingElseIsTouched)
{
    auto preset = terminal.data / "MQL5/Presets/Mirelock.set";
    write_file(preset, "the user's preset");
    auto connector_before = read_file(connector_file());
    registered(installed_at + seconds(10));
    // Last seen at 10 seconds and looked at from 200, the terminal has been quiet for 190, well
    // past the limit.
    auto now = installed_at + seconds(200);

    // While it is away, the terminal shows as reconnecting, in discovery and in its status.
    runtime::Runtime runtime(2);
    support::ManualClock at_now(now);
    auto status = runtime.block_on(connector_status(pool(), installation_id, nullptr, at_now));
    ASSERT_OK(status);
    EXPECT_TRUE(status->reconnecting);
    EXPECT_THAT(to_json(*status), ::testing::EndsWith(R"("transport":"PENDING","reconnecting":true})"));

    ASSERT_EQ(pass(now), std::vector<std::string> {installation_id});
    auto text = read_file(provisioning_file());
    std::vector<std::string> parts;
    // Takes only pieces that end in a newline. If the file lacked its final one, the expiry would
    // be missing from parts and the count of four would fail.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    ASSERT_EQ(parts.size(), 4u) << text;
    EXPECT_EQ(parts[1], installation_id);
    EXPECT_EQ(parts[2], "http://127.0.0.1:17850");
    // Compares points in time and not texts: 10:03:20 plus ten minutes is 10:13:20.
    EXPECT_EQ(support::parse_time(parts[3]), now + credential_lifetime);
    // Ties the file to the database: the credential handed out must be the one whose digest was
    // stored.
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE credential_hash = '" + sha256_hex(parts[0]) + "'"), 1);
    struct stat info {};
    ASSERT_EQ(::stat(provisioning_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(connector_file()), connector_before);
    EXPECT_EQ(read_file(preset), "the user's preset");
    {
        auto db = lease();
        EXPECT_EQ(query_text(*db, "SELECT wizard_step FROM terminal_installations"), "AWAITING_TERMINAL_SETUP");
    }

    auto found = connection_status_blocking(Mt5Platform::instance(), terminal.executable.string(), pool(), at_now);
    ASSERT_OK(found);
    // Discovery also reports terminals that other programs on this machine run in prefixes of their own.
    auto ours = std::find_if(found->begin(), found->end(),
        [&](const auto& discovered) { return discovered.executable_path == terminal.executable.string(); });
    // Has to stop the test when nothing was found, because the lines below read through the
    // iterator.
    ASSERT_NE(ours, found->end());
    EXPECT_EQ(to_text(ours->health), "AWAITING_PROVISIONING");
    // A new credential alone does not end the reconnecting state, since the connector has not used
    // it yet.
    EXPECT_TRUE(ours->reconnecting);

    // The next pass finds a usable credential; so does every pass until it is used or expires.
    EXPECT_TRUE(pass(now + seconds(60)).empty());
    // The credential issued at 200 seconds is valid until 800, so the pass at 260 must leave the
    // file exactly as it was; a rewrite could pull the credential away from a connector about to
    // use it.
    EXPECT_EQ(read_file(provisioning_file()), text);
}

}
}
