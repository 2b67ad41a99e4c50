#pragma once

#include "support/resources.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessarine::platform::paths {

inline constexpr std::string_view application_identifier = "com.mirelock.agent";

// The per-user application data folder joined with the application identifier; the error
// "unknown path" when the platform gives no such folder.
Result<std::filesystem::path, TextError> app_data_dir();

// The per-user configuration folder joined with the application identifier (kept apart from the
// data folder so that a copy of the data folder does not carry its keys along).
Result<std::filesystem::path, TextError> app_config_dir();

// The folders that may hold the agent's resources, in the order they are tried: the override alone
// when there is one; else resources/ beside the executable, share/tessarine of the installation the
// executable lies in (prefix/bin/..), and the folder the build was configured with.
std::vector<std::filesystem::path> resource_search_path(const std::optional<std::filesystem::path>& override_folder,
    const std::filesystem::path& executable, const std::filesystem::path& configured_folder);

// The same for this process: TESSARINE_RESOURCE_DIR, the running executable and the build's folder.
support::ResourceFolders resource_folders();

}
