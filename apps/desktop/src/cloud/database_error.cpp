/*
 * Puts one shared prefix before the text of either error type, so both overloads yield the same
 * wording.
 */
#include "cloud/database_error.hpp"

#include "database.hpp"

namespace tessarine::cloud {

namespace {
constexpr std::string_view prefix = "local database error: ";
}

std::string database_error_text(const database::Error& error) { return std::string(prefix) + error.text(); }

std::string database_error_text(const support::sqlite::Error& error) { return std::string(prefix) + error.text(); }

}
