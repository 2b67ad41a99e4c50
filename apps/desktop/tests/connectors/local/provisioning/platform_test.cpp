// The two platform descriptors and the provisioning error texts.
#include "connectors/local/platform.hpp"
#include "connectors/local/provisioning/error.hpp"
#include "support/crypto.hpp"
#include "support/test_support.hpp"

namespace tessarine::testing::platform_test {
namespace {

using namespace connectors::local;
using namespace connectors::local::platform;
using connectors::local::provisioning::ProvisioningError;

// Each platform has one shared descriptor, so the tests compare addresses and not contents.
TEST(PlatformDescriptors, LookupIsExactAndTheDefaultIsMetaTrader5)
{
    EXPECT_EQ(platform_descriptor("MT5_LOCAL"), &Mt5Platform::instance());
    EXPECT_EQ(platform_descriptor("MT4_LOCAL"), &Mt4Platform::instance());
    // Near misses in case, a trailing space, the short form and the empty text must all find
    // nothing.
    for (std::string_view text : {"MT4_local", "mt5_local", "MT5_LOCAL ", "MT5", ""})
        EXPECT_EQ(platform_descriptor(text), nullptr) << text;

    auto absent = platform_descriptor_or_default(std::nullopt);
    ASSERT_OK(absent);
    EXPECT_EQ(*absent, &Mt5Platform::instance());
    EXPECT_EQ(*platform_descriptor_or_default("MT4_LOCAL"), &Mt4Platform::instance());
    // Only an absent name falls back to MetaTrader 5. A name that is given but unknown, even an
    // empty one, is an error and not a reason to use the default.
    for (const char* text : {"", "MT5", "mt4_local"}) {
        auto refused = platform_descriptor_or_default(std::string(text));
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().text(), "this version of Tessarine does not support that trading platform");
    }
    // The order is part of the contract: MetaTrader 5 comes first.
    EXPECT_EQ(all_platforms()[0], &Mt5Platform::instance());
    EXPECT_EQ(all_platforms()[1], &Mt4Platform::instance());
}

TEST(PlatformDescriptors, FactsOfBothPlatforms)
{
    const PlatformDescriptor& mt5 = Mt5Platform::instance();
    const PlatformDescriptor& mt4 = Mt4Platform::instance();
    EXPECT_THAT(mt5.executable_names(), ::testing::ElementsAre("terminal64.exe"));
    // MetaTrader 4 also accepts terminal64.exe, so that file name alone does not tell the two
    // platforms apart.
    EXPECT_THAT(mt4.executable_names(), ::testing::ElementsAre("terminal.exe", "terminal64.exe"));
    EXPECT_EQ(mt5.connector_path(), "MQL5/Experts/Mirelock/Corvalent.mq5");
    EXPECT_EQ(mt4.connector_path(), "MQL4/Experts/Mirelock/Corvalent.mq4");
    EXPECT_EQ(mt4.provisioning_file_path(), "MQL4/Files/Mirelock/provisioning.txt");
    EXPECT_EQ(mt5.transport_folder_path(), "MQL5/Files/Mirelock/rpc");
    EXPECT_EQ(mt5.preset_path(), "MQL5/Presets/Mirelock.set");
    EXPECT_EQ(mt4.chart_profiles_path(), "MQL4/Profiles/Charts");
    EXPECT_EQ(mt5.connector_file_extension(), "mq5");
    EXPECT_EQ(mt4.minimum_build(), 600u);
    // No minimum is given as an empty optional, not as zero.
    EXPECT_EQ(mt5.minimum_build(), std::nullopt);
    EXPECT_TRUE(mt4.is_legacy());
    EXPECT_TRUE(mt4.startup_needs_chart_symbol());
    EXPECT_FALSE(mt5.startup_needs_chart_symbol());
    // The literal holds a single backslash. The name is the connector path without MQL5/Experts
    // and without the extension, in Windows form.
    EXPECT_EQ(mt5.startup_expert(), "Mirelock\\Corvalent");

    // The digests are those of the connector files in the source tree.
    for (const PlatformDescriptor* d : all_platforms()) {
        auto file = source_dir() / "apps/desktop/resources" / std::string(d->package_folder()) / std::string(d->connector_file_name());
        auto text = read_file(file);
        // Even an empty text has a digest, so this stops with the file's path before a misleading
        // mismatch is reported.
        ASSERT_FALSE(text.empty()) << file;
        // Whoever edits a connector file must update the digest in its descriptor too; otherwise
        // this fails, and installation refuses the packaged file.
        EXPECT_EQ(d->expected_connector_sha256(), support::to_hex(support::sha256(text))) << file;
    }
}

TEST(PlatformDescriptors, PartialCloseFollowsTheMarginMode)
{
    struct Case {
        const PlatformDescriptor* platform;
        std::optional<std::string_view> margin_mode;
        PartialCloseMode expected;
    };
    // MetaTrader 5 hedges only when the whole word matches, in upper or lower case: "hedging "
    // with a space and the cut-off "hedgin" fall back to netting, as an absent mode does.
    // MetaTrader 4 gives the same answer whatever the mode.
    const Case cases[] = {
        {&Mt5Platform::instance(), "HEDGING", PartialCloseMode::Hedging},
        {&Mt5Platform::instance(), "Hedging", PartialCloseMode::Hedging},
        {&Mt5Platform::instance(), "hedging ", PartialCloseMode::Netting},
        {&Mt5Platform::instance(), "hedgin", PartialCloseMode::Netting},
        {&Mt5Platform::instance(), "netting", PartialCloseMode::Netting},
        {&Mt5Platform::instance(), "exchange", PartialCloseMode::Netting},
        {&Mt5Platform::instance(), std::nullopt, PartialCloseMode::Netting},
        {&Mt4Platform::instance(), "hedging", PartialCloseMode::ReopensRemainder},
        {&Mt4Platform::instance(), std::nullopt, PartialCloseMode::ReopensRemainder},
    };
    for (const auto& c : cases) {
        auto capabilities = c.platform->capabilities_for_margin_mode(c.margin_mode);
        // The margin mode changes only the way of partial closing; the other four capabilities
        // stay true in each case.
        EXPECT_EQ(capabilities, (PlatformCapabilities {true, true, true, true, c.expected})) << c.margin_mode.value_or("(none)");
    }
    // The default has to agree with the answer for an absent margin mode.
    EXPECT_EQ(Mt5Platform::instance().default_capabilities().partial_close, PartialCloseMode::Netting);
}

TEST(ProvisioningErrors, DisplayTexts)
{
    struct Case {
        ProvisioningError error;
        std::string_view text;
    };
    // The last two factories put a fixed prefix before a detail from outside: the system's message
    // for an error code, or the database's own text. The installation tests compare some of these
    // sentences as well, so a new wording has to be changed in both places.
    const Case cases[] = {
        {ProvisioningError::platform_not_supported(), "this version of Tessarine does not support that trading platform"},
        {ProvisioningError::invalid_installation(), "the selected path is not a valid MetaTrader installation or data folder"},
        {ProvisioningError::data_folder_not_writable(), "the terminal data folder is not writable"},
        {ProvisioningError::packaged_connector_invalid(), "the packaged EA is missing or has failed integrity verification"},
        {ProvisioningError::connector_not_included("MetaTrader 4"), "the MetaTrader 4 connector is not included in this build yet"},
        {ProvisioningError::installation_not_found(), "the connector installation was not found"},
        {ProvisioningError::file(std::make_error_code(std::errc::permission_denied)), "connector file operation failed: Permission denied"},
        {ProvisioningError::database("error returned from database: (code: 5) database is locked"),
            "connector database operation failed: error returned from database: (code: 5) database is locked"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

}
}
