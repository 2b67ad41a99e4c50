#pragma once

// The one wording of a failed local database step in the cloud link and in the places that report
// on it (the sync-health command, the bridge's heartbeat handler).

#include <string>

namespace tessarine::support::sqlite {
struct Error;
}
namespace tessarine::database {
struct Error;
}

namespace tessarine::cloud {

// "local database error: " followed by the database layer's own text.
std::string database_error_text(const database::Error&);
std::string database_error_text(const support::sqlite::Error&);

}
