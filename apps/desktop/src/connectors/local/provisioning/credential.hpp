#pragma once
// The one-time credential as installation and the re-issue pass make it: its text, its row, and
// the provisioning file that carries it to the connector.
#include "connectors/local/provisioning/provisioning.hpp"
#include "support/sqlite.hpp"

namespace tessarine::connectors::local::provisioning {

// The credential's text lives only here and in the provisioning file; its memory is wiped on release.
class CredentialText {
public:
    CredentialText();
    ~CredentialText();
    CredentialText(const CredentialText&) = delete;
    CredentialText& operator=(const CredentialText&) = delete;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// The agent's device row, which every credential names.
[[nodiscard]] Result<std::optional<std::string>, ProvisioningError> first_device_id(support::sqlite::Connection&);

// On the caller's transaction: revokes the installation's open credentials (unused and unrevoked,
// also unexpired ones) and stores the digest of the new one, valid for credential_lifetime.
[[nodiscard]] Result<void, ProvisioningError> store_credential(support::sqlite::Connection&, const std::string& installation_id,
    const std::optional<std::string>& device_id, const CredentialText&, support::TimePoint now);

// provisioning.txt: credential, installation id, bridge address and expiry, one per LF-ended line,
// readable by its owner only.
[[nodiscard]] Result<void, ProvisioningError> write_provisioning_file(const fs::path& file, const CredentialText&,
    const std::string& installation_id, std::uint16_t port, support::TimePoint expires_at);

}
