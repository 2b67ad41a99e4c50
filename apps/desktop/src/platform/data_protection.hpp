#pragma once

// Protects small secrets for the current user of this computer: bytes protected here can be
// unprotected only by the same user on the same installation, so a copy of the data folder taken
// elsewhere is useless.

#include "support/crypto.hpp"
#include "support/result.hpp"

#include <span>
#include <string>

namespace tessarine::platform::data_protection {

struct Error {
    enum class Kind {
        // The platform offers no protection at all.
        Unavailable,
        // Protection exists but refused these bytes (wrong user, damaged blob, unusable key).
        Refused,
    };
    Kind kind = Kind::Refused;
    // What went wrong, for diagnosis; never holds secret bytes.
    std::string detail;
    const std::string& text() const { return detail; }
};

[[nodiscard]] Result<support::Bytes, Error> protect(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<support::SecretBytes, Error> unprotect(std::span<const std::uint8_t> blob);

}
