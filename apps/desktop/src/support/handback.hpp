#pragma once

// Hands a result computed on a thread of another pool back to the coroutine that waits for it,
// on that coroutine's executor. At exit the runtime may be torn down while such a result is on its
// way; touching the destroyed context would crash, so the context's shutdown waits for a hand-back
// in progress, and a later one leaves the handler and its work to the end of the process.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace tessarine::support {

// Whether an execution context still exists; one per context, ended by its shutdown.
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

// Keeps an object that can no longer be destroyed safely reachable until the process ends.
void keep_until_exit(void* object);

// Made on the waiting coroutine's thread from its completion handler; called once, from any thread.
template<typename Handler>
class Handback {
public:
    explicit Handback(Handler handler)
        : m_work(boost::asio::prefer(
              boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked))
        , m_liveness(boost::asio::use_service<ContextLiveness>(boost::asio::query(m_work, boost::asio::execution::context))
                  .state())
        , m_handler(std::move(handler))
    {
    }

    template<typename R>
    void deliver(R result)
    {
        std::lock_guard lock(m_liveness->mutex);
        if (!m_liveness->alive) {
            keep_until_exit(new Handler(std::move(m_handler)));
            keep_until_exit(new Work(std::move(m_work)));
            return;
        }
        // The work ends before the lock does, so the context cannot go away beneath it.
        Work work = std::move(m_work);
        boost::asio::dispatch(work, [handler = std::move(m_handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
        });
    }

private:
    using Work = std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>;
    Work m_work;
    std::shared_ptr<ContextLiveness::State> m_liveness;
    Handler m_handler;
};

}
