#include "support/handback.hpp"

#include <vector>

namespace tessarine::support {

ContextLiveness::ContextLiveness(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context)
    , m_state(std::make_shared<State>())
{
}

void keep_until_exit(void* object)
{
    // Never destroyed: its entries belong to a context that is already gone.
    static std::mutex mutex;
    static auto* kept = new std::vector<void*>;
    std::lock_guard lock(mutex);
    kept->push_back(object);
}

void ContextLiveness::shutdown()
{
    std::lock_guard lock(m_state->mutex);
    m_state->alive = false;
}

}
