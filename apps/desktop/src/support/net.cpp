/*
 * Resolves a name while a timer runs beside it; when the timer wins, it cancels the lookup and the
 * result is marked as timed out.
 */
#include "support/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace tessarine::support::net {

namespace asio = boost::asio;

asio::awaitable<Resolved> resolve_until(std::string host, std::string port, std::chrono::steady_clock::time_point deadline)
{
    auto executor = co_await asio::this_coro::executor;
    struct Shared {
        explicit Shared(const asio::any_io_executor& e) : resolver(e) {}
        asio::ip::tcp::resolver resolver;
        bool timed_out = false;
    };
    // Shared with the timer's handler, which may still run after this coroutine has ended.
    auto shared = std::make_shared<Shared>(executor);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([shared](boost::system::error_code ec) {
        // A cancelled wait arrives with an error, so only a passed deadline marks the timeout.
        if (!ec) {
            shared->timed_out = true;
            shared->resolver.cancel();
        }
    });
    auto [error, endpoints] = co_await shared->resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    co_return Resolved { error, std::move(endpoints), shared->timed_out };
}

}
