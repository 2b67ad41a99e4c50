#pragma once

// The trading journal note, queued for the cloud as a JOURNAL_NOTE outbox event, and the time the
// symbol mappings were last mirrored from the cloud's configuration.

#include "app/answers.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarine::app::journal {

// Characters (code points) a note may hold once trimmed.
inline constexpr std::size_t max_note_characters = 10000;

// Trims the note, checks its length and queues it; answers the new outbox row's id.
[[nodiscard]] Result<std::string, TextError> add_journal_note(support::sqlite::Connection&, std::string_view body, support::TimePoint now);

// A stored time that does not read is no time, not an error.
[[nodiscard]] Result<SymbolMappingSyncStatus, TextError> symbol_mapping_sync_status(support::sqlite::Connection&);

}
