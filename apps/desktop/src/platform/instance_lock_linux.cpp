#include "platform/instance_lock.hpp"

#include "support/log.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessarine::platform::instance_lock {

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::platform::instance_lock";
constexpr const char* lock_file_name = "agent.lock";
// A later start writes one byte into this pipe; the holder reads it as "show the window".
constexpr const char* show_pipe_name = "show-window";
// How often a start that waits for a stopping agent looks again.
constexpr auto stopping_poll = std::chrono::milliseconds(50);

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

std::string system_text(int error, const std::filesystem::path& path)
{
    return std::string(std::strerror(error)) + " (" + path.string() + ")";
}

// The holder's end of the pipe, opened for reading and writing so that it never reads as ended
// when a writer goes.
Result<FileDescriptor, std::string> open_show_pipe(const std::filesystem::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISFIFO(status.st_mode) && ::unlink(path.c_str()) != 0)
        return std::unexpected(system_text(errno, path));
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return std::unexpected(system_text(errno, path));
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return std::unexpected(system_text(errno, path));
    if (::fstat(fd.get(), &status) != 0 || !S_ISFIFO(status.st_mode))
        return std::unexpected("not a pipe (" + path.string() + ")");
    return fd;
}

// One byte into a pipe whose reader may close its end at any moment: that costs the write, never
// the process (SIGPIPE).
bool write_request_byte(int fd)
{
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    char byte = 's';
    bool written = ::write(fd, &byte, 1) == 1;
    if (!written && errno == EPIPE) {
        timespec none {};
        while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// The writing end of the holder's pipe with one show request in it; none when no holder listens.
FileDescriptor send_show_request(const std::filesystem::path& data_dir)
{
    auto path = data_dir / show_pipe_name;
    // Without a reader the open fails (ENXIO); nothing is created and nothing waits.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISFIFO(status.st_mode) || !write_request_byte(fd.get()))
        return {};
    return fd;
}

enum class RequestState { Taken, Pending, Dropped };

// The holder has read the request once the pipe is empty; it dropped it when it closed its end
// (stopped listening) with the byte still in the pipe.
RequestState request_state(int fd)
{
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0)
        return RequestState::Taken;
    pollfd watched {fd, POLLOUT, 0};
    if (::poll(&watched, 1, 0) > 0 && (watched.revents & POLLERR))
        return RequestState::Dropped;
    return RequestState::Pending;
}

}

struct InstanceLock::State {
    FileDescriptor lock;
    std::filesystem::path show_pipe;
    FileDescriptor wake;
    std::thread listener;

    // The wake stays open until the lock goes, so a refusal from another thread never meets it closed.
    void refuse() const
    {
        if (!wake)
            return;
        std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    void stop()
    {
        if (!listener.joinable())
            return;
        refuse();
        listener.join();
    }

    void listen(FileDescriptor pipe, std::function<void()> on_request)
    {
        while (true) {
            pollfd watched[2] = {{pipe.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                log::warn(log_target, "show requests of later starts are no longer read", {{"error", std::string(std::strerror(errno))}});
                return;
            }
            if (watched[1].revents)
                return;
            char bytes[64];
            bool asked = false;
            while (::read(pipe.get(), bytes, sizeof bytes) > 0)
                asked = true;
            if (asked)
                on_request();
        }
    }
};

InstanceLock::InstanceLock(std::unique_ptr<State> state) : m_state(std::move(state)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;

InstanceLock::~InstanceLock()
{
    if (m_state)
        m_state->stop();
}

Result<InstanceLock, LockError> InstanceLock::acquire(const std::filesystem::path& data_dir)
{
    auto path = data_dir / lock_file_name;
    // Close-on-exec: a lock inherited by a started program would outlive this agent.
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return std::unexpected(LockError {LockError::Kind::Io, "the data folder could not be locked: " + system_text(errno, path)});
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return std::unexpected(LockError {LockError::Kind::AlreadyRunning, std::string(already_running_text)});
        return std::unexpected(LockError {LockError::Kind::Io, "the data folder could not be locked: " + system_text(errno, path)});
    }
    auto state = std::make_unique<State>();
    state->lock = std::move(fd);
    state->show_pipe = data_dir / show_pipe_name;
    return InstanceLock(std::move(state));
}

Result<InstanceLock, LockError> InstanceLock::acquire_or_show(const std::filesystem::path& data_dir, std::chrono::milliseconds wait)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    FileDescriptor request;
    bool waiting = false;
    for (;;) {
        auto lock = acquire(data_dir);
        if (lock || lock.error().kind != LockError::Kind::AlreadyRunning) {
            if (lock && waiting)
                log::info(log_target, "the agent that held this data folder has ended; this start goes on");
            return lock;
        }
        if (!request)
            request = send_show_request(data_dir);
        if (request) {
            auto state = request_state(request.get());
            if (state == RequestState::Taken)
                return std::unexpected(LockError {LockError::Kind::AlreadyRunning, std::string(already_running_text)});
            if (state == RequestState::Dropped)
                request.reset();
        }
        // Nobody listens: the holder is stopping, or has not come far enough to listen yet.
        if (!request && !waiting) {
            waiting = true;
            log::info(log_target, "the agent holding this data folder is stopping or still starting; this start waits for it",
                {{"wait_seconds", std::int64_t(std::chrono::duration_cast<std::chrono::seconds>(wait).count())}});
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(LockError {LockError::Kind::AlreadyRunning,
                std::string(request ? already_running_text : still_stopping_text)});
        std::this_thread::sleep_for(stopping_poll);
    }
}

void InstanceLock::listen(std::function<void()> on_request)
{
    if (!m_state || m_state->listener.joinable())
        return;
    auto pipe = open_show_pipe(m_state->show_pipe);
    if (!pipe) {
        log::warn(log_target, "later starts cannot ask for the window", {{"error", pipe.error()}});
        return;
    }
    m_state->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
    if (!m_state->wake) {
        log::warn(log_target, "later starts cannot ask for the window", {{"error", std::string(std::strerror(errno))}});
        return;
    }
    m_state->listener = std::thread([state = m_state.get(), pipe = std::move(*pipe), on_request = std::move(on_request)]() mutable {
        state->listen(std::move(pipe), std::move(on_request));
    });
}

void InstanceLock::stop_listening()
{
    if (m_state)
        m_state->stop();
}

void InstanceLock::refuse_requests() const
{
    if (m_state)
        m_state->refuse();
}

bool request_show(const std::filesystem::path& data_dir)
{
    return bool(send_show_request(data_dir));
}

}
