#pragma once
// Statement helpers of the provisioning files: the SQL layer's failures become the provisioning
// error with the database's own text.
#include "connectors/local/provisioning/error.hpp"
#include "support/result.hpp"
#include "support/sqlite.hpp"

#include <optional>
#include <vector>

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

// Runs one statement; answers how many rows it changed.
template<typename... Args>
Result<std::int64_t, ProvisioningError> run_statement(support::sqlite::Connection& db, std::string_view sql, const Args&... args)
{
    auto done = support::sqlite::execute(db, sql, args...);
    if (!done)
        return fail(database_failure(done.error()));
    return *done;
}

// Every row of the statement, each made into a value by `read`.
template<typename Read, typename... Args>
auto all_rows(support::sqlite::Connection& db, std::string_view sql, Read read, const Args&... args)
    -> Result<std::vector<std::invoke_result_t<Read&, support::sqlite::Statement&>>, ProvisioningError>
{
    std::vector<std::invoke_result_t<Read&, support::sqlite::Statement&>> out;
    auto statement = db.prepare(sql);
    if (!statement)
        return fail(database_failure(statement.error()));
    if (auto bound = statement->bind_all(args...); !bound)
        return fail(database_failure(bound.error()));
    while (true) {
        auto row = statement->step();
        if (!row)
            return fail(database_failure(row.error()));
        if (!*row)
            return out;
        out.push_back(read(*statement));
    }
}

}
