#pragma once

// The per-channel consent to act on trade-management posts, kept in the followed channel's row.

#include "app/sources.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"

#include <string_view>
#include <vector>

namespace tessarine::app::channel_management {

// The account's followed channels with their flags: rows without a parent title first, then by
// parent title and title, compared byte for byte.
[[nodiscard]] Result<std::vector<SourceChannelManagement>, TextError> load_channel_management(
    support::sqlite::Connection&, std::string_view account_id);

// Stores the flags of one followed channel; the fallback is stored off whenever management is
// off. False when the account follows no channel with that id.
[[nodiscard]] Result<bool, TextError> store_channel_management(support::sqlite::Connection&, std::string_view account_id,
    std::string_view channel_id, bool manage_enabled, bool manage_fallback_recent);

}
