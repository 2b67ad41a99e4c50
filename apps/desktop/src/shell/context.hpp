#pragma once

#include "support/embedded.hpp"
#include "window/framework.hpp"

namespace tessarine::embedded {
// Defined by the build from the front end's files.
std::span<const File> ui();
}

namespace tessarine::shell {

inline constexpr std::string_view scheme = "tessarine";
inline constexpr std::string_view origin = "tessarine://localhost/";

// The complete application context: identity, the window "main", the security policy, the
// embedded front end and the window icon.
Result<window::AppContext, TextError> app_context();

}
