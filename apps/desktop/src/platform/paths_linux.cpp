/*
 * Works out the per-user folders and the resource folders from environment variables, the place of
 * the running executable and a path fixed at build time. Both per-user lookups share one rule, in
 * which the XDG variable goes before HOME. The resource lookup first gathers its inputs from the
 * process and hands them to a function that reads no process state. Nothing here creates a folder
 * or checks that one exists.
 */
#include "platform/paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace tessarine::platform::paths {

namespace {

Result<std::filesystem::path, TextError> xdg_dir(const char* variable, const char* fallback)
{
    // A relative XDG value is invalid by the base-directory rules and is ignored.
    if (const char* value = std::getenv(variable); value && *value == '/')
        return std::filesystem::path(value) / application_identifier;
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / fallback / application_identifier;
    return std::unexpected(TextError {"unknown path"});
}

}

Result<std::filesystem::path, TextError> app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path, TextError> app_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::vector<std::filesystem::path> resource_search_path(const std::optional<std::filesystem::path>& override_folder,
    const std::filesystem::path& executable, const std::filesystem::path& configured_folder)
{
    if (override_folder)
        return {*override_folder};
    std::vector<std::filesystem::path> folders;
    if (!executable.empty()) {
        auto bin = executable.parent_path();
        folders.push_back(bin / "resources");
        // With /opt/t/bin/agent this adds /opt/t/share/tessarine, after /opt/t/bin/resources.
        folders.push_back((bin.parent_path() / "share" / "tessarine").lexically_normal());
    }
    if (!configured_folder.empty() && std::ranges::find(folders, configured_folder) == folders.end())
        folders.push_back(configured_folder);
    return folders;
}

support::ResourceFolders resource_folders()
{
    std::optional<std::filesystem::path> override_folder;
    std::error_code ec;
    if (const char* value = std::getenv("TESSARINE_RESOURCE_DIR"); value && *value)
        override_folder = std::filesystem::absolute(value, ec);
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty path makes the search leave out both folders derived from the executable.
    if (ec)
        executable.clear();
    return support::ResourceFolders(resource_search_path(override_folder, executable, TESSARINE_CONFIGURED_RESOURCE_DIR));
}

}
