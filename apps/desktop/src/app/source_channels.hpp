#pragma once

// The channels a message source follows: kept by the running source and in
// source_monitored_channels, which every save rebuilds for the source's account, carrying the
// trade-management consent and the selection time of the channels that stay chosen.

#include "sources/source.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::app::source_channels {

inline constexpr std::string_view log_target = "tessarine_desktop_lib::app::source_channels";

// "one or more selected Telegram channels are unavailable" (or Discord).
std::string unavailable_text(sources::SourceType);

// The followed ids of an account in the order they were saved.
[[nodiscard]] Result<std::vector<std::string>, TextError> selected_channel_ids(support::sqlite::Connection&, std::string_view account_id);

// Replaces the account's rows with one per id, in request order, in one transaction. A channel
// that stays chosen keeps its selected_at, the time it was taken up: the catch-ups of both sources
// hand over nothing posted before it, so a post made while it was not followed never trades. A
// newly chosen one gets the clock's time. `listed` holds every id of `ids`.
[[nodiscard]] Result<void, TextError> store_selection(support::sqlite::Connection&, std::string_view account_id,
    const std::vector<std::string>& ids, const std::map<std::string, const sources::SourceChannel*, std::less<>>& listed,
    const support::Clock& = support::SystemClock::instance());

}
