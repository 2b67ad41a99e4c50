#include "support/handback.hpp"

namespace tessarine::support {

ContextLiveness::ContextLiveness(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context)
    , m_state(std::make_shared<State>())
{
}

void ContextLiveness::shutdown()
{
    std::lock_guard lock(m_state->mutex);
    m_state->alive = false;
}

}
