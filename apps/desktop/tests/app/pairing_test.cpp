/*
 * Runs the pairing and sign-in commands by name and compares each reply with the exact text
 * expected. A seeded device row, a credential file and the `pairing_changed` counter are the
 * shared state, and the tests read them after a command to see how far it got, above all when it
 * fails midway. The last test sends secrets through the commands and searches both the replies and
 * the captured log for them.
 */
#include "app/commands_fixture.hpp"

#include "support/log_capture.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tessarine::testing {
namespace {

class PairingCommandsTest : public CommandsTest {
protected:
    void SetUp() override
    {
        CommandsTest::SetUp();
        ::setenv("MOCK_CLOUD", "1", 1);
        // The base set-up runs first because this insert already needs its database. The row
        // starts unpaired, with no display name.
        exec_sql(*lease(), "INSERT INTO devices (id, public_key, created_at) VALUES "
                           "('dev_0123456789abcdef', 'cHVibGlj', '2026-03-01T09:00:00+00:00')");
    }
    void TearDown() override
    {
        ::unsetenv("MOCK_CLOUD");
        CommandsTest::TearDown();
    }
    std::filesystem::path credential() const { return dir() / "cloud-credential.bin"; }
    // Puts both halves of a pairing in place by hand, the row and the file. The tests look only at
    // whether the file exists, so its content is arbitrary.
    void pair()
    {
        exec_sql(*lease(), "UPDATE devices SET paired_at = '2026-03-01T09:10:00+00:00', display_name = 'Desk'");
        write_file(credential(), "sealed");
    }
    std::uint64_t changes() { return cloud->pairing_changed.borrow(); }
    // In SQL, joining text with NULL gives NULL, so without `coalesce` one empty column would wipe
    // out the whole line.
    std::string device() { return *text("SELECT id || ' ' || public_key || ' ' || coalesce(paired_at, 'NULL') || ' ' || coalesce(display_name, 'NULL') || ' ' || coalesce(revoked_at, 'NULL') FROM devices"); }

    // `name` goes into the JSON as it stands, so a real name must bring its own quotes, as in
    // `R"("Desk")"`.
    static std::string status(bool paired, std::string_view name = "null", std::string_view mode = "MOCK")
    {
        return answer(fmt::format(R"({{"deviceId":"dev_0123456789abcdef","publicKey":"cHVibGlj","paired":{},"displayName":{},"cloudMode":"{}",)"
                                  R"("lastHeartbeatAt":null,"pendingPairingToken":{}}})",
            paired, name, mode, !paired));
    }
};

TEST_F(PairingCommandsTest, FreshPairedAndUnpairedTwice)
{
    EXPECT_EQ(run("get_pairing_status"), status(false));
    ::unsetenv("MOCK_CLOUD");
    // The mode follows the variable at the time of the call, not at set-up.
    EXPECT_EQ(run("get_pairing_status"), status(false, "null", "REAL"));
    ::setenv("MOCK_CLOUD", "1", 1);

    pair();
    EXPECT_EQ(run("get_pairing_status"), status(true, R"("Desk")"));
    auto before = changes();
    EXPECT_EQ(run("unpair_device"), status(false));
    EXPECT_FALSE(std::filesystem::exists(credential()));
    EXPECT_EQ(device(), "dev_0123456789abcdef cHVibGlj NULL NULL NULL");
    EXPECT_EQ(changes(), before + 1);
    EXPECT_EQ(run("get_pairing_status"), status(false));

    // Never paired, credential already gone: still a success.
    EXPECT_EQ(run("unpair_device"), status(false));
    // The counter moves even when there was nothing left to unpair.
    EXPECT_EQ(changes(), before + 2);
}

TEST_F(PairingCommandsTest, EveryDeviceRevokedFailsAndChangesNothing)
{
    pair();
    exec_sql(*lease(), "UPDATE devices SET revoked_at = '2026-03-01T09:20:00+00:00'");
    auto before = device();
    auto counter = changes();
    const auto missing = failure("database operation failed: no rows returned by a query that expected to return at least one row");
    EXPECT_EQ(run("get_pairing_status"), missing);
    EXPECT_EQ(run("unpair_device"), missing);
    EXPECT_EQ(device(), before);
    // The file survives, so the device lookup has to fail before the credential is touched.
    EXPECT_TRUE(std::filesystem::exists(credential()));
    EXPECT_EQ(changes(), counter);
}

TEST_F(PairingCommandsTest, AFailedRowUpdateStillTellsTheLinkTheCredentialIsGone)
{
    pair();
    // Reads still work under this trigger; only updates of `devices` abort.
    exec_sql(*lease(), "CREATE TRIGGER refuse BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'locked row'); END");
    auto counter = changes();
    EXPECT_EQ(run("unpair_device"), failure("database operation failed: error returned from database: (code: 1811) locked row"));
    EXPECT_FALSE(std::filesystem::exists(credential()));
    EXPECT_EQ(changes(), counter + 1);
    // The credential goes first and is not restored, so the row still says paired until a retry
    // succeeds.
    EXPECT_EQ(run("get_pairing_status"), status(true, R"("Desk")"));
    exec_sql(*lease(), "DROP TRIGGER refuse");
    EXPECT_EQ(run("unpair_device"), status(false));

    // A credential that cannot be removed: the row and the link are left alone.
    pair();
    std::filesystem::remove(credential());
    // A directory with something in it makes a plain `remove` fail.
    std::filesystem::create_directory(credential());
    write_file(credential() / "inside", "x");
    counter = changes();
    auto reply = run("unpair_device");
    EXPECT_TRUE(reply.starts_with("failure secure credential storage failed: ")) << reply;
    EXPECT_EQ(changes(), counter);
    EXPECT_EQ(run("get_pairing_status"), status(true, R"("Desk")"));
}

TEST_F(PairingCommandsTest, CodesPasswordsAndTokensNeverReachTheLogOrAnErrorText)
{
    const std::string code = "PAIR-7f3a9c21e5";
    const std::string password = "hunter2-secret";
    const std::string token = "MTA2.token-value.xyz";
    LogCapture log;
    // At trace level even the most detailed entries are captured and searched.
    log::set_filter(log::Filter::parse_or_info("trace"));
    std::vector<std::string> replies {
        run("complete_pairing", fmt::format(R"({{"pairingCode":"{}","displayName":"Desk"}})", code)),
        run("complete_pairing", R"({"pairingCode":"short7","displayName":"Desk"})"),
        run("complete_pairing", R"({"pairingCode":1234567890123,"displayName":"Desk"})"),
        run("submit_source_authorization", fmt::format(R"({{"sourceType":"telegram","input":{{"kind":"PASSWORD","value":"{}"}}}})", password)),
        run("submit_source_authorization", fmt::format(R"({{"sourceType":"discord","input":{{"kind":"TOKEN","value":"{}"}}}})", token)),
        run("submit_source_authorization", R"({"sourceType":"telegram","input":{"kind":"CODE","value":9876543}})"),
    };
    discord->submit_error = sources::SourceError::invalid_authorization_input("that does not look like a Discord token");
    // The longer value still contains `token`, so the same search covers this refusal.
    replies.push_back(run("submit_source_authorization", fmt::format(R"({{"sourceType":"discord","input":{{"kind":"TOKEN","value":"{}x"}}}})", token)));
    EXPECT_EQ(replies[1], failure("pairing token must contain 8 to 256 characters"));
    EXPECT_EQ(replies[2], failure("invalid args `request` for command `complete_pairing`: invalid type for field `pairingCode`: integer, expected a string"));
    EXPECT_EQ(replies[6], failure("invalid authorization input: that does not look like a Discord token"));
    log::flush();
    auto lines = log.lines();
    for (const auto& secret : {code, std::string("short7"), std::string("1234567890123"), password, token, std::string("9876543"), std::string("xyz")}) {
        for (const auto& reply : replies)
            EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
        for (const auto& line : lines)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The source got the values unchanged; only the masked token was stored.
    ASSERT_EQ(telegram->submitted.size(), 1u);
    EXPECT_EQ(telegram->submitted[0].value, password);
    // The hint keeps the last four characters. The refused second token would have given `xyzx`,
    // so a failed submission leaves the stored hint alone.
    EXPECT_EQ(text("SELECT account_hint FROM source_accounts WHERE id = 'discord:default'"), "\u2022\u2022\u2022.xyz");
}

}
}
