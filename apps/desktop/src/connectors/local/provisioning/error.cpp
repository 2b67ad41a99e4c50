/*
 * Turns an error's kind into its fixed sentence, adding the stored detail for the kinds that carry
 * one.
 */
#include "connectors/local/provisioning/error.hpp"

namespace tessarine::connectors::local::provisioning {

std::string ProvisioningError::text() const
{
    switch (m_kind) {
    case Kind::PlatformNotSupported: return "this version of Tessarine does not support that trading platform";
    case Kind::InvalidInstallation: return "the selected path is not a valid MetaTrader installation or data folder";
    case Kind::DataFolderNotWritable: return "the terminal data folder is not writable";
    case Kind::PackagedConnectorInvalid:
        // The colon appears only with a detail, so the sentence also reads well without one.
        return "the packaged EA is missing or has failed integrity verification" + (m_detail.empty() ? std::string() : ": " + m_detail);
    case Kind::ConnectorNotIncluded: return "the " + m_detail + " connector is not included in this build yet";
    case Kind::InstallationNotFound: return "the connector installation was not found";
    case Kind::File: return "connector file operation failed: " + m_detail;
    case Kind::Database: return "connector database operation failed: " + m_detail;
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when a
    // new kind lacks its text.
    return {};
}

}
