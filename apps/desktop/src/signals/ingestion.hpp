#pragma once

// Ingestion: parses one stored message and records the outcome, a normalized signal or the
// message's IGNORED or REJECTED mark, each with its SIGNAL event.

#include "database.hpp"
#include "signals/parser.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <string_view>

namespace tessarine::signals {

// Written into every normalized signal this build records.
inline constexpr int parser_version = 2;

// The signal row, the PARSED status and the SIGNAL event commit together or not at all.
[[nodiscard]] Result<void, TextError> ingest_source_message(const database::Pool&, std::string_view source_message_id,
    std::string_view text, support::TimePoint processed_at);

// The same on the caller's open transaction, which the caller commits; after a failure the caller
// rolls back what this wrote.
[[nodiscard]] Result<void, TextError> ingest_source_message(support::sqlite::Connection&,
    std::string_view source_message_id, std::string_view text, support::TimePoint processed_at);
// The same with the text already parsed, so that parsing need not hold the write lock.
[[nodiscard]] Result<void, TextError> ingest_source_message(support::sqlite::Connection&,
    std::string_view source_message_id, const parser::ParseOutcome&, support::TimePoint processed_at);

}
