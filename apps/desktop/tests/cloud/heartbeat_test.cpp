#include "cloud_fixture.hpp"
#include "support/base64.hpp"
#include "support/log_capture.hpp"

#include <algorithm>

namespace tessarine {
namespace {

using testing::CloudTest;

// RFC 8032 test 2 key; the configuration and its signature were computed independently of this code.
constexpr std::string_view vector_key = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
constexpr std::string_view vector_config
    = R"({"symbol_mappings":[{"provider_symbol":" eurusd ","broker_symbol":" EURUSD.m ","account_ref":"acc-1"}],"b":[1,2.5,3.0],"a":"é/\u0001\n"})";
constexpr std::string_view vector_canonical
    = R"({"a":"é/\u0001\n","b":[1,2.5,3.0],"symbol_mappings":[{"account_ref":"acc-1","broker_symbol":" EURUSD.m ","provider_symbol":" eurusd "}]})";
constexpr std::string_view vector_signature
    = "fW2loF4TMMGNwynLjUKLNnX/lUqCxLVWRB2nHQUj7HompDN8znVUTOfnyCiEayrCEsJX9NTl4zgkmEOvwikpCw==";

support::json::Value parsed(std::string_view text)
{
    auto value = support::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : support::json::Value();
}

TEST(ConfigSignature, CanonicalTextAndVerificationFollowTheKnownVector)
{
    auto config = parsed(vector_config);
    EXPECT_EQ(support::json::to_canonical_string(config), vector_canonical);
    EXPECT_TRUE(pairing::verify_config_signature(std::string(vector_key), config, vector_signature).has_value());
    // Another member order, and a repeated key whose last value is the signed one, verify the same.
    auto reordered = parsed(
        R"({"b":[1,2.5,3.0],"a":"x","a":"é/\u0001\n","symbol_mappings":[{"account_ref":"acc-1","provider_symbol":" eurusd ","broker_symbol":" EURUSD.m "}]})");
    EXPECT_TRUE(pairing::verify_config_signature(std::string(vector_key), reordered, vector_signature).has_value());
    EXPECT_EQ(support::json::to_canonical_string(parsed(R"({"s":"\"\\\b\f\n\r\t\u001f\u007f/","n":-7,"f":1e2,"t":[true,null]})")),
        R"({"f":100.0,"n":-7,"s":"\"\\\b\f\n\r\t\u001f)" "\x7f" R"(/","t":[true,null]})");

    std::string off_curve_key = support::base64_encode(std::string(1, '\x02') + std::string(31, '\0'));
    std::string flipped(vector_signature);
    flipped[0] = flipped[0] == 'f' ? 'g' : 'f';
    struct Case {
        std::optional<std::string> key;
        std::string signature;
        std::string expected;
    };
    const std::string prefix = "signed configuration update failed verification: ";
    const Case cases[] = {
        {std::nullopt, std::string(vector_signature), prefix + "the verifying key is not configured"},
        {"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw", std::string(vector_signature), prefix + "the verifying key is invalid"},
        {"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgx=", std::string(vector_signature), prefix + "the verifying key is invalid"},
        {off_curve_key, std::string(vector_signature), prefix + "the verifying key is invalid"},
        {support::base64_encode(std::string(31, 'k')), std::string(vector_signature), prefix + "the verifying key is invalid"},
        {std::string(vector_key), flipped, prefix + "the signature is invalid"},
        {std::string(vector_key), std::string(vector_signature).substr(0, 84) + "====", prefix + "the signature is invalid"},
        {std::string(vector_key), "not base64!", prefix + "the signature is invalid"},
    };
    for (const auto& c : cases) {
        auto verified = pairing::verify_config_signature(c.key, config, c.signature);
        ASSERT_FALSE(verified.has_value()) << c.key.value_or("(none)") << " " << c.signature;
        EXPECT_EQ(verified.error().text(), c.expected) << c.key.value_or("(none)") << " " << c.signature;
    }
    // The config's content is what is signed: a changed value fails.
    auto changed = parsed(std::string(vector_config).replace(std::string(vector_config).find("acc-1"), 5, "acc-2"));
    EXPECT_FALSE(pairing::verify_config_signature(std::string(vector_key), changed, vector_signature).has_value());
}

class HeartbeatTest : public CloudTest {
protected:
    void SetUp() override
    {
        CloudTest::SetUp();
        auto db = lease();
        testing::exec_sql(*db, "INSERT INTO local_symbol_mappings VALUES ('EURUSD', 'EURUSD.old', 0.1, 50, 0.1, "
                               "'2026-01-01T00:00:00+00:00')");
    }

    pairing::Result<pairing::PairingStatus> heartbeat(std::optional<std::string> key)
    {
        return run(pairing::send_device_heartbeat(pool(), data_dir(), cloud().base_url() + "/", std::move(key), client()));
    }

    // provider=broker:min:max:step for every mapping row.
    std::string mappings()
    {
        std::string out;
        auto db = lease();
        auto statement = db->prepare("SELECT provider_symbol, broker_symbol, volume_min, volume_max, volume_step "
                                     "FROM local_symbol_mappings ORDER BY provider_symbol");
        while (statement && statement->step().value_or(false))
            out += statement->text(0) + "=" + statement->text(1) + ":" + statement->text(2) + ":" + statement->text(3)
                + ":" + statement->text(4) + " ";
        return out;
    }

    std::optional<std::string> setting(const std::string& key)
    {
        auto db = lease();
        return testing::query_text(*db, "SELECT value_json FROM agent_settings WHERE key = '" + key + "'");
    }

    std::string config_action(const std::string& mappings_json, const std::string& extra = "")
    {
        return R"([{"kind":"config","config":{"symbol_mappings":)" + mappings_json + R"(,"version":3})" + extra + "}]";
    }
};

TEST_F(HeartbeatTest, SignedUpdateMirrorsMappingsAndKeepsExistingBounds)
{
    pair_directly();
    auto paired_at = device_column("paired_at");
    // The known vector as the service sends it: EURUSD already has bounds, which it keeps.
    ASSERT_EQ(cloud().config_public_key(), vector_key);
    cloud().script("heartbeat", R"([{"kind":"config","config":)" + std::string(vector_config) + R"(,"signature":")"
            + std::string(vector_signature) + R"("}])");
    testing::LogCapture logs;
    log::set_filter(log::Filter::parse_or_info("tessarine_desktop_lib::pairing=debug"));
    auto before = support::utc_now();
    ASSERT_OK_AND_ASSIGN(auto status, heartbeat(std::string(vector_key)));
    EXPECT_EQ(mappings(), "EURUSD=EURUSD.m:0.1:50.0:0.1 ");
    auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(R"("message":"mirrored dashboard symbol mapping","provider":"EURUSD","broker":"EURUSD.m","account_ref":"acc-1")")
            != std::string::npos;
    })) << (lines.empty() ? std::string("(nothing logged)") : lines.front());
    ASSERT_TRUE(status.last_heartbeat_at.has_value());
    EXPECT_GE(*status.last_heartbeat_at, before - std::chrono::milliseconds(1));
    EXPECT_TRUE(setting("symbol_mappings_last_synced_at").has_value());
    EXPECT_EQ(device_column("paired_at"), paired_at);

    // A mapping the service signs itself, for a symbol not seen before, takes the default bounds.
    cloud().script("heartbeat", config_action(R"([{"provider_symbol":"gbpusd","broker_symbol":"GBPUSD"}])"));
    ASSERT_OK(heartbeat(cloud().config_public_key()));
    EXPECT_EQ(mappings(), "EURUSD=EURUSD.m:0.1:50.0:0.1 GBPUSD=GBPUSD:0.01:100.0:0.01 ");
    EXPECT_EQ(cloud().stats().find("rejections")->as_array().size(), 0u);
}

TEST_F(HeartbeatTest, RefusedUpdatesChangeNoMappingButTheHeartbeatCounts)
{
    pair_directly();
    const std::string good = R"([{"provider_symbol":"eurusd","broker_symbol":"EURUSD.m"}])";
    struct Case {
        std::string label, action;
        bool with_key;
        std::string expected;
    };
    const Case cases[] = {
        {"tampered signature", config_action(good, R"(,"tamper":true)"), true,
            "signed configuration update failed verification: the signature is invalid"},
        {"no verifying key", config_action(good), false,
            "signed configuration update failed verification: the verifying key is not configured"},
        {"33-byte second symbol",
            config_action(R"([{"provider_symbol":"eurusd","broker_symbol":"EURUSD.m"},{"provider_symbol":")"
                + std::string(33, 'X') + R"(","broker_symbol":"X"}])"),
            true, "signed configuration update is invalid: config_update carries an invalid symbol mapping"},
        {"blank broker symbol", config_action(R"([{"provider_symbol":"eurusd","broker_symbol":"  "}])"), true,
            "signed configuration update is invalid: config_update carries an invalid symbol mapping"},
        {"mappings not an array", R"([{"kind":"config","config":{"symbol_mappings":{}}}])", true,
            "signed configuration update is invalid: config_update carries no symbol mappings"},
        // A config of another type is verified like any other, and then holds no mappings.
        {"config an array", R"([{"kind":"config","config":[{"symbol_mappings":[]}]}])", true,
            "signed configuration update is invalid: config_update carries no symbol mappings"},
        {"config a string, badly signed", R"([{"kind":"config","config":"symbol_mappings","tamper":true}])", true,
            "signed configuration update failed verification: the signature is invalid"},
        {"clock off", R"([{"kind":"status","status":401,"body":{"error":{"code":"stale_timestamp"}}}])", true,
            "This computer's clock is more than 5 minutes off, so the request was rejected. Correct the system date and "
            "time, then try again."},
        {"answer not an object", R"([{"kind":"status","status":200,"raw":"[]"}])", true,
            "pairing service request failed: invalid heartbeat response: expected a JSON object"},
    };
    for (const auto& c : cases) {
        cloud().script("heartbeat", c.action);
        auto result = heartbeat(c.with_key ? std::optional(cloud().config_public_key()) : std::nullopt);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error().text(), c.expected) << c.label;
        EXPECT_EQ(mappings(), "EURUSD=EURUSD.old:0.1:50.0:0.1 ") << c.label;
        EXPECT_FALSE(setting("symbol_mappings_last_synced_at").has_value()) << c.label;
    }
    // The accepted heartbeats were recorded even though their updates were refused.
    EXPECT_TRUE(setting("last_heartbeat_at").has_value());
}

TEST_F(HeartbeatTest, AnUnpairedDeviceStaysUnpaired)
{
    cloud().register_device(device_id, public_key);
    {
        auto db = lease();
        testing::exec_sql(*db, "UPDATE devices SET revoked_at = NULL, paired_at = NULL");
    }
    ASSERT_OK_AND_ASSIGN(auto status, heartbeat(std::nullopt));
    EXPECT_FALSE(status.paired);
    EXPECT_FALSE(device_column("paired_at").has_value());
    EXPECT_TRUE(status.last_heartbeat_at.has_value());

    // A service that does not know the device says so.
    auto db = lease();
    testing::exec_sql(*db, "INSERT INTO devices (id, public_key, created_at) VALUES ('dev_0000000000000000', 'AAAA', "
                           "'2000-01-01T00:00:00+00:00')");
    auto unknown = heartbeat(std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), "This device is not paired with the cloud service. Pair it again from the dashboard.");
}

}
}
