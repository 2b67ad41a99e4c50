/*
 * Lets many coroutines share database reads of the sync health. `read` queues a callback and
 * starts `serve` if none is active; `serve` takes the whole queue, runs one read and hands its
 * answer to that batch, until the queue is empty. `m_mutex` guards the queue and `m_serving`, and
 * is never held across a `co_await`.
 */
#include "resync/health_reads.hpp"

#include "database/async.hpp"
#include "runtime.hpp"
#include "support/handback.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace tessarine::resync {

namespace asio = boost::asio;

SyncHealthReads::SyncHealthReads(database::Pool pool, Read read) : m_pool(std::move(pool)), m_read(std::move(read)) {}

asio::awaitable<SyncHealthReads::Answer> SyncHealthReads::read()
{
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    // A named object: GCC 12 destroys temporaries of a co_await expression twice.
    auto initiation = [self, executor](auto handler) {
        // `std::function` needs a copyable callable, so the move-only handler sits behind a shared
        // pointer.
        auto handback = std::make_shared<support::Handback<decltype(handler)>>(std::move(handler));
        bool start = false;
        {
            std::lock_guard lock(self->m_mutex);
            self->m_waiting.push_back([handback](const Answer& answer) { handback->deliver(answer); });
            // Queuing and claiming the flag under one lock means only the caller that finds it
            // false starts `serve`.
            start = !std::exchange(self->m_serving, true);
        }
        if (start)
            runtime::spawn_logged(executor, serve(self), log_target, "the sync health read ended with an exception");
    };
    Answer answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(
        std::move(initiation), asio::use_awaitable);
    co_return answer;
}

std::size_t SyncHealthReads::waiting()
{
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

asio::awaitable<void> SyncHealthReads::serve(std::shared_ptr<SyncHealthReads> self)
{
    while (true) {
        // Those who asked before this read starts; later callers wait for the next one.
        std::vector<std::function<void(const Answer&)>> asked;
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_waiting.empty()) {
                // Cleared under the lock that saw the queue empty, so a caller arriving afterwards
                // starts a new `serve` and is not stranded.
                self->m_serving = false;
                co_return;
            }
            asked.swap(self->m_waiting);
        }
        auto reading = database::run(self->m_pool, self->m_read);
        Answer answer = co_await std::move(reading);
        for (auto& deliver : asked)
            deliver(answer);
    }
}

}
