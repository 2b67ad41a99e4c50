#pragma once

// The facts that differ between MetaTrader 5 and MetaTrader 4: folder and executable names, the
// connector file with its version and digest, where the agent's files go inside a data folder and
// what a destination of the platform can execute. Every other module asks a descriptor instead of
// stating these facts itself. The two descriptors exist once each; callers hold references.

#include "connectors/local/provisioning/error.hpp"
#include "support/result.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessarine::connectors::local::platform {

enum class PartialCloseMode {
    // A MetaTrader 5 account in hedging mode: the position keeps its ticket.
    Hedging,
    // The position is closed and the remainder goes on under a new ticket.
    ReopensRemainder,
    // A MetaTrader 5 account in any other margin mode, or none reported.
    Netting,
    Unsupported,
};

struct PlatformCapabilities {
    bool pending_orders = false;
    bool pending_expiry = false;
    bool break_even = false;
    bool close_all = false;
    PartialCloseMode partial_close = PartialCloseMode::Unsupported;
    bool operator==(const PlatformCapabilities&) const = default;
};

inline constexpr std::string_view mt5_destination_type = "MT5_LOCAL";
inline constexpr std::string_view mt4_destination_type = "MT4_LOCAL";

class PlatformDescriptor {
public:
    PlatformDescriptor(const PlatformDescriptor&) = delete;
    PlatformDescriptor& operator=(const PlatformDescriptor&) = delete;
    virtual ~PlatformDescriptor() = default;

    std::string_view destination_type() const { return m_facts.destination_type; }
    bool is_legacy() const { return m_facts.legacy; }
    std::string_view platform_name() const { return m_facts.platform_name; }
    std::string_view short_name() const { return m_facts.short_name; }
    std::string_view mql_folder() const { return m_facts.mql_folder; }
    // Compared ignoring ASCII case.
    std::span<const std::string_view> executable_names() const { return m_facts.executable_names; }
    std::string_view connector_file_name() const { return m_facts.connector_file_name; }
    std::string_view connector_version() const { return m_facts.connector_version; }
    // 64 lower-case hex digits of the packaged connector file; none when the build carries none.
    std::optional<std::string_view> expected_connector_sha256() const { return m_facts.expected_connector_sha256; }
    std::string_view package_folder() const { return m_facts.package_folder; }
    std::string_view uninstall_name_match() const { return m_facts.uninstall_name_match; }
    std::optional<unsigned> minimum_build() const { return m_facts.minimum_build; }
    PlatformCapabilities default_capabilities() const { return capabilities_for_margin_mode(std::nullopt); }
    virtual PlatformCapabilities capabilities_for_margin_mode(std::optional<std::string_view> margin_mode) const = 0;

    // The agent's files, relative to a data folder, with "/" separators.
    std::string connector_path() const;
    std::string provisioning_file_path() const;
    // Where the connector keeps its session token across terminal restarts.
    std::string session_file_path() const;
    std::string transport_folder_path() const;
    std::string preset_path() const;
    std::string chart_profiles_path() const;

    std::string_view startup_expert() const { return m_facts.startup_expert; }
    bool startup_needs_chart_symbol() const { return m_facts.startup_needs_chart_symbol; }
    // The connector file name's extension, without the dot.
    std::string_view connector_file_extension() const;

protected:
    struct Facts {
        std::string_view destination_type;
        bool legacy;
        std::string_view platform_name;
        std::string_view short_name;
        std::string_view mql_folder;
        std::span<const std::string_view> executable_names;
        std::string_view connector_file_name;
        std::string_view connector_version;
        std::optional<std::string_view> expected_connector_sha256;
        std::string_view package_folder;
        std::string_view uninstall_name_match;
        std::optional<unsigned> minimum_build;
        std::string_view startup_expert;
        bool startup_needs_chart_symbol;
    };
    explicit PlatformDescriptor(const Facts& facts) : m_facts(facts) {}

private:
    Facts m_facts;
};

class Mt5Platform final : public PlatformDescriptor {
public:
    static const Mt5Platform& instance();
    // "hedging" in any capitalisation keeps tickets; any other mode nets.
    PlatformCapabilities capabilities_for_margin_mode(std::optional<std::string_view> margin_mode) const override;

private:
    Mt5Platform();
};

class Mt4Platform final : public PlatformDescriptor {
public:
    static const Mt4Platform& instance();
    // The margin mode plays no part: a partial close always reopens the remainder.
    PlatformCapabilities capabilities_for_margin_mode(std::optional<std::string_view> margin_mode) const override;

private:
    Mt4Platform();
};

// The descriptor of a stored destination type; the comparison is exact ("MT5_LOCAL", "MT4_LOCAL").
const PlatformDescriptor* platform_descriptor(std::string_view destination_type);

// The descriptor of a window request's optional platform: none gives MetaTrader 5, the two
// destination types their own; any other text (also an empty one) is not supported.
[[nodiscard]] Result<const PlatformDescriptor*, provisioning::ProvisioningError> platform_descriptor_or_default(
    const std::optional<std::string>& platform);

// Both descriptors, MetaTrader 5 first.
std::array<const PlatformDescriptor*, 2> all_platforms();

}
