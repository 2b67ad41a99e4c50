/*
 * Covers the identity a device signs with, and the timestamps and error texts of pairing.
 * ensure_device_identity keeps a seed in the protected file device-identity.bin and the matching
 * public key in a row of the devices table; the tests take away or damage one of the two and check
 * what the next start does. sign_with_device_identity works from the data folder alone, so it can
 * be tested without a row. The key that protects the file lies under XDG_CONFIG_HOME, which the
 * fixture points at a temporary folder before anything else is set up.
 */
#include "pairing.hpp"
#include "platform/paths.hpp"
#include "support/base64.hpp"
#include "support/database_fixture.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <regex>

namespace tessarine {
namespace {

using pairing::PairingError;

// Two digits make one byte: "4c" gives 4 * 16 + 12 = 76. The loop stops before a single digit left
// at the end.
support::Bytes from_hex(std::string_view hex)
{
    support::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::uint8_t(support::hex_digit_value(hex[i]) * 16 + support::hex_digit_value(hex[i + 1])));
    return out;
}

// Checked with OpenSSL's verifier directly, not with the code under test.
bool verifies(std::span<const std::uint8_t> public_key, std::string_view text, std::string_view signature_base64)
{
    // Text that is not base64 counts as a signature that does not verify.
    auto signature = support::base64_decode(signature_base64);
    if (!signature)
        return false;
    // The smart pointers free both OpenSSL objects on every way out, also when the second one
    // cannot be made.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument stays null and the whole text goes in
    // with one call. OpenSSL may report failure as 0 or as a negative number, hence the comparison
    // with 1.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), signature->data(), signature->size(),
               reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// Each test gets a database, a data folder and a config folder of its own, so file, row and
// protecting key can be changed independently.
class DeviceIdentityTest : public testing::DatabaseTest {
protected:
    void SetUp() override
    {
        // The variable belongs to the whole process and a test below changes it, so it is set anew
        // for each test.
        setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        DatabaseTest::SetUp();
    }
    std::filesystem::path data_dir() const { return data.path(); }
    std::filesystem::path identity_file() const { return data / "device-identity.bin"; }

    // The optional members are columns that may be NULL; a new device has none of them set.
    struct Row {
        std::string id, public_key, created_at;
        std::optional<std::string> display_name, paired_at, revoked_at;
    };
    std::vector<Row> rows()
    {
        std::vector<Row> result;
        auto db = lease();
        auto statement = db->prepare("SELECT id, public_key, created_at, display_name, paired_at, revoked_at FROM devices");
        EXPECT_TRUE(statement.has_value());
        // EXPECT_TRUE records a failed prepare but goes on, so the loop tests the statement before
        // it uses it.
        while (statement && statement->step().value_or(false)) {
            // The numbers follow the column order of the SELECT, and the braces follow the member
            // order of Row. All three have to change together.
            result.push_back({statement->text(0), statement->text(1), statement->text(2), statement->optional_text(3),
                statement->optional_text(4), statement->optional_text(5)});
        }
        return result;
    }

    // Kept apart from the data folder so that a test can move to another key while the protected
    // file stays where it is.
    testing::TempDir config_home;
    testing::TempDir data;
};

TEST_F(DeviceIdentityTest, FirstStartMakesTheIdentityAndLaterStartsKeepIt)
{
    auto before = support::utc_now();
    ASSERT_OK(pairing::ensure_device_identity(pool(), data_dir()));
    auto made = rows();
    ASSERT_EQ(made.size(), 1u);
    auto& row = made[0];
    EXPECT_TRUE(std::regex_match(row.id, std::regex("dev_[0-9a-f]{16}"))) << row.id;
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so
    // 44.
    ASSERT_EQ(row.public_key.size(), 44u);
    auto public_key = support::base64_decode(row.public_key);
    ASSERT_TRUE(public_key.has_value());
    ASSERT_EQ(public_key->size(), 32u);
    // Without its first four characters, "dev_", the id is the first 16 hex digits of the SHA-256
    // of the public key.
    EXPECT_TRUE(support::to_hex(support::sha256(*public_key)).starts_with(row.id.substr(4)));
    auto created = support::parse_time(row.created_at);
    ASSERT_TRUE(created.has_value()) << row.created_at;
    EXPECT_GE(*created, before);
    EXPECT_LE(*created, support::utc_now());
    // The database spells UTC as +00:00, unlike the pairing timestamps below, which end in Z.
    EXPECT_TRUE(row.created_at.ends_with("+00:00")) << row.created_at;
    EXPECT_FALSE(row.display_name || row.paired_at || row.revoked_at);

    // The stored seed is the key of that row: its signatures verify against the public key.
    ASSERT_TRUE(std::filesystem::is_regular_file(identity_file()));
    ASSERT_OK_AND_ASSIGN(auto signature, pairing::sign_with_device_identity(data_dir(), "heartbeat." + row.id + ".x"));
    EXPECT_TRUE(verifies(*public_key, "heartbeat." + row.id + ".x", signature));

    // A second start finds the row and changes neither it nor the file.
    auto file = testing::read_file(identity_file());
    ASSERT_OK(pairing::ensure_device_identity(pool(), data_dir()));
    auto again = rows();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, row.id);
    EXPECT_EQ(again[0].public_key, row.public_key);
    EXPECT_EQ(again[0].created_at, row.created_at);
    // A new seed under the old row would give signatures that no longer fit the stored public key,
    // so the file must stay byte for byte the same.
    EXPECT_EQ(testing::read_file(identity_file()), file);
}

TEST_F(DeviceIdentityTest, RowsWithoutTheirFileOrAFileOfAnotherAccountStopTheStart)
{
    ASSERT_OK(pairing::ensure_device_identity(pool(), data_dir()));
    // Kept so that the file can be put back after it has been removed further down.
    auto file = testing::read_file(identity_file());

    // Taken to another account: its key cannot open the file.
    testing::TempDir other_home;
    setenv("XDG_CONFIG_HOME", other_home.path().c_str(), 1);
    // Worked out after setenv, so that it is the same path the failing read names in its text.
    auto other_key = platform::paths::app_config_dir().value() / "secure-storage.key";
    auto other = pairing::ensure_device_identity(pool(), data_dir());
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind(), PairingError::Kind::UnreadableIdentity);
    // The start-up text names the file, why it cannot be read, and the way out.
    EXPECT_EQ(other.error().text(),
        "the device identity in " + identity_file().string()
            + " could not be read (data protection failed: no key at " + other_key.string()
            + "). Only the user account that created it can read it: start Tessarine as that user, or move " + identity_file().string()
            + " and the database " + pool().path() + " aside to start with a new device identity, then pair this device again");
    // The cause stays available behind the pairing error, so a caller can tell a protection
    // failure from other storage errors.
    EXPECT_EQ(other.error().storage_error()->kind(), secure_store::SecureStorageError::Kind::Protection);
    // Needed before the saved file is put back, since only the key in the first folder opens it.
    setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);

    // Now the row is there without its file. Making a new seed here would leave the row with a
    // public key that does not belong to it, so the start has to fail.
    std::filesystem::remove(identity_file());
    auto missing = pairing::ensure_device_identity(pool(), data_dir());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), PairingError::Kind::MissingIdentity);
    EXPECT_EQ(missing.error().text(), "device identity is missing from secure storage");
    // Nothing new was made in its place.
    EXPECT_FALSE(std::filesystem::exists(identity_file()));
    EXPECT_EQ(rows().size(), 1u);

    // A revoked row still counts as the identity.
    testing::write_file(identity_file(), file);
    testing::exec_sql(*lease(), "UPDATE devices SET revoked_at = '2026-01-01T00:00:00+00:00'");
    ASSERT_OK(pairing::ensure_device_identity(pool(), data_dir()));
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DeviceIdentityTest, AFailedInsertLeavesNoRowAndTheNextStartMakesANewIdentity)
{
    // The trigger refuses the row after the file has been written, which leaves a file without a
    // row. That order shows in the file being there to read after the failure.
    testing::exec_sql(*lease(), "CREATE TRIGGER refuse BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = pairing::ensure_device_identity(pool(), data_dir());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), PairingError::Kind::Database);
    EXPECT_TRUE(failed.error().text().starts_with("database operation failed: error returned from database: (code: "))
        << failed.error().text();
    EXPECT_TRUE(failed.error().text().ends_with("refused")) << failed.error().text();
    auto first_file = testing::read_file(identity_file());

    testing::exec_sql(*lease(), "DROP TRIGGER refuse");
    ASSERT_OK(pairing::ensure_device_identity(pool(), data_dir()));
    EXPECT_EQ(rows().size(), 1u);
    // With no row, the file left behind does not count as an identity: a new one is made and
    // written over it.
    EXPECT_NE(testing::read_file(identity_file()), first_file);

    // A store that cannot write stops the start with no row written.
    testing::exec_sql(*lease(), "DELETE FROM devices");
    auto no_folder = pairing::ensure_device_identity(pool(), data / "missing");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().text(), "secure credential storage failed: credential storage I/O failed: No such file or directory");
    EXPECT_TRUE(rows().empty());
}

TEST_F(DeviceIdentityTest, SignaturesFollowEd25519AndNeedASeedOfExactly32Bytes)
{
    // RFC 8032, section 7.1, test 2.
    auto seed = from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    auto public_key = pairing::public_key_for(seed);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(support::to_hex(*public_key), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    // Puts a known seed straight into the store. No row is made, and signing does not ask for one.
    ASSERT_OK(secure_store::write(data_dir(), "device-identity.bin", seed));
    ASSERT_OK_AND_ASSIGN(auto signature, pairing::sign_with_device_identity(data_dir(), "\x72"));
    // A signature has 64 bytes, which make 22 base64 groups of 4 characters: 88.
    EXPECT_EQ(signature.size(), 88u);
    EXPECT_EQ(support::to_hex(*support::base64_decode(signature)),
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    // Deterministic: the same text gives the same signature.
    EXPECT_EQ(pairing::sign_with_device_identity(data_dir(), "\x72").value(), signature);
    EXPECT_EQ(pairing::device_id_for(*public_key), "dev_" + support::to_hex(support::sha256(*public_key)).substr(0, 16));

    // One byte short, one byte over and nothing at all: the file opens, but its content is no
    // seed, and signing reports it like a missing identity.
    for (std::size_t size : {0u, 31u, 33u}) {
        SCOPED_TRACE(size);
        ASSERT_OK(secure_store::write(data_dir(), "device-identity.bin", support::Bytes(size, 7)));
        auto refused = pairing::sign_with_device_identity(data_dir(), "sync.dev.x");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "device identity is missing from secure storage");
    }
    std::filesystem::remove(identity_file());
    EXPECT_EQ(pairing::sign_with_device_identity(data_dir(), "x").error().kind(), PairingError::Kind::MissingIdentity);
    // A file that is there but was not written by the store gives a storage error, which keeps
    // damage apart from absence.
    testing::write_file(identity_file(), "not protected");
    EXPECT_EQ(pairing::sign_with_device_identity(data_dir(), "x").error().text(),
        "secure credential storage failed: data protection failed: not a protected blob of this system");

    // A start with a seed of the wrong length still succeeds; only signing refuses it.
    testing::exec_sql(*lease(), "INSERT INTO devices (id, public_key, created_at) VALUES ('dev_0', 'k', '2026-01-01T00:00:00+00:00')");
    // The row is there and the file can be opened, which is enough for a start; the length is not
    // looked at until something is signed.
    ASSERT_OK(secure_store::write(data_dir(), "device-identity.bin", support::Bytes(31, 7)));
    ASSERT_OK(pairing::ensure_device_identity(pool(), data_dir()));
}

TEST(PairingTimestamp, AlwaysHasThreeFractionDigitsAndZ)
{
    using namespace std::chrono;
    // The cases cover a whole second, which still gets .000, a value just short of the new year,
    // and 5 ms, which must be padded to .005.
    struct Case {
        support::TimePoint at;
        std::string text;
    } cases[] = {
        {sys_days(2026y / March / 1) + 9h + 30min, "2026-03-01T09:30:00.000Z"},
        {sys_days(2026y / December / 31) + 23h + 59min + 59s + 999999999ns, "2026-12-31T23:59:59.999Z"},
        {sys_days(2024y / February / 29) + 5ms, "2024-02-29T00:00:00.005Z"},
    };
    for (auto& c : cases) {
        auto stamp = pairing::timestamp_at(c.at);
        // Digits past the milliseconds are cut off, not rounded: 23:59:59.999999999 stays .999 on
        // 31 December and does not move into the next year.
        EXPECT_EQ(stamp.text, c.text);
        // The time in the stamp is cut in the same way as its text, so formatting it again gives
        // the same text and the two cannot drift apart.
        EXPECT_EQ(pairing::timestamp_at(stamp.at).text, c.text);
        EXPECT_EQ(stamp.at, floor<milliseconds>(c.at));
    }
    auto now = pairing::now_timestamp();
    // 10 characters of date, the T, 8 of time, the point, 3 digits and the Z make 24.
    EXPECT_EQ(now.text.size(), 24u);
    EXPECT_TRUE(std::regex_match(now.text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << now.text;
    // The first 19 characters run down to the seconds. The comparison stops there because the two
    // formats may differ in their fraction digits.
    EXPECT_EQ(support::format_json_time(now.at).substr(0, 19), now.text.substr(0, 19));
}

TEST(PairingErrors, ShowTheirFixedTexts)
{
    using Reason = PairingError::SignatureReason;
    // The parameter of cloud() follows a fixed prefix, while cloud_rejected() shows the text it is
    // given unchanged, with nothing in front.
    struct Case {
        PairingError error;
        std::string text;
    } cases[] = {
        {PairingError::database("boom"), "database operation failed: boom"},
        {PairingError::secure_storage(secure_store::SecureStorageError::invalid_name()),
            "secure credential storage failed: credential name is not a valid source identifier"},
        {PairingError::secure_storage(secure_store::SecureStorageError::unsupported_platform()),
            "secure credential storage failed: secure storage is only supported on Windows"},
        {PairingError::invalid_code(), "pairing token must contain 8 to 256 characters"},
        {PairingError::invalid_name(), "device name must contain 1 to 80 characters"},
        {PairingError::cloud("timed out"), "pairing service request failed: timed out"},
        {PairingError::cloud_rejected("The pairing code has expired."), "The pairing code has expired."},
        {PairingError::missing_identity(), "device identity is missing from secure storage"},
        {PairingError::invalid_config_update("missing field"), "signed configuration update is invalid: missing field"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
    // The wording of these is free; their content is not.
    EXPECT_NE(PairingError::config_signature(Reason::KeyNotConfigured).text().find("not configured"), std::string::npos);
    EXPECT_NE(PairingError::config_signature(Reason::KeyInvalid).text().find("key is invalid"), std::string::npos);
    EXPECT_NE(PairingError::config_signature(Reason::SignatureInvalid).text().find("signature is invalid"), std::string::npos);
    auto not_configured = PairingError::cloud_not_configured().text();
    // This build reads its settings from the environment only; there is no .env file to point at.
    for (auto part : {"not configured", "CLOUD_API_URL environment variable", "127.0.0.1:5000"})
        EXPECT_NE(not_configured.find(part), std::string::npos) << part;
    EXPECT_EQ(not_configured.find(".env"), std::string::npos);
    // The text has to repeat the address that was tried and name the variable that sets it, so
    // that a wrong setting can be told from a service that is not running.
    auto unreachable = PairingError::cloud_unreachable("https://cloud.example").text();
    for (auto part : {"https://cloud.example", "running", "CLOUD_API_URL"})
        EXPECT_NE(unreachable.find(part), std::string::npos) << part;
}

}
}
