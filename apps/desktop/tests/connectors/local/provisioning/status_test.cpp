// Connector health and the connector status of one installation, over real rows.
#include "connectors/local/provisioning/fake_wine.hpp"
#include "connectors/local/provisioning/install_fixture.hpp"

#include "runtime.hpp"

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarine::testing::status_test {
namespace {

using namespace connectors::local;
namespace platform = connectors::local::platform;
using namespace connectors::local::provisioning;
using platform::Mt5Platform;
using std::chrono::seconds;

// Checks how database rows, the connector file on disk and a fixed clock combine into the health
// of a terminal and the status of one installation. The fixture installs the connector into a
// throwaway portable terminal through the real install call. A test then edits the rows with SQL
// or changes files, and asks again with a manual clock set to `now`, so ages are exact to the
// second. Two read paths are covered: the discovery list, reached through `record`, and the
// asynchronous status of a single installation. The last test needs no database and checks the
// file transport set by itself.
class StatusTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the lease below draws on the database. The device
        // row is then in place before a test body calls `installed`.
        DatabaseTest::SetUp();
        auto db = lease();
        insert_device(*db);
    }

    // A portable terminal with the connector installed at `installed_at`.
    std::pair<FakeTerminal, std::string> installed(const std::string& name)
    {
        auto terminal = FakeTerminal::portable(dir() / name);
        // A failed install is recorded with EXPECT, since ASSERT cannot be used in a function that
        // returns a value. The caller then gets an empty id and carries on, so later checks may
        // fail as a consequence.
        auto result = install_connector_blocking(pool(), terminal.request(), resources, 17850, installed_at);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        return {terminal, result ? result->installation_id : ""};
    }

    void sql(const std::string& statement)
    {
        // The lease is local to this one statement, so the helper holds none while the code under
        // test works with the same pool.
        auto db = lease();
        exec_sql(*db, statement);
    }

    // Returns the bare time text without quotes. Callers add the SQL quotes themselves, which lets
    // them write NULL in the same place.
    std::string at(support::TimePoint t) { return support::format_sql_time(t); }

    // The record of one terminal, found through its executable as the custom path.
    DiscoveredTerminal record(const FakeTerminal& terminal, const support::Clock& clock)
    {
        auto result = connection_status_blocking(Mt5Platform::instance(), terminal.executable.string(), pool(), clock);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
        // `value_or` yields a temporary that the range-for keeps alive for the whole loop. After
        // an error it is empty, so control falls through to the failure below. The match on the
        // data path is needed because the list can also hold other terminals.
        for (auto& t : result.value_or(std::vector<DiscoveredTerminal> {}))
            if (t.data_path == terminal.data.string())
                return t;
        ADD_FAILURE() << "no record for " << terminal.data;
        return {};
    }

    FakeHome home;
    TempDir resource_dir;
    // Must stay declared after `resource_dir`: members are initialised in declaration order and
    // this initialiser uses its path.
    fs::path resources = copy_resources(resource_dir.path());
    support::ManualClock installed_at {*support::parse_time("2026-03-01T10:00:00Z")};
    // Five minutes after the installation, so the offsets used in the tests still fall after it:
    // 200 s before `now` is 10:01:40.
    support::TimePoint now = *support::parse_time("2026-03-01T10:05:00Z");
};

// Each row of the table gets its own installation in the shared database, is changed as the row
// says, and is read back once. The rows therefore also show which rule wins when several apply.
TEST_F(StatusTest, HealthRules)
{
    // 89 s and 91 s lie on either side of the age at which a report stops counting as live. The 10
    // s case is recent enough by age but carries a disconnection time.
    enum Instance { None, Seen89, Seen91, Seen10Disconnected };
    struct Case {
        std::string name;
        Instance instance;
        bool consume_credential;
        bool revoke;
        std::optional<std::string> replace_connector; // new contents, "" deletes it
        // Clears the recorded hash, so there is nothing to compare the connector file with; a
        // deleted or altered file then no longer yields Modified.
        bool null_hash;
        TerminalHealth expected;
        // Shown as reconnecting: the agent's credential pass serves it.
        bool reconnecting;
    };
    // Precedence shown here: Revoked beats a live report, and Modified beats both a live report
    // and a pending credential. Without either, a live report means Connected; otherwise an unused
    // credential gives AwaitingProvisioning and a used one Stale. Reconnecting is expected where
    // an instance row exists, is not live, and the file still matches its recorded hash.
    const Case cases[] = {
        {"seen-89s", Seen89, true, false, std::nullopt, false, TerminalHealth::Connected, false},
        {"seen-91s-pending", Seen91, false, false, std::nullopt, false, TerminalHealth::AwaitingProvisioning, true},
        {"seen-91s-used", Seen91, true, false, std::nullopt, false, TerminalHealth::Stale, true},
        {"disconnected-but-recent", Seen10Disconnected, false, false, std::nullopt, false, TerminalHealth::AwaitingProvisioning, true},
        {"revoked-yet-connected", Seen89, true, true, std::nullopt, false, TerminalHealth::Revoked, false},
        {"modified", Seen89, true, false, std::string("tampered"), false, TerminalHealth::Modified, false},
        {"deleted", None, false, false, std::string(""), false, TerminalHealth::Modified, false},
        {"deleted-null-hash-connected", Seen89, true, false, std::string(""), true, TerminalHealth::Connected, false},
        {"deleted-null-hash-pending", None, false, false, std::string(""), true, TerminalHealth::AwaitingProvisioning, false},
        {"modified-null-hash-quiet", Seen91, true, false, std::string("tampered"), true, TerminalHealth::Stale, false},
    };
    for (const auto& c : cases) {
        // The case name serves as folder name and instance id, so it must be unique in the table.
        auto [terminal, id] = installed(c.name);
        // Earlier cases leave their rows behind, so the updates below must be limited to this
        // installation.
        const auto where = " WHERE installation_id = '" + id + "'";
        if (c.instance != None) {
            // With `now` at 10:05:00, the reports fall at 10:03:31 for 89 s, 10:03:29 for 91 s and
            // 10:04:50 for the remaining value.
            auto seen = c.instance == Seen89 ? now - seconds(89) : c.instance == Seen91 ? now - seconds(91) : now - seconds(10);
            // The disconnection is put 5 s before `now`, later than the report at 10 s, so it ends
            // a session that its age alone would count as live.
            sql("INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, installation_id, disconnected_at) "
                "VALUES ('" + c.name + "', 'MT5_LOCAL', 'T', '" + at(seen) + "', '" + id + "', "
                + (c.instance == Seen10Disconnected ? "'" + at(now - seconds(5)) + "'" : "NULL") + ")");
        }
        if (c.consume_credential)
            sql("UPDATE terminal_provisioning_credentials SET consumed_at = '" + at(now - seconds(200)) + "'" + where);
        if (c.revoke)
            sql("UPDATE terminal_installations SET revoked_at = '" + at(now) + "', wizard_step = 'REMOVED'" + where);
        if (c.null_hash)
            sql("UPDATE terminal_installations SET installed_ea_hash = NULL" + where);
        auto connector = terminal.data / "MQL5/Experts/Mirelock/Corvalent.mq5";
        // An engaged but empty text means deletion and must be tested first, or the next branch
        // would write an empty file instead. A null optional leaves the installed file alone.
        if (c.replace_connector && c.replace_connector->empty())
            fs::remove(connector);
        else if (c.replace_connector)
            write_file(connector, *c.replace_connector);

        support::ManualClock clock(now);
        auto t = record(terminal, clock);
        // Compared as text so that a failure prints the health by name rather than as a raw enum
        // value.
        EXPECT_EQ(to_text(t.health), to_text(c.expected)) << c.name;
        EXPECT_EQ(t.reconnecting, c.reconnecting) << c.name;
        EXPECT_EQ(t.installation_id, id) << c.name;
        // Expected even after the file was deleted or overwritten with "tampered", so the version
        // must not depend on an intact connector file.
        EXPECT_EQ(t.existing_connector_version, "0.9.4") << c.name;
        // A null optional differs from the empty text, so an untouched file expects a hash, as
        // does "tampered"; a deleted file ("") expects none.
        EXPECT_EQ(t.existing_connector_hash.has_value(), c.replace_connector != std::string("")) << c.name;
    }

    // Without a record the folder is not installed, even with a connector file in it.
    auto bare = FakeTerminal::portable(dir() / "bare");
    fs::create_directories(bare.data / "MQL5/Experts/Mirelock");
    write_file(bare.data / "MQL5/Experts/Mirelock/Corvalent.mq5", "x");
    support::ManualClock clock(now);
    auto t = record(bare, clock);
    EXPECT_EQ(t.health, TerminalHealth::NotInstalled);
    EXPECT_EQ(t.wizard_step, "DISCOVERED");
    // The hash describes the file found on disk, so it is filled in although no installation row
    // exists.
    EXPECT_EQ(t.existing_connector_hash, sha256_hex("x"));
    EXPECT_EQ(t.installation_id, std::nullopt);
}

// Two prefixes hold three terminals whose names differ in case or not at all, which exercises the
// name order, the path tie-break and the merging of one folder found twice.
TEST_F(StatusTest, RecordsAreSortedByteWiseAndDeduplicated)
{
    auto prefix = home.prefix(".wine");
    auto second = home.prefix("mt-two");
    auto make = [&](const FakePrefix& in, const std::string& relative) {
        auto exe = in.add_executable(relative);
        // The data path expected below is the executable's own folder, so the MQL5 folder has to
        // sit right beside the executable.
        fs::create_directories(exe.parent_path() / "MQL5");
        return exe;
    };
    // 'M' (0x4D) sorts before 'm' (0x6D), so `lower` comes last. Its path alone would put it
    // before `upper`, because the space in "Program Files (x86)" (0x20) is less than '/' (0x2F).
    // `upper` and `other` tie on the name, and ".wine" precedes "mt-two" because '.' is 0x2E.
    auto upper = make(prefix, "Program Files/MetaTrader 5/terminal64.exe");
    auto lower = make(prefix, "Program Files (x86)/metatrader 5/terminal64.exe");
    auto other = make(second, "Program Files/MetaTrader 5/terminal64.exe");
    // The same folder again through the registry.
    prefix.add_uninstall("user.reg", "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\MT5",
        "\"DisplayName\"=\"MetaTrader 5\"\n\"InstallLocation\"=\"C:\\\\PROGRAM FILES\\\\MetaTrader 5\"\n");

    support::ManualClock clock(now);
    auto result = connection_status_blocking(Mt5Platform::instance(), std::nullopt, pool(), clock);
    ASSERT_OK(result);
    // Discovery may also report terminals from elsewhere on the machine, so the comparison is
    // limited to paths under the fake home.
    std::vector<std::string> order;
    for (const auto& t : *result)
        if (t.data_path.starts_with(home.path().string()))
            order.push_back(t.display_name + "|" + t.data_path);
    // "MetaTrader 5" before "metatrader 5"; equal names by data path.
    EXPECT_THAT(order, ::testing::ElementsAre("MetaTrader 5|" + upper.parent_path().string(), "MetaTrader 5|" + other.parent_path().string(),
                           "metatrader 5|" + lower.parent_path().string()));
}

TEST_F(StatusTest, ConnectorStatusOfOneInstallation)
{
    runtime::Runtime runtime(2);
    FileTransportInstallations file_transport;
    support::ManualClock clock(now);
    // Captures by reference, so a folder added to `file_transport` later is seen by the next call.
    auto ask = [&](const std::string& id) { return runtime.block_on(connector_status(pool(), id, &file_transport, clock)); };

    auto [pending_terminal, pending_id] = installed("pending");
    auto pending = ask(pending_id);
    ASSERT_OK(pending);
    EXPECT_TRUE(pending->file_valid);
    EXPECT_TRUE(pending->provisioning_pending);
    EXPECT_FALSE(pending->connected);
    EXPECT_EQ(pending->next_action, "Complete the four MetaTrader 5 permission steps and attach the EA.");
    EXPECT_EQ(pending->transport, "PENDING");
    // The whole text is compared, which pins the key order and the nulls given when no instance
    // row exists.
    EXPECT_EQ(to_json(*pending), R"({"installationId":")" + pending_id + R"(","platform":"MT5_LOCAL","fileValid":true,)"
                                     R"("provisioningPending":true,"connected":false,"accountLogin":null,"broker":null,"eaVersion":null,)"
                                     R"("lastSeenAt":null,"nextAction":"Complete the four MetaTrader 5 permission steps and attach the EA.",)"
                                     R"("transport":"PENDING","reconnecting":false})");

    // Connected, with the start-up file left by automated set-up.
    auto [connected_terminal, connected_id] = installed("connected");
    // The credential is still unused here; a report 30 s old is enough to count as connected and
    // leave no next action.
    sql("INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, account_login, broker, installation_id, "
        "ea_version, disconnected_at) VALUES ('c', 'MT5_LOCAL', 'T', '" + at(now - seconds(30)) + "', '5551234', 'Demo Broker', '"
        + connected_id + "', '0.9.1', NULL)");
    write_file(startup_config_path(connected_terminal.data), "ini");
    // The query has a side effect: once the terminal counts as connected, it removes the start-up
    // file, as checked below.
    auto connected = ask(connected_id);
    ASSERT_OK(connected);
    EXPECT_TRUE(connected->connected);
    EXPECT_EQ(connected->next_action, std::nullopt);
    EXPECT_EQ(connected->transport, "HTTP");
    EXPECT_EQ(connected->account_login, "5551234");
    EXPECT_EQ(connected->last_seen_at, now - seconds(30));
    EXPECT_FALSE(fs::exists(startup_config_path(connected_terminal.data)));
    auto shouted = connected_terminal.data.string();
    // The lambda takes an unsigned char because `toupper` is undefined for negative values, which
    // bytes above 127 become where char is signed.
    std::ranges::transform(shouted, shouted.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    file_transport.add(shouted);
    // Membership in the set turns HTTP into FILE for a connected installation, even though the
    // path was added in capitals.
    EXPECT_EQ(ask(connected_id)->transport, "FILE");

    // Quiet and without a usable credential; then tampered.
    sql("UPDATE terminal_provisioning_credentials SET consumed_at = '" + at(now) + "' WHERE installation_id = '" + pending_id + "'");
    auto expired = ask(pending_id);
    ASSERT_OK(expired);
    EXPECT_EQ(expired->next_action, "Provisioning expired; rotate the connector identity to continue.");
    EXPECT_EQ(expired->transport, "PENDING");
    write_file(pending_terminal.data / "MQL5/Experts/Mirelock/Corvalent.mq5", "changed");
    // The credential is still used up, yet the advice changes: a damaged file takes precedence
    // over expired provisioning.
    EXPECT_EQ(ask(pending_id)->next_action, "Repair the connector files.");
    EXPECT_FALSE(ask(pending_id)->file_valid);

    sql("UPDATE terminal_installations SET revoked_at = '" + at(now) + "' WHERE installation_id = '" + pending_id + "'");
    // A revoked installation answers exactly like an id that never existed.
    for (const auto& id : {pending_id, std::string("no-such-installation")}) {
        auto missing = ask(id);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(), "the connector installation was not found");
    }
}

TEST_F(StatusTest, VerificationCountsOnlyALiveInstanceAndReadsItsRowStrictly)
{
    runtime::Runtime runtime(2);
    support::ManualClock clock(now);
    auto [terminal, id] = installed("strict");
    // `id = id` copies the structured binding into the lambda, so the copy handed to another
    // thread below owns its text. The runtime and clock remain references and must outlive that
    // call.
    auto ask = [&, id = id] { return runtime.block_on(connector_status(pool(), id, nullptr, clock)); };
    // Both arguments are pasted in as SQL expressions, so callers quote times themselves and can
    // pass NULL. The delete comes first because the row id is fixed.
    auto instance = [&, id = id](const std::string& seen, const std::string& disconnected) {
        sql("DELETE FROM terminal_instances");
        sql("INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, installation_id, disconnected_at) "
            "VALUES ('i', 'MT5_LOCAL', 'T', " + seen + ", '" + id + "', " + disconnected + ")");
    };
    auto startup_file = startup_config_path(terminal.data);
    write_file(startup_file, "ini");

    // A re-installation revoked the session that reported 10 s ago: the wizard must wait for the
    // new registration, and the relaunched terminal still needs its start-up file.
    instance("'" + at(now - seconds(10)) + "'", "'" + at(now - seconds(5)) + "'");
    ASSERT_OK_AND_ASSIGN(auto revoked, ask());
    EXPECT_FALSE(revoked.connected);
    EXPECT_TRUE(fs::exists(startup_file));
    // Texts the instance row leaves null answer the empty text; only a missing row answers null.
    EXPECT_THAT(to_json(revoked), ::testing::HasSubstr(R"("accountLogin":"","broker":"","eaVersion":"")"));

    // A last report that cannot be read as a time is a database failure, not "not connected".
    for (const std::string seen : {"NULL", "'yesterday'"}) {
        SCOPED_TRACE(seen);
        instance(seen, "NULL");
        auto unreadable = ask();
        ASSERT_FALSE(unreadable);
        EXPECT_THAT(unreadable.error().text(), ::testing::StartsWith("connector database operation failed: "));
    }

    // The second read of the data folder fails with the SQL layer's own text. The connector file is
    // a pipe: while the verification reads it (between the two reads of the installation) the
    // table goes away.
    instance("'" + at(now - seconds(10)) + "'", "NULL");
    auto connector = terminal.data / "MQL5/Experts/Mirelock/Corvalent.mq5";
    // `mkfifo` fails when the path already exists, so the installed file has to go first.
    fs::remove(connector);
    ASSERT_EQ(::mkfifo(connector.c_str(), 0600), 0);
    // The async policy is essential: a deferred task would not start before `get`, and the open
    // below would wait forever for a reader.
    auto verifying = std::async(std::launch::async, ask);
    // Opening a pipe for writing blocks until a reader has it open, so on return the verification
    // has reached the connector file. It cannot finish reading until this end is closed, which
    // leaves room for the rename.
    int writer = ::open(connector.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    sql("ALTER TABLE terminal_installations RENAME TO installation_rows");
    ::close(writer);
    auto second_read = verifying.get();
    ASSERT_FALSE(second_read);
    // Unlike the unreadable times above, this error carries no "connector database operation
    // failed" prefix.
    EXPECT_EQ(second_read.error().text(), "error returned from database: (code: 1) no such table: terminal_installations");
}

TEST(FileTransportMembership, KeysIgnoreAsciiCase)
{
    FileTransportInstallations set;
    set.add("/home/u/.wine/drive_c/MT5");
    // Both paths fold to "/home/u/.wine/drive_c/mt5", so the second add leaves the size at 1.
    set.add("/HOME/u/.wine/drive_c/mt5");
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.uses_file_transport("/home/U/.WINE/drive_c/Mt5"));
    EXPECT_FALSE(set.uses_file_transport("/home/u/.wine/drive_c/MT4"));
}

}
}
