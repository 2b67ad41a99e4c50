#pragma once

// The activity feed: the most recently received trade commands with their outcome, after the
// queued commands whose time ran out have been expired.

#include "app/answers.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <vector>

namespace tessarine::database {
class Pool;
}

namespace tessarine::app::activity {

// The Activity screen shows this many commands at most.
inline constexpr std::int64_t activity_limit = 200;

// The newest commands, newest first, each with the detail that explains its outcome; a row that
// does not decode fails the whole list with "could not load activity: " and the cause.
[[nodiscard]] Result<std::vector<ActivityItem>, TextError> load_activity(support::sqlite::Connection&);

// Expires the overdue queued commands as of `now`, then loads the list; no list when the expiry
// failed.
[[nodiscard]] Result<std::vector<ActivityItem>, TextError> expire_and_load_activity(support::sqlite::Connection&, support::TimePoint now);
// The same, with the commands the pool committed in this run ended by their life on the monotonic
// clock; the connection is one of the pool's.
[[nodiscard]] Result<std::vector<ActivityItem>, TextError> expire_and_load_activity(const database::Pool&,
    support::sqlite::Connection&, support::TimePoint now);

}
