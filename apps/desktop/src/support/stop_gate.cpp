/*
 * Counts the passes out under one mutex shared by a gate's copies, so a pass is either counted
 * before the gate closes, and waited for, or refused.
 */
#include "support/stop_gate.hpp"

namespace tessarine::support {

StopGate::Pass::~Pass()
{
    // A moved-from pass holds no state and gives nothing back.
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        --m_state->out;
    }
    m_state->returned.notify_all();
}

std::optional<StopGate::Pass> StopGate::enter() const
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed)
        return std::nullopt;
    ++m_state->out;
    return Pass(m_state);
}

bool StopGate::closed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

bool StopGate::close(std::chrono::steady_clock::duration limit) const
{
    std::unique_lock lock(m_state->mutex);
    m_state->closed = true;
    return m_state->returned.wait_for(lock, limit, [&] { return m_state->out == 0; });
}

}
