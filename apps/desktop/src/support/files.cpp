/*
 * Writes a whole file through a temporary neighbour that is flushed and then put in place, and
 * reads a whole file or its size with absence kept apart from failure. Errors are taken from errno
 * right after the call that failed, before another call can change it. Descriptor owns the open
 * descriptors, so early returns leave none behind.
 */
#include "support/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarine::support::files {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor when it leaves scope.
class Descriptor {
public:
    // Takes ownership of fd. A negative one from a failed open is accepted, and the destructor
    // then closes nothing.
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now so that a failure of close is seen.
    bool close()
    {
        int fd = m_fd;
        // Cleared before the close, so the destructor cannot close the same number a second time.
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

Result<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // One write may take only part of the data: if 4 of 10 bytes go out, the span shrinks to
        // the other 6 and the loop goes on.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        bytes = bytes.subspan(std::size_t(n));
    }
    return {};
}

}

Result<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes, AtomicWriteOptions options)
{
    // Appending to the full path keeps the temporary file in the same folder; rename and link do
    // not work across file systems.
    auto temporary = path;
    temporary += ".tmp";
    {
        // A leftover temporary file goes first, so the new one is made afresh with the given bits.
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(last_error());
        Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
        if (file.get() < 0)
            return std::unexpected(last_error());
        TRY(write_all(file.get(), bytes));
        // The data must reach the disk before the name moves, or a crash could leave path naming a
        // file without its content.
        if (::fsync(file.get()) != 0 || !file.close())
            return std::unexpected(last_error());
    }
    if (options.replace_existing) {
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return std::unexpected(last_error());
    } else {
        // A hard link fails when the target exists, which rename cannot.
        if (::link(temporary.c_str(), path.c_str()) != 0)
            return std::unexpected(last_error());
        ::unlink(temporary.c_str());
    }
    auto folder = path.parent_path();
    // A bare file name has no parent path, so the current folder is opened. Flushing the folder
    // makes the new name itself survive a crash.
    Descriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0)
        return std::unexpected(last_error());
    return {};
}

Result<std::optional<Bytes>, std::error_code> read_file_if_present(const std::filesystem::path& path)
{
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::optional<Bytes>();
        return std::unexpected(last_error());
    }
    // Read straight into one buffer sized from the file, so secrets leave no copies behind.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(last_error());
    // The spare byte gives the read that meets the end of file room to ask for. For 100 bytes the
    // buffer is 101: once 100 are filled, the next read returns 0 and nothing has to grow.
    Bytes content(std::size_t(info.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size())
            content.resize(content.size() * 2);
        ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            break;
        filled += std::size_t(n);
    }
    content.resize(filled);
    return std::optional<Bytes>(std::move(content));
}

Result<std::optional<std::uintmax_t>, std::error_code> file_size_if_present(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::optional<std::uintmax_t>();
        return std::unexpected(last_error());
    }
    return std::optional<std::uintmax_t>(std::uintmax_t(info.st_size));
}

}
