// Discovery: the terminals of one platform in every Wine prefix, the running terminals, and the
// small files terminals write.
#include "connectors/local/provisioning/provisioning.hpp"

#include "platform/wine.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>

namespace tessarine::connectors::local::provisioning {

namespace wine = ::tessarine::platform::wine;

namespace {

// The hive is not part of the key: collect_uninstall_entries chooses it by the file it loads,
// user.reg or system.reg.
constexpr std::string_view uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::string_view uninstall_key_32 = "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Marks a process as a terminal without asking which platform it belongs to;
// discover_terminal_installations narrows the images to one platform later.
constexpr std::string_view terminal_executables[] = {"terminal64.exe", "terminal.exe"};

// Follows links, so a link to a file passes and a dangling one does not. A status error counts as
// absent, which lets a scan go on past a folder it may not read.
bool exists_not_folder(const fs::path& path)
{
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

bool is_folder(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A folder "/p/Alpha" is shown as "Alpha". A path ending in a slash has an empty last part; that
// case and a name that is not UTF-8 fall back to the platform's name.
std::string display_name_of(const fs::path& install_folder, const PlatformDescriptor& descriptor)
{
    auto name = install_folder.filename().string();
    if (name.empty() || !support::utf8::is_valid(name))
        return std::string(descriptor.platform_name());
    return name;
}

// The last part of a Windows or Unix path text.
std::string_view last_part(std::string_view text)
{
    auto slash = text.find_last_of("\\/");
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Returns a view into the caller's text, which must outlive it. The casts are needed because
// std::isspace is undefined for the negative values a plain char can hold.
std::string_view trim_ascii_space(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// A path named inside a prefix: a Windows path is translated through the prefix's drives, an
// absolute Unix path is taken as it stands.
std::optional<fs::path> resolve_in_prefix(const fs::path& prefix, std::string_view text)
{
    if (text.starts_with('/'))
        return fs::path(std::string(text));
    return wine::to_unix_path(prefix, text);
}

// Where an installation folder keeps its data: its key is the folder's path key.
struct DataFolderEntry {
    fs::path install_folder;
    fs::path data_folder;
};

// Looks up data folders by installation folder, ignoring letter case through path_key. Setting a
// known folder again overwrites its entry in place, so the last data folder wins while the entries
// keep the order of their first insertion.
class DataFolderMap {
public:
    void set(const fs::path& install_folder, const fs::path& data_folder)
    {
        auto key = path_key(install_folder);
        if (auto it = m_index.find(key); it != m_index.end()) {
            m_entries[it->second] = {install_folder, data_folder};
            return;
        }
        m_index.emplace(key, m_entries.size());
        m_entries.push_back({install_folder, data_folder});
    }
    // The pointer leads into m_entries and can dangle after the next set, so fill the map before
    // looking anything up.
    const DataFolderEntry* find(const fs::path& install_folder) const
    {
        auto it = m_index.find(path_key(install_folder));
        return it == m_index.end() ? nullptr : &m_entries[it->second];
    }
    const std::vector<DataFolderEntry>& entries() const { return m_entries; }

private:
    // Path key to position in m_entries; positions stay valid because entries are never removed or
    // reordered.
    std::map<std::string, std::size_t> m_index;
    std::vector<DataFolderEntry> m_entries;
};

// Looks one level deep: an executable counts when it lies directly in a subfolder of a program
// files folder.
void collect_program_files(const PlatformDescriptor& descriptor, const fs::path& prefix, std::vector<fs::path>& out)
{
    for (const auto& folder : wine::program_files_folders(prefix)) {
        std::vector<fs::path> entries;
        std::error_code ec;
        // A folder that cannot be opened yields no entries, and an error part-way ends the listing
        // but keeps what was read so far.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        // Directory order is unspecified; sorting gives the same candidate order on each run.
        std::ranges::sort(entries);
        for (const auto& entry : entries)
            for (auto name : descriptor.executable_names())
                if (exists_not_folder(entry / name))
                    out.push_back(entry / name);
    }
}

// Derives executable paths from the registry's uninstall entries. The paths are appended without
// checking that they exist, so the caller has to filter them, as discover_terminal_installations
// does.
void collect_uninstall_entries(const PlatformDescriptor& descriptor, const fs::path& prefix, std::vector<fs::path>& out)
{
    struct Reading {
        const char* file;
        std::string_view key;
    };
    // HKEY_CURRENT_USER has one view; HKEY_LOCAL_MACHINE its native and its 32-bit view.
    constexpr Reading readings[] = {{"user.reg", uninstall_key}, {"system.reg", uninstall_key}, {"system.reg", uninstall_key_32}};
    for (const auto& reading : readings) {
        // A registry file that cannot be loaded costs just its own reading; the others still run.
        auto registry = wine::RegistryFile::load(prefix / reading.file);
        if (!registry)
            continue;
        for (const auto& name : registry->subkeys(reading.key)) {
            auto key = std::string(reading.key) + "\\" + name;
            // The name is lowered but the descriptor's match text is not, so that text must be in
            // lower case to hit. An entry without a DisplayName is compared as an empty string.
            auto display_name = ascii_lower(registry->string_value(key, "DisplayName").value_or(""));
            if (display_name.find(descriptor.uninstall_name_match()) == std::string::npos)
                continue;
            auto location = registry->string_value(key, "InstallLocation").value_or("");
            if (!location.empty())
                if (auto folder = resolve_in_prefix(prefix, location))
                    for (auto executable : descriptor.executable_names())
                        out.push_back(*folder / executable);
            // The view must point into a string that outlives it, not into the optional's temporary.
            const auto icon_text = registry->string_value(key, "DisplayIcon").value_or("");
            std::string_view icon = icon_text;
            while (!icon.empty() && icon.front() == '"')
                icon.remove_prefix(1);
            while (!icon.empty() && icon.back() == '"')
                icon.remove_suffix(1);
            icon = icon.substr(0, icon.find(','));
            // The icon may belong to something other than a terminal; the name check in
            // discover_terminal_installations drops such a path.
            if (!icon.empty())
                if (auto path = resolve_in_prefix(prefix, icon))
                    out.push_back(*path);
        }
    }
}

// Each terminal data folder holds an origin.txt naming the installation it belongs to; folders
// without a readable one are skipped. If two data folders name the same installation, the one
// visited last stays in the map.
void collect_data_folders(const fs::path& prefix, DataFolderMap& map)
{
    for (const auto& roaming : wine::application_data_folders(prefix)) {
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(roaming / "MetaQuotes" / "Terminal", ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        std::ranges::sort(entries);
        for (const auto& entry : entries) {
            auto origin = read_text_file(entry / "origin.txt");
            if (!origin)
                continue;
            // Trimming removes a trailing line break, which would otherwise become part of the
            // path and keep it from matching an installation folder.
            auto install_folder = resolve_in_prefix(prefix, trim_ascii_space(*origin));
            if (install_folder)
                map.set(*install_folder, entry);
        }
    }
}

// The prefixes the environment names, and those of the running terminals.
std::vector<fs::path> prefixes_with(const std::vector<RunningTerminal>& running)
{
    auto prefixes = wine::configured_prefixes();
    for (const auto& terminal : running) {
        // Normalised so that "/w/./p" is recognised as the configured "/w/p"; links are not
        // resolved.
        auto prefix = terminal.prefix.lexically_normal();
        if (wine::is_prefix(prefix) && std::ranges::find(prefixes, prefix) == prefixes.end())
            prefixes.push_back(prefix);
    }
    return prefixes;
}

}

// Valid UTF-8 is returned unchanged. Other names are rebuilt one code point at a time, and the
// loop ends only because decode moves "at" forward itself. The rebuilt text need not name the file
// any more, so use it for display and comparison, not for opening.
std::string path_text(const fs::path& path)
{
    const auto& native = path.native();
    if (support::utf8::is_valid(native))
        return native;
    std::string out;
    for (std::size_t at = 0; at < native.size();)
        support::utf8::append(out, support::utf8::decode(native, at));
    return out;
}

// Works byte by byte and so keeps the length, which lets terminal_name_matches compare sizes
// first. The lambda takes unsigned char because std::tolower is undefined for negative values.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Windows ignores case in paths, so "/p/MT" and "/p/mt" share one key. Nothing is normalised: a
// trailing slash gives a different key.
std::string path_key(const fs::path& path) { return ascii_lower(path_text(path)); }

// The relative part must not start with a slash, because the path operator would then drop the
// data folder altogether.
fs::path join_relative(const fs::path& data_folder, std::string_view relative) { return data_folder / std::string(relative); }

bool terminal_name_matches(std::string_view name, std::string_view executable_name)
{
    return name.size() == executable_name.size() && ascii_lower(name) == ascii_lower(executable_name);
}

// Judges by the file name alone; callers check separately that the file exists.
bool is_platform_executable(const PlatformDescriptor& descriptor, const fs::path& path)
{
    auto name = path.filename().string();
    if (name.empty() || !support::utf8::is_valid(name))
        return false;
    return std::ranges::any_of(descriptor.executable_names(), [&](std::string_view n) { return terminal_name_matches(name, n); });
}

// Derived from the name, not from the file's contents: "terminal64.exe" in any letter case is x64,
// and every other name is x86.
std::string_view architecture_of(const fs::path& executable)
{
    auto name = executable.filename().string();
    return support::utf8::is_valid(name) && terminal_name_matches(name, "terminal64.exe") ? "x64" : "x86";
}

// Returns the whole file as UTF-8. Text with a UTF-16 byte-order mark is converted, without one
// the bytes must already be valid UTF-8, and malformed input of either kind fails with
// illegal_byte_sequence.
Result<std::string, std::error_code> read_text_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // ENOENT stands in when errno is 0, since an error code of 0 would read as success.
    if (!in)
        return fail(std::error_code(errno ? errno : ENOENT, std::generic_category()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return fail(std::make_error_code(std::errc::io_error));
    auto invalid = std::make_error_code(std::errc::illegal_byte_sequence);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
        bool little = byte(0) == 0xFF;
        std::string out;
        // Starts behind the two-byte mark. A single odd byte at the end is ignored.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            auto unit_at = [&](std::size_t at) {
                return little ? static_cast<char32_t>(byte(at) | (byte(at + 1) << 8)) : static_cast<char32_t>((byte(at) << 8) | byte(at + 1));
            };
            char32_t unit = unit_at(i);
            // The second half of a surrogate pair cannot come first.
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return fail(invalid);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // The pair's second unit occupies bytes i + 2 and i + 3, so both must exist before
                // it is read.
                if (i + 3 >= bytes.size())
                    return fail(invalid);
                char32_t low = unit_at(i + 2);
                if (low < 0xDC00 || low > 0xDFFF)
                    return fail(invalid);
                // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                // Skips the second unit; the loop's own step skips the first.
                i += 2;
            }
            support::utf8::append(out, unit);
        }
        return out;
    }
    if (!support::utf8::is_valid(bytes))
        return fail(invalid);
    return bytes;
}

// Lists processes, not installations: two processes of one executable give two entries with their
// own process ids. running_executables removes such repeats.
std::vector<RunningTerminal> find_running_terminals(const fs::path& proc_root)
{
    std::vector<RunningTerminal> out;
    for (const auto& process : wine::processes(proc_root)) {
        if (!process.prefix || process.arguments.empty())
            continue;
        auto named = [&](std::string_view name) {
            return std::ranges::any_of(terminal_executables, [&](std::string_view e) { return terminal_name_matches(name, e); });
        };
        if (!named(process.name) && !named(last_part(process.arguments.front())))
            continue;
        auto image = resolve_in_prefix(*process.prefix, process.arguments.front());
        // The process name may have matched while the first argument names another file, so the
        // resolved image must itself carry a terminal's name.
        if (!image || !exists_not_folder(*image) || !named(image->filename().string()))
            continue;
        out.push_back(RunningTerminal {static_cast<std::uint32_t>(process.pid), *image, *process.prefix});
    }
    return out;
}

// Keeps the first path of each path key, in the order the processes were listed.
std::vector<fs::path> running_executables(const fs::path& proc_root)
{
    std::vector<fs::path> out;
    std::vector<std::string> keys;
    for (const auto& terminal : find_running_terminals(proc_root)) {
        auto key = path_key(terminal.image_path);
        if (std::ranges::find(keys, key) != keys.end())
            continue;
        keys.push_back(key);
        out.push_back(terminal.image_path);
    }
    return out;
}

// Gathers executables from program folders, uninstall entries and running processes, then pairs
// each with its data folder. The sources overlap and the result is not freed of repeats, so one
// installation can appear several times.
std::vector<TerminalCandidate> discover_terminal_installations(const PlatformDescriptor& descriptor)
{
    // Read first because a running terminal can add a prefix that the environment does not name,
    // and the scans below then cover it too.
    auto running = find_running_terminals();
    auto prefixes = prefixes_with(running);

    std::vector<fs::path> collected;
    for (const auto& prefix : prefixes)
        collect_program_files(descriptor, prefix, collected);
    for (const auto& prefix : prefixes)
        collect_uninstall_entries(descriptor, prefix, collected);
    std::vector<std::string> running_keys;
    for (const auto& terminal : running) {
        auto key = path_key(terminal.image_path);
        if (std::ranges::find(running_keys, key) != running_keys.end())
            continue;
        running_keys.push_back(key);
        collected.push_back(terminal.image_path);
    }
    // Filled from all prefixes before the first lookup, so the pairing does not depend on the
    // prefix in which an executable was found.
    DataFolderMap map;
    for (const auto& prefix : prefixes)
        collect_data_folders(prefix, map);

    std::vector<TerminalCandidate> out;
    for (const auto& executable : collected) {
        if (!exists_not_folder(executable) || !is_platform_executable(descriptor, executable))
            continue;
        auto install_folder = executable.parent_path();
        // With the platform's program folder beside the executable, the installation is its own
        // data folder and the last field is true.
        if (is_folder(install_folder / descriptor.mql_folder())) {
            out.push_back({display_name_of(install_folder, descriptor), executable, install_folder, true});
            continue;
        }
        // An executable with neither that folder nor a known data folder is left out, as there
        // would be nowhere to put the connector.
        if (const auto* entry = map.find(install_folder))
            out.push_back({display_name_of(install_folder, descriptor), executable, entry->data_folder, false});
    }
    // Adds installations known through their data folder, such as one outside the program folders
    // with no uninstall entry. The break limits each entry to the first executable name that
    // exists.
    for (const auto& entry : map.entries()) {
        for (auto name : descriptor.executable_names()) {
            auto executable = entry.install_folder / name;
            if (exists_not_folder(executable)) {
                out.push_back({display_name_of(entry.install_folder, descriptor), executable, entry.data_folder, false});
                break;
            }
        }
    }
    return out;
}

// Accepts a path to either a terminal executable or a data folder; whatever goes wrong is reported
// as an invalid installation.
Result<TerminalCandidate, ProvisioningError> installation_of_data_folder(const PlatformDescriptor& descriptor, std::string_view text)
{
    if (text.empty())
        return fail(ProvisioningError::invalid_installation());
    std::error_code ec;
    auto path = fs::absolute(fs::path(std::string(text)), ec);
    if (ec)
        return fail(ProvisioningError::invalid_installation());

    // An executable is accepted only if its own folder holds the data. For other installations the
    // data folder has to be chosen instead.
    if (exists_not_folder(path) && is_platform_executable(descriptor, path)) {
        auto folder = path.parent_path();
        if (folder.empty() || !is_folder(folder / descriptor.mql_folder()))
            return fail(ProvisioningError::invalid_installation());
        return TerminalCandidate {display_name_of(folder, descriptor), path, folder, true};
    }

    if (!is_folder(path / descriptor.mql_folder()))
        return fail(ProvisioningError::invalid_installation());
    auto origin = read_text_file(path / "origin.txt");
    if (!origin)
        return fail(ProvisioningError::invalid_installation());
    auto origin_text = support::utf8::trim(*origin);
    std::optional<fs::path> install_folder;
    // A Unix origin needs no prefix. A Windows origin can be translated only when the data folder
    // itself lies inside one.
    if (origin_text.starts_with('/'))
        install_folder = fs::path(std::string(origin_text));
    else if (auto prefix = wine::prefix_containing(path))
        install_folder = wine::to_unix_path(*prefix, origin_text);
    if (!install_folder)
        return fail(ProvisioningError::invalid_installation());
    // The descriptor's order decides when both executables exist.
    for (auto name : descriptor.executable_names()) {
        auto executable = *install_folder / name;
        if (exists_not_folder(executable))
            return TerminalCandidate {display_name_of(executable.parent_path(), descriptor), executable, path, false};
    }
    return fail(ProvisioningError::invalid_installation());
}

}
