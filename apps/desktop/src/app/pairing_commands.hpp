#pragma once

// The window's entry to device pairing: read the pairing, pair with a one-time code, and drop the
// pairing while the device keeps its identity.

#include "pairing.hpp"
#include "support/sqlite.hpp"

#include <string_view>

namespace tessarine::app::pairing_commands {

// Clears the pairing columns of the device row in one transaction; the row, its key and its
// revocation stay.
[[nodiscard]] pairing::Result<void> clear_device_pairing(support::sqlite::Connection&, std::string_view device_id);

}
