// Installation into fake terminals, the credential sweep and the file operations around them.
#include "connectors/local/provisioning/install_fixture.hpp"

#include "runtime.hpp"
#include "support/base64.hpp"

#include <sys/stat.h>

namespace tessarine::testing::install_test {
namespace {

using namespace connectors::local;
namespace platform = connectors::local::platform;
using namespace connectors::local::provisioning;
using platform::Mt4Platform;
using platform::Mt5Platform;

// Each test starts with the device row in the database, a portable MetaTrader 5 terminal and its
// own copy of the packaged connectors, so a test may damage those copies. The clock moves only
// when a test advances it, which makes expiry times and backup names exact.
class InstallTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // The base class has to be set up first, because the device row goes in through its
        // connection. Without that row no credential can be stored and each install would fail.
        auto db = lease();
        insert_device(*db);
        terminal = FakeTerminal::portable(dir() / "Terminal");
    }

    // An absent platform means MetaTrader 5, which suits the fixture's terminal. The result is
    // returned unchecked so that tests can look at refusals too; the port ends up in the bridge
    // address of provisioning.txt.
    Result<ProvisioningResult, ProvisioningError> install(std::optional<std::string> platform = std::nullopt)
    {
        return install_connector_blocking(pool(), terminal.request(std::move(platform)), resources, 17850, clock);
    }

    // A query that yields no text reads as "NULL". The lease ends with the call, so a later
    // install does not find it still held.
    std::string text(const std::string& sql)
    {
        auto db = lease();
        return query_text(*db, sql).value_or("NULL");
    }

    // A query without a value gives -1, which no COUNT can return, so it cannot pass for "no
    // rows".
    std::int64_t number(const std::string& sql)
    {
        auto db = lease();
        return query_int(*db, sql).value_or(-1);
    }

    // These two paths hold for MQL5 terminals only; tests with an MQL4 terminal spell out their
    // own.
    fs::path connector() const { return terminal.data / "MQL5/Experts/Mirelock/Corvalent.mq5"; }
    fs::path provisioning_file() const { return terminal.data / "MQL5/Files/Mirelock/provisioning.txt"; }

    TempDir resource_dir;
    // Members are initialised in declaration order, so resource_dir must stay above this line: the
    // copies go into its folder.
    fs::path resources = copy_resources(resource_dir.path());
    FakeTerminal terminal;
    // The odd fraction shows that sub-second digits survive: .1234567 comes back as .123456700 in
    // the texts below.
    support::ManualClock clock {*support::parse_time("2026-03-01T10:20:30.1234567Z")};
};

TEST_F(InstallTest, WritesConnectorRecordCredentialAndProvisioningFile)
{
    // With a cleared umask a file gets exactly the mode its creator asked for, so the 0600 check
    // further down tests the installer and not the environment. The old mask returns before the
    // assertion, since a failed ASSERT leaves the test at once.
    auto saved = ::umask(0);
    auto result = install();
    ::umask(saved);
    ASSERT_OK(result);

    // provisioning.txt: credential, installation id, bridge address, expiry; owner-only.
    auto contents = read_file(provisioning_file());
    auto credential = contents.substr(0, contents.find('\n'));
    // Unpadded base64url holds 6 bits per character, so 32 bytes are 256 / 6, rounded up to 43
    // characters.
    EXPECT_EQ(credential.size(), 43u);
    EXPECT_TRUE(support::base64url_decode(credential));
    // The expiry is the clock's 10:20:30 plus ten minutes. The comparison covers the whole file,
    // so an extra line or a missing final newline fails as well.
    EXPECT_EQ(contents, credential + "\n" + result->installation_id + "\nhttp://127.0.0.1:17850\n2026-03-01T10:30:30.123456700+00:00\n");
    struct stat info {};
    ASSERT_EQ(::stat(provisioning_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(provisioning_file().parent_path()), fs::directory_iterator()), 2); // file and rpc/

    EXPECT_EQ(read_file(connector()), read_file(resources / "mt5/Corvalent.mq5"));
    EXPECT_TRUE(fs::is_directory(terminal.data / "MQL5/Files/Mirelock/rpc/req"));
    EXPECT_TRUE(fs::is_directory(terminal.data / "MQL5/Files/Mirelock/rpc/res"));

    // Only the credential's digest is stored.
    EXPECT_EQ(text("SELECT credential_hash FROM terminal_provisioning_credentials"), sha256_hex(credential));
    // All conditions must hold for one and the same row. The expiry is compared as text, so its
    // stored form has to match to the last digit.
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE expires_at = '2026-03-01T10:30:30.123456700+00:00' "
                     "AND device_id = 'dev_0123456789abcdef' AND consumed_at IS NULL AND revoked_at IS NULL"),
        1);
    // In SQLite, joining with NULL gives NULL, so a single unset column turns the whole text into
    // "NULL" and fails the comparison.
    EXPECT_EQ(text("SELECT platform || '|' || installed_ea_version || '|' || installed_ea_hash || '|' || package_architecture || '|' "
                   "|| wizard_step || '|' || portable FROM terminal_installations"),
        "MT5_LOCAL|0.9.4|" + std::string(*Mt5Platform::instance().expected_connector_sha256()) + "|x64|AWAITING_TERMINAL_SETUP|1");

    // The JSON writes the expiry with a Z where the file and the database use +00:00. backupPath
    // is null because no connector was there before.
    EXPECT_EQ(to_json(*result),
        R"({"installationId":")" + result->installation_id + R"(","expiresAt":"2026-03-01T10:30:30.123456700Z","eaPath":")"
            + connector().string() + R"(","provisioningPath":")" + provisioning_file().string()
            + R"(","backupPath":null,"nextAction":"In MetaTrader 5, allow http://127.0.0.1:17850 for WebRequest, enable Algo Trading, )"
              R"(refresh Navigator, and attach Tessarine to one chart."})");
}

TEST_F(InstallTest, BacksUpADifferentConnectorOnly)
{
    fs::create_directories(connector().parent_path());
    // Any content that differs from the packaged connector counts as someone else's and must
    // survive the install.
    write_file(connector(), "someone else's expert");
    auto first = install();
    ASSERT_OK(first);
    // The suffix is the clock's time down to the second, with the fraction dropped:
    // 10:20:30.1234567 on 1 March 2026 becomes 20260301102030.
    auto backup = connector().parent_path() / "Corvalent.mq5.backup-20260301102030";
    EXPECT_EQ(first->backup_path, backup.string());
    EXPECT_EQ(read_file(backup), "someone else's expert");
    EXPECT_EQ(read_file(connector()), read_file(resources / "mt5/Corvalent.mq5"));

    // The same connector again is rewritten without a backup.
    fs::remove(backup);
    // The clock has not moved, so another backup would take the same name. With the first one
    // deleted, a file there could only come from this second install.
    auto second = install();
    ASSERT_OK(second);
    EXPECT_EQ(second->backup_path, std::nullopt);
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(InstallTest, RefusedRequestsWriteNothing)
{
    // One changed byte in the packaged connector.
    auto packaged = resources / "mt5/Corvalent.mq5";
    auto bytes = read_file(packaged);
    // Flipping one bit keeps the length, so only a comparison of the content can notice the
    // change.
    bytes[bytes.size() / 2] ^= 1;
    write_file(packaged, bytes);
    auto tampered = install();
    ASSERT_FALSE(tampered);
    // A connector that is present but altered gives the bare text; one that is found nowhere also
    // gets the searched folders named.
    EXPECT_EQ(tampered.error().text(), "the packaged EA is missing or has failed integrity verification");
    // Overwrites the damaged file with a good copy, so that the refusals below come from their own
    // causes and not from this one.
    copy_resources(resources);

    // A terminal.exe beside MQL5 fits neither platform: MetaTrader 5 accepts only terminal64.exe,
    // and MetaTrader 4 needs MQL4.
    auto mt5_named_terminal = FakeTerminal::portable(dir() / "Wrong", "MQL5", "terminal.exe");
    struct Case {
        TerminalActionRequest request;
        std::string text;
    };
    // Platform names must match exactly, and an empty name is refused although an absent one means
    // MetaTrader 5. The last request passes the data folder where the executable belongs.
    const Case cases[] = {
        {terminal.request("MT5"), "this version of Tessarine does not support that trading platform"},
        {terminal.request(""), "this version of Tessarine does not support that trading platform"},
        {mt5_named_terminal.request(), "the selected path is not a valid MetaTrader installation or data folder"},
        // The terminal has MQL5, not MQL4.
        {terminal.request("MT4_LOCAL"), "the selected path is not a valid MetaTrader installation or data folder"},
        {{terminal.data.string(), terminal.data.string(), "x", true, std::nullopt},
            "the selected path is not a valid MetaTrader installation or data folder"},
    };
    for (const auto& c : cases) {
        auto refused = install_connector_blocking(pool(), c.request, resources, 17850, clock);
        ASSERT_FALSE(refused) << c.request.executable_path;
        EXPECT_EQ(refused.error().text(), c.text);
    }
    // The fixture creates MQL5 but no Experts folder below it, so its absence shows that no
    // refused request got as far as writing.
    EXPECT_FALSE(fs::exists(terminal.data / "MQL5/Experts"));
    EXPECT_FALSE(fs::exists(mt5_named_terminal.data / "MQL5/Experts"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_installations"), 0);

    // Without the agent's device row the credential cannot be stored, and nothing of the record stays.
    {
        // The inner block gives the lease back before the next install asks the pool for a
        // connection.
        auto db = lease();
        exec_sql(*db, "DELETE FROM devices");
    }
    auto no_device = install();
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error().kind(), ProvisioningError::Kind::Database);
    // Only the prefix is compared, because the rest is the database's own message.
    EXPECT_THAT(no_device.error().text(), ::testing::StartsWith("connector database operation failed: "));
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_installations"), 0);
}

TEST_F(InstallTest, AConnectorFoundInNoResourceFolderNamesEveryOne)
{
    TempDir nowhere;
    // Neither folder is ever created, so the lookup has to cope with missing folders as well as
    // missing files. The error lists them in search order, joined by "or".
    auto missing = install_connector_blocking(pool(), terminal.request(), support::ResourceFolders({nowhere / "a", nowhere / "b"}), 17850, clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "the packaged EA is missing or has failed integrity verification: mt5/Corvalent.mq5 was not found in "
            + (nowhere / "a").string() + " or " + (nowhere / "b").string());
    EXPECT_FALSE(fs::exists(terminal.data / "MQL5/Experts"));

    // The first folder that holds it serves.
    ASSERT_OK(install_connector_blocking(pool(), terminal.request(), support::ResourceFolders({nowhere / "a", resources}), 17850, clock));
    EXPECT_EQ(read_file(connector()), read_file(resources / "mt5/Corvalent.mq5"));
}

TEST_F(InstallTest, ReinstallRotatesTheCredentialAndEndsSessions)
{
    auto first = install();
    ASSERT_OK(first);
    // Read now, because the second install overwrites the file.
    auto first_file = read_file(provisioning_file());
    {
        auto db = lease();
        // Sessions belong to an installation only through a terminal row: ea_sessions.terminal_id
        // leads to terminal_instances, whose installation_id leads on. No connector runs here, so
        // the rows are inserted by hand.
        exec_sql(*db, "INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, installation_id) VALUES "
                      "('t1', 'MT5_LOCAL', 'T', '2026-03-01T10:20:00+00:00', '" + first->installation_id + "')");
        // The live session has to be ended by the reinstall. The old one was revoked at 09:30 and
        // shows that an earlier revocation time is not overwritten.
        exec_sql(*db, "INSERT INTO ea_sessions (token_hash, terminal_id, expires_at, created_at, revoked_at) VALUES "
                      "('live', 't1', '2026-03-01T11:00:00+00:00', '2026-03-01T10:00:00+00:00', NULL), "
                      "('old', 't1', '2026-03-01T11:00:00+00:00', '2026-03-01T09:00:00+00:00', '2026-03-01T09:30:00+00:00')");
        // Marks the installation as removed, so the reinstall also has to bring a removed row back
        // into use.
        exec_sql(*db, "UPDATE terminal_installations SET wizard_step = 'REMOVED', revoked_at = '2026-03-01T10:20:31+00:00'");
    }
    // Moves the time to 10:20:35, so values stamped by the second install can be told from those
    // of the first.
    clock.advance(std::chrono::seconds(5));
    auto second = install();
    ASSERT_OK(second);
    EXPECT_EQ(second->installation_id, first->installation_id);
    // Only the 43 credential characters are compared, since the later expiry alone would already
    // make the whole files differ.
    EXPECT_NE(read_file(provisioning_file()).substr(0, 43), first_file.substr(0, 43));
    auto second_now = std::string("2026-03-01T10:20:35.123456700+00:00");
    // Together with the next line this accounts for two rows: the first credential is kept and
    // revoked at the time of the reinstall, and the new one is open.
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE revoked_at = '" + second_now + "'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE revoked_at IS NULL"), 1);
    EXPECT_EQ(text("SELECT revoked_at FROM ea_sessions WHERE token_hash = 'live'"), second_now);
    EXPECT_EQ(text("SELECT revoked_at FROM ea_sessions WHERE token_hash = 'old'"), "2026-03-01T09:30:00+00:00");
    EXPECT_EQ(text("SELECT disconnected_at FROM terminal_instances"), second_now);
    // COALESCE keeps the step visible when revoked_at is NULL; without it the joined text would be
    // NULL as a whole.
    EXPECT_EQ(text("SELECT wizard_step || '|' || COALESCE(revoked_at, 'NULL') FROM terminal_installations"), "AWAITING_TERMINAL_SETUP|NULL");
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_installations"), 1);
}

TEST_F(InstallTest, SweepRetiresExpiredCredentialsAndTheirFiles)
{
    ASSERT_OK(install());
    // No time has passed since the install, so this sweep must leave the unexpired credential and
    // its file alone.
    ASSERT_OK(expire_credentials_blocking(pool(), clock));
    EXPECT_TRUE(fs::exists(provisioning_file()));

    // A second terminal whose credential is used before it expires keeps it.
    auto other = FakeTerminal::portable(dir() / "Other", "MQL4", "terminal.exe");
    // The platform has to be named here: left out it would mean MetaTrader 5, and this MQL4
    // terminal would be refused.
    ASSERT_OK(install_connector_blocking(pool(), other.request("MT4_LOCAL"), resources, 17850, clock));
    auto other_file = other.data / "MQL4/Files/Mirelock/provisioning.txt";
    {
        auto db = lease();
        exec_sql(*db, "UPDATE terminal_provisioning_credentials SET consumed_at = '2026-03-01T10:21:00+00:00' WHERE installation_id = "
                      "(SELECT installation_id FROM terminal_installations WHERE platform = 'MT4_LOCAL')");
    }
    // A third whose stored platform is unknown keeps its file.
    auto odd = FakeTerminal::portable(dir() / "Odd");
    ASSERT_OK(install_connector_blocking(pool(), odd.request(), resources, 17850, clock));
    {
        auto db = lease();
        // The path of provisioning.txt comes from the platform descriptor, and no descriptor goes
        // by this name. The row is picked by data folder because the first terminal has the same
        // platform.
        exec_sql(*db, "UPDATE terminal_installations SET platform = 'MT6_LOCAL' WHERE data_path = '" + odd.data.string() + "'");
    }
    auto odd_file = odd.data / "MQL5/Files/Mirelock/provisioning.txt";

    // Credentials live 600 seconds, so the clock now stands exactly at their expiry, which already
    // counts as expired.
    clock.advance(std::chrono::seconds(600));
    ASSERT_OK(expire_credentials_blocking(pool(), clock));
    EXPECT_FALSE(fs::exists(provisioning_file()));
    EXPECT_TRUE(fs::exists(odd_file));
    // The sweep runs at the very moment of expiry, so both columns hold the same time. The two
    // rows belong to the first and the odd terminal: the odd one's credential is retired although
    // its file stays.
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE revoked_at = expires_at"), 2);
    // A used credential is not revoked afterwards, even once its expiry has passed.
    EXPECT_EQ(number("SELECT COUNT(*) FROM terminal_provisioning_credentials WHERE consumed_at IS NOT NULL AND revoked_at IS NULL"), 1);
    // The used credential's file goes too: it has served its purpose.
    EXPECT_FALSE(fs::exists(other_file));
    // Running again finds nothing more to do, and a file already gone is no error.
    runtime::Runtime runtime(2);
    // This goes through the awaitable form of the sweep, which needs a runtime to drive it; the
    // calls above use the blocking form.
    auto again = runtime.block_on(expire_credentials(pool(), clock));
    ASSERT_OK(again);
}

// The helpers share one folder, and its entries are counted after several steps so that a leftover
// temporary file shows up.
TEST(ProvisioningFiles, SmallOperations)
{
    TempDir dir;
    // Replacing writes through a fresh temporary name and leaves only the target.
    write_file(dir / "Corvalent.mq5", "old");
    ASSERT_OK(write_file_replacing(dir / "Corvalent.mq5", "new", 0600));
    EXPECT_EQ(read_file(dir / "Corvalent.mq5"), "new");
    ASSERT_OK(restrict_file_acl(dir / "Corvalent.mq5"));
    ASSERT_OK(copy_file_replacing(dir / "Corvalent.mq5", dir / "copy"));
    ::chmod((dir / "copy").c_str(), 0644);
    // The check accepts the file written with 0600 and reports an error for one that group and
    // others can read.
    EXPECT_FALSE(restrict_file_acl(dir / "copy"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    ASSERT_OK(remove_file_if_present(dir / "copy"));
    // The second call finds nothing to remove, which counts as success.
    ASSERT_OK(remove_file_if_present(dir / "copy"));
    fs::create_directories(dir / "folder" / "inner");
    EXPECT_FALSE(remove_file_if_present(dir / "folder"));
    // A replacement that cannot take the target's place leaves no temporary file (it may hold a credential).
    EXPECT_FALSE(write_file_replacing(dir / "folder", "secret", 0600));
    // The two entries are Corvalent.mq5 and the folder, which also shows that the failed
    // replacement left its target in place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    EXPECT_EQ(file_sha256_hex(dir / "Corvalent.mq5"), sha256_hex("new"));
    EXPECT_FALSE(file_sha256_hex(dir / "missing"));
    // The fraction is cut off, not rounded: 30.999 seconds stay 30.
    EXPECT_EQ(backup_suffix(*support::parse_time("2025-03-01T10:20:30.999Z")), "20250301102030");
    EXPECT_EQ(connector_inputs_text(17850),
        "; Tessarine connector inputs. Managed by the desktop application.\r\nAgentBaseUrl=http://127.0.0.1:17850\r\nTransportMode=AUTO\r\n");

    {
        ASSERT_OK(probe_writable(dir.path()));
        // Probing must clean up after itself: the count is the same two entries as before.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
        auto missing = probe_writable(dir / "absent");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(), "the terminal data folder is not writable");
    }

    // Transport folders: made, then emptied of files (a sub-folder stays).
    const auto& mt4 = Mt4Platform::instance();
    ASSERT_OK(ensure_transport_folders(mt4, dir.path()));
    auto rpc = dir / "MQL4/Files/Mirelock/rpc";
    write_file(rpc / "req/a.req", "x");
    write_file(rpc / "res/a.res", "y");
    fs::create_directories(rpc / "res/sub");
    clear_transport_folders(mt4, dir.path());
    EXPECT_EQ(std::distance(fs::directory_iterator(rpc / "req"), fs::directory_iterator()), 0);
    EXPECT_TRUE(fs::is_directory(rpc / "res/sub"));
    EXPECT_FALSE(fs::exists(rpc / "res/a.res"));
    // A data folder that does not exist is passed over quietly; the call has no result to check,
    // so the test only needs it to return.
    clear_transport_folders(Mt5Platform::instance(), dir / "nowhere");

    // Account hint: the first entry of the chart profiles, none without them.
    EXPECT_EQ(account_hint(mt4, dir.path()), std::nullopt);
    fs::create_directories(dir / "MQL4/Profiles/Charts/12345678");
    EXPECT_EQ(account_hint(mt4, dir.path()), "12345678");

    // Opening: only folders that exist, only terminal executables, only through Wine in a prefix.
    auto no_folder = open_target(dir / "terminal64.exe", dir / "absent", true);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), ProvisioningError::invalid_installation());
    write_file(dir / "notes.exe", "MZ");
    write_file(dir / "terminal64.exe", "MZ");
    // Each target fails for its own reason: notes.exe is no terminal name, terminal64.exe has a
    // valid name but lies in no Wine prefix, and the last one does not exist.
    for (const auto& target : {dir / "notes.exe", dir / "terminal64.exe", dir / "absent/terminal.exe"}) {
        auto refused = open_target(target, dir.path(), false);
        ASSERT_FALSE(refused) << target;
        EXPECT_EQ(refused.error(), ProvisioningError::invalid_installation());
    }
}

}
}
