#pragma once

// The display columns of a source's account row that the sign-in commands keep in step with the
// source: the masked account hint and the display name.

#include "support/result.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

#include <string_view>

namespace tessarine::app::source_sign_in {

// Replaces the hint after an accepted phone-number or token step. A missing row changes nothing.
[[nodiscard]] Result<void, TextError> store_account_hint(support::sqlite::Connection&, std::string_view account_id,
    std::string_view hint, support::TimePoint now);

// Empties the hint and the display name after a sign-out.
[[nodiscard]] Result<void, TextError> clear_account_identity(support::sqlite::Connection&, std::string_view account_id, support::TimePoint now);

}
