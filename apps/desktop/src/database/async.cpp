#include "database/async.hpp"

#include <thread>

namespace tessarine::database {

Pool::Workers::Workers(std::size_t threads)
    : m_threads(std::make_unique<boost::asio::thread_pool>(threads))
{
}

Pool::Workers::~Workers()
{
    // Calls already queued still run; joining waits for them. The last handle of a pool can go away inside a call running on one of these threads; that
    // thread cannot join itself, so another one waits for them.
    if (m_threads->get_executor().running_in_this_thread()) {
        std::thread([threads = std::move(m_threads)] { threads->join(); }).detach();
        return;
    }
    m_threads->join();
}

std::shared_ptr<Pool::Workers> Pool::make_workers(std::size_t threads) { return std::make_shared<Workers>(threads); }

}
