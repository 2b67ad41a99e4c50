#include "support/blocking.hpp"

namespace tessarine::support::blocking {

// Four threads: a terminal close may wait many seconds, and discoveries and installations of other
// windows must not queue behind it.
constexpr std::size_t blocking_threads = 4;

boost::asio::thread_pool::executor_type executor()
{
    // Never destroyed: a task still running at exit must not be joined by a static destructor.
    static auto* pool = new boost::asio::thread_pool(blocking_threads);
    return pool->get_executor();
}

}
