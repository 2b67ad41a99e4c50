#include "database/async.hpp"

#include "support/exit_join.hpp"

namespace tessarine::database {

Pool::Workers::Workers(std::size_t threads)
    : m_threads(std::make_unique<boost::asio::thread_pool>(threads))
{
    support::exit_join::enrol(*m_threads);
}

Pool::Workers::~Workers()
{
    // The process is ending and its exit is joining these threads already.
    if (!support::exit_join::withdraw(*m_threads)) {
        support::exit_join::keep(m_threads.release());
        return;
    }
    // Calls already queued still run; joining waits for them. The last handle of a pool can go
    // away inside a call running on one of these threads; that thread cannot join itself, so
    // another one waits for them.
    if (m_threads->get_executor().running_in_this_thread()) {
        support::exit_join::join_apart(m_threads.release());
        return;
    }
    m_threads->join();
}

std::shared_ptr<Pool::Workers> Pool::make_workers(std::size_t threads) { return std::make_shared<Workers>(threads); }

}
