#pragma once

// Short forms of the shared database fixture's queries for tables of expected texts.

#include "support/database_fixture.hpp"

#include <cstdint>
#include <string>

namespace tessarine::testing {

// The first column of the first row as text, "NULL" for NULL or no row.
inline std::string text_of(database::Connection& db, const std::string& sql)
{
    return query_text(db, sql).value_or("NULL");
}

inline std::int64_t count_of(database::Connection& db, const std::string& sql)
{
    return query_int(db, sql).value_or(-1);
}

}
