#pragma once

// The asynchronous form of the pool: a coroutine hands a function to the pool's worker threads,
// which run it on a leased connection, and resumes with its answer. Database calls never block the
// threads that run the asynchronous tasks.
//
//     CO_TRY_ASSIGN(auto count, co_await database::run(pool, [](Connection& db) -> Result<int, E> {...}));

#include "database.hpp"
#include "support/handback.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace tessarine::database {

class Pool::Workers {
public:
    explicit Workers(std::size_t threads);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    boost::asio::thread_pool::executor_type executor() { return m_threads->get_executor(); }

private:
    std::unique_ptr<boost::asio::thread_pool> m_threads;
};

// Runs fn(Connection&) on a worker thread with a leased connection. fn answers std::expected<T, E>;
// a failure to acquire a connection becomes an E made from the database error.
template<typename F>
auto run(const Pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>>
{
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_expected<R>::value, "the function must answer std::expected");
    // The initiation is a named object: GCC 12 destroys temporaries of a co_await expression twice.
    auto initiation = [pool, workers = pool.workers(), fn = std::move(fn)](auto handler) mutable {
        support::Handback<decltype(handler)> handback(std::move(handler));
        boost::asio::post(workers->executor(), [pool, fn = std::move(fn), handback = std::move(handback)]() mutable {
            handback.deliver(pool.run(fn));
        });
    };
    R result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return result;
}

}
