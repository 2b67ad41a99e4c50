#pragma once

// One agent per data folder: an exclusive lock on a file inside the folder, held for the life of
// the process, and a way for a later start to ask the holder to show its window.

#include "support/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tessarine::platform::instance_lock {

inline constexpr std::string_view already_running_text = "another Tessarine agent is already running with this data folder";
inline constexpr std::string_view still_stopping_text = "another Tessarine agent with this data folder did not finish stopping";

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
    // A start's way in. An agent that holds the folder and listens is asked to show its window,
    // and the answer is AlreadyRunning once it has taken the request. One that holds the folder
    // without listening is stopping (or still starting): the lock is taken as soon as it lets
    // go, or AlreadyRunning with still_stopping_text once `wait` has passed.
    [[nodiscard]] static Result<InstanceLock, LockError> acquire_or_show(const std::filesystem::path& data_dir,
        std::chrono::milliseconds wait);

    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    ~InstanceLock();

    // Calls on_request, on a thread of the lock's own, whenever a later start asks for the window.
    // A request read is a request taken: its on_request runs before stop_listening returns. A
    // failure to listen is logged; the lock holds regardless.
    void listen(std::function<void()> on_request);
    // Stops listening and waits until on_request is no longer running; the lock stays held. Called
    // as the stop begins: a later start then waits for this agent to end instead of asking it for
    // a window it is about to close.
    void stop_listening();
    // From any thread, without waiting: no request is read from now on, so a start that asks is
    // told nobody listens and waits for this agent to end. stop_listening still ends the listener.
    void refuse_requests() const;

    struct State;

private:
    explicit InstanceLock(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

// Asks the agent holding the folder's lock to show its window without waiting for its answer;
// false when none is listening.
bool request_show(const std::filesystem::path& data_dir);

}
