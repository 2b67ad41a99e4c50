/*
 * Reads what Wine leaves on disk and in /proc, and launches programs through the wine command.
 * Prefixes come from the environment or from walking up a path; registry text is parsed into keys
 * that are then searched by folded name. Path conversion in both directions rests on the same
 * drive lookup, which follows the dosdevices links. The process list and the registry loader share
 * one file reader that turns a failed read into an empty optional. No state is kept between calls,
 * so each call sees the disk and the environment as they are at that moment.
 */
#include "platform/wine.hpp"

#include "support/crypto.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tessarine::platform::wine {

namespace {

// Works byte by byte, so the result is as long as the input; subkeys relies on that when it uses a
// folded length as an offset into the unfolded name. The lambda takes unsigned char because
// tolower is undefined for negative values.
std::string fold(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::string> read_whole(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The file buffer throws on a failed read whatever the stream's exception mask says; a process
    // that ends while its /proc entry is read fails the read with ESRCH.
    try {
        // Reads to the end of the stream instead of asking for the size first, since files under
        // /proc report a size of 0.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            return std::nullopt;
        return text;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

// A variable that is set but empty counts as unset, so callers never get an empty string.
std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

bool is_folder(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Reads a quoted text of a registry file starting after its opening quote; `at` ends after the
// closing one. Escapes: \\ \" \n \r \t and \x with up to four hex digits of a UTF-16 unit.
std::optional<std::string> read_quoted(std::string_view line, std::size_t& at, char closing)
{
    std::string out;
    // Registry text writes a character beyond U+FFFF as two \x escapes, so the first half has to
    // wait for the next one. Whatever else follows, be it a plain character, another escape or the
    // closing quote, flushes it as U+FFFD first, which keeps the output valid and in order.
    char32_t high_surrogate = 0; // a high surrogate waiting for its low half, or 0
    auto flush_surrogate = [&] {
        if (high_surrogate)
            support::utf8::append(out, U'\uFFFD');
        high_surrogate = 0;
    };
    while (at < line.size()) {
        char c = line[at++];
        if (c == closing) {
            flush_surrogate();
            return out;
        }
        // A backslash that is the last byte of the line has nothing to escape and is taken as it
        // is; the text then ends unclosed and the result is nothing.
        if (c != '\\' || at >= line.size()) {
            flush_surrogate();
            out.push_back(c);
            continue;
        }
        char e = line[at++];
        if (e == 'x') {
            char32_t unit = 0;
            int digits = 0;
            while (digits < 4 && at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]))) {
                unit = unit * 16 + static_cast<char32_t>(support::hex_digit_value(line[at]));
                ++at;
                ++digits;
            }
            if (digits == 0) {
                flush_surrogate();
                out.push_back('x');
            } else if (unit >= 0xD800 && unit <= 0xDBFF) {
                flush_surrogate();
                high_surrogate = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // For \xd83d\xde00 this gives 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, one code
                // point. A low half with no high half before it becomes U+FFFD.
                if (high_surrogate)
                    support::utf8::append(out, 0x10000 + ((high_surrogate - 0xD800) << 10) + (unit - 0xDC00));
                else
                    support::utf8::append(out, U'\uFFFD');
                high_surrogate = 0;
            } else {
                flush_surrogate();
                support::utf8::append(out, unit);
            }
            continue;
        }
        flush_surrogate();
        switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back('\0'); break;
        default: out.push_back(e); break; // \\, \" and anything unknown stand for themselves
        }
    }
    // The line ended before the closing character, so the text read so far is dropped.
    return std::nullopt;
}

// The folder a dosdevices drive link leads to.
std::optional<fs::path> drive_root(const fs::path& prefix, char letter)
{
    // The link name is built in lower case, so "C" and "c" both look up "c:".
    auto link = prefix / "dosdevices" / (std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(letter)))) + ":");
    std::error_code ec;
    auto target = fs::read_symlink(link, ec);
    if (!ec) {
        // A relative target such as ../drive_c counts from the dosdevices folder, not from the
        // working folder. Normalizing turns prefix/dosdevices/../drive_c into prefix/drive_c, the
        // form that parts_below needs for its comparison.
        auto root = target.is_absolute() ? target : (link.parent_path() / target);
        root = root.lexically_normal();
        if (is_folder(root))
            return root;
        // A link that exists but leads to no folder makes the drive unknown; the drive_c fallback
        // below is not tried for it.
        return std::nullopt;
    }
    // Reached when the entry is not a symbolic link: a real folder of that name serves as the
    // drive itself.
    if (is_folder(link))
        return link;
    // Prefixes made without dosdevices still have their system drive.
    if (std::tolower(static_cast<unsigned char>(letter)) == 'c' && is_folder(prefix / "drive_c"))
        return prefix / "drive_c";
    return std::nullopt;
}

std::vector<std::pair<char, fs::path>> drives(const fs::path& prefix)
{
    std::vector<std::pair<char, fs::path>> out;
    std::error_code ec;
    for (fs::directory_iterator it(prefix / "dosdevices", ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Exactly one letter and a colon: entries such as "c::" or "com1" are not drive folders.
        if (name.size() == 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
            if (auto root = drive_root(prefix, name[0]))
                out.emplace_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))), *root);
    }
    // Without a single usable drive entry, the system drive alone is offered if its folder can be
    // found.
    if (out.empty())
        if (auto root = drive_root(prefix, 'c'))
            out.emplace_back('C', *root);
    return out;
}

// The parts of a lexically normal absolute path after `root`, or nothing when it is not below it.
std::optional<std::vector<std::string>> parts_below(const fs::path& path, const fs::path& root)
{
    // Compares whole components, so /a/bc is not below /a/b although the text starts the same. A
    // path equal to the root gives an empty list, which differs from nothing. Links are not
    // resolved.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty())
            continue; // a trailing separator
        if (p == path.end() || *p != *r)
            return std::nullopt;
        ++p;
    }
    std::vector<std::string> rest;
    for (; p != path.end(); ++p)
        if (!p->empty())
            rest.push_back(p->string());
    return rest;
}

std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // A NUL ends an entry and does not start another: "a\0b\0" gives two entries, not three. An
    // empty entry in the middle is kept, so later arguments hold their positions, and empty text
    // gives an empty list.
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}

bool is_prefix(const fs::path& folder)
{
    std::error_code ec;
    return fs::is_directory(folder / "drive_c", ec) && fs::is_regular_file(folder / "system.reg", ec);
}

std::optional<fs::path> prefix_containing(const fs::path& path)
{
    // For /home/u/.wine/drive_c/x the walk tries that path, then drive_c, then /home/u/.wine. A
    // relative path ends when its parent becomes empty; an absolute one needs the break below,
    // because the parent of the root is the root itself.
    for (auto folder = path.lexically_normal(); !folder.empty(); folder = folder.parent_path()) {
        if (is_prefix(folder))
            return folder;
        if (folder == folder.root_path())
            break;
    }
    return std::nullopt;
}

std::vector<fs::path> configured_prefixes()
{
    std::vector<fs::path> out;
    auto add = [&](const fs::path& folder) {
        auto normal = folder.lexically_normal();
        // A trailing slash leaves an empty file name after normalizing. Without this step "/a/b/"
        // and "/a/b" would be listed as two prefixes.
        if (normal.has_filename() == false && normal.has_parent_path())
            normal = normal.parent_path();
        if (is_prefix(normal) && std::ranges::find(out, normal) == out.end())
            out.push_back(normal);
    };
    if (auto value = environment_value("WINEPREFIX"))
        add(*value);
    if (auto home = environment_value("HOME")) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(*home, ec), end; !ec && it != end; it.increment(ec))
            if (is_prefix(it->path()))
                found.push_back(it->path());
        // Directory order is unspecified; sorting makes the result the same on every call.
        std::ranges::sort(found);
        for (const auto& folder : found)
            add(folder);
    }
    if (auto list = environment_value("METATRADER_WINE_PREFIXES")) {
        std::stringstream parts(*list);
        for (std::string part; std::getline(parts, part, ':');)
            if (!part.empty())
                add(part);
    }
    return out;
}

// The folders are named without a look at the disk, so either may be missing.
std::vector<fs::path> program_files_folders(const fs::path& prefix)
{
    return {prefix / "drive_c" / "Program Files", prefix / "drive_c" / "Program Files (x86)"};
}

std::vector<fs::path> application_data_folders(const fs::path& prefix)
{
    std::vector<fs::path> users;
    std::error_code ec;
    for (fs::directory_iterator it(prefix / "drive_c" / "users", ec), end; !ec && it != end; it.increment(ec))
        users.push_back(it->path());
    std::ranges::sort(users);
    std::vector<fs::path> out;
    for (const auto& user : users) {
        for (const auto& tail : {fs::path("AppData") / "Roaming", fs::path("Application Data")}) {
            if (is_folder(user / tail)) {
                out.push_back(user / tail);
                // One folder per user: the older name is tried only when the newer one is missing,
                // so a prefix that has both does not list a user twice.
                break;
            }
        }
    }
    return out;
}

std::optional<RegistryFile> RegistryFile::load(const fs::path& file)
{
    auto text = read_whole(file);
    if (!text)
        return std::nullopt;
    return parse(*text);
}

// Goes line by line with the key of the last header as the target for values. A header that cannot
// be read clears the target, so the values under it are dropped instead of landing in the key
// before. A value line that cannot be read is skipped alone.
RegistryFile RegistryFile::parse(std::string_view text)
{
    RegistryFile file;
    Key* current = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.starts_with('[')) {
            std::size_t at = 1;
            auto name = read_quoted(line, at, ']');
            if (!name) {
                current = nullptr;
                continue;
            }
            // Key names in the file have doubled backslashes; read_quoted has already made them
            // single, which is the form callers pass in.
            file.m_keys.push_back(Key {*name, fold(*name), {}});
            // Taken afresh after each push_back, since growing the vector moves the keys and would
            // leave an older pointer dangling.
            current = &file.m_keys.back();
            continue;
        }
        if (!current || !line.starts_with('"'))
            continue; // @= defaults, #time= stamps, comments and continuation lines
        std::size_t at = 1;
        auto value_name = read_quoted(line, at, '"');
        if (!value_name || at >= line.size() || line[at] != '=')
            continue;
        auto rest = line.substr(at + 1);
        // Set to the position just after the opening quote: 1 for a plain string, 8 for one that
        // starts with str(2):" and so has seven characters before its quote.
        std::size_t open = 0;
        if (rest.starts_with('"'))
            open = 1;
        else if (rest.starts_with("str(2):\""))
            open = 8;
        else
            continue; // dword, hex and multi-string values are not used
        auto value = read_quoted(rest, open, '"');
        if (value)
            current->values.emplace_back(*value_name, *value);
    }
    return file;
}

const RegistryFile::Key* RegistryFile::find(std::string_view key) const
{
    auto folded = fold(key);
    // A key written twice counts as its last writing, as Wine reads it.
    for (auto it = m_keys.rbegin(); it != m_keys.rend(); ++it)
        if (it->folded == folded)
            return &*it;
    return nullptr;
}

std::vector<std::string> RegistryFile::subkeys(std::string_view key) const
{
    // The added backslash keeps a key such as Software\Foobar from counting as a child of
    // Software\Foo, and leaves out the key itself.
    auto folded = fold(key) + "\\";
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const auto& k : m_keys) {
        if (!k.folded.starts_with(folded))
            continue;
        // For the key Software and the entry Software\Foo\Bar the tail is Foo\Bar and the child
        // Foo. A child is thus listed even when only deeper keys of it were written.
        auto tail = std::string_view(k.name).substr(folded.size());
        auto child = tail.substr(0, tail.find('\\'));
        if (child.empty())
            continue;
        auto child_folded = fold(child);
        // Spellings that differ only in case are one child; the first one met is returned.
        if (std::ranges::find(seen, child_folded) != seen.end())
            continue;
        seen.push_back(child_folded);
        out.emplace_back(child);
    }
    return out;
}

std::optional<std::string> RegistryFile::string_value(std::string_view key, std::string_view name) const
{
    const Key* found = find(key);
    if (!found)
        return std::nullopt;
    // Looks only in the key block that find picked; values from an earlier block of the same key
    // are not merged in.
    for (const auto& [value_name, value] : found->values)
        if (equal_ignoring_case(value_name, name))
            return value;
    return std::nullopt;
}

std::optional<fs::path> to_unix_path(const fs::path& prefix, std::string_view windows_path)
{
    // Only drive paths are accepted, so "\\server\share" and "\x" give nothing. "C:x" is read like
    // "C:\x", from the drive's root.
    if (windows_path.size() < 2 || windows_path[1] != ':' || !std::isalpha(static_cast<unsigned char>(windows_path[0])))
        return std::nullopt;
    auto root = drive_root(prefix, windows_path[0]);
    if (!root)
        return std::nullopt;
    fs::path current = *root;
    // The folders passed on the way down, one for each part taken. ".." goes back to the last of
    // them instead of asking the file system, so it undoes the last Windows part even where that
    // was a link. At the drive's root it has no effect.
    std::vector<fs::path> trail;
    auto rest = windows_path.substr(2);
    std::size_t start = 0;
    // The bound includes the size so that "C:" alone still runs once, with an empty part, and
    // returns the root; after the last part, start is one past the size and the loop ends.
    while (start <= rest.size()) {
        auto end = rest.find_first_of("\\/", start);
        if (end == std::string_view::npos)
            end = rest.size();
        auto part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!trail.empty()) {
                current = trail.back();
                trail.pop_back();
            }
            continue;
        }
        std::error_code ec;
        // The exact spelling goes first: it saves listing the folder, and it picks the right entry
        // when two names differ only in case. The status is that of the entry itself, so a link is
        // found even if its target is gone.
        auto exact = current / std::string(part);
        if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec) {
            trail.push_back(current);
            current = exact;
            continue;
        }
        std::optional<fs::path> match;
        for (fs::directory_iterator it(current, ec), end_it; !ec && it != end_it; it.increment(ec)) {
            if (equal_ignoring_case(it->path().filename().string(), part)) {
                match = it->path();
                break;
            }
        }
        if (!match)
            return std::nullopt;
        trail.push_back(current);
        current = *match;
    }
    return current;
}

std::optional<std::string> to_windows_path(const fs::path& prefix, const fs::path& unix_path)
{
    if (!unix_path.is_absolute())
        return std::nullopt;
    auto normal = unix_path.lexically_normal();
    std::optional<std::string> best;
    std::size_t best_depth = 0;
    for (const auto& [letter, root] : drives(prefix)) {
        auto rest = parts_below(normal, root);
        if (!rest)
            continue;
        // Counts the components of the drive's root. With Z: on / (1) and C: on
        // /home/u/.wine/drive_c (5), the file /home/u/.wine/drive_c/x.exe fits both, and C: wins
        // with "C:\x.exe". At equal depth the drive met first stays.
        auto depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
        if (best && depth <= best_depth)
            continue;
        std::string text = std::string(1, letter) + ":\\";
        for (std::size_t i = 0; i < rest->size(); ++i) {
            if (i)
                text += '\\';
            text += (*rest)[i];
        }
        best = text;
        best_depth = depth;
    }
    return best;
}

std::vector<Process> processes(const fs::path& proc_root)
{
    std::vector<Process> out;
    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Process folders have names made only of digits; this passes over entries such as "self"
        // and "meminfo".
        if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return std::isdigit(c); }))
            continue;
        auto comm = read_whole(it->path() / "comm");
        auto cmdline = read_whole(it->path() / "cmdline");
        // A process may end between the listing and these reads; it is then left out rather than
        // reported half filled.
        if (!comm || !cmdline)
            continue;
        Process process;
        process.pid = std::atoi(name.c_str());
        process.name = *comm;
        while (!process.name.empty() && (process.name.back() == '\n' || process.name.back() == '\0'))
            process.name.pop_back();
        process.arguments = split_nul(*cmdline);
        if (auto environment = read_whole(it->path() / "environ")) {
            std::optional<std::string> wineprefix;
            std::optional<std::string> home;
            for (const auto& entry : split_nul(*environment)) {
                // 11 and 5 are the lengths of "WINEPREFIX=" and "HOME=", so an empty value is
                // treated as if the variable were not there.
                if (entry.starts_with("WINEPREFIX=") && entry.size() > 11)
                    wineprefix = entry.substr(11);
                else if (entry.starts_with("HOME=") && entry.size() > 5)
                    home = entry.substr(5);
            }
            if (wineprefix)
                process.prefix = fs::path(*wineprefix);
            else if (home)
                process.prefix = fs::path(*home) / ".wine";
        }
        out.push_back(std::move(process));
    }
    return out;
}

Result<void, TextError> start(const fs::path& prefix, const fs::path& program, std::span<const std::string> arguments,
    const fs::path& working_folder)
{
    std::error_code ec;
    // Checked ahead because a failed change of folder in the child would also come back as ENOENT
    // and be reported as a missing wine.
    if (!fs::is_directory(working_folder, ec))
        return fail(TextError {"the working folder " + working_folder.string() + " does not exist"});
    std::vector<std::string> words {"wine", program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of words, which must not change or go away before the
    // spawn call. The list ends with a null pointer, as exec requires; the environment below is
    // built in the same way.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (!std::string_view(*entry).starts_with("WINEPREFIX="))
            environment.emplace_back(*entry);
    environment.push_back("WINEPREFIX=" + prefix.string());
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own separates the program from the agent's terminal, so signals sent from
    // that terminal do not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    // Returns the error number itself and does not report through errno, hence the checks on
    // status. Success means that wine was launched, not that the Windows program came up in it.
    int status = posix_spawnp(&pid, "wine", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status == ENOENT)
        return fail(TextError {"wine was not found on PATH"});
    if (status != 0)
        return fail(TextError {std::string("failed to start wine: ") + std::strerror(status)});
    // Without a wait, the ended child would stay as a zombie for as long as the agent runs. The
    // pid is captured by value because this function returns while the thread is still waiting.
    std::thread([pid] {
        int ignored = 0;
        waitpid(pid, &ignored, 0);
    }).detach();
    return {};
}

}
