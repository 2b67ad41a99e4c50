#pragma once
// Statement helpers of the provisioning files: the SQL layer's failures become the provisioning
// error with the database's own text.
#include "connectors/local/provisioning/error.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"

#include <optional>

namespace tessarine::connectors::local::provisioning {

inline ProvisioningError database_failure(const support::sqlite::Error& error) { return ProvisioningError::database(error.text()); }

// The statement standing on its first row, or nothing when there is none.
template<typename... Args>
Result<std::optional<support::sqlite::Statement>, ProvisioningError> first_row(support::sqlite::Connection& db, std::string_view sql,
    const Args&... args)
{
    auto statement = db.prepare(sql);
    if (!statement)
        return fail(database_failure(statement.error()));
    if (auto bound = statement->bind_all(args...); !bound)
        return fail(database_failure(bound.error()));
    auto row = statement->step();
    if (!row)
        return fail(database_failure(row.error()));
    if (!*row)
        return std::optional<support::sqlite::Statement> {};
    return std::optional<support::sqlite::Statement> {std::move(*statement)};
}

}
