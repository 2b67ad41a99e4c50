#pragma once

// MetaTrader terminals on Linux run under Wine. This layer knows what the agent needs of Wine:
// which prefixes exist, where a prefix keeps its program-files and application-data folders, the
// uninstall entries of its registry files, how its Windows paths map to Unix paths, which running
// processes are Windows programs of which prefix, and how to start a program in a prefix.

#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::platform::wine {

namespace fs = std::filesystem;

// A Wine prefix is a folder that holds drive_c and system.reg.
bool is_prefix(const fs::path& folder);

// The nearest folder at or above path that is a prefix.
std::optional<fs::path> prefix_containing(const fs::path& path);

// The prefixes the environment names, in this order and without repeats: $WINEPREFIX, every direct
// sub-folder of $HOME that is a prefix (sorted by name; this covers ~/.wine) and the ':'-separated
// folders of METATRADER_WINE_PREFIXES. Folders that are not prefixes are left out.
std::vector<fs::path> configured_prefixes();

// drive_c/Program Files and drive_c/Program Files (x86) of the prefix.
std::vector<fs::path> program_files_folders(const fs::path& prefix);

// Each user's roaming application-data folder: drive_c/users/*/AppData/Roaming (or the older
// "Application Data"), only those that exist.
std::vector<fs::path> application_data_folders(const fs::path& prefix);

// One registry file of a prefix: system.reg holds HKEY_LOCAL_MACHINE, user.reg HKEY_CURRENT_USER.
// Only string values are kept; key and value names are matched ignoring ASCII case.
class RegistryFile {
public:
    // Nothing when the file cannot be read.
    static std::optional<RegistryFile> load(const fs::path& file);
    static RegistryFile parse(std::string_view text);

    // Names of the direct sub-keys of key (a path with single backslashes), as written.
    std::vector<std::string> subkeys(std::string_view key) const;
    // A REG_SZ or REG_EXPAND_SZ value of key.
    std::optional<std::string> string_value(std::string_view key, std::string_view name) const;

private:
    struct Key {
        std::string name;
        std::string folded;
        std::vector<std::pair<std::string, std::string>> values;
    };
    const Key* find(std::string_view key) const;
    std::vector<Key> m_keys;
};

// A Windows path of the prefix ("C:\Program Files\x.exe") as the Unix path that exists on disk,
// through the prefix's dosdevices drive links, each part matched ignoring ASCII case. Nothing when
// the drive is unknown or a part does not exist.
std::optional<fs::path> to_unix_path(const fs::path& prefix, std::string_view windows_path);

// The Windows form of a Unix path inside one of the prefix's drives (the drive with the longest
// match wins, so drive_c gives "C:\..." rather than "Z:\..."). Nothing outside every drive.
std::optional<std::string> to_windows_path(const fs::path& prefix, const fs::path& unix_path);

struct Process {
    int pid = 0;
    // The kernel's short name of the process (its executable's file name, cut to 15 bytes).
    std::string name;
    // The command line; a Windows program under Wine shows its Windows path as the first word.
    std::vector<std::string> arguments;
    // WINEPREFIX of its environment, else $HOME/.wine of its environment; nothing when the
    // environment cannot be read (another user's process).
    std::optional<fs::path> prefix;
};

// Every process under the proc root (normally /proc); entries that cannot be read are skipped.
std::vector<Process> processes(const fs::path& proc_root = "/proc");

// Starts "wine <program> <arguments...>" found through PATH, with WINEPREFIX set to the prefix, in
// the working folder, in a session of its own and with its standard streams on /dev/null. Never
// through a shell. The process is reaped when it ends and not waited for.
[[nodiscard]] Result<void, TextError> start(const fs::path& prefix, const fs::path& program,
    std::span<const std::string> arguments, const fs::path& working_folder);

}
