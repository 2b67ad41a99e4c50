/*
 * Drives device pairing from the typed token to the stored result, against a fake cloud service
 * and a local database supplied by the fixture. A pairing leaves its mark in several places: the
 * returned status, the devices row, the credential file and the pairing_changed counter that the
 * cloud link watches. The tests check that these change together on success and stay untouched on
 * failure. The mapping of service errors to user texts and the loading of the status are tested on
 * their own as well.
 */
#include "cloud/status.hpp"
#include "cloud_fixture.hpp"
#include "config.hpp"
#include "secure_store.hpp"

namespace tessarine {
namespace {

using testing::CloudTest;

// GoogleTest builds a new fixture for each test, so the handle's change counter starts at 0 each
// time, but all pair() calls within one test share it.
class PairingFlowTest : public CloudTest {
protected:
    // Without options the call uses client(), which accepts the fake service's certificate. Tests
    // pass their own to withhold that trust or to shorten the time limit.
    pairing::Result<pairing::PairingStatus> pair(std::string url, std::string code, std::string name,
        std::optional<cloud::ClientOptions> options = std::nullopt)
    {
        return run(pairing::complete_pairing(
            {pool(), data_dir(), std::move(url), handle, options ? *options : client()}, std::move(code), std::move(name)));
    }

    // Dereferences the counter unchecked, so the service has to list it even before the first pair
    // request; the input test relies on reading "0".
    std::string sent_requests() { return std::to_string(cloud().stats().find("requests")->find("pair")->as_u64()); }

    std::shared_ptr<cloud::CloudHandle> handle = cloud::make_handle().first;
};

TEST_F(PairingFlowTest, PairsOverTlsStoresTheCredentialAndWakesTheLink)
{
    auto token = cloud().issue_token();
    // 80 characters but 160 bytes in UTF-8: accepted only if the name limit counts characters.
    std::string name;
    for (int i = 0; i < 80; ++i)
        name += "\u00e9";
    // Subscribed before the pairing, so the change it makes is still unseen by this receiver.
    auto receiver = handle->pairing_changed.subscribe();

    // The slashes, spaces and tab must be stripped. With its four spaces the name is 84 characters
    // long, so its limit of 80 has to be applied after trimming.
    ASSERT_OK_AND_ASSIGN(auto status, pair(cloud().base_url() + "//", "  " + token + "\t", "  " + name + "  "));
    EXPECT_EQ(status.device_id, device_id);
    EXPECT_TRUE(status.paired);
    EXPECT_FALSE(status.pending_pairing_token);
    EXPECT_EQ(status.display_name, name);
    EXPECT_EQ(status.cloud_mode, "REAL");
    EXPECT_EQ(handle->pairing_changed.borrow(), 1u);
    EXPECT_TRUE(receiver.has_changed());

    auto stats = cloud().stats();
    const auto* device = stats.find("devices")->find(device_id);
    ASSERT_NE(device, nullptr) << "the service did not record the device";
    EXPECT_EQ(device->find("name")->as_string(), name);
    auto stored = secure_store::read(data_dir(), "cloud-credential.bin");
    // The outer value says the read worked, the inner one that a credential exists; both are
    // needed before the bytes are compared with the credential the service recorded.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(std::string((*stored)->view().begin(), (*stored)->view().end()), device->find("credential")->as_string());
    EXPECT_EQ(support::json::to_string(*stats.find("content_types")), R"(["application/json"])");
    EXPECT_TRUE(device_column("paired_at").has_value());

    // The token was used up: the service refuses it a second time, and the row keeps its pairing.
    auto again = pair(cloud().base_url(), token, "Other name");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(),
        "That pairing token is expired, already used, or mistyped. Tokens last 10 minutes; generate a fresh one in your "
        "dashboard and paste it again.");
    EXPECT_EQ(device_column("display_name"), name);
    // Still 1: a refused attempt must not announce a change, since the link answers one by closing
    // its connection.
    EXPECT_EQ(handle->pairing_changed.borrow(), 1u);
}

TEST_F(PairingFlowTest, FailuresLeaveTheRowAndTheCredentialAlone)
{
    struct Case {
        std::string label;
        // Called in the loop and not while the table is built, so that a scripted answer or a
        // stopped service takes effect just before its own case.
        std::function<std::string()> prepare; // answers the base address
        std::string expected;
        bool trust_fake = true;
    };
    const std::string owned = "This device is already paired to a different account. Unpair it there first.";
    const std::string not_configured
        = pairing::PairingError::cloud_not_configured().text();
    // The refused connection has to stay last because it stops the service for good. Its expected
    // text is built here, while the service still runs.
    const Case cases[] = {
        {"device owned",
            [&] {
                cloud().script("pair", R"([{"kind":"status","status":409,"body":{"error":{"code":"device_owned"}}}])");
                return cloud().base_url();
            },
            owned},
        {"503 with an empty body",
            [&] {
                cloud().script("pair", R"([{"kind":"status","status":503,"raw":""}])");
                return cloud().base_url();
            },
            "The cloud service is temporarily unavailable. Try again shortly."},
        {"answer without a credential",
            [&] {
                // A success status is not enough: without a credential in the body the pairing
                // counts as failed and nothing is stored.
                cloud().script("pair", R"([{"kind":"status","status":200,"body":{"device_id":"x"}}])");
                return cloud().base_url();
            },
            "pairing service request failed: pairing response carries no device credential"},
        {"plain http to another machine", [&] { return std::string("http://cloud.example.invalid:5000"); }, not_configured},
        {"placeholder address", [&] { return std::string(default_cloud_api_url); }, not_configured},
        {"other scheme", [&] { return std::string("ftp://127.0.0.1:5000"); }, not_configured},
        {"untrusted certificate", [&] { return cloud().base_url(); },
            "pairing service request failed: TLS handshake failed: certificate verify failed", false},
        {"refused connection",
            [&] {
                auto base = cloud().base_url();
                cloud().stop_serving();
                // The added slash must not show up in the error, which names the address without
                // it.
                return base + "/";
            },
            "cloud service is not reachable at " + cloud().base_url()
                + ": check that it is running and that CLOUD_API_URL is correct"},
    };
    for (const auto& c : cases) {
        auto url = c.prepare();
        // A stopped service can issue no token, so that case uses a fixed one. Its 8 characters
        // are the minimum, enough to pass the input check and reach the connection attempt.
        auto token = c.label == "refused connection" ? std::string("ABCDEFGH") : cloud().issue_token();
        cloud::ClientOptions options;
        if (c.trust_fake)
            options = client();
        auto result = pair(url, token, "Desk", options);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_THAT(result.error().text(), ::testing::StartsWith(c.expected)) << c.label;
        // The cases share one row, credential file and counter, so anything a failure left behind
        // would also fail the cases after it.
        EXPECT_FALSE(device_column("paired_at").has_value()) << c.label;
        EXPECT_FALSE(device_column("display_name").has_value()) << c.label;
        EXPECT_FALSE(credential_exists()) << c.label;
        EXPECT_EQ(handle->pairing_changed.borrow(), 0u) << c.label;
        // Error texts are meant to be shown, so the token the user typed must not be repeated in
        // them.
        EXPECT_THAT(result.error().text(), ::testing::Not(::testing::HasSubstr(token))) << c.label;
    }
}

TEST_F(PairingFlowTest, ACredentialIsNotKeptWhenThePairingCannotBeRecorded)
{
    {
        // The scope returns the connection to the pool before pairing starts. The trigger stops
        // updates but not reads, so the failure comes when the pairing is recorded, not when the
        // device row is loaded.
        auto db = lease();
        testing::exec_sql(*db, "CREATE TRIGGER refuse_pairing BEFORE UPDATE ON devices "
                               "BEGIN SELECT RAISE(ABORT, 'device row is read-only'); END");
    }
    auto result = pair(cloud().base_url(), cloud().issue_token(), "Desk");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), pairing::PairingError::Kind::Database);
    EXPECT_THAT(result.error().text(), ::testing::HasSubstr("device row is read-only"));
    // A credential without a recorded pairing would leave the file and the row contradicting each
    // other, so a failed update must leave no file.
    EXPECT_FALSE(credential_exists());
    EXPECT_FALSE(device_column("paired_at").has_value());
    EXPECT_EQ(handle->pairing_changed.borrow(), 0u);
}

TEST_F(PairingFlowTest, AHungServiceCountsAsUnreachable)
{
    cloud().script("pair", R"([{"kind":"hang"}])");
    // The service never answers, so this one-second limit is what ends the call.
    auto options = client(std::chrono::seconds(1));
    auto result = pair(cloud().base_url(), cloud().issue_token(), "Desk", options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), pairing::PairingError::Kind::CloudUnreachable) << result.error().text();
    EXPECT_FALSE(credential_exists());
}

TEST_F(PairingFlowTest, InputsAreCheckedBeforeAnythingIsReadOrSent)
{
    const std::string bad_token = "pairing token must contain 8 to 256 characters";
    const std::string bad_name = "device name must contain 1 to 80 characters";
    // Counted in characters, 100 would be within 8 to 256; in UTF-8 these are 300 bytes, and the
    // token is refused.
    std::string three_byte_token;
    for (int i = 0; i < 100; ++i)
        three_byte_token += "\u20ac";
    struct Case {
        std::string code, name, expected;
    };
    // The first token is 11 characters as typed but 7 once trimmed. In the last row both inputs
    // are wrong, and the token's error is the one reported.
    const Case cases[] = {
        {"  ABCDEFG  ", "Desk", bad_token},
        {std::string(257, 'A'), "Desk", bad_token},
        {three_byte_token, "Desk", bad_token},
        {"ABCDEFGH", "   ", bad_name},
        {"ABCDEFGH", std::string(81, 'n'), bad_name},
        {"short", "", bad_token},
    };
    for (const auto& c : cases) {
        // The placeholder address would fail later; these must fail first.
        auto result = pair(std::string(default_cloud_api_url), c.code, c.name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.expected) << c.code.size() << " bytes, name " << c.name;
    }
    EXPECT_EQ(sent_requests(), "0");
}

TEST(PairingServiceErrors, KnownCodesWinOverTheStatus)
{
    struct Case {
        unsigned status;
        std::string body, expected;
    };
    // A known code decides the text whatever the status: rate_limited wins over 503. Codes match
    // by exact case, so Device_Owned falls back to the status. A body with no usable code gives
    // the unavailable text for 500 and 503 and the rejected text for 400, 429 and 600.
    const Case cases[] = {
        {409, R"({"error":{"code":"device_owned"}})", "This device is already paired to a different account. Unpair it there first."},
        {503, R"({"error":{"code":"rate_limited"}})", "Too many attempts. Wait a minute and try again."},
        {401, R"({"error":{"code":"stale_timestamp"}})",
            "This computer's clock is more than 5 minutes off, so the request was rejected. Correct the system date and "
            "time, then try again."},
        {403, R"({"error":{"code":"device_revoked"}})",
            "This device was revoked from the dashboard. Restore it there before pairing again."},
        {401, R"({"error":{"code":"invalid_signature"}})",
            "The request could not be verified. Reinstall the desktop application if this persists."},
        {404, R"({"error":{"code":"unknown_device"}})",
            "This device is not paired with the cloud service. Pair it again from the dashboard."},
        {503, "", "The cloud service is temporarily unavailable. Try again shortly."},
        {500, R"({"error":{"code":"Device_Owned"}})", "The cloud service is temporarily unavailable. Try again shortly."},
        {400, "<html>bad</html>", "The cloud service rejected this request."},
        {429, R"({"error":{"code":7}})", "The cloud service rejected this request."},
        {600, R"({"error":"device_owned"})", "The cloud service rejected this request."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairing::map_pairing_service_error(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST_F(PairingFlowTest, StatusFollowsTheRowTheHeartbeatTimeAndTheMode)
{
    ASSERT_OK_AND_ASSIGN(auto fresh, run(pairing::load_status(pool())));
    EXPECT_EQ(pairing::to_json(fresh),
        R"({"deviceId":")" + device_id + R"(","publicKey":")" + public_key
            + R"(","paired":false,"displayName":null,"cloudMode":"REAL","lastHeartbeatAt":null,"pendingPairingToken":true})");
    {
        auto db = lease();
        // The column holds JSON, so the time is stored with its own double quotes inside the SQL
        // string. The status writes it back with Z in place of +00:00.
        testing::exec_sql(*db, "INSERT INTO agent_settings (key, value_json, updated_at) VALUES "
                               "('last_heartbeat_at', '\"2026-03-01T09:30:00.250+00:00\"', '2026-03-01T09:30:00.25+00:00')");
    }
    ::setenv("MOCK_CLOUD", "1", 1);
    // The mode is read from the environment at each load: the same device gave REAL above and
    // gives MOCK now.
    ASSERT_OK_AND_ASSIGN(auto later, run(pairing::load_status(pool())));
    ::unsetenv("MOCK_CLOUD");
    EXPECT_EQ(later.cloud_mode, "MOCK");
    EXPECT_THAT(pairing::to_json(later), ::testing::HasSubstr(R"("lastHeartbeatAt":"2026-03-01T09:30:00.250Z")"));

    auto db = lease();
    testing::exec_sql(*db, "UPDATE agent_settings SET value_json = '\"yesterday\"'");
    // A revoked device does not count as a row, so loading fails with the missing-row error
    // instead of showing an unpaired device. That error is expected even though the heartbeat time
    // is now unreadable too.
    testing::exec_sql(*db, "UPDATE devices SET revoked_at = '2026-01-01T00:00:00+00:00'");
    auto revoked = run(pairing::load_status(pool()));
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().text(),
        "database operation failed: no rows returned by a query that expected to return at least one row");
}

}
}
