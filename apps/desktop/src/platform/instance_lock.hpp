#pragma once

// One agent per data folder: an exclusive lock on a file inside the folder, held for the life of
// the process, and a way for a later start to ask the holder to show its window.

#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tessarine::platform::instance_lock {

inline constexpr std::string_view already_running_text = "another Tessarine agent is already running with this data folder";

struct LockError {
    enum class Kind { AlreadyRunning, Io };
    Kind kind = Kind::Io;
    std::string message;
    const std::string& text() const { return message; }
};

class InstanceLock {
public:
    // Takes the lock of the folder, which must exist; AlreadyRunning while another process holds it.
    [[nodiscard]] static Result<InstanceLock, LockError> acquire(const std::filesystem::path& data_dir);

    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    ~InstanceLock();

    // Calls on_request, on a thread of the lock's own, whenever a later start asks for the window.
    // A failure to listen is logged; the lock holds regardless.
    void listen(std::function<void()> on_request);
    // Stops listening and waits until on_request is no longer running; the lock stays held.
    void stop_listening();

    struct State;

private:
    explicit InstanceLock(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

// Asks the agent holding the folder's lock to show its window; false when none is listening.
bool request_show(const std::filesystem::path& data_dir);

}
