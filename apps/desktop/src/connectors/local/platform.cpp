#include "connectors/local/platform.hpp"

#include "connectors/local/connector_digests.hpp"

#include <algorithm>
#include <cctype>

namespace tessarine::connectors::local::platform {

namespace {

constexpr std::string_view connector_folder = "/Experts/Mirelock/";

constexpr std::array<std::string_view, 1> mt5_executables {"terminal64.exe"};
constexpr std::array<std::string_view, 2> mt4_executables {"terminal.exe", "terminal64.exe"};

std::optional<std::string_view> digest_or_none(std::string_view digest)
{
    if (digest.empty())
        return std::nullopt;
    return digest;
}

bool is_hedging(std::string_view mode)
{
    constexpr std::string_view hedging = "hedging";
    return std::ranges::equal(mode, hedging,
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

PlatformCapabilities all_true(PartialCloseMode partial_close)
{
    return {.pending_orders = true, .pending_expiry = true, .break_even = true, .close_all = true, .partial_close = partial_close};
}

}

std::string PlatformDescriptor::connector_path() const
{
    return std::string(mql_folder()) + std::string(connector_folder) + std::string(connector_file_name());
}

std::string PlatformDescriptor::provisioning_file_path() const { return std::string(mql_folder()) + "/Files/Mirelock/provisioning.txt"; }
std::string PlatformDescriptor::session_file_path() const { return std::string(mql_folder()) + "/Files/Mirelock/session.txt"; }
std::string PlatformDescriptor::transport_folder_path() const { return std::string(mql_folder()) + "/Files/Mirelock/rpc"; }
std::string PlatformDescriptor::preset_path() const { return std::string(mql_folder()) + "/Presets/Mirelock.set"; }
std::string PlatformDescriptor::chart_profiles_path() const { return std::string(mql_folder()) + "/Profiles/Charts"; }

std::string_view PlatformDescriptor::connector_file_extension() const
{
    auto name = connector_file_name();
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view {} : name.substr(dot + 1);
}

Mt5Platform::Mt5Platform()
    : PlatformDescriptor(Facts {
        .destination_type = mt5_destination_type,
        .legacy = false,
        .platform_name = "MetaTrader 5",
        .short_name = "mt5",
        .mql_folder = "MQL5",
        .executable_names = mt5_executables,
        .connector_file_name = "Corvalent.mq5",
        .connector_version = "0.9.4",
        .expected_connector_sha256 = digest_or_none(generated::mt5_connector_sha256),
        .package_folder = "mt5",
        .uninstall_name_match = "metatrader 5",
        .minimum_build = std::nullopt,
        .startup_expert = "Mirelock\\Corvalent",
        .startup_needs_chart_symbol = false,
    })
{
}

const Mt5Platform& Mt5Platform::instance()
{
    static const Mt5Platform platform;
    return platform;
}

PlatformCapabilities Mt5Platform::capabilities_for_margin_mode(std::optional<std::string_view> margin_mode) const
{
    return all_true(margin_mode && is_hedging(*margin_mode) ? PartialCloseMode::Hedging : PartialCloseMode::Netting);
}

Mt4Platform::Mt4Platform()
    : PlatformDescriptor(Facts {
        .destination_type = mt4_destination_type,
        .legacy = true,
        .platform_name = "MetaTrader 4",
        .short_name = "mt4",
        .mql_folder = "MQL4",
        .executable_names = mt4_executables,
        .connector_file_name = "Corvalent.mq4",
        .connector_version = "0.9.2-mt4",
        .expected_connector_sha256 = digest_or_none(generated::mt4_connector_sha256),
        .package_folder = "mt4",
        .uninstall_name_match = "metatrader 4",
        .minimum_build = 600,
        .startup_expert = "Mirelock\\Corvalent",
        .startup_needs_chart_symbol = true,
    })
{
}

const Mt4Platform& Mt4Platform::instance()
{
    static const Mt4Platform platform;
    return platform;
}

PlatformCapabilities Mt4Platform::capabilities_for_margin_mode(std::optional<std::string_view>) const
{
    return all_true(PartialCloseMode::ReopensRemainder);
}

const PlatformDescriptor* platform_descriptor(std::string_view destination_type)
{
    if (destination_type == mt5_destination_type)
        return &Mt5Platform::instance();
    if (destination_type == mt4_destination_type)
        return &Mt4Platform::instance();
    return nullptr;
}

Result<const PlatformDescriptor*, provisioning::ProvisioningError> platform_descriptor_or_default(const std::optional<std::string>& platform)
{
    if (!platform)
        return &Mt5Platform::instance();
    if (auto descriptor = platform_descriptor(*platform))
        return descriptor;
    return fail(provisioning::ProvisioningError::platform_not_supported());
}

std::array<const PlatformDescriptor*, 2> all_platforms() { return {&Mt5Platform::instance(), &Mt4Platform::instance()}; }

}
