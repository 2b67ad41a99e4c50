#pragma once

// The one error of terminal provisioning: discovery, connector status, installation and the
// terminal window commands. Each kind has one fixed text; I/O and database errors append theirs.

#include <string>
#include <string_view>
#include <system_error>

namespace tessarine::connectors::local::provisioning {

class ProvisioningError {
public:
    enum class Kind {
        PlatformNotSupported,
        InvalidInstallation,
        DataFolderNotWritable,
        PackagedConnectorInvalid,
        ConnectorNotIncluded,
        InstallationNotFound,
        File,
        Database,
    };

    static ProvisioningError platform_not_supported() { return ProvisioningError(Kind::PlatformNotSupported); }
    static ProvisioningError invalid_installation() { return ProvisioningError(Kind::InvalidInstallation); }
    static ProvisioningError data_folder_not_writable() { return ProvisioningError(Kind::DataFolderNotWritable); }
    // A missing file says where it was looked for; a damaged one adds nothing.
    static ProvisioningError packaged_connector_invalid(std::string missing = {})
    {
        return ProvisioningError(Kind::PackagedConnectorInvalid, std::move(missing));
    }
    static ProvisioningError connector_not_included(std::string_view platform_name)
    {
        return ProvisioningError(Kind::ConnectorNotIncluded, std::string(platform_name));
    }
    static ProvisioningError installation_not_found() { return ProvisioningError(Kind::InstallationNotFound); }
    static ProvisioningError file(const std::error_code& error) { return ProvisioningError(Kind::File, error.message()); }
    static ProvisioningError file(std::string io_text) { return ProvisioningError(Kind::File, std::move(io_text)); }
    // Takes the database layer's own text.
    static ProvisioningError database(std::string database_text) { return ProvisioningError(Kind::Database, std::move(database_text)); }

    Kind kind() const { return m_kind; }
    // The inserted value: the platform name, the I/O or database error's text, or where a missing
    // packaged connector was looked for.
    const std::string& detail() const { return m_detail; }
    // The text a window command answers with.
    std::string text() const;
    bool operator==(const ProvisioningError&) const = default;

private:
    explicit ProvisioningError(Kind kind, std::string detail = {}) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_detail;
};

}
