#pragma once

// The terminal commands' own work around the provisioning operations: the discovery sweep over
// both platforms, the removal of a connector, and the check that keeps open_terminal_target to
// the folders and programs of known terminals.

#include "app/requests.hpp"
#include "connectors/local/provisioning/provisioning.hpp"
#include "database.hpp"
#include "support/clock.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::app::terminals {

using connectors::local::provisioning::ProvisioningError;
using connectors::local::platform::PlatformDescriptor;
using connectors::local::provisioning::DiscoveredTerminal;

// The terminals of one platform, as provisioning's connection status finds them.
using PlatformDiscovery = std::function<Result<std::vector<DiscoveredTerminal>, ProvisioningError>(
    const PlatformDescriptor&, const std::optional<std::string>& custom_path)>;

// With a platform: that platform's list unchanged. Without: MetaTrader 5, then MetaTrader 4, a
// platform refusing the custom path contributing nothing; a custom path no platform accepted is
// refused; the list is sorted by platform, display name and data folder, byte by byte.
[[nodiscard]] Result<std::vector<DiscoveredTerminal>, ProvisioningError> discover(const DiscoverRequest&, const PlatformDiscovery&);

// Marks the installation removed and revokes its credentials, sessions and instances in one
// transaction, then deletes the connector, credential and session files, empties its file-channel folders
// and deletes the start-up file. Blocks.
[[nodiscard]] Result<void, ProvisioningError> remove_connector(
    const database::Pool&, const std::string& installation_id, const support::Clock& = support::SystemClock::instance());

// Whether the request's target belongs to a terminal the agent knows: an installation row, or a
// terminal discovery reports. Paths compare without ASCII letter case. Blocks.
[[nodiscard]] Result<bool, ProvisioningError> is_known_target(const database::Pool&, const OpenTerminalRequest&);

}
