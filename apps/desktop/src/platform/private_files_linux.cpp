/*
 * Creates private folders and files and tightens existing ones through POSIX calls, turning errno
 * into an error code on failure. Both create functions give the private mode to the creating call
 * itself, so a new item is not open to others in between, and then set the mode again. An item
 * that is already there keeps its mode in them; only the third function changes it.
 */
#include "platform/private_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarine::platform::private_files {

namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;
constexpr mode_t others_bits = S_IRWXG | S_IRWXO;

std::error_code last_error() { return {errno, std::generic_category()}; }

}

Result<void, std::error_code> create_folder(const std::filesystem::path& path)
{
    std::error_code ec;
    // Missing parents get the process's default mode, not the private one.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(ec);
    if (::mkdir(path.c_str(), folder_mode) != 0) {
        if (errno != EEXIST)
            return std::unexpected(last_error());
        if (!std::filesystem::is_directory(path, ec))
            return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
        return {};
    }
    // The umask may have taken bits of the owner's own away.
    if (::chmod(path.c_str(), folder_mode) != 0)
        return std::unexpected(last_error());
    return {};
}

Result<void, std::error_code> create_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode);
    if (fd < 0)
        return errno == EEXIST ? Result<void, std::error_code> {} : std::unexpected(last_error());
    int changed = ::fchmod(fd, file_mode);
    // Taken before close, which may overwrite errno.
    auto error = last_error();
    ::close(fd);
    if (changed != 0)
        return std::unexpected(error);
    return {};
}

Result<std::optional<std::string>, std::error_code> restrict_to_owner(const std::filesystem::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? Result<std::optional<std::string>, std::error_code> {} : std::unexpected(last_error());
    // A link's own mode means nothing; what it points to is not ours to change.
    if (S_ISLNK(status.st_mode) || (status.st_mode & others_bits) == 0)
        return std::optional<std::string> {};
    // Drops the file type and the group and other bits, so 0755 becomes 0700 and 0644 becomes
    // 0600; set-id and sticky bits stay.
    mode_t kept = status.st_mode & ~others_bits & 07777;
    if (::chmod(path.c_str(), kept) != 0)
        return std::unexpected(last_error());
    return std::optional<std::string>(fmt::format("{:04o}", status.st_mode & 07777));
}

}
