#pragma once

// Posts that reach the agent after the channel's later ones: a catch-up of a gap an earlier one
// left, the edit of a post never stored, an edit a catch-up found after the posts taken in live
// since it was made. What such a post asks is refused where a later post may have acted already.

#include "sources/event.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <optional>
#include <string_view>

namespace tessarine::signals {

// Why an entry fetched after its channel's later instructions is not traded.
inline constexpr std::string_view overtaken_entry_refusal = "a later trade instruction of this channel arrived before this entry";
// Why a close or a stop or target change fetched after its channel's later instructions is not carried out.
inline constexpr std::string_view overtaken_instruction_refusal =
    "a later trade instruction of this channel arrived before this instruction";

// Refuses the signal of the stored message, while it awaits routing, where the channel's posts that
// came after it acted on what it asks. Later are the posts with higher ids, or, for an edit a
// catch-up found (edited_at), those posted after the edit. An entry is refused once a later
// instruction that managed trades could have acted on it; a close or a stop or target change a
// catch-up brought, once it could reach a trade a later entry opened or a later instruction could
// have acted on. Anything else is left to routing.
[[nodiscard]] Result<void, TextError> refuse_overtaken(support::sqlite::Connection&, const sources::SourceMessageEvent&,
    std::optional<support::TimePoint> edited_at = std::nullopt);

}
