#pragma once

// A folder held open, and the files inside it reached only through it. Its sub-folders and
// files are opened without following links, so no work done here can leave the folder, even when
// an entry is swapped for a link between two steps. For folders that another program fills (a
// terminal's transport folder), where a link would lead the agent's reads, writes and deletions
// elsewhere.

#include "support/result.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessarine::platform::folder {

class Folder {
public:
    // Opens the folder at `path`; the path up to it is taken as it is.
    [[nodiscard]] static Result<Folder, std::error_code> open(const std::filesystem::path&);

    Folder(Folder&&) noexcept;
    Folder& operator=(Folder&&) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // The sub-folder `name`, made first when `create` is set and it is missing. A link, or anything
    // else that is not a plain folder, is refused with std::errc::not_a_directory (or
    // too_many_symbolic_link_levels); a missing one with no_such_file_or_directory.
    [[nodiscard]] Result<Folder, std::error_code> child(std::string_view name, bool create = false) const;

    enum class Kind { File, Folder, Link, Other };
    struct Entry {
        std::string name;
        Kind kind = Kind::Other;
        std::uintmax_t size = 0;
        support::TimePoint written {};
    };
    // The entries as they are, links not followed. Entries that vanish while listed are left out.
    [[nodiscard]] Result<std::vector<Entry>, std::error_code> list() const;

    // When the folder's own list of entries last changed.
    [[nodiscard]] Result<support::TimePoint, std::error_code> last_write_time() const;

    // At most `max_bytes` + 1 bytes of a plain file; a link is refused.
    [[nodiscard]] Result<std::string, std::error_code> read(std::string_view name, std::size_t max_bytes) const;

    // Creates the file, which must not exist yet, with this content (mode 0600).
    [[nodiscard]] Result<void, std::error_code> create_file(std::string_view name, std::string_view content) const;

    // Renames an entry of this folder into `to` (this folder or another), replacing a file there.
    [[nodiscard]] Result<void, std::error_code> rename(std::string_view name, const Folder& to, std::string_view new_name) const;

    // Removes a file, or a link itself (never what it points to). Folders stay.
    [[nodiscard]] Result<void, std::error_code> remove(std::string_view name) const;

    // The path it was opened by, for messages.
    const std::filesystem::path& path() const { return m_path; }

private:
    Folder(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    std::filesystem::path m_path;
};

// A name that stays inside a folder: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view);

}
