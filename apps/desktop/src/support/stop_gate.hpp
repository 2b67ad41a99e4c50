#pragma once

// Lets work that must not be cut in half finish when the agent stops. Such work runs holding a
// pass; once the stop begins no new pass is handed out, and the stop waits a bounded time for the
// passes still out. Copies refer to the same gate.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tessarine::support {

class StopGate {
    struct State {
        std::mutex mutex;
        std::condition_variable returned;
        std::size_t out = 0;
        bool closed = false;
    };

public:
    class Pass {
    public:
        Pass(Pass&& other) noexcept : m_state(std::move(other.m_state)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass();

    private:
        friend class StopGate;
        explicit Pass(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    StopGate() : m_state(std::make_shared<State>()) {}

    // A pass, or nothing once the stop has begun.
    [[nodiscard]] std::optional<Pass> enter() const;
    bool closed() const;

    // Hands out no more passes and waits up to `limit` for those out; true when all came back.
    bool close(std::chrono::steady_clock::duration limit) const;

private:
    std::shared_ptr<State> m_state;
};

}
