#include "platform/paths.hpp"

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

std::filesystem::path resource_dir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (auto dir = exe.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
            if (std::filesystem::is_directory(dir / "resources", ec))
                return dir / "resources";
            if (std::filesystem::is_directory(dir / "apps/desktop/resources", ec))
                return dir / "apps/desktop/resources";
        }
    }
    return std::filesystem::current_path(ec) / "resources";
}

}
