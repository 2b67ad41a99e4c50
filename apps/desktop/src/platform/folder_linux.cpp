#include "platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessarine::platform::folder {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::error_code invalid_name() { return std::make_error_code(std::errc::invalid_argument); }

support::TimePoint time_of(const timespec& t)
{
    return support::TimePoint(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

Folder::Kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return Folder::Kind::File;
    if (S_ISDIR(mode))
        return Folder::Kind::Folder;
    if (S_ISLNK(mode))
        return Folder::Kind::Link;
    return Folder::Kind::Other;
}

// The name as a NUL-terminated string; the checks keep it inside the folder.
std::string c_name(std::string_view name) { return std::string(name); }

}

bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

Result<Folder, std::error_code> Folder::open(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(last_error());
    return Folder(fd, path);
}

Folder::Folder(Folder&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) { other.m_fd = -1; }

Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

Folder::~Folder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<Folder, std::error_code> Folder::child(std::string_view name, bool create) const
{
    if (!is_plain_name(name))
        return fail(invalid_name());
    auto text = c_name(name);
    if (create && ::mkdirat(m_fd, text.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(last_error());
    int fd = ::openat(m_fd, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link to a folder gives ELOOP, anything else that is no folder ENOTDIR.
        return fail(last_error());
    }
    return Folder(fd, m_path / text);
}

Result<std::vector<Folder::Entry>, std::error_code> Folder::list() const
{
    // A listing of its own: the folder's descriptor keeps its position for the next one.
    int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(last_error());
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        auto error = last_error();
        ::close(fd);
        return fail(error);
    }
    std::vector<Entry> entries;
    while (true) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item)
            break;
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (::fstatat(m_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.push_back(Entry {std::string(name), kind_of(info.st_mode), static_cast<std::uintmax_t>(info.st_size),
            time_of(info.st_mtim)});
    }
    auto error = errno;
    ::closedir(dir);
    if (error != 0)
        return fail(std::error_code(error, std::generic_category()));
    return entries;
}

Result<support::TimePoint, std::error_code> Folder::last_write_time() const
{
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        return fail(last_error());
    return time_of(info.st_mtim);
}

Result<std::string, std::error_code> Folder::read(std::string_view name, std::size_t max_bytes) const
{
    if (!is_plain_name(name))
        return fail(invalid_name());
    auto text = c_name(name);
    // O_NONBLOCK: a FIFO swapped in for the file must not hold the task.
    int fd = ::openat(m_fd, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(last_error());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(std::make_error_code(std::errc::invalid_argument));
    }
    std::string content;
    content.resize(max_bytes + 1);
    std::size_t filled = 0;
    while (filled < content.size()) {
        auto n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto error = last_error();
            ::close(fd);
            return fail(error);
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    content.resize(filled);
    return content;
}

Result<void, std::error_code> Folder::create_file(std::string_view name, std::string_view content) const
{
    if (!is_plain_name(name))
        return fail(invalid_name());
    auto text = c_name(name);
    int fd = ::openat(m_fd, text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(last_error());
    std::size_t written = 0;
    while (written < content.size()) {
        auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto error = last_error();
            ::close(fd);
            ::unlinkat(m_fd, text.c_str(), 0);
            return fail(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        auto error = last_error();
        ::unlinkat(m_fd, text.c_str(), 0);
        return fail(error);
    }
    return {};
}

Result<void, std::error_code> Folder::rename(std::string_view name, const Folder& to, std::string_view new_name) const
{
    if (!is_plain_name(name) || !is_plain_name(new_name))
        return fail(invalid_name());
    auto from_text = c_name(name);
    auto to_text = c_name(new_name);
    if (::renameat(m_fd, from_text.c_str(), to.m_fd, to_text.c_str()) != 0)
        return fail(last_error());
    return {};
}

Result<void, std::error_code> Folder::remove(std::string_view name) const
{
    if (!is_plain_name(name))
        return fail(invalid_name());
    auto text = c_name(name);
    if (::unlinkat(m_fd, text.c_str(), 0) != 0)
        return fail(last_error());
    return {};
}

}
