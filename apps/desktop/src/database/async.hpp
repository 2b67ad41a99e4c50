#pragma once

// The asynchronous form of the pool: a coroutine hands a function to the pool's worker threads,
// which run it on a leased connection, and resumes with its answer. Database calls never block the
// threads that run the asynchronous tasks.
//
//     CO_TRY_ASSIGN(auto count, co_await database::run(pool, [](Connection& db) -> Result<int, E> {...}));

#include "database.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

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

namespace detail {

// Whether the execution context a call answers to still exists. A call can finish on a worker
// thread while the runtime is being torn down at exit; handing its answer to a destroyed context
// would crash, so the context's shutdown waits for a hand-over in progress and stops later ones.
class ContextLiveness : public boost::asio::execution_context::service {
public:
    using key_type = ContextLiveness;
    struct State {
        std::mutex mutex;
        bool alive = true;
    };

    explicit ContextLiveness(boost::asio::execution_context& context);
    const std::shared_ptr<State>& state() const { return m_state; }

    inline static boost::asio::execution_context::id id;

private:
    void shutdown() override;
    std::shared_ptr<State> m_state;
};

}

// Runs fn(Connection&) on a worker thread with a leased connection. fn answers std::expected<T, E>;
// a failure to acquire a connection becomes an E made from the database error.
template<typename F>
auto run(const Pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>>
{
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_expected<R>::value, "the function must answer std::expected");
    // The initiation is a named object: GCC 12 destroys temporaries of a co_await expression twice.
    auto initiation = [pool, workers = pool.workers(), fn = std::move(fn)](auto handler) mutable {
        auto work = boost::asio::prefer(
            boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
        auto liveness = boost::asio::use_service<detail::ContextLiveness>(
            boost::asio::query(work, boost::asio::execution::context)).state();
        boost::asio::post(workers->executor(),
            [pool, fn = std::move(fn), handler = std::move(handler), work = std::move(work), liveness]() mutable {
                R result = pool.run(fn);
                std::lock_guard lock(liveness->mutex);
                if (!liveness->alive) {
                    // The process is ending: destroying the handler or the work would touch the
                    // destroyed context, so both are left to the end of the process.
                    new auto(std::move(handler));
                    new auto(std::move(work));
                    return;
                }
                // The work guard travels inside the completion and ends on the context's own thread:
                // nothing this thread still holds once the lock is released refers to the context.
                auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
                boost::asio::dispatch(target,
                    [handler = std::move(handler), result = std::move(result), work = std::move(work)]() mutable {
                        std::move(handler)(std::move(result));
                    });
            });
    };
    R result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return result;
}

}
