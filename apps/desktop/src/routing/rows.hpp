#pragma once

// Row reads of the routing code, each failure turned into that read's own error text.

#include "support/result.hpp"
#include "support/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessarine::routing {

// The statement standing on its first row, or nothing when there is none. A failure is
// `error_prefix` followed by the database's text.
template<typename... Args>
Result<std::optional<support::sqlite::Statement>, TextError> read_first_row(
    support::sqlite::Connection& db, std::string_view error_prefix, std::string_view sql, const Args&... args)
{
    auto failed = [&](const support::sqlite::Error& e) { return TextError {std::string(error_prefix) + e.text()}; };
    auto stmt = db.prepare(sql);
    if (!stmt)
        return std::unexpected(failed(stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound)
        return std::unexpected(failed(bound.error()));
    auto row = stmt->step();
    if (!row)
        return std::unexpected(failed(row.error()));
    if (!*row)
        return std::optional<support::sqlite::Statement> {};
    return std::optional<support::sqlite::Statement>(std::move(*stmt));
}

// Moves a statement that read_first_row answered on to its next row, or to nothing after its last.
inline Result<void, TextError> step_row(std::optional<support::sqlite::Statement>& row, std::string_view error_prefix)
{
    auto next = row->step();
    if (!next)
        return std::unexpected(TextError {std::string(error_prefix) + next.error().text()});
    if (!*next)
        row.reset();
    return {};
}

}
