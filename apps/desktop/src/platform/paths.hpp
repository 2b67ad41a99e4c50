#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <string_view>

namespace tessarine::platform::paths {

inline constexpr std::string_view application_identifier = "com.mirelock.agent";

// The per-user application data folder joined with the application identifier; the error
// "unknown path" when the platform gives no such folder.
Result<std::filesystem::path, TextError> app_data_dir();

// The per-user configuration folder joined with the application identifier (kept apart from the
// data folder so that a copy of the data folder does not carry its keys along).
Result<std::filesystem::path, TextError> app_config_dir();

// resources/ beside the executable when installed, else the source tree's during development.
std::filesystem::path resource_dir();

}
