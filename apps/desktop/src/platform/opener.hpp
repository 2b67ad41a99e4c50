#pragma once

// Opens addresses and folders with the desktop's default handlers.

#include "support/result.hpp"

#include <string_view>

namespace tessarine::platform::opener {

// Only these schemes leave the window: http, https, mailto and tel.
bool is_openable_url(std::string_view url);

// Hands an address to the default handler; refuses any other scheme.
[[nodiscard]] Result<void, TextError> open_url(std::string_view url);

// Shows the folder that holds this file (an absolute path) in the file manager.
[[nodiscard]] Result<void, TextError> reveal_item_in_dir(std::string_view path);

}
