#pragma once

// Files and folders that only this user may read or enter: the data folder holds chat text,
// trades and account logins, whatever the umask of the process.

#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tessarine::platform::private_files {

// Creates the folder and its missing parents; the folder itself, when made here, is its owner's only.
[[nodiscard]] Result<void, std::error_code> create_folder(const std::filesystem::path&);

// Creates an empty file that only its owner may read and write, unless something is there already.
[[nodiscard]] Result<void, std::error_code> create_file(const std::filesystem::path&);

// Takes every access of other users away from a file or folder that grants any; answers the mode
// it had (octal text such as "0755") when it changed it, nothing when it was private or is missing.
[[nodiscard]] Result<std::optional<std::string>, std::error_code> restrict_to_owner(const std::filesystem::path&);

}
